#pragma once

#include <rfb/rfbclient.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// Cuts a connection whose server falls silent while the library waits for the rest of a
// message, or that takes none of our data while the library waits to send it. The
// library's own read time-out counts every empty read inside one message and never starts
// afresh when bytes arrive, so a large update over a slow link ran out of it although the
// server kept sending; this bound counts only time in which no byte came, or went.
// Between messages a server may stay quiet for as long as it likes.
//
// Runs a thread of its own, since the library's waits never return to the caller. The
// socket must stay open until the watchdog is gone.
class ReadWatchdog
{
public:
    enum class Cut { None, ServerSilent, ServerNotReading };

    ReadWatchdog(rfbSocket socket, std::chrono::milliseconds bound);
    ~ReadWatchdog(); // joins the thread
    ReadWatchdog(const ReadWatchdog &) = delete;
    ReadWatchdog &operator=(const ReadWatchdog &) = delete;

    // Marks the library's work on one message (or on the handshake) for its lifetime.
    class Reading
    {
    public:
        explicit Reading(ReadWatchdog *watchdog);
        ~Reading();
        Reading(const Reading &) = delete;
        Reading &operator=(const Reading &) = delete;

    private:
        ReadWatchdog *watchdog;
    };

    // Marks one message of ours that the library sends, for its lifetime.
    class Writing
    {
    public:
        explicit Writing(ReadWatchdog *watchdog);
        ~Writing();
        Writing(const Writing &) = delete;
        Writing &operator=(const Writing &) = delete;

    private:
        ReadWatchdog *watchdog;
    };

    // The watchdog has cut the connection: for the whole bound the server sent nothing
    // while the library read, or took nothing while it sent.
    bool connectionCut() const { return cut != Cut::None; }
    // Why it cut, if it did.
    Cut cutCause() const { return cut; }
    std::chrono::milliseconds bound() const { return silenceBound; }

private:
    using Clock = std::chrono::steady_clock;
    enum class Activity { Idle, Reading, Writing };

    // What the socket shows of the connection's progress, as counted by the kernel.
    struct Counters
    {
        bool known = false;
        uint64_t taken = 0;    // bytes received and taken off the socket, urgent ones too
        uint64_t segments = 0; // segments with data received
        uint64_t acked = 0;    // bytes of ours the server has received
        uint32_t unsent = 0;   // bytes of ours it has not
        bool readable = false; // stream data waits to be read
    };

    void begin(Activity what);
    void end();
    void watch();
    bool progressed(const Counters &now) const;
    bool sendStuck(const Counters &now) const;
    Counters sample() const;
    void sleepUntil(Clock::time_point deadline, std::unique_lock<std::mutex> &lock);
    void takeUrgentByte();

    const rfbSocket socket;
    const std::chrono::milliseconds silenceBound;
    const Clock::duration checkInterval;
    std::atomic<Cut> cut{Cut::None};
    std::mutex mutex;
    std::condition_variable wake;
    Activity activity = Activity::Idle;
    bool idle = false;
    bool stopping = false;
    Clock::time_point lastProgress;
    // Watch thread only.
    Counters last;
    // The server has sent urgent data, which the stream skips but the kernel counts as
    // taken: progress must then be more than one byte for each segment.
    bool urgentSeen = false;
    bool socketPollable = true;
    int wakeFd = -1; // breaks the watch thread's poll
    std::thread thread;
};
