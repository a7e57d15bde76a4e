// The VNC facade against RFB servers that misbehave on purpose: impossible framebuffer
// sizes, rectangles out of bounds, lying length fields, connections cut at any byte,
// servers that crawl or fall silent. Every case must end in a status text (and, where the
// session ends, an empty frame), keep memory bounded, release the connection, and leave
// the same facade able to open a good session right after.

#include "clientrecorder.h"
#include "guilessmain.h"
#include "logfilereader.h"
#include "scriptedrfbserver.h"
#include "testenv.h"
#include "testrfbserver.h"
#include "waituntil.h"

#include "logfile.h"
#include "vncclient.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImageWriter>
#include <QtTest>

#include <memory>

namespace {

using Server = ScriptedRfbServer;

const QString host = QStringLiteral("127.0.0.1");
const QRgb red = qRgb(220, 40, 30);
const QRgb green = qRgb(30, 200, 60);
const QRgb blue = qRgb(40, 60, 230);

const QString initializing = QStringLiteral("status:Initializing VNC client...");
const QString connectFailed = QStringLiteral("status:Failed to connect (check host/port/password).");
const QString messageFailed = QStringLiteral("status:Server message handling failed / disconnected.");
const QStringList opened = {initializing, QStringLiteral("status:Connected."), QStringLiteral("connected")};
const QStringList ended = {QStringLiteral("frame:null"), QStringLiteral("disconnected")};

QString imageFailed(int w, int h)
{
    return QStringLiteral("status:Failed to allocate framebuffer image (%1x%2).").arg(w).arg(h);
}

// Far above what any of these sessions needs, far below a mirror of a 65535 x 65535
// framebuffer or a copy of an announced 4 GiB text. AddressSanitizer's shadow and
// quarantine come on top.
#if defined(__SANITIZE_ADDRESS__)
constexpr qint64 asanExtraKiB = 512 * 1024;
#else
constexpr qint64 asanExtraKiB = 0;
#endif
constexpr qint64 peakBoundKiB = 768 * 1024 + asanExtraKiB;

QImage solid(int w, int h, QRgb colour)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

QImage ramp(int w, int h)
{
    QImage image(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb(x * 255 / w, y * 255 / h, 90));
    return image;
}

QImage painted(QImage image, const QRect &rect, QRgb colour)
{
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            image.setPixel(x, y, colour);
    return image;
}

QImage drawnAt(QImage image, const QPoint &at, const QImage &part)
{
    for (int y = 0; y < part.height(); ++y)
        for (int x = 0; x < part.width(); ++x)
            image.setPixel(at.x() + x, at.y() + y, part.pixel(x, y) | 0xFF000000u);
    return image;
}

QByteArray jpeg(const QImage &image, int quality = -1)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", quality);
    return bytes;
}

// Pixels that no JPEG compresses well: about a megabyte for 1024 x 768.
QImage noiseImage(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    quint32 seed = 12345;
    for (int y = 0; y < h; ++y) {
        auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            line[x] = 0xFF000000u | (seed >> 8);
        }
    }
    return image;
}

QByteArray progressiveJpeg(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(true);
    writer.write(image);
    return bytes;
}

QByteArray bytesOf(std::initializer_list<int> values)
{
    QByteArray bytes;
    for (int v : values)
        bytes.append(char(v));
    return bytes;
}

QByteArray jpegSegment(int marker, const QByteArray &body)
{
    const int length = int(body.size()) + 2;
    return bytesOf({0xFF, marker, length >> 8, length & 0xFF}) + body;
}

// Entropy-coded bytes of a string of '0' and '1', padded with ones, every 0xFF stuffed.
QByteArray entropyCoded(const QByteArray &bits)
{
    QByteArray bytes;
    for (qsizetype i = 0; i < bits.size(); i += 8) {
        const char byte = char(bits.mid(i, 8).leftJustified(8, '1').toUInt(nullptr, 2));
        bytes.append(byte);
        if (byte == char(0xFF))
            bytes.append('\0');
    }
    return bytes;
}

// A grey progressive JPEG of w x h (multiples of 8), every pixel 128, made by hand: one DC
// scan, then acScans scans of coefficients 1 to 63 that hold nothing but end-of-band runs.
// Each of those costs the decoder a pass over every block for about 17 bytes. fillBytes
// of 0xFF, which decoders skip, stand before each of those scans.
QByteArray manyScanJpeg(int w, int h, int acScans, int fillBytes = 0)
{
    const int blocks = (w / 8) * (h / 8);
    const QByteArray oneCodeOfLength1 = QByteArray(1, 1) + QByteArray(15, 0);
    const QByteArray frame = bytesOf({8, h >> 8, h & 0xFF, w >> 8, w & 0xFF, 1, 1, 0x11, 0});
    // DC table 0: difference category 0; AC table 0: a run of 16384 + 14 bits of blocks.
    const QByteArray tables = QByteArray(1, 0x00) + oneCodeOfLength1 + QByteArray(1, 0x00)
        + QByteArray(1, 0x10) + oneCodeOfLength1 + QByteArray(1, char(0xE0));
    const QByteArray acScan = QByteArray(fillBytes, char(0xFF)) + jpegSegment(0xDA, bytesOf({1, 1, 0, 1, 63, 0}))
        + entropyCoded(QByteArray("0" + QByteArray(14, '1')).repeated((blocks + 32766) / 32767));
    return QByteArray("\xFF\xD8", 2) + jpegSegment(0xDB, QByteArray(1, 0) + QByteArray(64, 1))
        + jpegSegment(0xC2, frame) + jpegSegment(0xC4, tables)
        + jpegSegment(0xDA, bytesOf({1, 1, 0, 0, 0, 0})) + entropyCoded(QByteArray(blocks, '0'))
        + acScan.repeated(acScans) + QByteArray("\xFF\xD9", 2);
}

