#include "xvncserver.h"
#include "testenv.h"

#include <QDeadlineTimer>

XvncServer::~XvncServer()
{
    stop();
}

bool XvncServer::start(const QSize &size)
{
    // The probed port may be taken by someone else before Xvnc binds it: try again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (startOnce(size, TestEnv::closedPort()))
            return true;
        stop();
    }
    return false;
}

bool XvncServer::startOnce(const QSize &size, quint16 port)
{
    // The display number comes on stdout (-displayfd 1) once the server is ready; its log
    // goes to stderr.
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(QStringLiteral("Xvnc"),
                  {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-geometry"),
                   QStringLiteral("%1x%2").arg(size.width()).arg(size.height()), QStringLiteral("-depth"),
                   QStringLiteral("24"), QStringLiteral("-rfbport"), QString::number(port),
                   QStringLiteral("-interface"), QStringLiteral("127.0.0.1"), QStringLiteral("-localhost"),
                   QStringLiteral("yes"), QStringLiteral("-SecurityTypes"), QStringLiteral("None"),
                   QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    if (!process.waitForStarted(10000))
        return false;
    QByteArray out;
    QDeadlineTimer deadline(30000);
    while (!out.contains('\n')) {
        if (deadline.hasExpired() || process.state() != QProcess::Running)
            return false;
        process.waitForReadyRead(200);
        out += process.readAllStandardOutput();
    }
    bool ok = false;
    // Only the first line counts: output "3\n" gives the display name :3. A line that is not an
    // integer fails the attempt, and start then tries another port.
    const int number = out.left(out.indexOf('\n')).trimmed().toInt(&ok);
    if (!ok)
        return false;
    rfbPort = port;
    displayName = QStringLiteral(":%1").arg(number);
    return true;
}

void XvncServer::stop()
{
    TestEnv::endProcess(process);
    rfbPort = 0;
    displayName.clear();
}
