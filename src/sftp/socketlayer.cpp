#include "socketlayer.h"

#include <QByteArray>
#include <QDeadlineTimer>

#include <atomic>

#include <cerrno>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace {

std::atomic<int> g_activeStarts{0};

#ifdef _WIN32
using PollFd = WSAPOLLFD;
int lastSocketError() { return WSAGetLastError(); }
bool connectInProgress(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS; }
int pollSockets(PollFd *fds, int timeoutMs) { return WSAPoll(fds, 1, timeoutMs); }
bool interrupted(int) { return false; }

bool setBlocking(SocketLayer::Handle s, bool blocking)
{
    u_long nonBlocking = blocking ? 0 : 1;
    return ioctlsocket(static_cast<SOCKET>(s), FIONBIO, &nonBlocking) == 0;
}
#else
using PollFd = pollfd;
int lastSocketError() { return errno; }
bool connectInProgress(int err) { return err == EINPROGRESS; }
int pollSockets(PollFd *fds, int timeoutMs) { return ::poll(fds, 1, timeoutMs); }
bool interrupted(int err) { return err == EINTR; }

bool setBlocking(SocketLayer::Handle s, bool blocking)
{
    const int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0)
        return false;
    return fcntl(s, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}
#endif

// Not inherited by the programs we start (ssh, ssh-keygen) while a session is open.
SocketLayer::Handle openSocket(const addrinfo *a)
{
#ifdef _WIN32
    const SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s != INVALID_SOCKET)
        SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return SocketLayer::Handle(s);
#else
    return ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
#endif
}

// The resolver's list, freed on every path.
class AddressList
{
public:
    ~AddressList()
    {
        if (list)
            freeaddrinfo(list);
    }
    addrinfo *list = nullptr;
};

enum class Attempt { Connected, Refused, TimedOut };

// Connects s without blocking beyond the deadline, then puts it back in blocking mode.
Attempt connectBounded(SocketLayer::Handle s, const addrinfo *address, const QDeadlineTimer &deadline)
{
    if (!setBlocking(s, false))
        return Attempt::Refused;
    if (::connect(s, address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0) {
        if (!connectInProgress(lastSocketError()))
            return Attempt::Refused;
        for (;;) {
            PollFd fd{};
            fd.fd = s;
            fd.events = POLLOUT;
            const qint64 left = deadline.remainingTime();
            const int ready = pollSockets(&fd, left < 0 ? 0 : static_cast<int>(left));
            if (ready < 0 && interrupted(lastSocketError()))
                continue;
            if (ready == 0)
                return Attempt::TimedOut;
            if (ready < 0)
                return Attempt::Refused;
            break;
        }
        int soError = 0;
        socklen_t len = sizeof(soError);
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&soError), &len) != 0
            || soError != 0)
            return Attempt::Refused;
    }
    return setBlocking(s, true) ? Attempt::Connected : Attempt::Refused;
}

} // namespace

bool SocketLayer::start()
{
#ifdef _WIN32
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return false;
#endif
    ++g_activeStarts;
    return true;
}

void SocketLayer::cleanup()
{
    --g_activeStarts;
#ifdef _WIN32
    WSACleanup();
#endif
}

int SocketLayer::activeStarts()
{
    return g_activeStarts.load();
}

SocketLayer::ConnectResult SocketLayer::connectTcp(const QString &host, int port, int timeoutMs,
                                                   Handle *out)
{
    *out = InvalidHandle;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    AddressList addresses;
    if (getaddrinfo(host.toUtf8().constData(), QByteArray::number(port).constData(), &hints,
                    &addresses.list)
            != 0
        || !addresses.list)
        return ConnectResult::ResolveFailed;

    int left = 0;
    for (const addrinfo *a = addresses.list; a; a = a->ai_next)
        ++left;
    const QDeadlineTimer deadline(timeoutMs);
    bool timedOut = false;
    for (const addrinfo *a = addresses.list; a; a = a->ai_next, --left) {
        const Handle s = openSocket(a);
        if (s == InvalidHandle)
            continue;
        // An even share of the time left, so that a black-holed address (often the IPv6
        // one, listed first) does not use up the bound of a working one after it.
        const QDeadlineTimer share(qMax<qint64>(0, deadline.remainingTime()) / left);
        const Attempt attempt = connectBounded(s, a, share);
        if (attempt == Attempt::Connected) {
            *out = s;
            return ConnectResult::Connected;
        }
        close(s);
        timedOut = timedOut || attempt == Attempt::TimedOut;
    }
    return timedOut ? ConnectResult::TimedOut : ConnectResult::ConnectFailed;
}

qint64 SocketLayer::receive(Handle socket, void *buffer, size_t length, int flags)
{
#ifdef _WIN32
    const int n = ::recv(static_cast<SOCKET>(socket), static_cast<char *>(buffer), int(length), flags);
    if (n < 0)
        return WSAGetLastError() == WSAEWOULDBLOCK ? -EAGAIN : -ECONNRESET;
    return n;
#else
    const ssize_t n = ::recv(socket, buffer, length, flags);
    if (n < 0)
        return errno == EWOULDBLOCK ? -EAGAIN : -errno;
    return n;
#endif
}

void SocketLayer::shutdown(Handle socket)
{
    if (socket == InvalidHandle)
        return;
#ifdef _WIN32
    ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
#else
    ::shutdown(socket, SHUT_RDWR);
#endif
}

void SocketLayer::close(Handle socket)
{
    if (socket == InvalidHandle)
        return;
#ifdef _WIN32
    closesocket(static_cast<SOCKET>(socket));
#else
    ::close(socket);
#endif
}
