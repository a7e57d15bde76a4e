/*
 * Plays an RFB server from a fixed script on its own thread, over one loopback connection. start()
 * launches run(), which listens on a free port and accepts the first client. play() then walks a
 * built-in RFB 3.8 handshake with no security, followed by the queued Send, ExpectRequest and
 * Pause steps. Byte offsets given to the close, silent, reset, urgent and trickle hooks cut the
 * outgoing stream at exact points. The test thread reads the bytes sent, the update requests
 * counted and the ended flag under one mutex; the script and hooks must be set before start().
 */
#include "scriptedrfbserver.h"
#include "waituntil.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace {

// Granularity of every wait on the server thread, so that stop() is seen soon.
constexpr int sliceMs = 20;

// Each value keeps only its low byte, so be16 can pass v >> 8 and v unmasked: be16(0x1234) gives
// 0x12, 0x34.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray result;
    for (int v : values)
        result.append(char(v & 0xFF));
    return result;
}

QByteArray be16(int v)
{
    return bytes({v >> 8, v});
}

// be32(0x00010002) is be16(0x0001) + be16(0x0002), giving 00 01 00 02.
QByteArray be32(quint32 v)
{
    return be16(int(v >> 16)) + be16(int(v & 0xFFFF));
}

// Big-endian read of count bytes starting at index at; the caller must make sure at + count lies
// within bytes.
quint32 readBe(const QByteArray &bytes, int at, int count)
{
    quint32 v = 0;
    for (int i = 0; i < count; ++i)
        v = (v << 8) | quint8(bytes.at(at + i));
    return v;
}

// One pixel in the format that serverInit announces: 32 bits, little-endian, red at shift 16, so
// the bytes run blue, green, red, padding.
QByteArray pixel(QRgb colour)
{
    return bytes({qBlue(colour), qGreen(colour), qRed(colour), 0});
}

QByteArray serverInit(int width, int height, const QByteArray &name)
{
    // 32 bpp, depth 24, little-endian, true colour, maxima 255, shifts 16/8/0.
    const QByteArray format = QByteArray("\x20\x18\x00\x01", 4) + be16(255) + be16(255) + be16(255)
        + QByteArray("\x10\x08\x00\x00\x00\x00", 6);
    return be16(width) + be16(height) + format + be32(quint32(name.size())) + name;
}

// Length of the client message at the front of bytes; 0 while it is incomplete, -1 for a
// type this server does not know.
qsizetype clientMessageLength(const QByteArray &bytes)
{
    // Fixed-size messages need all their bytes; SetEncodings and ClientCutText first need their
    // length field. For example, SetEncodings with a count of 3 in bytes 2 and 3 is 4 + 4 × 3 = 16
    // bytes long. bytes must not be empty, since byte 0 is read first.
    auto needing = [&](qsizetype n) { return bytes.size() >= n ? n : 0; };
    switch (quint8(bytes.at(0))) {
    case 0: // SetPixelFormat
        return needing(20);
    case 2: // SetEncodings
        return bytes.size() < 4 ? 0 : needing(4 + 4 * qsizetype(readBe(bytes, 2, 2)));
    case 3: // FramebufferUpdateRequest
        return needing(10);
    case 4: // KeyEvent
        return needing(8);
    case 5: // PointerEvent
        return needing(6);
    case 6: // ClientCutText
        return bytes.size() < 8 ? 0 : needing(8 + qsizetype(readBe(bytes, 4, 4)));
    default:
        return -1;
    }
}

// Half-closes the connection: the client sees end of stream after reading what was sent, while
// this side can still read.
void shutdownSending(QTcpSocket *socket)
{
#ifdef _WIN32
    ::shutdown(SOCKET(socket->socketDescriptor()), SD_SEND);
#else
    ::shutdown(int(socket->socketDescriptor()), SHUT_WR);
#endif
}

// Makes the socket's close a reset, not an end of stream.
void closeAsReset(QTcpSocket *socket)
{
    // Linger switched on with a zero timeout makes the next close drop any unsent data and send a
    // reset.
    linger option{};
    option.l_onoff = 1;
    option.l_linger = 0;
#ifdef _WIN32
    ::setsockopt(SOCKET(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER,
                 reinterpret_cast<const char *>(&option), sizeof(option));
#else
    ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &option, sizeof(option));
#endif
}

} // namespace

struct ScriptedRfbServer::Private
{
    struct Step
    {
        // Send carries bytes; ExpectBytes waits for count raw bytes; ExpectRequest waits for one
        // more update request; Pause keeps reading for count milliseconds.
        enum Kind { Send, ExpectBytes, ExpectRequest, Pause } kind;
        QByteArray bytes;
        int count = 0;
    };

