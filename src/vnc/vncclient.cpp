#include "vncclient.h"

#include "framehandover.h"
#include "framemirror.h"
#include "inputqueue.h"
#include "logfile.h"
#include "readwatchdog.h"
#include "sessionrequests.h"
#include "socketlayer.h"
#include "stoppablebuffer.h"
#include "texthandover.h"
#include "vnclibrarylog.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QImageReader>
#include <QList>
#include <QPointer>
#include <QSize>
#include <QSocketNotifier>
#include <QTimer>

#include <rfb/rfbclient.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#ifndef _WIN32
#include <csignal>
#include <sys/stat.h>
#endif

namespace {

// Only its address matters: the key of the worker's entry in the client's per-client data.
char clientDataTag;

// Bounds for a server that accepts the connection and then stops talking, in the
// handshake or in the middle of a message.
constexpr unsigned connectTimeoutSeconds = 15;
constexpr unsigned readTimeoutSeconds = 30;
std::atomic<unsigned> readTimeoutForTesting{0};

// Every framebuffer size costs up to three 32-bit images at once, the library's buffer
// and the mirror's two, and all together stay within 1.5 GiB: each at most 512 MiB, as
// 16384 x 8192 (an 8K desktop needs 132 MB). RFB allows 65535 x 65535 (16 GiB), which an
// allocator may promise and then fail to deliver while it is filled; and the library
// sizes its scratch buffers as w * h * 4 in int, which stays below 2^31 only within this.
constexpr int imagesPerFramebuffer = 3;
constexpr qint64 maxSessionImageBytes = qint64(3) << 29;
constexpr qint64 maxImageBytes = maxSessionImageBytes / imagesPerFramebuffer;

bool imageFits(int w, int h)
{
    return qint64(w) * h * 4 <= maxImageBytes;
}

// The library's Tight gradient filter writes the first pixel of every row of a rectangle,
// also of one that is 0 wide, and its bounds check lets such a rectangle start at
// x = width: on the last row that pixel lies just past the framebuffer. So every
// framebuffer carries a pixel of slack, never shown, and a guard word after it that is
// checked when the buffer is freed.
constexpr size_t frameBufferSlackBytes = 4;
constexpr quint32 frameBufferGuard = 0x5AFEC0DEu;
std::atomic<int> frameBufferOverruns{0};

size_t pixelBytes(int w, int h)
{
    return size_t(w) * size_t(h) * 4;
}

// A framebuffer of w x h with its slack and guard, to be freed with free().
uint8_t *allocateFrameBuffer(int w, int h)
{
    const size_t pixels = pixelBytes(w, h);
    auto *buffer = static_cast<uint8_t *>(malloc(pixels + frameBufferSlackBytes + sizeof frameBufferGuard));
    if (buffer) {
        memset(buffer + pixels, 0, frameBufferSlackBytes);
        memcpy(buffer + pixels + frameBufferSlackBytes, &frameBufferGuard, sizeof frameBufferGuard);
    }
    return buffer;
}

bool guardIntact(const uint8_t *buffer, size_t pixels)
{
    return memcmp(buffer + pixels + frameBufferSlackBytes, &frameBufferGuard, sizeof frameBufferGuard) == 0;
}

// Real encoders write one scan (baseline, as Tight servers send) or about ten
// (progressive), and every scan costs the decoder a pass over the whole picture: the
// thousands of scans a hostile server may send would hold the VNC thread for minutes.
constexpr int maxJpegScans = 48;
std::atomic<int> jpegScanLimitForTesting{0};
std::atomic<int> jpegDecodesStarted{0};

int jpegScanLimit()
{
    const int testLimit = jpegScanLimitForTesting;
    return testLimit > 0 ? testLimit : maxJpegScans;
}

// Where the start-of-scan markers of a JPEG lie, in the order a decoder meets them: segment
// by segment, and through the entropy-coded data after each scan up to the next marker,
// until the end of the image. No more than one past limit.
QList<int> jpegScanStarts(const uint8_t *data, int length, int limit)
{
    QList<int> starts;
    int at = 0;
    while (at + 1 < length && starts.size() <= limit) {
        if (data[at] != 0xFF) { // entropy-coded data: on to the next marker's first byte
            const void *next = memchr(data + at, 0xFF, size_t(length - at));
            if (!next)
                break;
            at = int(static_cast<const uint8_t *>(next) - data);
            continue;
        }
        const uint8_t marker = data[at + 1];
        if (marker == 0xFF) { // fill before a marker
            ++at;
            continue;
        }
        at += 2;
        if (marker == 0xD9) // end of image
            break;
        // A stuffed zero, TEM, the restart markers and SOI have no length.
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8) || at + 1 >= length)
            continue;
        if (marker == 0xDA)
            starts.append(at - 2);
        at += (data[at] << 8) | data[at + 1];
    }
    return starts;
}

// A facade that goes waits this long for its VNC thread to end; a decode that cannot be
// cut short then finishes without it.
constexpr int closeWaitMs = 1000;
int closeWaitForTesting = -1;
// How long the application, as it ends, waits for the threads that facades left.
constexpr int exitWaitMs = 5000;

// The VNC threads that facades left to finish; each deletes itself when it is done. GUI
// thread only.
QList<QPointer<QThread>> &threadsLeft()
{
    static QList<QPointer<QThread>> threads;
    return threads;
}

// Run as the application ends, so that no VNC thread runs on into the process's exit.
void waitForThreadsLeft()
{
    const QDeadlineTimer deadline(exitWaitMs);
    for (const QPointer<QThread> &thread : std::as_const(threadsLeft())) {
        if (thread && thread->wait(deadline))
            delete thread.data();
    }
    threadsLeft().clear();
}

