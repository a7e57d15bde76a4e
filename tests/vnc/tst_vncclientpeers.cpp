// The VNC facade against peers that misbehave: silent after accepting, stalling in the
// middle of a message, announcing a framebuffer too large to mirror, dropping the
// connection while the client writes, never answering the TCP connect. Some of these wait
// for the library's timeouts; the user's Disconnect waits for none of them.

#include "clientrecorder.h"
#include "logfilereader.h"
#include "scriptedrfbserver.h"
#include "silentserver.h"
#include "guilessmain.h"
#include "testenv.h"
#include "testrfbserver.h"
#include "unansweredport.h"
#include "waituntil.h"

#include "logfile.h"
#include "vncclient.h"

#include <QDataStream>
#include <QScopeGuard>
#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <csignal>
#include <functional>
#include <memory>

namespace {

const QString host = QStringLiteral("127.0.0.1");

QByteArray be16(int v)
{
    const char bytes[2] = {char((v >> 8) & 0xFF), char(v & 0xFF)};
    return QByteArray(bytes, 2);
}

QByteArray be32(qint64 v)
{
    return be16(int((v >> 16) & 0xFFFF)) + be16(int(v & 0xFFFF));
}

// FramebufferUpdate header with n rectangles, then one rectangle header.
QByteArray updateHeader(int rects)
{
    return QByteArray(1, 0) + QByteArray(1, 0) + be16(rects);
}

QByteArray rectHeader(int x, int y, int w, int h, qint32 encoding)
{
    return be16(x) + be16(y) + be16(w) + be16(h) + be32(quint32(encoding));
}

// A minimal RFB 3.8 server on 127.0.0.1 for one client, run on the test's own thread:
// it answers the handshake (no authentication) with the given size, then hands the socket
// to afterInit. What the client sends later is read and dropped unless keepUnread is set.
class ScriptedRfbPeer : public QObject
{
public:
    int width = 32;
    int height = 32;
    bool keepUnread = false;
    std::function<void(QTcpSocket *)> afterInit;

    bool listen()
    {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            delete socket;
            socket = server.nextPendingConnection();
            step = 0;
            if (keepUnread)
                socket->setReadBufferSize(64 * 1024); // let the kernel buffers fill up
            connect(socket, &QTcpSocket::readyRead, this, [this] { advance(); });
            socket->write("RFB 003.008\n");
        });
        return server.listen(QHostAddress::LocalHost, 0);
    }

    quint16 port() const { return server.serverPort(); }
    bool initialised() const { return step == handshake().size(); }
    QTcpSocket *socket = nullptr;

private:
    // The handshake: how many bytes the client sends at each step, and the answer.
    QList<QPair<int, QByteArray>> handshake() const
    {
        return {{12, QByteArray("\x01\x01", 2)}, // version -> one security type: None
                {1, be32(0)},                     // chosen type -> SecurityResult OK
                {1, serverInit()}};               // ClientInit -> ServerInit
    }

    void advance()
    {
        const auto steps = handshake();
        while (step < steps.size() && socket->bytesAvailable() >= steps.at(step).first) {
            socket->read(steps.at(step).first);
            socket->write(steps.at(step).second);
            if (++step == steps.size() && afterInit)
                afterInit(socket);
        }
        if (initialised() && !keepUnread)
            socket->readAll();
    }

    QByteArray serverInit() const
    {
        // 32 bpp, depth 24, little-endian, true colour, 255/255/255, shifts 16/8/0.
        const QByteArray format = QByteArray("\x20\x18\x00\x01", 4) + be16(255) + be16(255)
            + be16(255) + QByteArray("\x10\x08\x00\x00\x00\x00", 6);
        const QByteArray name("scripted");
        return be16(width) + be16(height) + format + be32(name.size()) + name;
    }

    QTcpServer server;
    int step = 0;
};

quint32 readBe(const QByteArray &bytes, qsizetype at, int count)
{
    quint32 v = 0;
    for (int i = 0; i < count; ++i)
        v = (v << 8) | quint8(bytes.at(at + i));
    return v;
}

