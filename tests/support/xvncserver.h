#pragma once

#include <QProcess>
#include <QSize>
#include <QString>

// TigerVNC's Xvnc: an X server whose screen is served over RFB on 127.0.0.1, for tests
// that need an RFB server nobody here wrote. No VNC authentication; X clients (xev,
// xdotool, Xlib) reach it through display().
//
//   XvncServer xvnc;
//   MORVIX_REQUIRE_PEER(xvnc.start(QSize(640, 480)), "TigerVNC Xvnc");
//   client.connectToHost("127.0.0.1", xvnc.port(), QString(), 0);
class XvncServer
{
public:
    XvncServer() = default;
    ~XvncServer(); // stop()
    XvncServer(const XvncServer &) = delete;
    XvncServer &operator=(const XvncServer &) = delete;

    // Returns once the server has taken a free display and listens for RFB clients.
    bool start(const QSize &size);
    void stop(); // idempotent
    quint16 port() const { return rfbPort; }
    QString display() const { return displayName; } // ":N"

private:
    bool startOnce(const QSize &size, quint16 port);

    QProcess process;
    quint16 rfbPort = 0;
    QString displayName;
};
