/*
 * Gives sessions one set of socket calls on Windows and POSIX alike, with small per-platform
 * helpers picked at compile time so the code below reads the same on both. connectTcp resolves the
 * name and, for each address in turn, opens a socket closed to child processes and tells the
 * watcher about it. It then runs connectBounded with a share of the time left and hands back the
 * first socket that connects, switched back to blocking mode. start and cleanup keep a
 * process-wide count in an atomic; each start that returns true is ended by exactly one cleanup.
 * duplicate and shutdown let another thread end waits on a socket that other code owns and closes.
 */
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
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace {

// Starts not yet ended by cleanup(); atomic so that starts and clean-ups from different threads
// keep the count exact.
std::atomic<int> g_activeStarts{0};

#ifdef _WIN32
using PollFd = WSAPOLLFD;
int lastSocketError() { return WSAGetLastError(); }
bool connectInProgress(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS; }
int pollSockets(PollFd *fds, int timeoutMs) { return WSAPoll(fds, 1, timeoutMs); }
// WSAPoll is not treated as interruptible here, so any negative result from it counts as a
// failure.
bool interrupted(int) { return false; }
constexpr int timedOutError = WSAETIMEDOUT;

QString lookupErrorText(int lookup)
{
    return qt_error_string(lookup);
}
#else
using PollFd = pollfd;
int lastSocketError() { return errno; }
bool connectInProgress(int err) { return err == EINPROGRESS; }
int pollSockets(PollFd *fds, int timeoutMs) { return ::poll(fds, 1, timeoutMs); }
bool interrupted(int err) { return err == EINTR; }
constexpr int timedOutError = ETIMEDOUT;

QString lookupErrorText(int lookup)
{
    // EAI_SYSTEM puts the real cause in errno, so the text comes from there rather than from
    // gai_strerror.
    return lookup == EAI_SYSTEM ? qt_error_string(errno) : QString::fromLocal8Bit(gai_strerror(lookup));
}
#endif

// Not inherited by the programs we start (ssh, ssh-keygen) while a session is open.
SocketLayer::Handle openSocket(const addrinfo *a)
{
#ifdef _WIN32
    // Windows cannot create a socket that is closed to child processes, so inheritance is turned
    // off just after creation; POSIX sets SOCK_CLOEXEC in the same call.
    const SOCKET s = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
    if (s != INVALID_SOCKET)
        SocketLayer::keepFromChildProcesses(SocketLayer::Handle(s));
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

// Connects s, left non-blocking, without waiting beyond the deadline: 0, or the system's
// error code (that of a time-out when the deadline passes).
int connectBounded(SocketLayer::Handle s, const addrinfo *address, const QDeadlineTimer &deadline)
{
    // Non-blocking, so connect returns at once with "in progress" and poll can bound the wait.
    if (!SocketLayer::setBlocking(s, false))
        return lastSocketError();
    if (::connect(s, address->ai_addr, static_cast<int>(address->ai_addrlen)) == 0)
        return 0;
    const int error = lastSocketError();
    if (!connectInProgress(error))
        return error;
    for (;;) {
        PollFd fd{};
        fd.fd = s;
        fd.events = POLLOUT;
        const qint64 left = deadline.remainingTime();
        // Each poll waits only for the deadline's time left, so a POSIX EINTR restart uses up no
        // more than the bound.
        const int ready = pollSockets(&fd, left < 0 ? 0 : static_cast<int>(left));
        if (ready < 0 && interrupted(lastSocketError()))
            continue;
        if (ready == 0)
            return timedOutError;
        if (ready < 0)
            return lastSocketError();
        break;
    }
    // Writability only says the attempt has ended; SO_ERROR holds its outcome, 0 when connected,
    // else the connect's error code.
    int soError = 0;
    socklen_t len = sizeof(soError);
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&soError), &len) != 0)
        return lastSocketError();
    return soError;
}

