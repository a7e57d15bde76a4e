// The Upload, Download and Cancel buttons against a real sshd, with the real file dialog,
// the real remote browser and the real overwrite question.
#include "browserdriver.h"
#include "delayrelay.h"
#include "logfile.h"
#include "logfilereader.h"
#include "mainwindow.h"
#include "mainwindowtester.h"
#include "remotebrowserdialog.h"
#include "sftptestbed.h"
#include "sftptransferworker.h"
#include "sshdfixture.h"
#include "testenv.h"
#include "testhome.h"
#include "testrfbserver.h"
#include "waituntil.h"

#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A file in the account's folders, owned by the account as its own files are.
bool writeAccountFile(const QString &path, const QByteArray &bytes, const QString &user)
{
    const passwd *account = getpwnam(user.toLocal8Bit().constData());
    return account && writeFile(path, bytes)
           && ::chown(QFile::encodeName(path).constData(), account->pw_uid, account->pw_gid) == 0;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Plays the user in the window's modal dialogs, one step per dialog in the order queued.
// A dialog with no step left is dismissed and noted, so a test never hangs in exec().
class ModalScript : public QObject
{
public:
    using Step = std::function<void(QWidget *dialog)>;

    ModalScript()
    {
        connect(&timer, &QTimer::timeout, this, &ModalScript::poll);
        timer.start(20);
    }
    void then(const Step &step) { steps.append(step); }
    QStringList unexpected() const { return strays; }
    bool done() const { return steps.isEmpty(); }

private:
    void poll()
    {
        QWidget *dialog = QApplication::activeModalWidget();
        if (!dialog || !dialog->isVisible() || handled.contains(dialog))
            return;
        handled.append(dialog);
        if (steps.isEmpty()) {
            strays << dialog->windowTitle();
            if (auto *plain = qobject_cast<QDialog *>(dialog))
                plain->reject();
            return;
        }
        steps.takeFirst()(dialog);
    }

    QTimer timer;
    QList<Step> steps;
    QList<QPointer<QWidget>> handled;
    QStringList strays;
};

// Progress reports (done, total) in the order they arrive.
using Reports = QList<QPair<qint64, qint64>>;

} // namespace

class TestMainWindowTransfers : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void uploadReachesAccountDownloads();
    void uploadTarget_data();
    void uploadTarget();
    void uploadFailsFast_data();
    void uploadFailsFast();
    void downloadChosenInBrowser();
    void downloadMakesMissingDownloadsFolder();
    void growingDownloadKeepsBarWithinWhole();
    void errorShowsNameLiterally();
    void existingFileAsksFirst_data();
    void existingFileAsksFirst();
    void downloadNeedsHostAndUser_data();
    void downloadNeedsHostAndUser();
    void downloadFileName_data();
    void downloadFileName();
    void progressDisplay_data();
    void progressDisplay();
    void cancelStopsUpload();
    void cancelOfUploadInPlaceSaysWhatIsLeft();
    void clickDuringTransferIsIgnored();
    void closeDuringUploadInPlaceLogsWhatIsLeft_data();
    void closeDuringUploadInPlaceLogsWhatIsLeft(); // closes the window and opens another
    void closeWhileServerSilent(); // likewise
    void closeDuringTransferCancelsIt(); // last: it closes the window

private:
    MainWindowTester ui() const { return MainWindowTester(window.get()); }
    bool openWindow();
    qint64 closeWindow();
    bool useRelay(quint16 port);
    bool waitForFinished(int timeoutMs = 60000);
    void chooseUpload(ModalScript &script, const QString &path);
    void chooseRemote(ModalScript &script, const QString &dir, const QString &name);
    QString startLongUpload(const QString &name = QString());
    bool downloadChosen(const QString &name);

    SshdFixture sshd;
    TestRfbServer server;
    std::unique_ptr<MainWindow> window;
    QTemporaryDir remoteDir;
    QString accountDownloads;
    QStringList remoteLeftovers;
};

