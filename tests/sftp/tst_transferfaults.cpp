// Transfers against a real sshd when things go wrong on either side: a full disk, local
// paths that cannot be read or written, and names a shell would trip over. Whatever
// happens, the file that would have been replaced stays as it was, no temporary file is
// left behind, the text says what went wrong, and the next job works.
#include "sftptestbed.h"
#include "sftptransferworker.h"
#include "socketlayer.h"
#include "testenv.h"

#include <QStorageInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

#include <pwd.h>
#include <sys/stat.h>

namespace {

constexpr int Up = SftpTransferWorker::Upload;
constexpr int Down = SftpTransferWorker::Download;

} // namespace

class TestTransferFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void awkwardNames_data();
    void awkwardNames();
    void fullDisk_data();
    void fullDisk();
    void unusableLocalPath_data();
    void unusableLocalPath();

private:
    // Runs one job on a fresh worker thread, calling onProgress (when given) on that thread
    // at every progress report; the outcome goes to jobOk and jobError.
    void runJob(int direction, const QString &localPath, const QString &remotePath,
                const std::function<void(qint64 done)> &onProgress = {});
    // The job after a failure: a plain round trip through the same folders must work.
    void nextJobWorks(const QString &localDir, const QString &remoteRelativeDir);

    SftpTestbed bed;
    bool up = false;
    QString why;
    bool jobOk = false;
    QString jobError;
};

void TestTransferFaults::initTestCase()
{
    up = bed.start(&why);
}

void TestTransferFaults::cleanup()
{
    QCOMPARE(SocketLayer::activeStarts(), 0);
    QCOMPARE(SshSession::activeLibraryStarts(), 0);
}

void TestTransferFaults::runJob(int direction, const QString &localPath, const QString &remotePath,
                                const std::function<void(qint64)> &onProgress)
{
    WorkerThread<SftpTransferWorker> t;
    TransferRecorder rec(t.worker);
    if (onProgress) {
        // On the transfer thread, while the job waits for it.
        connect(t.worker, &SftpTransferWorker::progress, t.worker,
                [&onProgress](qint64 done, qint64) { onProgress(done); }, Qt::DirectConnection);
    }
    bed.useKeyLogin(t.worker);
    t.worker->setJob(direction, localPath, remotePath);
    const bool answered = rec.run(60000);
    QVERIFY2(answered, "the job never finished");
    QCOMPARE(rec.finishedCount, 1);
    jobOk = rec.ok;
    jobError = rec.error;
}

void TestTransferFaults::nextJobWorks(const QString &localDir, const QString &remoteRelativeDir)
{
    const QByteArray data = randomBytes(70000);
    const QString source = localDir + QStringLiteral("/next-source");
    const QString target = localDir + QStringLiteral("/next-target");
    const QString remote = bed.remotePath(remoteRelativeDir + QStringLiteral("/next"));
    QVERIFY(writeLocal(source, data));
    runJob(Up, source, remote);
    QVERIFY2(jobOk, qPrintable(jobError));
    runJob(Down, target, remote);
    QVERIFY2(jobOk, qPrintable(jobError));
    QCOMPARE(readLocal(target), data);
    QFile::remove(source);
    QFile::remove(target);
    QFile::remove(remote);
}

void TestTransferFaults::awkwardNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("blanks") << " two  blanks ";
    QTest::newRow("quotes") << "it's \"quoted\" `too`";
    QTest::newRow("line break") << "first\nsecond";
    QTest::newRow("leading dash") << "-rf";
    QTest::newRow("shell words") << "$(touch pwned); *";
    QTest::newRow("not ASCII") << QStringLiteral("F\u00fcr \u65e5\u672c");
}

