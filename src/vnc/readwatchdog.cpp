#include "readwatchdog.h"

#include "socketlayer.h"

#include <algorithm>
#include <cstddef>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif

ReadWatchdog::ReadWatchdog(rfbSocket socket, std::chrono::milliseconds bound)
    : socket(socket),
      silenceBound(bound),
      thread(&ReadWatchdog::watch, this)
{
}

ReadWatchdog::~ReadWatchdog()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_one();
    thread.join();
}

ReadWatchdog::Reading::Reading(ReadWatchdog *watchdog)
    : watchdog(watchdog)
{
    if (watchdog)
        watchdog->beginReading();
}

ReadWatchdog::Reading::~Reading()
{
    if (watchdog)
        watchdog->endReading();
}

// Called for every message: the thread is woken only when it waits for work, not while it
// waits for a deadline, which it checks again when that comes.
void ReadWatchdog::beginReading()
{
    std::lock_guard<std::mutex> lock(mutex);
    reading = true;
    lastProgress = Clock::now();
    if (idle)
        wake.notify_one();
}

void ReadWatchdog::endReading()
{
    std::lock_guard<std::mutex> lock(mutex);
    reading = false;
}

void ReadWatchdog::watch()
{
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        if (!reading) {
            idle = true;
            wake.wait(lock);
            idle = false;
            continue;
        }
        const Clock::time_point now = Clock::now();
        const Clock::duration quiet = quietTime(now);
        if (quiet >= silenceBound) {
            cut = true;
            // Ends the library's wait: its read sees the end of the stream.
            SocketLayer::shutdown(socket);
            wake.wait(lock, [this] { return stopping; });
            return;
        }
        lastProgress = now - quiet;
        wake.wait_until(lock, lastProgress + silenceBound);
    }
}

// How long the server has sent nothing while the library reads. The kernel knows when the
// last bytes came; where it cannot tell, the time since the message began counts.
ReadWatchdog::Clock::duration ReadWatchdog::quietTime(Clock::time_point now) const
{
    const Clock::duration sinceProgress = now - lastProgress;
#ifdef __linux__
    int unread = 0;
    if (ioctl(socket, FIONREAD, &unread) == 0 && unread > 0)
        return Clock::duration::zero(); // the library has yet to take what came
    tcp_info info{};
    socklen_t size = sizeof(info);
    if (getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) == 0
        && size >= socklen_t(offsetof(tcp_info, tcpi_last_data_recv) + sizeof(info.tcpi_last_data_recv)))
        return std::min<Clock::duration>(sinceProgress, std::chrono::milliseconds(info.tcpi_last_data_recv));
#endif
    return sinceProgress;
}