    int width;
    int height;
    QByteArray desktopName = "scripted";
    QList<Step> script;
    // Hook offsets count the bytes sent since the start of the handshake; -1 leaves a hook off.
    qint64 closeOffset = -1;
    qint64 silentOffset = -1;
    qint64 resetOffset = -1;
    qint64 urgentOffset = -1;
    int urgentMs = 0;
    // A trickleMs of 0 turns trickling off. From trickleFrom on, trickleBytes go out per step,
    // with a pause of trickleMs after each step.
    int trickleMs = 0;
    qint64 trickleFrom = 0;
    qint64 trickleBytes = 1;

    std::thread thread;
    std::atomic<bool> stopping{false};
    quint16 port = 0;

    // Guards sent, requests and ended, which the test thread reads while the server thread updates
    // them.
    mutable std::mutex mutex;
    qint64 sent = 0;
    int requests = 0;
    bool ended = false;

    // Server thread only.
    QTcpSocket *socket = nullptr;
    // Received bytes not yet consumed: raw during the handshake, then split into client messages.
    QByteArray inbox;
    bool initialised = false; // past ClientInit: the inbox holds client messages
    // Update requests already matched by an ExpectRequest step; a request that arrives before its
    // step is still counted and waits to be matched.
    int requestsTaken = 0;

    // The last step waits for the client's first update request, so scripted sends begin only
    // after the client has asked for a frame. With the default name, the sent bytes are 12 + 2 + 4
    // + (24 + 8) = 50.
    QList<Step> handshake() const
    {
        return {{Step::Send, QByteArray("RFB 003.008\n"), 0},
                {Step::ExpectBytes, {}, 12},
                {Step::Send, QByteArray("\x01\x01", 2), 0}, // one security type: None
                {Step::ExpectBytes, {}, 1},
                {Step::Send, be32(0), 0}, // SecurityResult OK
                {Step::ExpectBytes, {}, 1}, // ClientInit
                {Step::Send, serverInit(width, height, desktopName), 0},
                {Step::ExpectRequest, {}, 0}};
    }

    // Only Send steps advance the byte offsets that hooks refer to.
    static qint64 bytesOf(const QList<Step> &steps)
    {
        qint64 n = 0;
        for (const Step &s : steps)
            n += s.kind == Step::Send ? s.bytes.size() : 0;
        return n;
    }

    // The port, or 0 when listening fails, goes out through the promise before the wait for a
    // client, so start() returns as soon as the port is known.
    void run(std::promise<quint16> &listening)
    {
        QTcpServer server;
        if (!server.listen(QHostAddress::LocalHost, 0)) {
            listening.set_value(0);
            return;
        }
        listening.set_value(server.serverPort());
        // Waits in slices, so stop() ends the wait for a client within about sliceMs.
        while (!stopping && !server.waitForNewConnection(sliceMs)) {
        }
        if (stopping)
            return;
        // The socket is detached from the server and owned here, so closing the server to refuse
        // later clients leaves it open; it is destroyed when run returns.
        std::unique_ptr<QTcpSocket> connection(server.nextPendingConnection());
        connection->setParent(nullptr);
        server.close(); // later clients are refused
        connection->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        socket = connection.get();
        play();
        socket = nullptr;
    }

    // A close offset equal to the script's total length is reached only after the last write, so
    // it is handled here after the steps. A reset offset is checked first and takes precedence.
    void play()
    {
        for (const Step &step : handshake() + script) {
            if (!perform(step))
                return;
        }
        const qint64 offset = sentSoFar();
        if (resetOffset >= 0 && offset >= resetOffset)
            resetConnection();
        else if (closeOffset >= 0 && offset >= closeOffset)
            closeGracefully();
        else
            readUntilClientCloses();
    }

    // Returns false when the connection is over, which stops play() from running later steps.
    bool perform(const Step &step)
    {
        switch (step.kind) {
        case Step::Send:
            return sendBytes(step.bytes);
        case Step::ExpectBytes:
            if (!pumpUntil([&] { return inbox.size() >= step.count; }))
                return false;
            inbox.remove(0, step.count);
            return true;
        case Step::ExpectRequest:
            // From this point takeIncoming frames client messages, which is how update requests
            // get counted.
            initialised = true;
            if (!pumpUntil([&] { return requestsReceived() > requestsTaken; }))
                return false;
            ++requestsTaken;
            return true;
        case Step::Pause:
            return pumpFor(step.count);
        }
        return false;
    }