QByteArray textWithNuls(int size)
{
    const QByteArray unit("a\0b\0\0c", 6);
    return unit.repeated(size / unit.size() + 1).left(size);
}

// One facade for a whole test row, with what it reported and the last picture it showed.
struct Viewer
{
    std::unique_ptr<VncClient> client = std::make_unique<VncClient>();
    ClientRecorder recorder{client.get()};
    QImage picture;

    Viewer()
    {
        QObject::connect(client.get(), &VncClient::frameReady, &recorder, [this](const QImage &frame) {
            if (!frame.isNull())
                picture = frame;
        });
    }

    void clear()
    {
        recorder.clear();
        picture = QImage();
    }
};

// Connects the viewer to the server and checks its reports against expected, or against
// the alternative where one is given (the library may give up first, on an allocation it
// cannot get, or a race may decide). A session that expected leaves open is then closed
// by the test.
void playSession(Viewer &v, Server &server, const QStringList &expected,
                 const QImage &frame = QImage(), const QStringList &alternative = QStringList())
{
    v.clear();
    v.client->connectToHost(host, server.port(), QString(), 0);
    const bool sessionEnds = expected.endsWith(QStringLiteral("disconnected"));
    if (sessionEnds) {
        QVERIFY(v.recorder.waitFor(QStringLiteral("disconnected"), 1, 60000));
    } else {
        if (!frame.isNull())
            QTRY_VERIFY_WITH_TIMEOUT(v.picture == frame, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(v.recorder.milestones().size() >= expected.size(), 30000);
        QTest::qWait(200); // room for a failure that must not come
    }

    const QStringList got = v.recorder.milestones();
    if (alternative.isEmpty() || got != alternative)
        QCOMPARE(got, expected);
    if (!frame.isNull())
        QCOMPARE(v.picture, frame);

    if (!sessionEnds) {
        // Behind whatever the worker still does: filling and copying a 512 MiB desktop
        // takes seconds on a loaded machine.
        v.client->disconnectFromHost();
        QVERIFY(v.recorder.waitFor(QStringLiteral("disconnected"), 1, 60000));
        QCOMPARE(v.recorder.milestones(), expected + ended);
    }
    QVERIFY2(server.waitForConnectionEnded(), "the client kept the connection open");
}

// What must hold after every row: memory stayed bounded, and the same facade opens a good
// session and shows its picture.
void expectSoundAftermath(Viewer &v, qint64 boundKiB = peakBoundKiB)
{
    const qint64 peak = TestEnv::memoryKiB("VmHWM");
    QVERIFY2(peak < boundKiB, qPrintable(QStringLiteral("peak resident memory %1 MiB").arg(peak / 1024)));

    TestRfbServer good;
    MORVIX_REQUIRE_PEER(good.start(24, 16), "RFB test server");
    good.fill(green);
    const QImage expected = good.image();
    v.clear();
    v.client->connectToHost(host, good.port(), QString(), 0);
    QVERIFY(v.recorder.waitFor(QStringLiteral("connected")));
    QTRY_VERIFY_WITH_TIMEOUT(v.picture == expected, 10000);
    v.client->disconnectFromHost();
    QVERIFY(v.recorder.waitFor(QStringLiteral("disconnected")));
}

// A recorded session: one update with a raw and a copy rectangle, a bell, cut text, a
// desktop-size change and an update of the new size.
struct RecordedSession
{
    QList<QByteArray> messages{
        Server::update({Server::rawRect(QRect(0, 0, 32, 32), red), Server::copyRect(QRect(0, 0, 8, 8), QPoint(16, 16))}),
        QByteArray(1, 2), // Bell
        Server::cutText("clip"),
        Server::update({Server::desktopSize(16, 16)}),
        Server::update({Server::rawRect(QRect(0, 0, 16, 16), blue)}),
    };
    qint64 handshake = Server(32, 32).handshakeLength();

    qint64 start(int message) const
    {
        qint64 offset = handshake;
        for (int i = 0; i < message; ++i)
            offset += messages.at(i).size();
        return offset;
    }
    qint64 end(int message) const { return start(message + 1); }
};

// Plays the recorded session, closed or reset once offset bytes have gone.
void playBrokenOff(Viewer &v, const RecordedSession &recorded, bool reset, qint64 offset)
{
    Server server(32, 32);
    for (const QByteArray &message : recorded.messages)
        server.send(message);
    if (reset)
        server.resetAt(offset);
    else
        server.closeAt(offset);
    MORVIX_REQUIRE_PEER(server.start(), "scripted RFB server");

    const QStringList failedConnect = QStringList{initializing, connectFailed} + ended;
    const QStringList brokenOff = opened + QStringList{messageFailed} + ended;
    QStringList expected = failedConnect;
    QStringList alternative;
    if (offset > recorded.handshake || (offset == recorded.handshake && !reset)) {
        expected = brokenOff;
        if (offset >= recorded.end(2)) // the cut text is in
            expected.insert(3, QStringLiteral("clipboard:clip"));
    } else if (offset == recorded.handshake) {
        alternative = brokenOff;
    }
    playSession(v, server, expected, QImage(), alternative);
}

} // namespace