void leaveToFinish(QThread *thread)
{
    static const bool waitsAtExit = (qAddPostRoutine(waitForThreadsLeft), true);
    Q_UNUSED(waitsAtExit);
    threadsLeft().removeAll(nullptr);
    threadsLeft().append(thread);
}

// The library's Ultra decoder miscounts the scratch size of a rectangle 32768 or more
// wide and then decompresses into its scratch buffer as it is: it must never be missing.
// The library grows it and frees it with the client.
constexpr int initialScratchBytes = 4096;

// Frees what the library allocates with malloc() and leaves to its caller.
struct FreeDeleter
{
    void operator()(void *p) const { free(p); }
};

// A tick handles every message that is already waiting, but gives queued input its turn
// at least this often while a server keeps sending.
constexpr int maxTickMs = 50;

// libvncclient sends with write(): a server that has gone must end the session, not the
// process. Set before every session, since other code may have changed it meanwhile.
void ignoreBrokenPipe()
{
#ifndef _WIN32
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

// A disconnect request that the worker has not taken within this time finds it stuck on
// the server, inside a message or a write: the session's socket is then shut down.
constexpr int stuckAfterMs = 250;

} // namespace

// Holds one RFB session on the VNC thread. Everything here runs on that thread: the
// queued slot calls, the poll timer and the library's callbacks.
class VncClient::Worker : public QObject
{
    Q_OBJECT
public:
    Worker(std::shared_ptr<FrameHandOver> handOver, std::shared_ptr<TextHandOver> textHandOver,
           std::shared_ptr<SessionRequests> requests);
    ~Worker() override;

    // Thread-safe, for the facade: what the user sends waits in the input queue, and the
    // worker is told of it once until it has sent it all. False if it could not be told.
    bool queuePointer(int x, int y, int mask);
    bool queueKey(uint keysym, bool down);
    bool queueClipboardText(const QString &text);
    qsizetype queuedInput() const;

signals:
    // Only the empty frame of a session's end travels here; the session's frames wait in
    // the hand-over, announced by frameWaiting.
    void frameReady(QImage frame);
    void frameWaiting();
    void connectStarted();
    // reason: why, where the worker knows more than msg says (for the log and a tooltip).
    void status(QString msg, QString reason = QString());
    void connected();
    void disconnected();
    // A server's clipboard text waits in the text hand-over.
    void clipboardTextWaiting();

public slots:
    void connectNow(QString host, int port, QString password, int qualityPreset);
    void disconnectNow();
    void sendQueuedInput();
    void pollOnce();

private:
    static Worker *workerOf(rfbClient *cl);
    static void frameUpdateHook(rfbClient *cl, int x, int y, int w, int h);
    static char *passwordHook(rfbClient *cl);
    static rfbBool frameBufferHook(rfbClient *cl);
    static rfbBool jpegHook(rfbClient *cl, const uint8_t *buffer, int length, int x, int y, int w, int h);
    static void cursorShapeHook(rfbClient *cl, int xhot, int yhot, int width, int height, int bytesPerPixel);
    static void cutTextHook(rfbClient *cl, const char *text, int len);
    static void dropCursorShape(rfbClient *cl);

    enum class Opening { Opened, Cancelled, Failed };
    // Why a connect opened no session: the status text and the reason for the tooltip.
    struct ConnectFailure
    {
        QString text;
        QString reason;
        bool initTried = false; // rfbInitClient was called: its failure is logged
    };

    Opening openSession(ConnectFailure *failure);
    void configureClient();
    QString connectFailureReason(const QString &ownReason, int libraryMessagesBefore) const;
    void failConnect(const ConnectFailure &failure);
    void startSession();
    bool tellInputWaiting(bool tell);
    bool sendInput(const InputQueue::Event &event);
    bool installHooks();
    void setHooks(bool installed);
    bool openConnection(QString *reason);
    SocketLayer::Handle connectToServer(QString *reason);
    bool watchConnectTry(SocketLayer::Handle tried);
    bool keepSessionSocket(SocketLayer::Handle sock);
    QString handshakeFailure(int libraryMessagesBefore);
    QString silenceText() const;
    void closeSession();
    void holdForEnd();
    bool disconnectExpected() const;
    void dropSessionSocket();
    void releaseClient();
    void freeFrameBuffer();
    bool drawJpeg(const uint8_t *data, int length, int x, int y, int w, int h);
    void endSession(const QString &statusText, const QString &reason = QString());
    bool prepareImage(int w, int h);
    void copyRect(int x, int y, int w, int h);
    void emitFrameIfDue();
    void publishFrame();
    void scheduleNextPoll();
    QString imageFailedText() const;

