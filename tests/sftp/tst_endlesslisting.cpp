// Listings against an SFTP server that never ends a folder, or that answers a listing or
// the stats of its links only with replies to requests never made, or slowly
// (tests/sftp/endlesssftpserver.py, run by a real sshd as its sftp subsystem): the
// listing ends with its own error and bounded memory, and neither a newer request nor
// closing the browser waits for it. Replies may come in any order.
#include "browserdriver.h"
#include "remotebrowserdialog.h"
#include "sftplistworker.h"
#include "sftptestbed.h"
#include "sshsession.h"
#include "testenv.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// Silence bound of every session here; closing must not take longer than that. The login
// (sshd starting the python subsystem) must fit in it too, also on a loaded machine.
constexpr int ioTimeoutMs = 10000;
constexpr int marginMs = 3000;
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 sanitizerFactor = 2;
#else
constexpr qint64 sanitizerFactor = 1;
#endif

// A server that keeps sending is stopped by its next bytes, long before the silence bound;
// the new folder's listing needs a login of its own, which takes seconds on a loaded
// machine and more under the sanitizer. Still short of the silence bound, which a
// browser that waited for the flood to end would pass.
constexpr int sendingServerBoundMs = int(4000 * sanitizerFactor);

} // namespace

class tst_EndlessListing : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void floodOfStrayRepliesIsAFault_data();
    void floodOfStrayRepliesIsAFault(); // first: measures memory before the endless folder
    void endlessFolderEndsWithItsOwnError();
    void browserGivesWayWhileListing_data();
    void browserGivesWayWhileListing();
    void linkRepliesInAnyOrder();

private:
    QString markerPath() const { return markers.filePath(QStringLiteral("reading")); }

    SftpTestbed bed;
    int savedConnectMs = SshSession::connectTimeoutMs();
    int savedIoMs = SshSession::ioTimeoutMs();
    QTemporaryDir markers; // the server notes there that a slow listing is being read
};

void tst_EndlessListing::initTestCase()
{
    QVERIFY(markers.isValid());
    QString why;
    MORVIX_REQUIRE_PEER(bed.startWithFakeServer(QStringLiteral(MORVIX_ENDLESS_SFTP_SERVER), markers.path(), &why), why);
    SshSession::setTimeouts(savedConnectMs, ioTimeoutMs);
}

void tst_EndlessListing::init()
{
    QFile::remove(markerPath());
}

void tst_EndlessListing::cleanupTestCase()
{
    SshSession::setTimeouts(savedConnectMs, savedIoMs);
}

void tst_EndlessListing::endlessFolderEndsWithItsOwnError()
{
    WorkerThread<SftpListWorker> w;
    bed.useKeyLogin(w.worker);
    TestEnv::resetPeakMemory();
    const ListOutcome endless = listOnce(w.worker, QStringLiteral("/endless"), 300000);
    QVERIFY(endless.answered);
    QVERIFY(!endless.ok);
    QCOMPARE(endless.error, QStringLiteral("SFTP browse: more than 1000000 entries in /endless"));
    // A million names of 13 characters; the list is gone once the error is out.
    const qint64 boundKiB = sanitizerFactor * 512 * 1024;
    const qint64 peak = TestEnv::memoryKiB("VmHWM");
    QVERIFY2(peak < boundKiB, qPrintable(QStringLiteral("peak resident memory %1 MiB").arg(peak / 1024)));

    const ListOutcome small = listOnce(w.worker, QStringLiteral("/small"));
    QVERIFY(small.ok);
    QCOMPARE(small.entries.size(), 1);
    QCOMPARE(small.entries.at(0).name, QStringLiteral("a.txt"));
}

// Replies that answer no request pile up in the library without end, and the call that
// waits for the real one never returns: the listing ends as a protocol fault instead.
void tst_EndlessListing::floodOfStrayRepliesIsAFault_data()
{
    QTest::addColumn<QString>("folder");
    QTest::newRow("reading the folder") << "/flood";
    QTest::newRow("stats of its links") << "/links-flood";
}

