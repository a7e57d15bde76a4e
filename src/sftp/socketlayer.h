#pragma once

#include <QString>
#include <QtGlobal>

#include <cstddef>

#include <cstdint>

// The few socket calls our SSH sessions need, the same on every platform: a counted
// start and clean-up of the socket layer (Winsock on Windows, nothing to do elsewhere),
// name resolution, a connect bounded in time and a close.
class SocketLayer
{
public:
#ifdef _WIN32
    using Handle = std::uintptr_t; // SOCKET
#else
    using Handle = int;
#endif
    static constexpr Handle InvalidHandle = static_cast<Handle>(-1);

    enum class ConnectResult {
        Connected,
        ResolveFailed, // no address for the name, or the layer is not started
        ConnectFailed, // every address refused or could not be reached
        TimedOut       // the time ran out before any address answered
    };

    // Starts the layer once more; true when this start must be ended by cleanup().
    static bool start();
    // Ends one start made by start().
    static void cleanup();
    // Starts not ended yet, made through this class in this process.
    static int activeStarts();

    // Resolves host (UTF-8) and port for stream sockets of any family and tries each
    // address in the resolver's order until one connects, all within timeoutMs; an
    // address that does not answer gets its share of the time, then the next is tried.
    // The connected socket is handed back in blocking mode.
    static ConnectResult connectTcp(const QString &host, int port, int timeoutMs, Handle *out);

    // One recv() as the SSH library wants it: the byte count, -EAGAIN while nothing is
    // there on a non-blocking socket, another negative errno value on failure.
    static qint64 receive(Handle socket, void *buffer, size_t length, int flags);

    // Stops all traffic on a socket that stays open, so that calls blocked on it return.
    static void shutdown(Handle socket);
    static void close(Handle socket);

    SocketLayer() = delete;
};
