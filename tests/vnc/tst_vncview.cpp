// The view's geometry and key mapping, and what it paints, on a real widget.
#include "imagecompare.h"
#include "quadrantimage.h"
#include "vncview.h"

#include <QKeyEvent>
#include <QPainter>
#include <QWheelEvent>
#include <QtTest>

namespace {

// Renders the view off screen without showing it, and converts the result to RGB32 so that it can
// be compared pixel by pixel with images painted in RGB32 whatever format the grab returns.
QImage grabbed(VncView &view)
{
    return view.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Alpha is ignored: only the three colour channels decide, so the margin counts as black at any
// alpha.
bool isBlack(QRgb pixel)
{
    return qRed(pixel) == 0 && qGreen(pixel) == 0 && qBlue(pixel) == 0;
}

} // namespace

class TestVncView : public QObject
{
    Q_OBJECT
private slots:
    void placement_data();
    void placement();
    void mapToRemote_data();
    void mapToRemote();
    void keysym_data();
    void keysym();
    void inputWithoutClientGoesToParent();
    void paintsLogoWithoutFrame_data();
    void paintsLogoWithoutFrame();
    void paintsFrameIntoTarget_data();
    void paintsFrameIntoTarget();
};

// Each row fits a source size into box, centres it in area and expects the rectangle rounded down.
// For example, 1920x1080 in 1000x700 gives height 1080*1000/1920 = 562.5, so 562, and y =
// (700-562)/2 = 69. The logo 400x438 in a 500x400 box is height-bound: width 400*400/438 = 365.3,
// so 365, and it is centred in 1000x800 at x = (1000-365)/2 = 317.
void TestVncView::placement_data()
{
    QTest::addColumn<QSize>("source");
    QTest::addColumn<QSize>("box");
    QTest::addColumn<QSize>("area");
    QTest::addColumn<QRect>("expected");

    QTest::newRow("wide frame, bars above and below")
        << QSize(1920, 1080) << QSize(1000, 700) << QSize(1000, 700) << QRect(0, 69, 1000, 562);
    QTest::newRow("4:3 frame, bars left and right")
        << QSize(1024, 768) << QSize(1000, 700) << QSize(1000, 700) << QRect(33, 0, 933, 700);
    QTest::newRow("small frame scaled up")
        << QSize(800, 600) << QSize(1600, 1000) << QSize(1600, 1000) << QRect(133, 0, 1333, 1000);
    QTest::newRow("logo in half of 1000x800")
        << QSize(400, 438) << QSize(500, 400) << QSize(1000, 800) << QRect(317, 200, 365, 400);
    QTest::newRow("logo in half of the minimum size")
        << QSize(400, 438) << QSize(320, 180) << QSize(640, 360) << QRect(238, 90, 164, 180);
    // An empty source has nothing to keep in proportion, so the whole area is expected.
    QTest::newRow("no frame covers the widget")
        << QSize(0, 0) << QSize(1000, 700) << QSize(1000, 700) << QRect(0, 0, 1000, 700);
}

void TestVncView::placement()
{
    QFETCH(QSize, source);
    QFETCH(QSize, box);
    QFETCH(QSize, area);
    QFETCH(QRect, expected);
    // placement is called statically, so no widget is needed here.
    QCOMPARE(VncView::placement(source, box, area), expected);
}

// When maps is false the position lies outside any frame pixel, and remote is not checked. The
// rows use the targets from placement_data: for HD in 1000x700 the frame covers x 0 to 999 and y
// 69 to 630. So 68 and 631 fall just outside, and 999,630 must reach the last remote pixel
// 1919,1079.
void TestVncView::mapToRemote_data()
{
    QTest::addColumn<QSize>("frameSize");
    QTest::addColumn<QSize>("viewSize");
    QTest::addColumn<QPoint>("pos");
    QTest::addColumn<bool>("maps");
    QTest::addColumn<QPoint>("remote");

    const QSize hd(1920, 1080);
    const QSize view(1000, 700);
    QTest::newRow("centre") << hd << view << QPoint(500, 350) << true << QPoint(960, 540);
    QTest::newRow("bottom-right corner") << hd << view << QPoint(999, 630) << true << QPoint(1919, 1079);
    QTest::newRow("scaled to a quarter, bottom-right corner")
        << QSize(3840, 2160) << view << QPoint(999, 630) << true << QPoint(3839, 2159);
    QTest::newRow("top-left corner") << hd << view << QPoint(0, 69) << true << QPoint(0, 0);
    QTest::newRow("margin above") << hd << view << QPoint(500, 68) << false << QPoint();
    QTest::newRow("margin below") << hd << view << QPoint(500, 631) << false << QPoint();
    QTest::newRow("4:3 left edge") << QSize(1024, 768) << view << QPoint(33, 0) << true << QPoint(0, 0);
    // The 4:3 target starts at x 33 and ends at 33+933-1 = 965, so 32 is the last margin pixel.
    QTest::newRow("4:3 left margin") << QSize(1024, 768) << view << QPoint(32, 0) << false << QPoint();
    QTest::newRow("4:3 right edge") << QSize(1024, 768) << view << QPoint(965, 699) << true << QPoint(1023, 767);
    // The 800x600 target spans x 133 to 133+1333-1 = 1465 and y 0 to 999.
    QTest::newRow("scaled up, last pixel")
        << QSize(800, 600) << QSize(1600, 1000) << QPoint(1465, 999) << true << QPoint(799, 599);
    // Enlarged, a position maps to the frame pixel drawn there: at 3x, widget pixels 0 to 2
    // show column 0; at 10x, 0 to 9.
    const QSize threeTimes(1920, 1440);
    QTest::newRow("3x, last widget pixel of column 0")
        << QSize(640, 480) << threeTimes << QPoint(2, 2) << true << QPoint(0, 0);
    QTest::newRow("3x, first of column 1") << QSize(640, 480) << threeTimes << QPoint(3, 5) << true << QPoint(1, 1);
    // At exactly 3x, widget 959,718 divided by 3 and rounded down gives 319,239.
    QTest::newRow("3x, middle") << QSize(640, 480) << threeTimes << QPoint(959, 718) << true << QPoint(319, 239);
    QTest::newRow("3x, last pixel") << QSize(640, 480) << threeTimes << QPoint(1919, 1439) << true << QPoint(639, 479);
    QTest::newRow("10x, last widget pixel of column 0")
        << QSize(64, 48) << QSize(640, 480) << QPoint(9, 9) << true << QPoint(0, 0);
    QTest::newRow("10x, column 1") << QSize(64, 48) << QSize(640, 480) << QPoint(10, 19) << true << QPoint(1, 1);
    // At 10x, widget 629,479 falls in column 62 and row 47, one column short of the last.
    QTest::newRow("10x, column 62") << QSize(64, 48) << QSize(640, 480) << QPoint(629, 479) << true << QPoint(62, 47);
    QTest::newRow("own size") << QSize(640, 480) << QSize(640, 480) << QPoint(17, 479) << true << QPoint(17, 479);
    // An invalid QSize skips setFrame below, so the view has no frame and no position may map.
    QTest::newRow("no frame") << QSize() << view << QPoint(500, 350) << false << QPoint();
}

void TestVncView::mapToRemote()
{
    QFETCH(QSize, frameSize);
    QFETCH(QSize, viewSize);
    QFETCH(QPoint, pos);
    QFETCH(bool, maps);
    QFETCH(QPoint, remote);

    VncView view;
    view.resize(viewSize);
    if (frameSize.isValid())
        view.setFrame(TestEnv::quadrantImage(frameSize));
    view.grab(); // paints, which places the frame

    // Both start at -1, so a result that mapToRemote failed to write shows up in the comparison.
    int x = -1;
    int y = -1;
    QCOMPARE(view.mapToRemote(pos, &x, &y), maps);
    if (maps)
        QCOMPARE(QPoint(x, y), remote);
}

// Modifiers are carried as int so the data table needs no flags type. The letter rows expect the
// case of the keysym to follow the text, not the Shift modifier alone. Text "A" without Shift
// stands for Caps Lock and gives 0x41. Shift with text "a" gives 0x61.
void TestVncView::keysym_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("press");
    QTest::addColumn<uint>("keysym");

