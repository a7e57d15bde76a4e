// Transfers against an SFTP server that misleads or never ends (tests/sftp/
// hostiletransferserver.py, run by a real sshd as its sftp subsystem): link counts are
// read only from "ls -l" long names, a folder that never ends its listing holds an
// upload no longer than its bounds or a cancel, and a download that runs past what the
// server stated stops before it fills the local disk, leaving no partial file.
#include "sftptestbed.h"
#include "sftptransferworker.h"
#include "sshsession.h"
#include "testenv.h"
#include "waituntil.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

constexpr int ioTimeoutMs = 5000;
constexpr int marginMs = 3000;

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

QTEST_GUILESS_MAIN(TestHostileTransfers)
#include "tst_hostiletransfers.moc"