// The input messages in what a client has sent after ClientInit, as "pointer MASK X Y",
// "key KEYSYM 1|0" and "text LENGTH FIRSTCHAR"; the other messages are left out. Stops at
// the first incomplete message, whose bytes stay in stream.
QStringList inputMessages(QByteArray *stream)
{
    QStringList found;
    for (;;) {
        const QByteArray &b = *stream;
        if (b.isEmpty())
            return found;
        qsizetype n = 0;
        switch (quint8(b.at(0))) {
        case 0: n = 20; break;
        case 2: n = b.size() < 4 ? 0 : 4 + 4 * qsizetype(readBe(b, 2, 2)); break;
        case 3: n = 10; break;
        case 4: n = 8; break;
        case 5: n = 6; break;
        case 6: n = b.size() < 8 ? 0 : 8 + qsizetype(readBe(b, 4, 4)); break;
        default: return found << QStringLiteral("unknown %1").arg(quint8(b.at(0)));
        }
        if (n == 0 || b.size() < n)
            return found;
        if (b.at(0) == 5)
            found << QStringLiteral("pointer %1 %2 %3").arg(quint8(b.at(1))).arg(readBe(b, 2, 2)).arg(readBe(b, 4, 2));
        else if (b.at(0) == 4)
            found << QStringLiteral("key %1 %2").arg(readBe(b, 4, 4), 0, 16).arg(int(b.at(1)));
        else if (b.at(0) == 6)
            found << QStringLiteral("text %1 %2").arg(n - 8).arg(n > 8 ? QLatin1Char(b.at(8)) : QLatin1Char(' '));
        stream->remove(0, n);
    }
}

// A session with a peer that reads nothing after the handshake, until the test reads.
struct SessionWithStoppedReader
{
    ScriptedRfbPeer peer;
    VncClient client;
    ClientRecorder recorder{&client};

    SessionWithStoppedReader() { peer.keepUnread = true; }

    void open()
    {
        client.connectToHost(host, peer.port(), QString(), 0);
        QVERIFY(recorder.waitFor(QStringLiteral("connected")));
        QTRY_VERIFY(peer.initialised());
    }
};

QString connectNowLine(quint16 port)
{
    return QStringLiteral("WORKER connectNow host=127.0.0.1 port=%1 quality=0").arg(port);
}

// The worker's and the library's lines in the log from the index on.
QStringList sessionLinesFrom(qsizetype logStart)
{
    QStringList lines = TestEnv::logMessages().mid(logStart);
    lines.removeIf([](const QString &line) {
        return !line.startsWith(QLatin1String("WORKER")) && !line.startsWith(QLatin1String("LIBVNC"));
    });
    return lines;
}

// Room for a loaded machine and the sanitizer build on top of a bound.
constexpr int marginMs = 2000;

// Disconnects as the user does and checks what that gives on every path, seen from the
// call on: the end within a second, told as the end of an idle session is, nothing of the
// session shown after the call, and no log line but those of the end.
void expectDisconnectEndsAsAsked(VncClient &client, ClientRecorder &recorder, const QStringList &lines)
{
    const qsizetype logStart = TestEnv::logMessages().size();
    recorder.clear();
    QElapsedTimer sinceCall;
    sinceCall.start();
    client.disconnectFromHost();
    QVERIFY(recorder.waitFor(QStringLiteral("disconnected"), 1, 10000));
    QVERIFY2(sinceCall.elapsed() < 1000 + marginMs, qPrintable(QStringLiteral("took %1 ms").arg(sinceCall.elapsed())));
    QTest::qWait(200); // room for anything of the session that must not come
    QCOMPARE(recorder.events(), QStringList({QStringLiteral("frame:null"), QStringLiteral("disconnected")}));
    QCOMPARE(sessionLinesFrom(logStart), lines);
}

// Connects client to peer and waits until the peer has played its whole handshake, the
// recorder having seen `sessions` sessions open.
bool openSession(VncClient &client, const ClientRecorder &recorder, const ScriptedRfbPeer &peer, int sessions = 1)
{
    client.connectToHost(host, peer.port(), QString(), 0);
    return recorder.waitFor(QStringLiteral("connected"), sessions)
        && TestEnv::waitUntil([&] { return peer.initialised(); }, 5000);
}

