#include "bareclientbench.h"

#include <rfb/rfbclient.h>

#include <QElapsedTimer>

#include <cstdlib>
#include <cstring>

namespace {

// Only the address of tag is used: it is the key under which Counters is stored in the client, and
// the callbacks fetch it with the same key.
char tag;

struct Counters
{
    QByteArray password;
    long rects = 0;
    long updates = 0;
};

Counters *countersOf(rfbClient *cl)
{
    return static_cast<Counters *>(rfbClientGetClientData(cl, &tag));
}

void countRect(rfbClient *cl, int, int, int, int)
{
    ++countersOf(cl)->rects;
}

void countUpdate(rfbClient *cl)
{
    ++countersOf(cl)->updates;
}

// Returns a strdup copy so that the QByteArray's own buffer is never handed to the library.
char *password(rfbClient *cl)
{
    return strdup(countersOf(cl)->password.constData());
}

rfbClient *makeClient(const StreamClientOptions &options, Counters *counters)
{
    rfbClient *cl = rfbGetClient(8, 3, 4);
    if (!cl)
        return nullptr;
    rfbClientSetClientData(cl, &tag, counters);
    cl->GotFrameBufferUpdate = countRect;
    cl->FinishedFrameBufferUpdate = countUpdate;
    cl->GetPassword = password;
    // The host string that rfbGetClient already set is freed before the new copy replaces it, so
    // it does not leak.
    free(cl->serverHost);
    cl->serverHost = strdup("127.0.0.1");
    cl->serverPort = options.port;
    // Overrides the format chosen by rfbGetClient: red goes in bits 16–23, green in 8–15 and blue
    // in 0–7 of each 32-bit pixel.
    cl->format.bitsPerPixel = 32;
    cl->format.depth = 24;
    cl->format.trueColour = 1;
    cl->format.redMax = cl->format.greenMax = cl->format.blueMax = 255;
    cl->format.redShift = 16;
    cl->format.greenShift = 8;
    cl->format.blueShift = 0;
    return cl;
}

} // namespace

StreamResult BareClientBench::run(const StreamClientOptions &options)
{
    StreamProbe probe(QStringLiteral("bare"), options.mode);
    Counters counters;
    counters.password = options.password;
    rfbClient *cl = makeClient(options, &counters);
    if (!cl || !rfbInitClient(cl, nullptr, nullptr)) {
        StreamResult failed = probe.result();
        failed.error = QStringLiteral("cannot connect to 127.0.0.1:%1").arg(options.port);
        return failed; // rfbInitClient has freed the client
    }

    QElapsedTimer clock;
    clock.start();
    // Both window limits are in ms on a clock started after the connection. For example, warm-up
    // 2000 and measure 10000 give a window of [2000, 12000).
    const qint64 windowStart = options.warmupMs;
    const qint64 windowEnd = windowStart + options.measureMs;
    long rectsSeen = 0;
    QString error;
    for (;;) {
        const qint64 now = clock.elapsed();
        if (!probe.measuring() && now >= windowStart && now < windowEnd)
            probe.startWindow();
        if (now >= windowEnd)
            break;
        // The wait is capped at 100 ms and floored at 1 ms. For example, now = 500 gives 1500,
        // capped to 100 ms (100000 µs); now = 11999 gives 1 ms.
        const qint64 nextMs = (now < windowStart ? windowStart : windowEnd) - now;
        const unsigned waitUs = unsigned(qBound(qint64(1), nextMs, qint64(100)) * 1000);
        // Bytes already in the client's read buffer are handled without waiting on the socket,
        // because WaitForMessage would not see them.
        const int rc = cl->buffered > 0 ? 1 : WaitForMessage(cl, waitUs);
        if (rc < 0) {
            error = QStringLiteral("connection closed");
            break;
        }
        if (rc == 0)
            continue;
        if (!HandleRFBServerMessage(cl)) {
            error = QStringLiteral("server message handling failed");
            break;
        }
        // Only a change in the rectangle count passes a frame to the probe. The framebuffer is
        // tightly packed, so its stride in pixels is its width.
        if (counters.rects != rectsSeen) {
            rectsSeen = counters.rects;
            probe.frameSeen(reinterpret_cast<const quint32 *>(cl->frameBuffer), cl->width,
                            cl->height, cl->width);
        }
    }
    probe.endWindow();
    rfbClientCleanup(cl);
    StreamResult result = probe.result();
    if (!error.isEmpty()) {
        result.ok = false;
        result.error = error;
    }
    return result;
}
