#pragma once

#include <QList>
#include <QObject>

#include <memory>

class QTcpServer;
class QTcpSocket;

// A TCP peer on 127.0.0.1 that accepts connections and never sends a byte: the client
// under test connects at once and then waits for a greeting that never comes.
// Lives on the thread that creates it; connections are accepted by the kernel even
// while that thread is blocked, and taken over by the event loop when it runs again.
class SilentServer : public QObject
{
    Q_OBJECT
public:
    explicit SilentServer(QObject *parent = nullptr);
    ~SilentServer() override;

    bool start(); // a free port of 127.0.0.1
    void stop();  // closes the listener and every accepted connection
    quint16 port() const;

    int connectionCount() const; // connections accepted so far (closed ones included)
    int openConnectionCount() const; // of those, the ones the client has not closed
    QByteArray received() const;     // everything clients sent, in arrival order
    bool waitForConnections(int count, int timeoutMs = 5000);
    bool waitForNoOpenConnections(int timeoutMs = 5000);

private:
    void acceptPending();

    QTcpServer *server = nullptr;
    QList<QTcpSocket *> sockets;
    QByteArray data;
};
