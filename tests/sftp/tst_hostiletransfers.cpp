// Transfers against an SFTP server that misleads or never ends (tests/sftp/
// hostiletransferserver.py, run by a real sshd as its sftp subsystem): link counts are
// read only from "ls -l" long names, a folder that never ends its listing holds an
// upload no longer than its bounds or a cancel, a download that runs past what the
// server stated stops before it fills the local disk, leaving no partial file, and replies
// that answer no request end a transfer as a fault, or at a cancel, with bounded memory.
#include "sftptestbed.h"
#include "sftptransferworker.h"
#include "sshsession.h"
#include "testenv.h"
#include "waituntil.h"

#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr int ioTimeoutMs = 5000;
constexpr int marginMs = 3000;
// Long enough that a transfer ended at a cancel or a fault is told from one ended by it.
constexpr int floodIoTimeoutMs = 10000;
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 sanitizerFactor = 2;
#else
constexpr qint64 sanitizerFactor = 1;
#endif

} // namespace

class TestHostileTransfers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();
    void linkCountFromLongName_data();
    void linkCountFromLongName();
    void endlessFolderUnderTarget_data();
    void endlessFolderUnderTarget();
    void downloadPastStatedSize_data();
    void downloadPastStatedSize();
    void floodOfStrayReplies_data();
    void floodOfStrayReplies();

private:
    QString markerPath(const QString &name) const { return markers.filePath(name); }
    QStringList requests() const;

    SftpTestbed bed;
    int savedConnectMs = SshSession::connectTimeoutMs();
    int savedIoMs = SshSession::ioTimeoutMs();
    QTemporaryDir markers; // the server's request log and its note that a listing runs
};

void TestHostileTransfers::initTestCase()
{
    QVERIFY(markers.isValid());
    QString why;
    MORVIX_REQUIRE_PEER(bed.startWithFakeServer(QStringLiteral(MORVIX_HOSTILE_SFTP_SERVER), markers.path(), &why), why);
    SshSession::setTimeouts(savedConnectMs, ioTimeoutMs);
}

void TestHostileTransfers::init()
{
    QFile::remove(markerPath(QStringLiteral("requests.log")));
    QFile::remove(markerPath(QStringLiteral("reading")));
    QFile::remove(markerPath(QStringLiteral("flooding")));
}

void TestHostileTransfers::cleanupTestCase()
{
    SshSession::setTimeouts(savedConnectMs, savedIoMs);
}

