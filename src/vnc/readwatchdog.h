#pragma once

#include <rfb/rfbclient.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// Cuts a connection whose server falls silent while the library waits for the rest of a
// message. The library's own read time-out counts every empty read inside one message and
// never starts afresh when bytes arrive, so a large update over a slow link ran out of it
// although the server kept sending; this bound counts only time in which no byte came.
// Between messages a server may stay quiet for as long as it likes.
//
// Runs a thread of its own, since the library's waits never return to the caller. The
// socket must stay open until the watchdog is gone.
class ReadWatchdog
{
public:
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

    // The watchdog has cut the connection: the server sent nothing for the whole bound.
    bool connectionCut() const { return cut; }
    std::chrono::milliseconds bound() const { return silenceBound; }

private:
    using Clock = std::chrono::steady_clock;

    void beginReading();
    void endReading();
    void watch();
    Clock::duration quietTime(Clock::time_point now) const;

    const rfbSocket socket;
    const std::chrono::milliseconds silenceBound;
    std::atomic<bool> cut{false};
    std::mutex mutex;
    std::condition_variable wake;
    bool reading = false;
    bool idle = false;
    bool stopping = false;
    Clock::time_point lastProgress;
    std::thread thread;
};
