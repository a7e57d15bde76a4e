// Directory listings over SFTP from a real sshd (internal-sftp).
#include "delayrelay.h"
#include "sftplistworker.h"
#include "sftptestbed.h"
#include "socketlayer.h"
#include "testenv.h"
#include "waituntil.h"

#include <QtTest>

#include <sys/stat.h>

namespace {

struct Expected
{
    bool isDir;
    quint64 size;
};

// What the server should say about a name, from the file system it serves: a link as
// its target, a dangling one as the link itself.
Expected statOf(const QString &path)
{
    struct stat st{};
    const QByteArray name = QFile::encodeName(path);
    // stat follows a link to its target; only when that fails, as for a dangling link, does lstat
    // describe the link itself, whose size is the length of its target's name. When both fail, the
    // size is all ones, which no listed entry is expected to match.
    if (::stat(name.constData(), &st) != 0 && ::lstat(name.constData(), &st) != 0)
        return {false, quint64(-1)};
    return {S_ISDIR(st.st_mode), quint64(st.st_size)};
}

} // namespace

// Tests of SftpListWorker against the testbed's sshd. Each test checks the peer through
// MORVIX_REQUIRE_PEER with up and why before touching the server.
class TestSftpListWorker : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void listsFolder_data();
    void listsFolder();
    void listsEmptyFolder();
    void unopenableFolder_data();
    void unopenableFolder();
    void requestsInQuickSuccession();
    void brokenListing_data();
    void brokenListing();
    void linksCostNoRoundTripEach();

private:
    // One server serves the whole test case; up and why record whether it started and, if not, the
    // reason the peer checks report.
    SftpTestbed bed;
    bool up = false;
    QString why;
};

void TestSftpListWorker::initTestCase()
{
    // Started once for all tests; a failure is not fatal here but is carried into each test
    // through up and why.
    up = bed.start(&why);
}

void TestSftpListWorker::cleanup()
{
    // Restores the time-outs that brokenListing shortens, so a failing row cannot leave short
    // waits behind for the next test.
    SshSession::setTimeouts(15000, 30000);
    // Every worker of a test is gone by now: all of its starts must have been ended.
    QCOMPARE(SocketLayer::activeStarts(), 0);
    QCOMPARE(SshSession::activeLibraryStarts(), 0);
}

void TestSftpListWorker::listsFolder_data()
{
    QTest::addColumn<QString>("suffix");
    QTest::newRow("as given") << QString();
    // The reply's dir must equal the request text exactly, so a trailing slash has to come back as
    // it was sent.
    QTest::newRow("trailing slash, not normalised") << QStringLiteral("/");
}

