#include "keysetup.h"

#include "keypath.h"
#include "sshsession.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>

#include <algorithm>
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

// Runs ssh-keygen to its end; *output (if given) gets its standard output. A failure
// gives all that it said, on either stream: a question it asked is its reason too.
bool runKeygen(const QStringList &args, QByteArray *output, QString *error)
{
    QProcess keygen;
    keygen.start(QStringLiteral("ssh-keygen"), args, QIODevice::ReadWrite);
    // Nobody can answer a question on stdin: end of input makes ssh-keygen give up at
    // once instead of waiting.
    keygen.closeWriteChannel();
    if (!keygen.waitForFinished(KeygenTimeoutMs)) {
        keygen.kill();
        keygen.waitForFinished();
        setError(error, QStringLiteral("ssh-keygen timed out."));
        return false;
    }
    const QByteArray out = keygen.readAllStandardOutput();
    if (keygen.exitStatus() != QProcess::NormalExit || keygen.exitCode() != 0) {
        const QString said = QString::fromUtf8(keygen.readAllStandardError()).trimmed() + QLatin1Char('\n')
                             + QString::fromUtf8(out).trimmed();
        setError(error, QStringLiteral("ssh-keygen failed:\n") + said.trimmed());
        return false;
    }
    if (output)
        *output = out;
    return true;
}

bool generateKeyPair(const QString &privatePath, QString *error)
{
    return runKeygen({QStringLiteral("-t"), QStringLiteral("ed25519"),
                      QStringLiteral("-f"), privatePath,
                      QStringLiteral("-N"), QString(),
                      QStringLiteral("-C"), QStringLiteral("MorvixTunnel")},
                     nullptr, error);
}

// A private key without its public file may be the user's identity elsewhere: it is never
// replaced, only its public half written beside it. "-P ''" tries the empty pass phrase
// and no other, so a protected key fails with ssh-keygen's reason instead of a prompt.
bool writePublicKeyOf(const QString &privatePath, const QString &publicPath, QString *error)
{
    QByteArray line;
    if (!runKeygen({QStringLiteral("-y"), QStringLiteral("-P"), QString(),
                    QStringLiteral("-f"), privatePath},
                   &line, error))
        return false;
    QFile file(publicPath);
    const QByteArray text = line.trimmed() + '\n';
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(text) != text.size()) {
        setError(error, QStringLiteral("Failed to write ") + publicPath + QLatin1String(": ")
                            + file.errorString());
        return false;
    }
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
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

const QString MkdirCommand = QStringLiteral("mkdir -p ~/.ssh && chmod 700 ~/.ssh");

// sshd runs a command with the account's login shell, which may be any of sh, bash, zsh,
// fish or tcsh. So the command is one fixed line that all of them pass to sh unchanged:
// single quotes around a script that holds no single quote, backslash, "!" or line break.
// The key line comes on standard input, followed by a line of a lone CR (for the check
// that counts a CR LF line as present). A file whose last line lacks its line break gets
// one first, so the key is not glued onto that line. The script prints the marker only
// after it has found the line in the file; the marker is built at run time, so a shell
// that echoes the command text in an error never prints it.
const QString InstallCommand = QStringLiteral(
    "sh -c 'umask 077; f=$HOME/.ssh/authorized_keys; IFS= read -r k; IFS= read -r c; "
    "[ -n \"$k\" ] || exit 1; has() { grep -qxF -e \"$k\" -e \"$k$c\" \"$f\"; }; "
    "if has 2>/dev/null; then :; else "
    "if [ -s \"$f\" ] && [ -n \"$(tail -c 1 \"$f\")\" ]; then echo >> \"$f\"; fi; "
    "printf %s \"$k\" >> \"$f\" && echo >> \"$f\"; fi && chmod 600 \"$f\" && has && "
    "m=present && echo key-line-$m || exit 1'");
const QByteArray InstalledMarker = QByteArrayLiteral("key-line-present");
// Enough for the marker after whatever a login shell's start-up files print.
const int MaxKeptOutput = 64 * 1024;

