/*
 * Keeps a listening QTcpServer and every socket it hands over, appending all incoming bytes to one
 * buffer and never writing. acceptPending() runs on newConnection and reparents each socket to
 * this object. The counts and waits read that list, and stop() deletes the sockets, which closes
 * the client's connections.
 */
#include "silentserver.h"
#include "waituntil.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>

SilentServer::SilentServer(QObject *parent)
    : QObject(parent)
    , server(new QTcpServer(this))
{
    connect(server, &QTcpServer::newConnection, this, &SilentServer::acceptPending);
}

SilentServer::~SilentServer() = default;

bool SilentServer::start()
{
    // A second start() keeps the current port; port 0 lets the system pick a free one.
    return server->isListening() || server->listen(QHostAddress::LocalHost, 0);
}

void SilentServer::stop()
{
    server->close();
    // Closed sockets stay in the list until this point, which is why connectionCount() includes
    // them.
    qDeleteAll(sockets);
    sockets.clear();
}

quint16 SilentServer::port() const
{
    return server->serverPort();
}

int SilentServer::connectionCount() const
{
    return int(sockets.size());
}

int SilentServer::openConnectionCount() const
{
    return int(std::count_if(sockets.cbegin(), sockets.cend(), [](const QTcpSocket *s) {
        return s->state() == QAbstractSocket::ConnectedState;
    }));
}

QByteArray SilentServer::received() const
{
    return data;
}

bool SilentServer::waitForConnections(int count, int timeoutMs)
{
    return TestEnv::waitUntil([&] { return connectionCount() >= count; }, timeoutMs);
}

bool SilentServer::waitForNoOpenConnections(int timeoutMs)
{
    return TestEnv::waitUntil([&] { return openConnectionCount() == 0; }, timeoutMs);
}

void SilentServer::acceptPending()
{
    while (QTcpSocket *socket = server->nextPendingConnection()) {
        socket->setParent(this);
        // Bytes from all sockets go into one buffer, so data from concurrent connections can
        // interleave.
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { data += socket->readAll(); });
        sockets.append(socket);
    }
}