void TestSftpListWorker::listsFolder()
{
    MORVIX_REQUIRE_PEER(up, why);
    QFETCH(QString, suffix);
    const QString tree = QStringLiteral("tree");
    const QStringList names = {QStringLiteral("file.txt"), QStringLiteral("empty"),
                               QStringLiteral(".hidden"), QStringLiteral("..."),
                               QStringLiteral("Grüße, 日本.txt"), QStringLiteral("big.bin"),
                               QStringLiteral("sub"), QStringLiteral(".config"),
                               QStringLiteral("link-to-sub"), QStringLiteral("link-to-file"),
                               QStringLiteral("dangling-link")};
    // The tree is built only when it is absent, so the second data row lists the folder the first
    // row made.
    if (!QFile::exists(bed.remotePath(tree))) {
        QVERIFY(bed.makeRemoteDir(tree));
        QVERIFY(bed.writeRemote(tree + "/file.txt", "0123456789"));
        QVERIFY(bed.writeRemote(tree + "/empty", QByteArray()));
        QVERIFY(bed.writeRemote(tree + "/.hidden", "abc"));
        QVERIFY(bed.writeRemote(tree + "/...", "dots"));
        QVERIFY(bed.writeRemote(tree + QStringLiteral("/Grüße, 日本.txt"), "hello"));
        QVERIFY(bed.writeRemote(tree + "/big.bin", QByteArray(70001, 'x')));
        QVERIFY(bed.makeRemoteDir(tree + "/sub"));
        // Lies inside sub; only tree itself is listed, so this name must not appear among the
        // entries.
        QVERIFY(bed.writeRemote(tree + "/sub/inner", "not listed"));
        QVERIFY(bed.makeRemoteDir(tree + "/.config"));
        QVERIFY(bed.makeRemoteSymlink(tree + "/link-to-sub", bed.remotePath(tree + "/sub")));
        // Relative target, resolved against tree, so the link points at file.txt and its 10 bytes.
        QVERIFY(bed.makeRemoteSymlink(tree + "/link-to-file", QStringLiteral("file.txt")));
        QVERIFY(bed.makeRemoteSymlink(tree + "/dangling-link", QStringLiteral("no-such-target")));
    }

    WorkerThread<SftpListWorker> t;
    bed.useKeyLogin(t.worker);
    const QString requested = bed.remotePath(tree) + suffix;
    // listOnce gives the whole outcome of one request: ok, the error text, the dir echoed back and
    // the entries.
    const ListOutcome out = listOnce(t.worker, requested);
    QVERIFY2(out.ok, qPrintable(out.error));
    QCOMPARE(out.dir, requested);

    QStringList listed;
    QHash<QString, RemoteEntry> byName;
    for (const RemoteEntry &e : out.entries) {
        listed << e.name;
        byName.insert(e.name, e);
        // Each entry is checked against what the served file system reports for the same name, so
        // directory sizes need no fixed number here.
        const Expected want = statOf(bed.remotePath(tree + QLatin1Char('/') + e.name));
        QVERIFY2(e.isDir == want.isDir, qPrintable(e.name));
        QVERIFY2(e.size == want.size, qPrintable(e.name));
    }
    // Sorting both lists makes the comparison ignore the server's order while still catching
    // missing, extra or duplicate names.
    listed.sort();
    QStringList expected = names;
    expected.sort();
    QCOMPARE(listed, expected);
    // A link shows as its target, a dangling one as the link (its size: the target's
    // name, 14 bytes); folders carry the size the server gives them.
    QVERIFY(byName.value(QStringLiteral("link-to-sub")).isDir);
    QVERIFY(!byName.value(QStringLiteral("link-to-file")).isDir);
    // The size of the target file.txt, whose content "0123456789" is 10 bytes.
    QCOMPARE(byName.value(QStringLiteral("link-to-file")).size, quint64(10));
    QVERIFY(!byName.value(QStringLiteral("dangling-link")).isDir);
    // The length of the link's target text, "no-such-target".
    QCOMPARE(byName.value(QStringLiteral("dangling-link")).size, quint64(14));
    // Makes sure the size compared for sub above was a real non-zero number, not a zero that both
    // sides might report alike.
    QVERIFY(statOf(bed.remotePath(tree + "/sub")).size > 0);
}

void TestSftpListWorker::listsEmptyFolder()
{
    MORVIX_REQUIRE_PEER(up, why);
    QVERIFY(bed.makeRemoteDir(QStringLiteral("nothing")));
    WorkerThread<SftpListWorker> t;
    bed.useKeyLogin(t.worker);
    const ListOutcome out = listOnce(t.worker, bed.remotePath(QStringLiteral("nothing")));
    QVERIFY2(out.ok, qPrintable(out.error));
    // An empty folder is a success with no entries, not an error.
    QVERIFY(out.entries.isEmpty());
}

void TestSftpListWorker::unopenableFolder_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("locked");
    QTest::newRow("missing") << QStringLiteral("no-such-folder") << false;
    // A folder with mode 0, which the server's user cannot open.
    QTest::newRow("no permission") << QStringLiteral("locked") << true;
    // A regular file, which cannot be opened as a folder.
    QTest::newRow("a file") << QStringLiteral("plain-file") << false;
}

