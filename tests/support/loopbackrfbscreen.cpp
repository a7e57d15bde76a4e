#include "loopbackrfbscreen.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

rfbSocket LoopbackRfbScreen::listen(quint16 *port)
{
    *port = 0;
    const rfbSocket sock = rfbListenOnTCPPort(0, htonl(INADDR_LOOPBACK));
    if (sock == RFB_INVALID_SOCKET)
        return sock;
    sockaddr_in addr{};
    socklen_t len = sizeof(addr);
    if (getsockname(sock, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
        *port = ntohs(addr.sin_port);
    return sock;
}

void LoopbackRfbScreen::configure(rfbScreenInfoPtr screen)
{
    screen->cursor = nullptr;     // a soft cursor would be painted into the pixels sent
    screen->deferUpdateTime = 0;  // send changes at once
    screen->autoPort = FALSE;
    screen->port = 0;             // we listen on our own socket, see adopt()
    screen->ipv6port = 0;         // no IPv6 listener
    screen->httpDir = nullptr;    // no HTTP server
    screen->listenInterface = htonl(INADDR_LOOPBACK);
}

void LoopbackRfbScreen::requirePassword(rfbScreenInfoPtr screen, char **list, char *password)
{
    list[0] = password;
    list[1] = nullptr;
    screen->authPasswdData = list;
    screen->passwordCheck = rfbCheckPasswordByList;
}

void LoopbackRfbScreen::adopt(rfbScreenInfoPtr screen, rfbSocket sock)
{
    FD_ZERO(&screen->allFds);
    screen->listenSock = sock;
    FD_SET(sock, &screen->allFds);
    screen->maxFd = sock;
}
