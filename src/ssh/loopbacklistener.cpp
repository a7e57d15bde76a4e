#include "loopbacklistener.h"

#ifdef Q_OS_WIN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>
#elif defined(Q_OS_LINUX)
#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSet>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#else
#error "No way to tell who holds a local port on this platform."
#endif

namespace {

LoopbackListener verdict(bool byProcess, bool byOther)
{
    // Another listener outweighs the process's own, so Process means the process listens there
    // alone.
    if (byOther)
        return LoopbackListener::Other;
    return byProcess ? LoopbackListener::Process : LoopbackListener::None;
}

#ifdef Q_OS_LINUX

// The socket inodes of a process's open files ("socket:[12345]" links in /proc/<pid>/fd).
QSet<quint64> socketInodesOf(qint64 pid)
{
    QSet<quint64> inodes;
    // With no process the set stays empty, so every listener found counts as another's.
    if (pid <= 0)
        return inodes;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    const QStringList names = fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    const QByteArray prefix = "socket:[";
    for (const QString &name : names) {
        char target[64];
        // readlink writes no terminating NUL and returns -1 on failure; only the n bytes written
        // are kept, and a failed read gives an empty link that matches nothing.
        const ssize_t n = ::readlink(QFile::encodeName(fds.filePath(name)).constData(), target, sizeof target);
        const QByteArray link(target, n > 0 ? qsizetype(n) : 0);
        // For "socket:[12345]" the middle starts at index 8 and is 14 - 8 - 1 = 5 characters long,
        // giving "12345".
        if (link.startsWith(prefix) && link.endsWith(']'))
            inodes.insert(link.mid(prefix.size(), link.size() - prefix.size() - 1).toULongLong());
    }
    return inodes;
}

struct Listeners
{
    bool byProcess = false;
    bool byOther = false;
    void count(const QSet<quint64> &ownInodes, quint64 inode)
    {
        (ownInodes.contains(inode) ? byProcess : byOther) = true;
    }
};

// Whether a listener's address takes connections to 127.0.0.1: 127.0.0.1 and 0.0.0.0, in
// IPv6 :: and ::ffff:127.0.0.1 (words in network order).
bool takesLoopbackV4(int family, const quint32 *address)
{
    const quint32 loopback = htonl(INADDR_LOOPBACK);
    if (family == AF_INET)
        return address[0] == loopback || address[0] == 0;
    if (address[0] != 0 || address[1] != 0)
        return false;
    return (address[2] == 0 && address[3] == 0) || (address[2] == htonl(0xffff) && address[3] == loopback);
}

// Asks the kernel (sock_diag) for its listening TCP sockets of one family: a dump of the
// listeners alone, where reading /proc/net/tcp would format every socket of the machine.
// False when the kernel cannot be asked.
bool scanListeners(int family, quint16 port, const QSet<quint64> &ownInodes, Listeners *found)
{
    // idiag_states is a bit mask indexed by the kernel's TCP state numbers; the bit for the listen
    // state asks for listeners only.
    constexpr int TcpListen = 10;
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return false;
    // Closes the netlink socket on every return, the early false ones included.
    const auto closeFd = qScopeGuard([fd] { ::close(fd); });
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request = {};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.body.sdiag_family = quint8(family);
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = 1u << TcpListen;
    sockaddr_nl kernel = {};
    kernel.nl_family = AF_NETLINK;
    // A zeroed address with nl_pid 0 sends the request to the kernel.
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0)
        return false;

    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
        // A dump may span several datagrams, so reading goes on until NLMSG_DONE; an empty or
        // failed read gives false.
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        // NLMSG_NEXT takes each message's aligned length off n, so NLMSG_OK stops at the end of
        // this datagram.
        for (auto *h = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE)
                return true;
            if (h->nlmsg_type == NLMSG_ERROR)
                return false;
            const auto *entry = static_cast<const inet_diag_msg *>(NLMSG_DATA(h));
            if (ntohs(entry->id.idiag_sport) == port && takesLoopbackV4(family, entry->id.idiag_src))
                found->count(ownInodes, entry->idiag_inode);
        }
    }
}

#endif

} // namespace

LoopbackListener loopbackListenerOf(quint16 port, qint64 pid)
{
#ifdef Q_OS_LINUX
    const QSet<quint64> inodes = socketInodesOf(pid);
    Listeners found;
    // Either family failing makes the whole answer Unknown, not a partial one.
    if (!scanListeners(AF_INET, port, inodes, &found) || !scanListeners(AF_INET6, port, inodes, &found))
        return LoopbackListener::Unknown;
    return verdict(found.byProcess, found.byOther);
#else
    bool byProcess = false;
    bool byOther = false;
    // The listeners of IPv4 with the process that owns each. An IPv6 socket takes no IPv4
    // connection here unless it asks to, which ssh's 127.0.0.1 listener does not need.
    std::vector<char> buffer;
    ULONG size = 0;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    // The first call, with size 0, only learns the size needed; further tries cover a table that
    // grows between calls.
    for (int tries = 0; tries < 4 && result == ERROR_INSUFFICIENT_BUFFER; ++tries) {
        buffer.resize(size);
        result = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, AF_INET,
                                     TCP_TABLE_OWNER_PID_LISTENER, 0);
    }
    if (result != NO_ERROR)
        return LoopbackListener::Unknown;
    const auto *table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID *>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID &row = table->table[i];
        // The port sits in network order in the low 16 bits, hence the cast before ntohs.
        if (ntohs(u_short(row.dwLocalPort)) != port)
            continue;
        if (row.dwLocalAddr != htonl(INADDR_LOOPBACK) && row.dwLocalAddr != htonl(INADDR_ANY))
            continue;
        (pid > 0 && row.dwOwningPid == DWORD(pid) ? byProcess : byOther) = true;
    }
    return verdict(byProcess, byOther);
#endif
}
