// Uploads over a slow uplink (the tests' delay relay, 50 ms each way and a bandwidth
// limit from client to server) with a short silence bound: a line that keeps taking
// data, however slowly, keeps its upload, and one cancelled midway still answers.
#include "delayrelay.h"
#include "sftptestbed.h"
#include "sftptransferworker.h"
#include "socketlayer.h"
#include "sshsession.h"
#include "testenv.h"
#include "waituntil.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

class TestSlowUplink : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void uploadKeepsGoing_data();
    void uploadKeepsGoing();
    void cancelInPlaceMidWrite();

private:
    SftpTestbed bed;
    bool up = false;
    QString why;
};

void TestSlowUplink::initTestCase()
{
    up = bed.start(&why);
}

void TestSlowUplink::cleanup()
{
    SshSession::setTimeouts(15000, 30000);
    // Every worker of a test is gone by now: all of its starts must have been ended.
    QCOMPARE(SocketLayer::activeStarts(), 0);
    QCOMPARE(SshSession::activeLibraryStarts(), 0);
}

void TestSlowUplink::uploadKeepsGoing_data()
{
    QTest::addColumn<qint64>("bytesPerSecond");
    QTest::addColumn<int>("ioTimeoutMs");
    QTest::addColumn<qint64>("size");
    // 768 KiB take about 26 s at 30 KB/s: far more than one write call may take.
    QTest::newRow("30 KB/s, 3 s bound") << qint64(30000) << 3000 << qint64(768 * 1024);
    QTest::newRow("10 KB/s, 2 s bound") << qint64(10000) << 2000 << qint64(96 * 1024);
}

void TestSlowUplink::uploadKeepsGoing()
{
    MORVIX_REQUIRE_PEER(up, why);
    QFETCH(qint64, bytesPerSecond);
    QFETCH(int, ioTimeoutMs);
    QFETCH(qint64, size);
    const QString name = QStringLiteral("slow-%1.bin").arg(bytesPerSecond);
    const QByteArray data = randomBytes(size);
    QTemporaryDir here;
    const QString source = here.filePath(QStringLiteral("source.bin"));
    QVERIFY(writeLocal(source, data));

    DelayRelay relay(bed.sshd().host(), quint16(bed.sshd().port()), 50);
    relay.setUplinkBytesPerSecond(bytesPerSecond);
    QVERIFY(relay.start(&why));
    QVERIFY(bed.trustRelay(relay.port()));
    SshSession::setTimeouts(15000, ioTimeoutMs);
    WorkerThread<SftpTransferWorker> t;
    TransferRecorder rec(t.worker);
    bed.useKeyLogin(t.worker, relay.port());
    t.worker->setJob(SftpTransferWorker::Upload, source, bed.remotePath(name));
    QVERIFY(rec.run(int(size * 1000 / bytesPerSecond) * 3 + 30000));
    QVERIFY2(rec.ok, qPrintable(rec.error));
    QCOMPARE(rec.statuses.last(), QStringLiteral("Upload complete."));
    QCOMPARE(bed.readRemote(name), data);
    QCOMPARE(bed.remoteNames(), QStringList{name});
    QVERIFY(QFile::remove(bed.remotePath(name)));
}

// The server's window fills up on such a line, and a write call may return with a request
// only partly sent: the handle's close that follows a cancel must not land in the middle
// of it, or the server waits for the rest of a request that never comes.
void TestSlowUplink::cancelInPlaceMidWrite()
{
    MORVIX_REQUIRE_PEER(up, why);
    const QString name = QStringLiteral("linked.bin");
    QVERIFY(bed.writeRemote(name, "the old content"));
    QCOMPARE(::link(QFile::encodeName(bed.remotePath(name)).constData(),
                    QFile::encodeName(bed.remotePath(QStringLiteral("other"))).constData()), 0);
    const qint64 size = 16 * 1024 * 1024;
    QTemporaryDir here;
    const QString source = here.filePath(QStringLiteral("source.bin"));
    QVERIFY(writeLocal(source, randomBytes(size)));

    DelayRelay relay(bed.sshd().host(), quint16(bed.sshd().port()), 50);
    relay.setUplinkBytesPerSecond(300000);
    QVERIFY(relay.start(&why));
    QVERIFY(bed.trustRelay(relay.port()));
    const int ioTimeoutMs = 10000;
    SshSession::setTimeouts(15000, ioTimeoutMs);
    WorkerThread<SftpTransferWorker> t;
    TransferRecorder rec(t.worker);
    bed.useKeyLogin(t.worker, relay.port());
    t.worker->setJob(SftpTransferWorker::Upload, source, bed.remotePath(name));
    QMetaObject::invokeMethod(t.worker, "start", Qt::QueuedConnection);
    QVERIFY(TestEnv::waitUntil([&] { return QFileInfo(bed.remotePath(name)).size() >= 1024 * 1024; }, 60000));
    QElapsedTimer timer;
    timer.start();
    t.worker->cancel();
    QVERIFY2(TestEnv::waitUntil([&] { return rec.finishedCount > 0; }, 60000), "the upload never finished");
    qDebug("ended %lld ms after the cancel", timer.elapsed());
    QVERIFY2(timer.elapsed() < ioTimeoutMs, qPrintable(QString::number(timer.elapsed())));
    const qint64 left = QFileInfo(bed.remotePath(name)).size();
    QCOMPARE(rec.error, QStringLiteral("Upload cancelled: %1 was rewritten in place and now holds %2 of %3 bytes.")
                            .arg(bed.remotePath(name)).arg(left).arg(size));
    QCOMPARE(QFileInfo(bed.remotePath(QStringLiteral("other"))).size(), left);
    QVERIFY(QFile::remove(bed.remotePath(name)));
    QVERIFY(QFile::remove(bed.remotePath(QStringLiteral("other"))));
}

QTEST_GUILESS_MAIN(TestSlowUplink)
#include "tst_slowuplink.moc"
