// Uploads and downloads over SFTP with a real sshd (internal-sftp).
#include "sftptestbed.h"
#include "sftptransferworker.h"
#include "socketlayer.h"
#include "testenv.h"

#include <QSaveFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

using Progress = QList<QPair<qint64, qint64>>;

// Starts at (0, total), then rises to the whole size in steps of at most one chunk.
QString progressProblem(const Progress &p, qint64 size)
{
    // A valid list begins with (0, size). Empty progress fails here. For size 0 the list (0, 0)
    // alone passes: the loop does not run, and the last entry equals size.
    if (p.isEmpty() || p.first() != qMakePair(qint64(0), size))
        return QStringLiteral("does not start with (0, %1)").arg(size);
    for (int i = 1; i < p.size(); ++i) {
        // Each later report must keep the total and strictly rise, by at most 65536 bytes. A
        // repeated report therefore fails. For size 65537 the list (0,65537), (65536,65537),
        // (65537,65537) passes with steps of 65536 and 1.
        if (p[i].second != size || p[i].first <= p[i - 1].first || p[i].first - p[i - 1].first > 65536)
            return QStringLiteral("step %1 is (%2, %3)").arg(i).arg(p[i].first).arg(p[i].second);
    }
    // The rising steps alone do not prove completion, so the last report must reach the whole
    // size.
    if (p.last().first != size)
        return QStringLiteral("ends at %1").arg(p.last().first);
    // An empty string means no problem; callers test it with isEmpty().
    return QString();
}

// lstat describes a symbolic link itself rather than what it points to. Its result is ignored, so
// uploadKeepsTarget relies on a zero st_ino to mean the path did not exist.
struct stat statOf(const QString &path)
{
    struct stat st{};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

// stat follows symbolic links. The 07777 mask keeps the permission, setuid, setgid and sticky
// bits. A failed stat gives -1, which never equals an expected mode.
int modeOf(const QString &path)
{
    struct stat st{};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// lchown changes a symbolic link itself rather than its target. The result is true only when the
// call succeeds.
bool giveTo(const QString &path, uid_t uid, gid_t gid)
{
    return ::lchown(QFile::encodeName(path).constData(), uid, gid) == 0;
}

// roundTrip compares rec.statuses with these lists exactly, so an extra, missing or reordered
// status fails the test.
const QStringList UploadSteps = {QStringLiteral("Connecting for SFTP..."), QStringLiteral("SFTP connected."),
                                 QStringLiteral("Uploading..."), QStringLiteral("Upload complete.")};
const QStringList DownloadSteps = {QStringLiteral("Connecting for SFTP..."), QStringLiteral("SFTP connected."),
                                   QStringLiteral("Downloading..."), QStringLiteral("Download complete.")};

} // namespace

// QtTest runs the private slots as tests, and all of them share one SftpTestbed. Each test first
// passes up and why to MORVIX_REQUIRE_PEER. Each test makes its own WorkerThread and
// TransferRecorder in local scope.
class TestSftpTransferWorker : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void roundTrip_data();
    void roundTrip();
    void cancel_data();
    void cancel();
    void downloadMakesMissingFolder();
    void openFailure_data();
    void openFailure();
    void interrupted_data();
    void interrupted();
    void uploadKeepsTarget_data();
    void uploadKeepsTarget();
    void childInheritsNoSocket();

private:
    // The testbed lives for the whole run, so remote folders persist across tests and rows. That
    // is why each test or row picks its own folder name.
    SftpTestbed bed;
    bool up = false;
    QString why;
};

void TestSftpTransferWorker::initTestCase()
{
    // The testbed is started once for the whole class; a failure reason is left in why.
    up = bed.start(&why);
}

void TestSftpTransferWorker::cleanup()
{
    // Tests that lower the time-outs rely on this restore. The checks assert that every
    // socket-layer and library start made by the test's worker has been ended once that worker is
    // gone.
    SshSession::setTimeouts(15000, 30000);
    QCOMPARE(SocketLayer::activeStarts(), 0);
    QCOMPARE(SshSession::activeLibraryStarts(), 0);
}

