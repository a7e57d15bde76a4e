// The VNC facade and its session worker against a real RFB server on 127.0.0.1.

#include "clientrecorder.h"
#include "logfilereader.h"
#include "guilessmain.h"
#include "scriptedrfbserver.h"
#include "testenv.h"
#include "testrfbserver.h"

#include "logfile.h"
#include "vncclient.h"

#include <QTcpServer>
#include <QtTest>

#include <memory>

namespace {

const QString host = QStringLiteral("127.0.0.1");

#if defined(__SANITIZE_ADDRESS__)
// Compilers with AddressSanitizer on define `__SANITIZE_ADDRESS__`. There the flush bound below
// triples, from 500 ms to 1500 ms.
constexpr int sanitizerFactor = 3;
#else
constexpr int sanitizerFactor = 1;
#endif
// A change held back behind a frame is flushed 16 ms after that frame; the rest is room
// for a loaded machine.
constexpr int flushBoundMs = 500 * sanitizerFactor;

// Gives each pixel a different colour: red follows x, green follows y, and blue mixes both. For
// w=40 and pixel (20,0), red is 20*255/40 = 127 and blue is (140+0)&0xFF = 140. qRgb sets alpha to
// 0xFF, so the pattern is fully opaque.
QImage pattern(int w, int h)
{
    QImage img(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            img.setPixel(x, y, qRgb(x * 255 / w, y * 255 / h, (x * 7 + y * 13) & 0xFF));
    return img;
}

// Returns false at the first pixel whose alpha is not 0xFF. Frames that pass must carry full alpha
// even though the compared colours ignore nothing else.
bool allOpaque(const QImage &img)
{
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            if (qAlpha(img.pixel(x, y)) != 0xFF)
                return false;
    return true;
}

// One facade with its recorder; frames compared against the server's own pixels.
struct Session
{
    TestRfbServer server; // started by the test, outlives the client
    std::unique_ptr<VncClient> client = std::make_unique<VncClient>();
    // Members are built in declaration order, so the client already exists when the recorder takes
    // its raw pointer. They are destroyed in reverse order, so the recorder goes before the
    // client.
    ClientRecorder recorder{client.get()};

    // Starts the connect and returns whether the recorder saw a "connected" event in its default
    // wait. Quality defaults to 0; tests that match the connectNow log line pass their own.
    bool open(const QString &password = QString(), int quality = 0)
    {
        client->connectToHost(host, server.port(), password, quality);
        return recorder.waitFor(QStringLiteral("connected"));
    }

    // Compares against the test's own server; see shows().
    bool showsServer(int timeoutMs = 10000) { return shows(server, timeoutMs); }

    // The expected image is taken once, at call time. A later change on the server is not awaited.
    // QImage equality requires the same size, format and pixels. On timeout the first mismatch of
    // the last frame is printed.
    bool shows(const TestRfbServer &peer, int timeoutMs = 10000)
    {
        const QImage expected = peer.image();
        if (recorder.waitForFrame([&](const QImage &f) { return f == expected; }, timeoutMs))
            return true;
        qWarning().noquote() << "last of" << recorder.frameCount() << "frames:"
                             << difference(recorder.lastFrame(), expected);
        return false;
    }

    // Size and format are checked first, because the pixel scan would read past the smaller image
    // otherwise. Pixels are scanned row by row and reported as 8-digit hex ARGB, e.g. "pixel 3,0
    // is ff123456, expected ff000000".
    static QString difference(const QImage &got, const QImage &expected)
    {
        if (got.size() != expected.size() || got.format() != expected.format())
            return QStringLiteral("size %1x%2 format %3, expected %4x%5 format %6")
                .arg(got.width()).arg(got.height()).arg(got.format())
                .arg(expected.width()).arg(expected.height()).arg(expected.format());
        for (int y = 0; y < got.height(); ++y)
            for (int x = 0; x < got.width(); ++x)
                if (got.pixel(x, y) != expected.pixel(x, y))
                    return QStringLiteral("pixel %1,%2 is %3, expected %4").arg(x).arg(y)
                        .arg(got.pixel(x, y), 8, 16).arg(expected.pixel(x, y), 8, 16);
        return QStringLiteral("none");
    }
};

} // namespace

// Qt Test runs each private slot as a test case in declaration order. Each `_data` slot supplies
// the rows for the slot of the same name without the suffix.
class TestVncClient : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void failedConnect_data();
    void failedConnect();
    void serverClosesInHandshake_data();
    void serverClosesInHandshake();
    void connectAndDisconnect();
    void desktopNameIsLoggedInert();
    void secondConnectReplacesSession();
    void framesMirrorServer();
    void serverResize();
    void heldBackChangeIsFlushed();
    void serverCutText_data();
    void serverCutText();
    void clientCutText();
    void pointerAndWheel_data();
    void pointerAndWheel();
    void keys();
    void inputWithoutSessionIsDropped();
    void serverClosesConnection();
    void destroyWithoutSession();
};

