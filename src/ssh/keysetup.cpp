#include "keysetup.h"

#include "keypath.h"
#include "sshsession.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include <cstring>
#include <memory>

namespace {

const int KeygenTimeoutMs = 15000;
const unsigned ChannelWindowSize = 0x200000;
const unsigned ChannelPacketSize = 0x8000;
const int ReadBufferSize = 4096;

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

QString defaultKeyPath()
{
    return QDir::homePath() + QLatin1String("/.ssh/id_ed25519");
}

// ~/.ssh holds private keys: made for the owner alone, as OpenSSH expects it.
void makeKeyFolder(const QString &folder)
{
    const QString sshFolder = QDir::homePath() + QLatin1String("/.ssh");
    const bool hadSshFolder = QFileInfo::exists(sshFolder);
    QDir().mkpath(folder);
    if (!hadSshFolder && QFileInfo(sshFolder).isDir())
        QFile::setPermissions(sshFolder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

bool generateKeyPair(const QString &privatePath, QString *error)
{
    QProcess keygen;
    keygen.start(QStringLiteral("ssh-keygen"),
                 {QStringLiteral("-t"), QStringLiteral("ed25519"),
                  QStringLiteral("-f"), privatePath,
                  QStringLiteral("-N"), QString(),
                  QStringLiteral("-C"), QStringLiteral("MorvixTunnel")},
                 QIODevice::ReadWrite);
    // Nobody can answer a question on stdin (such as "Overwrite (y/n)?" for a lone
    // private key): end of input makes ssh-keygen decline at once instead of waiting.
    keygen.closeWriteChannel();
    if (!keygen.waitForFinished(KeygenTimeoutMs)) {
        keygen.kill();
        keygen.waitForFinished();
        setError(error, QStringLiteral("ssh-keygen timed out."));
        return false;
    }
    if (keygen.exitStatus() != QProcess::NormalExit || keygen.exitCode() != 0) {
        setError(error, QStringLiteral("ssh-keygen failed:\n")
                            + QString::fromUtf8(keygen.readAllStandardError()).trimmed());
        return false;
    }
    return true;
}

const SshSession::Texts &installTexts()
{
    static const SshSession::Texts texts = [] {
        SshSession::Texts t;
        t.hostUserCheck = SshSession::HostUserCheck::None; // checked before the password
        t.libraryInit = QStringLiteral("libssh2_init failed.");
        t.resolve = QStringLiteral("getaddrinfo failed for %1:%2");
        t.connect = QStringLiteral("Could not connect TCP to %1:%2");
        t.connectTimeout = QStringLiteral("Connecting TCP to %1:%2 timed out.");
        t.sessionInit = QStringLiteral("libssh2_session_init failed.");
        t.handshake = QStringLiteral("SSH handshake failed.");
        t.hostKeyUnknown = QStringLiteral("SSH host key of %1 is unknown (not in ~/.ssh/known_hosts).");
        t.hostKeyChanged = QStringLiteral("SSH host key of %1 has changed (differs from ~/.ssh/known_hosts).");
        t.hostKeyRevoked = QStringLiteral("SSH host key of %1 is revoked (marked @revoked in ~/.ssh/known_hosts).");
        t.noAnswer = QStringLiteral("SSH server gave no answer for %1 s: timed out.");
        t.auth = QStringLiteral("SSH password auth failed.");
        return t;
    }();
    return texts;
}

// The key line inside single quotes for the remote shell: each ' becomes '"'"'.
QString quotedKeyLine(const QString &publicKeyText)
{
    return publicKeyText.trimmed().replace(QLatin1String("'"), QLatin1String("'\"'\"'"));
}

// Appends the key line unless the file already holds it (a line end of CR LF counts the
// same), after the final line break that a hand-edited file may lack, so that the line
// is not glued onto the last key. printf, unlike the echo of dash, leaves backslashes be.
QString installCommand(const QString &publicKeyText)
{
    return QLatin1String("k='") + quotedKeyLine(publicKeyText)
           + QLatin1String("'; f=~/.ssh/authorized_keys; cr=$(printf '\\r'); "
                           "grep -qxF -e \"$k\" -e \"$k$cr\" \"$f\" 2>/dev/null || "
                           "{ if [ -s \"$f\" ] && [ -n \"$(tail -c 1 \"$f\")\" ]; then printf '\\n' >> \"$f\"; fi; "
                           "printf '%s\\n' \"$k\" >> \"$f\"; } && chmod 600 \"$f\"");
}

struct ChannelDeleter
{
    void operator()(LIBSSH2_CHANNEL *channel) const
    {
        libssh2_channel_close(channel);
        libssh2_channel_free(channel);
    }
};
using ChannelPtr = std::unique_ptr<LIBSSH2_CHANNEL, ChannelDeleter>;

bool sessionTimedOut(LIBSSH2_SESSION *session)
{
    return libssh2_session_last_errno(session) == LIBSSH2_ERROR_TIMEOUT;
}

// Reads one stream to its end or to the first error; false when the server fell silent.
bool drainStream(LIBSSH2_CHANNEL *channel, int streamId, char *buffer)
{
    ssize_t n;
    while ((n = libssh2_channel_read_ex(channel, streamId, buffer, ReadBufferSize)) > 0) {
    }
    return n != LIBSSH2_ERROR_TIMEOUT;
}

} // namespace

bool ensureKeyPair(QString *keyPath, QString *publicKeyText, QString *error)
{
    QString privatePath = expandKeyPath(*keyPath);
    if (privatePath.isEmpty())
        privatePath = defaultKeyPath();
    const QString publicPath = privatePath + QLatin1String(".pub");

    // A folder that cannot be made shows up as a failure of ssh-keygen or of the read.
    makeKeyFolder(QFileInfo(privatePath).absolutePath());

    if (!QFileInfo::exists(privatePath) || !QFileInfo::exists(publicPath)) {
        if (!generateKeyPair(privatePath, error))
            return false;
    }

    QString text;
    if (!readTextFile(publicPath, &text, error))
        return false;
    *keyPath = privatePath;
    *publicKeyText = text.trimmed() + QLatin1Char('\n');
    return true;
}

bool readTextFile(const QString &path, QString *text, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        setError(error, QStringLiteral("Failed to open ") + path + QLatin1String(": ")
                            + file.errorString());
        return false;
    }
    *text = QString::fromUtf8(file.readAll());
    return true;
}

bool runRemoteCommand(LIBSSH2_SESSION *session, const QString &command, QString *error)
{
    ChannelPtr channel(libssh2_channel_open_ex(session, "session", 7, ChannelWindowSize,
                                               ChannelPacketSize, nullptr, 0));
    // A silent server would not answer a close either: the channel is left to the
    // release of the session, which frees it without waiting again.
    auto fail = [&](const QString &text) {
        if (sessionTimedOut(session)) {
            channel.release();
            setError(error, QStringLiteral("Remote command timed out: ") + command);
        } else {
            setError(error, text);
        }
        return false;
    };
    if (!channel)
        return fail(QStringLiteral("Failed to open SSH channel."));

    const QByteArray utf8 = command.toUtf8();
    if (libssh2_channel_process_startup(channel.get(), "exec", 4, utf8.constData(),
                                        unsigned(std::strlen(utf8.constData())))
        != 0)
        return fail(QStringLiteral("Remote exec failed for: ") + command);

    // No input for the command; its output is not needed, only how it ended.
    libssh2_channel_send_eof(channel.get());
    char buffer[ReadBufferSize];
    if (!drainStream(channel.get(), 0, buffer)
        || !drainStream(channel.get(), SSH_EXTENDED_DATA_STDERR, buffer))
        return fail(QString());

    // The server sends the exit status before it closes its side of the channel.
    if (libssh2_channel_close(channel.get()) != 0 || libssh2_channel_wait_closed(channel.get()) != 0)
        return fail(QStringLiteral("Remote command ended without exit status: ") + command);
    char *signal = nullptr;
    libssh2_channel_get_exit_signal(channel.get(), &signal, nullptr, nullptr, nullptr, nullptr,
                                    nullptr);
    if (signal) {
        const QString name = QString::fromUtf8(signal);
        libssh2_free(session, signal);
        return fail(QStringLiteral("Remote command failed (signal %1): ").arg(name) + command);
    }
    const int status = libssh2_channel_get_exit_status(channel.get());
    if (status != 0)
        return fail(QStringLiteral("Remote command failed (exit %1): ").arg(status) + command);
    return true;
}

bool installPublicKey(const QString &host, int port, const QString &user,
                      const QString &password, const QString &publicKeyText, QString *error)
{
    const SshSession::Params params = SshSession::Params::make(host, port, user, QString(), password);
    if (params.host.isEmpty() || params.user.isEmpty()) {
        setError(error, QStringLiteral("Remote host or SSH user is empty."));
        return false;
    }
    if (password.isEmpty()) {
        setError(error, QStringLiteral("SSH password is empty."));
        return false;
    }
    if (publicKeyText.trimmed().isEmpty()) {
        setError(error, QStringLiteral("Public key text is empty."));
        return false;
    }

    // open() refuses a host that is not in known_hosts before any password is sent.
    SshSession session;
    QString text;
    if (!session.open(params, installTexts(), &text)) {
        session.close(nullptr); // nothing to say to a server that failed the checks
        setError(error, text);
        return false;
    }
    const bool ok = session.authenticatePassword(&text)
                    && runRemoteCommand(session.handle(),
                                        QStringLiteral("mkdir -p ~/.ssh && chmod 700 ~/.ssh"), &text)
                    && runRemoteCommand(session.handle(), installCommand(publicKeyText), &text);
    session.cutLineIfTimedOut(); // notes a silent server, so the goodbye does not wait on it
    session.close(ok ? "done" : "bye");
    if (!ok)
        setError(error, text);
    return ok;
}