void TestSftpTransferWorker::roundTrip_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<bool>("replace"); // an older file already stands at both targets
    // Zero bytes must still report (0, 0) and leave an empty file on both sides.
    QTest::newRow("0 B") << qint64(0) << true;
    // This is the only row without older targets, so it alone checks that a new remote file gets
    // mode 0644.
    QTest::newRow("1 B, new files") << qint64(1) << false;
    // The sizes around 65536 straddle the chunk bound. 65535 and 65536 each take one step, and
    // 65537 takes two.
    QTest::newRow("65535 B") << qint64(65535) << true;
    QTest::newRow("65536 B") << qint64(65536) << true;
    QTest::newRow("65537 B") << qint64(65537) << true;
    // 3 MiB is 48 chunks of 65536, so the extra 17 bytes force a 49th, short step.
    QTest::newRow("3 MB") << qint64(3 * 1024 * 1024 + 17) << true;
}

// Up and down again, byte for byte, with the steps and progress the main window shows.
void TestSftpTransferWorker::roundTrip()
{
    MORVIX_REQUIRE_PEER(up, why);
    QFETCH(qint64, size);
    QFETCH(bool, replace);
    const QByteArray data = randomBytes(size);
    // A folder per size keeps rows apart in the shared testbed.
    const QString folder = QStringLiteral("round-%1").arg(size);
    QVERIFY(bed.makeRemoteDir(folder));
    const QString remote = bed.remotePath(folder + QStringLiteral("/data.bin"));
    QTemporaryDir here;
    const QString source = here.filePath(QStringLiteral("source.bin"));
    const QString target = here.filePath(QStringLiteral("target.bin"));
    QVERIFY(writeLocal(source, data));
    if (replace) {
        QVERIFY(bed.writeRemote(folder + QStringLiteral("/data.bin"), "an older remote file"));
        // Mode 0600 differs from the 0644 a new file gets, so a kept mode is visible afterwards.
        QVERIFY(bed.setRemoteMode(folder + QStringLiteral("/data.bin"), 0600));
        QVERIFY(writeLocal(target, "an older local file"));
    }

    WorkerThread<SftpTransferWorker> t;
    TransferRecorder rec(t.worker);
    bed.useKeyLogin(t.worker);
    t.worker->setJob(SftpTransferWorker::Upload, source, remote);
    t.worker->cancel(); // left over from before the job: must not stop it
    QVERIFY(rec.run());
    QVERIFY2(rec.ok, qPrintable(rec.error));
    QCOMPARE(rec.error, QString());
    QCOMPARE(rec.statuses, UploadSteps);
    QString problem = progressProblem(rec.progress, size);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(bed.readRemote(folder + QStringLiteral("/data.bin")), data);
    QCOMPARE(modeOf(remote), replace ? 0600 : 0644); // an old file keeps its mode
    // Only data.bin is left, so no temporary name survives the upload.
    QCOMPARE(bed.remoteNames(folder), QStringList{QStringLiteral("data.bin")});

    bed.useKeyLogin(t.worker);
    // The same worker and recorder are reused, so this also proves a finished worker takes a
    // second job. The local path comes first here too.
    t.worker->setJob(SftpTransferWorker::Download, target, remote);
    t.worker->cancel();
    QVERIFY(rec.run());
    QVERIFY2(rec.ok, qPrintable(rec.error));
    QCOMPARE(rec.statuses, DownloadSteps);
    problem = progressProblem(rec.progress, size);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(readLocal(target), data);
    // Only the two named files remain, so the download leaves no temporary file beside its target.
    QCOMPARE(namesIn(here.path()), (QStringList{QStringLiteral("source.bin"), QStringLiteral("target.bin")}));
}