// Far more than the socket buffers hold, and keys behind it: to a peer that reads nothing,
// the worker is left inside a write.
void sendMoreThanBuffersHold(VncClient &client)
{
    client.sendClipboardText(QString(16 * 1024 * 1024, QLatin1Char('x')));
    for (int i = 0; i < 50; ++i)
        client.sendKey(0x61, i % 2 == 0);
}

const QStringList endOfSession = {QStringLiteral("WORKER disconnectNow()")};
const QStringList endOfPendingConnect = {QStringLiteral("WORKER connect cancelled"),
                                         QStringLiteral("WORKER disconnectNow()")};

} // namespace

class TestVncClientPeers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void destroyWhileConnecting();
    void stallInsideMessage();
    void destroyWhileMessageStalls();
    void framebufferTooLarge_data();
    void framebufferTooLarge();
    void peerDropsWhileClientWrites();
    void inputForPeerThatStopsReading();
    void inputCoalescesInOrder();
    void peerThatReadsNothingIsCut();
    void childInheritsNoSocket();
    void disconnectInsideMessage_data();
    void disconnectInsideMessage();
    void disconnectWhileWriteBlocks();
    void endDuringTcpConnect_data();
    void endDuringTcpConnect();
};

void TestVncClientPeers::initTestCase()
{
    openLogFile();
}

void TestVncClientPeers::destroyWhileConnecting()
{
    SilentServer silent;
    MORVIX_REQUIRE_PEER(silent.start(), "silent TCP server");

    const int logStart = TestEnv::logMessages(QStringLiteral("WORKER")).size();
    auto client = std::make_unique<VncClient>();
    client->connectToHost(host, silent.port(), QStringLiteral("pw"), 0);
    QVERIFY(silent.waitForConnections(1));
    QTest::qWait(100); // the worker is now inside the handshake

    // The attempt is cut short, long before the library's own time-outs (15 s and more).
    QElapsedTimer elapsed;
    elapsed.start();
    client.reset();
    QVERIFY2(elapsed.elapsed() < 2000, qPrintable(QStringLiteral("took %1 ms").arg(elapsed.elapsed())));
    QCOMPARE(TestEnv::logMessages(QStringLiteral("WORKER")).mid(logStart),
             QStringList({connectNowLine(silent.port()), QStringLiteral("WORKER calling rfbInitClient..."),
                          QStringLiteral("WORKER rfbInitClient FAILED"),
                          QStringLiteral("WORKER disconnectNow()"),
                          QStringLiteral("WORKER disconnectNow()")}));
    QVERIFY(silent.waitForNoOpenConnections());
}

void TestVncClientPeers::stallInsideMessage()
{
    ScriptedRfbPeer peer;
    // One raw 16x16 rectangle announced, a quarter of its pixels sent, then silence.
    peer.afterInit = [](QTcpSocket *s) {
        s->write(updateHeader(1) + rectHeader(0, 0, 16, 16, 0) + QByteArray(256, '\x7f'));
    };
    MORVIX_REQUIRE_PEER(peer.listen(), "scripted RFB peer");

    VncClient client;
    ClientRecorder recorder(&client);
    client.connectToHost(host, peer.port(), QString(), 0);
    QVERIFY(recorder.waitFor(QStringLiteral("connected")));
    QVERIFY(recorder.waitFor(QStringLiteral("disconnected"), 1, 90000));
    QCOMPARE(recorder.milestones(),
             QStringList({QStringLiteral("status:Initializing VNC client..."),
                          QStringLiteral("status:Connected."), QStringLiteral("connected"),
                          QStringLiteral("status:Server message handling failed / disconnected."),
                          QStringLiteral("frame:null"), QStringLiteral("disconnected")}));
}

