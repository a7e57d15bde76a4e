/*
 * Small stand-alone probes that tests use on their own process, mostly through Linux /proc, Qt
 * processes and sockets, and the heap allocator's counters. No function keeps state, so they can
 * be called in any order.
 */
#include "testenv.h"

#include <QFile>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QTcpServer>

#if defined(__SANITIZE_ADDRESS__)
#include <cstddef>
// The sanitizer runtime's own count; its header does not come with the compiler here.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace TestEnv {

bool inCi()
{
    return qEnvironmentVariable("CI").compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

quint16 closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

void endProcess(QProcess &process, int waitMs)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    // Each signal gets up to waitMs, so the call can take up to twice waitMs.
    if (!process.waitForFinished(waitMs)) {
        process.kill();
        process.waitForFinished(waitMs);
    }
}

QStringList socketsInheritedByChild()
{
    QProcess child;
    // exec replaces the shell with ls, so /proc/self/fd lists the descriptors of the started
    // program itself rather than of an extra shell.
    child.start(QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"), QStringLiteral("exec ls -l /proc/self/fd")});
    if (!child.waitForFinished(20000) || child.exitCode() != 0)
        return {QStringLiteral("<no child>")};
    QStringList sockets;
    for (const QString &line : QString::fromLocal8Bit(child.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        const qsizetype at = line.indexOf(QLatin1String("-> socket:"));
        // mid(at + 3) skips "-> ", so a line ending in "-> socket:[4711]" yields "socket:[4711]".
        if (at >= 0)
            sockets << line.mid(at + 3);
    }
    return sockets;
}

bool showsTextLiterally(QLabel *label)
{
    QLabel plain(label->parentWidget());
    plain.setTextFormat(Qt::PlainText);
    plain.setText(label->text());
    plain.setFont(label->font());
    plain.setStyleSheet(label->styleSheet());
    plain.setAlignment(label->alignment());
    plain.setWordWrap(label->wordWrap());
    plain.setGeometry(label->geometry());
    // The size counts the part that a narrow label cuts off.
    return plain.sizeHint() == label->sizeHint() && plain.grab().toImage() == label->grab().toImage();
}

qint64 memoryKiB(const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // Matching "field:" keeps a name from matching a longer one. For example, "VmRSS:   12345
        // kB" gives 12345.
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

qint64 heapBytesInUse()
{
#if defined(__SANITIZE_ADDRESS__)
    return qint64(__sanitizer_get_current_allocated_bytes());
#elif defined(__GLIBC__)
    const struct mallinfo2 info = mallinfo2();
    // uordblks counts bytes in use in ordinary chunks and hblkhd those in mmap'd blocks; together
    // they are the live allocations.
    return qint64(info.uordblks + info.hblkhd);
#else
    return -1;
#endif
}

void resetPeakMemory()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    // Writing 5 to clear_refs makes the kernel reset VmHWM to the current resident size; when the
    // file cannot be opened nothing changes.
    if (clearRefs.open(QIODevice::WriteOnly))
        clearRefs.write("5");
}

} // namespace TestEnv
