/*
 * Runs x11vnc as a child process on the display named by DISPLAY, on a port from
 * TestEnv::closedPort, and counts it as ready only once its standard output shows the matching
 * PORT= line. start refuses when DISPLAY is unset and tries up to three ports, calling stop
 * between attempts so that each startOnce begins with no process. stop hands the process to
 * TestEnv::endProcess and sets the port back to 0, so port() reads 0 whenever no server is up.
 */
#include "x11vncserver.h"
#include "testenv.h"

#include <QDeadlineTimer>

X11vncServer::~X11vncServer()
{
    stop();
}

bool X11vncServer::start(QString *error)
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        if (error)
            *error = QStringLiteral("x11vnc: no X display (DISPLAY is not set)");
        return false;
    }
    // The probed port may be taken by someone else before x11vnc binds it: try again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (startOnce(TestEnv::closedPort(), error))
            return true;
        stop();
    }
    return false;
}

bool X11vncServer::startOnce(quint16 port, QString *error)
{
    // x11vnc prints "PORT=<n>" on stdout once it listens; its log goes to stderr.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(QStringLiteral("x11vnc"),
                  {QStringLiteral("-display"), qEnvironmentVariable("DISPLAY"), QStringLiteral("-rfbport"),
                   QString::number(port), QStringLiteral("-localhost"), QStringLiteral("-nopw")});
    if (!process.waitForStarted(10000)) {
        if (error)
            *error = QStringLiteral("x11vnc did not start: ") + process.errorString();
        return false;
    }
    // For port 5901 the awaited text is PORT=5901. Output is collected across reads because the
    // line may arrive in pieces.
    const QByteArray ready = "PORT=" + QByteArray::number(port);
    QByteArray out;
    const QDeadlineTimer deadline(20000);
    while (!out.contains(ready)) {
        if (deadline.hasExpired() || process.state() != QProcess::Running) {
            if (error)
                *error = QStringLiteral("x11vnc did not listen on port %1: %2").arg(port).arg(QString::fromUtf8(out));
            return false;
        }
        process.waitForReadyRead(200);
        out += process.readAllStandardOutput();
    }
    rfbPort = port;
    return true;
}

void X11vncServer::stop()
{
    TestEnv::endProcess(process);
    rfbPort = 0;
}