    // Sends bytes, honouring the hooks; false when the connection is over for the script.
    bool sendBytes(const QByteArray &bytes)
    {
        // Writes in chunks that end exactly at each hook offset, so the checks at the top of the
        // loop fire on the precise byte. For example, with closeAt(100) and 30 bytes to send from
        // offset 80, 20 bytes go out, then the next pass finds offset 100 and closes.
        qsizetype at = 0;
        while (at < bytes.size()) {
            const qint64 offset = sentSoFar();
            if (offset == closeOffset) {
                closeGracefully();
                return false;
            }
            if (offset == silentOffset) {
                readUntilClientCloses();
                return false;
            }
            if (offset == resetOffset) {
                resetConnection();
                return false;
            }
            if (offset == urgentOffset) {
                sendUrgentUntilClientCloses();
                return false;
            }
            qint64 n = bytes.size() - at;
            for (qint64 limit : {closeOffset, silentOffset, resetOffset, urgentOffset}) {
                if (limit > offset)
                    n = qMin(n, limit - offset);
            }
            // Before trickleFrom, the chunk is cut at trickleFrom, so trickling starts on exactly
            // that byte.
            const bool trickling = trickleMs > 0 && offset >= trickleFrom;
            if (trickling)
                n = qMin(n, trickleBytes);
            else if (trickleMs > 0)
                n = qMin(n, trickleFrom - offset);
            // Armed before the last bytes go, so that the reset follows them at once.
            if (offset + n == resetOffset)
                closeAsReset(socket);
            if (!write(bytes.mid(at, n)))
                return false;
            at += n;
            {
                std::lock_guard<std::mutex> lock(mutex);
                sent += n;
            }
            if (sentSoFar() == resetOffset) { // at once, whatever the client sends next
                resetConnection();
                return false;
            }
            if (trickling && !pumpFor(trickleMs))
                return false;
        }
        return true;
    }

    // Blocks until every byte has left Qt's buffer, taking in client data between waits. Returns
    // false as soon as the socket is no longer connected or stop() was called.
    bool write(const QByteArray &bytes)
    {
        socket->write(bytes);
        socket->flush();
        while (socket->bytesToWrite() > 0) {
            if (!connectedAndRunning())
                return false;
            socket->waitForBytesWritten(sliceMs);
            takeIncoming();
        }
        return connectedAndRunning();
    }

    // Keeps reading what the client sends until done() holds or the deadline passes;
    // false if the client or stop() ended the connection first.
    template<typename Done>
    bool pumpUntil(Done done, const QDeadlineTimer &deadline = QDeadlineTimer::Forever)
    {
        // An expired deadline counts as success, so pumpFor returns true after a full pause. The
        // result is false only when the connection dropped or stop() was called.
        for (;;) {
            takeIncoming();
            if (done() || deadline.hasExpired())
                return true;
            if (!connectedAndRunning())
                return false;
            const qint64 left = deadline.remainingTime();
            // A Forever deadline reports -1 as the time left, so the wait falls back to one slice;
            // otherwise the wait is one slice or the time left, whichever is shorter.
            socket->waitForReadyRead(left < 0 ? sliceMs : int(qMin<qint64>(left, sliceMs)));
        }
    }

    bool pumpFor(int ms)
    {
        return pumpUntil([] { return false; }, QDeadlineTimer(ms));
    }

    void readUntilClientCloses()
    {
        // With a condition that is never true and no deadline, this returns only when the client
        // disconnects or stop() is called.
        pumpUntil([] { return false; });
    }

    void sendUrgentUntilClientCloses()
    {
        // Sends one out-of-band byte every urgentMs until the connection ends; MSG_NOSIGNAL keeps
        // a send on a closed socket from raising SIGPIPE.
        while (pumpFor(urgentMs)) {
#ifdef _WIN32
            ::send(SOCKET(socket->socketDescriptor()), "!", 1, MSG_OOB);
#else
            ::send(int(socket->socketDescriptor()), "!", 1, MSG_OOB | MSG_NOSIGNAL);
#endif
        }
    }

    // A clean end of stream: the client reads every byte sent, then end of file.
    void closeGracefully()
    {
        // The flush puts queued bytes ahead of the end of stream, and the abort waits until the
        // client has closed its side.
        socket->flush();
        shutdownSending(socket);
        readUntilClientCloses();
        socket->abort();
    }

    void resetConnection()
    {
        // Sets ended directly, since play() returns right after this and makes no further state
        // check on the socket.
        closeAsReset(socket);
        socket->abort();
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
    }

