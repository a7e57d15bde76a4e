// The SSH session set-up both SFTP workers share: login, the host-key check as OpenSSH
// judges the same known_hosts, set-up failures, time-outs and balanced starts.
#include "sftplistworker.h"
#include "sftptestbed.h"
#include "sftptransferworker.h"
#include "silentserver.h"
#include "socketlayer.h"
#include "testenv.h"
#include "waituntil.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QRegularExpression>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The lines of the connections that this part of the log opens: a connection of an earlier
// check may still log its close after the part began.
QString linesOfNewConnections(const QString &log)
{
    // Each match captures the client port of a connection opened within this slice of the log.
    static const QRegularExpression opened(QStringLiteral("Connection from \\S+ port (\\d+)"));
    QStringList ports;
    for (auto it = opened.globalMatch(log); it.hasNext();)
        ports << it.next().captured(1);
    QStringList own;
    for (const QString &line : log.split(QLatin1Char('\n'))) {
        for (const QString &port : std::as_const(ports)) {
            // The port must be followed by a blank or end the line, so port 5123 does not claim a
            // line about port 51234.
            if (line.contains(QLatin1String("port ") + port + QLatin1Char(' '))
                || line.endsWith(QLatin1String("port ") + port)) {
                own << line;
                break;
            }
        }
    }
    // Lines of connections opened before the slice began are dropped, so their late close messages
    // cannot count as this check's login attempts.
    return own.join(QLatin1Char('\n'));
}

// Markers sshd logs (LogLevel VERBOSE) once a client offers a key or a password.
bool logShowsAuthentication(const QString &log)
{
    // A single marker anywhere in the text is enough to count as a login attempt.
    static const QStringList markers = {QStringLiteral("Accepted "), QStringLiteral("Failed "),
                                        QStringLiteral("Postponed "),
                                        QStringLiteral("authenticating user")};
    for (const QString &m : markers) {
        if (log.contains(m))
            return true;
    }
    return false;
}

// A listener of 127.0.0.1 whose queue of unaccepted connections is full: the kernel lets
// further connection attempts hang, unanswered.
class FullListener
{
public:
    // Binding to port 0 lets the kernel choose a port, which getsockname reads back. On any
    // failure m_port stays 0, which silentServer checks before using the listener.
    FullListener()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), length) != 0
            || ::listen(m_listener, 0) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        // With a backlog of 0, the two non-blocking fillers occupy the queue; they are never
        // accepted, so a later connect to this port hangs.
        m_port = ntohs(address.sin_port);
        for (int &filler : m_fillers) {
            filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            ::connect(filler, reinterpret_cast<sockaddr *>(&address), length);
        }
    }
    // Closes the fillers and the listener; the port stays held for as long as this object lives.
    ~FullListener()
    {
        for (int fd : m_fillers)
            ::close(fd);
        ::close(m_listener);
    }
    quint16 port() const { return m_port; }

private:
    int m_listener = -1;
    // Filler sockets that are connected but never accepted.
    int m_fillers[2] = {-1, -1};
    quint16 m_port = 0;
};

} // namespace

class TestSftpSession : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void login_data();
    void login();
    void hostKeyVerdict_data();
    void hostKeyVerdict();
    void knownHostsLayout_data();
    void knownHostsLayout();
    void setupFailure_data();
    void setupFailure();
    void silentServer_data();
    void silentServer();
    void startsStayBalanced();

private:
    // OpenSSH's own verdict on the server's host key with this known_hosts.
    bool opensshAccepts(const QString &host, bool *finished);
    // Lists with the known_hosts in place: refused as given, or accepted when refusal is
    // empty, and in agreement with OpenSSH either way.
    void verifyVerdict(const QString &host, QString refusal);
    // sshd's log from a character offset taken earlier, so each check reads only what was logged
    // since its own start.
    QString logSince(int offset) { return bed.sshd().log().mid(offset); }

    // The server offers these two host-key types; hostKeyVerdict_data treats ecdsa as offered and
    // rsa as not.
    SftpTestbed bed{{QStringLiteral("ed25519"), QStringLiteral("ecdsa")}};
    bool up = false;
    QString why;
    // A generated key that is never authorized, so the server refuses it.
    QString wrongKey;
    QString encryptedKey;
    QString keyWithoutPub;
};

