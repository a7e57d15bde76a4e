// Saving a profile while no Secret Service can be reached: the session bus address points
// at a socket that does not exist, so every credential job fails in the library itself.
#include "mainwindow.h"
#include "mainwindowtester.h"
#include "modalanswerer.h"
#include "testhome.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QtTest>

#include <qt6keychain/keychain.h>

class TestProfilePasswordFailure : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void writeFailureShown_data();
    void writeFailureShown();

private:
    // What the library says about a write to the unreachable store.
    QString libraryError;
};

void TestProfilePasswordFailure::initTestCase()
{
    auto *job = new QKeychain::WritePasswordJob(QStringLiteral("MorvixClient"));
    job->setKey(QStringLiteral("probe"));
    job->setTextData(QStringLiteral("probe"));
    bool done = false;
    QKeychain::Error error = QKeychain::NoError;
    connect(job, &QKeychain::Job::finished, this, [&] {
        done = true;
        error = job->error();
        libraryError = job->errorString();
    });
    job->start();
    QTRY_VERIFY_WITH_TIMEOUT(done, 20000);
    QVERIFY(error != QKeychain::NoError);
    QVERIFY(!libraryError.isEmpty());
}

void TestProfilePasswordFailure::writeFailureShown_data()
{
    QTest::addColumn<QString>("vncPassword");
    QTest::addColumn<QString>("sshPassword");
    QTest::addColumn<QString>("prefix");

    QTest::newRow("VNC password") << "vnc-pw" << "" << "Password save failed: ";
    QTest::newRow("SSH password") << "" << "ssh-pw" << "SSH password save failed: ";
    // The SSH write is started second and reports last.
    QTest::newRow("both") << "vnc-pw" << "ssh-pw" << "SSH password save failed: ";
}

void TestProfilePasswordFailure::writeFailureShown()
{
    QFETCH(QString, vncPassword);
    QFETCH(QString, sshPassword);
    QFETCH(QString, prefix);

    makeSettings().clear();
    makeSettings().setValue(QStringLiteral("ui/save_password"), true);
    MainWindow window;
    MainWindowTester ui(&window);
    ui.hostEdit()->setText(QStringLiteral("10.0.0.7"));
    ui.passwordEdit()->setText(vncPassword);
    ui.sshPassEdit()->setText(sshPassword);

    ModalAnswerer answers;
    answers.enterText(QStringLiteral("Lab"));
    ui.saveProfileBtn()->click();
    QVERIFY(answers.allUsed());

    const QString expected = prefix + libraryError;
    QTRY_COMPARE_WITH_TIMEOUT(ui.statusLabel()->text(), expected, 20000);
    // The settings are kept all the same; the failed reads leave the fields empty.
    QCOMPARE(ui.currentProfileName(), QStringLiteral("Lab"));
    QCOMPARE(makeSettings().value(QStringLiteral("profiles/Lab/host")).toString(), QStringLiteral("10.0.0.7"));
    QTRY_VERIFY_WITH_TIMEOUT(window.findChildren<QKeychain::Job *>().isEmpty(), 20000);
    QCOMPARE(ui.passwordEdit()->text(), QString());
    QCOMPARE(ui.sshPassEdit()->text(), QString());
    QCOMPARE(ui.statusLabel()->text(), expected);
}

int main(int argc, char *argv[])
{
    TestHome home;
    QTemporaryDir noBus;
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + QFile::encodeName(noBus.filePath(QStringLiteral("no-bus"))));
    QApplication app(argc, argv);
    QTEST_SET_MAIN_SOURCE_PATH
    TestProfilePasswordFailure tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_profilepasswordfailure.moc"