void TestVncClientPeers::destroyWhileMessageStalls()
{
    ScriptedRfbPeer peer;
    peer.afterInit = [](QTcpSocket *s) {
        s->write(updateHeader(1) + rectHeader(0, 0, 16, 16, 0) + QByteArray(256, '\x7f'));
    };
    MORVIX_REQUIRE_PEER(peer.listen(), "scripted RFB peer");

    auto client = std::make_unique<VncClient>();
    ClientRecorder recorder(client.get());
    client->connectToHost(host, peer.port(), QString(), 0);
    QVERIFY(recorder.waitFor(QStringLiteral("connected")));
    QTest::qWait(300); // the worker now waits inside the rectangle

    // Not held for the library's 30 s read time-out.
    QElapsedTimer elapsed;
    elapsed.start();
    client.reset();
    QVERIFY2(elapsed.elapsed() < 2000, qPrintable(QStringLiteral("took %1 ms").arg(elapsed.elapsed())));
}

void TestVncClientPeers::framebufferTooLarge_data()
{
    QTest::addColumn<QSize>("initSize");
    QTest::addColumn<QSize>("resizeTo");
    QTest::addColumn<QStringList>("expectedMilestones");
    // A text that may stand in for the failure status: the library's own failure, where it
    // cannot allocate its buffer of that size before the worker tries.
    QTest::addColumn<QString>("libraryFailure");

    const QString init = QStringLiteral("status:Initializing VNC client...");
    const QStringList connected = {init, QStringLiteral("status:Connected."), QStringLiteral("connected")};
    const QStringList end = {QStringLiteral("frame:null"), QStringLiteral("disconnected")};
    auto failure = [](int w, int h) {
        return QStringLiteral("status:Failed to allocate framebuffer image (%1x%2).").arg(w).arg(h);
    };
    const QString connectFailed = QStringLiteral("status:Failed to connect (check host/port/password).");
    const QString messageFailed = QStringLiteral("status:Server message handling failed / disconnected.");

    // 1.2 GB: the library's own buffer is granted, the mirror is refused.
    QTest::newRow("at connect") << QSize(20000, 15000) << QSize()
                                << QStringList{init, failure(20000, 15000)} + end << QString();
    QTest::newRow("at resize") << QSize(32, 32) << QSize(20000, 15000)
                               << connected + QStringList{failure(20000, 15000)} + end << QString();
    // The RFB maximum, 16 GiB.
    QTest::newRow("65535 at connect") << QSize(65535, 65535) << QSize()
                                      << QStringList{init, failure(65535, 65535)} + end << connectFailed;
    QTest::newRow("65535 at resize") << QSize(32, 32) << QSize(65535, 65535)
                                     << connected + QStringList{failure(65535, 65535)} + end << messageFailed;
}

void TestVncClientPeers::framebufferTooLarge()
{
    QFETCH(QSize, initSize);
    QFETCH(QSize, resizeTo);
    QFETCH(QStringList, expectedMilestones);
    QFETCH(QString, libraryFailure);

    ScriptedRfbPeer peer;
    peer.width = initSize.width();
    peer.height = initSize.height();
    if (resizeTo.isValid()) {
        // A desktop-size change, then one raw pixel that makes the worker mirror it.
        peer.afterInit = [resizeTo](QTcpSocket *s) {
            s->write(updateHeader(1) + rectHeader(0, 0, resizeTo.width(), resizeTo.height(), -223));
            s->write(updateHeader(1) + rectHeader(0, 0, 1, 1, 0) + QByteArray(4, '\x40'));
        };
    }
    MORVIX_REQUIRE_PEER(peer.listen(), "scripted RFB peer");

    VncClient client;
    ClientRecorder recorder(&client);
    client.connectToHost(host, peer.port(), QString(), 0);
    QVERIFY(recorder.waitFor(QStringLiteral("disconnected"), 1, 30000));

    QStringList got = recorder.milestones();
    const int failureAt = expectedMilestones.size() - 3;
    if (!libraryFailure.isEmpty() && got.value(failureAt) == libraryFailure)
        got[failureAt] = expectedMilestones.at(failureAt);
    QCOMPARE(got, expectedMilestones);
}