bool confirmsKeyLine(const QByteArray &output)
{
    const QByteArrayList lines = output.split('\n');
    return std::any_of(lines.cbegin(), lines.cend(),
                       [](const QByteArray &line) { return line.trimmed() == InstalledMarker; });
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

// Reads one stream to its end or to the first error, keeping its start in *kept (if
// given); false when the server fell silent.
bool drainStream(LIBSSH2_CHANNEL *channel, int streamId, char *buffer, QByteArray *kept = nullptr)
{
    ssize_t n;
    while ((n = libssh2_channel_read_ex(channel, streamId, buffer, ReadBufferSize)) > 0) {
        if (kept)
            kept->append(buffer, qMin(qsizetype(n), qsizetype(MaxKeptOutput) - kept->size()));
    }
    return n != LIBSSH2_ERROR_TIMEOUT;
}

bool writeAll(LIBSSH2_CHANNEL *channel, const QByteArray &data)
{
    for (qsizetype sent = 0; sent < data.size();) {
        const ssize_t n = libssh2_channel_write_ex(channel, 0, data.constData() + sent, size_t(data.size() - sent));
        if (n < 0)
            return false;
        sent += n;
    }
    return true;
}

// Before the key line is written: so far the server has installed nothing.
const QString NoInstallRan = QStringLiteral("The server ran no key install (its confirmation never came). ");
const int MaxShownOutput = 300;

// What a command printed on both streams, as the end of a failure's text (nothing when it
// printed nothing): a login shell that refuses commands tells why only there.
QString serverPrinted(const QByteArray &output, const QByteArray &errorOutput)
{
    QString said = (QString::fromUtf8(output) + QLatin1Char(' ') + QString::fromUtf8(errorOutput)).simplified();
    if (said.isEmpty())
        return QString();
    if (said.size() > MaxShownOutput)
        said = said.left(MaxShownOutput) + QLatin1String("...");
    return QStringLiteral(" The server printed: ") + said;
}

bool makeSshFolder(LIBSSH2_SESSION *session, QString *error)
{
    QByteArray output;
    QByteArray errorOutput;
    if (runRemoteCommand(session, MkdirCommand, error, QByteArray(), &output, &errorOutput))
        return true;
    *error = NoInstallRan + *error + serverPrinted(output, errorOutput);
    return false;
}

// The exit status alone is no proof: a shell that cannot read the command may end
// with 0 without having run any of it.
bool appendKeyLine(LIBSSH2_SESSION *session, const QByteArray &keyLine, QString *error)
{
    QByteArray output;
    QByteArray errorOutput;
    if (!runRemoteCommand(session, InstallCommand, error, keyLine + "\n\r\n", &output, &errorOutput)) {
        *error += serverPrinted(output, errorOutput);
        return false;
    }
    if (!confirmsKeyLine(output)) {
        *error = NoInstallRan + QStringLiteral("Remote command did not confirm the key line: ") + InstallCommand
                 + serverPrinted(output, errorOutput);
        return false;
    }
    return true;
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

    if (!QFileInfo::exists(privatePath)) {
        if (!generateKeyPair(privatePath, error))
            return false;
    } else if (!QFileInfo::exists(publicPath)) {
        if (!writePublicKeyOf(privatePath, publicPath, error))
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

bool runRemoteCommand(LIBSSH2_SESSION *session, const QString &command, QString *error,
                      const QByteArray &input, QByteArray *output, QByteArray *errorOutput)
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

    // The input, then its end: a command that reads on sees the end at once.
    if (!writeAll(channel.get(), input))
        return fail(QStringLiteral("Remote command input could not be sent: ") + command);
    libssh2_channel_send_eof(channel.get());
    char buffer[ReadBufferSize];
    if (!drainStream(channel.get(), 0, buffer, output)
        || !drainStream(channel.get(), SSH_EXTENDED_DATA_STDERR, buffer, errorOutput))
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
    const QByteArray keyLine = publicKeyText.trimmed().toUtf8();
    if (keyLine.isEmpty()) {
        setError(error, QStringLiteral("Public key text is empty."));
        return false;
    }
    // authorized_keys holds one key a line.
    if (keyLine.contains('\n') || keyLine.contains('\r')) {
        setError(error, QStringLiteral("Public key text must be a single line."));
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
                    && makeSshFolder(session.handle(), &text)
                    && appendKeyLine(session.handle(), keyLine, &text);
    session.cutLineIfTimedOut(); // notes a silent server, so the goodbye does not wait on it
    session.close(ok ? "done" : "bye");
    if (!ok)
        setError(error, text);
    return ok;
}