// The same name on both sides, the bytes intact, nothing else made on either side.
void TestTransferFaults::awkwardNames()
{
    MORVIX_REQUIRE_PEER(up, why);
    QFETCH(QString, name);
    const QString folder = QStringLiteral("names-") + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    QVERIFY(bed.makeRemoteDir(folder));
    QTemporaryDir here;
    const QString dir = here.filePath(name + QStringLiteral(" folder"));
    QVERIFY(QDir().mkpath(dir));
    const QByteArray data = randomBytes(100000 + name.size());
    QVERIFY(writeLocal(dir + QLatin1Char('/') + name, data));
    const QString remote = bed.remotePath(folder + QLatin1Char('/') + name);

    runJob(Up, dir + QLatin1Char('/') + name, remote);
    QVERIFY2(jobOk, qPrintable(jobError));
    QCOMPARE(bed.remoteNames(folder), QStringList{name});
    QCOMPARE(bed.readRemote(folder + QLatin1Char('/') + name), data);

    const QString back = dir + QLatin1Char('/') + name + QStringLiteral(" back");
    runJob(Down, back, remote);
    QVERIFY2(jobOk, qPrintable(jobError));
    QCOMPARE(readLocal(back), data);
    QCOMPARE(namesIn(dir), (QStringList{name, name + QStringLiteral(" back")}));
    QVERIFY(!QFile::exists(here.filePath(QStringLiteral("pwned"))));
    QVERIFY(!QFile::exists(bed.remotePath(QStringLiteral("pwned"))));
    QVERIFY(!QFile::exists(bed.sshd().accountHome() + QStringLiteral("/pwned")));
}

void TestTransferFaults::fullDisk_data()
{
    QTest::addColumn<int>("direction");
    QTest::addColumn<qint64>("size");   // of the file sent
    QTest::addColumn<bool>("fillLater"); // another program takes the rest of the disk meanwhile
    // "%path": the local file, "%folder": its folder, "%remote": the remote file,
    // "%free": the bytes free in the local folder before the job
    QTest::addColumn<QString>("error");
    QTest::newRow("upload to a full remote disk") << Up << qint64(1024 * 1024) << false
                                                  << "Upload: remote write failed.";
    QTest::newRow("download larger than the local disk")
        << Down << qint64(1024 * 1024) << false
        << "Download: the 1048576 bytes of %remote do not fit: %folder has %free bytes free.";
    QTest::newRow("download while the local disk fills up")
        << Down << qint64(200 * 1024) << true << "Download: local write failed: %path: No space left on device";
}

// A 256 KiB file system with an old file in it gets a file on the other side that does
// not fit, or one that fits until something else fills the disk.
void TestTransferFaults::fullDisk()
{
    MORVIX_REQUIRE_PEER(up, why);
    QFETCH(int, direction);
    QFETCH(qint64, size);
    QFETCH(bool, fillLater);
    QFETCH(QString, error);
    const bool upload = direction == Up;
    const QString folder = QStringLiteral("full-%1-%2").arg(direction).arg(size);
    QVERIFY(bed.makeRemoteDir(folder));
    QTemporaryDir here;
    const QString localDir = here.filePath(QStringLiteral("local"));
    QVERIFY(QDir().mkpath(localDir));
    TinyFilesystem tiny(upload ? bed.remotePath(folder) : localDir, 256,
                        upload ? bed.sshd().user() : localUser());
    MORVIX_REQUIRE_PEER(tiny.isMounted(), tiny.why());

    const QByteArray old = "the file before";
    const QByteArray big = randomBytes(size);
    const QString localPath = localDir + QStringLiteral("/file");
    const QString remotePath = bed.remotePath(folder + QStringLiteral("/file"));
    QVERIFY(bed.writeRemote(folder + QStringLiteral("/file"), upload ? old : big));
    QVERIFY(writeLocal(localPath, upload ? big : old));
    const qint64 free = QStorageInfo(localDir).bytesAvailable();
    const QString filler = localDir + QStringLiteral("/filler");
    const auto fill = [&](qint64 done) {
        if (done > 0 && !QFile::exists(filler)) {
            QFile f(filler);
            f.open(QIODevice::WriteOnly | QIODevice::Unbuffered);
            const QByteArray block(4096, 'f');
            while (f.write(block) == block.size()) {
            }
        }
    };

    runJob(direction, localPath, remotePath, fillLater ? fill : std::function<void(qint64)>());
    QFile::remove(filler);
    QVERIFY(!jobOk);
    QCOMPARE(jobError, error.replace(QLatin1String("%path"), localPath)
                           .replace(QLatin1String("%folder"), localDir)
                           .replace(QLatin1String("%remote"), remotePath)
                           .replace(QLatin1String("%free"), QString::number(free)));
    QCOMPARE(bed.remoteNames(folder), QStringList{QStringLiteral("file")});
    QCOMPARE(namesIn(localDir), QStringList{QStringLiteral("file")});
    QCOMPARE(upload ? bed.readRemote(folder + QStringLiteral("/file")) : readLocal(localPath), old);

    nextJobWorks(localDir, folder);
}

