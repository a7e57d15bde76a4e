// Draws the program's compiled-in images into one folder:
//   appicon.png, appicon.ico, checkmark.png, brantle.png
//
//   cmake -S . -B build-tools -G Ninja -DMORVIX_BUILD_TOOLS=ON
//   cmake --build build-tools --target icongen
//   QT_QPA_PLATFORM=offscreen build-tools/tools/icongen/icongen resources/icons
//
// Everything is vector-drawn, so every icon size is rendered directly at its own
// resolution instead of being scaled down from the large one.

#include <QBuffer>
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtEndian>

#include <cstdio>
#include <vector>

namespace {

// All drawing uses a 512 x 512 design grid; callers scale the painter.
constexpr qreal Grid = 512.0;

const QColor BezelColor(0xF1, 0xF5, 0xF9);
const QColor AccentLight(0x38, 0xBD, 0xF8);
const QColor AccentDeep(0x25, 0x63, 0xEB);
const QColor BadgeLight(0xFB, 0xBF, 0x24);
const QColor BadgeDeep(0xF9, 0x73, 0x16);

const QRectF MonitorRect(92, 118, 328, 226);
const QPointF BadgeCentre(390, 384);
constexpr qreal BadgeRadius = 86;

QImage transparentImage(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

QLinearGradient ramp(QPointF from, QPointF to, const QColor &start, const QColor &end)
{
    QLinearGradient gradient(from, to);
    gradient.setColorAt(0, start);
    gradient.setColorAt(1, end);
    return gradient;
}

// A horizontal arrow from tail to tip, its head two strokes meeting at the tip.
void addArrow(QPainterPath &path, QPointF tail, QPointF tip, qreal head)
{
    const qreal back = tip.x() > tail.x() ? -head : head;
    path.moveTo(tail);
    path.lineTo(tip);
    path.moveTo(tip + QPointF(back, -head));
    path.lineTo(tip);
    path.lineTo(tip + QPointF(back, head));
}

void beginGrid(QPainter &p, int size)
{
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / Grid, size / Grid);
}

// Mouse pointer, tip at the origin, 100 units tall.
QPainterPath cursorPath()
{
    QPainterPath path;
    path.moveTo(0, 0);
    path.lineTo(0, 100);
    path.lineTo(24, 78);
    path.lineTo(40, 112);
    path.lineTo(58, 104);
    path.lineTo(42, 71);
    path.lineTo(74, 71);
    path.closeSubpath();
    return path;
}

void drawScreen(QPainter &p, const QRectF &screen, bool detailed)
{
    p.setPen(Qt::NoPen);
    p.setBrush(ramp(screen.topLeft(), screen.bottomRight(), QColor(0x0B, 0x1E, 0x4A),
                    QColor(0x0F, 0x3D, 0x7A)));
    p.drawRoundedRect(screen, 12, 12);
    if (!detailed)
        return;

    // A remote window on the remote screen, with its title bar.
    const QRectF window = screen.adjusted(30, 26, -92, -44);
    p.setBrush(QColor(0x1E, 0x5B, 0xB8));
    p.drawRoundedRect(window, 8, 8);
    p.setBrush(AccentLight);
    p.drawRoundedRect(QRectF(window.topLeft(), QSizeF(window.width(), 22)), 8, 8);
    p.drawRect(QRectF(window.left(), window.top() + 12, window.width(), 10));

    p.save();
    p.translate(screen.left() + 172, screen.top() + 52);
    p.setBrush(Qt::white);
    p.setPen(QPen(QColor(0x0B, 0x1E, 0x4A), 7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(cursorPath());
    p.restore();
}

void drawMonitor(QPainter &p, bool detailed)
{
    // Stand first, so the bezel covers the top of the neck.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xCB, 0xD5, 0xE1));
    QPainterPath neck;
    neck.moveTo(226, MonitorRect.bottom() - 4);
    neck.lineTo(286, MonitorRect.bottom() - 4);
    neck.lineTo(298, 398);
    neck.lineTo(214, 398);
    neck.closeSubpath();
    p.drawPath(neck);
    p.setBrush(BezelColor);
    p.drawRoundedRect(QRectF(166, 392, 180, 26), 13, 13);

    p.setBrush(BezelColor);
    p.drawRoundedRect(MonitorRect, 26, 26);
    drawScreen(p, MonitorRect.adjusted(18, 18, -18, -18), detailed);
}

enum class Detail { Full, Reduced, Minimal };

// Two opposed arrows: the link between this desk and the remote one. Small sizes get
// one bold double-headed arrow, the smallest a plain dot.
void drawBadge(QPainter &p, Detail detail)
{
    // A ring in the tile's colour keeps the badge apart from the monitor.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1D, 0x4E, 0xD8));
    p.drawEllipse(BadgeCentre, BadgeRadius + 14, BadgeRadius + 14);

    p.setBrush(ramp(BadgeCentre - QPointF(0, BadgeRadius), BadgeCentre + QPointF(0, BadgeRadius),
                    BadgeLight, BadgeDeep));
    p.drawEllipse(BadgeCentre, BadgeRadius, BadgeRadius);

    const qreal cx = BadgeCentre.x();
    const qreal cy = BadgeCentre.y();
    const qreal reach = 46;
    QPainterPath arrows;
    qreal width = 15;
    if (detail == Detail::Full) {
        const qreal gap = 20;
        addArrow(arrows, {cx - reach, cy - gap}, {cx + reach, cy - gap}, 20);
        addArrow(arrows, {cx + reach, cy + gap}, {cx - reach, cy + gap}, 20);
    } else if (detail == Detail::Reduced) {
        width = 26;
        addArrow(arrows, {cx, cy}, {cx + reach, cy}, 28);
        addArrow(arrows, {cx, cy}, {cx - reach, cy}, 28);
    }
    p.setPen(QPen(Qt::white, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(arrows);
}

void drawTile(QPainter &p)
{
    const QRectF tile(20, 20, 472, 472);
    p.setPen(Qt::NoPen);
    p.setBrush(ramp(tile.topLeft(), tile.bottomLeft(), QColor(0x3B, 0x82, 0xF6), QColor(0x1E, 0x3A, 0x8A)));
    p.drawRoundedRect(tile, 108, 108);

    // Soft sheen across the upper half.
    p.setBrush(ramp(tile.topLeft(), QPointF(tile.left(), tile.center().y()), QColor(255, 255, 255, 46),
                    QColor(255, 255, 255, 0)));
    p.drawRoundedRect(tile, 108, 108);
}

QImage appIcon(int size)
{
    QImage image = transparentImage(size, size);
    QPainter p(&image);
    beginGrid(p, size);
    // Below 48 pixels the window, pointer and twin arrows turn to noise.
    const Detail detail = size >= 48 ? Detail::Full : size > 16 ? Detail::Reduced : Detail::Minimal;
    drawTile(p);
    drawMonitor(p, detail == Detail::Full);
    drawBadge(p, detail);
    p.end();
    return image;
}

QImage checkmark()
{
    const int size = 348;
    QImage image = transparentImage(size, size);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath tick;
    tick.moveTo(62, 186);
    tick.lineTo(138, 262);
    tick.lineTo(288, 90);
    p.setPen(QPen(QColor(0xE5, 0x39, 0x35), 50, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(tick);
    p.end();
    return image;
}

QFont brandFont(int pixelSize, QFont::Weight weight, qreal spacing)
{
    QFont font;
    font.setFamilies({QStringLiteral("Nimbus Sans"), QStringLiteral("Liberation Sans"),
                      QStringLiteral("DejaVu Sans")});
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    font.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

void drawCentredText(QPainter &p, const QString &text, const QFont &font, qreal baseline, int width)
{
    QPainterPath path;
    path.addText(0, 0, font, text);
    // Letter spacing trails the last glyph; centre on the ink, not the advance.
    const QRectF ink = path.boundingRect();
    p.drawPath(path.translated((width - ink.width()) / 2 - ink.left(), baseline));
}

QImage brantle()
{
    const int width = 400;
    const int height = 438;
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::black);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    // Faint blue halo behind the mark, fading to pure black well before the edges.
    const QPointF markCentre(width / 2.0, 168);
    QRadialGradient halo(markCentre, 170);
    halo.setColorAt(0, QColor(0x10, 0x24, 0x4A));
    halo.setColorAt(1, Qt::black);
    p.setPen(Qt::NoPen);
    p.setBrush(halo);
    p.drawEllipse(markCentre, 170, 170);

    // The app icon's monitor and badge, without the tile.
    const qreal markSize = 250;
    p.save();
    p.translate(markCentre - QPointF(markSize / 2, markSize / 2 + 6));
    p.scale(markSize / Grid, markSize / Grid);
    drawMonitor(p, true);
    drawBadge(p, Detail::Full);
    p.restore();

    p.setBrush(QColor(0xF1, 0xF5, 0xF9));
    drawCentredText(p, QStringLiteral("Morvix"), brandFont(62, QFont::Bold, 1.5), 362, width);
    p.setBrush(QColor(0x64, 0x74, 0x8B));
    drawCentredText(p, QStringLiteral("REMOTE DESKTOP"), brandFont(15, QFont::Normal, 5), 398, width);
    p.end();
    return image;
}

QByteArray pngBytes(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

void appendLe16(QByteArray &out, quint16 value)
{
    const quint16 le = qToLittleEndian(value);
    out.append(reinterpret_cast<const char *>(&le), sizeof le);
}

void appendLe32(QByteArray &out, quint32 value)
{
    const quint32 le = qToLittleEndian(value);
    out.append(reinterpret_cast<const char *>(&le), sizeof le);
}

// One icon image as a bottom-up 32-bit BGRA DIB followed by its 1-bit AND mask.
QByteArray dibBytes(const QImage &source)
{
    const QImage image = source.convertToFormat(QImage::Format_ARGB32);
    const int w = image.width();
    const int h = image.height();
    const int maskStride = ((w + 31) / 32) * 4;

    QByteArray out;
    appendLe32(out, 40);          // header size
    appendLe32(out, quint32(w));
    appendLe32(out, quint32(2 * h)); // colour plus mask
    appendLe16(out, 1);           // planes
    appendLe16(out, 32);          // bits per pixel
    appendLe32(out, 0);           // BI_RGB
    appendLe32(out, quint32(w * h * 4 + maskStride * h));
    for (int i = 0; i < 4; ++i)
        appendLe32(out, 0);       // resolution and palette: unused

    for (int y = h - 1; y >= 0; --y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < w; ++x)
            appendLe32(out, line[x]); // 0xAARRGGBB little-endian is B, G, R, A
    }
    for (int y = h - 1; y >= 0; --y) {
        QByteArray row(maskStride, '\0');
        const QRgb *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < w; ++x) {
            if (qAlpha(line[x]) == 0)
                row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
        }
        out.append(row);
    }
    return out;
}

QByteArray icoBytes(const std::vector<int> &sizes)
{
    std::vector<QByteArray> images;
    for (int size : sizes) {
        const QImage image = appIcon(size);
        images.push_back(size >= 256 ? pngBytes(image) : dibBytes(image));
    }

    QByteArray out;
    appendLe16(out, 0); // reserved
    appendLe16(out, 1); // icon, not cursor
    appendLe16(out, quint16(sizes.size()));
    quint32 offset = quint32(6 + 16 * sizes.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        const char dim = char(sizes[i] >= 256 ? 0 : sizes[i]); // 0 stands for 256
        out.append(dim);
        out.append(dim);
        out.append('\0'); // no palette
        out.append('\0'); // reserved
        appendLe16(out, 1);
        appendLe16(out, 32);
        appendLe32(out, quint32(images[i].size()));
        appendLe32(out, offset);
        offset += quint32(images[i].size());
    }
    for (const QByteArray &image : images)
        out.append(image);
    return out;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()) {
        std::fprintf(stderr, "icongen: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: icongen <output folder>\n");
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!out.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "icongen: cannot create %s\n", argv[1]);
        return 1;
    }

    const bool ok = writeFile(out.filePath(QStringLiteral("appicon.png")), pngBytes(appIcon(512)))
        && writeFile(out.filePath(QStringLiteral("appicon.ico")), icoBytes({256, 128, 64, 48, 32, 24, 16}))
        && writeFile(out.filePath(QStringLiteral("checkmark.png")), pngBytes(checkmark()))
        && writeFile(out.filePath(QStringLiteral("brantle.png")), pngBytes(brantle()));
    return ok ? 0 : 1;
}