void TestMainWindowTransfers::initTestCase()
{
    openLogFile();
    QString why;
    MORVIX_REQUIRE_PEER(sshd.start(&why), why);
    MORVIX_REQUIRE_PEER(server.start(32, 32), "RFB test server");
    QVERIFY(sshd.writeKnownHosts(QDir::homePath()));
    const QString keyPath = QDir::homePath() + QStringLiteral("/.ssh/id_ed25519");
    QString publicKey;
    QVERIFY(SshdFixture::generateKey(keyPath, &publicKey));
    QVERIFY(sshd.addAuthorizedKey(publicKey));

    // Uploads land in the account's Downloads folder, which the server does not make.
    const passwd *account = getpwnam(sshd.user().toLocal8Bit().constData());
    QVERIFY(account);
    accountDownloads = sshd.accountHome() + QStringLiteral("/Downloads");
    QVERIFY(QDir().mkpath(accountDownloads));
    QCOMPARE(::chown(QFile::encodeName(accountDownloads).constData(), account->pw_uid,
                     account->pw_gid), 0);

    // Files to download, readable by the account.
    QVERIFY(remoteDir.isValid());
    QFile::setPermissions(remoteDir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
                                                | QFile::ReadOther | QFile::ExeOther);

    QVERIFY(openWindow());
}

// A window with its session open, as the user leaves it before a transfer.
bool TestMainWindowTransfers::openWindow()
{
    window = std::make_unique<MainWindow>();
    window->show();
    if (!QTest::qWaitForWindowExposed(window.get()))
        return false;
    ui().portEdit()->setText(QString::number(server.port()));
    ui().connectBtn()->click();
    if (!TestEnv::waitUntil([this] { return ui().sessionOpen(); }, 10000))
        return false;
    init();
    return true;
}

// Closes the window as its user does; the time until it is gone, its session with it.
qint64 TestMainWindowTransfers::closeWindow()
{
    QElapsedTimer timer;
    timer.start();
    window->close();
    window.reset();
    qDebug("window closed in %lld ms", timer.elapsed());
    return timer.elapsed();
}

// The SSH bar points at a relay in front of the sshd, which the known hosts know.
bool TestMainWindowTransfers::useRelay(quint16 port)
{
    if (!sshd.writeKnownHosts(QDir::homePath(), {sshd.knownHostsLine(), sshd.knownHostsLineFor(port)}))
        return false;
    ui().sshPortEdit()->setText(QString::number(port));
    return true;
}

void TestMainWindowTransfers::init()
{
    if (!window)
        return;
    ui().hostEdit()->setText(QStringLiteral("127.0.0.1"));
    ui().sshUserEdit()->setText(sshd.user());
    ui().sshPortEdit()->setText(QString::number(sshd.port()));
    ui().sshKeyEdit()->setText(QDir::homePath() + QStringLiteral("/.ssh/id_ed25519"));
    ui().sshPassEdit()->clear();
    ui().statusLabel()->setText(QStringLiteral("Idle"));
}

void TestMainWindowTransfers::cleanup()
{
    // A test that failed mid-transfer must not leave the next one waiting for it.
    if (window && ui().transferRunning()) {
        ui().sftpWorker()->cancel();
        QVERIFY(waitForFinished());
    }
}

void TestMainWindowTransfers::cleanupTestCase()
{
    window.reset();
    for (const QString &path : remoteLeftovers)
        QFile::remove(path);
}

bool TestMainWindowTransfers::waitForFinished(int timeoutMs)
{
    MainWindowTester ui(window.get());
    return TestEnv::waitUntil([&] { return !ui.transferRunning(); }, timeoutMs);
}

void TestMainWindowTransfers::chooseUpload(ModalScript &script, const QString &path)
{
    script.then([path](QWidget *dialog) {
        auto *files = qobject_cast<QFileDialog *>(dialog);
        QVERIFY(files);
        QCOMPARE(files->windowTitle(), QStringLiteral("Select file to upload"));
        QCOMPARE(files->directory().absolutePath(), QDir::homePath() + QStringLiteral("/Downloads"));
        // Typed as a user would; selectFile() leaves a focused name field alone.
        auto *name = files->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        QVERIFY(name);
        name->setText(path);
        static_cast<QDialog *>(files)->accept();
        QVERIFY(!files->isVisible());
    });
}

