/*
 * Brings up a throw-away Secret Service for the tests and reaches its entries from outside the
 * code under test. start() checks for the three tools, then startBus() writes a bus config into
 * the temporary folder and reads the address dbus-daemon prints. startKeyring() runs
 * gnome-keyring-daemon on that bus with the password on its input, and waitUntilUsable() retries a
 * store, lookup and remove until they work. Only after all three succeed is
 * DBUS_SESSION_BUS_ADDRESS exported. The entry helpers each run secret-tool against m_address,
 * which stop() clears before it restores the old environment from m_hadAddress and m_oldAddress.
 */
#include "secretservice.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QStandardPaths>
#include <QTimer>
#include <QUuid>

#include <qt6keychain/keychain.h>

#ifdef Q_OS_LINUX
#include <signal.h>
#include <sys/prctl.h>
#endif

namespace {

// Bounds in milliseconds: starting a daemon and reading its address, the whole usability probe,
// one secret-tool run, and each wait after TERM or after KILL.
constexpr int kStartMs = 5000;
constexpr int kUsableMs = 15000;
constexpr int kToolMs = 5000;
constexpr int kStopMs = 2000;

// The daemons' unlock password, only for this throw-away keyring.
const char keyringPassword[] = "morvix-test-keyring";
// QtKeychain's attributes for an entry: the key as "user", the service as "server". It
// stores under its own schema name too; an entry made without it would not be replaced
// by a later write but sit beside it.
const char keyAttribute[] = "user";
const char serviceAttribute[] = "server";
// store() adds this pair as a third attribute pair, so its entries match the ones QtKeychain
// writes and are replaced by them.
const char schemaAttribute[] = "xdg:schema";
const char keychainSchema[] = "org.qt.keychain";

// A session bus of our own that loads no service files: nothing is started on demand.
const char busConfig[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Callers may pass no error pointer; the text is then dropped.
void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// The daemons go with the test process, also when it crashes or is killed by a time-out.
void dieWithParent(QProcess &process)
{
#ifdef Q_OS_LINUX
    // The modifier runs in the child between fork and exec, so the death signal is set on the
    // daemon itself and survives the exec.
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
#else
    Q_UNUSED(process)
#endif
}

// TERM first, KILL only if it has not exited within kStopMs; a process that is not running is left
// alone, so stop() can run more than once.
void endProcess(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(kStopMs)) {
        process.kill();
        process.waitForFinished(kStopMs);
    }
}

// secret-tool takes attributes as name and value pairs: for service "s" and key "k" this gives
// user k server s.
QStringList entryAttributes(const QString &service, const QString &key)
{
    return {QLatin1String(keyAttribute), key, QLatin1String(serviceAttribute), service};
}

} // namespace

SecretServiceFixture::SecretServiceFixture() = default;

SecretServiceFixture::~SecretServiceFixture()
{
    stop();
}

// Returns true at once while both daemons run. The environment is changed only after every step
// succeeded, so a failed start leaves this process's bus address untouched.
bool SecretServiceFixture::start(QString *error)
{
    if (isRunning())
        return true;
    if (!m_dir.isValid()) {
        setError(error, QStringLiteral("no temporary folder for the keyring"));
        return false;
    }
    for (const char *tool : {"dbus-daemon", "gnome-keyring-daemon", "secret-tool"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            setError(error, QStringLiteral("%1 not found").arg(QString::fromLatin1(tool)));
            return false;
        }
    }
    // The order matters: startKeyring() needs the address startBus() read, and the probe needs
    // both daemons. On any failure stop() ends whichever daemon had started.
    if (!startBus(error) || !startKeyring(error) || !waitUntilUsable(error)) {
        stop();
        return false;
    }

    // Both the presence and the value are saved, so stop() can tell an unset variable from an
    // empty one and restore the right state.
    m_hadAddress = qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS");
    m_oldAddress = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", m_address.toLocal8Bit());
    m_exported = true;
    return true;
}

