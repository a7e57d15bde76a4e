// Tunnelled sessions through the window: the first-time key set-up against a real sshd,
// the tunnel up and down, failed starts, and a window closed while its tunnel runs.
#include "delayrelay.h"
#include "logfile.h"
#include "logfilereader.h"
#include "mainwindow.h"
#include "mainwindowtester.h"
#include "sshdfixture.h"
#include "sshtunnel.h"
#include "testenv.h"
#include "testhome.h"
#include "testrfbserver.h"
#include "waituntil.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <signal.h>

namespace {

bool processGone(qint64 pid)
{
    return ::kill(pid_t(pid), 0) != 0;
}

QString readTrimmed(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).trimmed();
}

// The texts that the label showed on screen, each once in a row.
class PaintedTexts : public QObject
{
public:
    explicit PaintedTexts(QLabel *label) : m_label(label) { label->installEventFilter(this); }
    QStringList texts;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint && (texts.isEmpty() || texts.last() != m_label->text()))
            texts << m_label->text();
        return false;
    }

private:
    QLabel *m_label;
};

enum class Clicks { DoubleClickConnect, ClickAgainWhileStarting, DisconnectThenConnect };

} // namespace

class TestMainWindowTunnel : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void firstTimeSetupThenDisconnect();
    void failedStarts_data();
    void failedStarts();
    void closingWindowDuringSession();
    void slowLineSession();
    void clickSequences_data();
    void clickSequences();
    void statusShownAtEachStep();
    void vncFailureKeepsItsText();
    void bannerCannotForgeLogLines();
    void closingWindowWhileTunnelWaits();
    void disconnectEndsTunnelSetUp_data();
    void disconnectEndsTunnelSetUp();

private:
    void fillBars(MainWindowTester &ui, const QString &sshPassword, const QString &keyPath);
    QString authorizedKey(const QString &name);
    bool showWithKey(MainWindow &window, MainWindowTester &ui, const QString &keyName,
                     const QString &sshPassword = QString());
    bool showBehindStalledLogin(MainWindow &window, MainWindowTester &ui, DelayRelay &relay,
                                const QString &keyName);
    void verifyWorkingSession(MainWindowTester &ui);

    SshdFixture sshd;
    SshdFixture::SshWrapper wrapper;
    TestRfbServer server;
    QString keyDir;
};

void TestMainWindowTunnel::initTestCase()
{
    openLogFile();
    QString why;
    MORVIX_REQUIRE_PEER(sshd.start(&why), why);
    MORVIX_REQUIRE_PEER(server.start(48, 32, "vnc-pw"), "RFB test server");
    QVERIFY(sshd.writeKnownHosts(QDir::homePath()));
    wrapper = sshd.writeSshWrapper(QDir::homePath());
    SshdFixture::prependToPath(wrapper.binDir);
    keyDir = QDir::homePath() + QStringLiteral("/.ssh");
}

void TestMainWindowTunnel::init()
{
    QVERIFY(sshd.writeKnownHosts(QDir::homePath()));
}

void TestMainWindowTunnel::fillBars(MainWindowTester &ui, const QString &sshPassword,
                                    const QString &keyPath)
{
    ui.hostEdit()->setText(QStringLiteral(" 127.0.0.1 "));
    ui.portEdit()->setText(QString::number(server.port()));
    ui.passwordEdit()->setText(QStringLiteral("vnc-pw"));
    ui.sshCheck()->setChecked(true);
    ui.sshUserEdit()->setText(sshd.user());
    ui.sshPortEdit()->setText(QString::number(sshd.port()));
    ui.sshPassEdit()->setText(sshPassword);
    ui.sshKeyEdit()->setText(keyPath);
}