void TestSftpTransferWorker::cancel_data()
{
    QTest::addColumn<int>("direction");
    QTest::addColumn<QString>("target"); // what stands at the remote path, see the test
    QTest::addColumn<QString>("error");  // "%1": the remote path, "%2": its size afterwards
    const int up = SftpTransferWorker::Upload;
    // 4194304 is the size of big. The message reports how many of those bytes the target holds
    // after the cancel.
    const QString inPlace = QStringLiteral(
        "Upload cancelled: %1 was rewritten in place and now holds %2 of 4194304 bytes.");
    // Only the plain file keeps its old content; the other two upload rows write the target in
    // place.
    QTest::newRow("upload") << up << "file" << "Upload cancelled.";
    QTest::newRow("upload over a hard-linked file") << up << "hard link" << inPlace;
    QTest::newRow("upload in a folder without write permission") << up << "fixed folder" << inPlace;
    QTest::newRow("download") << int(SftpTransferWorker::Download) << "file" << "Download cancelled.";
}

// A cancelled job leaves the file it would have replaced as it was, and no partial file.
// Where the upload can only write the target in place, the text says what is left of it.
void TestSftpTransferWorker::cancel()
{
    MORVIX_REQUIRE_PEER(up, why);
    QFETCH(int, direction);
    QFETCH(QString, target);
    QFETCH(QString, error);
    const bool upload = direction == SftpTransferWorker::Upload;
    // Data tags contain spaces, so they become hyphens; for example "upload" gives
    // "cancel-upload".
    const QString folder = QStringLiteral("cancel-%1").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    QVERIFY(bed.makeRemoteDir(folder));
    const QByteArray remoteOld = "the remote file before";
    const QByteArray localOld = "the local file before";
    // 4 MiB is 64 chunks, so a cancel after the first chunk leaves most of the file unsent.
    const QByteArray big = randomBytes(4 * 1024 * 1024);
    const QString relative = folder + QStringLiteral("/file");
    const QString remote = bed.remotePath(relative);
    // An upload must preserve remoteOld, while a download fetches big over localOld.
    QVERIFY(bed.writeRemote(relative, upload ? remoteOld : big));
    QStringList remoteNames{QStringLiteral("file")};
    if (target == QLatin1String("hard link")) {
        // The second name shares the inode, so in-place writes show up under both names.
        QCOMPARE(::link(QFile::encodeName(remote).constData(),
                        QFile::encodeName(remote + QStringLiteral("-other")).constData()), 0);
        remoteNames << QStringLiteral("file-other");
    } else if (target == QLatin1String("fixed folder")) {
        // With mode 0555 no new entry can be made in the folder, though the existing file stays
        // writable.
        QVERIFY(bed.setRemoteMode(folder, 0555));
    }
    QTemporaryDir here;
    const QString localFile = here.filePath(QStringLiteral("file"));
    QVERIFY(writeLocal(localFile, upload ? big : localOld));

    WorkerThread<SftpTransferWorker> t;
    TransferRecorder rec(t.worker);
    SftpTransferWorker *w = t.worker;
    // On the transfer thread, right after the first chunk has gone through.
    connect(w, &SftpTransferWorker::progress, w, [w](qint64 done, qint64) {
        if (done > 0)
            w->cancel();
    }, Qt::DirectConnection);
    bed.useKeyLogin(w);
    w->setJob(direction, localFile, remote);
    QVERIFY(rec.run());
    // The folder mode is restored before any check can end the test early, so the remote folder is
    // left writable either way.
    bed.setRemoteMode(folder, 0755);
    QVERIFY(!rec.ok);
    // A cancelled job must still report finished exactly once.
    QCOMPARE(rec.finishedCount, 1);
    // Two reports at least, (0, total) and one chunk, and a last one below 4194304 show the cancel
    // took effect before the end.
    QVERIFY(rec.progress.size() >= 2 && rec.progress.last().first < big.size());

    // The expected remote names rule out a leftover partial file; the local folder likewise holds
    // only the original file.
    QCOMPARE(bed.remoteNames(folder), remoteNames);
    QCOMPARE(namesIn(here.path()), QStringList{QStringLiteral("file")});
    if (!upload) {
        QCOMPARE(rec.error, error);
        QCOMPARE(readLocal(localFile), localOld);
    } else if (target == QLatin1String("file")) {
        QCOMPARE(rec.error, error);
        QCOMPARE(bed.readRemote(relative), remoteOld);
    } else {
        const QByteArray left = bed.readRemote(relative);
        // In place, what remains is a non-empty, incomplete prefix of big. Its actual size is what
        // the message must quote.
        QVERIFY(left.size() > 0 && left.size() < big.size());
        QCOMPARE(left, big.left(left.size()));
        QCOMPARE(rec.error, error.arg(remote).arg(left.size()));
        if (target == QLatin1String("hard link"))
            QCOMPARE(bed.readRemote(relative + QStringLiteral("-other")), left);
    }
}

