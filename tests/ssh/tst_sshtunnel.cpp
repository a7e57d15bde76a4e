// SshTunnel against a real sshd: the ssh command line, a working forward, refused logins,
// start refusals and the stop sequence.
#include "delayrelay.h"
#include "keysetup.h"
#include "sshdfixture.h"
#include "sshsession.h"
#include "sshtunnel.h"
#include "testenv.h"
#include "x11vncserver.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>

namespace {

// The head of the report for a failed ssh; after it comes ssh's stderr, which refusedLogin cuts
// out by this prefix's length.
const QString kExitedPrefix = QStringLiteral("SSH tunnel exited (code 255). ");

// The form of every end report; ssh itself picks the code (0 after SIGTERM, 255 on failure).
bool isExitReport(const QString &reason)
{
    // Only the head is fixed: any code, including a negative one, and any text after ". ".
    static const QRegularExpression form(QStringLiteral("^SSH tunnel exited \\(code -?\\d+\\)\\. "));
    return form.match(reason).hasMatch();
}

bool processGone(qint64 pid)
{
    // Signal 0 sends nothing and only checks the pid. An unreaped child still exists, so it does
    // not count as gone here.
    return ::kill(pid_t(pid), 0) != 0;
}

// Ended, also when nobody has reaped it yet (an orphan waits for the system's reaper).
bool processEnded(qint64 pid)
{
    // A missing stat file means the pid no longer exists, which counts as ended.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    // The state letter follows the last ')' and a blank, so a name containing ')' or blanks can't
    // shift it. For "1234 (ssh) Z 1", the last ')' is at 9 and mid(11, 1) gives "Z".
    return text.mid(text.lastIndexOf(')') + 2, 1) == "Z";
}

bool acceptsConnections(const QHostAddress &address, int port)
{
    QTcpSocket socket;
    socket.connectToHost(address, quint16(port));
    // False on a refusal or after 5 s without a connection.
    return socket.waitForConnected(5000);
}

// Echoes every byte back; the far end of the forward.
class EchoServer : public QTcpServer
{
public:
    EchoServer()
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal can stand for several pending sockets, so the loop drains
            // them all.
            while (QTcpSocket *socket = nextPendingConnection()) {
                // The socket is the context object, so the connection ends with the socket, which
                // deleteLater frees once the peer disconnects.
                connect(socket, &QTcpSocket::readyRead, socket, [socket] { socket->write(socket->readAll()); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        // Port 0 lets the system pick a free port; serverPort() reports it, and initTestCase
        // checks that listening succeeded.
        listen(QHostAddress::LocalHost, 0);
    }
};

} // namespace

class TestSshTunnel : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void arguments_data();
    void arguments();
    void forwardCarriesBytes();
    void awkwardKeyPath_data();
    void awkwardKeyPath();
    void refusedLogin();
    void startRefusals_data();
    void startRefusals();
    void sshNotFound();
    void stop_data();
    void stop();
    void stopWhenIdle();
    void restartWhileUp();
    void diesAfterStart();
    void slowLine_data();
    void slowLine();
    void homeRelativeKeyPath();
    void singleClientServerOverSlowLine();
    void portTakenByAnotherProgram_data();
    void portTakenByAnotherProgram();
    void sshEndsWithTheProgram();
    void sharedConnectionsInConfig();

private:
    bool startTunnel(SshTunnel &tunnel, int remotePort, int *localPort, QString *error = nullptr,
                     const SshdFixture *sshd = nullptr, const QString &keyPath = QString());
    void usePath(const QString &binDir);
    bool echoesThrough(int localPort);
    bool trustRelay(const DelayRelay &relay);

