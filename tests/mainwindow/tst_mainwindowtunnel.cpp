// Tunnelled sessions through the window: the first-time key set-up against a real sshd,
// the tunnel up and down, failed starts, and a window closed while its tunnel runs.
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
#include <QTcpServer>
#include <QtTest>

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

private:
    void fillBars(MainWindowTester &ui, const QString &sshPassword, const QString &keyPath);

    SshdFixture sshd;
    SshdFixture::SshWrapper wrapper;
    TestRfbServer server;
    QString keyDir;
};

void TestMainWindowTunnel::initTestCase()
{
    QString why;
    MORVIX_REQUIRE_PEER(sshd.start(&why), why);
    MORVIX_REQUIRE_PEER(server.start(48, 32, "vnc-pw"), "RFB test server");
    QVERIFY(sshd.writeKnownHosts(QDir::homePath()));
    wrapper = sshd.writeSshWrapper(QDir::homePath());
    SshdFixture::prependToPath(wrapper.binDir);
    keyDir = QDir::homePath() + QStringLiteral("/.ssh");
    openLogFile();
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
    const QString localPort = args.value(forward + 1).section(QLatin1Char(':'), 0, 0);
    QCOMPARE(args.value(forward + 1),
             QStringLiteral("%1:127.0.0.1:%2").arg(localPort).arg(server.port()));
    QCOMPARE(ui.statusLabel()->text(), QStringLiteral("Tunnel up: 127.0.0.1:%1 \u2192 127.0.0.1:%2")
                                           .arg(localPort).arg(server.port()));

    QTRY_VERIFY_WITH_TIMEOUT(ui.disconnectBtn()->isEnabled(), 15000);
    QCOMPARE(ui.buttonStates(), MainWindowTester::SessionOpen);
    QCOMPARE(ui.statusLabel()->text(), QStringLiteral("Connected."));
    QCOMPARE(server.clientCount(), 1);

    const qint64 sshPid = wrapper.recordedPids().last();
    ui.disconnectBtn()->click();
    QVERIFY(ui.statusLabel()->text().startsWith(QLatin1String("Tunnel died: SSH tunnel exited (code ")));
    QVERIFY(processGone(sshPid));
    QVERIFY(server.waitForNoClients());
    QTRY_COMPARE_WITH_TIMEOUT(ui.buttonStates(), MainWindowTester::NoSession, 10000);
    // The later disconnect reports change nothing more.
    QTest::qWait(200);
    QVERIFY(ui.statusLabel()->text().startsWith(QLatin1String("Tunnel died: ")));
    QCOMPARE(ui.buttonStates(), MainWindowTester::NoSession);
}

void TestMainWindowTunnel::failedStarts_data()
{
    QTest::addColumn<QString>("keyPath");
    QTest::addColumn<bool>("closedSshPort");
    QTest::addColumn<bool>("hostKnown");
    QTest::addColumn<QString>("statusPrefix");
    QTest::addColumn<QString>("statusPart");
    QTest::addColumn<int>("sshRuns");

    QTest::newRow("key pair cannot be made")
        << "/dev/null/id_ed25519" << false << true << "Key setup failed: " << "ssh-keygen" << 0;
    QTest::newRow("ssh cannot connect")
        << QString() << true << true << "SSH tunnel failed: SSH tunnel failed: " << "refused" << 1;
    QTest::newRow("host key unknown")
        << QString() << false << false << "SSH tunnel failed: SSH tunnel failed: "
        << "Host key verification failed." << 1;
}

void TestMainWindowTunnel::failedStarts()
{
    QFETCH(QString, keyPath);
    QFETCH(bool, closedSshPort);
    QFETCH(bool, hostKnown);
    QFETCH(QString, statusPrefix);
    QFETCH(QString, statusPart);
    QFETCH(int, sshRuns);

    MainWindow window;
    MainWindowTester ui(&window);
    fillBars(ui, QString(), keyPath);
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
    QTest::qWait(300);
    QCOMPARE(server.totalClients(), clientsBefore);
}

void TestMainWindowTunnel::closingWindowDuringSession()
{
    const QString keyPath = keyDir + QStringLiteral("/closing_key");
    QString publicKey;
    QVERIFY(QFile::exists(keyPath) || SshdFixture::generateKey(keyPath, &publicKey));
    if (publicKey.isEmpty())
        publicKey = readTrimmed(keyPath + QStringLiteral(".pub"));
    QVERIFY(sshd.addAuthorizedKey(publicKey));

    auto window = std::make_unique<MainWindow>();
    MainWindowTester ui(window.get());
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    fillBars(ui, QString(), keyPath);
    ui.connectBtn()->click();
    QTRY_VERIFY_WITH_TIMEOUT(ui.disconnectBtn()->isEnabled(), 15000);
    const qint64 sshPid = wrapper.recordedPids().last();

    // What the closing window's status label says when the tunnel reports its end; the
    // label must still exist then.
    QLabel *status = ui.statusLabel();
    QStringList seen;
    QObject context;
    connect(ui.tunnel(), &SshTunnel::tunnelDied, &context,
            [&](const QString &) { seen << status->text(); });

    window->close();
    window.reset();

    QVERIFY(!seen.isEmpty());
    QVERIFY2(seen.first().startsWith(QLatin1String("Tunnel died: SSH tunnel exited (code ")),
             qPrintable(seen.first()));
    QVERIFY(processGone(sshPid));
    QVERIFY(server.waitForNoClients());
}

MORVIX_TEST_MAIN_WITH_HOME(TestMainWindowTunnel)
#include "tst_mainwindowtunnel.moc"