void TestVncClientPeers::peerDropsWhileClientWrites()
{
    ScriptedRfbPeer peer;
    peer.keepUnread = true; // unread data makes the close a reset
    MORVIX_REQUIRE_PEER(peer.listen(), "scripted RFB peer");

    VncClient client;
    ClientRecorder recorder(&client);
    QVERIFY(openSession(client, recorder, peer));
#ifndef _WIN32
    // The peer's first write made QtNetwork ignore SIGPIPE, once per process. Undo that:
    // from here on only the client's own guard keeps the process alive.
    std::signal(SIGPIPE, SIG_DFL);
#endif
    QVERIFY(openSession(client, recorder, peer, 2));

    // The worker is still writing when the peer goes.
    sendMoreThanBuffersHold(client);
    QTest::qWait(200);
    peer.socket->abort();

    QVERIFY(recorder.waitFor(QStringLiteral("disconnected"), 1, 30000));
    const QStringList got = recorder.milestones();
    QCOMPARE(got.mid(got.size() - 2), QStringList({QStringLiteral("frame:null"), QStringLiteral("disconnected")}));
}

// Fast moves and a new large clipboard text every few moves, for a server that reads
// nothing: what waits to be sent stays within a few texts, however much the user does.
void TestVncClientPeers::inputForPeerThatStopsReading()
{
    SessionWithStoppedReader s;
    MORVIX_REQUIRE_PEER(s.peer.listen(), "scripted RFB peer");
    s.open();
    if (QTest::currentTestFailed())
        return;

    constexpr qsizetype textChars = 512 * 1024; // 1 MiB each
    constexpr int texts = 40;
    const qint64 before = TestEnv::heapBytesInUse();
    for (int i = 0; i < texts; ++i) {
        s.client.sendClipboardText(QString(textChars, QChar(u'a' + i % 26)));
        for (int move = 0; move < 2000; ++move)
            s.client.sendPointerMask(move % 640, move % 480, 0);
        QTest::qWait(25);
    }
    QTest::qWait(200);
    const qint64 grown = TestEnv::heapBytesInUse() - before;
    // One text on its way (with its UTF-8 copy), those of the moment before the worker
    // counts as behind, and what else the heap holds.
    QVERIFY2(grown < 12 * 1024 * 1024, qPrintable(QStringLiteral("heap grew by %1 KiB").arg(grown / 1024)));
}

// Against a server that stops reading, then reads again: once the worker is behind, moves
// coalesce to the newest, every button change and key arrives in order, and of the texts
// only the newest.
void TestVncClientPeers::inputCoalescesInOrder()
{
    SessionWithStoppedReader s;
    MORVIX_REQUIRE_PEER(s.peer.listen(), "scripted RFB peer");
    s.open();
    if (QTest::currentTestFailed())
        return;

    // More than the socket buffers hold: the worker waits inside its send.
    s.client.sendClipboardText(QString(16 * 1024 * 1024, QLatin1Char('x')));
    QTRY_COMPARE(s.client.queuedInputForTesting(), 0);
    s.client.sendPointerMask(0, 0, 0);
    QTest::qWait(150); // the worker is behind from now on: its oldest event waits
    for (int i = 0; i < 100; ++i)
        s.client.sendPointerMask(i, i, 0);
    s.client.sendPointerMask(5, 5, VncClient::ButtonLeft);
    for (int i = 0; i < 100; ++i)
        s.client.sendPointerMask(10 + i, 20, VncClient::ButtonLeft);
    s.client.sendPointerMask(7, 7, 0);
    s.client.sendKey(0x61, true);
    s.client.sendKey(0x61, false);
    s.client.sendPointerMask(30, 31, 0);
    s.client.sendClipboardText(QStringLiteral("first"));
    s.client.sendPointerMask(32, 33, 0);
    s.client.sendClipboardText(QStringLiteral("second"));
    s.client.sendKey(0x62, true);
    s.client.sendKey(0x62, false);
    s.client.sendWheel(40, 41, 1);
    for (int i = 0; i < 50; ++i)
        s.client.sendPointerMask(i, 60, 0);
    QCOMPARE(s.client.queuedInputForTesting(), 14);

    s.peer.socket->setReadBufferSize(0);
    QByteArray stream;
    QStringList got;
    QTRY_VERIFY_WITH_TIMEOUT((stream += s.peer.socket->readAll(), got += inputMessages(&stream),
                              got.size() >= 15),
                             20000);
    QCOMPARE(got, QStringList({QStringLiteral("text 16777216 x"), QStringLiteral("pointer 0 99 99"),
                               QStringLiteral("pointer 1 5 5"), QStringLiteral("pointer 1 109 20"),
                               QStringLiteral("pointer 0 7 7"), QStringLiteral("key 61 1"),
                               QStringLiteral("key 61 0"), QStringLiteral("pointer 0 30 31"),
                               QStringLiteral("pointer 0 32 33"),
                               QStringLiteral("text 6 s"), QStringLiteral("key 62 1"),
                               QStringLiteral("key 62 0"), QStringLiteral("pointer 8 40 41"),
                               QStringLiteral("pointer 0 40 41"), QStringLiteral("pointer 0 49 60")}));
}