void TestSftpSession::initTestCase()
{
    // On failure the extra keys are not made; each test then checks up before doing anything.
    up = bed.start(&why);
    if (!up)
        return;
    wrongKey = bed.home() + QStringLiteral("/id_wrong");
    QVERIFY(SshdFixture::generateKey(wrongKey, nullptr));
    // The authorized key without its ".pub": libssh2 derives the public half itself.
    keyWithoutPub = bed.home() + QStringLiteral("/id_nopub");
    // Only the private file is copied, so no .pub lies beside it.
    QVERIFY(QFile::copy(bed.keyPath(), keyWithoutPub));
    // An encrypted key in PEM form, not authorized: only the password can let us in.
    encryptedKey = bed.home() + QStringLiteral("/id_encrypted");
    // ssh-keygen writes an RSA key in PEM form under a passphrase the worker is never given, so
    // this key alone cannot log in.
    QProcess keygen;
    keygen.start(QStringLiteral("ssh-keygen"),
                 {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("rsa"),
                  QStringLiteral("-b"), QStringLiteral("2048"), QStringLiteral("-m"),
                  QStringLiteral("PEM"), QStringLiteral("-N"), QStringLiteral("secret"),
                  QStringLiteral("-f"), encryptedKey});
    // Key generation may take time; a run that does not finish or exits non-zero fails the whole
    // test case here.
    QVERIFY(keygen.waitForFinished(30000));
    QCOMPARE(keygen.exitCode(), 0);
}

void TestSftpSession::cleanup()
{
    // Undoes silentServer's short time-outs and resets known_hosts to the single [host]:port line,
    // so host-key rows cannot affect later tests.
    SshSession::setTimeouts(15000, 30000);
    bed.writeKnownHosts({bed.sshd().knownHostsLine(QStringLiteral("ed25519"))});
    // Every worker of a test is gone by now, so every start it made must have been ended.
    QCOMPARE(SocketLayer::activeStarts(), 0);
    QCOMPARE(SshSession::activeLibraryStarts(), 0);
}

void TestSftpSession::login_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("logged");
    // The right password comes from the environment when it is set there.
    const QString right = qEnvironmentVariable("MORVIX_TEST_SSH_PASSWORD", QStringLiteral("morvix-test-pw"));
    const QString failed = QStringLiteral("SFTP browse: Auth failed");
    QTest::newRow("key only") << "good" << QString() << QString() << "Accepted publickey";
    QTest::newRow("key without .pub file") << "nopub" << QString() << QString() << "Accepted publickey";
    QTest::newRow("wrong key, then password") << "wrong" << right << QString() << "Accepted password";
    QTest::newRow("encrypted key, then password") << "encrypted" << right << QString() << "Accepted password";
    QTest::newRow("password only") << QString() << right << QString() << "Accepted password";
    QTest::newRow("wrong key, wrong password") << "wrong" << "nope" << failed << "Failed password";
    // A leading blank makes the password wrong, so it must be sent as typed.
    QTest::newRow("password is not trimmed") << QString() << QString(QStringLiteral(" ") + right) << failed
                                             << "Failed password";
    // With neither key nor password nothing is offered, so sshd logs no authentication line to
    // look for.
    QTest::newRow("neither") << QString() << QString() << failed << QString();
}

