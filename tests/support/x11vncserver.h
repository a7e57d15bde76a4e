#pragma once

#include <QProcess>
#include <QString>

// x11vnc serving the test's X display ($DISPLAY, from with-xvfb) on 127.0.0.1, with its
// default client policy: it takes one client, refuses every other one while that one is
// connected ("denying additional client"), and ends once it has left. -nopw offers the
// security type None.
//
//   X11vncServer x11vnc;
//   QString why;
//   MORVIX_REQUIRE_PEER(x11vnc.start(&why), why);
//   connect to 127.0.0.1:x11vnc.port()
class X11vncServer
{
public:
    X11vncServer() = default;
    ~X11vncServer(); // stop()
    X11vncServer(const X11vncServer &) = delete;
    X11vncServer &operator=(const X11vncServer &) = delete;

    // Returns once x11vnc listens; false with the reason when it does not within 20 s.
    bool start(QString *error = nullptr);
    void stop(); // idempotent
    quint16 port() const { return rfbPort; }

private:
    bool startOnce(quint16 port, QString *error);

    QProcess process;
    quint16 rfbPort = 0;
};