void TestSftpListWorker::unopenableFolder()
{
    MORVIX_REQUIRE_PEER(up, why);
    QFETCH(QString, name);
    QFETCH(bool, locked);
    if (locked) {
        QVERIFY(bed.makeRemoteDir(name));
        QVERIFY(bed.setRemoteMode(name, 0));
    }
    // Created on demand; the missing row creates nothing.
    if (name == QLatin1String("plain-file"))
        QVERIFY(bed.writeRemote(name, "x"));

    WorkerThread<SftpListWorker> t;
    bed.useKeyLogin(t.worker);
    const ListOutcome out = listOnce(t.worker, bed.remotePath(name));
    QVERIFY(out.answered);
    // All three rows expect one message, ending with the path as it was requested.
    QCOMPARE(out.error, QStringLiteral("SFTP browse: cannot open dir: ") + bed.remotePath(name));

    // The worker is usable again at once.
    const ListOutcome again = listOnce(t.worker, bed.remoteDir());
    QVERIFY2(again.ok, qPrintable(again.error));
}

void TestSftpListWorker::requestsInQuickSuccession()
{
    MORVIX_REQUIRE_PEER(up, why);
    QVERIFY(bed.makeRemoteDir(QStringLiteral("first")));
    QVERIFY(bed.makeRemoteDir(QStringLiteral("second")));
    QVERIFY(bed.writeRemote(QStringLiteral("second/only"), "1"));

    WorkerThread<SftpListWorker> t;
    bed.useKeyLogin(t.worker);
    // Receiver of the connection below, tying the lambda to this test's scope.
    QObject context;
    QStringList answers;
    QList<int> counts;
    connect(t.worker, &SftpListWorker::listed, &context,
            [&](const QString &dir, const QList<RemoteEntry> &entries) {
                answers << dir;
                counts << int(entries.size());
            });
    const QStringList dirs = {bed.remotePath(QStringLiteral("first")),
                              bed.remotePath(QStringLiteral("second"))};
    // Both requests are queued before either is handled, so the second one arrives while the
    // worker may still be busy with the first.
    for (const QString &dir : dirs)
        QMetaObject::invokeMethod(t.worker, "listDirectory", Qt::QueuedConnection,
                                  Q_ARG(QString, dir));
    QVERIFY(TestEnv::waitUntil([&] { return answers.size() == 2; }, 60000));
    // Answers come back in request order, each carrying its own dir: the first folder is empty,
    // the second holds one file.
    QCOMPARE(answers, dirs);
    QCOMPARE(counts, (QList<int>{0, 1}));
}

void TestSftpListWorker::brokenListing_data()
{
    QTest::addColumn<int>("fault");
    QTest::addColumn<QString>("error"); // after "SFTP browse: "
    QTest::addColumn<bool>("links");
    const QString cut = QStringLiteral("cannot read dir to the end: %1");
    // The 2 s matches the second time-out value that brokenListing sets.
    const QString silent = QStringLiteral("Server did not answer within 2 s");
    QTest::newRow("connection cut") << int(FaultyRelay::Fault::Cut) << cut << false;
    QTest::newRow("server goes silent") << int(FaultyRelay::Fault::Silence) << silent << false;
    QTest::newRow("connection cut among the stats of links") << int(FaultyRelay::Fault::Cut) << cut << true;
    QTest::newRow("server goes silent among the stats of links") << int(FaultyRelay::Fault::Silence) << silent
                                                                 << true;
}