    const int none = Qt::NoModifier;
    QTest::newRow("space") << int(Qt::Key_Space) << none << " " << true << 0x20u;
    QTest::newRow("digit") << int(Qt::Key_5) << none << "5" << true << 0x35u;
    QTest::newRow("at") << int(Qt::Key_At) << none << "@" << true << 0x40u;
    QTest::newRow("Shift+A is a capital") << int(Qt::Key_A) << int(Qt::ShiftModifier) << "A" << true << 0x41u;
    QTest::newRow("A under Caps Lock is a capital") << int(Qt::Key_A) << none << "A" << true << 0x41u;
    QTest::newRow("Shift+A under Caps Lock is lower case")
        << int(Qt::Key_A) << int(Qt::ShiftModifier) << "a" << true << 0x61u;
    // With Control the text is the control character 0x03, which carries no case. Here only Shift
    // decides: without it the lower-case keysym, with it the capital.
    QTest::newRow("Control+C is lower case")
        << int(Qt::Key_C) << int(Qt::ControlModifier) << "\x03" << true << 0x63u;
    QTest::newRow("Control+Shift+C is a capital")
        << int(Qt::Key_C) << int(Qt::ControlModifier | Qt::ShiftModifier) << "\x03" << true << 0x43u;
    QTest::newRow("Z") << int(Qt::Key_Z) << none << "z" << true << 0x7au;
    QTest::newRow("Z released") << int(Qt::Key_Z) << none << "z" << false << 0x7au;
    QTest::newRow("bracket left") << int(Qt::Key_BracketLeft) << none << "[" << true << 0x5bu;
    QTest::newRow("tilde") << int(Qt::Key_AsciiTilde) << none << "~" << true << 0x7eu;