    SshdFixture m_sshd;
    bool m_up = false;
    QString m_why;
    QTemporaryDir m_home;
    QString m_key;
    QString m_publicKey;
    SshdFixture::SshWrapper m_wrapper;
    // The wrapper variant that ignores SIGTERM, used by the second row of stop.
    SshdFixture::SshWrapper m_ignoreTermWrapper;
    // PATH as it was before any prepend; usePath starts again from it.
    QByteArray m_path;
    EchoServer m_echo;
};

void TestSshTunnel::initTestCase()
{
    // The home folder of "~/..." key paths and of the SSH sessions' known_hosts.
    qputenv("HOME", QFile::encodeName(m_home.path()));
    // Saved before any prepend, so later switches between wrappers never stack folders.
    m_path = qgetenv("PATH");
    m_up = m_sshd.start(&m_why);
    if (!m_up)
        return;
    m_key = m_home.filePath(QStringLiteral("id_ed25519"));
    QVERIFY(SshdFixture::generateKey(m_key, &m_publicKey));
    QVERIFY(m_sshd.addAuthorizedKey(m_publicKey));
    QVERIFY(m_sshd.writeKnownHosts(m_home.path()));
    m_wrapper = m_sshd.writeSshWrapper(m_home.path());
    // Both wrappers write to the same home; which one runs depends only on which folder usePath
    // puts first.
    m_ignoreTermWrapper = m_sshd.writeSshWrapper(m_home.path(), SshdFixture::WrapperMode::IgnoreTerm);
    QVERIFY(m_echo.isListening());
}

void TestSshTunnel::init()
{
    // Runs before every test; it also undoes a PATH left by sshNotFound, stop or
    // sharedConnectionsInConfig.
    MORVIX_REQUIRE_PEER(m_up, m_why);
    usePath(m_wrapper.binDir);
}

void TestSshTunnel::usePath(const QString &binDir)
{
    // PATH is restored first and then prepended, so exactly one wrapper folder stands in front.
    qputenv("PATH", m_path);
    SshdFixture::prependToPath(binDir);
}

bool TestSshTunnel::startTunnel(SshTunnel &tunnel, int remotePort, int *localPort, QString *error,
                                const SshdFixture *sshd, const QString &keyPath)
{
    // An empty keyPath means m_key, so this helper can never pass an empty key; arguments calls
    // start directly for that case.
    const SshdFixture &server = sshd ? *sshd : m_sshd;
    return tunnel.start(server.host(), server.port(), server.user(), keyPath.isEmpty() ? m_key : keyPath,
                        QStringLiteral("127.0.0.1"), remotePort, localPort, error);
}

// known_hosts lists the server under the relay's port too.
bool TestSshTunnel::trustRelay(const DelayRelay &relay)
{
    // The relay gives the same server another port, and ssh looks up host keys by host and port
    // together, so that port needs its own line.
    return m_sshd.writeKnownHosts(m_home.path(), {m_sshd.knownHostsLine(), m_sshd.knownHostsLineFor(relay.port())});
}

bool TestSshTunnel::echoesThrough(int localPort)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(localPort));
    // The trailing bytes lie outside printable ASCII, so the forward is checked for arbitrary
    // bytes and not only text.
    const QByteArray payload = QByteArrayLiteral("through the tunnel \x01\x02\xff");
    QByteArray received;
    bool failed = false;
    connect(&socket, &QTcpSocket::readyRead, &socket, [&] { received += socket.readAll(); });
    // The payload is written only once connected; the handlers run while qWaitFor spins the event
    // loop.
    connect(&socket, &QTcpSocket::connected, &socket, [&] { socket.write(payload); });
    connect(&socket, &QTcpSocket::errorOccurred, &socket, [&] { failed = true; });
    // The wait stops on an error or on enough bytes, at most 10 s. Exact equality then fails on
    // any extra or changed byte. A closed port ends the wait quickly through errorOccurred.
    return QTest::qWaitFor([&] { return failed || received.size() >= payload.size(); }, 10000)
        && received == payload;
}

void TestSshTunnel::arguments_data()
{
    QTest::addColumn<int>("sshPort");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("keyPath");
    QTest::addColumn<QString>("remoteHost");
    QTest::addColumn<int>("remotePort");
    QTest::addColumn<QStringList>("expected"); // "LOCAL" stands for the probed port
    QTest::addColumn<bool>("mustComeUp");

    const QString port = QString::number(m_sshd.port());
    const QString user = m_sshd.user();
    // Every expected command line begins with these options in this order; the whole list is
    // compared, so order and count matter.
    const QStringList head = {"-N", "-o", "ExitOnForwardFailure=yes", "-o", "ServerAliveInterval=15",
                              "-o", "ServerAliveCountMax=3", "-o", "BatchMode=yes", "-o", "ControlPath=none"};
    const QString key = m_key;
    const QString dest = user + "@127.0.0.1";

    QTest::newRow("all given") << m_sshd.port() << user << "127.0.0.1" << key << "127.0.0.1" << 5901
        << head + QStringList{"-i", key, "-p", port, "-L", "127.0.0.1:LOCAL:127.0.0.1:5901", dest} << true;
    // Ports at or below zero are expected to become 22 for ssh and 5900 for the forward. The start
    // may fail then, but the recorded command line is still checked.
    QTest::newRow("ports 0") << 0 << user << "127.0.0.1" << key << "127.0.0.1" << 0
        << head + QStringList{"-i", key, "-p", "22", "-L", "127.0.0.1:LOCAL:127.0.0.1:5900", dest} << false;
    QTest::newRow("ports negative") << -2 << user << "127.0.0.1" << key << "127.0.0.1" << -1
        << head + QStringList{"-i", key, "-p", "22", "-L", "127.0.0.1:LOCAL:127.0.0.1:5900", dest} << false;
    // An empty or all-blank key path must leave out "-i" entirely.
    QTest::newRow("key path empty") << m_sshd.port() << user << "127.0.0.1" << "" << "127.0.0.1" << 5901
        << head + QStringList{"-p", port, "-L", "127.0.0.1:LOCAL:127.0.0.1:5901", dest} << false;
    QTest::newRow("key path blanks") << m_sshd.port() << user << "127.0.0.1" << "   " << "127.0.0.1" << 5901
        << head + QStringList{"-p", port, "-L", "127.0.0.1:LOCAL:127.0.0.1:5901", dest} << false;
    QTest::newRow("key path padded") << m_sshd.port() << user << "127.0.0.1" << " " + key + "\t" << "127.0.0.1"
        << 5901 << head + QStringList{"-i", key, "-p", port, "-L", "127.0.0.1:LOCAL:127.0.0.1:5901", dest} << true;
    // A blank user leaves the bare host as the destination, without "@".
    QTest::newRow("user blanks") << m_sshd.port() << "  " << " 127.0.0.1 " << key << "127.0.0.1" << 5901
        << head + QStringList{"-i", key, "-p", port, "-L", "127.0.0.1:LOCAL:127.0.0.1:5901", "127.0.0.1"} << false;
    QTest::newRow("user, host and remote host padded") << m_sshd.port() << " " + user + " " << "  127.0.0.1 "
        << key << " 127.0.0.1  " << 5901
        << head + QStringList{"-i", key, "-p", port, "-L", "127.0.0.1:LOCAL:127.0.0.1:5901", dest} << true;
}