class TestHostileRfb : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();
    void hostileServer_data();
    void hostileServer();
    void closedAtOffset_data();
    void closedAtOffset();
    void stallingServer_data();
    void stallingServer();
    void cutTextFloodWhileGuiBlocked();
    void slowJpeg_data();
    void slowJpeg();
    void repeatedSessionsKeepMemoryFlat();
};

void TestHostileRfb::initTestCase()
{
    openLogFile();
}

void TestHostileRfb::init()
{
    VncClient::setReadTimeoutForTesting(0);
    VncClient::setJpegScanLimitForTesting(0);
    VncClient::setCloseWaitForTesting(-1);
    TestEnv::resetPeakMemory();
}

void TestHostileRfb::cleanup()
{
    // Checked as each framebuffer is freed: nothing was written past the slack that the
    // worker leaves behind every framebuffer.
    QCOMPARE(VncClient::frameBufferOverrunsForTesting(), 0);
}

void TestHostileRfb::cleanupTestCase()
{
    VncClient::setReadTimeoutForTesting(0);
    VncClient::setJpegScanLimitForTesting(0);
    VncClient::setCloseWaitForTesting(-1);
}

void TestHostileRfb::hostileServer_data()
{
    QTest::addColumn<QSize>("initSize");
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QImage>("frame");
    QTest::addColumn<QStringList>("alternative");
    QTest::addColumn<int>("peakBoundMiB"); // 0: the bound of every row

    const QByteArray paintRed = Server::update({Server::rawRect(QRect(0, 0, 32, 32), red)});
    const QByteArray megabyte = textWithNuls(1 << 20);

    // A desktop of no area gets no framebuffer: the library would still write the first
    // pixel of each row of a Tight gradient rectangle of no width into it.
    QTest::newRow("ServerInit 0 x 0")
        << QSize(0, 0) << QByteArray() << QStringList{initializing, imageFailed(0, 0)} + ended << QImage()
        << QStringList() << 0;
    QTest::newRow("ServerInit 0 x 2, then a gradient rectangle of no width")
        << QSize(0, 2) << Server::update({Server::tightGradientRect(QRect(0, 1, 0, 1))})
        << QStringList{initializing, imageFailed(0, 2)} + ended << QImage() << QStringList() << 0;
    QTest::newRow("ServerInit 16 x 0")
        << QSize(16, 0) << QByteArray() << QStringList{initializing, imageFailed(16, 0)} + ended << QImage()
        << QStringList() << 0;
    QTest::newRow("ServerInit 65535 x 65535")
        << QSize(65535, 65535) << QByteArray() << QStringList{initializing, imageFailed(65535, 65535)} + ended
        << QImage() << QStringList() << 0;
    QTest::newRow("desktop size 0 x 0 in a session")
        << QSize(32, 32) << paintRed + Server::update({Server::desktopSize(0, 0)})
        << opened + QStringList{imageFailed(0, 0)} + ended << QImage() << QStringList() << 0;
    QTest::newRow("desktop size 0 x 16 in a session, then a gradient rectangle of no width")
        << QSize(32, 32)
        << paintRed + Server::update({Server::desktopSize(0, 16)})
            + Server::update({Server::tightGradientRect(QRect(0, 15, 0, 1))})
        << opened + QStringList{imageFailed(0, 16)} + ended << QImage() << QStringList() << 0;
    // The library's bounds check lets a rectangle of no width start at x = width: on the
    // last row the gradient filter's first pixel lies just past the framebuffer.
    QTest::newRow("gradient rectangle of no width at x = 38 on the last row of 38 x 7")
        << QSize(38, 7)
        << Server::update({Server::tightGradientRect(QRect(38, 6, 0, 1))})
            + Server::update({Server::rawRect(QRect(0, 0, 38, 7), red)})
        << opened << solid(38, 7, red) << QStringList() << 0;
    QTest::newRow("gradient rectangle of no width at x = 1 on the last row of 1 x 65535")
        << QSize(1, 65535)
        << Server::update({Server::tightGradientRect(QRect(1, 65534, 0, 1))})
            + Server::update({Server::rawRect(QRect(0, 0, 1, 65535), red)})
        << opened << solid(1, 65535, red) << QStringList() << 0;
    QTest::newRow("extended desktop size 48 x 24 in a session")
        << QSize(32, 32)
        << paintRed + Server::update({Server::extendedDesktopSize(48, 24)})
            + Server::update({Server::rawRect(QRect(0, 0, 48, 24), green)})
        << opened << solid(48, 24, green) << QStringList() << 0;
    // A screen of no size is no valid layout: the framebuffer stays as it is.
    QTest::newRow("extended desktop size 0 x 0 in a session")
        << QSize(32, 32)
        << Server::update({Server::extendedDesktopSize(0, 0)}) + Server::update({Server::rawRect(QRect(0, 0, 4, 4), blue)})
        << opened << painted(solid(32, 32, qRgb(0, 0, 0)), QRect(0, 0, 4, 4), blue) << QStringList() << 0;
    QTest::newRow("extended desktop size 65535 x 65535 in a session")
        << QSize(32, 32)
        << paintRed + Server::update({Server::extendedDesktopSize(65535, 65535)})
            + Server::update({Server::rawRect(QRect(0, 0, 1, 1), green)})
        << opened + QStringList{imageFailed(65535, 65535)} + ended << QImage() << QStringList() << 0;
    QTest::newRow("rectangle beyond the framebuffer")
        << QSize(32, 32) << Server::update({Server::rawRect(QRect(24, 24, 16, 16), red)})
        << opened + QStringList{messageFailed} + ended << QImage() << QStringList() << 0;
    QTest::newRow("copy source beyond the framebuffer")
        << QSize(32, 32)
        << paintRed + Server::update({Server::copyRect(QRect(0, 0, 8, 8), QPoint(60, 60))})
            + Server::update({Server::rawRect(QRect(8, 8, 4, 4), blue)})
        << opened << painted(solid(32, 32, red), QRect(8, 8, 4, 4), blue) << QStringList() << 0;
    QTest::newRow("copy target beyond the framebuffer")
        << QSize(32, 32) << Server::update({Server::copyRect(QRect(30, 30, 8, 8), QPoint(0, 0))})
        << opened + QStringList{messageFailed} + ended << QImage() << QStringList() << 0;
    QTest::newRow("unknown message type")
        << QSize(32, 32) << QByteArray(1, char(0x7f)) + QByteArray(256, '\x55')
        << opened + QStringList{messageFailed} + ended << QImage() << QStringList() << 0;
    QTest::newRow("cut text announcing 4294967295 bytes")
        << QSize(32, 32) << Server::cutTextHeader(4294967295u) + QByteArray(64, 'x')
        << opened + QStringList{messageFailed} + ended << QImage() << QStringList() << 0;
    QTest::newRow("cut text of 1 MiB holding NUL bytes")
        << QSize(32, 32) << Server::cutText(megabyte)
        << opened + QStringList{QStringLiteral("clipboard:") + QString::fromUtf8(megabyte)} << QImage()
        << QStringList() << 0;
    QTest::newRow("cut text of 1 MiB and 1 byte")
        << QSize(32, 32) << Server::cutText(megabyte + 'x')
        << opened + QStringList{messageFailed} + ended << QImage() << QStringList() << 0;

    // The largest desktop accepted: three 32-bit images of it at most, the library's and
    // the mirror's two, stay within 1.5 GiB together.
    const QSize largest(16384, 8192);
    const QSize tooLarge(16384, 8193);
    const QByteArray paintCorner = Server::update({Server::rawRect(QRect(0, 0, 4, 4), green)});
    QTest::newRow("ServerInit just under the bound")
        << largest << paintCorner << opened << QImage() << QStringList() << 3 * 512 + 512;
    QTest::newRow("ServerInit just over the bound")
        << tooLarge << QByteArray() << QStringList{initializing, imageFailed(16384, 8193)} + ended << QImage()
        << QStringList() << 0;
    QTest::newRow("desktop size just over the bound in a session")
        << QSize(32, 32) << paintRed + Server::update({Server::desktopSize(16384, 8193)}) + paintCorner
        << opened + QStringList{imageFailed(16384, 8193)} + ended << QImage() << QStringList() << 0;
    // The library would size its Zlib buffer as w * h * 4 in int: 131 KB for this one.
    QTest::newRow("desktop size 65535 x 16385, then a Zlib rectangle")
        << QSize(32, 32)
        << Server::update({Server::desktopSize(65535, 16385)})
            + Server::update({Server::zlibRect(QRect(0, 0, 65535, 16385), QByteArray(1 << 20, '\x55'))})
        << opened + QStringList{imageFailed(65535, 16385)} + ended << QImage() << QStringList() << 0;

    // A literal run of 15 bytes, read as one raw subrectangle of 256 x 256 (the library
    // refuses it), then the end of the stream.
    const QByteArray lzo = QByteArray("\x20", 1) + QByteArray("\0\0\0\0\x01\0\x01\0\0\0\0\0\0\0\0", 15)
        + QByteArray("\x11\0\0", 3);
    QTest::newRow("UltraZip rectangle 65535 wide")
        << QSize(32, 32) << Server::update({Server::ultraZipRect(1, 65535, lzo)})
        << opened + QStringList{messageFailed} + ended << QImage() << QStringList() << 0;

    // Empty rectangles at the edge pass the library's bounds check; its own decoder would
    // write the 64 x 64 JPEG past the framebuffer.
    const QByteArray jpeg64 = jpeg(solid(64, 64, blue));
    const QByteArray jpeg16 = jpeg(solid(16, 16, blue));
    QTest::newRow("Tight JPEG 16 x 16 inside")
        << QSize(32, 32) << Server::update({Server::tightJpegRect(QRect(8, 8, 16, 16), jpeg16)})
        << opened << drawnAt(solid(32, 32, qRgb(0, 0, 0)), QPoint(8, 8), QImage::fromData(jpeg16))
        << QStringList() << 0;
    QTest::newRow("Tight JPEG 0 x 0 at the edge carrying 64 x 64")
        << QSize(32, 32) << Server::update({Server::tightJpegRect(QRect(32, 32, 0, 0), jpeg64)})
        << opened + QStringList{messageFailed} + ended << QImage() << QStringList() << 0;
    QTest::newRow("Tight JPEG 16 x 0 at the edge carrying 64 x 64")
        << QSize(32, 32) << Server::update({Server::tightJpegRect(QRect(16, 32, 16, 0), jpeg64)})
        << opened + QStringList{messageFailed} + ended << QImage() << QStringList() << 0;
    QTest::newRow("Tight JPEG 16 x 16 carrying 64 x 64")
        << QSize(32, 32) << Server::update({Server::tightJpegRect(QRect(0, 0, 16, 16), jpeg64)})
        << opened + QStringList{messageFailed} + ended << QImage() << QStringList() << 0;

    // Real encoders write one scan (baseline, as Tight servers do) or about ten
    // (progressive); every scan costs the decoder a pass over the whole picture.
    const QByteArray progressive = progressiveJpeg(ramp(48, 32));
    QTest::newRow("Tight JPEG 48 x 32 progressive inside")
        << QSize(64, 64) << Server::update({Server::tightJpegRect(QRect(8, 16, 48, 32), progressive)})
        << opened << drawnAt(solid(64, 64, qRgb(0, 0, 0)), QPoint(8, 16), QImage::fromData(progressive))
        << QStringList() << 0;
    QTest::newRow("Tight JPEG of 48 scans, each behind fill bytes")
        << QSize(64, 64) << Server::update({Server::tightJpegRect(QRect(0, 0, 64, 64), manyScanJpeg(64, 64, 47, 3))})
        << opened << solid(64, 64, qRgb(128, 128, 128)) << QStringList() << 0;
    QTest::newRow("Tight JPEG of 49 scans, each behind fill bytes")
        << QSize(64, 64) << Server::update({Server::tightJpegRect(QRect(0, 0, 64, 64), manyScanJpeg(64, 64, 48, 3))})
        << opened + QStringList{messageFailed} + ended << QImage() << QStringList() << 0;
    QTest::newRow("Tight JPEG of 48 scans")
        << QSize(64, 64) << Server::update({Server::tightJpegRect(QRect(0, 0, 64, 64), manyScanJpeg(64, 64, 47))})
        << opened << solid(64, 64, qRgb(128, 128, 128)) << QStringList() << 0;
    QTest::newRow("Tight JPEG of 49 scans")
        << QSize(64, 64) << Server::update({Server::tightJpegRect(QRect(0, 0, 64, 64), manyScanJpeg(64, 64, 48))})
        << opened + QStringList{messageFailed} + ended << QImage() << QStringList() << 0;

    // Shapes the client never asked for; the sanitizer's leak check at exit sees their buffers.
    QTest::newRow("RichCursor 1023 x 1023, twice")
        << QSize(32, 32)
        << Server::update({Server::richCursor(1023, 1023, red), Server::richCursor(1023, 1023, blue)}) + paintRed
        << opened << solid(32, 32, red) << QStringList() << 0;
}