void TestSftpSession::login()
{
    MORVIX_REQUIRE_PEER(up, why);
    QFETCH(QString, key);
    QFETCH(QString, password);
    QFETCH(QString, error);
    QFETCH(QString, logged);
    const QMap<QString, QString> keys = {{QStringLiteral("good"), bed.keyPath()},
                                         {QStringLiteral("nopub"), keyWithoutPub},
                                         {QStringLiteral("wrong"), wrongKey},
                                         {QStringLiteral("encrypted"), encryptedKey}};
    // Log offset before the connection, so only this row's lines are searched.
    const int logStart = int(bed.sshd().log().size());

    WorkerThread<SftpListWorker> t;
    t.worker->setConnection(bed.sshd().host(), bed.sshd().port(), bed.sshd().user(),
                            keys.value(key), password);
    const ListOutcome out = listOnce(t.worker, bed.remoteDir());
    QVERIFY(out.answered);
    QCOMPARE(out.error, error);
    QCOMPARE(out.ok, error.isEmpty());
    // sshd writes its log on its own, so the expected line is waited for, up to 5 s.
    if (!logged.isEmpty())
        QVERIFY2(TestEnv::waitUntil([&] { return logSince(logStart).contains(logged); }, 5000),
                 qPrintable(logSince(logStart)));
}

// Runs the system ssh with no config file, only the test's known_hosts and strict checking, and
// every login method off. The run always ends without a login, so only its stderr text tells a
// host-key refusal from a plain authentication failure.
bool TestSftpSession::opensshAccepts(const QString &host, bool *finished)
{
    QProcess ssh;
    ssh.start(QStringLiteral("/usr/bin/ssh"),
              {QStringLiteral("-F"), QStringLiteral("/dev/null"),
               QStringLiteral("-o"), QStringLiteral("UserKnownHostsFile=") + bed.home() + QStringLiteral("/.ssh/known_hosts"),
               QStringLiteral("-o"), QStringLiteral("GlobalKnownHostsFile=/dev/null"),
               QStringLiteral("-o"), QStringLiteral("StrictHostKeyChecking=yes"),
               QStringLiteral("-o"), QStringLiteral("BatchMode=yes"),
               QStringLiteral("-o"), QStringLiteral("PubkeyAuthentication=no"),
               QStringLiteral("-o"), QStringLiteral("PasswordAuthentication=no"),
               QStringLiteral("-o"), QStringLiteral("KbdInteractiveAuthentication=no"),
               QStringLiteral("-o"), QStringLiteral("ConnectTimeout=20"),
               QStringLiteral("-p"), QString::number(bed.sshd().port()),
               bed.sshd().user() + QLatin1Char('@') + host, QStringLiteral("true")});
    *finished = ssh.waitForFinished(30000);
    // A run that exceeds 30 s is killed and reported through finished, so a hanging ssh cannot
    // stall the test.
    if (!*finished) {
        ssh.kill();
        ssh.waitForFinished();
    }
    return !ssh.readAllStandardError().contains("Host key verification failed");
}