void TestSshTunnel::arguments()
{
    QFETCH(int, sshPort);
    QFETCH(QString, user);
    QFETCH(QString, host);
    QFETCH(QString, keyPath);
    QFETCH(QString, remoteHost);
    QFETCH(int, remotePort);
    QFETCH(QStringList, expected);
    QFETCH(bool, mustComeUp);

    SshTunnel tunnel;
    int localPort = -1;
    QString error;
    // Calls start directly, not startTunnel, so empty keys and odd ports reach it unchanged.
    const bool up = tunnel.start(host, sshPort, user, keyPath, remoteHost, remotePort, &localPort, &error);
    if (mustComeUp)
        QVERIFY2(up, qPrintable(error));

    // The wrapper records the arguments even when the start fails afterwards, so every row has a
    // command line to check.
    QStringList args = m_wrapper.recordedArgs();
    // indexOf gives -1 when "-L" is missing, which makes forward 0 and fails the next check.
    const int forward = args.indexOf(QStringLiteral("-L")) + 1;
    QVERIFY(forward > 0 && forward < args.size());
    const QRegularExpressionMatch local = QRegularExpression(QStringLiteral("^127\\.0\\.0\\.1:(\\d+):")).match(args[forward]);
    QVERIFY2(local.hasMatch(), qPrintable(args[forward]));
    QVERIFY(local.captured(1).toInt() > 0 && local.captured(1).toInt() < 65536);
    // localPort is only filled on success, so it is compared only then.
    if (up)
        QCOMPARE(local.captured(1).toInt(), localPort);
    args[forward].replace(local.capturedStart(1), local.capturedLength(1), QStringLiteral("LOCAL"));
    QCOMPARE(args, expected);
}

void TestSshTunnel::forwardCarriesBytes()
{
    SshTunnel tunnel;
    QSignalSpy died(&tunnel, &SshTunnel::tunnelDied);
    int localPort = 0;
    QString error;
    QVERIFY2(startTunnel(tunnel, m_echo.serverPort(), &localPort, &error), qPrintable(error));
    QVERIFY(localPort > 0);
    QVERIFY(echoesThrough(localPort));
    // A second connection shows the forward serves more than one client.
    QVERIFY(echoesThrough(localPort));
    QCOMPARE(died.count(), 0);
    // The forward is on the address the session uses, and nowhere else.
    QVERIFY(!acceptsConnections(QHostAddress::LocalHostIPv6, localPort));
}

void TestSshTunnel::awkwardKeyPath_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QString>("refusal"); // empty: the tunnel comes up
    // Rows expecting this text must be refused before ssh runs; awkwardKeyPath checks that no run
    // is recorded.
    const QString tokens = QStringLiteral("SSH key path must not contain '%' or '${'.");
    QTest::newRow("blanks") << " two  blanks " << QString();
    QTest::newRow("quotes") << "it's \"quoted\"" << QString();
    QTest::newRow("line break") << "first\nsecond" << QString();
    QTest::newRow("leading dash") << "-i" << QString();
    // If any shell evaluated the path, a file named "pwned" would appear; the end of
    // awkwardKeyPath looks for it.
    QTest::newRow("shell words") << "$(touch pwned); *" << QString();
    QTest::newRow("percent sign") << "100% %d" << tokens;
    QTest::newRow("variable") << "${HOME}" << tokens;
}

// A key pair made where the user said, however odd the name, is the one ssh logs in with,
// or the start says at once why it cannot be.
void TestSshTunnel::awkwardKeyPath()
{
    QFETCH(QString, folder);
    QFETCH(QString, refusal);
    QTemporaryDir here;
    // The file name starts with "-key " and repeats the folder, so the oddity sits in both parts.
    // For "-i" the path is here/-i/"-key -i".
    QString keyPath = here.filePath(folder + QStringLiteral("/-key ") + folder.trimmed());
    const QString asGiven = keyPath;
    QString publicKey;
    QString error;
    // ensureKeyPair creates any missing folders and the pair, and must leave the path as given.
    QVERIFY2(ensureKeyPair(&keyPath, &publicKey, &error), qPrintable(error));
    QCOMPARE(keyPath, asGiven);
    // Hidden files are counted too, so exactly the private key and its .pub may be there.
    QCOMPARE(QDir(here.filePath(folder)).entryList(QDir::Files | QDir::Hidden).size(), 2);
    // Trimming drops the public key's trailing line break before it goes into authorized keys.
    QVERIFY(m_sshd.addAuthorizedKey(publicKey.trimmed()));

    // A refused start must not run ssh at all, so the number of recorded runs must stay the same.
    const int runsBefore = m_wrapper.recordedPids().size();
    SshTunnel tunnel;
    int localPort = 0;
    const bool up = startTunnel(tunnel, m_echo.serverPort(), &localPort, &error, nullptr, keyPath);
    if (refusal.isEmpty()) {
        QVERIFY2(up, qPrintable(error));
        QVERIFY(echoesThrough(localPort));
    } else {
        QVERIFY(!up);
        QCOMPARE(error, refusal);
        QCOMPARE(m_wrapper.recordedPids().size(), runsBefore);
    }
    // Called on both paths; on a refused start there is nothing to end.
    tunnel.stop();
    QVERIFY(!QFile::exists(QDir::current().filePath(QStringLiteral("pwned"))));
    QVERIFY(!QFile::exists(here.filePath(QStringLiteral("pwned"))));
}