bool SecretServiceFixture::startBus(QString *error)
{
    const QString runDir = m_dir.filePath(QStringLiteral("run"));
    const QString configPath = m_dir.filePath(QStringLiteral("bus.conf"));
    QDir().mkpath(runDir);
    // This folder is both the socket folder of the bus config and XDG_RUNTIME_DIR of the daemons,
    // and is made readable only by its owner.
    QFile::setPermissions(runDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QFile config(configPath);
    // The %1 in busConfig becomes the run folder, so dbus-daemon makes its socket there.
    if (!config.open(QIODevice::WriteOnly)
        || config.write(QString::fromLatin1(busConfig).arg(runDir).toUtf8()) < 0) {
        setError(error, QStringLiteral("cannot write %1").arg(configPath));
        return false;
    }
    config.close();

    dieWithParent(m_bus);
    m_bus.setProcessEnvironment(daemonEnvironment());
    m_bus.setProcessChannelMode(QProcess::SeparateChannels);
    // --print-address=1 writes the address to file descriptor 1, the standard output read below;
    // --nofork keeps the daemon the very process m_bus tracks.
    m_bus.start(QStringLiteral("dbus-daemon"),
                {QStringLiteral("--config-file=") + configPath, QStringLiteral("--nofork"),
                 QStringLiteral("--print-address=1")});
    if (!m_bus.waitForStarted(kStartMs)) {
        setError(error, QStringLiteral("dbus-daemon did not start: ") + m_bus.errorString());
        return false;
    }
    QDeadlineTimer deadline(kStartMs);
    // Waits for a whole line and stops early if the daemon exits. The remaining time is clamped to
    // at least 1 because waitForReadyRead(-1) would wait without limit.
    while (!m_bus.canReadLine() && !deadline.hasExpired() && m_bus.state() == QProcess::Running)
        m_bus.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    m_address = QString::fromLocal8Bit(m_bus.readLine()).trimmed();
    // An empty address means the daemon exited, timed out or printed nothing; its standard error
    // is added as the reason.
    if (m_address.isEmpty()) {
        setError(error, QStringLiteral("dbus-daemon printed no address: ")
                            + QString::fromLocal8Bit(m_bus.readAllStandardError()).trimmed());
        return false;
    }
    return true;
}

bool SecretServiceFixture::startKeyring(QString *error)
{
    dieWithParent(m_keyring);
    QProcessEnvironment env = daemonEnvironment();
    // daemonEnvironment() removed any outer bus address, so the keyring sees only the private bus.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
    m_keyring.setProcessEnvironment(env);
    // Merged, so the failure text in waitUntilUsable() gets both of the daemon's outputs from one
    // readAll().
    m_keyring.setProcessChannelMode(QProcess::MergedChannels);
    // --unlock reads the password up to the end of its input and creates "login" with it.
    m_keyring.start(QStringLiteral("gnome-keyring-daemon"),
                    {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                     QStringLiteral("--components=secrets")});
    if (!m_keyring.waitForStarted(kStartMs)) {
        setError(error, QStringLiteral("gnome-keyring-daemon did not start: ") + m_keyring.errorString());
        return false;
    }
    // The password is written without a newline, and closing the write channel gives the end of
    // input that --unlock reads up to.
    m_keyring.write(keyringPassword);
    m_keyring.closeWriteChannel();
    return true;
}

bool SecretServiceFixture::waitUntilUsable(QString *error)
{
    // The daemon owns its bus name a moment after it starts; until then a store fails.
    const QString probeKey = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString probeService = QStringLiteral("morvix-fixture-probe");
    QDeadlineTimer deadline(kUsableMs);
    bool stored = false;
    // Retries the store about every 100 ms. waitForFinished(100) serves as the sleep and returns
    // early if the daemon exits, which the next condition check then catches.
    while (!(stored = store(probeService, probeKey, probeKey)) && !deadline.hasExpired()
           && m_keyring.state() == QProcess::Running) {
        m_keyring.waitForFinished(100);
    }
    // A full round trip: the value must read back, the removal must succeed, and a second lookup
    // must find nothing, which also leaves no probe entry behind.
    const bool readBack = stored && lookup(probeService, probeKey) == probeKey;
    if (readBack && remove(probeService, probeKey) && !lookup(probeService, probeKey))
        return true;

    setError(error, QStringLiteral("gnome-keyring gives no usable default collection: ")
                        + QString::fromLocal8Bit(m_keyring.readAll()).trimmed());
    return false;
}

void SecretServiceFixture::stop()
{
    // The keyring daemon is ended before the bus it is connected to.
    endProcess(m_keyring);
    endProcess(m_bus);
    // With the address cleared, every later secretTool() call fails at once.
    m_address.clear();
    if (m_exported) {
        if (m_hadAddress)
            qputenv("DBUS_SESSION_BUS_ADDRESS", m_oldAddress);
        else
            qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        m_exported = false;
    }
}

bool SecretServiceFixture::isRunning() const
{
    return m_bus.state() == QProcess::Running && m_keyring.state() == QProcess::Running;
}

// Any exit other than a normal exit with code 0 gives nullopt. The secret is taken as UTF-8
// exactly as printed, without trimming.
std::optional<QString> SecretServiceFixture::lookup(const QString &service, const QString &key) const
{
    QByteArray secret;
    if (!secretTool(QStringList{QStringLiteral("lookup")} + entryAttributes(service, key), {}, &secret))
        return std::nullopt;
    return QString::fromUtf8(secret);
}

bool SecretServiceFixture::store(const QString &service, const QString &key, const QString &secret) const
{
    // The service is also the label. The secret goes in on standard input, not as an argument.
    const QStringList args = QStringList{QStringLiteral("store"), QStringLiteral("--label=") + service}
        + entryAttributes(service, key)
        + QStringList{QStringLiteral("type"), QStringLiteral("plaintext"), QLatin1String(schemaAttribute),
                      QLatin1String(keychainSchema)};
    return secretTool(args, secret.toUtf8());
}

bool SecretServiceFixture::remove(const QString &service, const QString &key) const
{
    return secretTool(QStringList{QStringLiteral("clear")} + entryAttributes(service, key));
}

std::optional<QMap<QString, QString>> SecretServiceFixture::entries(const QString &service) const
{
    QByteArray listing;
    // Only the server attribute is matched, so every key of the service is listed, with its
    // secret.
    const QStringList args = {QStringLiteral("search"), QStringLiteral("--all"),
                              QLatin1String(serviceAttribute), service};
    // The attributes come on standard error. No match is exit code 1 with nothing listed.
    if (!secretTool(args, {}, &listing, QProcess::MergedChannels) && !listing.isEmpty())
        return std::nullopt;
    // One block per entry: "[path]", then "name = value" lines.
    QMap<QString, QString> found;
    QString key;
    QString secret;
    const QString keyLine = QStringLiteral("attribute.%1 = ").arg(QLatin1String(keyAttribute));
    const QString secretLine = QStringLiteral("secret = ");
    // Closes the block read so far. A block without a key line is dropped, and a later block with
    // the same key replaces the earlier one. For "[/a]", "attribute.user = k1", "secret = s1",
    // "[/b]", the second "[" stores k1 to s1.
    const auto flush = [&] {
        if (!key.isNull())
            found.insert(key, secret);
        key = QString();
        secret.clear();
    };
    for (const QString &line : QString::fromUtf8(listing).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1Char('[')))
            flush();
        else if (line.startsWith(keyLine))
            key = line.mid(keyLine.size());
        else if (line.startsWith(secretLine))
            secret = line.mid(secretLine.size());
    }
    // The last block has no "[" after it, so it is closed here.
    flush();
    return found;
}