    // Any state other than connected counts as the client gone and marks the connection ended.
    bool connectedAndRunning()
    {
        if (socket->state() == QAbstractSocket::ConnectedState)
            return !stopping;
        std::lock_guard<std::mutex> lock(mutex);
        ended = true;
        return false;
    }

    // Before ClientInit the inbox stays raw for ExpectBytes steps. After it, complete messages are
    // cut off the front one by one and FramebufferUpdateRequests (type 3) are counted. A partial
    // message stays until more bytes arrive.
    void takeIncoming()
    {
        inbox += socket->readAll();
        if (!initialised)
            return;
        while (!inbox.isEmpty()) {
            const qsizetype n = clientMessageLength(inbox);
            if (n < 0) {
                inbox.clear(); // nothing after an unknown message can be framed
                return;
            }
            if (n == 0)
                return;
            if (inbox.at(0) == 3) {
                std::lock_guard<std::mutex> lock(mutex);
                ++requests;
            }
            inbox.remove(0, n);
        }
    }

    qint64 sentSoFar() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }

    int requestsReceived() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return requests;
    }
};

// The handshake announces this framebuffer size; the script and all hooks start empty and off.
ScriptedRfbServer::ScriptedRfbServer(int width, int height)
    : d(new Private)
{
    d->width = width;
    d->height = height;
}

// Joins the server thread, which sees the stop flag within about one wait slice.
ScriptedRfbServer::~ScriptedRfbServer()
{
    stop();
}

void ScriptedRfbServer::send(const QByteArray &bytes)
{
    d->script.append({Private::Step::Send, bytes, 0});
}

void ScriptedRfbServer::waitForUpdateRequest()
{
    d->script.append({Private::Step::ExpectRequest, {}, 0});
}

void ScriptedRfbServer::pause(int ms)
{
    d->script.append({Private::Step::Pause, {}, ms});
}

void ScriptedRfbServer::closeAt(qint64 offset)
{
    d->closeOffset = offset;
}

void ScriptedRfbServer::silentAt(qint64 offset)
{
    d->silentOffset = offset;
}

void ScriptedRfbServer::resetAt(qint64 offset)
{
    d->resetOffset = offset;
}

void ScriptedRfbServer::urgentAt(qint64 offset, int intervalMs)
{
    d->urgentOffset = offset;
    d->urgentMs = intervalMs;
}

void ScriptedRfbServer::trickle(int intervalMs, qint64 fromOffset, qint64 bytesPerStep)
{
    d->trickleMs = intervalMs;
    d->trickleFrom = fromOffset;
    // A bytesPerStep below 1 is raised to 1, so each trickle step moves at least one byte.
    d->trickleBytes = qMax<qint64>(1, bytesPerStep);
}

void ScriptedRfbServer::setDesktopName(const QByteArray &name)
{
    d->desktopName = name;
}

// Blocks until the thread reports its port; a second start while the thread exists returns false.
// On a listen failure the thread has already returned, and stop() joins it.
bool ScriptedRfbServer::start()
{
    if (d->thread.joinable())
        return false;
    std::promise<quint16> listening;
    std::future<quint16> port = listening.get_future();
    d->stopping = false;
    // The thread uses this, so the server object must outlive it; the destructor's stop() joins
    // the thread before the object goes away.
    d->thread = std::thread([this, listening = std::move(listening)]() mutable { d->run(listening); });
    d->port = port.get();
    if (d->port == 0)
        stop();
    return d->port != 0;
}

void ScriptedRfbServer::stop()
{
    // stopping is read only between waits, so join returns after the thread's current wait slice
    // ends.
    if (!d->thread.joinable())
        return;
    d->stopping = true;
    d->thread.join();
}

quint16 ScriptedRfbServer::port() const
{
    return d->port;
}

// Depends only on the width, height and desktop name: 50 with the default name.
qint64 ScriptedRfbServer::handshakeLength() const
{
    return Private::bytesOf(d->handshake());
}

// Total bytes the script sends when no hook cuts it short; closeAt(length()) closes right after
// the last byte.
qint64 ScriptedRfbServer::length() const
{
    return handshakeLength() + Private::bytesOf(d->script);
}

qint64 ScriptedRfbServer::bytesSent() const
{
    return d->sentSoFar();
}

int ScriptedRfbServer::updateRequests() const
{
    return d->requestsReceived();
}

bool ScriptedRfbServer::connectionEnded() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->ended;
}

bool ScriptedRfbServer::waitForConnectionEnded(int timeoutMs) const
{
    return TestEnv::waitUntil([this] { return connectionEnded(); }, timeoutMs);
}