    // These keys are sent with empty text, so their keysyms can come only from the Qt key code.
    // Return and keypad Enter share 0xff0d, and Backtab expects the keysym of Tab.
    const struct {
        const char *name;
        Qt::Key key;
        uint keysym;
    } special[] = {
        {"Escape", Qt::Key_Escape, 0xff1b},     {"Tab", Qt::Key_Tab, 0xff09},
        {"Backspace", Qt::Key_Backspace, 0xff08}, {"Return", Qt::Key_Return, 0xff0d},
        {"keypad Enter", Qt::Key_Enter, 0xff0d}, {"Insert", Qt::Key_Insert, 0xff63},
        {"Delete", Qt::Key_Delete, 0xffff},     {"Home", Qt::Key_Home, 0xff50},
        {"End", Qt::Key_End, 0xff57},           {"Left", Qt::Key_Left, 0xff51},
        {"Up", Qt::Key_Up, 0xff52},             {"Right", Qt::Key_Right, 0xff53},
        {"Down", Qt::Key_Down, 0xff54},         {"PageUp", Qt::Key_PageUp, 0xff55},
        {"PageDown", Qt::Key_PageDown, 0xff56}, {"Shift", Qt::Key_Shift, 0xffe1},
        {"Control", Qt::Key_Control, 0xffe3},   {"Meta", Qt::Key_Meta, 0xffeb},
        {"Alt", Qt::Key_Alt, 0xffe9},           {"Shift+Tab", Qt::Key_Backtab, 0xff09},
        {"F1", Qt::Key_F1, 0xffbe},             {"F5", Qt::Key_F5, 0xffc2},
        {"F12", Qt::Key_F12, 0xffc9},           {"Caps Lock", Qt::Key_CapsLock, 0xffe5},
        {"Num Lock", Qt::Key_NumLock, 0xff7f},  {"Scroll Lock", Qt::Key_ScrollLock, 0xff14},
        {"Pause", Qt::Key_Pause, 0xff13},       {"Print", Qt::Key_Print, 0xff61},
        {"Menu", Qt::Key_Menu, 0xff67},
    };
    for (const auto &entry : special)
        QTest::newRow(entry.name) << int(entry.key) << none << QString() << true << entry.keysym;

    QTest::newRow("Latin-1 letter keeps its value") << int(Qt::Key_Adiaeresis) << none << QString(QChar(0xe4))
                                                    << true << 0xe4u;
    // A release of the same Latin-1 key, with the same text, is expected to give 0.
    QTest::newRow("Latin-1 letter released") << int(Qt::Key_Adiaeresis) << none << QString(QChar(0xe4)) << false
                                             << 0u;
    // A character beyond Latin-1 is expected as 0x01000000 plus its code point, so 0x20ac gives
    // 0x010020ac.
    QTest::newRow("euro sign is a Unicode keysym")
        << int(Qt::Key_unknown) << none << QString(QChar(0x20ac)) << true << 0x010020acu;
    // fromUcs4 stores this character as a surrogate pair, yet the full code point 0x1f600 is
    // expected, so the two halves must be joined.
    QTest::newRow("character beyond the BMP")
        << int(Qt::Key_unknown) << none << QString::fromUcs4(U"\U0001F600") << true << 0x0101f600u;
    QTest::newRow("F13 has none") << int(Qt::Key_F13) << none << QString() << true << 0u;
}

void TestVncView::keysym()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, text);
    QFETCH(bool, press);
    QFETCH(uint, keysym);

    VncView view;
    // qtKeyToKeysym takes the whole event, so the key, modifiers, text and press or release all
    // reach it.
    QKeyEvent event(press ? QEvent::KeyPress : QEvent::KeyRelease, key, Qt::KeyboardModifiers(modifiers), text);
    QCOMPARE(view.qtKeyToKeysym(&event), quint32(keysym));
}

