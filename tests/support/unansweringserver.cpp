/*
 * Fills the listen queue of a loopback port by connecting to it from a socket of its own and never
 * accepting, so further connects get no answer. The listener binds port 0, which lets the kernel
 * pick a free port that getsockname then reports. Every failed step calls stop before returning
 * false.
 */
#include "unansweringserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

UnansweringServer::~UnansweringServer()
{
    stop();
}

bool UnansweringServer::start()
{
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    // A backlog of 0 holds one connection that nobody accepts.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), size) != 0
        || ::listen(listener, 0) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        stop();
        return false;
    }
    listeningPort = ntohs(address.sin_port);

    filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // This connect blocks, so start returns only after the kernel has queued the filler and the
    // queue is full.
    if (filler < 0 || ::connect(filler, reinterpret_cast<sockaddr *>(&address), size) != 0) {
        stop();
        return false;
    }
    return true;
}

void UnansweringServer::stop()
{
    // Each descriptor is set to -1 after closing, so calling stop again, as the destructor does,
    // closes nothing twice.
    for (int *fd : {&filler, &listener}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}
