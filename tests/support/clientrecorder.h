#pragma once

#include <QImage>
#include <QObject>
#include <QStringList>

#include <functional>

class VncClient;

// Records what a VncClient reports, in the order the GUI thread receives it:
//   "status:<text>", "connected", "disconnected", "clipboard:<text>",
//   "frame:null" for an empty frame, "frame:<w>x<h>" otherwise.
class ClientRecorder : public QObject
{
    Q_OBJECT
public:
    explicit ClientRecorder(VncClient *client, QObject *parent = nullptr);

    QStringList events() const { return recorded; }
    // The reason given with each status text, in order; empty where there was none.
    QStringList statusReasons() const { return reasons; }
    // events() without the non-empty frames, whose number depends on timing.
    QStringList milestones() const;
    QImage lastFrame() const { return last; }
    int frameCount() const { return frames; }
    void clear();

    // Waits (event loop running) until event has been recorded count times in all.
    bool waitFor(const QString &event, int count = 1, int timeoutMs = 10000) const;
    // Waits until the last frame delivered satisfies pred.
    bool waitForFrame(const std::function<bool(const QImage &)> &pred, int timeoutMs = 10000) const;

private:
    void record(const QString &event);

    QStringList recorded;
    QStringList reasons;
    QImage last;
    int frames = 0;
};
