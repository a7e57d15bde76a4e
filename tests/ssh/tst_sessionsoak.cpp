// Sessions opened and closed again and again in one process, straight to the RFB test
// server and through the SSH tunnel: nothing may pile up on the way (file descriptors,
// threads, memory, ssh processes), and every session ends with an empty frame.
#include "clientrecorder.h"
#include "sshdfixture.h"
#include "sshtunnel.h"
#include "testenv.h"
#include "testrfbserver.h"
#include "vncclient.h"
#include "waituntil.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

#include <unistd.h>

namespace {

const QString Host = QStringLiteral("127.0.0.1");
const QByteArray Password = QByteArrayLiteral("soak");

// What the process holds right now, from /proc.
struct Usage
{
    int fds = 0;
    int threads = 0;
    qint64 rssKiB = 0;

    // QThread::wait() returns before the system thread is quite gone: a joined thread may
    // show in /proc for a moment longer.
    static Usage settled(int threads)
    {
        Usage u = now();
        TestEnv::waitUntil([&] { return (u = now()).threads <= threads; }, 5000);
        return u;
    }

    static Usage now()
    {
        Usage u;
        u.fds = int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
        u.threads = int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
        QFile status(QStringLiteral("/proc/self/status"));
        if (status.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : status.readAll().split('\n')) {
                if (line.startsWith("VmRSS:"))
                    u.rssKiB = line.mid(6).trimmed().split(' ').value(0).toLongLong();
            }
        }
        return u;
    }

    QString describe() const
    {
        return QStringLiteral("%1 fds, %2 threads, %3 KiB resident").arg(fds).arg(threads).arg(rssKiB);
    }

    // The threads by name, for a failure message.
    static QString threadNames()
    {
        QStringList names;
        const QStringList tasks = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString &task : tasks) {
            QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(task));
            if (comm.open(QIODevice::ReadOnly))
                names << QString::fromUtf8(comm.readAll().trimmed());
        }
        return names.join(QStringLiteral(", "));
    }
};

// Children of this process whose command is ssh, zombies too (the wrapper execs ssh,
// keeping its PID).
QStringList sshChildren()
{
    QStringList found;
    const QByteArray self = QByteArray::number(qint64(::getpid()));
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // "pid (comm) state ppid ...": comm may hold blanks and parentheses of its own.
        const QByteArray text = stat.readAll();
        const int open = text.indexOf('(');
        const int close = text.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        const QByteArray comm = text.mid(open + 1, close - open - 1);
        const QList<QByteArray> rest = text.mid(close + 2).split(' ');
        if (rest.size() > 1 && rest[1] == self && comm == "ssh")
            found << pid;
    }
    return found;
}

// Drives one facade through sessions on its own, so that several run side by side:
// connect, wait for a whole frame, disconnect, wait for the empty frame and disconnected,
// and again.
class SessionCycler : public QObject
{
public:
    SessionCycler(quint16 port, const QSize &size, int sessions)
        : m_port(port), m_size(size), m_sessions(sessions)
    {
        connect(&m_client, &VncClient::frameReady, this, &SessionCycler::onFrame);
        connect(&m_client, &VncClient::disconnected, this, &SessionCycler::onDisconnected);
        connect(&m_client, &VncClient::status, this, [this](const QString &msg) { m_lastStatus = msg; });
    }

    void start() { connectOnce(); }
    bool finished() const { return m_completed == m_sessions || !m_failure.isEmpty(); }
    QString failure() const { return m_failure; }

private:
    void connectOnce()
    {
        m_up = false;
        m_client.connectToHost(Host, m_port, QString::fromLatin1(Password), 0);
    }

    void onFrame(const QImage &frame)
    {
        m_lastFrameEmpty = frame.isNull();
        if (!m_up && frame.size() == m_size) {
            m_up = true;
            m_client.disconnectFromHost();
        }
    }

    void onDisconnected()
    {
        if (!m_failure.isEmpty())
            return;
        if (!m_up || !m_lastFrameEmpty) {
            m_failure = QStringLiteral("session %1 ended %2 (last status: %3)")
                            .arg(m_completed)
                            .arg(m_up ? QStringLiteral("without an empty frame") : QStringLiteral("before its first frame"),
                                 m_lastStatus);
            return;
        }
        if (++m_completed < m_sessions)
            connectOnce();
    }

