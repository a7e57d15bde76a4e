/*
 * Reads CPU time and peak resident memory, using the Windows process APIs or getrusage and /proc
 * depending on the compile-time platform. On Windows, the queries about another process return -1
 * in every case. Elsewhere they parse /proc/<pid>/stat and /proc/<pid>/status, returning -1 when
 * the file cannot be opened or the expected field is absent. On Windows, the queries about this
 * process return 0 when the API call fails.
 */
#include "processusage.h"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <QFile>
#include <QList>

#include <sys/resource.h>
#include <unistd.h>
#endif

#ifdef _WIN32

namespace {

double seconds(const FILETIME &t)
{
    ULARGE_INTEGER v;
    v.LowPart = t.dwLowDateTime;
    v.HighPart = t.dwHighDateTime;
    return double(v.QuadPart) / 1e7;
}

} // namespace

double ProcessUsage::cpuSeconds()
{
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user))
        return 0;
    return seconds(kernel) + seconds(user);
}

long ProcessUsage::peakRssKiB()
{
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters)))
        return 0;
    return long(counters.PeakWorkingSetSize / 1024);
}

double ProcessUsage::cpuSecondsOf(qint64)
{
    return -1;
}

long ProcessUsage::peakRssKiBOf(qint64)
{
    return -1;
}

#else

double ProcessUsage::cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6
           + double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6;
}

long ProcessUsage::peakRssKiB()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return long(usage.ru_maxrss); // KiB on Linux
}

double ProcessUsage::cpuSecondsOf(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    // The command name may hold spaces: count the fields after its closing parenthesis,
    // where the state is field 3 and utime, stime are fields 14 and 15.
    const QByteArray line = stat.readAll();
    // Skipping ") " makes the state (field 3) index 0, so utime (field 14) lands at index 11 and
    // stime (field 15) at index 12; fewer than 13 pieces means those fields are missing.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const double ticks = fields.at(11).toDouble() + fields.at(12).toDouble();
    // The fields count clock ticks: 250 ticks at 100 ticks per second give 2.5 s.
    return ticks / double(sysconf(_SC_CLK_TCK));
}

long ProcessUsage::peakRssKiBOf(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

#endif
