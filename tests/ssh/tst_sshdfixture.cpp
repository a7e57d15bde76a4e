// The shared sshd fixture itself: the logins and known_hosts variants other tests rely on.
#include "sshdfixture.h"
#include "testenv.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class TestSshdFixture : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void keyLogin_data();
    void keyLogin();
    void passwordLogin();
    void stopEndsServer();

private:
    // Runs "ssh ... true" through the wrapper; returns ssh's exit code (-1: did not finish).
    int runSsh(const QStringList &extraArgs, const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());

    // Started with two host key types, so known_hosts can name either one; the "second key type
    // only" row relies on ecdsa being one of them.
    SshdFixture m_sshd{{QStringLiteral("ed25519"), QStringLiteral("ecdsa")}};
    QTemporaryDir m_home;
    QString m_key;
    SshdFixture::SshWrapper m_wrapper;
    // Set by initTestCase; each test checks it together with m_why (the text from start) before it
    // touches the server.
    bool m_up = false;
    QString m_why;
};

void TestSshdFixture::initTestCase()
{
    // A failed start returns without failing here, so each test can report m_why itself.
    m_up = m_sshd.start(&m_why);
    if (!m_up)
        return;
    QString publicKey;
    // The private key lives in the temporary home; the public half goes to the server's authorized
    // keys.
    m_key = m_home.filePath(QStringLiteral("client_key"));
    QVERIFY(SshdFixture::generateKey(m_key, &publicKey));
    QVERIFY(m_sshd.addAuthorizedKey(publicKey));
    m_wrapper = m_sshd.writeSshWrapper(m_home.path());
    // With the wrapper folder first on PATH, the bare "ssh" that runSsh starts is the wrapper,
    // which records its arguments.
    SshdFixture::prependToPath(m_wrapper.binDir);
}

int TestSshdFixture::runSsh(const QStringList &extraArgs, const QProcessEnvironment &env)
{
    QProcess ssh;
    ssh.setProcessEnvironment(env);
    // ssh's stderr goes straight to the test log; stdout is never read.
    ssh.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Extra options come first, then port and destination, then the remote command "true", so a
    // completed login exits 0.
    ssh.start(QStringLiteral("ssh"), extraArgs + QStringList{QStringLiteral("-p"), QString::number(m_sshd.port()),
                                                             m_sshd.user() + QLatin1Char('@') + m_sshd.host(),
                                                             QStringLiteral("true")});
    // After 30 s the process is killed and reaped, so no ssh outlives the test.
    if (!ssh.waitForFinished(30000)) {
        ssh.kill();
        ssh.waitForFinished();
        return -1;
    }
    // A crash also gives -1, which equals neither 0 nor 255.
    return ssh.exitStatus() == QProcess::NormalExit ? ssh.exitCode() : -1;
}

void TestSshdFixture::keyLogin_data()
{
    QTest::addColumn<QString>("knownHosts");
    QTest::addColumn<int>("exitCode");

    QTest::newRow("plain entry") << m_sshd.knownHostsLine() << 0;
    QTest::newRow("hashed entry") << m_sshd.hashedKnownHostsLine() << 0;
    QTest::newRow("second key type only") << m_sshd.knownHostsLine(QStringLiteral("ecdsa")) << 0;
    // ssh exits 255 on its own failures: a mismatched host key, or an unknown one that BatchMode
    // forbids it to ask about.
    QTest::newRow("changed key") << m_sshd.changedKnownHostsLine() << 255;
    QTest::newRow("no entry") << QString() << 255;
}

void TestSshdFixture::keyLogin()
{
    MORVIX_REQUIRE_PEER(m_up, m_why);
    QFETCH(QString, knownHosts);
    QFETCH(int, exitCode);

    QVERIFY(m_sshd.writeKnownHosts(m_home.path(), {knownHosts}));
    QCOMPARE(runSsh({QStringLiteral("-o"), QStringLiteral("BatchMode=yes"), QStringLiteral("-i"), m_key}), exitCode);
    // Proves the run went through the wrapper and took the client key.
    QVERIFY(m_wrapper.recordedArgs().contains(m_key));
    // Only a successful login leaves this line in the server log; failing rows end at the host key
    // check.
    if (exitCode == 0)
        QVERIFY(m_sshd.waitForLog(QStringLiteral("Accepted publickey for ") + m_sshd.user()));
}

void TestSshdFixture::passwordLogin()
{
    MORVIX_REQUIRE_PEER(m_up, m_why);
    QVERIFY(m_sshd.writeKnownHosts(m_home.path()));
    const QString askpass = m_home.filePath(QStringLiteral("askpass"));
    QFile script(askpass);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\necho '" + m_sshd.password().toUtf8() + "'\n");
    script.close();
    // ssh runs the askpass file as a program, so the owner needs execute permission.
    QVERIFY(script.setPermissions(QFileDevice::ReadOwner | QFileDevice::ExeOwner));

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SSH_ASKPASS"), askpass);
    // "force" makes ssh use SSH_ASKPASS even when a terminal is present.
    env.insert(QStringLiteral("SSH_ASKPASS_REQUIRE"), QStringLiteral("force"));
    // Public keys are turned off and only one prompt is allowed, so the wrong password fails after
    // a single try.
    const QStringList passwordOnly = {QStringLiteral("-o"), QStringLiteral("PubkeyAuthentication=no"),
                                      QStringLiteral("-o"), QStringLiteral("PreferredAuthentications=password"),
                                      QStringLiteral("-o"), QStringLiteral("NumberOfPasswordPrompts=1")};
    QCOMPARE(runSsh(passwordOnly, env), 0);
    QVERIFY(m_sshd.waitForLog(QStringLiteral("Accepted password for ") + m_sshd.user()));

    // Opening WriteOnly truncates the same file, which keeps its permissions, and the script now
    // prints a wrong password.
    script.open(QIODevice::WriteOnly);
    script.write("#!/bin/sh\necho wrong-password\n");
    script.close();
    QCOMPARE(runSsh(passwordOnly, env), 255);
    QVERIFY(m_sshd.waitForLog(QStringLiteral("Failed password for ") + m_sshd.user()));
}

void TestSshdFixture::stopEndsServer()
{
    // A separate server, so stopping it leaves m_sshd running for the other tests.
    SshdFixture sshd;
    QString why;
    MORVIX_REQUIRE_PEER(sshd.start(&why), why);
    const int port = sshd.port();
    sshd.stop();
    QVERIFY(!sshd.isRunning());
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, quint16(port));
    // A refusal or a 2 s timeout both count as nothing listening on the old port.
    QVERIFY(!probe.waitForConnected(2000));
}

QTEST_GUILESS_MAIN(TestSshdFixture)
#include "tst_sshdfixture.moc"
