#include "sshtunnel.h"

#include "keypath.h"
#include "loopbacklistener.h"
#include "sshsession.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTimer>

namespace {

constexpr int kStartTimeoutMs = 3000;
// ssh needs a moment to log in and bind the forward; one that refuses exits within it.
constexpr int kSettleMs = 800;
constexpr int kStopWaitMs = 1000;
constexpr int kProbeIntervalMs = 50;

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

} // namespace

SshTunnel::SshTunnel(QObject *parent)
    : QObject(parent)
    , proc(new QProcess(this))
{
    const auto onStderrReady = [this] {
        stderrBuffer += QString::fromUtf8(proc->readAllStandardError());
    };
    const auto onProcessError = [this](QProcess::ProcessError) {
        emit tunnelDied(QStringLiteral("SSH process error: %1").arg(proc->errorString()));
    };
    const auto onProcessFinished = [this](int exitCode, QProcess::ExitStatus) {
        emit tunnelDied(QStringLiteral("SSH tunnel exited (code %1). %2").arg(exitCode).arg(stderrBuffer.trimmed()));
    };
    connect(proc, &QProcess::readyReadStandardError, this, onStderrReady);
    connect(proc, &QProcess::errorOccurred, this, onProcessError);
    connect(proc, &QProcess::finished, this, onProcessFinished);
    tie.prepare(proc);
}

SshTunnel::~SshTunnel()
{
    stop();
}

int SshTunnel::freeLocalPort(QString *error)
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        setError(error, QStringLiteral("Could not allocate local port: ") + server.errorString());
        return 0;
    }
    const int port = server.serverPort();
    server.close();
    return port;
}

QString SshTunnel::userAtHost(const QString &user, const QString &host) const
{
    const QString trimmedUser = user.trimmed();
    if (trimmedUser.isEmpty())
        return host.trimmed();
    return trimmedUser + QLatin1Char('@') + host.trimmed();
}

bool SshTunnel::start(const QString &sshHost, int sshPort, const QString &sshUser, const QString &keyPath,
                      const QString &remoteHost, int remotePort, int *localPortOut, QString *error)
{
    stop();
    stderrBuffer.clear();

    if (sshHost.trimmed().isEmpty()) {
        setError(error, QStringLiteral("SSH host is empty."));
        return false;
    }
    // ssh reads a destination that begins with '-' as an option (-oProxyCommand=... runs
    // a command), so neither part of it may begin so.
    if (sshHost.trimmed().startsWith(QLatin1Char('-'))) {
        setError(error, QStringLiteral("SSH host must not begin with '-'."));
        return false;
    }
    if (sshUser.trimmed().startsWith(QLatin1Char('-'))) {
        setError(error, QStringLiteral("SSH user must not begin with '-'."));
        return false;
    }
    // ssh reads "%x" and "${NAME}" in an identity file name as its own tokens and offers no
    // way to pass them through "-i" as they are: such a key would never be the one used.
    if (keyPath.contains(QLatin1Char('%')) || keyPath.contains(QLatin1String("${"))) {
        setError(error, QStringLiteral("SSH key path must not contain '%' or '${'."));
        return false;
    }
    const int port = sshPort < 1 ? 22 : sshPort;
    const int forwardPort = remotePort < 1 ? 5900 : remotePort;

    localPort = freeLocalPort(error);
    if (localPort == 0)
        return false;

    QStringList args = {
        QStringLiteral("-N"),
        QStringLiteral("-o"), QStringLiteral("ExitOnForwardFailure=yes"),
        QStringLiteral("-o"), QStringLiteral("ServerAliveInterval=15"),
        QStringLiteral("-o"), QStringLiteral("ServerAliveCountMax=3"),
        QStringLiteral("-o"), QStringLiteral("BatchMode=yes"),
        // A connection of its own: through a master shared from the user's ssh_config the
        // forward would be the master's, and the master (ControlPersist) would outlive it.
        QStringLiteral("-o"), QStringLiteral("ControlPath=none"),
    };
    const QString identity = expandKeyPath(keyPath);
    if (!identity.isEmpty())
        args << QStringLiteral("-i") << identity;
    args << QStringLiteral("-p") << QString::number(port);
    // The address named, so that ssh listens there or, with ExitOnForwardFailure, exits:
    // without one it is content with [::1] when another program holds 127.0.0.1.
    args << QStringLiteral("-L")
         << QStringLiteral("127.0.0.1:%1:%2:%3").arg(localPort).arg(remoteHost.trimmed()).arg(forwardPort);
    args << userAtHost(sshUser, sshHost);

    proc->start(QStringLiteral("ssh"), args, QIODevice::ReadWrite);
    if (!proc->waitForStarted(kStartTimeoutMs)) {
        setError(error, QStringLiteral("Failed to start ssh: ") + proc->errorString());
        stop();
        return false;
    }
    tie.adopt(proc);

    // The full wait, with events handled: stderr and the death report arrive meanwhile.
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer); // a coarse timer may fire up to 5% early
    connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(kSettleMs);
    loop.exec();

    // ssh binds the local port only once it has logged in, which over a slow line takes
    // longer than the wait above.
    const ForwardWait wait = waitForForward();
    if (wait == ForwardWait::Open) {
        *localPortOut = localPort;
        return true;
    }
    if (wait == ForwardWait::Ended) {
        setError(error, QStringLiteral("The wait for 127.0.0.1:%1 was ended by closing the program.")
                            .arg(localPort));
        stop();
        return false;
    }
    if (wait == ForwardWait::TimedOut) {
        setError(error, QStringLiteral("SSH tunnel did not open 127.0.0.1:%1 within %2 s.")
                            .arg(localPort)
                            .arg((SshSession::connectTimeoutMs() + 999) / 1000));
        stop();
        return false;
    }
    // The caller names the failure; ssh's own words say why.
    const QString why = stderrBuffer.trimmed();
    QString text = why.isEmpty() ? QStringLiteral("ssh exited (code %1).").arg(proc->exitCode()) : why;
    // The port was free when it was chosen, but the number was in ssh's command line for
    // everyone to read until ssh could bind it.
    if (loopbackListenerOf(quint16(localPort), 0) == LoopbackListener::Other)
        text.prepend(QStringLiteral("Local port 127.0.0.1:%1 is held by another program; ssh could not listen on it. ")
                         .arg(localPort));
    setError(error, text);
    stop();
    return false;
}