void TestMainWindowTransfers::chooseRemote(ModalScript &script, const QString &dir,
                                           const QString &name)
{
    const QString start = QStringLiteral("/home/") + sshd.user();
    script.then([=](QWidget *dialog) {
        auto *browser = qobject_cast<RemoteBrowserDialog *>(dialog);
        QVERIFY(browser);
        BrowserDriver driver(browser);
        QCOMPARE(driver.pathEdit()->text(), start);
        // The first show lists the start folder.
        QVERIFY(TestEnv::waitUntil(
            [&] { return driver.status().endsWith(QStringLiteral(" in ") + start); }, 20000));
        driver.enterPath(dir);
        QVERIFY(driver.waitForStatus(QStringLiteral("0 folder(s), %1 file(s) in %2")
                                         .arg(QDir(dir).entryList(QDir::Files).size())
                                         .arg(dir)));
        driver.doubleClickRow(name);
    });
}

// Download clicked, the file of the test's remote folder chosen in the browser, the
// transfer waited for; no other dialog came up.
bool TestMainWindowTransfers::downloadChosen(const QString &name)
{
    ModalScript script;
    chooseRemote(script, remoteDir.path(), name);
    QTest::mouseClick(ui().downloadBtn(), Qt::LeftButton);
    return script.done() && waitForFinished() && script.unexpected().isEmpty();
}

void TestMainWindowTransfers::uploadReachesAccountDownloads()
{
    const QString name = QStringLiteral("upload-%1.bin").arg(QCoreApplication::applicationPid());
    const QString local = QDir::homePath() + QStringLiteral("/Downloads/") + name;
    const QByteArray bytes = randomBytes(1572864);
    QVERIFY(writeFile(local, bytes));
    remoteLeftovers << accountDownloads + QLatin1Char('/') + name;

    ModalScript script;
    chooseUpload(script, local);
    ui().uploadBtn()->click();
    QVERIFY(script.done());
    QVERIFY(ui().transferRunning());
    QCOMPARE(ui().buttonStates(), MainWindowTester::Transferring);
    QCOMPARE(ui().progressBar()->value(), 0);

    QVERIFY(waitForFinished());
    QCOMPARE(ui().statusLabel()->text(), QStringLiteral("SFTP: done."));
    QCOMPARE(ui().progressBar()->maximum(), 100);
    QCOMPARE(ui().progressBar()->value(), 100);
    // At the window's first width the bar has no room for the sizes on its one line.
    QCOMPARE(ui().progressBar()->text(), QStringLiteral("100%"));
    QCOMPARE(ui().buttonStates(), MainWindowTester::SessionOpen);
    QCOMPARE(readFile(accountDownloads + QLatin1Char('/') + name), bytes);
    QVERIFY(script.unexpected().isEmpty());
}

void TestMainWindowTransfers::uploadTarget_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("target");

    QTest::newRow("alice") << "alice" << "/home/alice/Downloads/report.pdf";
    QTest::newRow("root") << "root" << "/home/root/Downloads/report.pdf";
    QTest::newRow("no user") << "" << "/tmp/report.pdf";
}

void TestMainWindowTransfers::uploadTarget()
{
    QFETCH(QString, user);
    QFETCH(QString, target);
    QCOMPARE(MainWindowTester::uploadTarget(user, QStringLiteral("report.pdf")), target);
}

void TestMainWindowTransfers::uploadFailsFast_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("status");

    QTest::newRow("empty host") << "" << "set" << "SFTP error: host is empty.";
    QTest::newRow("empty user") << "127.0.0.1" << "" << "SFTP error: user is empty.";
}

void TestMainWindowTransfers::uploadFailsFast()
{
    QFETCH(QString, host);
    QFETCH(QString, user);
    QFETCH(QString, status);

    const QString local = QDir::homePath() + QStringLiteral("/Downloads/small.txt");
    QVERIFY(writeFile(local, "small"));
    ui().hostEdit()->setText(host);
    if (user.isEmpty())
        ui().sshUserEdit()->clear();

    // No host or user is asked for: the job goes out and its failure comes back.
    ModalScript script;
    chooseUpload(script, local);
    ui().uploadBtn()->click();
    QVERIFY(ui().transferRunning());
    QVERIFY(waitForFinished());
    QCOMPARE(ui().statusLabel()->text(), status);
    QCOMPARE(ui().progressBar()->maximum(), 100);
    QCOMPARE(ui().progressBar()->value(), 0);
    QCOMPARE(ui().buttonStates(), MainWindowTester::SessionOpen);
}

