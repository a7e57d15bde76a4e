#pragma once

#include "childprocesstie.h"

#include <QObject>
#include <QString>

class QProcess;

// A local port forward run by the OpenSSH client: 127.0.0.1:<free port> is carried through
// the SSH server to a host and port as that server sees them. Every end or error of the
// ssh process is reported through tunnelDied, also the ones that stop() causes. ssh does
// not outlive the program.
class SshTunnel : public QObject
{
    Q_OBJECT

public:
    explicit SshTunnel(QObject *parent = nullptr);
    ~SshTunnel() override;

    // Starts ssh, waits 800 ms with the event loop running, then on until ssh itself listens
    // on the local port (bounded by SshSession::connectTimeoutMs()); true once it does,
    // with the local port in *localPortOut. On failure *error (if given) says why, and no
    // ssh is left running. Call it from the GUI thread: ssh is tied to the thread that
    // starts it.
    bool start(const QString &sshHost, int sshPort, const QString &sshUser, const QString &keyPath,
               const QString &remoteHost, int remotePort, int *localPortOut, QString *error);
    // Ends a running ssh: terminate, then kill when it has not ended within a second.
    void stop();

signals:
    void tunnelDied(const QString &reason);

private:
    enum class ForwardWait { Open, SshEnded, TimedOut, Ended };
    ForwardWait waitForForward();
    bool forwardListening() const;
    int freeLocalPort(QString *error);
    QString userAtHost(const QString &user, const QString &host) const;

    QProcess *proc;
    int localPort = 0;
    QString stderrBuffer;
    ChildProcessTie tie;
};
