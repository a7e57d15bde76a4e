#pragma once

// CPU time and peak resident memory of this process, all threads together.
class ProcessUsage
{
public:
    // User plus system CPU seconds since the process started.
    static double cpuSeconds();
    // Largest resident set so far, in KiB.
    static long peakRssKiB();
};