// A download into a Downloads folder that is not there makes it, as a file manager would.
void TestSftpTransferWorker::downloadMakesMissingFolder()
{
    MORVIX_REQUIRE_PEER(up, why);
    // 70001 bytes need two chunks.
    const QByteArray data = randomBytes(70001);
    QVERIFY(bed.writeRemote(QStringLiteral("fetched.bin"), data));
    QTemporaryDir here;
    // Neither home nor Downloads exists in the fresh temporary folder, so both levels must be
    // created.
    const QString localPath = here.filePath(QStringLiteral("home/Downloads/fetched.bin"));

    WorkerThread<SftpTransferWorker> t;
    TransferRecorder rec(t.worker);
    bed.useKeyLogin(t.worker);
    t.worker->setJob(SftpTransferWorker::Download, localPath, bed.remotePath(QStringLiteral("fetched.bin")));
    QVERIFY(rec.run());
    QVERIFY2(rec.ok, qPrintable(rec.error));
    QCOMPARE(readLocal(localPath), data);
    // Only the fetched file is in the new folder.
    QCOMPARE(namesIn(here.filePath(QStringLiteral("home/Downloads"))), QStringList{QStringLiteral("fetched.bin")});
}

void TestSftpTransferWorker::openFailure_data()
{
    QTest::addColumn<int>("direction");
    QTest::addColumn<QString>("localName");  // below a fresh local folder holding "old"
    QTest::addColumn<QString>("remoteName"); // below the remote folder "fail"
    QTest::addColumn<QString>("error"); // "%1": the remote path, "%2": QFile's error text, "%3": the local path
    const int up = SftpTransferWorker::Upload;
    const int down = SftpTransferWorker::Download;
    // "%1" is filled with the full remote path further down.
    const QString write = QStringLiteral("Upload: cannot open remote file for write: %1");
    const QString read = QStringLiteral("Download: cannot open remote file for read: %1");
    QTest::newRow("upload into a missing folder") << up << "old" << "no-such/x.bin" << write;
    QTest::newRow("upload onto a folder") << up << "old" << "a-folder" << write;
    QTest::newRow("upload into a read-only folder") << up << "old" << "read-only/x.bin" << write;
    // Here the message names the local path and QFile's own error text rather than the remote
    // path.
    QTest::newRow("upload of a missing local file") << up << "missing" << "x.bin"
                                                    << "Upload: cannot open local file: %3: %2";
    QTest::newRow("download of a missing file") << down << "old" << "missing.bin" << read;
    QTest::newRow("download of an unreadable file") << down << "old" << "unreadable.bin" << read;
}

