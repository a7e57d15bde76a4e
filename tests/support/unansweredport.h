#pragma once

#include <QList>
#include <QtGlobal>

// A port of 127.0.0.1 that never completes a TCP handshake, as a host that drops every
// packet: a listener whose queue of connections not yet accepted is full, so the kernel
// drops each further SYN and a connect to it waits until its own bound.
//
//   UnansweredPort unanswered;
//   MORVIX_REQUIRE_PEER(unanswered.isReady(), "port with a full listen queue");
//   connect to 127.0.0.1:unanswered.port()
class UnansweredPort
{
public:
    UnansweredPort();
    ~UnansweredPort(); // closes the listener and its fillers
    UnansweredPort(const UnansweredPort &) = delete;
    UnansweredPort &operator=(const UnansweredPort &) = delete;

    // True once a connect of the fixture's own no longer completes.
    bool isReady() const { return full; }
    quint16 port() const { return number; }

private:
    int listener = -1;
    QList<int> fillers;
    quint16 number = 0;
    bool full = false;
};