QByteArray ScriptedRfbServer::update(const QList<QByteArray> &rects)
{
    // Message type 0 and a padding byte, then the rectangle count; each rectangle passed in must
    // already carry its header.
    QByteArray message = QByteArray(2, 0) + be16(int(rects.size()));
    for (const QByteArray &rect : rects)
        message += rect;
    return message;
}

QByteArray ScriptedRfbServer::rectHeader(int x, int y, int w, int h, qint32 encoding)
{
    return be16(x) + be16(y) + be16(w) + be16(h) + be32(quint32(encoding));
}

QByteArray ScriptedRfbServer::rawRect(const QRect &rect, QRgb colour)
{
    // Raw encoding: width × height pixels, so a 2×3 rectangle carries 12 header bytes and 24 pixel
    // bytes.
    return rectHeader(rect.x(), rect.y(), rect.width(), rect.height(), 0)
        + pixel(colour).repeated(qsizetype(rect.width()) * rect.height());
}

QByteArray ScriptedRfbServer::copyRect(const QRect &target, const QPoint &source)
{
    // The source is the point in the client's own framebuffer that the pixels are copied from.
    return rectHeader(target.x(), target.y(), target.width(), target.height(), 1)
        + be16(source.x()) + be16(source.y());
}

QByteArray ScriptedRfbServer::desktopSize(int width, int height)
{
    return rectHeader(0, 0, width, height, -223);
}

QByteArray ScriptedRfbServer::extendedDesktopSize(int width, int height)
{
    // One screen, id 1, covering the whole desktop.
    return rectHeader(0, 0, width, height, -308) + QByteArray("\x01\x00\x00\x00", 4) + be32(1)
        + be16(0) + be16(0) + be16(width) + be16(height) + be32(0);
}

QByteArray ScriptedRfbServer::cutText(const QByteArray &text)
{
    // Calling cutTextHeader alone lets a test announce a length different from the text that
    // follows.
    return cutTextHeader(quint32(text.size())) + text;
}

QByteArray ScriptedRfbServer::cutTextHeader(quint32 announcedLength)
{
    // Server cut text: type 3, three padding bytes, then the 32-bit length.
    return QByteArray(1, 3) + QByteArray(3, 0) + be32(announcedLength);
}

QByteArray ScriptedRfbServer::tightJpegRect(const QRect &rect, const QByteArray &jpeg)
{
    // Compact length: 7 bits a byte, low first; a third byte carries 8.
    QByteArray length;
    const int n = int(jpeg.size());
    // For example, n = 200 gives 0xC8, 0x01: 200 & 0x7F = 72 with the continue bit set, then 200
    // >> 7 = 1.
    length.append(char((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
    if (n > 0x7F)
        length.append(char(((n >> 7) & 0x7F) | (n > 0x3FFF ? 0x80 : 0)));
    if (n > 0x3FFF)
        length.append(char(n >> 14));
    return rectHeader(rect.x(), rect.y(), rect.width(), rect.height(), 7) + QByteArray(1, char(0x90))
        + length + jpeg;
}

QByteArray ScriptedRfbServer::tightGradientRect(const QRect &rect, const QByteArray &filtered)
{
    // Stream 0, an explicit filter: 2, the gradient.
    return rectHeader(rect.x(), rect.y(), rect.width(), rect.height(), 7) + QByteArray("\x40\x02", 2)
        + filtered;
}

QByteArray ScriptedRfbServer::zlibRect(const QRect &rect, const QByteArray &uncompressed)
{
    // qCompress puts the uncompressed size in front as four bytes; the rest is a zlib stream.
    const QByteArray stream = qCompress(uncompressed).mid(4); // without Qt's length prefix
    return rectHeader(rect.x(), rect.y(), rect.width(), rect.height(), 6)
        + be32(quint32(stream.size())) + stream;
}

QByteArray ScriptedRfbServer::ultraZipRect(int subrects, int width, const QByteArray &payload)
{
    // The header's x carries the sub-rectangle count, and its y and height are 0.
    return rectHeader(subrects, 0, width, 0, qint32(0xFFFF0009)) + be32(quint32(payload.size())) + payload;
}

QByteArray ScriptedRfbServer::richCursor(int width, int height, QRgb colour)
{
    // Pixels in the server format, then a bitmask of (width + 7) / 8 bytes per row with every bit
    // set. For example, a 10×2 cursor gives 80 pixel bytes and 4 mask bytes.
    return rectHeader(0, 0, width, height, -239)
        + pixel(colour).repeated(qsizetype(width) * height)
        + QByteArray(qsizetype((width + 7) / 8) * height, char(0xFF));
}