void TestSftpSession::hostKeyVerdict_data()
{
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("refusal"); // empty: accepted
    const SshdFixture &s = bed.sshd();
    const QString ed = QStringLiteral("ed25519");
    const QString ecdsa = QStringLiteral("ecdsa");
    // The name as the worker reports it in refusals: the address in brackets with the non-standard
    // port.
    const QString name = QStringLiteral("[127.0.0.1]:%1").arg(s.port());
    const QString unknown = QStringLiteral("SFTP browse: Host key unknown: %1 is not in known_hosts").arg(name);
    const QString changed = QStringLiteral("SFTP browse: Host key changed: %1 differs from known_hosts").arg(name);
    const QString ip = QStringLiteral("127.0.0.1");
    const QString plain = ip + QLatin1Char(' ') + s.hostPublicKey(ed);
    // Drops the host field of a wrong-key line and puts the bare address in front of it.
    const QString plainChanged = ip + QLatin1Char(' ') + s.changedKnownHostsLine(ed).section(QLatin1Char(' '), 1);
    QTest::newRow("[host]:port entry") << QStringList{s.knownHostsLine(ed)} << ip << QString();
    QTest::newRow("hashed entry") << QStringList{s.hashedKnownHostsLine(ed)} << ip << QString();
    QTest::newRow("hashed entry of the other type only") << QStringList{s.hashedKnownHostsLine(ecdsa)} << ip << QString();
    QTest::newRow("other type only, offered by the server") << QStringList{s.knownHostsLine(ecdsa)} << ip << QString();
    // An rsa entry for a server that offers no rsa key counts as unknown, not changed.
    QTest::newRow("other type only, not offered") << QStringList{s.changedKnownHostsLine(QStringLiteral("rsa"))} << ip << unknown;
    QTest::newRow("plain host entry") << QStringList{plain} << ip << QString();
    // A plain-address entry with a wrong key reads as unknown rather than changed.
    QTest::newRow("plain host entry, changed key") << QStringList{plainChanged} << ip << unknown;
    // A wrong [host]:port entry is reported as changed even though a right plain entry follows.
    QTest::newRow("changed [host]:port entry, right plain one") << QStringList{s.changedKnownHostsLine(ed), plain} << ip << changed;
    QTest::newRow("changed key") << QStringList{s.changedKnownHostsLine(ed)} << ip << changed;
    QTest::newRow("changed key, other type right") << QStringList{s.changedKnownHostsLine(ed), s.knownHostsLine(ecdsa)} << ip << changed;
    // Host names are matched regardless of case; refusals use the lower-case form.
    QTest::newRow("host name in another case")
        << QStringList{QStringLiteral("[localhost]:%1 ").arg(s.port()) + s.hostPublicKey(ed)}
        << QStringLiteral("LocalHost") << QString();
    QTest::newRow("unreadable line before the entry")
        << QStringList{QStringLiteral("this is no entry"), s.knownHostsLine(ed)} << ip << QString();
    QTest::newRow("empty file") << QStringList{} << ip << unknown;
    // A marker row: hostKeyVerdict deletes the file instead of writing this line.
    QTest::newRow("no file") << QStringList{QStringLiteral("<none>")} << ip << unknown;
}

// Refused servers are refused before any key or password is offered to them.
void TestSftpSession::hostKeyVerdict()
{
    MORVIX_REQUIRE_PEER(up, why);
    QFETCH(QStringList, lines);
    QFETCH(QString, host);
    QFETCH(QString, refusal);
    const QString knownHosts = bed.home() + QStringLiteral("/.ssh/known_hosts");
    if (lines == QStringList{QStringLiteral("<none>")})
        QFile::remove(knownHosts);
    else
        QVERIFY(bed.writeKnownHosts(lines));
    verifyVerdict(host, refusal);
}