// Every later test reads worker and library lines back through TestEnv::logMessages, so the log
// file must exist before any of them.
void TestVncClient::initTestCase()
{
    openLogFile();
    QVERIFY(QFile::exists(TestEnv::logFilePath()));
}

// Each row names a cause of failure. The facade's event sequence is the same for all of them; only
// the reasons differ.
void TestVncClient::failedConnect_data()
{
    QTest::addColumn<QString>("serverHost");
    QTest::addColumn<bool>("serverUp");
    QTest::addColumn<QByteArray>("serverPassword");
    QTest::addColumn<QString>("clientPassword");
    QTest::addColumn<QString>("reason"); // the worker's line on why; "" for none, "%1" the port
    QTest::addColumn<QString>("statusReason"); // what the failure status gives as why

    // The library's own connect said only "ConnectClientToTcpAddr6: connect".
    QTest::newRow("nothing listening") << host << false << QByteArray() << QString()
                                       << QStringLiteral("WORKER Could not connect to 127.0.0.1:%1: Connection refused.")
                                       << QStringLiteral("Could not connect to 127.0.0.1:%1: Connection refused.");
    // The library says why itself, in the log; its word is the status's reason.
    QTest::newRow("wrong password") << host << true << QByteArray("secret") << QStringLiteral("wrong") << QString()
                                    << QStringLiteral("VNC connection failed: password check failed!");
    // The server asks for a password but the client has none to give.
    QTest::newRow("empty password") << host << true << QByteArray("secret") << QString() << QString()
                                    << QStringLiteral("Reading password failed");
    // The host goes into the log lines as it stands, placeholder text and all; what the
    // resolver answers depends on the machine's name service.
    QTest::newRow("host holding a placeholder") << QStringLiteral("%2") << false << QByteArray() << QString()
                                                << QStringLiteral("WORKER Could not connect to %2:%1: ")
                                                << QStringLiteral("Could not connect to %2:%1: ");
}