void TestMainWindowTransfers::downloadChosenInBrowser()
{
    const QByteArray bytes = randomBytes(300000);
    const QString name = QStringLiteral("fetch-me.bin");
    QVERIFY(writeFile(remoteDir.filePath(name), bytes));
    QFile::remove(QDir::homePath() + QStringLiteral("/Downloads/") + name);

    ModalScript script;
    chooseRemote(script, remoteDir.path(), name);
    ui().downloadBtn()->click();
    QVERIFY(script.done());
    QCOMPARE(ui().buttonStates(), MainWindowTester::Transferring);

    QVERIFY(waitForFinished());
    QCOMPARE(ui().statusLabel()->text(), QStringLiteral("SFTP: done."));
    QCOMPARE(ui().progressBar()->value(), 100);
    QCOMPARE(ui().progressBar()->text(), QStringLiteral("100%"));
    QCOMPARE(readFile(QDir::homePath() + QStringLiteral("/Downloads/") + name), bytes);
    QVERIFY(script.unexpected().isEmpty());
}

// With no Downloads folder the download makes it, as a file manager would.
void TestMainWindowTransfers::downloadMakesMissingDownloadsFolder()
{
    const QByteArray bytes = randomBytes(70000);
    const QString name = QStringLiteral("into-new-folder.bin");
    QVERIFY(writeFile(remoteDir.filePath(name), bytes));
    const QString downloads = QDir::homePath() + QStringLiteral("/Downloads");
    QVERIFY(QDir(downloads).removeRecursively());

    QVERIFY(downloadChosen(name));
    QCOMPARE(ui().statusLabel()->text(), QStringLiteral("SFTP: done."));
    QCOMPARE(readFile(downloads + QLatin1Char('/') + name), bytes);
}