    QTimer *pollTimer;
    // Wakes the worker when the server sends; see scheduleNextPoll.
    QSocketNotifier *dataNotifier = nullptr;
    rfbClient *client = nullptr;
    QString host;
    int port = 5900;
    QString password;
    std::shared_ptr<FrameHandOver> handOver;
    std::shared_ptr<TextHandOver> textHandOver;
    InputQueue inputQueue;
    FrameMirror image;
    QElapsedTimer emitTimer;
    int emitIntervalMs = 16;
    // A change is in image that no frame has shown yet; pollOnce flushes it when due,
    // so a server that goes quiet right after a change is still shown up to date.
    bool frameDirty = false;
    // A framebuffer of failedSize was refused or the mirror could not be allocated; the
    // session ends with that text.
    bool imageFailed = false;
    QSize failedSize;
    // The library's framebuffer, allocated by frameBufferHook. rfbClientCleanup leaves the
    // buffer to us, also when rfbInitClient fails after ServerInit and frees the client
    // itself, so its address is kept here to be freed in every case.
    uint8_t *frameBuffer = nullptr;
    // Bounds the server's silence inside a message; uses sessionSocket, goes before it.
    std::unique_ptr<ReadWatchdog> readWatchdog;
    size_t frameBufferPixelBytes = 0;
    // Our own handle on the session's socket, kept in requests for a disconnect to shut down.
    SocketLayer::Handle sessionSocket = SocketLayer::InvalidHandle;
    // Why the message being handled failed, where a hook of ours refused it.
    QString messageFailure;
    std::shared_ptr<SessionRequests> requests;
};

VncClient::Worker::Worker(std::shared_ptr<FrameHandOver> handOver,
                          std::shared_ptr<TextHandOver> textHandOver,
                          std::shared_ptr<SessionRequests> requests)
    : pollTimer(new QTimer(this)),
      handOver(std::move(handOver)),
      textHandOver(std::move(textHandOver)),
      requests(std::move(requests))
{
    pollTimer->setInterval(5);
    connect(pollTimer, &QTimer::timeout, this, &Worker::pollOnce);
}

VncClient::Worker::~Worker()
{
    disconnectNow();
}

void VncClient::Worker::connectNow(QString host, int port, QString password, int qualityPreset)
{
    // One pass: a host holding "%1"-style text is logged as it stands.
    logLine(QStringLiteral("WORKER connectNow host=%1 port=%2 quality=%3")
                .arg(host, QString::number(port), QString::number(qualityPreset)));
    this->host = host;
    this->port = port;
    this->password = password;
    requests->takeNext();
    setVncLibraryQuietOnThisThread([requests = requests] { return requests->endRequested(); });
    emit connectStarted();
    if (requests->cancelled()) {
        // The disconnect request that cancelled it follows and reports the end.
        logLine(QStringLiteral("WORKER connect cancelled"));
        return;
    }
    emit status(QStringLiteral("Initializing VNC client..."));

    releaseClient();
    ConnectFailure failure;
    switch (openSession(&failure)) {
    case Opening::Opened:
        startSession();
        break;
    case Opening::Cancelled:
        logLine(QStringLiteral("WORKER connect cancelled"));
        break;
    case Opening::Failed:
        failConnect(failure);
        break;
    }
}

// Creates the client, connects and runs the handshake; on every outcome but Opened the
// client is gone again.
VncClient::Worker::Opening VncClient::Worker::openSession(ConnectFailure *failure)
{
    client = rfbGetClient(8, 3, 4);
    if (client && !installHooks()) {
        rfbClientCleanup(client);
        client = nullptr;
    }
    if (!client) {
        failure->text = QStringLiteral("Failed to create VNC client.");
        return Opening::Failed;
    }
    imageFailed = false;
    configureClient();

    logLine(QStringLiteral("WORKER calling rfbInitClient..."));
    failure->initTried = true;
    const int libraryMessages = vncLibraryMessagesOnThisThread();
    QString reason;
    bool opened = openConnection(&reason);
    if (opened) {
        ReadWatchdog::Reading reading(readWatchdog.get());
        opened = rfbInitClient(client, nullptr, nullptr);
        if (!opened)
            reason = handshakeFailure(libraryMessages);
    }
    if (opened && !requests->cancelled())
        return Opening::Opened;
    if (opened) {
        releaseClient();
    } else {
        // The client is freed (by rfbInitClient itself, or by openConnection), but not
        // its framebuffer.
        client = nullptr;
        dropSessionSocket();
        freeFrameBuffer();
    }
    if (requests->cancelled()) {
        imageFailed = false;
        image.clear();
        return Opening::Cancelled;
    }
    failure->text = imageFailed ? imageFailedText() : QStringLiteral("Failed to connect (check host/port/password).");
    failure->reason = connectFailureReason(reason, libraryMessages);
    return Opening::Failed;
}

// The worker's own reason, logged; where it has none, the library's last word on the
// handshake (a refused password, a server that closed), which is in the log already.
QString VncClient::Worker::connectFailureReason(const QString &ownReason, int libraryMessagesBefore) const
{
    if (!ownReason.isEmpty()) {
        logLine(QStringLiteral("WORKER ") + ownReason);
        return ownReason;
    }
    if (imageFailed || vncLibraryMessagesOnThisThread() == libraryMessagesBefore)
        return QString();
    return vncLibraryLastMessageOnThisThread();
}

void VncClient::Worker::configureClient()
{
    free(client->serverHost); // rfbGetClient's placeholder
    client->serverHost = strdup(host.toUtf8().constData());
    client->serverPort = port;

    client->format.bitsPerPixel = 32;
    client->format.depth = 24;
    client->format.trueColour = 1;
    client->format.redMax = 255;
    client->format.greenMax = 255;
    client->format.blueMax = 255;
    client->format.redShift = 16;
    client->format.greenShift = 8;
    client->format.blueShift = 0;

    client->connectTimeout = connectTimeoutSeconds;
    // The library's own count would end a slow but steady message: readWatchdog bounds
    // the reads instead.
    client->readTimeout = 0;
    ignoreBrokenPipe();
}