// Every row must end in the same four events. The rows differ only in the reason the status
// carries and in one extra worker log line.
void TestVncClient::failedConnect()
{
    QFETCH(QString, serverHost);
    QFETCH(bool, serverUp);
    QFETCH(QByteArray, serverPassword);
    QFETCH(QString, clientPassword);
    QFETCH(QString, reason);
    QFETCH(QString, statusReason);

    Session s;
    // With no server started, the connect goes to a port where nothing listens.
    quint16 port = TestEnv::closedPort();
    if (serverUp) {
        MORVIX_REQUIRE_PEER(s.server.start(32, 16, serverPassword), "RFB test server");
        port = s.server.port();
    }

    // Lines logged by earlier tests are skipped by taking the list from this index on.
    const int logStart = TestEnv::logMessages(QStringLiteral("WORKER")).size();
    // Quality 3 is fixed so that the connectNow line below can be matched exactly.
    s.client->connectToHost(serverHost, port, clientPassword, 3);
    QVERIFY(s.recorder.waitFor(QStringLiteral("disconnected")));
    QCOMPARE(s.recorder.events(),
             QStringList({QStringLiteral("status:Initializing VNC client..."),
                          QStringLiteral("status:Failed to connect (check host/port/password)."),
                          QStringLiteral("frame:null"), QStringLiteral("disconnected")}));
    // Only the literal "%1" is replaced, not through arg(), so a "%2" held in the host survives.
    // With port 5901, "Could not connect to %2:%1: " becomes "Could not connect to %2:5901: ".
    const QString expectedStatusReason = QString(statusReason).replace(QLatin1String("%1"), QString::number(port));
    // Index 1 is the reason attached to the failure status. value() yields an empty string when it
    // is missing, so the check fails instead of crashing.
    const QString gotStatusReason = s.recorder.statusReasons().value(1);
    // A trailing space marks a reason whose tail comes from the resolver, so only the prefix is
    // compared.
    if (expectedStatusReason.endsWith(QLatin1Char(' ')))
        QVERIFY2(gotStatusReason.startsWith(expectedStatusReason), qPrintable(gotStatusReason));
    else
        QCOMPARE(gotStatusReason, expectedStatusReason);
    QStringList lines = TestEnv::logMessages(QStringLiteral("WORKER")).mid(logStart);
    if (!reason.isEmpty()) {
        const QString expectedReason = QString(reason).replace(QLatin1String("%1"), QString::number(port));
        // The worker must log exactly four lines, with the reason third. That line is then
        // removed, so the other three compare as a fixed list.
        QVERIFY2(lines.size() == 4 && lines.at(2).startsWith(expectedReason), qPrintable(lines.join(QLatin1Char('\n'))));
        if (!expectedReason.endsWith(QLatin1Char(' ')))
            QCOMPARE(lines.at(2), expectedReason);
        lines.removeAt(2);
    }
    QCOMPARE(lines,
             QStringList({QStringLiteral("WORKER connectNow host=") + serverHost + QStringLiteral(" port=")
                              + QString::number(port) + QStringLiteral(" quality=3"),
                          QStringLiteral("WORKER calling rfbInitClient..."),
                          QStringLiteral("WORKER rfbInitClient FAILED")}));
}

// closeAt is the byte offset in the server's handshake at which the scripted server drops the
// connection.
void TestVncClient::serverClosesInHandshake_data()
{
    QTest::addColumn<qint64>("closeAt");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("statusReason");

    // The library keeps quiet about a close in the greeting of a socket handed to it, and
    // from then on for every process-wide first read: the worker says it.
    const QString ours = QStringLiteral("The server closed the connection during the handshake.");
    const QString library = QStringLiteral("VNC server closed connection");
    QTest::newRow("before the greeting") << qint64(0) << QStringLiteral("WORKER ") + ours << ours;
    QTest::newRow("inside the greeting") << qint64(5) << QStringLiteral("WORKER ") + ours << ours;
    QTest::newRow("after the greeting") << qint64(12) << QStringLiteral("LIBVNC: ") + library << library;
    QTest::newRow("after the security types") << qint64(14) << QStringLiteral("LIBVNC: ") + library << library;
    QTest::newRow("inside ServerInit") << qint64(30) << QStringLiteral("LIBVNC: ") + library << library;
}