// A file name is text, also where it looks like markup.
// A file that grows while it downloads is copied whole; the bar's share follows the bytes
// that came and never passes the whole. The full bar of a done transfer is empty again once
// the next session begins.
void TestMainWindowTransfers::growingDownloadKeepsBarWithinWhole()
{
    const QString name = QStringLiteral("growing.bin");
    const QByteArray first = randomBytes(16 * 1024 * 1024);
    const QByteArray more = randomBytes(4 * 1024 * 1024);
    QVERIFY(writeFile(remoteDir.filePath(name), first));
    QFile::remove(QDir::homePath() + QStringLiteral("/Downloads/") + name);
    DelayRelay relay(sshd.host(), quint16(sshd.port()), 50);
    QVERIFY(relay.start());
    QVERIFY(useRelay(relay.port()));

    // Queued after the window's own handler of the same report: the bar as it shows it.
    QStringList shown;
    QProgressBar *bar = ui().progressBar();
    QObject watching;
    connect(ui().sftpWorker(), &SftpTransferWorker::progress, &watching, [&](qint64, qint64 total) {
        if (total > 0 && shown.isEmpty()) {
            QFile grown(remoteDir.filePath(name));
            QVERIFY(grown.open(QIODevice::Append) && grown.write(more) == more.size());
        }
        shown << bar->text();
    });
    QVERIFY(downloadChosen(name));
    QCOMPARE(ui().statusLabel()->text(), QStringLiteral("SFTP: done."));
    QVERIFY(readFile(QDir::homePath() + QStringLiteral("/Downloads/") + name) == first + more);
    QVERIFY(shown.size() > 1);
    for (const QString &text : std::as_const(shown))
        QVERIFY2(text.section(QLatin1Char('%'), 0, 0).toInt() <= 100, qPrintable(text));
    QCOMPARE(shown.last(), QStringLiteral("100%"));
    QCOMPARE(bar->value(), 100);
    QCOMPARE(bar->text(), QStringLiteral("100%"));

    QTest::mouseClick(ui().disconnectBtn(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(ui().connectBtn()->isEnabled(), 10000);
    QCOMPARE(bar->text(), QStringLiteral("100%"));
    QTest::mouseClick(ui().connectBtn(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(ui().sessionOpen(), 10000);
    QCOMPARE(bar->maximum(), 100);
    QCOMPARE(bar->value(), 0);
    QCOMPARE(bar->text(), QStringLiteral("0%"));
}

void TestMainWindowTransfers::errorShowsNameLiterally()
{
    const QString name = QStringLiteral("<b>x");
    QVERIFY(writeFile(remoteDir.filePath(name), "not for the account"));
    QVERIFY(QFile::setPermissions(remoteDir.filePath(name), {}));
    QFile::remove(QDir::homePath() + QStringLiteral("/Downloads/") + name);

    ModalScript script;
    chooseRemote(script, remoteDir.path(), name);
    ui().downloadBtn()->click();
    QVERIFY(script.done());
    QVERIFY(waitForFinished());
    QCOMPARE(ui().statusLabel()->text(),
             QStringLiteral("SFTP error: Download: cannot open remote file for read: ") + remoteDir.filePath(name));
    QVERIFY(TestEnv::showsTextLiterally(ui().statusLabel()));
}

void TestMainWindowTransfers::existingFileAsksFirst_data()
{
    QTest::addColumn<bool>("yes");
    QTest::newRow("Enter keeps the file") << false;
    QTest::newRow("Yes replaces it") << true;
}

void TestMainWindowTransfers::existingFileAsksFirst()
{
    QFETCH(bool, yes);

    const QString name = QStringLiteral("exists.txt");
    const QString local = QDir::homePath() + QStringLiteral("/Downloads/") + name;
    QVERIFY(writeFile(remoteDir.filePath(name), "new content"));
    QVERIFY(writeFile(local, "old content"));

    ModalScript script;
    chooseRemote(script, remoteDir.path(), name);
    script.then([=](QWidget *dialog) {
        auto *box = qobject_cast<QMessageBox *>(dialog);
        QVERIFY(box);
        QCOMPARE(box->windowTitle(), QStringLiteral("Overwrite?"));
        QCOMPARE(box->text(), QStringLiteral("This file already exists:\n\n%1\n\nOverwrite it?").arg(local));
        QCOMPARE(box->standardButtons(), QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(box->defaultButton(), box->button(QMessageBox::No));
        if (yes)
            box->button(QMessageBox::Yes)->click();
        else
            QTest::keyClick(box, Qt::Key_Return);
    });
    ui().downloadBtn()->click();
    QVERIFY(script.done());

    if (!yes) {
        QVERIFY(!ui().transferRunning());
        QCOMPARE(ui().statusLabel()->text(), QStringLiteral("Idle"));
        QCOMPARE(ui().buttonStates(), MainWindowTester::SessionOpen);
        QCOMPARE(readFile(local), QByteArray("old content"));
        return;
    }
    QVERIFY(waitForFinished());
    QCOMPARE(ui().statusLabel()->text(), QStringLiteral("SFTP: done."));
    QCOMPARE(readFile(local), QByteArray("new content"));
}

void TestMainWindowTransfers::downloadNeedsHostAndUser_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("user");
    QTest::newRow("no host") << "  " << "someone";
    QTest::newRow("no user") << "127.0.0.1" << " ";
}

void TestMainWindowTransfers::downloadNeedsHostAndUser()
{
    QFETCH(QString, host);
    QFETCH(QString, user);

    ui().hostEdit()->setText(host);
    ui().sshUserEdit()->setText(user);
    ModalScript script;
    ui().downloadBtn()->click();
    QCOMPARE(ui().statusLabel()->text(), QStringLiteral("SFTP: set Host + SSH User first."));
    QTest::qWait(100);
    QCOMPARE(script.unexpected(), QStringList());
    QVERIFY(!ui().transferRunning());
    QCOMPARE(ui().buttonStates(), MainWindowTester::SessionOpen);
}

void TestMainWindowTransfers::downloadFileName_data()
{
    QTest::addColumn<QString>("remotePath");
    QTest::addColumn<QString>("localName");

    QTest::newRow("file") << "/home/alice/report.pdf" << "report.pdf";
    QTest::newRow("trailing slash") << "/home/alice/" << "download.bin";
    QTest::newRow("root") << "/" << "download.bin";
    QTest::newRow("dot dot") << "/home/alice/.." << "download.bin";
    QTest::newRow("dot") << "/home/alice/." << "download.bin";
    QTest::newRow("backslashes") << "/srv/..\\..\\evil.exe" << "evil.exe";
    QTest::newRow("hidden file") << "/home/alice/.profile" << ".profile";
}

void TestMainWindowTransfers::downloadFileName()
{
    QFETCH(QString, remotePath);
    QFETCH(QString, localName);
    QCOMPARE(MainWindowTester::downloadFileName(remotePath), localName);
}

void TestMainWindowTransfers::progressDisplay_data()
{
    QTest::addColumn<Reports>("reports");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("format");
    QTest::addColumn<int>("windowWidth");

    QTest::newRow("1 of 3") << Reports{{1, 3}} << 100 << 33 << "33% (1 B of 3 B)" << 1800;
    QTest::newRow("2 of 3") << Reports{{2, 3}} << 100 << 66 << "66% (2 B of 3 B)" << 1800;
    QTest::newRow("unknown total") << Reports{{1, 3}, {5, -1}} << 0 << 0 << "33% (1 B of 3 B)" << 1800;
    QTest::newRow("zero total") << Reports{{0, 0}} << 0 << 0 << "%p%" << 1800;
    QTest::newRow("known again") << Reports{{5, -1}, {1048576, 2097152}} << 100 << 50
                                 << "50% (1.0 MB of 2.0 MB)" << 1800;
    // A file that grew: the whole is what came, the bar full, not past it.
    QTest::newRow("above total") << Reports{{2, 3}, {4, 3}} << 100 << 100 << "100% (4 B of 4 B)" << 1800;
    // Sizes near the largest count do not overflow the share.
    QTest::newRow("huge total") << Reports{{Q_INT64_C(4611686018427387903), Q_INT64_C(9223372036854775807)}}
                                << 100 << 50 << "50% (4294967296.00 GB of 8589934592.00 GB)" << 1800;
    // Too narrow for the sizes: the share alone, on one line.
    QTest::newRow("narrow bar") << Reports{{1048576, 2097152}} << 100 << 50 << "50%" << 1000;
}

void TestMainWindowTransfers::progressDisplay()
{
    QFETCH(Reports, reports);
    QFETCH(int, maximum);
    QFETCH(int, value);
    QFETCH(QString, format);
    QFETCH(int, windowWidth);

    const QSize before = window->size();
    window->resize(windowWidth, before.height());
    QTRY_VERIFY(!window->isVisible() || window->width() == qMax(windowWidth, window->minimumSizeHint().width()));
    QProgressBar *bar = ui().progressBar();
    bar->setMaximum(100);
    bar->setValue(0);
    bar->setFormat(QStringLiteral("%p%"));
    MainWindowTester tester = ui();
    for (const auto &report : reports)
        tester.onTransferProgress(report.first, report.second);
    QCOMPARE(bar->maximum(), maximum);
    if (maximum > 0) // a busy bar has no value to show
        QCOMPARE(bar->value(), value);
    QCOMPARE(bar->format(), format);
    if (maximum > 0)
        QVERIFY2(bar->fontMetrics().horizontalAdvance(bar->text()) < bar->width(), qPrintable(bar->text()));
    window->resize(before);
}

QString TestMainWindowTransfers::startLongUpload(const QString &fileName)
{
    // Sparse and large enough that the upload is still running when the test acts.
    const QString name = fileName.isEmpty()
                             ? QStringLiteral("long-%1.bin").arg(QCoreApplication::applicationPid())
                             : fileName;
    const QString local = QDir::homePath() + QStringLiteral("/Downloads/") + name;
    QFile file(local);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(qint64(4) << 30))
        return {};
    file.close();
    remoteLeftovers << accountDownloads + QLatin1Char('/') + name;

    ModalScript script;
    chooseUpload(script, local);
    ui().uploadBtn()->click();
    if (!script.done())
        return {};
    MainWindowTester tester = ui();
    if (!TestEnv::waitUntil([&] { return tester.statusLabel()->text() == QLatin1String("SFTP: Uploading..."); },
                            30000))
        return {};
    return local;
}

void TestMainWindowTransfers::cancelStopsUpload()
{
    const QString local = startLongUpload();
    QVERIFY(!local.isEmpty());
    QCOMPARE(ui().buttonStates(), MainWindowTester::Transferring);

    // After Cancel the bar's text is the empty bar's, on one line.
    QProgressBar *bar = ui().progressBar();
    QTest::mouseClick(ui().cancelBtn(), Qt::LeftButton);
    QVERIFY(waitForFinished());
    QCOMPARE(ui().statusLabel()->text(), QStringLiteral("SFTP error: Upload cancelled."));
    QCOMPARE(bar->maximum(), 100);
    QCOMPARE(bar->value(), 0);
    QCOMPARE(bar->text(), QStringLiteral("0%"));
    QVERIFY(bar->fontMetrics().horizontalAdvance(bar->text()) < bar->width());
    QCOMPARE(ui().buttonStates(), MainWindowTester::SessionOpen);
    QVERIFY(QFileInfo(accountDownloads + QLatin1Char('/') + QFileInfo(local).fileName()).size()
            < QFileInfo(local).size());
    QFile::remove(local);
}

// Over a file with a second hard link the upload writes in place: Cancel leaves it cut
// short, and both the status line and the log say where and how much of it is left.
void TestMainWindowTransfers::cancelOfUploadInPlaceSaysWhatIsLeft()
{
    const QString name = QStringLiteral("linked-%1.bin").arg(QCoreApplication::applicationPid());
    const QString remote = accountDownloads + QLatin1Char('/') + name;
    QVERIFY(writeAccountFile(remote, "the old content, 37 bytes long......", sshd.user()));
    QCOMPARE(::link(QFile::encodeName(remote).constData(),
                    QFile::encodeName(remote + QStringLiteral("-other")).constData()), 0);
    remoteLeftovers << remote + QStringLiteral("-other");

    const QString local = startLongUpload(name);
    QVERIFY(!local.isEmpty());
    // Once the target has been truncated and the first bytes are in.
    QVERIFY(TestEnv::waitUntil([&] { return QFileInfo(remote).size() >= 64 * 1024; }, 30000));
    QTest::mouseClick(ui().cancelBtn(), Qt::LeftButton);
    QVERIFY(waitForFinished());
    const qint64 left = QFileInfo(remote).size();
    QVERIFY(left < QFileInfo(local).size());
    const QString text = QStringLiteral("SFTP error: Upload cancelled: %1 was rewritten in place and "
                                        "now holds %2 of 4294967296 bytes.")
                             .arg(remote)
                             .arg(left);
    QCOMPARE(ui().statusLabel()->text(), text);
    QVERIFY(TestEnv::logMessages(QStringLiteral("STATUS: ")).contains(QStringLiteral("STATUS: ") + text));
    QCOMPARE(QFileInfo(remote + QStringLiteral("-other")).size(), left);
    QFile::remove(local);
}

void TestMainWindowTransfers::clickDuringTransferIsIgnored()
{
    const QString local = startLongUpload();
    QVERIFY(!local.isEmpty());

    // A new session while the job runs: Upload and Download come back, Cancel does not.
    ui().disconnectBtn()->click();
    QTRY_COMPARE_WITH_TIMEOUT(ui().buttonStates(), MainWindowTester::NoSession, 10000);
    ui().connectBtn()->click();
    QTRY_VERIFY_WITH_TIMEOUT(ui().sessionOpen(), 10000);
    QCOMPARE(ui().buttonStates(), MainWindowTester::SessionOpen);
    QVERIFY(ui().transferRunning());

    ModalScript script;
    ui().uploadBtn()->click();
    ui().downloadBtn()->click();
    QTest::qWait(100);
    QCOMPARE(script.unexpected(), QStringList());
    QCOMPARE(ui().statusLabel()->text(), QStringLiteral("Connected."));
    QVERIFY(ui().transferRunning());

    ui().sftpWorker()->cancel();
    QVERIFY(waitForFinished());
    QCOMPARE(ui().statusLabel()->text(), QStringLiteral("SFTP error: Upload cancelled."));
    QCOMPARE(ui().buttonStates(), MainWindowTester::SessionOpen);
    QFile::remove(local);
}

void TestMainWindowTransfers::closeDuringUploadInPlaceLogsWhatIsLeft_data()
{
    QTest::addColumn<bool>("hardLinked"); // else the folder is not writable for the account
    QTest::newRow("hard-linked target") << true;
    QTest::newRow("folder without write permission") << false;
}

// Closing the window cancels an upload that writes its target in place: the log still
// says what the target holds now, and the window is gone, with its session, within a few
// seconds, through a line of 50 ms each way.
void TestMainWindowTransfers::closeDuringUploadInPlaceLogsWhatIsLeft()
{
    QFETCH(bool, hardLinked);
    const QString name = QStringLiteral("in-place-%1.bin").arg(QCoreApplication::applicationPid());
    const QString remote = accountDownloads + QLatin1Char('/') + name;
    QVERIFY(writeAccountFile(remote, "the old content", sshd.user()));
    const QByteArray folder = QFile::encodeName(accountDownloads);
    if (hardLinked) {
        QCOMPARE(::link(QFile::encodeName(remote).constData(),
                        QFile::encodeName(remote + QStringLiteral("-other")).constData()), 0);
        remoteLeftovers << remote + QStringLiteral("-other");
    } else {
        QCOMPARE(::chmod(folder.constData(), 0555), 0);
    }
    const auto writableAgain = qScopeGuard([&] { ::chmod(folder.constData(), 0755); });
    const auto windowAgain = qScopeGuard([this] { QVERIFY(window || openWindow()); });

    DelayRelay relay(sshd.host(), quint16(sshd.port()), 50);
    QVERIFY(relay.start());
    QVERIFY(useRelay(relay.port()));
    const QString local = startLongUpload(name);
    QVERIFY(!local.isEmpty());
    QVERIFY(TestEnv::waitUntil([&] { return QFileInfo(remote).size() >= 256 * 1024; }, 30000));

    const qint64 closing = closeWindow();
    QVERIFY(server.waitForNoClients(1000));
    const qint64 left = QFileInfo(remote).size();
    QVERIFY(left < QFileInfo(local).size());
    const QString text = QStringLiteral("STATUS: SFTP error: Upload cancelled: %1 was rewritten in place "
                                        "and now holds %2 of 4294967296 bytes.")
                             .arg(remote)
                             .arg(left);
    QVERIFY2(TestEnv::logMessages(QStringLiteral("STATUS: SFTP")).contains(text),
             qPrintable(TestEnv::logMessages(QStringLiteral("STATUS: SFTP")).join(QLatin1Char('\n'))));
    // The cancel, the closing of the target and one question through the slow line, with
    // room for a loaded machine.
    QVERIFY2(closing < 5000, qPrintable(QString::number(closing)));
    QFile::remove(local);
}

// A server gone silent mid-upload would hold the closing window, its session and its
// tunnel for the whole silence bound (30 s): the line is cut after a moment, and the log
// says what is left where.
void TestMainWindowTransfers::closeWhileServerSilent()
{
    FaultyRelay relay(quint16(sshd.port()));
    QVERIFY(relay.start());
    QVERIFY(useRelay(relay.port()));
    const auto windowAgain = qScopeGuard([this] { QVERIFY(window || openWindow()); });
    const QString local = startLongUpload();
    QVERIFY(!local.isEmpty());
    QVERIFY(TestEnv::waitUntil([&] { return relay.forwarded() > 1024 * 1024; }, 30000));
    relay.setFault(FaultyRelay::Fault::Silence, relay.forwarded());
    QTest::qWait(200);

    const qint64 closing = closeWindow();
    QVERIFY(server.waitForNoClients(1000));
    QVERIFY2(closing < 6000, qPrintable(QString::number(closing)));
    const QString start = QStringLiteral("STATUS: SFTP error: Upload cancelled. The partial file %1/.%2.part-")
                              .arg(accountDownloads, QFileInfo(local).fileName());
    const QStringList said = TestEnv::logMessages(start);
    QCOMPARE(said.size(), 1);
    QVERIFY2(said.first().endsWith(QLatin1String(" is left on the server.")), qPrintable(said.first()));
    for (const QString &left : QDir(accountDownloads).entryList({QStringLiteral(".*.part-*")}, QDir::Hidden | QDir::Files))
        QFile::remove(accountDownloads + QLatin1Char('/') + left);
    QFile::remove(local);
}

// Closing the window does not wait for the transfer to run its course: it is cancelled.
// Through a line of 50 ms each way the 4 GiB upload would take minutes.
void TestMainWindowTransfers::closeDuringTransferCancelsIt()
{
    DelayRelay relay(sshd.host(), quint16(sshd.port()), 50);
    QVERIFY(relay.start());
    QVERIFY(useRelay(relay.port()));
    const QString local = startLongUpload();
    QVERIFY(!local.isEmpty());

    const qint64 closing = closeWindow();
    // One write call through the slow line, with room for a loaded machine.
    QVERIFY2(closing < 10000, qPrintable(QString::number(closing)));
    QFile::remove(local);
}

MORVIX_TEST_MAIN_WITH_HOME(TestMainWindowTransfers)
#include "tst_mainwindowtransfers.moc"