    VncClient m_client;
    const quint16 m_port;
    const QSize m_size;
    const int m_sessions;
    int m_completed = 0;
    bool m_up = false;
    bool m_lastFrameEmpty = false;
    QString m_failure;
    QString m_lastStatus;
};

} // namespace

class TestSessionSoak : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void directSessions();
    void tunnelledSessions();

private:
    // One session from connect to its empty last frame; false with a reason on failure.
    bool cycle(VncClient *client, ClientRecorder *recorder, int port, QString *why);
    void verifyNoGrowth(const QString &what, const Usage &before, int threadsAtStart);

    // One server per facade that runs side by side: LibVNCServer takes new clients one at a
    // time, each after a wait of its own for a WebSocket greeting.
    static constexpr int Servers = 10;
    TestRfbServer m_rfbs[Servers];
    TestRfbServer &m_rfb = m_rfbs[0];
    bool m_rfbUp = true;
    SshdFixture m_sshd;
    bool m_sshdUp = false;
    QString m_sshdWhy;
    QTemporaryDir m_home;
    QString m_key;
};

void TestSessionSoak::initTestCase()
{
    for (TestRfbServer &server : m_rfbs) {
        m_rfbUp = m_rfbUp && server.start(320, 240, Password);
        if (m_rfbUp)
            server.fill(qRgb(30, 90, 150));
    }
    m_sshdUp = m_sshd.start(&m_sshdWhy);
    if (!m_sshdUp)
        return;
    QString publicKey;
    m_key = m_home.filePath(QStringLiteral("id_ed25519"));
    QVERIFY(SshdFixture::generateKey(m_key, &publicKey));
    QVERIFY(m_sshd.addAuthorizedKey(publicKey));
    QVERIFY(m_sshd.writeKnownHosts(m_home.path()));
    SshdFixture::prependToPath(m_sshd.writeSshWrapper(m_home.path()).binDir);
}

// Prints the figures, then holds the end to them: the threads of the start, the
// descriptors and (within a generous bound) the memory of the warmed-up process.
void TestSessionSoak::verifyNoGrowth(const QString &what, const Usage &before, int threadsAtStart)
{
    const Usage after = Usage::settled(threadsAtStart);
    qInfo().noquote() << QStringLiteral("%1: %2; at the end: %3 (%4 threads at the start)")
                             .arg(what, before.describe(), after.describe()).arg(threadsAtStart);
    QVERIFY2(after.fds <= before.fds + 2, qPrintable(after.describe()));
    QVERIFY2(after.threads == threadsAtStart, qPrintable(Usage::threadNames()));
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer holds freed memory back in its quarantine (hundreds of MiB), so
    // resident memory says nothing there; its leak check at exit covers that pass.
    Q_UNUSED(before.rssKiB);
#else
    QVERIFY2(after.rssKiB <= before.rssKiB + 16 * 1024, qPrintable(after.describe()));
#endif
}

bool TestSessionSoak::cycle(VncClient *client, ClientRecorder *recorder, int port, QString *why)
{
    recorder->clear();
    client->connectToHost(Host, port, QString::fromLatin1(Password), 0);
    const QSize size = m_rfb.size();
    if (!recorder->waitFor(QStringLiteral("connected"))
        || !recorder->waitForFrame([&](const QImage &f) { return f.size() == size; })) {
        *why = QStringLiteral("no session: ") + recorder->events().join(QStringLiteral(" | "));
        return false;
    }
    client->disconnectFromHost();
    if (!recorder->waitFor(QStringLiteral("disconnected")) || !recorder->lastFrame().isNull()) {
        *why = QStringLiteral("no clean end: ") + recorder->events().join(QStringLiteral(" | "));
        return false;
    }
    return true;
}