void TestSftpSession::knownHostsLayout_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("host");
    // In knownHostsLayout, %1 becomes the lower-cased [host]:port name.
    QTest::addColumn<QString>("refusal"); // empty: accepted; "%1": the name looked up
    const SshdFixture &s = bed.sshd();
    const QByteArray line = s.knownHostsLine(QStringLiteral("ed25519")).toUtf8();
    const QByteArray key = s.hostPublicKey(QStringLiteral("ed25519")).toUtf8();
    const QByteArray port = QByteArray::number(s.port());
    const QByteArray comment = "# the test's own entries";
    const QString unknown = QStringLiteral("SFTP browse: Host key unknown: %1 is not in known_hosts");
    const QString revoked = QStringLiteral("SFTP browse: Host key revoked: %1 offers a key known_hosts marks @revoked");
    QTest::newRow("no line break at the end") << line << "127.0.0.1" << QString();
    // Lines end in CR LF; the comment line comes before the entry.
    QTest::newRow("CRLF line breaks") << comment + "\r\n" + line + "\r\n" << "127.0.0.1" << QString();
    QTest::newRow("CRLF, no line break at the end") << comment + "\r\n" + line << "127.0.0.1" << QString();
    QTest::newRow("upper-case name in the file") << "[LOCALHOST]:" + port + " " + key + "\n" << "localhost" << QString();
    QTest::newRow("upper-case name typed and in the file") << "[LocalHost]:" + port + " " + key + "\n" << "LOCALHOST"
                                                           << QString();
    QTest::newRow("upper-case name in a list of names")
        << "[other]:" + port + ",[LOCALHOST]:" + port + " " + key + "\n" << "localhost" << QString();
    QTest::newRow("unparsable line, then the entry without line break")
        << "[127.0.0.1]:" + port + " ssh-ed25519 not-base64!\n" + line << "127.0.0.1" << QString();
    QTest::newRow("blanks and tabs around the entry") << " \t" + line + " \t\n" << "127.0.0.1" << QString();
    // @revoked with * applies to every host, so the key is refused even though a normal line lists
    // it.
    QTest::newRow("revoked key, listed as well") << "@revoked * " + key + "\n" + line + "\n" << "127.0.0.1" << revoked;
    // Only a different key is revoked, so the server's own key stays accepted.
    QTest::newRow("another key revoked") << "@revoked * " + s.changedKnownHostsLine().section(QLatin1Char(' '), 1).toUtf8()
                                                        + "\n" + line + "\n"
                                                 << "127.0.0.1" << QString();
    // A key listed only as a certificate authority does not count as a known host key.
    QTest::newRow("key only as a certificate authority") << "@cert-authority * " + key + "\n" << "127.0.0.1" << unknown;
}