// A connect that opened no session ends here, whatever failed.
void VncClient::Worker::failConnect(const ConnectFailure &failure)
{
    emit status(failure.text, failure.reason);
    if (failure.initTried)
        logLine(QStringLiteral("WORKER rfbInitClient FAILED"));
    imageFailed = false;
    image.clear();
    emit frameReady(QImage());
    emit disconnected();
}

void VncClient::Worker::startSession()
{
    logLine(QStringLiteral("WORKER rfbInitClient1 OK"));
    if (!prepareImage(client->width, client->height)) {
        endSession(imageFailedText());
        return;
    }
    frameDirty = false;
    logLine(QStringLiteral("WORKER rfbInitClient2 OK"));
    emit status(QStringLiteral("Connected."));
    emit connected();
    logLine(QStringLiteral("WORKER rfbInitClient3 OK"));

    // rfbInitClient has asked for the whole screen already, and the library asks for the
    // next update at the end of every update it handles: one request is always
    // outstanding, as servers answer one update per request. No request of the worker's
    // own is needed; more would only queue updates in the connection.
    dataNotifier = new QSocketNotifier(client->sock, QSocketNotifier::Read, this);
    connect(dataNotifier, &QSocketNotifier::activated, this, &Worker::pollOnce);
    pollTimer->start();
}

void VncClient::Worker::disconnectNow()
{
    textHandOver->take(); // the server's last text is not delivered after an end asked for
    closeSession();
    // Taken only now: until the session is closed, nothing of it is to be shown.
    requests->takeNext();
}

void VncClient::Worker::closeSession()
{
    logLine(QStringLiteral("WORKER disconnectNow()"));
    pollTimer->stop();
    releaseClient();
    image.clear();
    handOver->clear();
    frameDirty = false;
    imageFailed = false;
    messageFailure.clear();
    emit frameReady(QImage());
    emit disconnected();
}

bool VncClient::Worker::queuePointer(int x, int y, int mask)
{
    return tellInputWaiting(inputQueue.addPointer(x, y, mask));
}

bool VncClient::Worker::queueKey(uint keysym, bool down)
{
    return tellInputWaiting(inputQueue.addKey(keysym, down));
}

bool VncClient::Worker::queueClipboardText(const QString &text)
{
    return tellInputWaiting(inputQueue.addClipboardText(text));
}

qsizetype VncClient::Worker::queuedInput() const
{
    return inputQueue.size();
}

bool VncClient::Worker::tellInputWaiting(bool tell)
{
    return !tell || QMetaObject::invokeMethod(this, "sendQueuedInput", Qt::QueuedConnection);
}

// One event at a time: what the user does while a send waits on the server is coalesced
// behind it. A server that takes none of it for the whole bound is cut by the watchdog.
void VncClient::Worker::sendQueuedInput()
{
    QElapsedTimer turn;
    turn.start();
    InputQueue::Event event;
    while (inputQueue.take(&event)) {
        if (!client) {
            inputQueue.clear(); // for no open session: dropped
            return;
        }
        bool sent;
        {
            ReadWatchdog::Writing writing(readWatchdog.get());
            sent = sendInput(event);
        }
        if (sent && turn.elapsed() >= maxTickMs) {
            // The server's messages get their turn while the user keeps sending.
            QMetaObject::invokeMethod(this, "sendQueuedInput", Qt::QueuedConnection);
            return;
        }
        if (sent)
            continue;
        if (readWatchdog && readWatchdog->connectionCut()) {
            endSession(QStringLiteral("Server message handling failed / disconnected."), silenceText());
            return;
        }
        // The connection is broken, and the next read ends the session with its reason.
        inputQueue.clear();
        return;
    }
}

bool VncClient::Worker::sendInput(const InputQueue::Event &event)
{
    switch (event.kind) {
    case InputQueue::Event::Pointer:
        return SendPointerEvent(client, event.x, event.y, event.mask);
    case InputQueue::Event::Key:
        return SendKeyEvent(client, event.keysym, event.down ? TRUE : FALSE);
    case InputQueue::Event::ClipboardText: {
        QByteArray utf8 = event.text.toUtf8();
        return SendClientCutText(client, utf8.data(), int(utf8.size()));
    }
    }
    return true;
}

void VncClient::Worker::pollOnce()
{
    if (!client)
        return;

    // Everything the server has sent so far is handled now: at one message per tick a
    // busy server runs ahead of the picture without bound.
    QElapsedTimer tick;
    tick.start();
    bool handledAny = false;
    for (;;) {
        // Nothing more of a session whose end is asked for: the disconnect request that
        // follows ends it, as the user asked, and not with a failure.
        if (disconnectExpected()) {
            holdForEnd();
            return;
        }
        // The library reads ahead: a message may already sit in its buffer, where select()
        // cannot see it.
        const int rc = client->buffered > 0 ? 1 : WaitForMessage(client, handledAny ? 0 : 10);
        if (rc < 0 && disconnectExpected()) {
            holdForEnd();
            return;
        }
        if (rc < 0) {
            endSession(QStringLiteral("Connection closed."));
            return;
        }
        if (rc == 0)
            break;
        bool handled;
        {
            ReadWatchdog::Reading reading(readWatchdog.get());
            handled = HandleRFBServerMessage(client);
        }
        if (!handled) {
            // A read or a decode cut short for a disconnect on its way.
            if (disconnectExpected()) {
                holdForEnd();
                return;
            }
            // A framebuffer that frameBufferHook refused fails its message too.
            endSession(imageFailed ? imageFailedText()
                                   : QStringLiteral("Server message handling failed / disconnected."),
                       readWatchdog && readWatchdog->connectionCut() ? silenceText() : messageFailure);
            return;
        }
        handledAny = true;
        emitFrameIfDue();
        if (imageFailed) {
            endSession(imageFailedText());
            return;
        }
        if (tick.elapsed() >= maxTickMs)
            break;
    }
    emitFrameIfDue();
    if (imageFailed) {
        endSession(imageFailedText());
        return;
    }
    scheduleNextPoll();
}