void TestSshTunnel::refusedLogin()
{
    QString otherKey;
    const QString unknownKey = m_home.filePath(QStringLiteral("not_authorized"));
    QVERIFY(SshdFixture::generateKey(unknownKey, &otherKey));

    SshTunnel tunnel;
    QSignalSpy died(&tunnel, &SshTunnel::tunnelDied);
    // The odd starting value shows whether a failed start wrote to localPort.
    int localPort = -7;
    QString error;
    QElapsedTimer clock;
    clock.start();
    QVERIFY(!tunnel.start(m_sshd.host(), m_sshd.port(), m_sshd.user(), unknownKey, QStringLiteral("127.0.0.1"),
                          m_echo.serverPort(), &localPort, &error));
    QVERIFY2(clock.elapsed() >= 800, qPrintable(QString::number(clock.elapsed()))); // never cut short

    // Exactly one report comes during the failed start itself.
    QCOMPARE(died.count(), 1);
    const QString reason = died.at(0).at(0).toString();
    QVERIFY2(reason.startsWith(kExitedPrefix), qPrintable(reason));
    const QString stderrText = reason.mid(kExitedPrefix.size());
    QVERIFY2(stderrText.contains(QLatin1String("Permission denied")), qPrintable(stderrText));
    // The stderr part carries no trailing line break or blanks.
    QCOMPARE(stderrText, stderrText.trimmed());
    // The window puts its own "SSH tunnel failed: " before it: ssh's words alone.
    QCOMPARE(error, stderrText);
    QCOMPARE(localPort, -7);

    tunnel.stop(); // already ended: nothing more to report
    QCOMPARE(died.count(), 1);
}

void TestSshTunnel::startRefusals_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("expected");

    // If the injected text ever reached ssh as an option, its ProxyCommand would create this file.
    const QString marker = m_home.filePath(QStringLiteral("proxy-command-ran"));
    const QString injected = QStringLiteral("-oProxyCommand=touch ") + marker;
    QTest::newRow("host empty") << "" << "u" << "SSH host is empty.";
    QTest::newRow("host blanks") << " \t " << "u" << "SSH host is empty.";
    // An empty user is no refusal (see the "user blanks" row in arguments), so only the host check
    // decides here.
    QTest::newRow("host begins with dash") << injected << "" << "SSH host must not begin with '-'.";
    QTest::newRow("padded host begins with dash") << "  " + injected << "u" << "SSH host must not begin with '-'.";
    // The leading blank is trimmed before the dash check, so padding does not hide the dash.
    QTest::newRow("user begins with dash") << "127.0.0.1" << " " + injected << "SSH user must not begin with '-'.";
}

void TestSshTunnel::startRefusals()
{
    QFETCH(QString, host);
    QFETCH(QString, user);
    QFETCH(QString, expected);

    const int runsBefore = m_wrapper.recordedPids().size();
    SshTunnel tunnel;
    QSignalSpy died(&tunnel, &SshTunnel::tunnelDied);
    int localPort = -7;
    QString error;
    QVERIFY(!tunnel.start(host, m_sshd.port(), user, m_key, QStringLiteral("127.0.0.1"), 5900, &localPort, &error));
    QCOMPARE(error, expected);
    QCOMPARE(localPort, -7);
    // Refusals emit no tunnelDied, unlike a start where ssh cannot be run (sshNotFound).
    QCOMPARE(died.count(), 0);
    QCOMPARE(m_wrapper.recordedPids().size(), runsBefore);
    QVERIFY(!QFile::exists(m_home.filePath(QStringLiteral("proxy-command-ran"))));
    // Without an error text the result alone tells.
    QVERIFY(!tunnel.start(host, m_sshd.port(), user, m_key, QStringLiteral("127.0.0.1"), 5900, &localPort, nullptr));
}

void TestSshTunnel::sshNotFound()
{
    QTemporaryDir emptyBin;
    // Only an empty folder on PATH, so no ssh can be found; init restores PATH for the next test.
    qputenv("PATH", emptyBin.path().toLocal8Bit());
    SshTunnel tunnel;
    QSignalSpy died(&tunnel, &SshTunnel::tunnelDied);
    int localPort = -7;
    QString error;
    QVERIFY(!startTunnel(tunnel, 5900, &localPort, &error));

    const QString prefix = QStringLiteral("Failed to start ssh: ");
    QVERIFY2(error.startsWith(prefix) && error.size() > prefix.size(), qPrintable(error));
    QCOMPARE(died.count(), 1);
    // The same cause reaches tunnelDied under another prefix: "Failed to start ssh: X" goes with
    // "SSH process error: X".
    QCOMPARE(died.at(0).at(0).toString(), QStringLiteral("SSH process error: ") + error.mid(prefix.size()));
    QCOMPARE(localPort, -7);
}