// Two sessions run on one facade. The second checks that the reason is still logged once after the
// process's first read has already happened.
void TestVncClient::serverClosesInHandshake()
{
    QFETCH(qint64, closeAt);
    QFETCH(QString, reason);
    QFETCH(QString, statusReason);

    VncClient client;
    ClientRecorder recorder(&client);
    for (int session = 0; session < 2; ++session) {
        ScriptedRfbServer server(32, 32);
        server.closeAt(closeAt);
        MORVIX_REQUIRE_PEER(server.start(), "scripted RFB server");
        // All messages are counted, not only WORKER ones, because some rows expect a "LIBVNC: "
        // line.
        const int logStart = TestEnv::logMessages().size();
        // Clearing makes value(1) refer to this session's failure status, not to the first
        // session's.
        recorder.clear();
        client.connectToHost(host, server.port(), QString(), 0);
        QVERIFY(recorder.waitFor(QStringLiteral("disconnected")));
        QCOMPARE(recorder.events().value(1), QStringLiteral("status:Failed to connect (check host/port/password)."));
        QCOMPARE(recorder.statusReasons().value(1), statusReason);
        const QStringList lines = TestEnv::logMessages().mid(logStart);
        // Exactly one occurrence: the reason is neither missing nor logged by both the worker and
        // the library.
        QVERIFY2(lines.count(reason) == 1, qPrintable(lines.join(QLatin1Char('\n'))));
    }
}

// The library quotes the server's desktop name in its log; escape sequences in it must
// not reach a terminal that shows the log.
void TestVncClient::desktopNameIsLoggedInert()
{
    // The name holds ESC and BEL bytes inside colour sequences.
    ScriptedRfbServer server(32, 32);
    server.setDesktopName("\x1b[31mred\x1b[0m\x07");
    MORVIX_REQUIRE_PEER(server.start(), "scripted RFB server");
    VncClient client;
    ClientRecorder recorder(&client);
    client.connectToHost(host, server.port(), QString(), 0);
    QVERIFY(recorder.waitFor(QStringLiteral("connected")));
    // The library's line must show them as backslash escapes in plain text.
    QVERIFY(TestEnv::logMessages(QStringLiteral("LIBVNC: "))
                .contains(QStringLiteral("LIBVNC: Desktop name \"\\x1b[31mred\\x1b[0m\\x07\"")));
    QFile log(TestEnv::logFilePath());
    QVERIFY(log.open(QIODevice::ReadOnly));
    // The whole file is read raw, so the check covers every line written by any test so far, not
    // only this one.
    const QByteArray bytes = log.readAll();
    QVERIFY(!bytes.contains('\x1b'));
    QVERIFY(!bytes.contains('\x07'));
}

void TestVncClient::connectAndDisconnect()
{
    Session s;
    MORVIX_REQUIRE_PEER(s.server.start(40, 30, "secret"), "RFB test server");
    s.server.setImage(pattern(40, 30));

    const int logStart = TestEnv::logMessages(QStringLiteral("WORKER")).size();
    // The password matches the server's, and quality 2 reappears in the connectNow line below.
    QVERIFY(s.open(QStringLiteral("secret"), 2));
    // Exact order: the initializing status, then the connected status, then the connected event.
    QCOMPARE(s.recorder.milestones(),
             QStringList({QStringLiteral("status:Initializing VNC client..."),
                          QStringLiteral("status:Connected."), QStringLiteral("connected")}));
    QVERIFY(s.showsServer());
    // Confirms the server side sees the client, so waitForNoClients below tests a real close.
    QVERIFY(s.server.waitForClients(1));

    // Cleared so that only the events caused by the disconnect are compared.
    s.recorder.clear();
    s.client->disconnectFromHost();
    QVERIFY(s.recorder.waitFor(QStringLiteral("disconnected")));
    QCOMPARE(s.recorder.events(),
             QStringList({QStringLiteral("frame:null"), QStringLiteral("disconnected")}));
    QVERIFY(s.server.waitForNoClients());

    // A successful connect logs three rfbInitClient stages. The disconnect adds one disconnectNow
    // line.
    QCOMPARE(TestEnv::logMessages(QStringLiteral("WORKER")).mid(logStart),
             QStringList({QStringLiteral("WORKER connectNow host=127.0.0.1 port=%1 quality=2")
                              .arg(s.server.port()),
                          QStringLiteral("WORKER calling rfbInitClient..."),
                          QStringLiteral("WORKER rfbInitClient1 OK"),
                          QStringLiteral("WORKER rfbInitClient2 OK"),
                          QStringLiteral("WORKER rfbInitClient3 OK"),
                          QStringLiteral("WORKER disconnectNow()")}));

    // Closing again with no session still reports the end.
    s.recorder.clear();
    // No session is open now, yet the same null frame and disconnected event must follow.
    s.client->disconnectFromHost();
    QVERIFY(s.recorder.waitFor(QStringLiteral("disconnected")));
    QCOMPARE(s.recorder.events(),
             QStringList({QStringLiteral("frame:null"), QStringLiteral("disconnected")}));
}