void tst_EndlessListing::floodOfStrayRepliesIsAFault()
{
    QFETCH(QString, folder);
    WorkerThread<SftpListWorker> w;
    bed.useKeyLogin(w.worker);
    TestEnv::resetPeakMemory();
    QElapsedTimer timer;
    timer.start();
    const ListOutcome flood = listOnce(w.worker, folder, ioTimeoutMs + marginMs);
    QVERIFY(flood.answered);
    QCOMPARE(flood.error, QStringLiteral("SFTP browse: protocol fault: the server sent replies to no "
                                         "request while listing ") + folder);
    QVERIFY2(timer.elapsed() < ioTimeoutMs + marginMs, qPrintable(QString::number(timer.elapsed())));
    const qint64 peak = TestEnv::memoryKiB("VmHWM");
    QVERIFY2(peak < sanitizerFactor * 256 * 1024,
             qPrintable(QStringLiteral("peak resident memory %1 MiB").arg(peak / 1024)));

    const ListOutcome small = listOnce(w.worker, QStringLiteral("/small"));
    QVERIFY2(small.ok, qPrintable(small.error));
    QCOMPARE(small.entries.size(), 1);
}

void tst_EndlessListing::browserGivesWayWhileListing_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("close");
    QTest::addColumn<int>("boundMs");
    QTest::newRow("endless, browser closed") << "/slow-endless" << true << ioTimeoutMs + marginMs;
    QTest::newRow("endless, another folder typed in") << "/slow-endless" << false << ioTimeoutMs + marginMs;
    QTest::newRow("stray replies, browser closed") << "/slow-flood" << true << sendingServerBoundMs;
    QTest::newRow("stray replies, another folder typed in") << "/slow-flood" << false << sendingServerBoundMs;
    QTest::newRow("slow link stats, browser closed") << "/links-slow" << true << sendingServerBoundMs;
    QTest::newRow("slow link stats, another folder typed in") << "/links-slow" << false << sendingServerBoundMs;
}

void tst_EndlessListing::browserGivesWayWhileListing()
{
    QFETCH(QString, folder);
    QFETCH(bool, close);
    QFETCH(int, boundMs);
    auto dlg = std::make_unique<RemoteBrowserDialog>();
    dlg->setConnection(bed.sshd().host(), bed.sshd().port(), bed.sshd().user(), bed.keyPath(), QString());
    dlg->setStartDir(folder);
    BrowserDriver ui(dlg.get());
    dlg->show();
    QVERIFY(QTest::qWaitForWindowExposed(dlg.get()));
    QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(markerPath()), qPrintable(ui.status()), 30000);
    QCOMPARE(ui.status(), QStringLiteral("Listing %1 \u2026").arg(folder));

    QElapsedTimer timer;
    timer.start();
    if (close) {
        dlg.reset();
    } else {
        ui.enterPath(QStringLiteral("/small"));
        QVERIFY2(ui.waitForStatus(QStringLiteral("0 folder(s), 1 file(s) in /small"), boundMs),
                 qPrintable(ui.status()));
        QCOMPARE(ui.rowNames(), QStringList{QStringLiteral("a.txt")});
    }
    QVERIFY2(timer.elapsed() < boundMs, qPrintable(QString::number(timer.elapsed())));
}

// The stats of a folder's links are answered two at a time, the later one first: each
// answer goes to its own link.
void tst_EndlessListing::linkRepliesInAnyOrder()
{
    WorkerThread<SftpListWorker> w;
    bed.useKeyLogin(w.worker);
    const ListOutcome out = listOnce(w.worker, QStringLiteral("/links-shuffled"), ioTimeoutMs + marginMs);
    QVERIFY2(out.ok, qPrintable(out.error));
    QCOMPARE(out.entries.size(), 30);
    for (int i = 0; i < out.entries.size(); ++i) {
        const RemoteEntry &e = out.entries.at(i);
        QCOMPARE(e.name, QStringLiteral("l%1").arg(i, 4, 10, QLatin1Char('0')));
        // A folder, a file of i bytes, a dangling link of 7 bytes, in turn.
        QCOMPARE(e.isDir, i % 3 == 0);
        QCOMPARE(e.size, quint64(i % 3 == 0 ? 4096 : i % 3 == 1 ? i : 7));
    }
}

QTEST_MAIN(tst_EndlessListing)
#include "tst_endlesslisting.moc"