// A connection lost in the middle of a long directory must not pass for its full listing,
// nor hold the listing thread.
void TestSftpListWorker::brokenListing()
{
    MORVIX_REQUIRE_PEER(up, why);
    QFETCH(int, fault);
    QFETCH(QString, error);
    QFETCH(bool, links);
    // Separate folders of 3000 names each, one of plain files and one of links; each is built once
    // and reused by later rows.
    const QString dir = links ? QStringLiteral("many-links") : QStringLiteral("many");
    if (!QFile::exists(bed.remotePath(dir)))
        QVERIFY(links ? bed.makeCountedFolder(dir, 3000, SftpTestbed::Names::Links) : bed.makeLongFolder(dir, 3000));

    // First a relay that forwards faithfully, to measure how many bytes one full listing costs.
    FaultyRelay relay(quint16(bed.sshd().port()));
    QVERIFY(relay.start());
    QVERIFY(bed.trustRelay(relay.port()));
    WorkerThread<SftpListWorker> t;
    bed.useKeyLogin(t.worker, relay.port());
    const ListOutcome whole = listOnce(t.worker, bed.remotePath(dir));
    QVERIFY2(whole.ok, qPrintable(whole.error));
    QCOMPARE(whole.entries.size(), 3000);

    // The entries make up most of the traffic, so a fault at half of it falls among them;
    // the stats of links take about the second half.
    FaultyRelay faulty(quint16(bed.sshd().port()));
    QVERIFY(faulty.start());
    QVERIFY(bed.trustRelay(faulty.port()));
    // The fault point is a share of the measured traffic: half for plain files, three quarters for
    // links. With 400000 bytes forwarded, the fault falls at 200000 or at 300000.
    faulty.setFault(FaultyRelay::Fault(fault), relay.forwarded() * (links ? 3 : 2) / 4);
    // The second value is the wait for an answer, the 2 s named in the silence error; cleanup
    // restores the defaults.
    SshSession::setTimeouts(5000, 2000);
    bed.useKeyLogin(t.worker, faulty.port());
    // A 30 s outer limit, far above the 2 s wait, so a hang shows up as no answer.
    const ListOutcome broken = listOnce(t.worker, bed.remotePath(dir), 30000);
    const qint64 sinceFault = faulty.msSinceFault();
    QVERIFY(broken.answered);
    QVERIFY(!broken.ok);
    // A silent server is waited for once, not twice.
    if (fault == int(FaultyRelay::Fault::Silence))
        QVERIFY2(sinceFault < 2000 + 1500, qPrintable(QString::number(sinceFault)));
    // replace fills the path into the cut message; the silence message has no %1 and stays as it
    // is.
    QCOMPARE(broken.error, QStringLiteral("SFTP browse: ") + error.replace(QLatin1String("%1"), bed.remotePath(dir)));
}

// Over a line to a distant server every wait for an answer costs a round trip: a folder
// of links must not cost one for each link, and each link still shows its target.
void TestSftpListWorker::linksCostNoRoundTripEach()
{
    MORVIX_REQUIRE_PEER(up, why);
    // Both folders hold the same number of entries, so their counts of waits compare directly.
    constexpr int count = 200;
    const QString files = QStringLiteral("counted-files");
    const QString links = QStringLiteral("counted-links");
    QVERIFY(bed.makeCountedFolder(files, count, SftpTestbed::Names::Files));
    QVERIFY(bed.makeCountedFolder(links, count, SftpTestbed::Names::Links));

    constexpr int delayMs = 50;
    // Traffic through this relay is held for delayMs, so each time the client waits for an answer
    // costs a round trip, which the relay counts as a client pause.
    DelayRelay relay(bed.sshd().host(), quint16(bed.sshd().port()), delayMs);
    QVERIFY2(relay.start(&why), qPrintable(why));
    QVERIFY(bed.trustRelay(relay.port()));
    WorkerThread<SftpListWorker> t;
    bed.useKeyLogin(t.worker, relay.port());
    int pauses[2] = {};
    // k is 0 for the files and 1 for the links; pauses keeps each listing's share of the relay's
    // running count.
    for (int k = 0; k < 2; ++k) {
        const int before = relay.clientPauses();
        const ListOutcome out = listOnce(t.worker, bed.remotePath(k ? links : files), 120000);
        QVERIFY2(out.ok, qPrintable(out.error));
        QCOMPARE(out.entries.size(), count);
        for (const RemoteEntry &e : out.entries) {
            QVERIFY2(!e.isDir, qPrintable(e.name));
            // Each name is one letter and a number, and its file holds that many bytes; for links
            // this checks that the target's size is shown.
            QCOMPARE(e.size, e.name.mid(1).toULongLong()); // f0007 holds 7 bytes
        }
        QTest::qWait(4 * delayMs); // the relay has seen the goodbye
        pauses[k] = relay.clientPauses() - before;
    }
    // The links may cost at most count/10 = 20 more waits than the files; one round trip per link
    // would add about 200.
    QVERIFY2(pauses[1] - pauses[0] <= count / 10,
             qPrintable(QStringLiteral("%1 waits for the files, %2 for the links").arg(pauses[0]).arg(pauses[1])));
}

QTEST_GUILESS_MAIN(TestSftpListWorker)
#include "tst_sftplistworker.moc"
