#include "delayrelay.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <atomic>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// A client connection and its connection to the target, on the relay's thread.
class DelayRelay::Link : public QObject
{
    // One direction of one connection: what `from` sent reaches `to` after the delay, in order;
    // the end of `from` reaches `to` the same way.
    struct Pipe
    {
        struct Chunk
        {
            qint64 dueMs;
            QByteArray data;
            bool end;
        };
        QTcpSocket *from = nullptr;
        QTcpSocket *to = nullptr;
        QList<Chunk> queue;
        QTimer *timer = nullptr;
        bool ended = false;
        // Bytes a second taken from `from`, 0 for all at once; the pacer takes them.
        qint64 rate = 0;
        QTimer *pacer = nullptr;
        qint64 pacedMs = 0;
        qint64 allowance = 0;
        bool endPending = false;
    };

public:
    Link(QTcpSocket *client, const QString &host, quint16 port, int delayMs, bool stall,
         qint64 uplinkRate, const QElapsedTimer &clock, std::atomic<int> &clientPauses,
         QObject *parent)
        : QObject(parent)
        , m_delayMs(delayMs)
        , m_stall(stall)
        , m_clock(clock)
        , m_clientPauses(clientPauses)
    {
        auto *server = new QTcpSocket(this);
        client->setParent(this);
        m_up = {client, server, {}, new QTimer(this)};
        m_down = {server, client, {}, new QTimer(this)};
        wire(&m_up);
        wire(&m_down);
        if (uplinkRate > 0)
            pace(&m_up, uplinkRate);
        server->connectToHost(host, port);
        // Bytes that arrived before the relay took the connection.
        take(&m_up);
    }

private:
    void wire(Pipe *pipe)
    {
        pipe->timer->setSingleShot(true);
        pipe->timer->setTimerType(Qt::PreciseTimer);
        connect(pipe->timer, &QTimer::timeout, this, [this, pipe] { deliver(pipe); });
        connect(pipe->from, &QTcpSocket::readyRead, this, [this, pipe] { take(pipe); });
        connect(pipe->from, &QTcpSocket::disconnected, this, [this, pipe] { end(pipe); });
        connect(pipe->from, &QTcpSocket::errorOccurred, this, [this, pipe] { end(pipe); });
    }

    // Back-pressure as on a full line: Qt stops reading once its small buffer is full,
    // and the client's socket fills up behind it.
    void pace(Pipe *pipe, qint64 rate)
    {
        constexpr int TickMs = 10;
        pipe->rate = rate;
        pipe->from->setReadBufferSize(qMax<qint64>(4096, rate * TickMs / 1000));
        pipe->pacer = new QTimer(this);
        pipe->pacer->setTimerType(Qt::PreciseTimer);
        pipe->pacedMs = m_clock.elapsed();
        connect(pipe->pacer, &QTimer::timeout, this, [this, pipe] { take(pipe); });
        pipe->pacer->start(TickMs);
    }

    QByteArray read(Pipe *pipe)
    {
        if (!pipe->rate)
            return pipe->from->readAll();
        const qint64 now = m_clock.elapsed();
        // At most a tenth of a second's worth saved up, so that an idle line gives no burst.
        pipe->allowance = qMin(pipe->allowance + pipe->rate * (now - pipe->pacedMs) / 1000,
                               qMax<qint64>(1, pipe->rate / 10));
        pipe->pacedMs = now;
        const QByteArray data = pipe->from->read(pipe->allowance);
        pipe->allowance -= data.size();
        if (pipe->endPending && pipe->from->bytesAvailable() == 0) {
            pipe->endPending = false;
            QMetaObject::invokeMethod(this, [this, pipe] { end(pipe); }, Qt::QueuedConnection);
        }
        return data;
    }

    void take(Pipe *pipe)
    {
        QByteArray data = read(pipe);
        if (m_stalled || data.isEmpty())
            return;
        if (pipe == &m_up)
            notePause();
        if (m_stall && pipe == &m_down) {
            const qsizetype lineEnd = data.indexOf('\n');
            if (lineEnd >= 0) {
                data.truncate(lineEnd + 1);
                m_stalled = true; // nothing after the greeting, either way
            }
        }
        queue(pipe, {m_clock.elapsed() + m_delayMs, data, false});
    }

    void notePause()
    {
        const qint64 now = m_clock.elapsed();
        if (m_lastUpMs >= 0 && now - m_lastUpMs >= m_delayMs)
            ++m_clientPauses;
        m_lastUpMs = now;
    }

    void end(Pipe *pipe)
    {
        if (pipe->ended)
            return;
        if (pipe->rate && pipe->from->bytesAvailable() > 0) {
            pipe->endPending = true; // after what is still held back
            return;
        }
        pipe->ended = true;
        queue(pipe, {m_clock.elapsed() + m_delayMs, QByteArray(), true});
    }

