// Uploads over a slow uplink (the tests' delay relay, 50 ms each way and a bandwidth
// limit from client to server) with a short silence bound: a line that keeps taking
// data, however slowly, keeps its upload.
#include "delayrelay.h"
#include "sftptestbed.h"
#include "sftptransferworker.h"
#include "socketlayer.h"
#include "sshsession.h"
#include "testenv.h"

#include <QTemporaryDir>
#include <QtTest>

class TestSlowUplink : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void uploadKeepsGoing_data();
    void uploadKeepsGoing();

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

QTEST_GUILESS_MAIN(TestSlowUplink)
#include "tst_slowuplink.moc"