void TestVncClient::secondConnectReplacesSession()
{
    Session s;
    TestRfbServer second;
    MORVIX_REQUIRE_PEER(s.server.start(16, 16) && second.start(24, 8), "RFB test servers");
    second.setImage(pattern(24, 8));

    QVERIFY(s.open());
    QVERIFY(s.server.waitForClients(1));
    s.client->connectToHost(host, second.port(), QString(), 0);
    // The recorder is not cleared, so the second "connected" event is awaited.
    QVERIFY(s.recorder.waitFor(QStringLiteral("connected"), 2));
    QVERIFY(s.shows(second));
    // The first server loses its client when the second connect replaces the session.
    QVERIFY(s.server.waitForNoClients());
    // Replacing a session reports no end of the first one to the facade's user.
    QCOMPARE(s.recorder.events().count(QStringLiteral("disconnected")), 0);
}

void TestVncClient::framesMirrorServer()
{
    Session s;
    MORVIX_REQUIRE_PEER(s.server.start(64, 48), "RFB test server");
    s.server.setImage(pattern(64, 48));

    QVERIFY(s.open());
    QVERIFY(s.showsServer());
    // The first full frame must already be opaque and in ARGB32.
    QVERIFY(allOpaque(s.recorder.lastFrame()));
    QCOMPARE(s.recorder.lastFrame().format(), QImage::Format_ARGB32);

    // Partial updates: a rectangle, one pixel, a rectangle reaching past the edge, an image.
    s.server.fillRect(QRect(10, 5, 20, 12), qRgb(0x12, 0x34, 0x56));
    QVERIFY(s.showsServer());
    s.server.setPixel(63, 47, qRgb(0xFE, 0x01, 0x80));
    QVERIFY(s.showsServer());
    // The rectangle reaches past the 64x48 edge. Whatever the server keeps of it, the client must
    // match.
    s.server.fillRect(QRect(50, 40, 100, 100), qRgb(0xFF, 0xFF, 0x00));
    QVERIFY(s.showsServer());
    // A horizontally mirrored 16x16 pattern placed at (30,20) changes a block whose pixels all
    // differ from each other.
    s.server.setImage(pattern(16, 16).mirrored(true, false), QPoint(30, 20));
    QVERIFY(s.showsServer());
    QVERIFY(allOpaque(s.recorder.lastFrame()));
}

void TestVncClient::serverResize()
{
    Session s;
    MORVIX_REQUIRE_PEER(s.server.start(32, 32), "RFB test server");
    s.server.fill(qRgb(0, 0, 200));

    QVERIFY(s.open());
    QVERIFY(s.showsServer());

    // One size grows in width and one in height, and both change each dimension from the previous
    // one.
    for (const QSize size : {QSize(80, 20), QSize(12, 60)}) {
        // The image is set after the resize at the new size, so every pixel of the resized frame
        // is compared.
        s.server.resize(size.width(), size.height());
        s.server.setImage(pattern(size.width(), size.height()));
        QVERIFY2(s.showsServer(), qPrintable(QStringLiteral("%1x%2").arg(size.width()).arg(size.height())));
        QVERIFY(allOpaque(s.recorder.lastFrame()));
    }
}