void TestHostileRfb::hostileServer()
{
    QFETCH(QSize, initSize);
    QFETCH(QByteArray, script);
    QFETCH(QStringList, expected);
    QFETCH(QImage, frame);
    QFETCH(QStringList, alternative);
    QFETCH(int, peakBoundMiB);

    Viewer v;
    {
        Server server(initSize.width(), initSize.height());
        server.send(script);
        MORVIX_REQUIRE_PEER(server.start(), "scripted RFB server");
        playSession(v, server, expected, frame, alternative);
        if (QTest::currentTestFailed())
            return;
    }
    expectSoundAftermath(v, peakBoundMiB > 0 ? qint64(peakBoundMiB) * 1024 + asanExtraKiB : peakBoundKiB);
}

void TestHostileRfb::closedAtOffset_data()
{
    QTest::addColumn<bool>("reset");
    QTest::addColumn<qint64>("from");
    QTest::addColumn<qint64>("to");
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("rounds");

    const RecordedSession s;
    const qint64 h = s.handshake;
    const qint64 pixelsEnd = h + 16 + 32 * 32 * 4;
    QTest::newRow("greeting") << false << qint64(0) << qint64(12) << 1 << 1;
    QTest::newRow("security") << false << qint64(12) << qint64(18) << 1 << 1;
    QTest::newRow("ServerInit") << false << qint64(18) << h << 1 << 1;
    QTest::newRow("update and rectangle headers") << false << h << h + 16 << 1 << 1;
    QTest::newRow("raw pixels") << false << h + 16 << pixelsEnd << 128 << 1;
    QTest::newRow("copy rectangle") << false << pixelsEnd << s.end(0) << 1 << 1;
    QTest::newRow("bell and cut text") << false << s.start(1) << s.end(2) << 1 << 1;
    QTest::newRow("desktop size") << false << s.start(3) << s.end(3) << 1 << 1;
    QTest::newRow("update of the new size") << false << s.start(4) << s.end(4) << 64 << 1;
    QTest::newRow("after the last byte") << false << s.end(4) << s.end(4) + 1 << 1 << 1;
    QTest::newRow("reset in the greeting") << true << qint64(0) << qint64(12) << 3 << 1;
    QTest::newRow("reset in ServerInit") << true << qint64(18) << h << 1 << 1;
    // The client reads ServerInit, allocates its framebuffer and then sends its formats:
    // a failed connect when the reset is in first, a session that breaks off when not.
    QTest::newRow("reset right after ServerInit") << true << h << h + 1 << 1 << 10;
    QTest::newRow("reset in the first update") << true << h + 1 << pixelsEnd << 256 << 1;
}