void TestSftpTransferWorker::openFailure()
{
    MORVIX_REQUIRE_PEER(up, why);
    QFETCH(int, direction);
    QFETCH(QString, localName);
    QFETCH(QString, remoteName);
    QFETCH(QString, error);
    const QString folder = QStringLiteral("fail");
    // remotePath gives a local path that QFile checks directly. The "fail" folder is built only by
    // the first row to run, and later rows reuse it.
    if (!QFile::exists(bed.remotePath(folder))) {
        QVERIFY(bed.makeRemoteDir(folder));
        QVERIFY(bed.makeRemoteDir(folder + QStringLiteral("/a-folder")));
        QVERIFY(bed.makeRemoteDir(folder + QStringLiteral("/read-only")));
        QVERIFY(bed.setRemoteMode(folder + QStringLiteral("/read-only"), 0555));
        QVERIFY(bed.writeRemote(folder + QStringLiteral("/unreadable.bin"), "secret"));
        // Mode 0 makes the file unreadable to the test account.
        QVERIFY(bed.setRemoteMode(folder + QStringLiteral("/unreadable.bin"), 0));
        QVERIFY(bed.writeRemote(folder + QStringLiteral("/readable.bin"), "data"));
    }
    // The snapshot proves that a failed job neither adds nor removes remote entries.
    const QStringList remoteBefore = bed.remoteNames(folder);
    QTemporaryDir here;
    QVERIFY(writeLocal(here.filePath(QStringLiteral("old")), "kept"));
    const QString localPath = here.filePath(localName);
    const QString remotePath = bed.remotePath(folder + QLatin1Char('/') + remoteName);
    QString fileError;
    // The probe repeats the worker's local open to get the exact error text. Only the
    // missing-local-file row's message uses it.
    if (direction == SftpTransferWorker::Upload) {
        QFile probe(localPath);
        probe.open(QIODevice::ReadOnly);
        fileError = probe.errorString();
    } else {
        // A QSaveFile that is never committed discards its temporary file, so this probe leaves
        // the local folder as it was.
        QSaveFile probe(localPath);
        probe.open(QIODevice::WriteOnly);
        fileError = probe.errorString();
    }

    WorkerThread<SftpTransferWorker> t;
    TransferRecorder rec(t.worker);
    bed.useKeyLogin(t.worker);
    t.worker->setJob(direction, localPath, remotePath);
    QVERIFY(rec.run());
    QVERIFY(!rec.ok);
    // replace() gives each placeholder a fixed meaning whichever of them appear. With arg(),
    // "Upload: cannot open local file: %3: %2" would take the remote path into %2, its lowest
    // placeholder.
    QCOMPARE(rec.error, QString(error).replace(QLatin1String("%1"), remotePath).replace(QLatin1String("%2"), fileError)
                            .replace(QLatin1String("%3"), localPath));
    QCOMPARE(readLocal(here.filePath(QStringLiteral("old"))), QByteArray("kept"));
    QCOMPARE(namesIn(here.path()), QStringList{QStringLiteral("old")});
    QCOMPARE(bed.remoteNames(folder), remoteBefore);
    // The read-only folder stays empty, so no partial file got in.
    QVERIFY(bed.remoteNames(folder + QStringLiteral("/read-only")).isEmpty());
}

void TestSftpTransferWorker::interrupted_data()
{
    QTest::addColumn<int>("direction");
    QTest::addColumn<int>("fault");
    QTest::addColumn<QString>("error");
    QTest::addColumn<bool>("hardLink"); // the remote file has a second link: written in place
    const int silence = int(FaultyRelay::Fault::Silence);
    const int cut = int(FaultyRelay::Fault::Cut);
    const int up = SftpTransferWorker::Upload;
    // The 2 s in this text matches the 2000 ms second time-out set in the test.
    const QString noAnswer = QStringLiteral("SSH server did not answer within 2 s.");
    const QString writeFailed = QStringLiteral("Upload: remote write failed.");
    // This suffix is appended to the base message when the target has a second link. Its %1 is
    // filled with the remote path.
    const QString inPlace = QStringLiteral(" %1 was rewritten in place and holds an unknown part of the 4194304 bytes.");
    QTest::newRow("download, server goes silent") << int(SftpTransferWorker::Download) << silence << noAnswer << false;
    QTest::newRow("download, connection cut") << int(SftpTransferWorker::Download) << cut
                                              << "Download: remote read failed." << false;
    QTest::newRow("upload, server goes silent") << up << silence << noAnswer << false;
    QTest::newRow("upload, connection cut") << up << cut << writeFailed << false;
    QTest::newRow("upload in place, server goes silent") << up << silence << noAnswer + inPlace << true;
    QTest::newRow("upload in place, connection cut") << up << cut << writeFailed + inPlace << true;
}