// Data from the server wakes the worker at once: with one request outstanding, every
// moment an update waits unread delays the next one. The timer runs only while something
// is due by time: a held-back change, or a message that already sits in the library's
// buffer, where the notifier cannot see it. An idle session costs no wake-ups.
void VncClient::Worker::scheduleNextPoll()
{
    dataNotifier->setEnabled(true);
    const bool timed = frameDirty || client->buffered > 0;
    if (!timed)
        pollTimer->stop();
    else if (!pollTimer->isActive())
        pollTimer->start();
}

// Waits, reading nothing more, for the disconnect request on its way.
void VncClient::Worker::holdForEnd()
{
    pollTimer->stop();
    dataNotifier->setEnabled(false);
}

// A disconnect request is on its way, or the facade has gone: what the worker still does
// for the session is wasted.
bool VncClient::Worker::disconnectExpected() const
{
    return requests->endRequested();
}

// The worker opens the connection itself and hands the library the connected socket, so
// that the socket is known (and can be shut down) while it connects and while the library
// waits on it. Frees the client when it fails, as rfbInitClient does.
bool VncClient::Worker::openConnection(QString *reason)
{
    const SocketLayer::Handle sock = connectToServer(reason);
    if (sock == SocketLayer::InvalidHandle) {
        rfbClientLog("Unable to connect to VNC server\n"); // what the library's own connect says
    } else {
        client->sock = sock;
        client->listenSpecified = TRUE; // connected already: no connect of the library's own
        if (keepSessionSocket(sock))
            return true;
    }
    rfbClientCleanup(client); // closes the socket
    return false;
}

SocketLayer::Handle VncClient::Worker::connectToServer(QString *reason)
{
#ifndef _WIN32
    // The library reaches a host that names a Unix socket file through that socket.
    const QByteArray name = host.toUtf8();
    struct stat info;
    if (stat(name.constData(), &info) == 0 && S_ISSOCK(info.st_mode)) {
        const rfbSocket sock = ConnectClientToUnixSockWithTimeout(name.constData(), connectTimeoutSeconds);
        if (sock != RFB_INVALID_SOCKET)
            SocketLayer::keepFromChildProcesses(sock);
        return sock;
    }
#endif
    SocketLayer::Handle sock = SocketLayer::InvalidHandle;
    QString why;
    const auto watch = [this](SocketLayer::Handle tried) { return watchConnectTry(tried); };
    if (SocketLayer::connectTcp(host.isEmpty() ? QStringLiteral("localhost") : host, port,
                                int(connectTimeoutSeconds) * 1000, &sock, &why, watch)
        == SocketLayer::ConnectResult::Connected) {
        SocketLayer::setBlocking(sock, false); // as the library reads and writes it
        SocketLayer::setNoDelay(sock);
        return sock;
    }
    // The library's own connect said only that it failed. A connect cut short for a
    // disconnect failed for no reason of the server's.
    if (!disconnectExpected()) {
        // One pass, no arg(): a host holding "%1"-style text is shown as it stands.
        *reason = QStringLiteral("Could not connect to ") + host + QLatin1Char(':') + QString::number(port)
            + QStringLiteral(": ") + why + QLatin1Char('.');
    }
    return SocketLayer::InvalidHandle;
}

// Each socket tried is the one a disconnect shuts down while it waits for the server's
// answer; a try cut short that way ends the connect.
bool VncClient::Worker::watchConnectTry(SocketLayer::Handle tried)
{
    if (tried != SocketLayer::InvalidHandle)
        return requests->keepSocket(tried);
    requests->keepSocket(SocketLayer::InvalidHandle);
    return !disconnectExpected();
}

// Our own handle on the session's socket is what a disconnect shuts down and what the
// watchdog watches; false when the connect is to end instead.
bool VncClient::Worker::keepSessionSocket(SocketLayer::Handle sock)
{
    const SocketLayer::Handle own = SocketLayer::duplicate(sock);
    if (own == SocketLayer::InvalidHandle)
        return false;
    if (!requests->keepSocket(own)) {
        SocketLayer::releaseDuplicate(own);
        return false;
    }
    sessionSocket = own;
    const unsigned testReadTimeout = readTimeoutForTesting;
    const std::chrono::seconds bound(testReadTimeout > 0 ? testReadTimeout : readTimeoutSeconds);
    readWatchdog = std::make_unique<ReadWatchdog>(own, bound);
    return true;
}

// The worker's own word on why the handshake failed, where the library does not say it:
// it keeps quiet about a server that closes before its greeting on a socket handed to it
// (and so about every such first read in the process), and a cut by the watchdog looks
// like a close to it.
QString VncClient::Worker::handshakeFailure(int libraryMessagesBefore)
{
    if (readWatchdog->connectionCut())
        return silenceText();
    if (imageFailed || vncLibraryMessagesOnThisThread() != libraryMessagesBefore || disconnectExpected()
        || !SocketLayer::peerHasClosed(sessionSocket))
        return QString();
    return QStringLiteral("The server closed the connection during the handshake.");
}