void TestHostileRfb::closedAtOffset()
{
    QFETCH(bool, reset);
    QFETCH(qint64, from);
    QFETCH(qint64, to);
    QFETCH(int, step);
    QFETCH(int, rounds);

    const RecordedSession recorded;
    Viewer v;
    for (qint64 offset = from; offset < to; offset += step) {
        for (int round = 0; round < rounds; ++round) {
            playBrokenOff(v, recorded, reset, offset);
            if (QTest::currentTestFailed()) {
                qWarning() << (reset ? "reset" : "closed") << "after" << offset << "bytes";
                return;
            }
        }
    }
    expectSoundAftermath(v);
}

void TestHostileRfb::stallingServer_data()
{
    QTest::addColumn<QSize>("initSize");
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("hook");
    QTest::addColumn<qint64>("offset");
    QTest::addColumn<int>("intervalMs");
    QTest::addColumn<qint64>("bytesPerStep");
    QTest::addColumn<unsigned>("readTimeout");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<QImage>("frame");

    const qint64 h = Server(32, 32).handshakeLength();
    const QStringList failedConnect = QStringList{initializing, connectFailed} + ended;
    const QStringList failedMessage = opened + QStringList{messageFailed} + ended;
    const QString silent = QStringLiteral("silent");
    const QString trickle = QStringLiteral("trickle");
    const QSize small(32, 32);
    const QByteArray paintCorner = Server::update({Server::rawRect(QRect(0, 0, 4, 4), green)});
    const QImage corner = painted(solid(32, 32, qRgb(0, 0, 0)), QRect(0, 0, 4, 4), green);

    QTest::newRow("silent from the accept on") << small << paintCorner << silent << qint64(0) << 0 << qint64(1) << 1u << failedConnect << QImage();
    QTest::newRow("silent inside ServerInit") << small << paintCorner << silent << h - 5 << 0 << qint64(1) << 1u << failedConnect << QImage();
    // An idle server is no fault: the session stays open until the test closes it.
    QTest::newRow("silent after the handshake") << small << paintCorner << silent << h << 0 << qint64(1) << 1u << opened << QImage();
    QTest::newRow("silent inside an update") << small << paintCorner << silent << h + 10 << 0 << qint64(1) << 1u << failedMessage << QImage();
    QTest::newRow("a byte every 3 s from the accept on") << small << paintCorner << trickle << qint64(0) << 3000 << qint64(1) << 1u << failedConnect << QImage();
    QTest::newRow("a byte every 3 s inside an update") << small << paintCorner << trickle << h << 3000 << qint64(1) << 1u << failedMessage << QImage();
    // Urgent bytes are no data of the stream, however often they come.
    QTest::newRow("an urgent byte every 300 ms inside an update")
        << small << paintCorner << QStringLiteral("urgent") << h + 10 << 300 << qint64(1) << 1u << failedMessage << QImage();
    QTest::newRow("a byte every 5 ms throughout")
        << small << paintCorner << trickle << qint64(0) << 5 << qint64(1) << 0u << opened << corner;

    // Messages that take far longer than the bound to arrive, from a server that never
    // stops sending: the bound is on silence, not on a message's time.
    QTest::newRow("a byte every 5 ms through a 16 x 16 update, bound 2 s")
        << small << Server::update({Server::rawRect(QRect(0, 0, 16, 16), red)}) << trickle << h << 5 << qint64(1)
        << 2u << opened << painted(solid(32, 32, qRgb(0, 0, 0)), QRect(0, 0, 16, 16), red);
    const QImage noise = noiseImage(1024, 768);
    const QByteArray bigJpeg = jpeg(noise, 90);
    QTest::newRow("a Tight JPEG of about 1 MB at 0.35 MB/s, bound 2 s")
        << QSize(1024, 768) << Server::update({Server::tightJpegRect(QRect(0, 0, 1024, 768), bigJpeg)}) << trickle
        << Server(1024, 768).handshakeLength() << 10 << qint64(3500) << 2u << opened
        << drawnAt(solid(1024, 768, qRgb(0, 0, 0)), QPoint(0, 0), QImage::fromData(bigJpeg));
}

