#include "sshdfixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpServer>
#include <QThread>

#ifdef Q_OS_LINUX
#include <sys/prctl.h>
#endif
#ifdef Q_OS_UNIX
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// A probed port can be taken by someone else before sshd binds it, so each attempt probes a new
// one.
constexpr int kStartAttempts = 3;
constexpr int kListenTimeoutMs = 10000;
constexpr int kStopWaitMs = 2000;

// An empty variable counts as unset.
QString envOr(const char *name, const QString &fallback)
{
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? fallback : value;
}

QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

// Truncates unless asked to append; false when the file cannot be opened or fewer bytes were
// written.
bool writeText(const QString &path, const QString &text, bool append = false)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | (append ? QIODevice::Append : QIODevice::Truncate)))
        return false;
    const QByteArray bytes = text.toUtf8();
    return file.write(bytes) == bytes.size();
}

bool appendLine(const QString &path, const QString &line)
{
    // Trimmed, then given exactly one newline, so a key line with or without its own newline adds
    // one entry.
    return writeText(path, line.trimmed() + QLatin1Char('\n'), true);
}

// "type base64" of a public key file, without its comment.
QString keyOfPublicFile(const QString &pubPath)
{
    // For "ssh-ed25519 KEY morvix-test" this gives "ssh-ed25519 KEY"; a file that is missing or
    // has fewer than two fields gives an empty string.
    const QStringList fields = readText(pubPath).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    return fields.size() >= 2 ? fields[0] + QLatin1Char(' ') + fields[1].trimmed() : QString();
}

