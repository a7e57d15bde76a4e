#pragma once

#include "framehandover.h"
#include "texthandover.h"

#include <QImage>
#include <QObject>
#include <QRegion>
#include <QString>
#include <QThread>

#include <memory>

class SessionRequests;

// GUI-thread handle on one RFB session. The session itself runs in VncClient::Worker on
// a thread of its own; every method here only queues a call to it and returns at once.
class VncClient : public QObject
{
    Q_OBJECT
public:
    enum ButtonMask {
        ButtonLeft = 1,
        ButtonMiddle = 2,
        ButtonRight = 4,
        WheelUp = 8,
        WheelDown = 16,
    };

    explicit VncClient(QObject *parent = nullptr);
    ~VncClient() override;

    void connectToHost(const QString &host, int port, const QString &password, int qualityPreset);
    // Ends the session, and every connect asked for before it, within a fraction of a
    // second whatever the server does: also while the worker waits on the server in a
    // TCP connect, a handshake, a message or a write. Nothing that session sent is
    // reported after this call but its end (an empty frame and disconnected).
    void disconnectFromHost();
    // What these send waits in one queue, in order; while the session falls behind a server
    // that reads slowly, moves coalesce and only the newest clipboard text waits.
    void sendPointerButtons(int x, int y, bool left, bool middle, bool right);
    void sendPointerMask(int x, int y, int mask);
    void sendWheel(int x, int y, int steps);
    void sendClipboardText(const QString &text);
    void sendKey(uint keysym, bool down);

    // Test hook: seconds a server may send nothing in the middle of a message or of the
    // handshake before the session gives up (0: the built-in 30). Read when a session is
    // opened.
    static void setReadTimeoutForTesting(unsigned seconds);
    // Test hook: start-of-scan markers that a Tight JPEG may hold (0: the built-in 48).
    static void setJpegScanLimitForTesting(int scans);
    // Test hook: milliseconds a facade that goes waits for its VNC thread before it leaves
    // the thread to finish on its own (-1: the built-in 1000).
    static void setCloseWaitForTesting(int ms);
    // Test hook: framebuffers in which, when they were freed, something had been written
    // past the slack that follows their last row.
    static int frameBufferOverrunsForTesting();
    // Test hook: JPEG decodes begun in this process, so far.
    static int jpegDecodesStartedForTesting();
    // Test hook: pointer, key and clipboard events that wait to be sent.
    qsizetype queuedInputForTesting() const;

    // True when `to` is the frame that this facade handed out right after `from`; changed
    // is then the area, in frame pixels, where the two differ.
    bool changeBetween(const QImage &from, const QImage &to, QRegion *changed) const;

signals:
    void frameReady(QImage frame);
    // A connect request has begun on the VNC thread: what the facade reports from here
    // on concerns the session asked for last.
    void connectStarted();
    // reason: why, where the session knows more than msg says; for the log and a tooltip,
    // while msg stays the text that the status line shows.
    void status(QString msg, QString reason = QString());
    void connected();
    void disconnected();
    void clipboardTextReceived(QString text);

private:
    class Worker;

    void takeFrame();
    void takeClipboardText();

    // Shared with the worker, and the thread not owned: all may outlive the facade, see
    // the destructor.
    std::shared_ptr<FrameHandOver> handOver;
    std::shared_ptr<TextHandOver> textHandOver;
    std::shared_ptr<SessionRequests> requests;
    QThread *thread;
    Worker *worker = nullptr;
    qint64 previousFrameKey = 0;
    qint64 lastFrameKey = 0;
    QRegion lastFrameChange;
};