    void queue(Pipe *pipe, const Pipe::Chunk &chunk)
    {
        pipe->queue.append(chunk);
        if (!pipe->timer->isActive())
            pipe->timer->start(int(qMax<qint64>(0, pipe->queue.first().dueMs - m_clock.elapsed())));
    }

    void deliver(Pipe *pipe)
    {
        const qint64 now = m_clock.elapsed();
        while (!pipe->queue.isEmpty() && pipe->queue.first().dueMs <= now) {
            const Pipe::Chunk chunk = pipe->queue.takeFirst();
            if (chunk.end) {
                pipe->to->disconnectFromHost();
                if (m_up.ended && m_down.ended)
                    deleteLater();
                return;
            }
            pipe->to->write(chunk.data);
        }
        if (!pipe->queue.isEmpty())
            pipe->timer->start(int(pipe->queue.first().dueMs - now));
    }

    const int m_delayMs;
    const bool m_stall;
    const QElapsedTimer &m_clock;
    std::atomic<int> &m_clientPauses;
    qint64 m_lastUpMs = -1; // when the client last sent
    bool m_stalled = false;
    Pipe m_up;   // client to target
    Pipe m_down; // target to client
};

class DelayRelay::Worker : public QObject
{
public:
    Worker(const QString &host, quint16 port, int delayMs, bool stall, qint64 uplinkRate)
        : m_host(host)
        , m_port(port)
        , m_delayMs(delayMs)
        , m_stall(stall)
        , m_uplinkRate(uplinkRate)
    {
        m_clock.start();
    }

    bool listen(quint16 *port, QString *error)
    {
        m_server = new QTcpServer(this);
        connect(m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *client = m_server->nextPendingConnection()) {
                ++connections;
                new Link(client, m_host, m_port, m_delayMs, m_stall, m_uplinkRate, m_clock,
                         clientPauses, m_links);
            }
        });
        m_links = new QObject(this);
        if (!m_server->listen(QHostAddress::LocalHost, 0)) {
            *error = m_server->errorString();
            return false;
        }
        *port = m_server->serverPort();
        if (m_uplinkRate > 0)
            keepBuffersSmall(int(m_server->socketDescriptor()));
        return true;
    }

    // Loopback's segments of 64 KiB would let the client's socket grow a buffer of
    // megabytes: the segments and receive buffer of a real line keep what waits in the
    // client's socket near what that line takes in a second. Accepted sockets inherit both.
    static void keepBuffersSmall(int listener)
    {
        const int segment = 1400;
        const int receiveBuffer = 16384;
        ::setsockopt(listener, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof(segment));
        ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    }

    // Everything with a timer or socket goes on this thread.
    void shutdown()
    {
        delete m_server;
        m_server = nullptr;
        delete m_links;
        m_links = nullptr;
    }

    std::atomic<int> connections{0};
    std::atomic<int> clientPauses{0};

private:
    const QString m_host;
    const quint16 m_port;
    const int m_delayMs;
    const bool m_stall;
    const qint64 m_uplinkRate;
    QElapsedTimer m_clock;
    QTcpServer *m_server = nullptr;
    QObject *m_links = nullptr; // parent of every Link
};

DelayRelay::DelayRelay(const QString &targetHost, quint16 targetPort, int delayMs, Mode mode)
    : m_targetHost(targetHost)
    , m_targetPort(targetPort)
    , m_delayMs(delayMs)
    , m_mode(mode)
{
}

DelayRelay::~DelayRelay()
{
    stop();
}

bool DelayRelay::start(QString *error)
{
    stop();
    m_thread = std::make_unique<QThread>();
    m_worker = new Worker(m_targetHost, m_targetPort, m_delayMs, m_mode == Mode::StallAfterGreeting,
                          m_uplinkRate);
    m_worker->moveToThread(m_thread.get());
    m_thread->start();
    bool ok = false;
    QString why;
    quint16 port = 0;
    QMetaObject::invokeMethod(
        m_worker, [&] { ok = m_worker->listen(&port, &why); }, Qt::BlockingQueuedConnection);
    if (!ok) {
        stop();
        if (error)
            *error = QStringLiteral("delay relay cannot listen: ") + why;
        return false;
    }
    m_port = port;
    return true;
}

void DelayRelay::stop()
{
    if (!m_thread)
        return;
    QMetaObject::invokeMethod(m_worker, [this] { m_worker->shutdown(); }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_worker;
    m_worker = nullptr;
    m_thread.reset();
    m_port = 0;
}

int DelayRelay::connectionCount() const
{
    return m_worker ? m_worker->connections.load() : 0;
}

int DelayRelay::clientPauses() const
{
    return m_worker ? m_worker->clientPauses.load() : 0;
}