// A server that takes none of what the client sends for the whole bound is cut like one
// that sends nothing, at the bound and with its own reason.
void TestVncClientPeers::peerThatReadsNothingIsCut()
{
    SessionWithStoppedReader s;
    MORVIX_REQUIRE_PEER(s.peer.listen(), "scripted RFB peer");
    VncClient::setReadTimeoutForTesting(1);
    const auto builtInBound = qScopeGuard([] { VncClient::setReadTimeoutForTesting(0); });
    s.open();
    if (QTest::currentTestFailed())
        return;
    const qsizetype logStart = TestEnv::logMessages(QStringLiteral("WORKER")).size();

    QElapsedTimer elapsed;
    elapsed.start();
    s.client.sendClipboardText(QString(16 * 1024 * 1024, QLatin1Char('x')));
    QVERIFY(s.recorder.waitFor(QStringLiteral("disconnected"), 1, 20000));
    QVERIFY2(elapsed.elapsed() >= 1000 && elapsed.elapsed() < 1000 + 5000,
             qPrintable(QStringLiteral("ended after %1 ms").arg(elapsed.elapsed())));
    const QStringList got = s.recorder.milestones();
    QCOMPARE(got.mid(got.size() - 3),
             QStringList({QStringLiteral("status:Server message handling failed / disconnected."),
                          QStringLiteral("frame:null"), QStringLiteral("disconnected")}));
    QCOMPARE(TestEnv::logMessages(QStringLiteral("WORKER")).mid(logStart),
             QStringList({QStringLiteral("WORKER The server read nothing for 1 s."),
                          QStringLiteral("WORKER disconnectNow()")}));
}

// ssh and ssh-keygen, started while a session is open, do not get its connection.
void TestVncClientPeers::childInheritsNoSocket()
{
    ScriptedRfbPeer peer;
    MORVIX_REQUIRE_PEER(peer.listen(), "scripted RFB peer");
    VncClient client;
    ClientRecorder recorder(&client);
    client.connectToHost(host, peer.port(), QString(), 0);
    QVERIFY(recorder.waitFor(QStringLiteral("connected")));
    QCOMPARE(TestEnv::socketsInheritedByChild(), QStringList());
    client.disconnectFromHost();
    QVERIFY(recorder.waitFor(QStringLiteral("disconnected")));
}

void TestVncClientPeers::disconnectInsideMessage_data()
{
    QTest::addColumn<QString>("hook");

    QTest::newRow("idle after the paint") << QString();
    // Both far inside the 30 s silence bound: only the Disconnect can end them soon.
    QTest::newRow("half an update, then silence") << QStringLiteral("silent");
    QTest::newRow("an update at a byte every 2 s") << QStringLiteral("trickle");
}