// How the file is laid out must not change the verdict: line endings, case, odd lines.
void TestSftpSession::knownHostsLayout()
{
    MORVIX_REQUIRE_PEER(up, why);
    QFETCH(QByteArray, file);
    QFETCH(QString, host);
    QFETCH(QString, refusal);
    QFile knownHosts(bed.home() + QStringLiteral("/.ssh/known_hosts"));
    // The raw bytes are written as given, so line endings and blanks reach the file unchanged.
    QVERIFY(knownHosts.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(knownHosts.write(file), file.size());
    knownHosts.close();
    // Refusals name the host lower-cased, as typed in with brackets and the port.
    const QString name = QStringLiteral("[%1]:%2").arg(host.toLower()).arg(bed.sshd().port());
    verifyVerdict(host, refusal.isEmpty() ? refusal : refusal.arg(name));
}

void TestSftpSession::verifyVerdict(const QString &host, QString refusal)
{
    // Log offset before connecting, so only this attempt's lines are checked for logins.
    const int logStart = int(bed.sshd().log().size());
    WorkerThread<SftpListWorker> t;
    // Both a valid key and the right password are offered, so any refusal comes from the host-key
    // check alone.
    t.worker->setConnection(host, bed.sshd().port(), bed.sshd().user(), bed.keyPath(),
                            bed.sshd().password());
    const ListOutcome out = listOnce(t.worker, bed.remoteDir());
    QVERIFY(out.answered);
    if (refusal.isEmpty()) {
        QVERIFY2(out.ok, qPrintable(out.error));
    } else {
        QCOMPARE(out.error, refusal.replace(QLatin1String("127.0.0.1"), host.toLower()));
        // Give sshd time to log the closed connection, then look for any login attempt.
        TestEnv::waitUntil([&] { return logSince(logStart).contains(QLatin1String("closed")); }, 3000);
        const QString own = linesOfNewConnections(logSince(logStart));
        // No key or password may have reached the refused server.
        QVERIFY2(!logShowsAuthentication(own), qPrintable(own));
    }

    bool finished = false;
    const bool openssh = opensshAccepts(host, &finished);
    QVERIFY(finished);
    // Both verdicts must agree whether the listing was accepted or refused.
    QCOMPARE(out.ok, openssh);
}

void TestSftpSession::setupFailure_data()
{
    QTest::addColumn<bool>("transfer");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("error");
    const QString user = QStringLiteral("someone");
    // A port with nothing listening, supplied by TestEnv.
    const QString closed = QString::number(TestEnv::closedPort());
    // A host of only blanks counts as empty.
    QTest::newRow("list: blank host") << false << "  " << 22 << user << "SFTP browse: Host/user empty";
    QTest::newRow("list: blank user") << false << "127.0.0.1" << 22 << " \t" << "SFTP browse: Host/user empty";
    QTest::newRow("list: unresolvable") << false << "bad..host" << 22 << user << "SFTP browse: Resolve failed";
    QTest::newRow("list: nothing listening") << false << "127.0.0.1" << closed.toInt() << user
                                             << "SFTP browse: Connect failed";
    QTest::newRow("transfer: empty host") << true << "" << 22 << user << "host is empty.";
    QTest::newRow("transfer: empty user") << true << " 127.0.0.1 " << 22 << "" << "user is empty.";
    // The transfer worker trims the host and uses 22 when the port is 0, as its message shows.
    QTest::newRow("transfer: unresolvable, port 0 is 22") << true << " bad..host " << 0 << user
                                                         << "DNS/resolve failed for bad..host:22";
    QTest::newRow("transfer: nothing listening") << true << "127.0.0.1" << closed.toInt() << user
                                                 << "could not connect to 127.0.0.1:" + closed;
}

void TestSftpSession::setupFailure()
{
    QFETCH(bool, transfer);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, user);
    QFETCH(QString, error);
    if (transfer) {
        WorkerThread<SftpTransferWorker> t;
        t.worker->setConnection(host, port, user, QString(), QStringLiteral("pw"));
        // The local path does not exist, but the job must fail before any file is touched.
        t.worker->setJob(SftpTransferWorker::Upload, QStringLiteral("/nonexistent"), QStringLiteral("/tmp/x"));
        TransferRecorder rec(t.worker);
        QVERIFY(rec.run());
        QCOMPARE(rec.error, error);
        // Only the first status is emitted, and no progress, so the failure comes before any
        // transfer step.
        QCOMPARE(rec.statuses, QStringList{QStringLiteral("Connecting for SFTP...")});
        QVERIFY(rec.progress.isEmpty());
    } else {
        WorkerThread<SftpListWorker> t;
        t.worker->setConnection(host, port, user, QString(), QStringLiteral("pw"));
        const ListOutcome out = listOnce(t.worker, QStringLiteral("/"));
        QCOMPARE(out.error, error);
    }
}

void TestSftpSession::silentServer_data()
{
    QTest::addColumn<bool>("transfer");
    // When connects is false, the port is FullListener's, where the TCP handshake never completes.
    QTest::addColumn<bool>("connects"); // false: the TCP connect itself is never answered
    QTest::addColumn<QString>("error");  // "%1": the port
    QTest::newRow("listing, no SSH greeting") << false << true << "SFTP browse: Server did not answer within 2 s";
    QTest::newRow("transfer, no SSH greeting") << true << true << "SSH server did not answer within 2 s.";
    QTest::newRow("listing, connect unanswered") << false << false << "SFTP browse: Connect timed out";
    QTest::newRow("transfer, connect unanswered") << true << false << "connecting to 127.0.0.1:%1 timed out.";
}