bool SecretServiceFixture::secretTool(const QStringList &args, const QByteArray &input,
                                      QByteArray *output, QProcess::ProcessChannelMode mode) const
{
    // Before start() or after stop() there is no bus to talk to.
    if (m_address.isEmpty())
        return false;
    // The caller's own environment, not daemonEnvironment(): only the bus address is replaced.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), m_address);
    QProcess tool;
    tool.setProcessEnvironment(env);
    tool.setProcessChannelMode(mode);
    tool.start(QStringLiteral("secret-tool"), args);
    if (!tool.waitForStarted(kToolMs))
        return false;
    // Standard input is closed even when there is no input, so a tool reading it sees end of input
    // at once.
    tool.write(input);
    tool.closeWriteChannel();
    // A tool that hangs is killed, so a run never blocks for longer than about kToolMs plus
    // kStopMs.
    if (!tool.waitForFinished(kToolMs)) {
        tool.kill();
        tool.waitForFinished(kStopMs);
        return false;
    }
    // Only standard output is captured; in MergedChannels mode that also holds standard error.
    if (output)
        *output = tool.readAllStandardOutput();
    return tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0;
}

QProcessEnvironment SecretServiceFixture::daemonEnvironment() const
{
    // The temporary folder is HOME, and the XDG folders lie below it. The runtime folder is the
    // same run folder startBus() created.
    const QString home = m_dir.path();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_dir.filePath(QStringLiteral("run")));
    // Nothing of a desktop session around the test may leak in.
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL", "SSH_AUTH_SOCK",
                             "DBUS_SESSION_BUS_ADDRESS"})
        env.remove(QString::fromLatin1(name));
    return env;
}

// Only whether the read reports matters, not its result. The order this relies on is the one
// described for QtKeychain's jobs.
bool SecretServiceFixture::flushJobs(int timeoutMs)
{
    auto *job = new QKeychain::ReadPasswordJob(QStringLiteral("morvix-fixture-flush"));
    job->setKey(QUuid::createUuid().toString(QUuid::WithoutBraces));
    QEventLoop loop;
    bool reported = false;
    // Connected to the loop: a job that reports after the time-out calls nothing here.
    QObject::connect(job, &QKeychain::Job::finished, &loop, [&loop, &reported] {
        reported = true;
        loop.quit();
    });
    // The timer is parented to the loop, so it is gone together with the loop and can never quit a
    // later one.
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    job->start();
    loop.exec();
    // Let the handlers of the jobs before it settle.
    QCoreApplication::processEvents();
    // False means the time-out ended the loop before the job reported.
    return reported;
}