void TestTransferFaults::unusableLocalPath_data()
{
    QTest::addColumn<int>("direction");
    QTest::addColumn<QString>("kind");  // what stands at the local path, see the test
    // "%path": the local path, "%folder": its folder, "%reason": what the system says of it
    QTest::addColumn<QString>("error");
    const QString cannotRead = QStringLiteral("Upload: cannot open local file: %path: %reason");
    const QString cannotWrite = QStringLiteral("Download: cannot open local output file: %path: %reason");
    QTest::newRow("upload of a folder") << Up << "folder" << cannotRead;
    QTest::newRow("upload of a pipe") << Up << "fifo" << cannotRead;
    QTest::newRow("upload of a device") << Up << "device" << cannotRead;
    QTest::newRow("upload from below a file") << Up << "below-file" << cannotRead;
    QTest::newRow("download onto a folder") << Down << "folder" << cannotWrite;
    QTest::newRow("download to below a file") << Down << "below-file" << cannotWrite;
    QTest::newRow("download into a read-only file system") << Down << "read-only" << cannotWrite;
    QTest::newRow("download into a missing folder of a read-only file system")
        << Down << "read-only, missing folder" << "Download: cannot create local folder: %folder";
}

// Tests run as root, which reads and writes every ordinary file: what even root cannot use
// is a path below a file, something that is no file, and a read-only file system.
void TestTransferFaults::unusableLocalPath()
{
    MORVIX_REQUIRE_PEER(up, why);
    QFETCH(int, direction);
    QFETCH(QString, kind);
    QFETCH(QString, error);
    const QString folder = QStringLiteral("unusable");
    if (!QFile::exists(bed.remotePath(folder)))
        QVERIFY(bed.makeRemoteDir(folder));
    const QByteArray old = "the remote file before";
    QVERIFY(bed.writeRemote(folder + QStringLiteral("/file"), old));
    const QString remote = bed.remotePath(folder + QStringLiteral("/file"));

    QTemporaryDir here;
    const QString dir = here.path();
    QVERIFY(writeLocal(dir + QStringLiteral("/plain"), "a plain file"));
    QString localPath = dir + QStringLiteral("/path");
    QString reason;
    std::unique_ptr<TinyFilesystem> readOnly;
    if (kind == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(localPath + QStringLiteral("/inside")));
        QFile probe(localPath);
        probe.open(QIODevice::ReadOnly);
        reason = direction == Up ? probe.errorString() : QStringLiteral("Filename refers to a directory");
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(localPath).constData(), 0600), 0);
        reason = QStringLiteral("Not a regular file");
    } else if (kind == QLatin1String("device")) {
        localPath = QStringLiteral("/dev/zero");
        reason = QStringLiteral("Not a regular file");
    } else if (kind == QLatin1String("below-file")) {
        localPath = dir + QStringLiteral("/plain/file");
        reason = qt_error_string(ENOTDIR);
    } else if (kind.startsWith(QLatin1String("read-only"))) {
        QVERIFY(QDir().mkpath(dir + QStringLiteral("/ro")));
        readOnly = std::make_unique<TinyFilesystem>(dir + QStringLiteral("/ro"), 64, localUser(),
                                                    TinyFilesystem::ReadOnly);
        MORVIX_REQUIRE_PEER(readOnly->isMounted(), readOnly->why());
        localPath = dir + (kind.endsWith(QLatin1String("folder")) ? QStringLiteral("/ro/sub/file")
                                                                   : QStringLiteral("/ro/file"));
        reason = qt_error_string(EROFS);
    }
    const QStringList localBefore = namesIn(dir);

    runJob(direction, localPath, remote);
    QVERIFY(!jobOk);
    QCOMPARE(jobError, error.replace(QLatin1String("%path"), localPath)
                           .replace(QLatin1String("%folder"), QFileInfo(localPath).path())
                           .replace(QLatin1String("%reason"), reason));
    QCOMPARE(bed.remoteNames(folder), QStringList{QStringLiteral("file")});
    QCOMPARE(bed.readRemote(folder + QStringLiteral("/file")), old);
    QCOMPARE(namesIn(dir), localBefore);
    QCOMPARE(readLocal(dir + QStringLiteral("/plain")), QByteArray("a plain file"));
    if (readOnly)
        QVERIFY(namesIn(dir + QStringLiteral("/ro")).isEmpty());

    nextJobWorks(dir, folder);
}

QTEST_GUILESS_MAIN(TestTransferFaults)
#include "tst_transferfaults.moc"
