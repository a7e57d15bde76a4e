#pragma once

#include <QString>
#include <QtGlobal>

#include <memory>

class QThread;

// A TCP relay on 127.0.0.1 that holds every byte back for a while in each direction, as a
// line to a server in another region would: a round trip through it takes twice the delay
// more. It runs on a thread of its own, so it keeps relaying while the thread that uses it
// blocks (a blocking SSH login, a nested event loop).
//
//   DelayRelay relay(sshd.host(), sshd.port());       // 100 ms each way
//   QVERIFY(relay.start());
//   connect to 127.0.0.1:relay.port() instead of the server
//
// StallAfterGreeting passes the server's first line (the greeting of SSH and RFB) and then
// nothing more in either direction, with both connections left open: a server that
// answers the connect and then hangs.
class DelayRelay
{
public:
    enum class Mode { Relay, StallAfterGreeting };

    DelayRelay(const QString &targetHost, quint16 targetPort, int delayMs = 100,
               Mode mode = Mode::Relay);
    ~DelayRelay(); // stop()
    DelayRelay(const DelayRelay &) = delete;
    DelayRelay &operator=(const DelayRelay &) = delete;

    // A slow uplink: from the client to the target at most this many bytes a second, the
    // rest held back in the client's own socket as a full line would (0, the default: no
    // limit). Set before start().
    void setUplinkBytesPerSecond(qint64 rate) { m_uplinkRate = rate; }

    // Listens on a free port of 127.0.0.1. False (with the reason) when it cannot.
    bool start(QString *error = nullptr);
    // Closes every connection and the listening socket, joins the thread. Idempotent.
    void stop();
    quint16 port() const { return m_port; }
    // Client connections accepted since start().
    int connectionCount() const;
    // Since start(): the times a client sent after a pause of at least the delay, which
    // on this line means it had waited for an answer. A client that keeps requests in
    // flight pauses less often than one that waits for each answer in turn.
    int clientPauses() const;

private:
    class Worker;
    class Link;

    QString m_targetHost;
    quint16 m_targetPort;
    int m_delayMs;
    Mode m_mode;
    qint64 m_uplinkRate = 0;
    quint16 m_port = 0;
    std::unique_ptr<QThread> m_thread;
    Worker *m_worker = nullptr; // lives on m_thread
};
