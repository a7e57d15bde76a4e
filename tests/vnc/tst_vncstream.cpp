// The remote screen under a server that never rests: the picture keeps up, frames do not
// pile up while the GUI thread is busy, and the view repaints only what changed, exactly.
#include "clientrecorder.h"
#include "imagecompare.h"
#include "quadrantimage.h"
#include "testenv.h"
#include "testrfbserver.h"
#include "waituntil.h"

#include "vncclient.h"
#include "vncview.h"

#include <QElapsedTimer>
#include <QFile>
#include <QPaintEvent>
#include <QScreen>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <memory>

namespace {

const QString host = QStringLiteral("127.0.0.1");
const QRect changingArea(100, 100, 32, 32);
constexpr qint64 hdFrameBytes = qint64(1920) * 1080 * 4;

qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? fields.at(1).toLongLong() * 4096 : -1;
}

// A view that keeps the area of every paint.
class PaintRecordingView : public VncView
{
public:
    QRegion painted;

protected:
    void paintEvent(QPaintEvent *event) override
    {
        painted += event->region();
        VncView::paintEvent(event);
    }
};

struct Session
{
    TestRfbServer server;
    std::unique_ptr<VncClient> client = std::make_unique<VncClient>();
    ClientRecorder recorder{client.get()};

    bool open()
    {
        client->connectToHost(host, server.port(), QString(), 0);
        return recorder.waitFor(QStringLiteral("connected"));
    }

    bool shows(QRgb colour, int timeoutMs)
    {
        return recorder.waitForFrame(
            [&](const QImage &f) { return !f.isNull() && f.pixel(changingArea.topLeft()) == colour; },
            timeoutMs);
    }
};

} // namespace

class TestVncStream : public QObject
{
    Q_OBJECT
private slots:
    void keepsUpWithRestlessServer();
    void blockedGuiHoldsOneFrame();
    void bellBurstThenClose();
    void viewRepaintsOnlyTheChange();
};

void TestVncStream::keepsUpWithRestlessServer()
{
    Session s;
    MORVIX_REQUIRE_PEER(s.server.start(640, 480), "RFB test server");
    QVERIFY(s.open());
    QVERIFY(s.recorder.waitForFrame([](const QImage &f) { return !f.isNull(); }, 10000));
    const TestRfbServer::UpdateCounts atStart = s.server.updateCounts();
    s.server.startChanging(changingArea);
    QTest::qWait(15000);

    // A client that falls behind takes longer the longer the stream ran.
    const QRgb last = s.server.stopChanging();
    QElapsedTimer sinceStop;
    sinceStop.start();
    QVERIFY2(s.shows(last, 10000), "the last change never arrived");
    QVERIFY2(sinceStop.elapsed() < 1000,
             qPrintable(QStringLiteral("the last change arrived %1 ms after the stop").arg(sinceStop.elapsed())));

    // One request outstanding at a time: one more for every update the server sent.
    QTest::qWait(500); // the server reads what is still in its socket
    const TestRfbServer::UpdateCounts atEnd = s.server.updateCounts();
    const int requests = atEnd.requestsReceived - atStart.requestsReceived;
    const int updates = atEnd.updatesSent - atStart.updatesSent;
    QVERIFY2(updates > 100, qPrintable(QStringLiteral("only %1 updates").arg(updates)));
    QVERIFY2(requests <= updates + 1,
             qPrintable(QStringLiteral("%1 update requests for %2 updates").arg(requests).arg(updates)));
}

void TestVncStream::blockedGuiHoldsOneFrame()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("freed memory stays resident in the sanitizer's quarantine");
#endif
    Session s;
    MORVIX_REQUIRE_PEER(s.server.start(1920, 1080), "RFB test server");
    QVERIFY(s.open());
    s.server.startChanging(changingArea);
    QTest::qWait(2000); // every buffer of a running session is in use by now

    const qint64 before = residentBytes();
    if (before < 0)
        QSKIP("no resident memory figure on this system");
    QThread::sleep(4); // the GUI thread takes no frame meanwhile
    const qint64 growth = residentBytes() - before;
    QVERIFY2(growth < 2 * hdFrameBytes,
             qPrintable(QStringLiteral("%1 MiB more while the GUI was blocked").arg(growth >> 20)));

    // The newest picture comes at once.
    const QRgb last = s.server.stopChanging();
    QVERIFY(s.shows(last, 1000));
}

void TestVncStream::bellBurstThenClose()
{
    Session s;
    MORVIX_REQUIRE_PEER(s.server.start(64, 64), "RFB test server");
    QVERIFY(s.open());
    QVERIFY(s.recorder.waitForFrame([](const QImage &f) { return !f.isNull(); }, 10000));

    s.server.sendBells(4096);
    s.server.disconnectClients();
    QElapsedTimer sinceClose;
    sinceClose.start();
    QVERIFY(s.recorder.waitFor(QStringLiteral("disconnected"), 1, 30000));
    QVERIFY2(sinceClose.elapsed() < 2000,
             qPrintable(QStringLiteral("the close was noticed %1 ms late").arg(sinceClose.elapsed())));
}

void TestVncStream::viewRepaintsOnlyTheChange()
{
    Session s;
    MORVIX_REQUIRE_PEER(s.server.start(1920, 1080), "RFB test server");
    PaintRecordingView view;
    view.setClient(s.client.get());
    connect(s.client.get(), &VncClient::frameReady, &view, &VncView::setFrame);
    view.resize(1000, 700);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    s.server.setImage(TestEnv::quadrantImage(QSize(1920, 1080)));
    QVERIFY(s.open());
    const QImage initial = s.server.image();
    QVERIFY(s.recorder.waitForFrame([&](const QImage &f) { return f == initial; }, 10000));

    // Small changes spread over the screen, at its edges too, each on its own frame.
    const QList<QRect> changes = {QRect(0, 0, 3, 3),        QRect(957, 537, 5, 7),
                                  QRect(1900, 1060, 20, 20), QRect(1917, 0, 3, 1080),
                                  QRect(400, 700, 1, 1),     QRect(0, 1079, 1920, 1)};
    int shade = 0;
    for (const QRect &change : changes) {
        QTest::qWait(50);
        view.painted = QRegion();
        s.server.fillRect(change, qRgb(20 + shade, 200, 120 - shade));
        shade += 30;
        const QImage expected = s.server.image();
        QVERIFY(s.recorder.waitForFrame([&](const QImage &f) { return f == expected; }, 10000));
        QTRY_VERIFY(!view.painted.isEmpty());
        const QRect painted = view.painted.boundingRect();

        // What the window shows equals a fresh paint of the whole view.
        const QImage whole = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
        QImage shown;
        const bool same = TestEnv::waitUntil(
            [&] {
                shown = view.screen()->grabWindow(view.winId()).toImage().convertToFormat(QImage::Format_RGB32);
                return shown.size() == whole.size() && TestEnv::largestChannelDifference(shown, whole) <= 2;
            },
            5000);
        QVERIFY2(same, qPrintable(QStringLiteral("change %1,%2 %3x%4: window differs from a full paint")
                                      .arg(change.x()).arg(change.y()).arg(change.width()).arg(change.height())));

        // Only around the change: a few widget pixels beyond its scaled size.
        QVERIFY2(painted.width() < change.width() * 1000 / 1920 + 8 && painted.height() < change.height() * 562 / 1080 + 8,
                 qPrintable(QStringLiteral("painted %1x%2").arg(painted.width()).arg(painted.height())));
    }
}

QTEST_MAIN(TestVncStream)
#include "tst_vncstream.moc"