// A connection that stalls or breaks mid-file ends the job within the time bound, and the
// file that would have been replaced stays as it was.
void TestSftpTransferWorker::interrupted()
{
    MORVIX_REQUIRE_PEER(up, why);
    QFETCH(int, direction);
    QFETCH(int, fault);
    QFETCH(QString, error);
    QFETCH(bool, hardLink);
    const int silence = int(FaultyRelay::Fault::Silence);
    // Each row gets its own folder, built from its direction, fault and link flag.
    const QString folder = QStringLiteral("interrupted-%1-%2-%3").arg(direction).arg(fault).arg(hardLink);
    QVERIFY(bed.makeRemoteDir(folder));
    const QByteArray big = randomBytes(4 * 1024 * 1024);
    const QByteArray old = "the file before";
    const bool upload = direction == SftpTransferWorker::Upload;
    QVERIFY(bed.writeRemote(folder + QStringLiteral("/file"), upload ? old : big));
    const QString remote = bed.remotePath(folder + QStringLiteral("/file"));
    if (hardLink) {
        QCOMPARE(::link(QFile::encodeName(remote).constData(),
                        QFile::encodeName(remote + QStringLiteral("-other")).constData()), 0);
    }
    QTemporaryDir here;
    const QString localFile = here.filePath(QStringLiteral("file"));
    QVERIFY(writeLocal(localFile, upload ? big : old));

    FaultyRelay relay(quint16(bed.sshd().port()));
    QVERIFY(relay.start());
    QVERIFY(bed.trustRelay(relay.port()));
    // The relay sits between the worker and sshd and injects the row's fault.
    relay.setFault(FaultyRelay::Fault(fault), 1024 * 1024);
    // 2000 ms is the silence bound the noAnswer text quotes; cleanup restores the usual values.
    SshSession::setTimeouts(5000, 2000);
    WorkerThread<SftpTransferWorker> t;
    TransferRecorder rec(t.worker);
    bed.useKeyLogin(t.worker, relay.port());
    t.worker->setJob(direction, localFile, bed.remotePath(folder + QStringLiteral("/file")));
    // The run may take up to 60 s, far beyond the time-outs, so a hang shows up as a failed run
    // rather than a stuck test.
    QVERIFY(rec.run(60000));
    if (fault == silence) {
        // Once, not twice: nothing waits on the silent server after the first time-out.
        QVERIFY2(relay.msSinceFault() >= 0 && relay.msSinceFault() < 2000 + 1500,
                 qPrintable(QString::number(relay.msSinceFault())));
    }
    if (hardLink) {
        // Cut short where it stands, and the text cannot say how far.
        const QByteArray left = bed.readRemote(folder + QStringLiteral("/file"));
        QVERIFY(left.size() < big.size());
        QCOMPARE(left, big.left(left.size()));
        // This fills %1 of the in-place suffix with the remote path.
        error = error.arg(remote);
    } else if (upload) {
        // The line is gone, so the partial upload cannot be removed: the text names it.
        QCOMPARE(bed.readRemote(folder + QStringLiteral("/file")), old);
        const QStringList left = bed.remoteNames(folder);
        // The two names are the untouched file and the partial file. The partial file's name is
        // expected first in the list.
        QCOMPARE(left.size(), 2);
        QVERIFY2(left[0].startsWith(QLatin1String(".file.part-")), qPrintable(left[0]));
        error += QStringLiteral(" The partial file %1 is left on the server.")
                     .arg(bed.remotePath(folder + QLatin1Char('/') + left[0]));
    } else {
        QCOMPARE(readLocal(localFile), old);
        // The local file keeps its old bytes, and no partial file is left beside it.
        QCOMPARE(namesIn(here.path()), QStringList{QStringLiteral("file")});
    }
    QCOMPARE(rec.error, error);

    // The worker is not stuck: the same job straight to the server goes through.
    SshSession::setTimeouts(15000, 30000);
    // The port is left out here, so this login goes straight to sshd rather than through the
    // relay.
    bed.useKeyLogin(t.worker);
    // setJob is not called again, so the worker reruns the job it already holds.
    QVERIFY(rec.run());
    QVERIFY2(rec.ok, qPrintable(rec.error));
    QCOMPARE(upload ? bed.readRemote(folder + QStringLiteral("/file")) : readLocal(localFile), big);
}

