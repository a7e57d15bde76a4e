#include "delayrelay.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <atomic>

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
    };

public:
    Link(QTcpSocket *client, const QString &host, quint16 port, int delayMs, bool stall,
         const QElapsedTimer &clock, QObject *parent)
        : QObject(parent)
        , m_delayMs(delayMs)
        , m_stall(stall)
        , m_clock(clock)
    {
        auto *server = new QTcpSocket(this);
        client->setParent(this);
        m_up = {client, server, {}, new QTimer(this)};
        m_down = {server, client, {}, new QTimer(this)};
        wire(&m_up);
        wire(&m_down);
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

    void take(Pipe *pipe)
    {
        QByteArray data = pipe->from->readAll();
        if (m_stalled || data.isEmpty())
            return;
        if (m_stall && pipe == &m_down) {
            const qsizetype lineEnd = data.indexOf('\n');
            if (lineEnd >= 0) {
                data.truncate(lineEnd + 1);
                m_stalled = true; // nothing after the greeting, either way
            }
        }
        queue(pipe, {m_clock.elapsed() + m_delayMs, data, false});
    }

    void end(Pipe *pipe)
    {
        if (pipe->ended)
            return;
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
    bool m_stalled = false;
    Pipe m_up;   // client to target
    Pipe m_down; // target to client
};

class DelayRelay::Worker : public QObject
{
public:
    Worker(const QString &host, quint16 port, int delayMs, bool stall)
        : m_host(host)
        , m_port(port)
        , m_delayMs(delayMs)
        , m_stall(stall)
    {
        m_clock.start();
    }

    bool listen(quint16 *port, QString *error)
    {
        m_server = new QTcpServer(this);
        connect(m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *client = m_server->nextPendingConnection()) {
                ++connections;
                new Link(client, m_host, m_port, m_delayMs, m_stall, m_clock, m_links);
            }
        });
        m_links = new QObject(this);
        if (!m_server->listen(QHostAddress::LocalHost, 0)) {
            *error = m_server->errorString();
            return false;
        }
        *port = m_server->serverPort();
        return true;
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

private:
    const QString m_host;
    const quint16 m_port;
    const int m_delayMs;
    const bool m_stall;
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
    m_worker = new Worker(m_targetHost, m_targetPort, m_delayMs, m_mode == Mode::StallAfterGreeting);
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
