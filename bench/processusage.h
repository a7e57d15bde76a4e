#pragma once

#include <QtGlobal>

// CPU time and peak resident memory of this process, all threads together.
class ProcessUsage
{
public:
    // User plus system CPU seconds since the process started.
    static double cpuSeconds();
    // Largest resident set so far, in KiB.
    static long peakRssKiB();

    // The same for another process of this machine; -1 when it cannot be read.
    static double cpuSecondsOf(qint64 pid);
    static long peakRssKiBOf(qint64 pid);
};