void TestHostileRfb::stallingServer()
{
    QFETCH(QSize, initSize);
    QFETCH(QByteArray, script);
    QFETCH(QString, hook);
    QFETCH(qint64, offset);
    QFETCH(int, intervalMs);
    QFETCH(qint64, bytesPerStep);
    QFETCH(unsigned, readTimeout);
    QFETCH(QStringList, expected);
    QFETCH(QImage, frame);

    VncClient::setReadTimeoutForTesting(readTimeout);
    Viewer v;
    {
        Server server(initSize.width(), initSize.height());
        server.send(script);
        if (hook == QLatin1String("silent"))
            server.silentAt(offset);
        else if (hook == QLatin1String("urgent"))
            server.urgentAt(offset, intervalMs);
        else
            server.trickle(intervalMs, offset, bytesPerStep);
        MORVIX_REQUIRE_PEER(server.start(), "scripted RFB server");
        const qsizetype logStart = TestEnv::logMessages(QStringLiteral("WORKER")).size();
        QElapsedTimer elapsed;
        elapsed.start();
        playSession(v, server, expected, frame);
        if (QTest::currentTestFailed())
            return;
        if (expected.endsWith(QStringLiteral("disconnected"))) {
            // Cut once the server has been silent for the bound, not before, and not long after.
            const qint64 boundMs = qint64(readTimeout) * 1000;
            QVERIFY2(elapsed.elapsed() >= boundMs && elapsed.elapsed() < boundMs + 5000,
                     qPrintable(QStringLiteral("ended after %1 ms").arg(elapsed.elapsed())));
            const QString silence = QStringLiteral("WORKER No data from the server for %1 s.").arg(readTimeout);
            const QStringList worker = TestEnv::logMessages(QStringLiteral("WORKER")).mid(logStart);
            QVERIFY2(worker.contains(silence), qPrintable(worker.join(QLatin1Char('\n'))));
        }
    }
    VncClient::setReadTimeoutForTesting(0);
    expectSoundAftermath(v);
}