QString VncClient::Worker::silenceText() const
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(readWatchdog->bound());
    if (readWatchdog->cutCause() == ReadWatchdog::Cut::ServerNotReading)
        return QStringLiteral("The server read nothing for %1 s.").arg(seconds.count());
    return QStringLiteral("No data from the server for %1 s.").arg(seconds.count());
}

void VncClient::Worker::dropSessionSocket()
{
    readWatchdog.reset(); // its thread uses the handle
    requests->keepSocket(SocketLayer::InvalidHandle);
    if (sessionSocket != SocketLayer::InvalidHandle)
        SocketLayer::releaseDuplicate(sessionSocket);
    sessionSocket = SocketLayer::InvalidHandle;
}

VncClient::Worker *VncClient::Worker::workerOf(rfbClient *cl)
{
    return static_cast<Worker *>(rfbClientGetClientData(cl, &clientDataTag));
}

void VncClient::Worker::frameUpdateHook(rfbClient *cl, int x, int y, int w, int h)
{
    Worker *self = workerOf(cl);
    if (!self)
        return;
    self->copyRect(x, y, w, h);
    self->frameDirty = true;
}

char *VncClient::Worker::passwordHook(rfbClient *cl)
{
    Worker *self = workerOf(cl);
    if (!self)
        return nullptr;
    // The library frees the buffer with free(), but not when it refuses an empty password:
    // hand it none for that, which it refuses the same way.
    const QByteArray utf8 = self->password.toUtf8();
    if (utf8.isEmpty())
        return nullptr;
    char *buffer = static_cast<char *>(malloc(size_t(utf8.size()) + 1));
    if (!buffer)
        return nullptr;
    memcpy(buffer, utf8.constData(), size_t(utf8.size()) + 1);
    return buffer;
}

// Called at ServerInit and at every change of the desktop's size. A desktop of no area is
// refused: the library would still write into its framebuffer.
rfbBool VncClient::Worker::frameBufferHook(rfbClient *cl)
{
    Worker *self = workerOf(cl);
    if (!self)
        return FALSE;
    // Nothing may be decoded into the old buffer under the new size.
    cl->frameBuffer = nullptr;
    self->freeFrameBuffer();
    const int w = cl->width;
    const int h = cl->height;
    if (w > 0 && h > 0 && imageFits(w, h))
        self->frameBuffer = allocateFrameBuffer(w, h);
    if (!self->frameBuffer) {
        self->imageFailed = true;
        self->failedSize = QSize(w, h);
        return FALSE;
    }
    self->frameBufferPixelBytes = pixelBytes(w, h);
    cl->frameBuffer = self->frameBuffer;
    return TRUE;
}

// The library hands over the compressed bytes, ours to free, and takes our result as the
// rectangle's. Its own decoder takes an empty rectangle for the JPEG's own size and writes
// that past the framebuffer; nor does it free the TurboJPEG handle it would create.
rfbBool VncClient::Worker::jpegHook(rfbClient *cl, const uint8_t *buffer, int length, int x, int y, int w, int h)
{
    const std::unique_ptr<uint8_t, FreeDeleter> owned(const_cast<uint8_t *>(buffer));
    Worker *self = workerOf(cl);
    return self && self->drawJpeg(owned.get(), length, x, y, w, h) ? TRUE : FALSE;
}

// The server's cursor is drawn by the server into the framebuffer, never by us; the library
// allocates each shape anew without freeing the previous mask, and frees none with the
// client, so each shape is dropped as soon as it is complete.
void VncClient::Worker::cursorShapeHook(rfbClient *cl, int, int, int, int, int)
{
    dropCursorShape(cl);
}

void VncClient::Worker::dropCursorShape(rfbClient *cl)
{
    free(cl->rcSource);
    cl->rcSource = nullptr;
    free(cl->rcMask);
    cl->rcMask = nullptr;
}

void VncClient::Worker::cutTextHook(rfbClient *cl, const char *text, int len)
{
    Worker *self = workerOf(cl);
    if (!text || len <= 0 || !self)
        return;
    // RFB says Latin-1, many servers send UTF-8: take UTF-8 unless it does not decode cleanly.
    const QByteArray bytes(text, len);
    QString decoded = QString::fromUtf8(bytes);
    if (decoded.contains(QChar::ReplacementCharacter))
        decoded = QString::fromLatin1(bytes);
    if (self->textHandOver->offer(std::move(decoded)))
        emit self->clipboardTextWaiting();
}

bool VncClient::Worker::installHooks()
{
    client->raw_buffer = static_cast<char *>(malloc(initialScratchBytes));
    if (!client->raw_buffer)
        return false;
    client->raw_buffer_size = initialScratchBytes;
    rfbClientSetClientData(client, &clientDataTag, this);
    setHooks(true);
    client->MallocFrameBuffer = frameBufferHook;
    return true;
}

// The worker's callbacks, installed and released alike. MallocFrameBuffer is set apart:
// the library calls it inside rfbInitClient too, and nothing calls it once the client goes.
void VncClient::Worker::setHooks(bool installed)
{
    client->GetPassword = installed ? passwordHook : nullptr;
    client->GotFrameBufferUpdate = installed ? frameUpdateHook : nullptr;
    client->GotXCutText = installed ? cutTextHook : nullptr;
    client->GotJpeg = installed ? jpegHook : nullptr;
    client->GotCursorShape = installed ? cursorShapeHook : nullptr;
}