void TestVncClient::heldBackChangeIsFlushed()
{
    Session s;
    MORVIX_REQUIRE_PEER(s.server.start(32, 32), "RFB test server");
    s.server.fill(qRgb(0, 80, 0));

    // The first update of a fresh session is shown by itself.
    QVERIFY(s.open());
    // A short bound: the first update must not wait behind any holding back.
    QVERIFY(s.showsServer(2000));

    // A burst of single-pixel changes, then silence: the last one must reach a frame
    // even though it may come right after an emission. Nothing changes on the server
    // during the wait, so only the worker's own flush can show it; the flush is due one
    // frame interval later, and the bound leaves room for a loaded machine.
    for (int i = 0; i < 6; ++i) {
        QTest::qWait(30);
        // Pixel (1,1) changes each round as well. The checked pixel is new each round: for i=5,
        // pixel (7,3) must become qRgb(0xFF,0x25,0x00).
        s.server.setPixel(1, 1, qRgb(0x10, 0x20, 0x30 + i));
        s.server.setPixel(2 + i, 3, qRgb(0xFF, 0x20 + i, 0x00));
        const QRgb expected = qRgb(0xFF, 0x20 + i, 0x00);
        QVERIFY2(s.recorder.waitForFrame(
                     [&](const QImage &f) { return !f.isNull() && f.pixel(2 + i, 3) == expected; }, flushBoundMs),
                 qPrintable(QStringLiteral("change %1 not shown within %2 ms").arg(i).arg(flushBoundMs)));
    }
    // A zero timeout means the latest frame must already equal the server's image, with nothing
    // still held back.
    QVERIFY(s.showsServer(0));
}

void TestVncClient::serverCutText_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("expected");

    QTest::newRow("utf-8") << QByteArray("gr\xc3\xbc\xc3\x9f\x65 \xe2\x9c\x93")
                           << QString::fromUtf8("grüße ✓");
    QTest::newRow("ascii") << QByteArray("plain text\nline 2") << QStringLiteral("plain text\nline 2");
    // 0xE9 followed by a space is not valid UTF-8, so the bytes are read as Latin-1, giving "é"
    // and "©".
    QTest::newRow("latin-1 fallback") << QByteArray("caf\xe9 \xa9") << QString::fromUtf8("café ©");
    // The bytes are valid UTF-8, but a decoded U+FFFD still sends them to the Latin-1 reading,
    // byte by byte: EF BF BD becomes "ï¿½" and C3 A9 becomes "Ã©".
    QTest::newRow("valid utf-8 holding U+FFFD") << QByteArray("a\xef\xbf\xbd\xc3\xa9")
                                               << QString::fromUtf8("aï¿½Ã©");
}

void TestVncClient::serverCutText()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, expected);

    Session s;
    MORVIX_REQUIRE_PEER(s.server.start(16, 16), "RFB test server");
    QVERIFY(s.open());

    // An empty text is ignored: only the real one must arrive.
    s.server.sendCutText(QByteArray());
    s.server.sendCutText(bytes);
    QVERIFY(s.recorder.waitFor(QStringLiteral("clipboard:") + expected));
    // Gives any further clipboard event time to arrive before the count is checked.
    QTest::qWait(50);
    QStringList clipboard = s.recorder.events().filter(QRegularExpression(QStringLiteral("^clipboard:")));
    QCOMPARE(clipboard, QStringList(QStringLiteral("clipboard:") + expected));
}

// The three texts must arrive in send order, each as its UTF-8 bytes. They include multi-byte
// characters and a 4096-character text.
void TestVncClient::clientCutText()
{
    Session s;
    MORVIX_REQUIRE_PEER(s.server.start(16, 16), "RFB test server");
    QVERIFY(s.open());

    const QString texts[] = {QString::fromUtf8("grüße ✓ 漢字"), QStringLiteral("x"),
                             QString(4096, QLatin1Char('z'))};
    for (const QString &text : texts)
        s.client->sendClipboardText(text);
    QVERIFY(s.server.waitForCutTexts(3));
    QList<QByteArray> expected;
    for (const QString &text : texts)
        expected.append(text.toUtf8());
    QCOMPARE(s.server.cutTexts(), expected);
}

using Call = std::function<void(VncClient &)>;
using PointerList = QList<QPair<QPoint, int>>;
// Lets std::function values be stored in a QTest data column.
Q_DECLARE_METATYPE(Call)