void TestSshTunnel::stop_data()
{
    QTest::addColumn<bool>("ignoresTerm");
    QTest::newRow("ends on request") << false;
    QTest::newRow("ignores the request") << true;
}

void TestSshTunnel::stop()
{
    QFETCH(bool, ignoresTerm);
    const SshdFixture::SshWrapper &wrapper = ignoresTerm ? m_ignoreTermWrapper : m_wrapper;
    usePath(wrapper.binDir);

    SshTunnel tunnel;
    QSignalSpy died(&tunnel, &SshTunnel::tunnelDied);
    int localPort = 0;
    QString error;
    QVERIFY2(startTunnel(tunnel, m_echo.serverPort(), &localPort, &error), qPrintable(error));
    // The wrapper records each run's pid, so the last one is the ssh this start launched.
    const qint64 pid = wrapper.recordedPids().last();
    QVERIFY(!processGone(pid));
    // ssh listens on the forward before it takes over SIGTERM in its session loop; a stop
    // in between ends it by the signal itself, a crash. Carried data shows it in the loop.
    QVERIFY(echoesThrough(localPort));

    QElapsedTimer clock;
    clock.start();
    tunnel.stop();
    const qint64 took = clock.elapsed();
    // Checked right after stop returns, so stop must wait for the process to end.
    QVERIFY(processGone(pid));

    const QStringList reasons = [&] {
        QStringList texts;
        for (const QList<QVariant> &args : std::as_const(died))
            texts << args.at(0).toString();
        return texts;
    }();
    if (ignoresTerm) {
        // Killed after the grace period: the crash report, then the end.
        QVERIFY2(took >= 900, qPrintable(QString::number(took)));
        QCOMPARE(reasons.size(), 2);
        QVERIFY2(reasons[0].startsWith(QLatin1String("SSH process error: ")), qPrintable(reasons[0]));
        QVERIFY2(isExitReport(reasons[1]), qPrintable(reasons[1]));
    } else {
        QVERIFY2(reasons.size() == 1, qPrintable(reasons.join(QStringLiteral(" | ")) + QStringLiteral(" after %1 ms").arg(took)));
        QVERIFY2(isExitReport(reasons[0]), qPrintable(reasons[0]));
    }
    // Once ssh is gone the local port no longer carries data.
    QVERIFY(!echoesThrough(localPort));
    tunnel.stop();
    // A second stop after the end adds no report.
    QCOMPARE(died.count(), reasons.size());
}

void TestSshTunnel::stopWhenIdle()
{
    SshTunnel tunnel;
    QSignalSpy died(&tunnel, &SshTunnel::tunnelDied);
    // Stopping a tunnel that never started, even twice, reports nothing.
    tunnel.stop();
    tunnel.stop();
    QCOMPARE(died.count(), 0);
}

void TestSshTunnel::restartWhileUp()
{
    QStringList reasons;
    SshTunnel tunnel; // after what its reports write to: a failed check leaves it running
    connect(&tunnel, &SshTunnel::tunnelDied, this, [&](const QString &reason) { reasons << reason; });

    int firstPort = 0;
    int secondPort = 0;
    QString error;
    QVERIFY2(startTunnel(tunnel, m_echo.serverPort(), &firstPort, &error), qPrintable(error));
    const qint64 firstPid = m_wrapper.recordedPids().last();
    // Without this wait, the restart could hit ssh before its session loop.
    QVERIFY(echoesThrough(firstPort)); // ssh past its forward's set-up: see stop()

    QVERIFY2(startTunnel(tunnel, m_echo.serverPort(), &secondPort, &error), qPrintable(error));
    const QList<qint64> pids = m_wrapper.recordedPids();
    // The run just before the newest must be the first ssh, so no other ssh ran in between; with
    // fewer than two runs, 0 never matches.
    QCOMPARE(pids.size() >= 2 ? pids[pids.size() - 2] : 0, firstPid);
    QVERIFY(processGone(firstPid));
    QCOMPARE(reasons.size(), 1); // the old one, reported before the new one started
    QVERIFY2(isExitReport(reasons[0]), qPrintable(reasons[0]));
    // The new command line carries the new local port.
    QVERIFY(m_wrapper.recordedArgs().contains(QStringLiteral("127.0.0.1:%1:127.0.0.1:%2").arg(secondPort).arg(m_echo.serverPort())));
    QVERIFY(echoesThrough(secondPort));

    // A refused start still ends the running tunnel first.
    const qint64 secondPid = pids.last();
    int untouched = -7;
    // The blank host is refused, yet the second report and the dead pid show the running tunnel
    // ended first.
    QVERIFY(!tunnel.start(QStringLiteral("  "), 22, QString(), QString(), QStringLiteral("127.0.0.1"), 5900,
                          &untouched, &error));
    QCOMPARE(error, QStringLiteral("SSH host is empty."));
    QCOMPARE(reasons.size(), 2);
    QVERIFY(processGone(secondPid));
    QCOMPARE(untouched, -7);
}

