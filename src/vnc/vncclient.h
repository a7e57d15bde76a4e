#pragma once

#include "framehandover.h"

#include <QImage>
#include <QObject>
#include <QRegion>
#include <QString>
#include <QThread>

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
    // Also cuts short every connect asked for before it that is still under way, a
    // handshake that waits on a silent server included.
    void disconnectFromHost();
    void sendPointerButtons(int x, int y, bool left, bool middle, bool right);
    void sendPointerMask(int x, int y, int mask);
    void sendWheel(int x, int y, int steps);
    void sendClipboardText(const QString &text);
    void sendKey(uint keysym, bool down);

    // Test hook: seconds a session waits on a server that stalls inside a read before it
    // gives up (0: the built-in 30). Read when a session is opened.
    static void setReadTimeoutForTesting(unsigned seconds);

    // True when `to` is the frame that this facade handed out right after `from`; changed
    // is then the area, in frame pixels, where the two differ.
    bool changeBetween(const QImage &from, const QImage &to, QRegion *changed) const;

signals:
    void frameReady(QImage frame);
    // A connect request has begun on the VNC thread: what the facade reports from here
    // on concerns the session asked for last.
    void connectStarted();
    void status(QString msg);
    void connected();
    void disconnected();
    void clipboardTextReceived(QString text);

private:
    class Worker;

    void takeFrame();

    FrameHandOver handOver;
    QThread thread;
    Worker *worker = nullptr;
    qint64 previousFrameKey = 0;
    qint64 lastFrameKey = 0;
    QRegion lastFrameChange;
};