void TestVncClient::pointerAndWheel_data()
{
    QTest::addColumn<Call>("call");
    QTest::addColumn<PointerList>("expected");

    // Concatenates n copies of a press/release unit.
    auto repeat = [](const PointerList &unit, int n) {
        PointerList all;
        for (int i = 0; i < n; ++i)
            all += unit;
        return all;
    };
    const QPoint p(7, 9);

    // Mask bits are left 1, middle 2 and right 4, so left plus right gives 5.
    QTest::newRow("left+right") << Call([](VncClient &c) { c.sendPointerButtons(7, 9, true, false, true); })
                                << PointerList{{p, 5}};
    QTest::newRow("middle") << Call([](VncClient &c) { c.sendPointerButtons(7, 9, false, true, false); })
                            << PointerList{{p, 2}};
    QTest::newRow("move") << Call([](VncClient &c) { c.sendPointerButtons(7, 9, false, false, false); })
                          << PointerList{{p, 0}};
    // The mask goes out unchanged, including bit 8.
    QTest::newRow("mask as given") << Call([](VncClient &c) { c.sendPointerMask(7, 9, 1 | 4 | 8); })
                                   << PointerList{{p, 13}};
    // Each wheel step up is a press with mask 8 followed by a release with mask 0.
    QTest::newRow("wheel up 3") << Call([](VncClient &c) { c.sendWheel(7, 9, 3); })
                                << repeat({{p, 8}, {p, 0}}, 3);
    // 25 steps down are cut to 20 press/release pairs, each with mask 16.
    QTest::newRow("wheel down 25 capped") << Call([](VncClient &c) { c.sendWheel(7, 9, -25); })
                                          << repeat({{p, 16}, {p, 0}}, 20);
    // Zero steps send nothing; only the marker arrives.
    QTest::newRow("wheel 0") << Call([](VncClient &c) { c.sendWheel(7, 9, 0); }) << PointerList{};
}

void TestVncClient::pointerAndWheel()
{
    QFETCH(Call, call);
    QFETCH(PointerList, expected);

    Session s;
    MORVIX_REQUIRE_PEER(s.server.start(32, 32), "RFB test server");
    QVERIFY(s.open());

    call(*s.client);
    // A marker after the call: everything before it has arrived once the marker has.
    s.client->sendPointerMask(31, 30, 0);
    // Expected events plus the marker. The marker comes last, so the list is complete once it is
    // there.
    QVERIFY(s.server.waitForPointerEvents(int(expected.size()) + 1));

    PointerList got;
    for (const TestRfbServer::PointerEvent &e : s.server.pointerEvents())
        got.append({QPoint(e.x, e.y), e.mask});
    expected.append({QPoint(31, 30), 0});
    QCOMPARE(got, expected);
}

void TestVncClient::keys()
{
    Session s;
    MORVIX_REQUIRE_PEER(s.server.start(16, 16), "RFB test server");
    QVERIFY(s.open());

    // Presses and releases are nested, so the test also checks that the order of downs and ups is
    // kept.
    const QList<QPair<uint, bool>> sent = {{0x61, true}, {0x61, false}, {0xFFE1, true},
                                           {0x20AC, true}, {0x20AC, false}, {0xFFE1, false},
                                           {0xFF0D, true}, {0xFF0D, false}};
    for (const auto &k : sent)
        s.client->sendKey(k.first, k.second);
    QVERIFY(s.server.waitForKeyEvents(int(sent.size())));
    QList<QPair<uint, bool>> got;
    for (const TestRfbServer::KeyEvent &e : s.server.keyEvents())
        got.append({e.keysym, e.down});
    QCOMPARE(got, sent);
    // Every key send must reach the worker; a failed queued call would log this text.
    QVERIFY(!TestEnv::logMessages().join(QLatin1Char('\n')).contains(QLatin1String("invokeMethod(sendKey) FAILED")));
}