QStringList TestHostileTransfers::requests() const
{
    QFile log(markerPath(QStringLiteral("requests.log")));
    if (!log.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void TestHostileTransfers::linkCountFromLongName_data()
{
    QTest::addColumn<QString>("name");  // below /plain; the server's long name, see the server
    QTest::addColumn<bool>("inPlace"); // written by the plain open, not replaced
    QTest::newRow("long name is the name, with a digit in it") << "report 3 x" << false;
    QTest::newRow("a digit in the second field of other words") << "words 7 long" << false;
    QTest::newRow("ls -l line, two links") << "linked" << true;
    QTest::newRow("ls -l line, one link") << "single" << false;
}

// The requests tell the two ways apart: a replacement beside the target, renamed over it,
// or the target opened with truncation (0x1a: write, create, truncate).
void TestHostileTransfers::linkCountFromLongName()
{
    QFETCH(QString, name);
    QFETCH(bool, inPlace);
    QTemporaryDir here;
    QVERIFY(writeLocal(here.filePath(QStringLiteral("source")), randomBytes(1000)));
    const QString remote = QStringLiteral("/plain/") + name;

    WorkerThread<SftpTransferWorker> t;
    TransferRecorder rec(t.worker);
    bed.useKeyLogin(t.worker);
    t.worker->setJob(SftpTransferWorker::Upload, here.filePath(QStringLiteral("source")), remote);
    QVERIFY(rec.run(30000));
    QVERIFY2(rec.ok, qPrintable(rec.error));
    const QStringList log = requests();
    QCOMPARE(log.contains(QStringLiteral("OPEN %1 26").arg(remote)), inPlace);
    QCOMPARE(log.contains(QStringLiteral("REMOVE %1").arg(remote)), !inPlace);
    QCOMPARE(log.filter(QStringLiteral("OPEN /plain/.%1.part-").arg(name)).size(), inPlace ? 0 : 1);
}

void TestHostileTransfers::endlessFolderUnderTarget_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::newRow("cancelled while the folder is read") << true;
    QTest::newRow("left to the entry limit") << false;
}

// The link count comes from the folder's listing. One that never ends gives way to a
// cancel at once, and otherwise ends at the listing's entry limit, counting one link.
void TestHostileTransfers::endlessFolderUnderTarget()
{
    QFETCH(bool, cancel);
    QTemporaryDir here;
    QVERIFY(writeLocal(here.filePath(QStringLiteral("source")), randomBytes(1000)));

    WorkerThread<SftpTransferWorker> t;
    TransferRecorder rec(t.worker);
    bed.useKeyLogin(t.worker);
    t.worker->setJob(SftpTransferWorker::Upload, here.filePath(QStringLiteral("source")),
                     QStringLiteral("/endless/target.bin"));
    rec.progress.clear();
    QMetaObject::invokeMethod(t.worker, "start", Qt::QueuedConnection);
    QVERIFY(TestEnv::waitUntil([&] { return QFile::exists(markerPath(QStringLiteral("reading"))); }, 30000));
    QElapsedTimer timer;
    timer.start();
    if (cancel)
        t.worker->cancel();
    // A million names at 500 a packet: well within two minutes on a loaded machine.
    const int bound = cancel ? ioTimeoutMs + marginMs : 120000;
    QVERIFY2(TestEnv::waitUntil([&] { return rec.finishedCount > 0; }, bound),
             "the upload never finished");
    QVERIFY2(timer.elapsed() < bound, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(rec.finishedCount, 1);
    if (cancel) {
        QCOMPARE(rec.error, QStringLiteral("Upload cancelled."));
        QCOMPARE(requests().filter(QStringLiteral(".part-")), QStringList());
    } else {
        QVERIFY2(rec.ok, qPrintable(rec.error));
        QCOMPARE(requests().filter(QStringLiteral("RENAME /endless/.target.bin.part-")).size(), 1);
    }
}

void TestHostileTransfers::downloadPastStatedSize_data()
{
    QTest::addColumn<QString>("remote");
    QTest::addColumn<int>("diskKiB"); // 0: the test's own temporary folder
    QTest::addColumn<QString>("error"); // "%1": the local folder; the free bytes cut off
    QTest::newRow("1 MiB stated") << "/overrun.bin" << 0
                                  << "Download: the server sent more than 68157440 bytes of "
                                     "/overrun.bin, which it stated as 1048576 bytes; stopped.";
    QTest::newRow("1 MiB stated, small disk") << "/overrun.bin" << 16384
                                              << "Download: stopped before the local disk fills up: %1 has ";
    QTest::newRow("no size stated, small disk") << "/overrun-nosize.bin" << 16384
                                                << "Download: stopped before the local disk fills up: %1 has ";
    // Sizes beyond what a signed 64-bit count holds are huge, not unknown.
    QTest::newRow("2^63 bytes stated") << "/huge-2-63.bin" << 16384
                                       << "Download: the 9223372036854775807 bytes of /huge-2-63.bin "
                                          "do not fit: %1 has ";
    QTest::newRow("2^64 - 1 bytes stated") << "/huge-2-64-1.bin" << 16384
                                           << "Download: the 9223372036854775807 bytes of "
                                              "/huge-2-64-1.bin do not fit: %1 has ";
}

// An earlier file stays as it was and nothing else is left in the folder.
void TestHostileTransfers::downloadPastStatedSize()
{
    QFETCH(QString, remote);
    QFETCH(int, diskKiB);
    QFETCH(QString, error);
    QTemporaryDir here;
    const QString folder = here.filePath(QStringLiteral("Downloads"));
    QVERIFY(QDir().mkpath(folder));
    std::unique_ptr<TinyFilesystem> disk;
    if (diskKiB > 0) {
        disk = std::make_unique<TinyFilesystem>(folder, diskKiB, localUser());
        MORVIX_REQUIRE_PEER(disk->isMounted(), disk->why());
    }
    const QString localPath = folder + QStringLiteral("/file");
    QVERIFY(writeLocal(localPath, "the file before"));

    WorkerThread<SftpTransferWorker> t;
    TransferRecorder rec(t.worker);
    bed.useKeyLogin(t.worker);
    t.worker->setJob(SftpTransferWorker::Download, localPath, remote);
    QVERIFY2(rec.run(120000), "the download never finished");
    QVERIFY(!rec.ok);
    const QString expected = error.arg(folder);
    if (expected.endsWith(QLatin1String(" has ")))
        QVERIFY2(rec.error.startsWith(expected) && rec.error.endsWith(QLatin1String(" bytes free.")),
                 qPrintable(rec.error));
    else
        QCOMPARE(rec.error, expected);
    QCOMPARE(readLocal(localPath), QByteArray("the file before"));
    QCOMPARE(namesIn(folder), QStringList{QStringLiteral("file")});
}

void TestHostileTransfers::floodOfStrayReplies_data()
{
    QTest::addColumn<int>("direction");
    QTest::addColumn<QString>("kind");  // the flood: see the server
    QTest::addColumn<QString>("stop");  // "" (left to the worker), "cancel", "thread stopped"
    QTest::addColumn<QString>("error"); // "%1": the partial file of an upload
    QTest::addColumn<int>("boundMs");   // from the flood's start to the finished signal

    const int faultBound = floodIoTimeoutMs + marginMs;
    const int stopBound = int(2000 * sanitizerFactor) + 1500;
    const auto Up = int(SftpTransferWorker::Upload);
    const auto Down = int(SftpTransferWorker::Download);
    const QString downFault = QStringLiteral("Download: protocol fault: the server sent replies to no "
                                             "request while downloading /flood/%1/down.bin.");
    const QString upFault = QStringLiteral("Upload: protocol fault: the server sent replies to no "
                                           "request while uploading /flood/%1/up.bin. The partial "
                                           "file %2 is left on the server.");
    const QString upCancel = QStringLiteral("Upload cancelled. The partial file %1 is left on the server.");
    QTest::newRow("download, status replies") << Down << "status" << "" << downFault.arg("status") << faultBound;
    QTest::newRow("download, data replies") << Down << "data" << "" << downFault.arg("data") << faultBound;
    QTest::newRow("upload, status replies") << Up << "status" << "" << upFault.arg("status", "%1") << faultBound;
    QTest::newRow("upload, data replies") << Up << "data" << "" << upFault.arg("data", "%1") << faultBound;
    QTest::newRow("download, cancel") << Down << "slow" << "cancel" << "Download cancelled." << stopBound;
    QTest::newRow("upload, cancel") << Up << "slow" << "cancel" << upCancel << stopBound;
    QTest::newRow("download, thread stopped") << Down << "status" << "thread stopped"
                                              << "Download cancelled." << stopBound;
    QTest::newRow("upload, thread stopped") << Up << "data" << "thread stopped" << upCancel << stopBound;
}

// The library waits for the real reply for as long as the server keeps sending, and keeps
// every stray reply it reads: the transfer ends within the session's bounds (at once for a
// cancel or the thread's end) and memory stays small. Nothing is left locally.
void TestHostileTransfers::floodOfStrayReplies()
{
    QFETCH(int, direction);
    QFETCH(QString, kind);
    QFETCH(QString, stop);
    QFETCH(QString, error);
    QFETCH(int, boundMs);
    QTemporaryDir here;
    const QString localPath = here.filePath(QStringLiteral("file"));
    if (direction == SftpTransferWorker::Upload)
        QVERIFY(writeLocal(localPath, randomBytes(8 * 1024 * 1024)));
    const QString remote = QStringLiteral("/flood/%1/%2")
                               .arg(kind, direction == SftpTransferWorker::Upload ? "up.bin" : "down.bin");

    SshSession::setTimeouts(savedConnectMs, floodIoTimeoutMs);
    const auto boundsAgain = qScopeGuard([this] { SshSession::setTimeouts(savedConnectMs, ioTimeoutMs); });
    TestEnv::resetPeakMemory();
    const qint64 before = TestEnv::memoryKiB("VmHWM");
    WorkerThread<SftpTransferWorker> t;
    TransferRecorder rec(t.worker);
    bed.useKeyLogin(t.worker);
    t.worker->setJob(direction, localPath, remote);
    QMetaObject::invokeMethod(t.worker, "start", Qt::QueuedConnection);
    QVERIFY(TestEnv::waitUntil([&] { return QFile::exists(markerPath(QStringLiteral("flooding"))); }, 30000));
    QElapsedTimer timer;
    timer.start();
    if (stop == QLatin1String("cancel"))
        t.worker->cancel();
    else if (!stop.isEmpty())
        t.requestInterruption();
    QVERIFY2(TestEnv::waitUntil([&] { return rec.finishedCount > 0; }, 60000), "the transfer never finished");
    const qint64 grownMiB = (TestEnv::memoryKiB("VmHWM") - before) / 1024;
    qDebug("ended after %lld ms, peak memory grew by %lld MiB", timer.elapsed(), grownMiB);
    QVERIFY2(timer.elapsed() < boundMs, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(rec.finishedCount, 1);
    QVERIFY(!rec.ok);
    const QStringList partial = requests().filter(QStringLiteral("OPEN /flood/%1/.up.bin.part-").arg(kind));
    if (direction == SftpTransferWorker::Upload) {
        QCOMPARE(partial.size(), 1);
        error = error.arg(partial.first().split(QLatin1Char(' ')).at(1));
    }
    QCOMPARE(rec.error, error);
    QVERIFY2(grownMiB < sanitizerFactor * 64, qPrintable(QStringLiteral("peak grew by %1 MiB").arg(grownMiB)));
    if (direction == SftpTransferWorker::Download)
        QCOMPARE(namesIn(here.path()), QStringList());
}

QTEST_GUILESS_MAIN(TestHostileTransfers)
#include "tst_hostiletransfers.moc"