QString shellQuote(const QString &text)
{
    QString quoted = text;
    // Each quote closes the quoting, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
    quoted.replace(QLatin1String("'"), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

int probeFreePort()
{
    QTcpServer server;
    // The listener closes when this returns, which frees the port for sshd; 0 means not even a
    // probe could listen.
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

QString findSshd()
{
    const QString inPath = QStandardPaths::findExecutable(QStringLiteral("sshd"));
    if (!inPath.isEmpty())
        return inPath;
    // sbin folders are often not on the PATH of a user who is not root.
    return QStandardPaths::findExecutable(QStringLiteral("sshd"),
                                          {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin")});
}

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

#ifdef Q_OS_UNIX
bool accountIds(const QString &user, uid_t *uid, gid_t *gid)
{
    const struct passwd *pw = ::getpwnam(user.toLocal8Bit().constData());
    if (!pw)
        return false;
    *uid = pw->pw_uid;
    *gid = pw->pw_gid;
    return true;
}
#endif

// Gives a file or folder to the test account with the given mode.
void handToAccount(const QString &path, const QString &user, int mode)
{
#ifdef Q_OS_UNIX
    uid_t uid;
    gid_t gid;
    // chown is attempted only for a known account, and a failure only warns; chmod runs either
    // way.
    if (accountIds(user, &uid, &gid) && ::chown(QFile::encodeName(path).constData(), uid, gid) != 0)
        qWarning("chown %s failed", qPrintable(path));
    ::chmod(QFile::encodeName(path).constData(), mode_t(mode));
#else
    Q_UNUSED(path)
    Q_UNUSED(user)
    Q_UNUSED(mode)
#endif
}

} // namespace

SshdFixture::SshdFixture(const QStringList &hostKeyTypes)
    : m_keyTypes(hostKeyTypes.isEmpty() ? QStringList{QStringLiteral("ed25519")} : hostKeyTypes)
{
}

SshdFixture::~SshdFixture()
{
    stop();
}

QString SshdFixture::user() const
{
    // An account set in m_user wins over the environment and the default.
    return m_user.isEmpty() ? envOr("MORVIX_TEST_SSH_USER", QStringLiteral("morvixtest")) : m_user;
}

QString SshdFixture::shellAccount(const QString &shell)
{
    // User names have at most 32 characters: "-dash" takes five of them.
    return envOr("MORVIX_TEST_SSH_USER", QStringLiteral("morvixtest")).left(27) + QLatin1Char('-') + shell;
}

QString SshdFixture::password() const
{
    return envOr("MORVIX_TEST_SSH_PASSWORD", QStringLiteral("morvix-test-pw"));
}

QString SshdFixture::accountHome() const
{
#ifdef Q_OS_UNIX
    // An unknown account gives an empty home, which start() reports as a missing account.
    const struct passwd *pw = ::getpwnam(user().toLocal8Bit().constData());
    return pw ? QFile::decodeName(pw->pw_dir) : QString();
#else
    return QString();
#endif
}

QString SshdFixture::logPath() const
{
    return m_dir.filePath(QStringLiteral("sshd.log"));
}

QString SshdFixture::log() const
{
    return readText(logPath());
}

bool SshdFixture::waitForLog(const QString &text, int timeoutMs) const
{
    // Polls every 20 ms, reading the whole log again each time.
    const QDeadlineTimer deadline(timeoutMs);
    while (!log().contains(text)) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}

QString SshdFixture::keyFile(const QString &type) const
{
    return m_dir.filePath(QStringLiteral("ssh_host_%1_key").arg(type));
}

QString SshdFixture::authorizedKeysPath() const
{
    return m_dir.filePath(QStringLiteral("authorized_keys"));
}

bool SshdFixture::start(QString *error)
{
    if (isRunning())
        return true;
    if (!m_dir.isValid()) {
        setError(error, QStringLiteral("no temporary folder for sshd"));
        return false;
    }
    if (findSshd().isEmpty()) {
        setError(error, QStringLiteral("sshd not installed"));
        return false;
    }
    if (accountHome().isEmpty()) {
        setError(error, QStringLiteral("test account %1 does not exist").arg(user()));
        return false;
    }
#ifdef Q_OS_UNIX
    // Only a root sshd can log in as another account.
    if (::geteuid() != 0 && qEnvironmentVariable("USER") != user()) {
        setError(error, QStringLiteral("sshd must run as root to log in as %1").arg(user()));
        return false;
    }
#endif
    // sshd reads the authorized keys as the account, so the folder must be open to it.
    QFile::setPermissions(m_dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                            | QFileDevice::ExeOwner | QFileDevice::ReadGroup
                                            | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                            | QFileDevice::ExeOther);
    // The privilege separation folder; missing on a machine where sshd never ran.
    QDir().mkpath(QStringLiteral("/run/sshd"));

    // Host keys are kept across starts; only missing ones are generated, so the known_hosts lines
    // stay valid across restarts.
    for (const QString &type : std::as_const(m_keyTypes)) {
        if (!QFile::exists(keyFile(type)) && !generateKey(keyFile(type), nullptr, type, error))
            return false;
    }
    // An existing file is kept, so keys added before start() stay authorized.
    if (!QFile::exists(authorizedKeysPath()))
        clearAuthorizedKeys();

    QString lastError;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        m_port = probeFreePort();
        // The config is rewritten with each newly probed port before each launch.
        if (m_port != 0 && writeConfig(&lastError) && startOnce(&lastError))
            return true;
    }
    // After failure the port is 0, so no stale port reaches knownHostsName().
    m_port = 0;
    setError(error, lastError);
    return false;
}

bool SshdFixture::writeConfig(QString *error)
{
    QStringList lines = {
        QStringLiteral("Port %1").arg(m_port),
        QStringLiteral("ListenAddress 127.0.0.1"),
        QStringLiteral("PidFile %1").arg(m_dir.filePath(QStringLiteral("sshd.pid"))),
        QStringLiteral("LogLevel VERBOSE"),
        QStringLiteral("UsePAM no"),
        QStringLiteral("PasswordAuthentication yes"),
        QStringLiteral("KbdInteractiveAuthentication no"),
        QStringLiteral("PubkeyAuthentication yes"),
        QStringLiteral("AuthorizedKeysFile .ssh/authorized_keys %1").arg(authorizedKeysPath()),
        // The fixture's files live below /tmp, which strict modes refuse.
        QStringLiteral("StrictModes no"),
        QStringLiteral("AllowTcpForwarding yes"),
        QStringLiteral("PermitRootLogin no"),
        QStringLiteral("AllowUsers %1").arg(user()),
        QStringLiteral("UseDNS no"),
        QStringLiteral("PrintMotd no"),
        QStringLiteral("MaxStartups 50:30:100"),
        QStringLiteral("Subsystem sftp %1").arg(m_sftpSubsystem),
    };
    for (const QString &type : std::as_const(m_keyTypes))
        lines << QStringLiteral("HostKey %1").arg(keyFile(type));
    // A Banner line is written only when a banner text is set.
    if (!m_banner.isEmpty()) {
        const QString bannerPath = m_dir.filePath(QStringLiteral("banner"));
        if (!writeText(bannerPath, m_banner)) {
            setError(error, QStringLiteral("cannot write the banner file"));
            return false;
        }
        lines << QStringLiteral("Banner %1").arg(bannerPath);
    }
    if (!writeText(m_dir.filePath(QStringLiteral("sshd_config")), lines.join(QLatin1Char('\n')) + QLatin1Char('\n'))) {
        setError(error, QStringLiteral("cannot write sshd_config"));
        return false;
    }
    return true;
}

bool SshdFixture::startOnce(QString *error)
{
    // Removed so that lines from an earlier attempt cannot satisfy the check below or fill the
    // error text.
    QFile::remove(logPath());
    // No inherited pipes: connection processes may outlive the listener for a moment.
    m_sshd.setStandardOutputFile(QProcess::nullDevice());
    m_sshd.setStandardErrorFile(QProcess::nullDevice());
#ifdef Q_OS_LINUX
    // A test that crashes takes its sshd along.
    m_sshd.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
#endif
    // -D keeps sshd in the foreground as the tracked process, -f names the config, and -E sends
    // its log to the file that the checks read.
    m_sshd.start(findSshd(), {QStringLiteral("-D"), QStringLiteral("-f"),
                              m_dir.filePath(QStringLiteral("sshd_config")), QStringLiteral("-E"), logPath()});
    if (!m_sshd.waitForStarted(5000)) {
        setError(error, QStringLiteral("sshd did not start: ") + m_sshd.errorString());
        return false;
    }
    // The exact line sshd logs, trailing period included, for this attempt's port.
    const QString listening = QStringLiteral("Server listening on 127.0.0.1 port %1.").arg(m_port);
    const QDeadlineTimer deadline(kListenTimeoutMs);
    while (!log().contains(listening)) {
        // waitForFinished(50) doubles as the poll interval and catches an sshd that exited, for
        // example on a port already taken.
        if (m_sshd.waitForFinished(50) || m_sshd.state() == QProcess::NotRunning) {
            setError(error, QStringLiteral("sshd exited: ") + log().trimmed());
            return false;
        }
        if (deadline.hasExpired()) {
            // A running but silent sshd is stopped here; one that exited needs no stop.
            stop();
            setError(error, QStringLiteral("sshd did not listen: ") + log().trimmed());
            return false;
        }
    }
    return true;
}

bool SshdFixture::isRunning() const
{
    return m_sshd.state() == QProcess::Running;
}

QList<qint64> SshdFixture::childPids() const
{
    QList<qint64> pids;
#ifdef Q_OS_LINUX
    // Connection processes are found as the entries under /proc whose parent is the sshd listener.
    const QString parent = QString::number(m_sshd.processId());
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        // "pid (comm) state ppid ...": the command may hold blanks, so split after ')'.
        const QString stat = readText(QStringLiteral("/proc/%1/stat").arg(entry));
        // For "812 (sshd: morvixtest) S 700 ..." the text after ')' and its blank is "S 700 ...",
        // so fields[1] is the parent pid "700".
        const QStringList fields = stat.mid(stat.lastIndexOf(QLatin1Char(')')) + 2).split(QLatin1Char(' '));
        if (fields.size() > 1 && fields[1] == parent)
            pids << pid;
    }
#endif
    return pids;
}

void SshdFixture::stop()
{
    if (m_sshd.state() == QProcess::NotRunning)
        return;
    // Collected before the listener dies: afterwards the children get a new parent and would no
    // longer match.
    const QList<qint64> children = childPids();
#ifdef Q_OS_UNIX
    for (qint64 pid : children)
        ::kill(pid_t(pid), SIGTERM);
#endif
    m_sshd.terminate();
    if (!m_sshd.waitForFinished(kStopWaitMs)) {
        m_sshd.kill();
        m_sshd.waitForFinished(kStopWaitMs);
    }
#ifdef Q_OS_UNIX
    const QDeadlineTimer deadline(kStopWaitMs);
    for (qint64 pid : children) {
        // Signal 0 only tests whether the pid exists. One deadline covers all children, and each
        // one then gets SIGKILL whether or not it has already exited.
        while (::kill(pid_t(pid), 0) == 0 && !deadline.hasExpired())
            QThread::msleep(20);
        ::kill(pid_t(pid), SIGKILL);
    }
#endif
}

bool SshdFixture::addAuthorizedKey(const QString &publicKeyLine)
{
    return appendLine(authorizedKeysPath(), publicKeyLine);
}

void SshdFixture::clearAuthorizedKeys()
{
    // An empty file, readable by group and others, since sshd reads it as the test account.
    writeText(authorizedKeysPath(), QString());
    QFile::setPermissions(authorizedKeysPath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                    | QFileDevice::ReadGroup | QFileDevice::ReadOther);
}

QString SshdFixture::accountAuthorizedKeysPath() const
{
    return accountHome() + QStringLiteral("/.ssh/authorized_keys");
}

bool SshdFixture::resetAccountSsh()
{
    const QString home = accountHome();
    // Refuses an unknown account, a home that is the root folder, and the root account, so no
    // other .ssh folder is deleted.
    if (home.isEmpty() || QDir(home).isRoot() || user() == QLatin1String("root"))
        return false;
    QDir sshDir(home + QStringLiteral("/.ssh"));
    // An absent folder counts as success.
    return !sshDir.exists() || sshDir.removeRecursively();
}

bool SshdFixture::addAccountAuthorizedKey(const QString &publicKeyLine)
{
    const QString home = accountHome();
    if (home.isEmpty() || !QDir().mkpath(home + QStringLiteral("/.ssh")))
        return false;
    // Created files belong to whoever runs the test, so they are handed to the account with the
    // modes sshd accepts.
    handToAccount(home + QStringLiteral("/.ssh"), user(), 0700);
    if (!appendLine(accountAuthorizedKeysPath(), publicKeyLine))
        return false;
    handToAccount(accountAuthorizedKeysPath(), user(), 0600);
    return true;
}

QString SshdFixture::hostPublicKey(const QString &type) const
{
    // An empty type means the first configured host key type.
    return keyOfPublicFile(keyFile(type.isEmpty() ? m_keyTypes.first() : type) + QStringLiteral(".pub"));
}

QString SshdFixture::knownHostsName() const
{
    // Brackets and the port, as known_hosts writes a host reached on a port other than the
    // default.
    return QStringLiteral("[%1]:%2").arg(host()).arg(m_port);
}

QString SshdFixture::knownHostsLine(const QString &type) const
{
    return knownHostsName() + QLatin1Char(' ') + hostPublicKey(type);
}

QString SshdFixture::knownHostsLineFor(int port, const QString &type) const
{
    // Uses the given port instead of m_port, for lines aimed at another listener on 127.0.0.1.
    return QStringLiteral("[127.0.0.1]:%1 ").arg(port) + hostPublicKey(type);
}

QString SshdFixture::hashedKnownHostsLine(const QString &type) const
{
    // A 20-byte random salt. The line follows the hashed known_hosts form "|1|salt|hash key", the
    // hash being HMAC-SHA1 of the host name keyed with the salt, all in base64.
    QByteArray salt(20, Qt::Uninitialized);
    for (char &byte : salt)
        byte = char(QRandomGenerator::global()->bounded(256));
    const QByteArray hash =
        QMessageAuthenticationCode::hash(knownHostsName().toUtf8(), salt, QCryptographicHash::Sha1);
    return QStringLiteral("|1|%1|%2 %3")
        .arg(QString::fromLatin1(salt.toBase64()), QString::fromLatin1(hash.toBase64()), hostPublicKey(type));
}

QString SshdFixture::changedKnownHostsLine(const QString &type) const
{
    const QString keyType = type.isEmpty() ? m_keyTypes.first() : type;
    // A random suffix gives each call a new key file, so the key differs from the host key and
    // from earlier calls.
    const QString path = m_dir.filePath(QStringLiteral("changed_%1_%2").arg(keyType).arg(QRandomGenerator::global()->generate()));
    QString line;
    if (!generateKey(path, &line, keyType))
        return QString();
    return knownHostsName() + QLatin1Char(' ') + keyOfPublicFile(path + QStringLiteral(".pub"));
}

bool SshdFixture::writeKnownHosts(const QString &homeDir, const QStringList &lines) const
{
    QStringList entries = lines;
    // With no lines given, one line is written for each host key type.
    if (entries.isEmpty()) {
        for (const QString &type : m_keyTypes)
            entries << knownHostsLine(type);
    }
    const QString sshDir = homeDir + QStringLiteral("/.ssh");
    if (!QDir().mkpath(sshDir))
        return false;
    return writeText(sshDir + QStringLiteral("/known_hosts"), entries.join(QLatin1Char('\n')) + QLatin1Char('\n'));
}

QStringList SshdFixture::SshWrapper::recordedArgs() const
{
    QString text = readText(argsFile);
    // The trailing newline is dropped first, so an empty or missing file gives an empty list
    // instead of one empty argument.
    if (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

QList<qint64> SshdFixture::SshWrapper::recordedPids() const
{
    QList<qint64> pids;
    // One pid per line, as the script appends them; empty lines are skipped.
    const QStringList lines = readText(pidsFile).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString &line : lines)
        pids << line.toLongLong();
    return pids;
}

SshdFixture::SshWrapper SshdFixture::writeSshWrapper(const QString &homeDir, WrapperMode mode)
{
    SshWrapper wrapper;
    // The counter gives every wrapper its own folder, so the argument and pid records of different
    // wrappers never mix.
    wrapper.binDir = m_dir.filePath(QStringLiteral("bin%1").arg(++m_wrappers));
    wrapper.argsFile = wrapper.binDir + QStringLiteral("/ssh.args");
    wrapper.pidsFile = wrapper.binDir + QStringLiteral("/ssh.pids");
    QDir().mkpath(wrapper.binDir);

    const QString args = shellQuote(wrapper.argsFile);
    QString config = QStringLiteral("/dev/null");
    // Only SharedConnections gets a config, with connection sharing kept alive for 5 seconds; the
    // other modes use /dev/null, so no user or system ssh config is read.
    if (mode == WrapperMode::SharedConnections) {
        config = wrapper.binDir + QStringLiteral("/ssh_config");
        writeText(config, QStringLiteral("ControlMaster auto\nControlPersist 5\nControlPath %1/cm-%C\n")
                              .arg(wrapper.binDir));
    }
    // The script appends its pid, writes each argument on its own line to a temporary file, then
    // moves it into place, so a reader never sees a half-written list. It then execs ssh with the
    // given known_hosts file and no global one.
    const QStringList script = {
        QStringLiteral("#!/bin/sh"),
        QStringLiteral("echo $$ >> %1").arg(shellQuote(wrapper.pidsFile)),
        QStringLiteral(": > %1.tmp").arg(args),
        QStringLiteral("for a in \"$@\"; do printf '%s\\n' \"$a\" >> %1.tmp; done").arg(args),
        QStringLiteral("mv %1.tmp %1").arg(args),
        // An ignored signal stays ignored across exec, and ssh keeps it so.
        mode == WrapperMode::IgnoreTerm ? QStringLiteral("trap '' TERM") : QString(),
        QStringLiteral("exec /usr/bin/ssh -F %1 -o %2 -o GlobalKnownHostsFile=/dev/null \"$@\"")
            .arg(shellQuote(config),
                 shellQuote(QStringLiteral("UserKnownHostsFile=") + homeDir + QStringLiteral("/.ssh/known_hosts"))),
    };
    const QString path = wrapper.binDir + QStringLiteral("/ssh");
    writeText(path, script.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                    | QFileDevice::ReadGroup | QFileDevice::ExeGroup
                                    | QFileDevice::ReadOther | QFileDevice::ExeOther);
    return wrapper;
}

bool SshdFixture::generateKey(const QString &privateKeyPath, QString *publicKeyLine, const QString &type,
                              QString *error)
{
    // Old files are removed so that ssh-keygen finds nothing to ask about overwriting.
    QFile::remove(privateKeyPath);
    QFile::remove(privateKeyPath + QStringLiteral(".pub"));
    QProcess keygen;
    keygen.setProcessChannelMode(QProcess::MergedChannels);
    // -N with an empty string gives a key without a passphrase, and -q suppresses the progress
    // output.
    keygen.start(QStringLiteral("ssh-keygen"), {QStringLiteral("-q"), QStringLiteral("-t"), type,
                                                QStringLiteral("-N"), QString(), QStringLiteral("-C"),
                                                QStringLiteral("morvix-test"), QStringLiteral("-f"), privateKeyPath});
    // A failure to start, a crash and a nonzero exit all fail, and the merged output is added to
    // the error.
    if (!keygen.waitForFinished(60000) || keygen.exitStatus() != QProcess::NormalExit || keygen.exitCode() != 0) {
        setError(error, QStringLiteral("ssh-keygen failed: ") + keygen.errorString() + QLatin1Char(' ')
                            + QString::fromLocal8Bit(keygen.readAll()).trimmed());
        return false;
    }
    if (publicKeyLine)
        *publicKeyLine = readText(privateKeyPath + QStringLiteral(".pub")).trimmed();
    return true;
}

void SshdFixture::prependToPath(const QString &dir)
{
    const QByteArray path = qgetenv("PATH");
    // The folder goes first, so its ssh wins the lookup; an empty PATH becomes just the folder.
    qputenv("PATH", QFile::encodeName(QDir::toNativeSeparators(dir))
                        + (path.isEmpty() ? QByteArray() : QDir::listSeparator().toLatin1() + path));
}