void TestHostileRfb::cutTextFloodWhileGuiBlocked()
{
    // 200 texts of 1 MiB each, 400 MiB as QStrings were they all kept for the GUI, then
    // one that differs. One array shared by the steps keeps the script itself small.
    const QByteArray flood = Server::cutText(QByteArray(1 << 20, 'f'));
    const QByteArray last = QByteArray("the last text ") + QByteArray((1 << 20) - 14, 'l');
    Server server(32, 32);
    for (int i = 0; i < 200; ++i)
        server.send(flood);
    server.send(Server::cutText(last));
    MORVIX_REQUIRE_PEER(server.start(), "scripted RFB server");

    Viewer v;
    v.client->connectToHost(host, server.port(), QString(), 0);
    QVERIFY(v.recorder.waitFor(QStringLiteral("connected")));
    const qint64 before = TestEnv::memoryKiB("VmRSS");
    TestEnv::resetPeakMemory();

    // The GUI thread handles no event until the server has sent everything and the worker
    // has had time to take it all in.
    QDeadlineTimer deadline(60000);
    while (server.bytesSent() < server.length() && !deadline.hasExpired())
        QThread::msleep(20);
    QThread::msleep(1000);
    const qint64 grown = TestEnv::memoryKiB("VmHWM") - before;
    QVERIFY2(server.bytesSent() == server.length(), "the server could not send its texts");

    QTRY_VERIFY_WITH_TIMEOUT(v.recorder.events().contains(QStringLiteral("clipboard:") + QString::fromLatin1(last)),
                             10000);
    QVERIFY2(grown < 96 * 1024 + asanExtraKiB,
             qPrintable(QStringLiteral("%1 MiB more while the GUI was blocked").arg(grown / 1024)));
    const QStringList texts = v.recorder.events().filter(QRegularExpression(QStringLiteral("^clipboard:")));
    QVERIFY2(texts.size() < 10, qPrintable(QStringLiteral("%1 texts reached the GUI").arg(texts.size())));
    v.client->disconnectFromHost();
    QVERIFY(v.recorder.waitFor(QStringLiteral("disconnected")));
}