// A server that paints, then stalls inside the next update (or stays idle). The worker
// is inside the library's read of that update when the user disconnects; the painted
// frame still waits for a GUI thread that was busy meanwhile.
void TestVncClientPeers::disconnectInsideMessage()
{
    QFETCH(QString, hook);

    using Server = ScriptedRfbServer;
    Server server(32, 32);
    const QByteArray paint = Server::update({Server::rawRect(QRect(0, 0, 32, 32), qRgb(200, 0, 0))});
    server.pause(300);
    server.send(paint);
    qint64 stallAt = server.handshakeLength() + paint.size();
    if (!hook.isEmpty()) {
        server.send(Server::update({Server::rawRect(QRect(0, 0, 16, 16), qRgb(0, 200, 0))}));
        stallAt += 10;
    }
    if (hook == QLatin1String("silent"))
        server.silentAt(stallAt);
    else if (hook == QLatin1String("trickle"))
        server.trickle(2000, stallAt);
    MORVIX_REQUIRE_PEER(server.start(), "scripted RFB server");

    VncClient client;
    ClientRecorder recorder(&client);
    client.connectToHost(host, server.port(), QString(), 0);
    QVERIFY(recorder.waitFor(QStringLiteral("connected")));
    // The GUI thread is busy from here to the Disconnect: the paint comes meanwhile, and
    // the worker goes on into the stall.
    const QDeadlineTimer deadline(10000);
    while (server.bytesSent() < stallAt && !deadline.hasExpired())
        QThread::msleep(10);
    QThread::msleep(300);
    QVERIFY2(server.bytesSent() >= stallAt, "the server did not get to the stall");

    expectDisconnectEndsAsAsked(client, recorder, endOfSession);
    QVERIFY2(server.waitForConnectionEnded(), "the client kept the connection open");
}

// A server that reads nothing more: the worker is inside a write that cannot end.
void TestVncClientPeers::disconnectWhileWriteBlocks()
{
    ScriptedRfbPeer peer;
    peer.keepUnread = true;
    MORVIX_REQUIRE_PEER(peer.listen(), "scripted RFB peer");

    VncClient client;
    ClientRecorder recorder(&client);
    QVERIFY(openSession(client, recorder, peer));
    sendMoreThanBuffersHold(client);
    QTest::qWait(500);

    expectDisconnectEndsAsAsked(client, recorder, endOfSession);
}

void TestVncClientPeers::endDuringTcpConnect_data()
{
    QTest::addColumn<bool>("facadeGoes");

    QTest::newRow("Disconnect") << false;
    QTest::newRow("facade destroyed") << true;
}

// A host that never answers the TCP connect: the worker would wait the connect's 15 s.
void TestVncClientPeers::endDuringTcpConnect()
{
    QFETCH(bool, facadeGoes);

    UnansweredPort unanswering;
    MORVIX_REQUIRE_PEER(unanswering.isReady(), "port with a full listen queue");
    const qsizetype logStart = TestEnv::logMessages().size();
    auto client = std::make_unique<VncClient>();
    ClientRecorder recorder(client.get());
    client->connectToHost(host, unanswering.port(), QString(), 0);
    QVERIFY(TestEnv::waitUntil(
        [&] { return sessionLinesFrom(logStart).contains(QStringLiteral("WORKER calling rfbInitClient...")); }, 10000));
    QTest::qWait(300); // the worker now waits for the server's answer
    QVERIFY(!recorder.events().contains(QStringLiteral("disconnected")));

    if (facadeGoes) {
        // The connect ends with the facade, and the thread with it: not left to run on
        // into the program's exit.
        QElapsedTimer sinceCall;
        sinceCall.start();
        client.reset();
        QVERIFY2(sinceCall.elapsed() < 1000, qPrintable(QStringLiteral("took %1 ms").arg(sinceCall.elapsed())));
        QCOMPARE(sessionLinesFrom(logStart),
                 QStringList({connectNowLine(unanswering.port()), QStringLiteral("WORKER calling rfbInitClient..."),
                              QStringLiteral("WORKER rfbInitClient FAILED"), QStringLiteral("WORKER disconnectNow()"),
                              QStringLiteral("WORKER disconnectNow()")}));
        return;
    }
    expectDisconnectEndsAsAsked(*client, recorder, endOfPendingConnect);

    // The same facade connects as usual right after.
    TestRfbServer good;
    MORVIX_REQUIRE_PEER(good.start(16, 16), "RFB test server");
    client->connectToHost(host, good.port(), QString(), 0);
    QVERIFY(recorder.waitFor(QStringLiteral("connected")));
}

MORVIX_GUILESS_MAIN_WITH_HOME(TestVncClientPeers)
#include "tst_vncclientpeers.moc"
