#pragma once

#include <QtGlobal>

// A port of 127.0.0.1 that never answers a TCP connect, as a host that drops every SYN:
// a listener with a queue of one, filled by a connection of its own that it never
// accepts. The kernel drops the SYN of every further client, which then waits in its
// connect for as long as it is let. No root and nothing outside this process involved.
class UnansweringServer
{
public:
    UnansweringServer() = default;
    ~UnansweringServer(); // stop()
    UnansweringServer(const UnansweringServer &) = delete;
    UnansweringServer &operator=(const UnansweringServer &) = delete;

    bool start(); // false when the queue could not be filled
    void stop();
    quint16 port() const { return listeningPort; }

private:
    int listener = -1;
    int filler = -1;
    quint16 listeningPort = 0;
};