void setText(QString *out, const QString &text)
{
    if (out)
        *out = text;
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
                                                   Handle *out, QString *systemError,
                                                   const TryWatcher &watcher)
{
    *out = InvalidHandle;
    // Cleared first, so a caller finds an empty text after a success.
    setText(systemError, QString());
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    AddressList addresses;
    const int lookup = getaddrinfo(host.toUtf8().constData(), QByteArray::number(port).constData(),
                                   &hints, &addresses.list);
    // A lookup that reports no error but yields no address is still ResolveFailed, with the text
    // left empty.
    if (lookup != 0 || !addresses.list) {
        if (lookup != 0)
            setText(systemError, lookupErrorText(lookup));
        return ConnectResult::ResolveFailed;
    }

    // Counts the addresses not yet tried, the current one included; the loop's step lowers it, so
    // it is at least 1 wherever it divides.
    int left = 0;
    for (const addrinfo *a = addresses.list; a; a = a->ai_next)
        ++left;
    const QDeadlineTimer deadline(timeoutMs);
    bool timedOut = false;
    int lastError = 0;
    for (const addrinfo *a = addresses.list; a; a = a->ai_next, --left) {
        const Handle s = openSocket(a);
        if (s == InvalidHandle) {
            lastError = lastSocketError();
            continue;
        }
        // The watcher learns of the socket before the connect starts, so another thread can shut
        // it down to end the wait.
        if (watcher && !watcher(s)) {
            close(s);
            return ConnectResult::ConnectFailed;
        }
        // An even share of the time left, so that a black-holed address (often the IPv6
        // one, listed first) does not use up the bound of a working one after it.
        const QDeadlineTimer share(qMax<qint64>(0, deadline.remainingTime()) / left);
        int error = connectBounded(s, a, share);
        // Back to blocking mode before the socket is handed out; failing that counts like a failed
        // connect.
        if (error == 0 && !setBlocking(s, true))
            error = lastSocketError();
        // Runs after every try, won or lost, so the watcher drops the socket before it is closed
        // or handed out.
        if (watcher && !watcher(InvalidHandle)) {
            close(s);
            return ConnectResult::ConnectFailed;
        }
        if (error == 0) {
            *out = s;
            return ConnectResult::Connected;
        }
        close(s);
        lastError = error;
        // Sticky: one timed-out address makes the result TimedOut even when a later one is
        // refused, while lastError keeps only the last failure.
        timedOut = timedOut || error == timedOutError;
    }
    setText(systemError, qt_error_string(lastError));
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
    // EWOULDBLOCK may differ from EAGAIN, so it is mapped to -EAGAIN, the value the library treats
    // as "try again".
    if (n < 0)
        return errno == EWOULDBLOCK ? -EAGAIN : -errno;
    return n;
#endif
}

bool SocketLayer::setBlocking(Handle socket, bool blocking)
{
#ifdef _WIN32
    u_long nonBlocking = blocking ? 0 : 1;
    return ioctlsocket(static_cast<SOCKET>(socket), FIONBIO, &nonBlocking) == 0;
#else
    // Read, then write, so that the socket's other status flags are kept.
    const int flags = fcntl(socket, F_GETFL, 0);
    if (flags < 0)
        return false;
    return fcntl(socket, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
#endif
}

void SocketLayer::setNoDelay(Handle socket)
{
    const int one = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&one), sizeof(one));
}

void SocketLayer::keepFromChildProcesses(Handle socket)
{
#ifdef _WIN32
    SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
#else
    // Adds FD_CLOEXEC to the descriptor flags already set, keeping the others.
    const int flags = fcntl(socket, F_GETFD);
    if (flags >= 0)
        fcntl(socket, F_SETFD, flags | FD_CLOEXEC);
#endif
}

bool SocketLayer::peerHasClosed(Handle socket)
{
#ifdef _WIN32
    Q_UNUSED(socket);
    return false; // the duplicate is the socket itself, which its owner has closed by now
#else
    char byte;
    // PEEK leaves any data in place and DONTWAIT keeps the call from waiting; only an ended stream
    // gives 0, while waiting data gives 1 and an empty open socket gives -1.
    return ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
#endif
}

SocketLayer::Handle SocketLayer::duplicate(Handle socket)
{
#ifdef _WIN32
    return socket;
#else
    // The new number is the lowest free one, and it is closed to child processes.
    return fcntl(socket, F_DUPFD_CLOEXEC, 0); // like the socket, not for child processes
#endif
}

void SocketLayer::releaseDuplicate(Handle duplicate)
{
#ifdef _WIN32
    Q_UNUSED(duplicate);
#else
    close(duplicate);
#endif
}

void SocketLayer::shutdown(Handle socket)
{
    // Lets callers shut down a socket that was never opened or is already closed, doing nothing.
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