// Two rounds of ten facades side by side, fifty sessions each: the first round makes what
// is made once per process (and per thread), the second must leave nothing more behind.
void TestSessionSoak::directSessions()
{
    MORVIX_REQUIRE_PEER(m_rfbUp, QStringLiteral("RFB test server"));
    constexpr int Rounds = 2;
    constexpr int Facades = Servers;
    constexpr int SessionsEach = 50;
    const int threadsAtStart = Usage::now().threads;
    // libvncclient and LibVNCServer use libgcrypt without initialising it, and its lazy set-up
    // on first use is not safe from several threads at once (VNC authentication then fails
    // now and then): one session alone comes first.
    {
        SessionCycler first(m_rfb.port(), m_rfb.size(), 1);
        first.start();
        QVERIFY(TestEnv::waitUntil([&] { return first.finished(); }, 30000));
        QVERIFY2(first.failure().isEmpty(), qPrintable(first.failure()));
    }
    QElapsedTimer clock;
    clock.start();
    Usage before;
    for (int round = 0; round < Rounds; ++round) {
        {
            std::vector<std::unique_ptr<SessionCycler>> cyclers;
            for (int f = 0; f < Facades; ++f)
                cyclers.push_back(std::make_unique<SessionCycler>(m_rfbs[f].port(), m_rfbs[f].size(), SessionsEach));
            for (const auto &c : cyclers)
                c->start();
            const bool allFinished = TestEnv::waitUntil([&] {
                return std::all_of(cyclers.begin(), cyclers.end(), [](const auto &c) { return c->finished(); });
            }, 300000);
            QVERIFY(allFinished);
            for (const auto &c : cyclers)
                QVERIFY2(c->failure().isEmpty(), qPrintable(c->failure()));
        }
        for (const TestRfbServer &server : m_rfbs)
            QVERIFY(server.waitForNoClients(10000));
        if (round == 0)
            before = Usage::now();
    }
    verifyNoGrowth(QStringLiteral("%1 direct sessions in %2 s; after the first round")
                       .arg(Rounds * Facades * SessionsEach).arg(clock.elapsed() / 1000.0, 0, 'f', 1),
                   before, threadsAtStart);
}

// A hundred times: tunnel up with key login, session through it, session down, tunnel
// down; no ssh may outlive its stop.
void TestSessionSoak::tunnelledSessions()
{
    MORVIX_REQUIRE_PEER(m_rfbUp, QStringLiteral("RFB test server"));
    MORVIX_REQUIRE_PEER(m_sshdUp, m_sshdWhy);
    constexpr int Sessions = 100;
    constexpr int WarmUp = 10;
    QElapsedTimer clock;
    clock.start();
    SshTunnel tunnel;
    VncClient client;
    ClientRecorder recorder(&client);
    const int threadsAtStart = Usage::now().threads;
    Usage before;
    int portTakenMeanwhile = 0;
    for (int i = 0; i < Sessions; ++i) {
        int localPort = 0;
        QString why;
        bool up = tunnel.start(m_sshd.host(), m_sshd.port(), m_sshd.user(), m_key, Host, m_rfb.port(), &localPort, &why);
        // The probed port is free only at the moment of the probe; with tests running side
        // by side another socket may take it before ssh binds it. Once is chance, not a leak.
        if (!up && why.contains(QLatin1String("Address already in use"))) {
            ++portTakenMeanwhile;
            up = tunnel.start(m_sshd.host(), m_sshd.port(), m_sshd.user(), m_key, Host, m_rfb.port(), &localPort, &why);
        }
        QVERIFY2(up, qPrintable(QStringLiteral("tunnel %1: %2").arg(i).arg(why)));
        QCOMPARE(sshChildren().size(), 1);
        QVERIFY2(cycle(&client, &recorder, localPort, &why), qPrintable(QStringLiteral("session %1: %2").arg(i).arg(why)));
        tunnel.stop();
        const QStringList left = sshChildren();
        QVERIFY2(left.isEmpty(), qPrintable(QStringLiteral("after stop %1: ssh %2 still runs").arg(i).arg(left.join(u' '))));
        if (i == WarmUp - 1)
            before = Usage::now();
    }
    QVERIFY(m_rfb.waitForNoClients(10000));
    verifyNoGrowth(QStringLiteral("%1 tunnelled sessions in %2 s (%3 local ports taken meanwhile); after %4")
                       .arg(Sessions).arg(clock.elapsed() / 1000.0, 0, 'f', 1).arg(portTakenMeanwhile).arg(WarmUp),
                   before, threadsAtStart);
}

QTEST_GUILESS_MAIN(TestSessionSoak)
#include "tst_sessionsoak.moc"