void TestMainWindowTunnel::firstTimeSetupThenDisconnect()
{
    // Nothing prepared: no local key pair, none on the account.
    QVERIFY(sshd.resetAccountSsh());
    QFile::remove(keyDir + QStringLiteral("/id_ed25519"));
    QFile::remove(keyDir + QStringLiteral("/id_ed25519.pub"));

    MainWindow window;
    MainWindowTester ui(&window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    fillBars(ui, sshd.password(), QString());

    const int runsBefore = wrapper.recordedPids().size();
    ui.connectBtn()->click();

    // The key pair was made and installed, and the tunnel stands.
    const QString keyPath = keyDir + QStringLiteral("/id_ed25519");
    QCOMPARE(ui.sshKeyEdit()->text(), keyPath);
    const QString publicKey = readTrimmed(keyPath + QStringLiteral(".pub"));
    QVERIFY(!publicKey.isEmpty());
    QVERIFY(readTrimmed(sshd.accountAuthorizedKeysPath()).split(QLatin1Char('\n')).contains(publicKey));
    QCOMPARE(wrapper.recordedPids().size(), runsBefore + 1);

    const QStringList args = wrapper.recordedArgs();
    const qsizetype forward = args.indexOf(QStringLiteral("-L"));
    QVERIFY(forward >= 0);
    const QString localPort = args.value(forward + 1).section(QLatin1Char(':'), 1, 1);
    QCOMPARE(args.value(forward + 1),
             QStringLiteral("127.0.0.1:%1:127.0.0.1:%2").arg(localPort).arg(server.port()));
    QCOMPARE(ui.statusLabel()->text(), QStringLiteral("Tunnel up: 127.0.0.1:%1 \u2192 127.0.0.1:%2")
                                           .arg(localPort).arg(server.port()));

    QTRY_COMPARE_WITH_TIMEOUT(ui.buttonStates(), MainWindowTester::SessionOpen, 15000);
    QCOMPARE(ui.statusLabel()->text(), QStringLiteral("Connected."));
    // The session is the only client: the tunnel's start connects nothing through the forward.
    QTRY_COMPARE_WITH_TIMEOUT(server.clientCount(), 1, 5000);

    const qint64 sshPid = wrapper.recordedPids().last();
    // The user ended it: it ends as a direct session does, not as a tunnel that died.
    QTest::mouseClick(ui.disconnectBtn(), Qt::LeftButton);
    QVERIFY(processGone(sshPid));
    QVERIFY(server.waitForNoClients());
    QTRY_COMPARE_WITH_TIMEOUT(ui.buttonStates(), MainWindowTester::NoSession, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(ui.statusLabel()->text(), QStringLiteral("Disconnected."), 10000);
    // The later disconnect reports change nothing more.
    QTest::qWait(200);
    QCOMPARE(ui.statusLabel()->text(), QStringLiteral("Disconnected."));
    QCOMPARE(ui.statusLabel()->toolTip(), QStringLiteral("Disconnected."));
    QCOMPARE(ui.buttonStates(), MainWindowTester::NoSession);
}

void TestMainWindowTunnel::failedStarts_data()
{
    QTest::addColumn<QString>("keyPath");
    QTest::addColumn<QString>("sshPassword");
    QTest::addColumn<bool>("closedSshPort");
    QTest::addColumn<bool>("hostKnown");
    QTest::addColumn<QString>("statusPrefix");
    QTest::addColumn<QString>("statusPart");
    QTest::addColumn<int>("sshRuns");

    const QString wrongPassword = sshd.password() + QStringLiteral("-wrong");
    QTest::newRow("key pair cannot be made")
        << "/dev/null/id_ed25519" << "" << false << true << "Key setup failed: " << "ssh-keygen" << 0;
    QTest::newRow("ssh cannot connect")
        << QString() << "" << true << true << "SSH tunnel failed: ssh: connect to host" << "refused" << 1;
    QTest::newRow("host key unknown")
        << QString() << "" << false << false << "SSH tunnel failed: Host key verification failed."
        << "Host key verification failed." << 1;
    // The key could not be installed: that is why the tunnel then fails, and it stays first.
    QTest::newRow("wrong SSH password")
        << keyDir + QStringLiteral("/never_installed_key") << wrongPassword << false << true
        << "Key install warning: SSH password auth failed. SSH tunnel failed: " << "Permission denied" << 1;
    QTest::newRow("host key unknown, with a password")
        << QString() << sshd.password() << false << false << "Key install warning: "
        << "SSH tunnel failed: Host key verification failed." << 1;
}

void TestMainWindowTunnel::failedStarts()
{
    QFETCH(QString, keyPath);
    QFETCH(QString, sshPassword);
    QFETCH(bool, closedSshPort);
    QFETCH(bool, hostKnown);
    QFETCH(QString, statusPrefix);
    QFETCH(QString, statusPart);
    QFETCH(int, sshRuns);

    MainWindow window;
    MainWindowTester ui(&window);
    fillBars(ui, sshPassword, keyPath);
    if (closedSshPort)
        ui.sshPortEdit()->setText(QString::number(TestEnv::closedPort()));
    if (!hostKnown)
        QVERIFY(sshd.writeKnownHosts(QDir::homePath(), {QStringLiteral("# nothing known")}));

    const int runsBefore = wrapper.recordedPids().size();
    const int clientsBefore = server.totalClients();
    ui.connectBtn()->click();

    QVERIFY2(ui.statusLabel()->text().startsWith(statusPrefix), qPrintable(ui.statusLabel()->text()));
    QVERIFY2(ui.statusLabel()->text().contains(statusPart), qPrintable(ui.statusLabel()->text()));
    // Far too long for the line: the tooltip and the log hold all of it.
    QCOMPARE(ui.statusLabel()->toolTip(), ui.statusLabel()->text());
    QVERIFY(TestEnv::logMessages(QStringLiteral("STATUS: "))
                .endsWith(QStringLiteral("STATUS: ") + ui.statusLabel()->text()));
    QCOMPARE(ui.sshKeyEdit()->text(), keyPath.isEmpty() ? keyDir + QStringLiteral("/id_ed25519") : keyPath);
    QCOMPARE(wrapper.recordedPids().size(), runsBefore + sshRuns);
    QCOMPARE(ui.buttonStates(), MainWindowTester::NoSession);
    // Nothing that follows the failure replaces its text.
    const QString failure = ui.statusLabel()->text();
    QTest::qWait(300);
    QCOMPARE(ui.statusLabel()->text(), failure);
    QCOMPARE(ui.statusLabel()->toolTip(), failure);
    QCOMPARE(server.totalClients(), clientsBefore);
}

// A key pair under ~/.ssh that the server takes (through the fixture's own file).
QString TestMainWindowTunnel::authorizedKey(const QString &name)
{
    const QString keyPath = keyDir + QLatin1Char('/') + name;
    QString publicKey;
    if (!QFile::exists(keyPath) && !SshdFixture::generateKey(keyPath, &publicKey))
        return QString();
    if (publicKey.isEmpty())
        publicKey = readTrimmed(keyPath + QStringLiteral(".pub"));
    return sshd.addAuthorizedKey(publicKey) ? keyPath : QString();
}

// The window on screen, its bars filled for a login with that key.
bool TestMainWindowTunnel::showWithKey(MainWindow &window, MainWindowTester &ui, const QString &keyName,
                                       const QString &sshPassword)
{
    const QString keyPath = authorizedKey(keyName);
    fillBars(ui, sshPassword, keyPath);
    window.show();
    return !keyPath.isEmpty() && QTest::qWaitForWindowExposed(&window);
}

// As showWithKey, with the SSH bar aimed at a relay (started here) that stalls the login.
bool TestMainWindowTunnel::showBehindStalledLogin(MainWindow &window, MainWindowTester &ui,
                                                  DelayRelay &relay, const QString &keyName)
{
    QString why;
    if (!relay.start(&why) || !sshd.writeKnownHosts(QDir::homePath(), {sshd.knownHostsLineFor(relay.port())})
        || !showWithKey(window, ui, keyName))
        return false;
    ui.sshPortEdit()->setText(QString::number(relay.port()));
    return true;
}

// Up, and still up a while later: no late report of an earlier attempt ends it.
void TestMainWindowTunnel::verifyWorkingSession(MainWindowTester &ui)
{
    QTRY_VERIFY2_WITH_TIMEOUT(ui.sessionOpen(), qPrintable(ui.statusLabel()->text()), 20000);
    QTest::qWait(1500);
    QCOMPARE(ui.buttonStates(), MainWindowTester::SessionOpen);
    QCOMPARE(ui.statusLabel()->text(), QStringLiteral("Connected."));
    QVERIFY(!processGone(wrapper.recordedPids().last()));
    QTRY_COMPARE_WITH_TIMEOUT(server.clientCount(), 1, 5000);
}

void TestMainWindowTunnel::closingWindowDuringSession()
{
    const QString keyPath = authorizedKey(QStringLiteral("closing_key"));
    QVERIFY(!keyPath.isEmpty());

    auto window = std::make_unique<MainWindow>();
    MainWindowTester ui(window.get());
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    fillBars(ui, QString(), keyPath);
    ui.connectBtn()->click();
    QTRY_VERIFY_WITH_TIMEOUT(ui.sessionOpen(), 15000);
    const qint64 sshPid = wrapper.recordedPids().last();

    // What the closing window's status label says when the tunnel reports its end; the
    // label must still exist then.
    QLabel *status = ui.statusLabel();
    QStringList seen;
    QObject context;
    connect(ui.tunnel(), &SshTunnel::tunnelDied, &context,
            [&](const QString &) { seen << status->text(); });
    const qsizetype logBefore = TestEnv::logMessages().size();

    window->close();
    window.reset();

    // The program ended the tunnel: logged as ended, never as a tunnel that died.
    QCOMPARE(seen, QStringList{QStringLiteral("Connected.")});
    const QStringList lines = TestEnv::logMessages().mid(logBefore);
    QVERIFY2(std::any_of(lines.cbegin(), lines.cend(), [](const QString &line) {
                 return line.startsWith(QLatin1String("SSH tunnel ended: SSH tunnel exited (code "));
             }),
             qPrintable(lines.join(QLatin1Char('\n'))));
    QVERIFY2(!lines.join(QLatin1Char('\n')).contains(QLatin1String("Tunnel died")),
             qPrintable(lines.join(QLatin1Char('\n'))));
    QVERIFY(processGone(sshPid));
    QVERIFY(server.waitForNoClients());
}

// 100 ms each way to the SSH server: the login alone takes longer than the tunnel's
// first wait, and the session still comes up through the tunnel.
void TestMainWindowTunnel::slowLineSession()
{
    DelayRelay relay(sshd.host(), quint16(sshd.port()));
    QString why;
    QVERIFY2(relay.start(&why), qPrintable(why));
    QVERIFY(sshd.writeKnownHosts(QDir::homePath(), {sshd.knownHostsLine(), sshd.knownHostsLineFor(relay.port())}));

    MainWindow window;
    MainWindowTester ui(&window);
    QVERIFY(showWithKey(window, ui, QStringLiteral("slow_line_key")));
    ui.sshPortEdit()->setText(QString::number(relay.port()));
    QTest::mouseClick(ui.connectBtn(), Qt::LeftButton);
    verifyWorkingSession(ui);
    QCOMPARE(relay.connectionCount(), 1);
}

void TestMainWindowTunnel::clickSequences_data()
{
    QTest::addColumn<Clicks>("clicks");
    QTest::newRow("double click on Connect") << Clicks::DoubleClickConnect;
    QTest::newRow("click again while the tunnel starts") << Clicks::ClickAgainWhileStarting;
    QTest::newRow("Disconnect then Connect at once") << Clicks::DisconnectThenConnect;
}

void TestMainWindowTunnel::clickSequences()
{
    QFETCH(Clicks, clicks);
    MainWindow window;
    MainWindowTester ui(&window);
    QVERIFY(showWithKey(window, ui, QStringLiteral("clicks_key")));
    QPushButton *connectBtn = ui.connectBtn();
    QList<bool> duringStart;

    switch (clicks) {
    case Clicks::DoubleClickConnect:
        // Through the window, as the window system delivers it: press, release, press
        // (made a double click by Qt), release.
        QTest::mouseDClick(window.windowHandle(), Qt::LeftButton, Qt::NoModifier,
                           connectBtn->mapTo(&window, connectBtn->rect().center()));
        break;
    case Clicks::ClickAgainWhileStarting:
        // Lands in the tunnel start's wait, as a click queued by the window system does;
        // Connect is off then, as the window asks for nothing more.
        QTimer::singleShot(300, connectBtn, [&] {
            duringStart = ui.buttonStates();
            QTest::mouseClick(connectBtn, Qt::LeftButton);
        });
        QTest::mouseClick(connectBtn, Qt::LeftButton);
        QCOMPARE(duringStart, MainWindowTester::Connecting);
        break;
    case Clicks::DisconnectThenConnect:
        QTest::mouseClick(connectBtn, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(ui.sessionOpen(), 20000);
        QTest::mouseClick(ui.disconnectBtn(), Qt::LeftButton);
        QTest::mouseClick(connectBtn, Qt::LeftButton);
        break;
    }
    verifyWorkingSession(ui);
    QTest::mouseClick(ui.disconnectBtn(), Qt::LeftButton);
    QVERIFY(server.waitForNoClients());
}

// Each step of the connect road is on screen before the step blocks, and the install's
// warning is in the log.
void TestMainWindowTunnel::statusShownAtEachStep()
{
    MainWindow window;
    MainWindowTester ui(&window);
    QVERIFY(showWithKey(window, ui, QStringLiteral("status_key"), sshd.password() + QStringLiteral("-wrong")));
    PaintedTexts painted(ui.statusLabel());

    QTest::mouseClick(ui.connectBtn(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(ui.sessionOpen(), 20000);
    const QString warning = QStringLiteral("Key install warning: SSH password auth failed.");
    // The warning stays on the line while the tunnel starts (the key may be there already).
    const QStringList steps = {QStringLiteral("Installing SSH key on server..."), warning};
    const qsizetype first = painted.texts.indexOf(steps.first());
    QVERIFY2(first >= 0 && painted.texts.mid(first, 2) == steps
                 && !painted.texts.contains(QStringLiteral("Starting SSH tunnel...")),
             qPrintable(painted.texts.join(QStringLiteral(" | "))));
    QVERIFY(TestEnv::logMessages(QStringLiteral("STATUS: ")).contains(QStringLiteral("STATUS: ") + warning));
}

// A session refused by the VNC server ends its tunnel; the text says why, not how the
// tunnel ended.
void TestMainWindowTunnel::vncFailureKeepsItsText()
{
    MainWindow window;
    MainWindowTester ui(&window);
    QVERIFY(showWithKey(window, ui, QStringLiteral("vnc_failure_key")));
    ui.passwordEdit()->setText(QStringLiteral("wrong-vnc-pw"));

    QTest::mouseClick(ui.connectBtn(), Qt::LeftButton);
    const qint64 sshPid = wrapper.recordedPids().last();
    QTRY_VERIFY_WITH_TIMEOUT(processGone(sshPid), 20000);
    QTest::qWait(300);
    QCOMPARE(ui.statusLabel()->text(), QStringLiteral("Failed to connect (check host/port/password)."));
    QCOMPARE(ui.buttonStates(), MainWindowTester::NoSession);
}

// ssh writes the server's login banner to its standard error, which the status texts
// quote: its lines stay continuations of the window's own entry in the log.
void TestMainWindowTunnel::bannerCannotForgeLogLines()
{
    const QString forged = QStringLiteral("13:37:00.000  STATUS: Connected.");
    SshdFixture bannerSshd;
    bannerSshd.setBanner(QStringLiteral("Welcome\n") + forged + QStringLiteral("\r\n") + forged
                         + QStringLiteral("\r13:37:00.001  WORKER rfbInitClient1 OK\n"));
    QString why;
    MORVIX_REQUIRE_PEER(bannerSshd.start(&why), why);
    QVERIFY(bannerSshd.writeKnownHosts(QDir::homePath()));
    // A key that this server does not take: ssh shows the banner, then gives up.
    const QString keyPath = keyDir + QStringLiteral("/banner_key");
    QString publicKey;
    QVERIFY(QFile::exists(keyPath) || SshdFixture::generateKey(keyPath, &publicKey));

    MainWindow window;
    MainWindowTester ui(&window);
    fillBars(ui, QString(), keyPath);
    ui.sshPortEdit()->setText(QString::number(bannerSshd.port()));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const qsizetype statusesBefore = TestEnv::logMessages(QStringLiteral("STATUS: ")).size();
    QTest::mouseClick(ui.connectBtn(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(ui.buttonStates(), MainWindowTester::NoSession, 20000);

    // The banner reached the log, inside an entry of the window's own.
    const QStringList statuses = TestEnv::logMessages(QStringLiteral("STATUS: ")).mid(statusesBefore);
    QVERIFY2(std::any_of(statuses.cbegin(), statuses.cend(),
                         [&](const QString &s) { return s.contains(QStringLiteral("Welcome\n") + forged); }),
             qPrintable(statuses.join(QStringLiteral(" | "))));
    QFile log(TestEnv::logFilePath());
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray bytes = log.readAll();
    QVERIFY(!bytes.contains('\r'));
    for (const QByteArray &line : bytes.split('\n'))
        QVERIFY2(!line.startsWith("13:37:00."), line.constData());
}

// Closed while the tunnel waits for its forward (a login that stalls): the program's
// event loop ends the wait, and the log says so, not that the forward timed out.
void TestMainWindowTunnel::closingWindowWhileTunnelWaits()
{
    DelayRelay relay(sshd.host(), quint16(sshd.port()), 100, DelayRelay::Mode::StallAfterGreeting);
    MainWindow window;
    MainWindowTester ui(&window);
    QVERIFY(showBehindStalledLogin(window, ui, relay, QStringLiteral("closing_wait_key")));
    const qsizetype statusesBefore = TestEnv::logMessages(QStringLiteral("STATUS: ")).size();

    // As in the program: the window runs under the application's event loop, which its
    // closing ends.
    QPushButton *connectBtn = ui.connectBtn();
    QTimer::singleShot(0, connectBtn, [connectBtn] { QTest::mouseClick(connectBtn, Qt::LeftButton); });
    QTimer::singleShot(2000, &window, [&window] { window.close(); });
    QTimer::singleShot(30000, qApp, &QCoreApplication::quit); // bound, should the closing not end it
    QElapsedTimer elapsed;
    elapsed.start();
    QCoreApplication::exec();
    QVERIFY2(elapsed.elapsed() < 10000, qPrintable(QString::number(elapsed.elapsed())));

    const QStringList statuses = TestEnv::logMessages(QStringLiteral("STATUS: ")).mid(statusesBefore);
    const QString local = wrapper.recordedArgs().value(wrapper.recordedArgs().indexOf(QStringLiteral("-L")) + 1)
                              .section(QLatin1Char(':'), 1, 1);
    QVERIFY2(statuses.contains(QStringLiteral("STATUS: SSH tunnel failed: The wait for 127.0.0.1:%1 was "
                                              "ended by closing the program.").arg(local)),
             qPrintable(statuses.join(QStringLiteral(" | "))));
    QVERIFY(!statuses.join(QLatin1Char('\n')).contains(QLatin1String("did not open")));
    QVERIFY(processGone(wrapper.recordedPids().last()));
}

void TestMainWindowTunnel::disconnectEndsTunnelSetUp_data()
{
    QTest::addColumn<int>("clickAfterMs");
    QTest::newRow("in the first wait") << 300;
    QTest::newRow("in the wait for the forward") << 1500;
}

// A login that stalls holds the tunnel start up to its bound (15 s); Disconnect ends it
// within a second, with "Disconnected." and ssh gone, and no failure of the start's own.
void TestMainWindowTunnel::disconnectEndsTunnelSetUp()
{
    QFETCH(int, clickAfterMs);
    DelayRelay relay(sshd.host(), quint16(sshd.port()), 100, DelayRelay::Mode::StallAfterGreeting);
    MainWindow window;
    MainWindowTester ui(&window);
    QVERIFY(showBehindStalledLogin(window, ui, relay, QStringLiteral("ending_setup_key")));
    const qsizetype logBefore = TestEnv::logMessages().size();

    QList<bool> duringStart;
    QElapsedTimer sinceClick;
    QTimer::singleShot(clickAfterMs, &window, [&] {
        duringStart = ui.buttonStates();
        sinceClick.start();
        QTest::mouseClick(ui.disconnectBtn(), Qt::LeftButton);
    });
    QTest::mouseClick(ui.connectBtn(), Qt::LeftButton);
    const qint64 ms = sinceClick.elapsed();

    QCOMPARE(duringStart, MainWindowTester::Connecting);
    // The first wait runs on to its 800 ms; ssh's end is seen at once after it.
    QVERIFY2(ms < 1000 + 500, qPrintable(QStringLiteral("took %1 ms").arg(ms)));
    QCOMPARE(ui.buttonStates(), MainWindowTester::NoSession);
    QCOMPARE(ui.statusLabel()->text(), QStringLiteral("Disconnected."));
    QVERIFY(processGone(wrapper.recordedPids().last()));
    const QString lines = TestEnv::logMessages().mid(logBefore).join(QLatin1Char('\n'));
    QVERIFY2(lines.contains(QLatin1String("SSH tunnel ended: ")), qPrintable(lines));
    QVERIFY2(!lines.contains(QLatin1String("SSH tunnel failed")) && !lines.contains(QLatin1String("Tunnel died")),
             qPrintable(lines));

    // The window connects again as usual.
    ui.sshPortEdit()->setText(QString::number(sshd.port()));
    QVERIFY(sshd.writeKnownHosts(QDir::homePath()));
    QTest::mouseClick(ui.connectBtn(), Qt::LeftButton);
    verifyWorkingSession(ui);
    QTest::mouseClick(ui.disconnectBtn(), Qt::LeftButton);
    QVERIFY(server.waitForNoClients());
}

MORVIX_TEST_MAIN_WITH_HOME(TestMainWindowTunnel)
#include "tst_mainwindowtunnel.moc"