void TestSshTunnel::diesAfterStart()
{
    // A private server, so stopping it mid-session leaves m_sshd to the other tests.
    SshdFixture ownServer;
    QString why;
    MORVIX_REQUIRE_PEER(ownServer.start(&why), why);
    QVERIFY(ownServer.addAuthorizedKey(m_publicKey));
    // ssh must trust both servers' host keys under their own ports.
    QVERIFY(m_sshd.writeKnownHosts(m_home.path(), {m_sshd.knownHostsLine(), ownServer.knownHostsLine()}));

    SshTunnel tunnel;
    QSignalSpy died(&tunnel, &SshTunnel::tunnelDied);
    int localPort = 0;
    QString error;
    QVERIFY2(startTunnel(tunnel, m_echo.serverPort(), &localPort, &error, &ownServer), qPrintable(error));
    QCOMPARE(died.count(), 0);

    // Ending the server ends ssh's session; the report comes later, from the event loop, so the
    // test waits up to 10 s.
    ownServer.stop();
    QVERIFY(died.wait(10000));
    QCOMPARE(died.count(), 1);
    QVERIFY2(isExitReport(died.at(0).at(0).toString()), qPrintable(died.at(0).at(0).toString()));
    tunnel.stop(); // ended by itself: nothing more to report
    QCOMPARE(died.count(), 1);
}

void TestSshTunnel::slowLine_data()
{
    QTest::addColumn<DelayRelay::Mode>("mode");
    QTest::addColumn<QString>("failure"); // empty: the tunnel comes up; %1 the local port
    QTest::newRow("100 ms each way") << DelayRelay::Mode::Relay << QString();
    QTest::newRow("login stalls after the greeting")
        << DelayRelay::Mode::StallAfterGreeting << QStringLiteral("SSH tunnel did not open 127.0.0.1:%1 within 3 s.");
}

// Over a line with a long round trip ssh binds the forward only well after 800 ms; the
// start waits for it, and for a login that never ends no longer than its bound.
void TestSshTunnel::slowLine()
{
    QFETCH(DelayRelay::Mode, mode);
    QFETCH(QString, failure);
    // Adds 100 ms each way on the path to sshd.
    DelayRelay relay(m_sshd.host(), quint16(m_sshd.port()), 100, mode);
    QString why;
    QVERIFY2(relay.start(&why), qPrintable(why));
    QVERIFY(trustRelay(relay));
    const int connectMs = SshSession::connectTimeoutMs();
    const int ioMs = SshSession::ioTimeoutMs();
    // The 3 s connect bound is the limit a stalled login must not exceed.
    SshSession::setTimeouts(3000, ioMs);

    SshTunnel tunnel;
    QSignalSpy died(&tunnel, &SshTunnel::tunnelDied);
    int localPort = -7;
    QString error;
    QElapsedTimer clock;
    clock.start();
    const bool up = tunnel.start(m_sshd.host(), relay.port(), m_sshd.user(), m_key, QStringLiteral("127.0.0.1"),
                                 m_echo.serverPort(), &localPort, &error);
    const qint64 took = clock.elapsed();
    // Restored before any check, so a failing check cannot leave the 3 s bound in place for later
    // tests.
    SshSession::setTimeouts(connectMs, ioMs);
    const qint64 sshPid = m_wrapper.recordedPids().last();

    if (failure.isEmpty()) {
        QVERIFY2(up, qPrintable(error));
        QVERIFY(echoesThrough(localPort)); // at once: no second try
        QCOMPARE(died.count(), 0);
        QVERIFY(!processGone(sshPid));
    } else {
        QVERIFY(!up);
        const QString forward = m_wrapper.recordedArgs().value(m_wrapper.recordedArgs().indexOf("-L") + 1);
        QCOMPARE(error, failure.arg(forward.section(QLatin1Char(':'), -3, -3)));
        QCOMPARE(localPort, -7);
        // The 800 ms settling, then the 3 s bound; generous room for a loaded machine.
        QVERIFY2(took >= 3800 && took < 3800 + 4000, qPrintable(QString::number(took)));
        // A start that gives up must not leave ssh running.
        QVERIFY(processGone(sshPid));
        QVERIFY(died.count() >= 1); // the stop that ended it
    }
}