void VncClient::Worker::releaseClient()
{
    if (!client)
        return;
    // Possibly inside its own activated signal: deleted later, disabled before its socket
    // is closed.
    if (dataNotifier) {
        dataNotifier->setEnabled(false);
        dataNotifier->deleteLater();
        dataNotifier = nullptr;
    }
    rfbClientSetClientData(client, &clientDataTag, nullptr);
    setHooks(false);
    client->frameBuffer = nullptr;
    freeFrameBuffer();
    dropCursorShape(client);
    dropSessionSocket();
    rfbClientCleanup(client);
    client = nullptr;
}

void VncClient::Worker::freeFrameBuffer()
{
    if (frameBuffer && !guardIntact(frameBuffer, frameBufferPixelBytes))
        ++frameBufferOverruns;
    free(frameBuffer);
    frameBuffer = nullptr;
}

void VncClient::Worker::endSession(const QString &statusText, const QString &reason)
{
    if (!reason.isEmpty())
        logLine(QStringLiteral("WORKER ") + reason);
    emit status(statusText, reason);
    closeSession();
}

// Decodes a JPEG into the library's framebuffer; false, and nothing drawn, unless the
// rectangle lies inside the framebuffer, the JPEG has exactly its size and no more scans
// than real encoders write, and no disconnect has cut the decode short.
bool VncClient::Worker::drawJpeg(const uint8_t *data, int length, int x, int y, int w, int h)
{
    const rfbClient *c = client;
    if (!c || !c->frameBuffer || w <= 0 || h <= 0 || x < 0 || y < 0 || x > c->width - w
        || y > c->height - h)
        return false;
    const int scanLimit = jpegScanLimit();
    const QList<int> scanStarts = jpegScanStarts(data, length, scanLimit);
    if (scanStarts.size() > scanLimit) {
        const qsizetype scans = jpegScanStarts(data, length, std::numeric_limits<int>::max() - 1).size();
        messageFailure = QStringLiteral("The server sent a JPEG of %1 scans; refused.").arg(scans);
        return false;
    }
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), length);
    // A scan of a few bytes may cost a pass over the whole picture: the decode may stop
    // before each one.
    StoppableBuffer device(bytes, scanStarts, [this] { return disconnectExpected(); });
    device.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    QImageReader reader(&device, "jpeg");
    QImage decoded;
    ++jpegDecodesStarted;
    if (reader.size() != QSize(w, h) || !reader.read(&decoded) || decoded.size() != QSize(w, h)
        || disconnectExpected())
        return false;
    decoded.convertTo(QImage::Format_RGB32); // the library's word layout: red in bits 16-23
    const size_t rowBytes = size_t(w) * 4;
    for (int r = 0; r < h; ++r) {
        uint8_t *dst = c->frameBuffer + ((size_t(y) + size_t(r)) * size_t(c->width) + size_t(x)) * 4;
        memcpy(dst, decoded.constScanLine(r), rowBytes);
    }
    return true;
}

// Makes image a black w x h mirror unless it already is one; false if it cannot be had.
bool VncClient::Worker::prepareImage(int w, int h)
{
    if (w <= 0 || h <= 0 || (!image.isNull() && image.size() == QSize(w, h)))
        return true;
    image.clear();
    if (imageFits(w, h) && image.reset(w, h))
        return true;
    failedSize = QSize(w, h);
    return false;
}

// Copies the rectangle, clipped to the client's current framebuffer, into image.
void VncClient::Worker::copyRect(int x, int y, int w, int h)
{
    const rfbClient *c = client;
    if (!c || !c->frameBuffer || c->width <= 0 || c->height <= 0)
        return;
    const int fbWidth = c->width;
    const int fbHeight = c->height;
    if (x < 0) {
        w += x;
        x = 0;
    }
    if (y < 0) {
        h += y;
        y = 0;
    }
    if (x + w > fbWidth)
        w = fbWidth - x;
    if (y + h > fbHeight)
        h = fbHeight - y;
    if (w <= 0 || h <= 0)
        return;
    if (!prepareImage(fbWidth, fbHeight)) {
        imageFailed = true;
        return;
    }

    // Copied into a frame only when one is due, and then only what that frame lacks.
    image.markChanged(QRect(x, y, w, h));
}

// At most one frame per emitIntervalMs; a held-back change goes out on a later call.
void VncClient::Worker::emitFrameIfDue()
{
    if (!frameDirty)
        return;
    if (emitTimer.isValid() && emitTimer.elapsed() < emitIntervalMs)
        return;
    emitTimer.start();
    frameDirty = false;
    publishFrame();
}

// Hands the mirror's picture to the GUI thread without a copy of the whole screen; a
// frame that the GUI has not taken yet is brought up to date instead of queued behind.
void VncClient::Worker::publishFrame()
{
    if (image.isNull() || !client || !client->frameBuffer
        || image.size() != QSize(client->width, client->height))
        return;
    handOver->reclaim();
    QRegion changed;
    const QImage frame = image.frame(client->frameBuffer, &changed);
    if (frame.isNull()) {
        imageFailed = true;
        failedSize = image.size();
        return;
    }
    if (handOver->offer(frame, changed))
        emit frameWaiting();
}

QString VncClient::Worker::imageFailedText() const
{
    return QStringLiteral("Failed to allocate framebuffer image (%1x%2).")
        .arg(failedSize.width())
        .arg(failedSize.height());
}

void VncClient::setReadTimeoutForTesting(unsigned seconds)
{
    readTimeoutForTesting = seconds;
}

void VncClient::setJpegScanLimitForTesting(int scans)
{
    jpegScanLimitForTesting = scans;
}

void VncClient::setCloseWaitForTesting(int ms)
{
    closeWaitForTesting = ms;
}