void TestSftpTransferWorker::uploadKeepsTarget_data()
{
    QTest::addColumn<QString>("target"); // what stands at the remote path, see the test
    QTest::addColumn<bool>("refused");   // the plain open would be refused
    QTest::addColumn<int>("mode");       // afterwards
    QTest::newRow("file of mode 0600") << "private" << false << 0600;
    // Refused rows keep their old bytes and mode; the read-only file stays at 0444.
    QTest::newRow("read-only file of the user") << "read-only" << true << 0444;
    QTest::newRow("file of another owner") << "root's" << true << 0644;
    // The file's group is the account's group with group write, so the open succeeds and owner,
    // group and mode 0664 stay.
    QTest::newRow("group-writable file of another owner") << "root's, group-writable" << false << 0664;
    // The data must go through the link to real/data, which keeps its 0640.
    QTest::newRow("symbolic link") << "symlink" << false << 0640;
    // The link's target does not exist, so the upload creates real/data with mode 0644.
    QTest::newRow("symbolic link to nowhere") << "dangling symlink" << false << 0644;
    QTest::newRow("hard-linked file") << "hard link" << false << 0644;
    QTest::newRow("file in a folder without write permission") << "fixed folder" << false << 0644;
    QTest::newRow("new file with a 250-byte name") << "long name" << false << 0644;
}

// Over an existing file an upload does what the server's own open of that file would do:
// refused where that open is refused, else the file keeps its mode, owner, group and
// links. The sshd logs in as the test account; "root's" files belong to another owner.
void TestSftpTransferWorker::uploadKeepsTarget()
{
    MORVIX_REQUIRE_PEER(up, why);
    QFETCH(QString, target);
    QFETCH(bool, refused);
    QFETCH(int, mode);
    const QString folder = QStringLiteral("keep-%1").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    QVERIFY(bed.makeRemoteDir(folder));
    const bool symlink = target.endsWith(QLatin1String("symlink"));
    // Only the long-name row uses a 250-character name, and no file exists there beforehand.
    const QString name = target == QLatin1String("long name") ? QString(250, QLatin1Char('n'))
                                                              : QStringLiteral("file");
    const QString relative = folder + QLatin1Char('/') + name;
    const QString remote = bed.remotePath(relative);
    const QByteArray old = "the file before";
    // The folder was made by the test account, so its group id is the account's group.
    const struct stat account = statOf(bed.remotePath(folder));
    if (target != QLatin1String("long name"))
        QVERIFY(bed.writeRemote(relative, old));
    // For symbolic links the data lands in real/data, not at the link path.
    QString written = remote; // where the new data must end up
    if (target == QLatin1String("private")) {
        QVERIFY(bed.setRemoteMode(relative, 0600));
    } else if (target == QLatin1String("read-only")) {
        QVERIFY(bed.setRemoteMode(relative, 0444));
    } else if (target == QLatin1String("root's")) {
        // Giving the file to uid 0 needs privilege; without it this check fails the row.
        QVERIFY(giveTo(remote, 0, 0));
    } else if (target == QLatin1String("root's, group-writable")) {
        QVERIFY(giveTo(remote, 0, account.st_gid));
        QVERIFY(bed.setRemoteMode(relative, 0664));
    } else if (symlink) {
        // The file is replaced by a link to real/data. The dangling row never creates real/data.
        QVERIFY(QFile::remove(remote));
        QVERIFY(bed.makeRemoteDir(folder + QStringLiteral("/real")));
        if (target == QLatin1String("symlink")) {
            QVERIFY(bed.writeRemote(folder + QStringLiteral("/real/data"), old));
            QVERIFY(bed.setRemoteMode(folder + QStringLiteral("/real/data"), 0640));
        }
        QVERIFY(bed.makeRemoteSymlink(relative, QStringLiteral("real/data")));
        written = bed.remotePath(folder + QStringLiteral("/real/data"));
    } else if (target == QLatin1String("hard link")) {
        QCOMPARE(::link(QFile::encodeName(remote).constData(),
                        QFile::encodeName(remote + QStringLiteral("-other")).constData()), 0);
    } else if (target == QLatin1String("fixed folder")) {
        QVERIFY(bed.setRemoteMode(folder, 0555));
    }
    // The long-name folder is empty beforehand, so its expected names after the upload are just
    // the new name.
    const QStringList namesBefore = target == QLatin1String("long name") ? QStringList{name}
                                                                          : bed.remoteNames(folder);
    // For the dangling link the path does not exist yet, so st_ino is 0 and the owner checks are
    // skipped.
    const struct stat before = statOf(written);
    QTemporaryDir here;
    const QByteArray data = randomBytes(200000);
    QVERIFY(writeLocal(here.filePath(QStringLiteral("source")), data));

    WorkerThread<SftpTransferWorker> t;
    TransferRecorder rec(t.worker);
    bed.useKeyLogin(t.worker);
    t.worker->setJob(SftpTransferWorker::Upload, here.filePath(QStringLiteral("source")), remote);
    QVERIFY(rec.run());
    // The mode is restored before the checks so the shared folder is writable again.
    bed.setRemoteMode(folder, 0755);
    if (refused) {
        QCOMPARE(rec.error, QStringLiteral("Upload: cannot open remote file for write: ") + remote);
        QCOMPARE(bed.readRemote(relative), old);
    } else {
        QVERIFY2(rec.ok, qPrintable(rec.error));
        QCOMPARE(bed.readRemote(relative), data);
    }
    QCOMPARE(bed.remoteNames(folder), namesBefore);
    const struct stat after = statOf(written);
    QCOMPARE(int(after.st_mode & 07777), mode);
    // A zero inode from statOf marks a target that did not exist before.
    if (before.st_ino != 0) { // it existed
        QCOMPARE(after.st_uid, before.st_uid);
        QCOMPARE(after.st_gid, before.st_gid);
    }
    if (symlink) {
        // The link still points at the same target, and real/data is still its only entry.
        QCOMPARE(QFile::symLinkTarget(remote), written);
        QCOMPARE(bed.remoteNames(folder + QStringLiteral("/real")), QStringList{QStringLiteral("data")});
    } else if (target == QLatin1String("hard link")) {
        // The same inode, and the new data under the second name, show the file was written in
        // place rather than replaced.
        QCOMPARE(after.st_ino, before.st_ino);
        QCOMPARE(bed.readRemote(relative + QStringLiteral("-other")), data);
    }
}

