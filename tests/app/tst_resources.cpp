// The images compiled into morvix_core: reachable from a program that links the
// static library, stored as committed, and of the sizes and kinds the UI relies on.

#include <QFile>
#include <QImage>
#include <QResource>
#include <QtEndian>
#include <QtTest>

namespace {

// Checks, from a test program that links the core library, the icons compiled into it. Each icon
// must be stored uncompressed and be byte-for-byte equal to its committed file. The pictures must
// decode to the expected size, alpha channel and top-left pixel. The Windows icon is walked by
// hand from its directory to each image's header. The integer readers below check no bounds, so
// callers first make sure the data is long enough.
QByteArray committedFile(const QString &name)
{
    QFile file(QStringLiteral(MORVIX_SOURCE_DIR "/resources/icons/") + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Reads two bytes at offset at as little-endian, with no alignment needed; le32 reads four bytes
// the same way.
quint16 le16(const QByteArray &data, int at)
{
    return qFromLittleEndian<quint16>(data.constData() + at);
}

quint32 le32(const QByteArray &data, int at)
{
    return qFromLittleEndian<quint32>(data.constData() + at);
}

} // namespace

class TestResources : public QObject
{
    Q_OBJECT

private slots:
    void storedUncompressed_data();
    void storedUncompressed();
    void image_data();
    void image();
    void windowsIcon();
};

void TestResources::storedUncompressed_data()
{
    QTest::addColumn<QString>("name");
    for (const char *name : {"appicon.png", "appicon.ico", "checkmark.png", "brantle.png"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestResources::storedUncompressed()
{
    QFETCH(QString, name);
    const QResource resource(QStringLiteral(":/icons/") + name);
    QVERIFY2(resource.isValid(), qPrintable(resource.fileName()));
    QCOMPARE(resource.compressionAlgorithm(), QResource::NoCompression);
    const QByteArray committed = committedFile(name);
    // A missing committed file reads as empty and fails here, not in the byte comparison.
    QVERIFY(!committed.isEmpty());
    QCOMPARE(resource.uncompressedData(), committed);
}

void TestResources::image_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("alpha");
    QTest::addColumn<QRgb>("corner");

    QTest::newRow("app icon") << ":/icons/appicon.png" << QSize(512, 512) << true << QRgb(0);
    QTest::newRow("check mark") << ":/icons/checkmark.png" << QSize(348, 348) << true << QRgb(0);
    QTest::newRow("no-session picture") << ":/icons/brantle.png" << QSize(400, 438) << false
                                        << qRgb(0, 0, 0);
}

void TestResources::image()
{
    QFETCH(QString, path);
    QFETCH(QSize, size);
    QFETCH(bool, alpha);
    QFETCH(QRgb, corner);

    const QImage image(path);
    QVERIFY2(!image.isNull(), qPrintable(path));
    QCOMPARE(image.size(), size);
    QCOMPARE(image.hasAlphaChannel(), alpha);
    // Transparent around the icon and the tick, black around the picture.
    QCOMPARE(image.convertToFormat(QImage::Format_ARGB32).pixel(0, 0), corner);
}

void TestResources::windowsIcon()
{
    // The raw bytes hold a 6-byte header (reserved zero, type, image count), then one 16-byte
    // directory entry per image.
    const QByteArray ico = QResource(QStringLiteral(":/icons/appicon.ico")).uncompressedData();
    QVERIFY(ico.size() > 6);
    QCOMPARE(le16(ico, 0), quint16(0));
    QCOMPARE(le16(ico, 2), quint16(1)); // icon, not cursor
    const QList<int> sizes{256, 128, 64, 48, 32, 24, 16};
    QCOMPARE(int(le16(ico, 4)), sizes.size());
    // Seven entries need 6 + 16 × 7 = 118 bytes, and that must hold before any entry is read.
    QVERIFY(ico.size() >= 6 + 16 * sizes.size());

    for (int i = 0; i < sizes.size(); ++i) {
        const int side = sizes.at(i);
        const int entry = 6 + 16 * i;
        QCOMPARE(quint8(ico.at(entry)), quint8(side & 0xff)); // 0 stands for 256
        QCOMPARE(quint8(ico.at(entry + 1)), quint8(side & 0xff));
        QCOMPARE(le16(ico, entry + 6), quint16(32));
        const quint32 length = le32(ico, entry + 8);
        const quint32 offset = le32(ico, entry + 12);
        // The sum is taken in 64 bits so that offset plus length cannot wrap round and slip past
        // the check.
        QVERIFY2(quint64(offset) + length <= quint64(ico.size()), qPrintable(QString::number(side)));
        const QByteArray data = ico.mid(int(offset), int(length));

        // The 256 px image is an embedded PNG rather than a bitmap, so only its signature, decoded
        // size and alpha are checked.
        if (side == 256) {
            QVERIFY(data.startsWith("\x89PNG\r\n\x1a\n"));
            const QImage image = QImage::fromData(data, "PNG");
            QCOMPARE(image.size(), QSize(side, side));
            QVERIFY(image.hasAlphaChannel());
            continue;
        }
        // 32-bit DIB: header, colour rows, then the 1-bit AND mask with 4-byte rows.
        const quint32 maskStride = ((side + 31) / 32) * 4;
        // The length is a header, then 4-byte pixels, then mask rows. For side 48 the mask stride
        // is ((48 + 31) / 32) × 4 = 8, so length = 40 + 9216 + 384 = 9640. Matching the length
        // first keeps the header reads below inside data.
        QCOMPARE(length, 40 + quint32(side * side * 4) + maskStride * side);
        QCOMPARE(le32(data, 0), quint32(40));
        QCOMPARE(le32(data, 4), quint32(side));
        // The height counts the colour rows and the mask rows together, so it is twice the side.
        QCOMPARE(le32(data, 8), quint32(2 * side));
        QCOMPARE(le16(data, 14), quint16(32));
        QCOMPARE(le32(data, 16), quint32(0)); // uncompressed
    }
}

QTEST_GUILESS_MAIN(TestResources)
#include "tst_resources.moc"
