#include "loopbacklistener.h"

#ifdef Q_OS_WIN
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>
#elif defined(Q_OS_LINUX)
#include <QDir>
#include <QFile>
#include <QSet>

#include <unistd.h>
#else
#error "No way to tell who holds a local port on this platform."
#endif

namespace {

LoopbackListener verdict(bool byProcess, bool byOther)
{
    if (byOther)
        return LoopbackListener::Other;
    return byProcess ? LoopbackListener::Process : LoopbackListener::None;
}

#ifdef Q_OS_LINUX

// The socket inodes of a process's open files ("socket:[12345]" links in /proc/<pid>/fd).
QSet<QByteArray> socketInodesOf(qint64 pid)
{
    QSet<QByteArray> inodes;
    if (pid <= 0)
        return inodes;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    const QStringList names = fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    const QByteArray prefix = "socket:[";
    for (const QString &name : names) {
        char target[64];
        const ssize_t n = ::readlink(QFile::encodeName(fds.filePath(name)).constData(), target, sizeof target);
        const QByteArray link(target, n > 0 ? qsizetype(n) : 0);
        if (link.startsWith(prefix) && link.endsWith(']'))
            inodes.insert(link.mid(prefix.size(), link.size() - prefix.size() - 1));
    }
    return inodes;
}

// Each line of /proc/net/tcp{,6}: "sl local rem st queues tr retrnsmt uid timeout inode ...",
// addresses as hex words in the kernel's byte order, the port in plain hex.
void scanTable(const QString &path, quint16 port, const QList<QByteArray> &addresses,
               const QSet<QByteArray> &ownInodes, bool *byProcess, bool *byOther)
{
    constexpr char Listen[] = "0A";
    QFile table(path);
    if (!table.open(QIODevice::ReadOnly))
        return;
    table.readLine(); // the heading
    const QByteArray wantedPort = QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    while (!table.atEnd()) {
        const QList<QByteArray> fields = table.readLine().simplified().split(' ');
        if (fields.size() < 10 || fields[3] != Listen)
            continue;
        const QList<QByteArray> local = fields[1].split(':');
        if (local.size() != 2 || local[1] != wantedPort || !addresses.contains(local[0]))
            continue;
        (ownInodes.contains(fields[9]) ? *byProcess : *byOther) = true;
    }
}

#endif

} // namespace

LoopbackListener loopbackListenerOf(quint16 port, qint64 pid)
{
    bool byProcess = false;
    bool byOther = false;
#ifdef Q_OS_LINUX
    const QSet<QByteArray> inodes = socketInodesOf(pid);
    // 127.0.0.1 and 0.0.0.0; in the IPv6 table :: and ::ffff:127.0.0.1.
    scanTable(QStringLiteral("/proc/net/tcp"), port, {"0100007F", "00000000"}, inodes, &byProcess, &byOther);
    scanTable(QStringLiteral("/proc/net/tcp6"), port,
              {"00000000000000000000000000000000", "0000000000000000FFFF00000100007F"}, inodes, &byProcess,
              &byOther);
#else
    // The listeners of IPv4 with the process that owns each. An IPv6 socket takes no IPv4
    // connection here unless it asks to, which ssh's 127.0.0.1 listener does not need.
    std::vector<char> buffer;
    ULONG size = 0;
    DWORD result = ERROR_INSUFFICIENT_BUFFER;
    for (int tries = 0; tries < 4 && result == ERROR_INSUFFICIENT_BUFFER; ++tries) {
        buffer.resize(size);
        result = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size, FALSE, AF_INET,
                                     TCP_TABLE_OWNER_PID_LISTENER, 0);
    }
    if (result != NO_ERROR)
        return LoopbackListener::None;
    const auto *table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID *>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID &row = table->table[i];
        if (ntohs(u_short(row.dwLocalPort)) != port)
            continue;
        if (row.dwLocalAddr != htonl(INADDR_LOOPBACK) && row.dwLocalAddr != htonl(INADDR_ANY))
            continue;
        (pid > 0 && row.dwOwningPid == DWORD(pid) ? byProcess : byOther) = true;
    }
#endif
    return verdict(byProcess, byOther);
}