// ssh and ssh-keygen, started while a transfer runs, get none of its sockets.
void TestSftpTransferWorker::childInheritsNoSocket()
{
    MORVIX_REQUIRE_PEER(up, why);
    QTemporaryDir here;
    QVERIFY(writeLocal(here.filePath(QStringLiteral("source")), randomBytes(1024 * 1024)));
    WorkerThread<SftpTransferWorker> t;
    TransferRecorder rec(t.worker);
    // The sentinel lets the probe run only once. If the probe never ran, the final comparison
    // fails.
    QStringList inherited{QStringLiteral("<not run>")};
    // On the transfer thread, while its connection is open.
    connect(t.worker, &SftpTransferWorker::progress, t.worker, [&](qint64 done, qint64) {
        // The check happens while the upload's connection is open, on the transfer thread through
        // the direct connection.
        if (done > 0 && inherited == QStringList{QStringLiteral("<not run>")})
            inherited = TestEnv::socketsInheritedByChild();
    }, Qt::DirectConnection);
    bed.useKeyLogin(t.worker);
    t.worker->setJob(SftpTransferWorker::Upload, here.filePath(QStringLiteral("source")),
                     bed.remotePath(QStringLiteral("inherit.bin")));
    QVERIFY(rec.run());
    QVERIFY2(rec.ok, qPrintable(rec.error));
    // An empty list means the child got no inherited sockets.
    QCOMPARE(inherited, QStringList());
}

// This macro supplies main() with a QCoreApplication, so no GUI is needed.
QTEST_GUILESS_MAIN(TestSftpTransferWorker)
#include "tst_sftptransferworker.moc"