// Waits, with events handled, until ssh listens on the local port, ssh ends or the connect
// bound passes. The check connects to nothing: a connection would reach the VNC server,
// and one that takes a single client would still hold it when the session arrives; nor
// does it bind, which could take the port from ssh.
SshTunnel::ForwardWait SshTunnel::waitForForward()
{
    if (proc->state() != QProcess::Running)
        return ForwardWait::SshEnded;
    if (forwardListening())
        return ForwardWait::Open;

    QEventLoop loop;
    // Unless one of the handlers below ends it, the loop ended because the program quits
    // (closing its last window ends every event loop).
    ForwardWait result = ForwardWait::Ended;
    const auto finish = [&](ForwardWait r) {
        result = r;
        loop.quit();
    };
    QTimer bound;
    bound.setSingleShot(true);
    bound.setTimerType(Qt::PreciseTimer);
    connect(&bound, &QTimer::timeout, &loop, [&] { finish(ForwardWait::TimedOut); });
    connect(proc, &QProcess::stateChanged, &loop, [&](QProcess::ProcessState state) {
        if (state == QProcess::NotRunning)
            finish(ForwardWait::SshEnded);
    });
    QTimer retry;
    connect(&retry, &QTimer::timeout, &loop, [&] {
        if (forwardListening())
            finish(ForwardWait::Open);
    });

    bound.start(SshSession::connectTimeoutMs());
    retry.start(kProbeIntervalMs);
    loop.exec();
    return result;
}

// True once the listener on 127.0.0.1:localPort is the ssh process's own and nobody else
// listens there: a session through another program's listener would show that program's
// picture and send it every key.
bool SshTunnel::forwardListening() const
{
    return loopbackListenerOf(quint16(localPort), proc->processId()) == LoopbackListener::Process;
}

void SshTunnel::stop()
{
    if (proc->state() == QProcess::Running) {
        proc->terminate();
        if (!proc->waitForFinished(kStopWaitMs)) {
            proc->kill();
            proc->waitForFinished(kStopWaitMs);
        }
    }
    localPort = 0;
}