// A peer that never answers ends the job with a time-out instead of holding its thread,
// and the connection is closed.
void TestSftpSession::silentServer()
{
    QFETCH(bool, transfer);
    QFETCH(bool, connects);
    QFETCH(QString, error);
    SilentServer silent;
    // Both fakes are made for every row; connects chooses which port is used.
    FullListener full;
    MORVIX_REQUIRE_PEER(silent.start() && full.port(), QStringLiteral("silent TCP servers"));
    const quint16 port = connects ? silent.port() : full.port();
    // The connect wait and the answer wait are both 2 s, so one wait plus slack stays below 3.5 s.
    SshSession::setTimeouts(2000, 2000);
    QString got;
    QElapsedTimer elapsed;
    elapsed.start();
    if (transfer) {
        WorkerThread<SftpTransferWorker> t;
        t.worker->setConnection(QStringLiteral("127.0.0.1"), port, QStringLiteral("u"),
                                QString(), QStringLiteral("pw"));
        t.worker->setJob(SftpTransferWorker::Download, bed.home() + QStringLiteral("/x"), QStringLiteral("/x"));
        TransferRecorder rec(t.worker);
        // 30 s outer limit, so a hang shows as a failed run instead of holding the test.
        QVERIFY(rec.run(30000));
        got = rec.error;
    } else {
        WorkerThread<SftpListWorker> t;
        t.worker->setConnection(QStringLiteral("127.0.0.1"), port, QStringLiteral("u"),
                                QString(), QStringLiteral("pw"));
        got = listOnce(t.worker, QStringLiteral("/"), 30000).error;
    }
    // Only the transfer message for an unanswered connect names the port.
    QCOMPARE(got, error.replace(QLatin1String("%1"), QString::number(port)));
    // One 2 s wait plus 1.5 s of slack; waiting twice would take at least 4 s.
    QVERIFY2(elapsed.elapsed() < 2000 + 1500, qPrintable(QString::number(elapsed.elapsed())));
    if (connects) {
        QVERIFY(silent.connectionCount() >= 1);
        // The job's connection to the silent server must be closed, not left open.
        QVERIFY(silent.waitForNoOpenConnections());
    }
}

// Failed and successful connections leave the socket layer and the SSH library as they
// found them; a failed listing keeps its starts only until the next listing.
void TestSftpSession::startsStayBalanced()
{
    MORVIX_REQUIRE_PEER(up, why);
    {
        // Made and destroyed without a request, it must leave both counters at 0.
        WorkerThread<SftpListWorker> idle; // never lists: ends nothing either
    }
    QCOMPARE(SocketLayer::activeStarts(), 0);
    QCOMPARE(SshSession::activeLibraryStarts(), 0);

    WorkerThread<SftpListWorker> t;
    t.worker->setConnection(QStringLiteral("127.0.0.1"), TestEnv::closedPort(), bed.sshd().user(), bed.keyPath(), QString());
    // Nothing listens on that port, so the listing fails at connect.
    QCOMPARE(listOnce(t.worker, bed.remoteDir()).error, QStringLiteral("SFTP browse: Connect failed"));
    // The failed listing keeps one start of the socket layer and one of the SSH library.
    QCOMPARE(SocketLayer::activeStarts(), 1);
    QCOMPARE(SshSession::activeLibraryStarts(), 1);

    t.worker->setConnection(bed.sshd().host(), bed.sshd().port(), bed.sshd().user(), bed.keyPath(), QString());
    // The next listing on the same worker ends the starts the failed one kept, and its own.
    QVERIFY(listOnce(t.worker, bed.remoteDir()).ok);
    QCOMPARE(SocketLayer::activeStarts(), 0);
    QCOMPARE(SshSession::activeLibraryStarts(), 0);

    WorkerThread<SftpTransferWorker> job;
    // Neither key nor password, so the transfer fails at authentication.
    job.worker->setConnection(bed.sshd().host(), bed.sshd().port(), bed.sshd().user(), QString(), QString());
    job.worker->setJob(SftpTransferWorker::Download, bed.home() + QStringLiteral("/never"), bed.remoteDir());
    TransferRecorder rec(job.worker);
    QVERIFY(rec.run());
    QVERIFY(rec.error.startsWith(QLatin1String("authentication failed")));
    // A failed transfer leaves no start behind, unlike a failed listing.
    QCOMPARE(SocketLayer::activeStarts(), 0);
    QCOMPARE(SshSession::activeLibraryStarts(), 0);
}

QTEST_GUILESS_MAIN(TestSftpSession)
#include "tst_sftpsession.moc"