void TestHostileRfb::slowJpeg_data()
{
    QTest::addColumn<int>("scanLimit");   // 0: the built-in one
    QTest::addColumn<int>("closeWaitMs"); // -1: the built-in one
    QTest::addColumn<QString>("action");  // what the user does once the decode runs
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<int>("boundMs");
    QTest::addColumn<QString>("failureReason"); // given with the status that ends the session

    const QString none;
    const QString disconnectClicked = QStringLiteral("disconnect");
    const QString closed = QStringLiteral("close");
    // 5000 scans: a minute of decoding at 4096 x 4096, were they all decoded.
    QTest::newRow("refused") << 0 << -1 << none << opened + QStringList{messageFailed} + ended << 2000
                             << QStringLiteral("The server sent a JPEG of 5000 scans; refused.");
    // With the bound lifted, as if such a decode were allowed: the user's end of the
    // session does not wait for it.
    QTest::newRow("Disconnect while it decodes") << 100000 << -1 << disconnectClicked << opened + ended << 1000 << none;
    QTest::newRow("facade closed while it decodes") << 100000 << -1 << closed << opened << 1000 << none;
    QTest::newRow("facade closed while it decodes, not waited for") << 100000 << 0 << closed << opened << 0 << none;
}

void TestHostileRfb::slowJpeg()
{
    QFETCH(int, scanLimit);
    QFETCH(int, closeWaitMs);
    QFETCH(QString, action);
    QFETCH(QStringList, expected);
    QFETCH(int, boundMs);
    QFETCH(QString, failureReason);

    VncClient::setJpegScanLimitForTesting(scanLimit);
    VncClient::setCloseWaitForTesting(closeWaitMs);
    static const QByteArray slow = manyScanJpeg(4096, 4096, 4999);
    Server server(4096, 4096);
    server.send(Server::update({Server::tightJpegRect(QRect(0, 0, 4096, 4096), slow)}));
    MORVIX_REQUIRE_PEER(server.start(), "scripted RFB server");

    const int decodesBefore = VncClient::jpegDecodesStartedForTesting();
    auto client = std::make_unique<VncClient>();
    ClientRecorder recorder(client.get());
    client->connectToHost(host, server.port(), QString(), 0);
    QVERIFY(recorder.waitFor(QStringLiteral("connected")));
    QVERIFY(TestEnv::waitUntil([&] { return server.bytesSent() == server.length(); }, 10000));
    QElapsedTimer elapsed;
    elapsed.start();
    if (action.isEmpty()) {
        QVERIFY(recorder.waitFor(QStringLiteral("disconnected"), 1, 60000));
    } else {
        // Once the worker is inside the decode.
        QVERIFY(TestEnv::waitUntil([&] { return VncClient::jpegDecodesStartedForTesting() > decodesBefore; }, 10000));
        QTest::qWait(100);
        elapsed.restart();
        if (action == QLatin1String("disconnect")) {
            client->disconnectFromHost();
            QVERIFY(recorder.waitFor(QStringLiteral("disconnected"), 1, 60000));
        } else {
            client.reset();
        }
    }
    // The bound, plus room for a loaded machine.
    QVERIFY2(elapsed.elapsed() < boundMs + 2000, qPrintable(QStringLiteral("took %1 ms").arg(elapsed.elapsed())));
    QCOMPARE(recorder.milestones(), expected);
    if (!failureReason.isEmpty())
        QCOMPARE(recorder.statusReasons().last(), failureReason);
    // A thread left to finish a decode still closes the connection.
    QVERIFY2(server.waitForConnectionEnded(), "the client kept the connection open");
}

void TestHostileRfb::repeatedSessionsKeepMemoryFlat()
{
    // Every session mirrors a 4 MiB framebuffer that the library filled; what a session
    // leaves behind would show as growth of 4 MiB or more per session.
    TestRfbServer server;
    MORVIX_REQUIRE_PEER(server.start(1024, 1024), "RFB test server");
    QImage pattern(1024, 1024, QImage::Format_ARGB32);
    for (int y = 0; y < pattern.height(); ++y)
        for (int x = 0; x < pattern.width(); ++x)
            pattern.setPixel(x, y, qRgb(x & 0xFF, y & 0xFF, (x ^ y) & 0xFF));
    server.setImage(pattern);
    const QImage expected = server.image();

    Viewer v;
    qint64 settled = 0;
    const int sessions = 12;
    for (int i = 0; i < sessions; ++i) {
        v.clear();
        v.client->connectToHost(host, server.port(), QString(), 0);
        QVERIFY(v.recorder.waitFor(QStringLiteral("connected")));
        QTRY_VERIFY_WITH_TIMEOUT(v.picture == expected, 20000);
        v.client->disconnectFromHost();
        QVERIFY(v.recorder.waitFor(QStringLiteral("disconnected")));
        QVERIFY(server.waitForNoClients());
        v.picture = QImage();
        if (i == 2)
            settled = TestEnv::memoryKiB("VmRSS");
    }
#if defined(__SANITIZE_ADDRESS__)
    // Freed memory waits in the sanitizer's quarantine, so resident memory grows anyway;
    // its leak check at exit does this job there.
    Q_UNUSED(settled);
#else
    if (settled < 0)
        QSKIP("no resident memory figure on this system");
    const qint64 growth = TestEnv::memoryKiB("VmRSS") - settled;
    QVERIFY2(growth < 20 * 1024,
             qPrintable(QStringLiteral("%1 MiB more after %2 further sessions").arg(growth / 1024).arg(sessions - 3)));
#endif
}

MORVIX_GUILESS_MAIN_WITH_HOME(TestHostileRfb)
#include "tst_hostilerfb.moc"
