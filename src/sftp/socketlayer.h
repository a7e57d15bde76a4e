#pragma once

#include <QString>
#include <QtGlobal>

#include <cstddef>

#include <cstdint>
#include <functional>

// The few socket calls our sessions need, the same on every platform: a counted start
// and clean-up of the socket layer (Winsock on Windows, nothing to do elsewhere), name
// resolution, a connect bounded in time, shutdown and close, and the helpers the VNC
// session needs around the library's own socket.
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
        ConnectFailed, // every address refused or could not be reached, or the watcher ended it
        TimedOut       // the time ran out before any address answered
    };

    // Told of each socket that connectTcp is about to try, and then, with InvalidHandle,
    // that the try is over and the socket is no longer to be touched. Another thread may
    // shut the socket down meanwhile (shutdown() ends a connect's wait at once). Returning
    // false ends the connect there, as failed, the socket closed.
    using TryWatcher = std::function<bool(Handle)>;

    // Starts the layer once more; true when this start must be ended by cleanup().
    static bool start();
    // Ends one start made by start().
    static void cleanup();
    // Starts not ended yet, made through this class in this process.
    static int activeStarts();

    // Resolves host (UTF-8) and port for stream sockets of any family and tries each
    // address in the resolver's order until one connects, all within timeoutMs; an
    // address that does not answer gets its share of the time, then the next is tried.
    // The connected socket is handed back in blocking mode, not inherited by programs
    // started later. systemError, when given, gets the system's text for why it failed.
    static ConnectResult connectTcp(const QString &host, int port, int timeoutMs, Handle *out,
                                    QString *systemError = nullptr,
                                    const TryWatcher &watcher = TryWatcher());

    // One recv() as the SSH library wants it: the byte count, -EAGAIN while nothing is
    // there on a non-blocking socket, another negative errno value on failure.
    static qint64 receive(Handle socket, void *buffer, size_t length, int flags);

    static bool setBlocking(Handle socket, bool blocking);
    // Small messages (pointer, keys) go out at once.
    static void setNoDelay(Handle socket);
    // Programs started later (ssh, ssh-keygen) do not inherit the socket.
    static void keepFromChildProcesses(Handle socket);
    // True when the peer has ended the stream: a read would find nothing more. Reads
    // nothing; false where the platform cannot tell.
    static bool peerHasClosed(Handle socket);
    // A handle of our own on a socket that other code owns and closes: shutting it down
    // ends that code's waits on the socket, and its number stays ours whatever the owner
    // does. Released with releaseDuplicate(). Where a socket cannot be duplicated
    // (Windows) it is the socket itself, and releasing it does nothing.
    static Handle duplicate(Handle socket);
    static void releaseDuplicate(Handle duplicate);

    // Stops all traffic on a socket that stays open, so that calls blocked on it return.
    static void shutdown(Handle socket);
    static void close(Handle socket);

    SocketLayer() = delete;
};