// "~/" is the home folder for the key set-up, for ssh and for the SFTP session alike.
void TestSshTunnel::homeRelativeKeyPath()
{
    const QString typed = QStringLiteral(" ~/keys/tilde_key ");
    const QString inHome = m_home.filePath(QStringLiteral("keys/tilde_key"));
    // rmdir removes only an empty folder; clearing a leftover "~" here makes the later check
    // reflect this run alone.
    QDir().rmdir(QDir::current().filePath(QStringLiteral("~")));
    QString keyPath = typed;
    QString publicKey;
    QString error;
    QVERIFY2(ensureKeyPair(&keyPath, &publicKey, &error), qPrintable(error));
    // The blanks are trimmed and "~/" resolves against HOME, which initTestCase pointed at m_home.
    QCOMPARE(keyPath, inHome);
    QVERIFY(QFile::exists(inHome + QStringLiteral(".pub")));
    QVERIFY(!QFile::exists(QDir::current().filePath(QStringLiteral("~"))));
    QVERIFY(m_sshd.addAuthorizedKey(publicKey.trimmed()));
    // Writes the default known_hosts lines before ssh connects.
    QVERIFY(m_sshd.writeKnownHosts(m_home.path()));

    SshTunnel tunnel;
    int localPort = 0;
    // The typed form, blanks and "~" included, goes to the tunnel; the check below expects the
    // resolved path after "-i".
    QVERIFY2(startTunnel(tunnel, m_echo.serverPort(), &localPort, &error, nullptr, typed), qPrintable(error));
    const QStringList args = m_wrapper.recordedArgs();
    QCOMPARE(args.value(args.indexOf(QStringLiteral("-i")) + 1), inHome);
    QVERIFY(echoesThrough(localPort));

    // Key only, no password: the session logs in with the file under the home folder.
    SshSession session;
    // An empty password, so only the resolved key file can log the session in.
    QVERIFY2(session.open(SshSession::Params::make(m_sshd.host(), m_sshd.port(), m_sshd.user(), typed, QString()),
                          SshSession::Texts(), &error)
                 && session.authenticate(&error),
             qPrintable(error));
}

// x11vnc takes one client at a time. Over a distant line the start must not have used that
// slot by connecting through the forward: each session gets the greeting and the security
// types, not "denying additional client".
void TestSshTunnel::singleClientServerOverSlowLine()
{
    // 200 ms each way, so the forward binds seconds after ssh starts.
    DelayRelay relay(m_sshd.host(), quint16(m_sshd.port()), 200);
    QString why;
    QVERIFY2(relay.start(&why), qPrintable(why));
    QVERIFY(trustRelay(relay));

    for (int session = 0; session < 3; ++session) {
        X11vncServer x11vnc; // it ends with its first client
        MORVIX_REQUIRE_PEER(x11vnc.start(&why), why);
        SshTunnel tunnel;
        int localPort = 0;
        QString error;
        QVERIFY2(tunnel.start(m_sshd.host(), relay.port(), m_sshd.user(), m_key, QStringLiteral("127.0.0.1"),
                              x11vnc.port(), &localPort, &error),
                 qPrintable(error));
        QTcpSocket rfb;
        rfb.connectToHost(QHostAddress::LocalHost, quint16(localPort));
        QByteArray received;
        // Waits up to 15 s for size bytes or a closed socket; on timeout it keeps what arrived, so
        // the compare shows it.
        const auto receive = [&](int size) {
            const auto arrived = [&] {
                received += rfb.readAll();
                return received.size() >= size || rfb.state() == QAbstractSocket::UnconnectedState;
            };
            if (!QTest::qWaitFor(arrived, 15000))
                received += rfb.readAll();
        };
        // The server's 12-byte version line comes first.
        receive(12);
        QCOMPARE(received, QByteArray("RFB 003.008\n"));
        // Answering with the same version makes the server send its list of security types.
        rfb.write("RFB 003.008\n");
        received.clear();
        receive(2);
        QCOMPARE(received, QByteArray("\x01\x01", 2)); // one type: None
        rfb.abort();
        // The tunnel ends before the next round starts a new server.
        tunnel.stop();
    }
}

void TestSshTunnel::portTakenByAnotherProgram_data()
{
    QTest::addColumn<QString>("thiefAddress");
    QTest::newRow("on 127.0.0.1") << "127.0.0.1";
    QTest::newRow("on every address") << "0.0.0.0";
}

// The port number stands in ssh's command line, for every local program to read, seconds
// before ssh can bind it over a slow line. A program that takes it first must not get the
// session: the start fails and says so, or the session reaches the real server.
void TestSshTunnel::portTakenByAnotherProgram()
{
    QFETCH(QString, thiefAddress);
    DelayRelay relay(m_sshd.host(), quint16(m_sshd.port()), 200);
    QString why;
    QVERIFY2(relay.start(&why), qPrintable(why));
    QVERIFY(trustRelay(relay));

    QProcess thief;
    // From its output, the helper says "watching" when ready, "took <port>" for a port it holds
    // and "client <port>" for a connection it received.
    thief.start(QStringLiteral("python3"),
                {QStringLiteral(MORVIX_SOURCE_DIR "/tests/ssh/portthief.py"), thiefAddress});
    // Ends the helper on every exit path, a failed check included.
    auto endThief = qScopeGuard([&] {
        thief.kill();
        thief.waitForFinished(5000);
    });
    QByteArray said;
    const auto thiefSays = [&](const QByteArray &line) {
        // Collects stdout until the whole line appears or the helper exits, at most 15 s; the line
        // must then be present.
        return QTest::qWaitFor([&] {
            said += thief.readAllStandardOutput();
            return said.contains(line + '\n') || thief.state() == QProcess::NotRunning;
        }, 15000) && said.contains(line + '\n');
    };
    QVERIFY2(thiefSays("watching"), thief.readAllStandardError().constData());

    for (int run = 0; run < 3; ++run) {
        SshTunnel tunnel;
        int localPort = -7;
        QString error;
        const bool up = tunnel.start(m_sshd.host(), relay.port(), m_sshd.user(), m_key, QStringLiteral("127.0.0.1"),
                                     m_echo.serverPort(), &localPort, &error);
        const QStringList args = m_wrapper.recordedArgs();
        // The local port as it stands in ssh's command line, the third field from the end of the
        // forward.
        const QString port = args.value(args.indexOf(QStringLiteral("-L")) + 1).section(QLatin1Char(':'), -3, -3);
        const QByteArray took = "took " + port.toLatin1();
        said += thief.readAllStandardOutput();
        if (up) {
            QVERIFY(echoesThrough(localPort));
        } else {
            // Only a port the other program really holds may be the reason.
            QVERIFY2(said.contains(took + '\n'), said.constData());
            const QString lead = QStringLiteral("Local port 127.0.0.1:%1 is held by another program; "
                                                "ssh could not listen on it. ").arg(port);
            QVERIFY2(error.startsWith(lead), qPrintable(error));
            QVERIFY2(error.contains(QLatin1String("Address already in use")), qPrintable(error));
            QCOMPARE(localPort, -7);
        }
        // The ssh process must have ended exactly when the start failed, and still run when it
        // succeeded.
        QVERIFY(processEnded(m_wrapper.recordedPids().last()) != up);
        tunnel.stop();
        said += thief.readAllStandardOutput();
        // No connection of this run may have reached the helper on that port.
        QVERIFY2(!said.contains("client " + port.toLatin1()), said.constData());
    }
}

