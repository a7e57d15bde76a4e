/*
 * Subscribes to a VncClient's signals and turns each one into a tagged string appended to
 * recorded, in arrival order. A status signal also stores its reason separately, and a frame
 * updates last and the frame counter. The waits poll these members through TestEnv::waitUntil, so
 * they see only what has already been delivered to this object.
 */
#include "clientrecorder.h"
#include "waituntil.h"

#include "vncclient.h"

ClientRecorder::ClientRecorder(VncClient *client, QObject *parent)
    : QObject(parent)
{
    connect(client, &VncClient::status, this, [this](const QString &msg, const QString &reason) {
        // The reason is appended together with its status event, so the nth reason belongs to the
        // nth "status:" entry.
        reasons.append(reason);
        record(QStringLiteral("status:") + msg);
    });
    connect(client, &VncClient::connected, this, [this] { record(QStringLiteral("connected")); });
    connect(client, &VncClient::disconnected, this, [this] { record(QStringLiteral("disconnected")); });
    connect(client, &VncClient::clipboardTextReceived, this, [this](const QString &text) {
        record(QStringLiteral("clipboard:") + text);
    });
    connect(client, &VncClient::frameReady, this, [this](const QImage &frame) {
        last = frame;
        ++frames;
        record(frame.isNull() ? QStringLiteral("frame:null")
                              : QStringLiteral("frame:%1x%2").arg(frame.width()).arg(frame.height()));
    });
}

QStringList ClientRecorder::milestones() const
{
    QStringList result;
    for (const QString &event : recorded) {
        // "frame:null" stays in the list because an empty frame is a milestone, unlike the sized
        // frames.
        if (!event.startsWith(QLatin1String("frame:")) || event == QLatin1String("frame:null"))
            result.append(event);
    }
    return result;
}

void ClientRecorder::clear()
{
    recorded.clear();
    reasons.clear();
    // After clear(), waitForFrame predicates see a null image until the next frame arrives.
    last = QImage();
    frames = 0;
}

bool ClientRecorder::waitFor(const QString &event, int count, int timeoutMs) const
{
    // count is the total number of occurrences since the last clear(); for example,
    // waitFor("connected", 2) waits for a second connection.
    return TestEnv::waitUntil([&] { return recorded.count(event) >= count; }, timeoutMs);
}

bool ClientRecorder::waitForFrame(const std::function<bool(const QImage &)> &pred, int timeoutMs) const
{
    return TestEnv::waitUntil([&] { return pred(last); }, timeoutMs);
}

void ClientRecorder::record(const QString &event)
{
    recorded.append(event);
}