int VncClient::frameBufferOverrunsForTesting()
{
    return frameBufferOverruns;
}

int VncClient::jpegDecodesStartedForTesting()
{
    return jpegDecodesStarted;
}

qsizetype VncClient::queuedInputForTesting() const
{
    return worker ? worker->queuedInput() : 0;
}

VncClient::VncClient(QObject *parent)
    : QObject(parent),
      handOver(std::make_shared<FrameHandOver>()),
      textHandOver(std::make_shared<TextHandOver>()),
      requests(std::make_shared<SessionRequests>()),
      thread(new QThread)
{
    routeVncLibraryLog();
    worker = new Worker(handOver, textHandOver, requests);
    worker->moveToThread(thread);
    connect(worker, &Worker::frameReady, this, &VncClient::frameReady, Qt::QueuedConnection);
    connect(worker, &Worker::frameWaiting, this, &VncClient::takeFrame, Qt::QueuedConnection);
    connect(worker, &Worker::connectStarted, this, &VncClient::connectStarted, Qt::QueuedConnection);
    connect(worker, &Worker::status, this, &VncClient::status, Qt::QueuedConnection);
    connect(worker, &Worker::connected, this, &VncClient::connected, Qt::QueuedConnection);
    connect(worker, &Worker::disconnected, this, &VncClient::disconnected, Qt::QueuedConnection);
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    connect(thread, &QThread::finished, thread, &QObject::deleteLater); // once left to finish
    connect(worker, &Worker::clipboardTextWaiting, this, &VncClient::takeClipboardText,
            Qt::QueuedConnection);
    thread->start(QThread::InheritPriority);
}

VncClient::~VncClient()
{
    // Whatever is queued before the disconnect runs first, a connect in progress included;
    // that connect is cut short first, or a silent server would hold the window's closing
    // for as long as the connect's time-outs run, and so is a JPEG decode. What is left of
    // a decode cannot be interrupted: the thread is waited for only so long, and then
    // finishes on its own, deleting itself and the worker, which holds the hand-over.
    disconnect(worker, nullptr, this, nullptr);
    requests->abandon();
    requests->addFinalDisconnect();
    QMetaObject::invokeMethod(worker, "disconnectNow", Qt::QueuedConnection);
    QMetaObject::invokeMethod(worker, [finished = thread] { finished->quit(); }, Qt::QueuedConnection);
    if (thread->wait(QDeadlineTimer(closeWaitForTesting >= 0 ? closeWaitForTesting : closeWaitMs)))
        delete thread;
    else
        leaveToFinish(thread);
}

bool VncClient::changeBetween(const QImage &from, const QImage &to, QRegion *changed) const
{
    if (from.isNull() || to.isNull() || from.cacheKey() != previousFrameKey
        || to.cacheKey() != lastFrameKey)
        return false;
    *changed = lastFrameChange;
    return true;
}

void VncClient::takeFrame()
{
    QRegion changed;
    const QImage frame = handOver->take(&changed);
    // Nothing of a session is shown once its end is asked for.
    if (frame.isNull() || requests->cancelled())
        return;
    previousFrameKey = lastFrameKey;
    lastFrameKey = frame.cacheKey();
    lastFrameChange = changed;
    emit frameReady(frame);
}

void VncClient::takeClipboardText()
{
    const QString text = textHandOver->take();
    if (!text.isNull() && !requests->cancelled())
        emit clipboardTextReceived(text);
}

void VncClient::connectToHost(const QString &host, int port, const QString &password, int qualityPreset)
{
    if (!worker)
        return;
    requests->addConnect();
    QMetaObject::invokeMethod(worker, "connectNow", Qt::QueuedConnection, Q_ARG(QString, host),
                              Q_ARG(int, port), Q_ARG(QString, password), Q_ARG(int, qualityPreset));
}

void VncClient::disconnectFromHost()
{
    if (!worker)
        return;
    const quint64 request = requests->addDisconnect();
    QMetaObject::invokeMethod(worker, "disconnectNow", Qt::QueuedConnection);
    // At once the worker stops what it does for the session where it can (a decode, the
    // messages still to handle); a wait on the server it cannot leave by itself.
    QTimer::singleShot(stuckAfterMs, this, [requests = requests, request] { requests->cutUnlessTaken(request); });
}

void VncClient::sendPointerButtons(int x, int y, bool left, bool middle, bool right)
{
    int mask = 0;
    if (left)
        mask |= ButtonLeft;
    if (middle)
        mask |= ButtonMiddle;
    if (right)
        mask |= ButtonRight;
    sendPointerMask(x, y, mask);
}

void VncClient::sendPointerMask(int x, int y, int mask)
{
    if (worker)
        worker->queuePointer(x, y, mask);
}

void VncClient::sendWheel(int x, int y, int steps)
{
    if (steps == 0 || !worker)
        return;
    const int mask = steps > 0 ? WheelUp : WheelDown;
    const int count = steps > 0 ? qMin(steps, 20) : (steps < -20 ? 20 : -steps);
    for (int i = 0; i < count; ++i) {
        sendPointerMask(x, y, mask);
        sendPointerMask(x, y, 0);
    }
}

void VncClient::sendClipboardText(const QString &text)
{
    if (worker)
        worker->queueClipboardText(text);
}

void VncClient::sendKey(uint keysym, bool down)
{
    if (!worker)
        return;
    if (!worker->queueKey(keysym, down))
        logLine(QStringLiteral("invokeMethod(sendKey) FAILED (check slot signature / Q_OBJECT / moc)"));
}

#include "vncclient.moc"
