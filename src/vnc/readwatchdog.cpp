#include "readwatchdog.h"

#include "socketlayer.h"

#include <algorithm>
#include <cstddef>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/eventfd.h>
#endif

namespace {

// Progress is looked for this often within the bound, so a cut comes at most a tenth of
// the bound late.
constexpr int checksPerBound = 10;
constexpr std::chrono::milliseconds leastCheckInterval(10);

} // namespace

ReadWatchdog::ReadWatchdog(rfbSocket socket, std::chrono::milliseconds bound)
    : socket(socket),
      silenceBound(bound),
      checkInterval(std::max<std::chrono::milliseconds>(bound / checksPerBound, leastCheckInterval))
{
#ifdef __linux__
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
#endif
    thread = std::thread(&ReadWatchdog::watch, this);
}

ReadWatchdog::~ReadWatchdog()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_one();
#ifdef __linux__
    if (wakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = write(wakeFd, &one, sizeof one);
    }
#endif
    thread.join();
#ifdef __linux__
    if (wakeFd >= 0)
        close(wakeFd);
#endif
}

ReadWatchdog::Reading::Reading(ReadWatchdog *watchdog)
    : watchdog(watchdog)
{
    if (watchdog)
        watchdog->begin(Activity::Reading);
}

ReadWatchdog::Reading::~Reading()
{
    if (watchdog)
        watchdog->end();
}

ReadWatchdog::Writing::Writing(ReadWatchdog *watchdog)
    : watchdog(watchdog)
{
    if (watchdog)
        watchdog->begin(Activity::Writing);
}

ReadWatchdog::Writing::~Writing()
{
    if (watchdog)
        watchdog->end();
}

// Called for every message: the thread is woken only when it waits for work, not while it
// waits for its next check.
void ReadWatchdog::begin(Activity what)
{
    std::lock_guard<std::mutex> lock(mutex);
    activity = what;
    lastProgress = Clock::now();
    if (idle)
        wake.notify_one();
}

void ReadWatchdog::end()
{
    std::lock_guard<std::mutex> lock(mutex);
    activity = Activity::Idle;
}

void ReadWatchdog::watch()
{
    std::unique_lock<std::mutex> lock(mutex);
    Clock::time_point nextCheck = Clock::now();
    while (!stopping) {
        if (activity == Activity::Idle) {
            idle = true;
            wake.wait(lock);
            idle = false;
            nextCheck = Clock::now();
            continue;
        }
        const Clock::time_point now = Clock::now();
        if (now >= nextCheck) {
            const Counters counters = sample();
            if (progressed(counters))
                lastProgress = now;
            const bool notReading = activity == Activity::Writing || sendStuck(counters);
            last = counters;
            if (now - lastProgress >= silenceBound) {
                cut = notReading ? Cut::ServerNotReading : Cut::ServerSilent;
                // Ends the library's wait: its read sees the end of the stream.
                SocketLayer::shutdown(socket);
                wake.wait(lock, [this] { return stopping; });
                return;
            }
            nextCheck = now + checkInterval;
        }
        sleepUntil(nextCheck, lock);
    }
}

// Progress since the last check: bytes of the stream taken by the library, or waiting for
// it while it is busy, when it reads; bytes of ours taken by the server when it sends.
// Where the kernel tells nothing, there is none, and the bound runs from the message's
// start.
bool ReadWatchdog::progressed(const Counters &now) const
{
    if (!now.known || !last.known)
        return false;
    if (activity == Activity::Writing)
        return now.acked != last.acked || now.unsent == 0;
    const uint64_t taken = now.taken - last.taken;
    const uint64_t urgentAtMost = urgentSeen ? now.segments - last.segments : 0;
    return taken > urgentAtMost || (now.readable && !sendStuck(now));
}

// Bytes of ours wait at the server, which has taken none of them since the last check.
bool ReadWatchdog::sendStuck(const Counters &now) const
{
    return now.known && last.known && now.unsent > 0 && now.acked == last.acked;
}

ReadWatchdog::Counters ReadWatchdog::sample() const
{
    Counters counters;
#ifdef __linux__
    tcp_info info{};
    socklen_t size = sizeof(info);
    int unread = 0;
    int unsent = 0;
    if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0
        || size < socklen_t(offsetof(tcp_info, tcpi_data_segs_in) + sizeof(info.tcpi_data_segs_in))
        || ioctl(socket, SIOCINQ, &unread) != 0 || ioctl(socket, SIOCOUTQ, &unsent) != 0)
        return counters;
    pollfd readable{socket, POLLIN, 0};
    counters.known = true;
    counters.taken = info.tcpi_bytes_received - uint64_t(unread);
    counters.segments = info.tcpi_data_segs_in;
    counters.acked = info.tcpi_bytes_acked;
    counters.unsent = uint32_t(std::max(unsent, 0));
    // A lone urgent byte at the front is no data the library can read.
    counters.readable = poll(&readable, 1, 0) == 1 && (readable.revents & POLLIN);
#endif
    return counters;
}

// Waits for the deadline with the lock released. Meanwhile an urgent byte is taken off
// the socket as it comes, so that it is seen for what it is; the stream skips it.
void ReadWatchdog::sleepUntil(Clock::time_point deadline, std::unique_lock<std::mutex> &lock)
{
#ifdef __linux__
    if (wakeFd >= 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd fds[2] = {{wakeFd, POLLIN, 0}, {socketPollable ? socket : -1, POLLPRI, 0}};
        lock.unlock();
        const int ready = poll(fds, 2, int(std::max<std::chrono::milliseconds::rep>(left.count(), 0)));
        if (ready > 0 && (fds[1].revents & POLLPRI))
            takeUrgentByte();
        lock.lock();
        if (ready > 0 && (fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)))
            socketPollable = false; // reported at once from now on: only the deadline counts
        return;
    }
#endif
    wake.wait_until(lock, deadline);
}

void ReadWatchdog::takeUrgentByte()
{
#ifndef _WIN32
    char byte;
    recv(socket, &byte, 1, MSG_OOB | MSG_DONTWAIT);
#endif
    urgentSeen = true;
}