// Killed in the middle of a tunnelled session, the program takes its ssh with it: nothing
// is left listening on the local port for whoever comes next.
void TestSshTunnel::sshEndsWithTheProgram()
{
    QProcess driver;
    // A helper program next to the test binary; it prints "up <port>" once its tunnel stands.
    driver.start(QCoreApplication::applicationDirPath() + QStringLiteral("/tunneldriver"),
                 {m_sshd.host(), QString::number(m_sshd.port()), m_sshd.user(), m_key,
                  QString::number(m_echo.serverPort())});
    QByteArray said;
    QVERIFY(QTest::qWaitFor([&] {
        said += driver.readAllStandardOutput();
        return said.endsWith('\n') || driver.state() == QProcess::NotRunning;
    }, 20000));
    QVERIFY2(said.startsWith("up "), (said + driver.readAllStandardError()).constData());
    // The digits after "up " give the local port.
    const int localPort = said.mid(3).trimmed().toInt();
    const qint64 sshPid = m_wrapper.recordedPids().last();
    QVERIFY(echoesThrough(localPort));

    // SIGKILL leaves the driver no chance to stop its ssh itself.
    QVERIFY(::kill(pid_t(driver.processId()), SIGKILL) == 0);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(driver.waitForFinished(5000));
    QVERIFY(QTest::qWaitFor([&] { return processEnded(sshPid); }, 3000));
    // ssh's end must follow within 1 s of the kill.
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(!acceptsConnections(QHostAddress::LocalHost, localPort));
}

// Many users share their connections to a host through a master ssh that stays after its
// last client (ControlMaster, ControlPersist). The tunnel's forward must still be its own
// ssh's: it comes up, and nothing of it is left once the tunnel ends.
void TestSshTunnel::sharedConnectionsInConfig()
{
    // The wrapper mode named SharedConnections; the test expects its master sockets to appear as
    // cm-* files in the wrapper folder.
    const SshdFixture::SshWrapper wrapper =
        m_sshd.writeSshWrapper(m_home.path(), SshdFixture::WrapperMode::SharedConnections);
    usePath(wrapper.binDir);
    // Master sockets are not regular files, so the listing needs QDir::System.
    const auto masters = [&] { return QDir(wrapper.binDir).entryList({QStringLiteral("cm-*")}, QDir::System); };
    // Asks each master left over to exit, by its absolute path so the wrapper on PATH is bypassed,
    // with an empty config; "x" fills the destination ssh requires.
    auto endMasters = qScopeGuard([&] {
        for (const QString &socket : masters())
            QProcess::execute(QStringLiteral("/usr/bin/ssh"),
                              {QStringLiteral("-S"), wrapper.binDir + QLatin1Char('/') + socket, QStringLiteral("-O"),
                               QStringLiteral("exit"), QStringLiteral("-F"), QStringLiteral("/dev/null"),
                               QStringLiteral("x")});
    });
    const int connectMs = SshSession::connectTimeoutMs();
    const int ioMs = SshSession::ioTimeoutMs();
    // The shorter connect bound keeps a forward that never comes up from holding the test long;
    // the guard puts the old values back on every exit path.
    SshSession::setTimeouts(3000, ioMs);
    auto restoreTimeouts = qScopeGuard([&] { SshSession::setTimeouts(connectMs, ioMs); });

    SshTunnel tunnel;
    int localPort = 0;
    QString error;
    QVERIFY2(startTunnel(tunnel, m_echo.serverPort(), &localPort, &error), qPrintable(error));
    QVERIFY(echoesThrough(localPort));
    tunnel.stop();
    QVERIFY(!acceptsConnections(QHostAddress::LocalHost, localPort));
    // No master socket may outlive the tunnel.
    QCOMPARE(masters(), QStringList());
}

QTEST_GUILESS_MAIN(TestSshTunnel)
#include "tst_sshtunnel.moc"
