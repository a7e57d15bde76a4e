#pragma once

#include "socketlayer.h"

#include <QElapsedTimer>
#include <QString>
#include <QtGlobal>

#include <QMutex>

#include <atomic>
#include <functional>

#include <libssh2.h>
#include <libssh2_sftp.h>

// One SSH connection as the SFTP workers and the key install open it: socket layer and
// SSH library started, TCP connected within a time bound, session handshaken in blocking
// mode with every blocking call bounded, the host key checked against
// ~/.ssh/known_hosts as OpenSSH would judge it, then authentication and SFTP on request.
// The object owns every start and handle it makes and ends each exactly once, in
// close() or in its destructor, on every path.
class SshSession
{
public:
    // The connection parameters as the SFTP workers store them.
    struct Params
    {
        QString host;     // trimmed
        int port = 22;    // 22 when below 1
        QString user;     // trimmed
        QString keyPath;  // as expandKeyPath() gives it; empty: no public-key attempt
        QString password; // as typed; empty: no password attempt

        static Params make(const QString &host, int port, const QString &user,
                           const QString &keyPath, const QString &password);
    };

    // Where open() checks for an empty host or user.
    enum class HostUserCheck {
        None,          // the caller has checked already
        BeforeLibrary, // before the SSH library is started
        AfterLibrary   // after the SSH library is started
    };

    // The failure texts of one caller. "%1" is filled with the host and "%2" with the
    // port where noted; "%1" of noAnswer is the silence bound in seconds.
    struct Texts
    {
        HostUserCheck hostUserCheck = HostUserCheck::None;
        QString hostEmpty;
        QString userEmpty;
        QString libraryInit;
        QString resolve;        // %1 host, %2 port
        QString connect;        // %1 host, %2 port
        QString connectTimeout; // %1 host, %2 port
        QString sessionInit;
        QString handshake;
        QString hostKeyUnknown; // %1 host as known_hosts names it ("[host]:port" off port 22)
        QString hostKeyChanged; // %1 as above
        QString hostKeyRevoked; // %1 as above
        QString noAnswer;       // %1 seconds
        QString auth;
        QString sftpInit;
    };

    SshSession() = default;
    ~SshSession();
    SshSession(const SshSession &) = delete;
    SshSession &operator=(const SshSession &) = delete;

    // Starts the socket layer and the SSH library, connects, handshakes and checks the
    // host key. On failure the text goes to *error and whatever was started stays
    // owned here until close().
    bool open(const Params &params, const Texts &texts, QString *error);
    // Public key from files when a key path is set, then the password when one is set.
    bool authenticate(QString *error);
    // Password only (the key install's login).
    bool authenticatePassword(QString *error);
    // Starts the SFTP subsystem on the authenticated session; owned here.
    LIBSSH2_SFTP *startSftp(QString *error);

    // Ends everything in order: SFTP shut down, session disconnected with the given
    // description (skipped when null) and freed, socket closed, SSH library and socket
    // layer ended once for each start of this object. Safe to call again.
    void close(const char *disconnectDescription = "Normal Shutdown");

    LIBSSH2_SESSION *handle() const { return m_session; }
    LIBSSH2_SFTP *sftp() const { return m_sftp; }
    SocketLayer::Handle socket() const { return m_socket; }

    // Call right after every failed library call: when it failed because the server
    // stayed silent for longer than ioTimeoutMs(), cuts the session's line (once), so that
    // no later call on it waits again. True from then on; the text to show is then
    // noAnswerText().
    bool cutLineIfTimedOut();
    QString noAnswerText() const;
    // From any thread, while another one may be waiting in a call on this session: cuts
    // the line now and every line the session opens later, so that a call waiting on a
    // silent server returns at once. For an owner that is about to end.
    void cutLineForGood();

    // Every read from the line fails at once while stop gives true, so that a call on a
    // server that never stops sending returns all the same. Kept across open() and close().
    void setStopCheck(std::function<bool()> stop);
    // From now on the server may send at most this many bytes, until the next call of
    // this, and may not go on sending for longer than ioTimeoutMs(): a call that waits for
    // one reply while bytes keep coming gets nothing it asked for. Past either the line is
    // cut and overran() is true. Negative: no limit.
    void limitReceiving(qint64 bytes);
    // True once the limit was passed, until the next open() or close().
    bool overran() const { return m_overran; }
    // One reply as the library takes it (at most 256 KiB), with room for what the SSH
    // layer sends besides (window changes, a key re-exchange).
    static constexpr qint64 ReplyLimit = 256 * 1024 + 64 * 1024;

    // Bounds for every session: the TCP connect, and silence during any blocking call.
    static void setTimeouts(int connectMs, int ioMs);
    static int connectTimeoutMs();
    static int ioTimeoutMs();

    // Starts of the SSH library made by sessions and not ended yet.
    static int activeLibraryStarts();

private:
    class KnownHosts;

    static LIBSSH2_RECV_FUNC(receiveCallback);
    qint64 receive(void *buffer, size_t length, int flags);

    bool fail(QString *error, const QString &text);
    bool failCall(QString *error, const QString &text);
    void preferKeyTypesOf(const KnownHosts &knownHosts);
    bool checkHostKey(const KnownHosts *knownHosts, QString *error);

    Params m_params;
    Texts m_texts;
    bool m_socketLayerStarted = false;
    bool m_libraryStarted = false;
    SocketLayer::Handle m_socket = SocketLayer::InvalidHandle;
    QMutex m_socketMutex; // for m_socket's changes and a cut from another thread
    std::atomic<bool> m_cutForGood{false};
    LIBSSH2_SESSION *m_session = nullptr;
    LIBSSH2_SFTP *m_sftp = nullptr;
    bool m_timedOut = false;
    std::function<bool()> m_stopCheck;
    qint64 m_receiveLeft = -1; // bytes the server may still send; negative: no limit
    QElapsedTimer m_limitStart; // since the limit was set
    bool m_overran = false;
};