// No client is set, so the view has nowhere to send input. Leaving the events unaccepted lets Qt
// pass them on to a parent widget.
void TestVncView::inputWithoutClientGoesToParent()
{
    VncView view;
    view.resize(1000, 700);
    view.setFrame(TestEnv::quadrantImage(QSize(1920, 1080)));
    // Placing the frame puts 500,350 inside the picture, so a refused wheel event is not explained
    // by a position in the margin.
    view.grab();

    QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
    QCoreApplication::sendEvent(&view, &key);
    QVERIFY(!key.isAccepted());

    // A vertical angle delta of 120 is one notch of a usual mouse wheel.
    QWheelEvent wheel(QPointF(500, 350), QPointF(500, 350), QPoint(), QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&view, &wheel);
    QVERIFY(!wheel.isAccepted());
}

// Both rectangles match the logo rows of placement_data: the logo is fitted into half the view and
// centred in the whole view.
void TestVncView::paintsLogoWithoutFrame_data()
{
    QTest::addColumn<QSize>("viewSize");
    QTest::addColumn<QRect>("logoRect");
    QTest::newRow("1000x800") << QSize(1000, 800) << QRect(317, 200, 365, 400);
    QTest::newRow("minimum size") << QSize(640, 360) << QRect(238, 90, 164, 180);
}

void TestVncView::paintsLogoWithoutFrame()
{
    QFETCH(QSize, viewSize);
    QFETCH(QRect, logoRect);

    const QPixmap logo(QStringLiteral(":/icons/brantle.png"));
    QVERIFY2(!logo.isNull(), "the logo must be compiled into the program");
    // The expected rectangles were worked out for 400x438, so a logo of another size would make
    // them wrong.
    QCOMPARE(logo.size(), QSize(400, 438));

    VncView view;
    view.resize(viewSize);
    const QImage shot = grabbed(view);

    // Without a frame, everything around the logo is expected to be black.
    QImage expected(viewSize, QImage::Format_RGB32);
    expected.fill(Qt::black);
    {
        QPainter painter(&expected);
        // The expected image scales the logo the same smooth way. The tolerance of 2 per channel
        // below allows small rounding differences between the two paints.
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(logoRect, logo);
    }
    QCOMPARE(shot.size(), viewSize);
    QVERIFY2(TestEnv::largestChannelDifference(shot, expected) <= 2, "logo not drawn centred at the expected size");
}

void TestVncView::paintsFrameIntoTarget_data()
{
    QTest::addColumn<QSize>("frameSize");
    QTest::addColumn<QSize>("viewSize");
    QTest::addColumn<QRect>("target");
    // These targets equal the placement_data rows for the same sizes, so the painted picture must
    // agree with the computed placement.
    QTest::newRow("1920x1080 in 1000x700") << QSize(1920, 1080) << QSize(1000, 700) << QRect(0, 69, 1000, 562);
    QTest::newRow("1024x768 in 1000x700") << QSize(1024, 768) << QSize(1000, 700) << QRect(33, 0, 933, 700);
    QTest::newRow("800x600 in 1600x1000") << QSize(800, 600) << QSize(1600, 1000) << QRect(133, 0, 1333, 1000);
}

void TestVncView::paintsFrameIntoTarget()
{
    QFETCH(QSize, frameSize);
    QFETCH(QSize, viewSize);
    QFETCH(QRect, target);

    VncView view;
    view.resize(viewSize);
    view.setFrame(TestEnv::quadrantImage(frameSize));
    const QImage shot = grabbed(view);
    QCOMPARE(shot.size(), viewSize);

    // Every pixel outside the target is margin, every pixel inside is remote screen.
    for (int y = 0; y < shot.height(); ++y) {
        for (int x = 0; x < shot.width(); ++x) {
            // This fails in both directions at once: a black pixel inside the target, or a
            // non-black pixel outside it. So the check holds only if the quadrant image has no
            // black pixel.
            if (isBlack(shot.pixel(x, y)) == target.contains(x, y)) {
                QFAIL(qPrintable(QStringLiteral("pixel (%1, %2) is %3 black").arg(x).arg(y).arg(
                    target.contains(x, y) ? "" : "not")));
            }
        }
    }
    // Each quadrant lands in its own quarter of the target, not mirrored or shifted.
    const QList<QPoint> samples = TestEnv::quadrantSamples(target);
    // The four sample points are compared in order with the four quadrant colours, so a mirrored
    // or shifted frame puts a wrong colour under at least one sample.
    for (int i = 0; i < 4; ++i)
        QCOMPARE(shot.pixel(samples[i]), TestEnv::QuadrantColours[i]);
}

// QTEST_MAIN provides main and creates the application object, which widget tests need before any
// VncView exists.
QTEST_MAIN(TestVncView)
#include "tst_vncview.moc"