// Input sent with no open session must be discarded, not kept for the next session.
void TestVncClient::inputWithoutSessionIsDropped()
{
    Session s;
    MORVIX_REQUIRE_PEER(s.server.start(16, 16), "RFB test server");

    // Queued before the connect: they run while no session is open.
    s.client->sendKey(0x62, true);
    s.client->sendPointerButtons(1, 1, true, false, false);
    s.client->sendWheel(1, 1, 2);
    s.client->sendClipboardText(QStringLiteral("early"));
    QVERIFY(s.open());
    s.client->sendKey(0x63, true);
    s.client->sendPointerMask(2, 2, 4);
    s.client->sendClipboardText(QStringLiteral("late"));
    // "late" is the last send, so once it has arrived the key and pointer event sent before it
    // have too.
    QVERIFY(s.server.waitForCutTexts(1));
    QCOMPARE(s.server.keyEvents().size(), 1);
    QCOMPARE(s.server.keyEvents().first().keysym, quint32(0x63));
    QCOMPARE(s.server.pointerEvents().size(), 1);
    QCOMPARE(s.server.pointerEvents().first().mask, 4);
    QCOMPARE(s.server.cutTexts(), QList<QByteArray>({"late"}));

    // And after the session has ended.
    s.client->disconnectFromHost();
    QVERIFY(s.recorder.waitFor(QStringLiteral("disconnected")));
    // Drops the events of the session, so only input sent after its end is counted.
    s.server.clearEvents();
    s.client->sendKey(0x64, true);
    s.client->sendPointerMask(3, 3, 1);
    s.client->sendClipboardText(QStringLiteral("gone"));
    // Room for anything wrongly sent to show up; with no session, nothing may arrive.
    QTest::qWait(100);
    QCOMPARE(s.server.keyEvents().size(), 0);
    QCOMPARE(s.server.pointerEvents().size(), 0);
    QCOMPARE(s.server.cutTexts().size(), 0);
}

void TestVncClient::serverClosesConnection()
{
    Session s;
    MORVIX_REQUIRE_PEER(s.server.start(16, 16), "RFB test server");
    s.server.fill(qRgb(200, 0, 0));
    QVERIFY(s.open());
    QVERIFY(s.showsServer());

    const int logStart = TestEnv::logMessages(QStringLiteral("WORKER")).size();
    s.recorder.clear();
    s.server.disconnectClients();
    QVERIFY(s.recorder.waitFor(QStringLiteral("disconnected")));
    const QStringList events = s.recorder.events();
    // Exactly one status, then the null frame, then disconnected. The status text depends on where
    // the worker notices the close.
    QCOMPARE(events.size(), 3);
    QVERIFY2(events.first() == QLatin1String("status:Server message handling failed / disconnected.")
                 || events.first() == QLatin1String("status:Connection closed."),
             qPrintable(events.first()));
    QCOMPARE(events.mid(1), QStringList({QStringLiteral("frame:null"), QStringLiteral("disconnected")}));
    // The server's close logs only the worker's disconnectNow line, with no failure text.
    QCOMPARE(TestEnv::logMessages(QStringLiteral("WORKER")).mid(logStart),
             QStringList(QStringLiteral("WORKER disconnectNow()")));

    // The facade is usable again.
    QVERIFY(s.open());
    QVERIFY(s.showsServer());
}

void TestVncClient::destroyWithoutSession()
{
    const int logStart = TestEnv::logMessages(QStringLiteral("WORKER")).size();
    {
        // Constructed and destroyed with no connect in between.
        VncClient client;
    }
    // The blocking disconnect ran, then the worker's own one as it was deleted.
    QCOMPARE(TestEnv::logMessages(QStringLiteral("WORKER")).mid(logStart),
             QStringList({QStringLiteral("WORKER disconnectNow()"), QStringLiteral("WORKER disconnectNow()")}));
}

MORVIX_GUILESS_MAIN_WITH_HOME(TestVncClient)
#include "tst_vncclient.moc"
