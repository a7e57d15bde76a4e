// The main window as a user first meets it, and a direct VNC session driven through it
// against a real RFB server.
#include "darkpalette.h"
#include "logfile.h"
#include "logfilereader.h"
#include "mainwindow.h"
#include "mainwindowtester.h"
#include "quadrantimage.h"
#include "testenv.h"
#include "testhome.h"
#include "sftptransferworker.h"
#include "silentserver.h"
#include "sshtunnel.h"
#include "testrfbserver.h"
#include "unansweredport.h"
#include "vncclient.h"
#include "vncview.h"

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyleOptionButton>
#include <QToolTip>
#include <QtTest>

#include <cmath>
#include <memory>

namespace {

// Drives the main window as a user would. It checks the first-start state, the layout's order,
// gaps and fixed widths, the check-box indicator, the footer and the dark palette. It then opens,
// ends and cuts VNC sessions through Connect and Disconnect against servers run inside the test.
// The session tests read back what the window wrote to the shared log, which initTestCase opens
// before any other slot runs, and compare only lines that appeared after a count taken before the
// click. Colours count as equal when red, green and blue each differ by less than 8, with alpha
// ignored.
bool near(QRgb a, QRgb b)
{
    return qAbs(qRed(a) - qRed(b)) < 8 && qAbs(qGreen(a) - qGreen(b)) < 8
        && qAbs(qBlue(a) - qBlue(b)) < 8;
}

// The view shows each quarter of a quadrant frame of that size in its colour, where the
// view places the frame (scaled, centred).
bool viewShowsQuadrants(VncView *view, const QSize &frameSize)
{
    // The grab is what the view paints; RGB32 drops alpha, so only colour is compared.
    const QImage shot = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // Uses the same rectangle the view computes for the frame, so the samples fall inside each
    // quarter whatever size the window gave the view.
    const QRect target = VncView::placement(frameSize, view->size(), view->size());
    const QList<QPoint> samples = TestEnv::quadrantSamples(target);
    // Returns false at the first quarter that is off, so a QTRY caller simply retries until the
    // frame has arrived and been painted.
    for (int i = 0; i < 4; ++i) {
        if (!near(shot.pixel(samples[i]), TestEnv::QuadrantColours[i]))
            return false;
    }
    return true;
}

// The "STATUS: " messages of this process from the index-th one on.
QStringList statusLines(qsizetype from)
{
    // from is a count taken before the action, so only lines the action produced are kept; mid
    // gives an empty list when from is past the end.
    return TestEnv::logMessages(QStringLiteral("STATUS: ")).mid(from);
}

// Everything the log holds, to look for what must never be there.
QString wholeLog()
{
    QFile file(TestEnv::logFilePath());
    // A log that cannot be opened reads as an empty string.
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString describe(QWidget *widget, const MainWindowTester &ui)
{
    // Each entry pairs a tester accessor's widget with that accessor's name, so a compared list
    // reads in the names the tests use.
    const QList<QPair<QWidget *, const char *>> fields = {
        {ui.profileCombo(), "profileCombo"}, {ui.saveProfileBtn(), "saveProfileBtn"},
        {ui.deleteProfileBtn(), "deleteProfileBtn"}, {ui.qualityCombo(), "qualityCombo"},
        {ui.hostEdit(), "hostEdit"}, {ui.portEdit(), "portEdit"},
        {ui.passwordEdit(), "passwordEdit"}, {ui.savePasswordCheck(), "savePasswordCheck"},
        {ui.connectBtn(), "connectBtn"}, {ui.disconnectBtn(), "disconnectBtn"},
        {ui.sshCheck(), "sshCheck"}, {ui.sshUserEdit(), "sshUserEdit"},
        {ui.sshPortEdit(), "sshPortEdit"}, {ui.sshPassEdit(), "sshPassEdit"},
        {ui.sshKeyEdit(), "sshKeyEdit"}, {ui.statusLabel(), "statusLabel"},
        {ui.progressBar(), "progressBar"}, {ui.uploadBtn(), "uploadBtn"},
        {ui.downloadBtn(), "downloadBtn"}, {ui.cancelBtn(), "cancelBtn"},
        {ui.view(), "view"}};
    for (const auto &field : fields) {
        if (field.first == widget)
            return QString::fromLatin1(field.second);
    }
    // Named widgets are matched first, so the status label, though a QLabel, gets its field name
    // rather than its text. Other labels are captions such as "Host:", except the one that opens
    // external links, which is the footer.
    if (auto *label = qobject_cast<QLabel *>(widget))
        return label->openExternalLinks() ? QStringLiteral("footer") : label->text();
    // Any other widget appears by its class name, so an unexpected extra child stands out in a
    // compared list.
    return QString::fromLatin1(widget->metaObject()->className());
}

QLabel *footerOf(MainWindow &window)
{
    // findChildren searches the whole tree under the central widget. The first label that opens
    // external links is taken as the footer, and nullptr means there is none.
    for (QLabel *label : window.centralWidget()->findChildren<QLabel *>()) {
        if (label->openExternalLinks())
            return label;
    }
    return nullptr;
}

// The window on screen, its connection bar aimed at 127.0.0.1:port.
bool showAimedAt(MainWindow &window, quint16 port)
{
    window.show();
    MainWindowTester(&window).portEdit()->setText(QString::number(port));
    return QTest::qWaitForWindowExposed(&window);
}

} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void firstStart();
    void savePasswordRestored();
    void widgetOrder();
    void fixedWidths();
    void checkBoxStyle();
    void footerAndViewArea();
    void darkPaletteEntries_data();
    void darkPaletteEntries();
    void tooltipReadable();
    void directSession_data();
    void directSession();
    void closeWhileConnecting();
    void tabLeavesViewWithoutSession();
    void pendingConnectEndsOnDisconnect();
    void doubleClickOpensOneSession();
    void connectWhilePending_data();
    void connectWhilePending();
    void connectRightAfterDisconnect();
};

void TestMainWindow::initTestCase()
{
    // Every later slot reads the log, so it is opened here, before them, and must exist on disk.
    openLogFile();
    QVERIFY(QFile::exists(TestEnv::logFilePath()));
}

void TestMainWindow::firstStart()
{
    MainWindow window;
    MainWindowTester ui(&window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    // A first start has no saved profiles: the placeholder is the only entry and there is nothing
    // to delete.
    QCOMPARE(ui.profileCombo()->count(), 1);
    QCOMPARE(ui.profileCombo()->itemText(0), QStringLiteral("(No profile)"));
    QVERIFY(!ui.deleteProfileBtn()->isEnabled());
    QCOMPARE(ui.saveProfileBtn()->text(), QStringLiteral("Save..."));
    QCOMPARE(ui.deleteProfileBtn()->text(), QStringLiteral("Delete"));

    QCOMPARE(ui.hostEdit()->text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(ui.portEdit()->text(), QStringLiteral("5900"));
    QCOMPARE(ui.passwordEdit()->text(), QString());
    QCOMPARE(ui.passwordEdit()->echoMode(), QLineEdit::Password);
    QCOMPARE(ui.sshPortEdit()->text(), QStringLiteral("22"));
    QCOMPARE(ui.sshUserEdit()->placeholderText(), QStringLiteral("SSH user"));
    QCOMPARE(ui.sshKeyEdit()->placeholderText(), QStringLiteral("~/.ssh/id_ed25519"));
    QCOMPARE(ui.sshPassEdit()->placeholderText(),
             QStringLiteral("SSH password (first-time setup only)"));
    QCOMPARE(ui.sshPassEdit()->echoMode(), QLineEdit::Password);
    QCOMPARE(ui.statusLabel()->text(), QStringLiteral("Idle"));

    QCOMPARE(ui.qualityCombo()->count(), 3);
    QCOMPARE(ui.qualityCombo()->itemText(0), QStringLiteral("Sharp (Text)"));
    QCOMPARE(ui.qualityCombo()->itemText(1), QStringLiteral("Balanced"));
    QCOMPARE(ui.qualityCombo()->itemText(2), QStringLiteral("Smooth Motion"));
    QCOMPARE(ui.qualityCombo()->currentIndex(), 0);

    QCOMPARE(ui.savePasswordCheck()->text(), QStringLiteral("Save password?"));
    QCOMPARE(ui.sshCheck()->text(), QStringLiteral("SSH tunnel?"));
    QVERIFY(!ui.savePasswordCheck()->isChecked());
    QVERIFY(!ui.sshCheck()->isChecked());

    QCOMPARE(ui.connectBtn()->text(), QStringLiteral("Connect"));
    QCOMPARE(ui.disconnectBtn()->text(), QStringLiteral("Disconnect"));
    QCOMPARE(ui.uploadBtn()->text(), QStringLiteral("Upload"));
    QCOMPARE(ui.downloadBtn()->text(), QStringLiteral("Download"));
    QCOMPARE(ui.cancelBtn()->text(), QStringLiteral("Cancel"));
    // buttonStates() must report NoSession before any click.
    QCOMPARE(ui.buttonStates(), MainWindowTester::NoSession);

    QProgressBar *bar = ui.progressBar();
    QCOMPARE(bar->minimum(), 0);
    QCOMPARE(bar->maximum(), 100);
    QCOMPARE(bar->value(), 0);
    QVERIFY(bar->isTextVisible());
    QCOMPARE(bar->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    QCOMPARE(bar->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);

    // The transfer worker runs on its own thread, already started when the window is built. Client
    // and tunnel are children of the window, so they go when it is destroyed.
    QVERIFY(ui.sftpThread()->isRunning());
    QCOMPARE(ui.sftpWorker()->thread(), ui.sftpThread());
    QCOMPARE(ui.client()->parent(), &window);
    QCOMPARE(ui.tunnel()->parent(), &window);
    // The central widget is the first child the window's own constructor makes (after
    // the base class's layout).
    QCOMPARE(window.findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly).value(0),
             window.centralWidget());

    // 1000 x 800, unless the bars need more width in this font.
    QCOMPARE(window.height(), 800);
    // If the bars' minimum size hint asks for 1180 px, the window must be 1180 wide; otherwise it
    // is exactly 1000.
    QCOMPARE(window.width(), qMax(1000, window.minimumSizeHint().width()));
    QCOMPARE(window.windowTitle(), QString());
}

void TestMainWindow::savePasswordRestored()
{
    // The key is written before the window exists, so a true value must show up in a freshly built
    // window.
    makeSettings().setValue(QStringLiteral("ui/save_password"), true);
    {
        // The block destroys this window before the key is removed and the second window is built.
        MainWindow window;
        QVERIFY(MainWindowTester(&window).savePasswordCheck()->isChecked());
    }
    makeSettings().remove(QStringLiteral("ui/save_password"));
    // With the key gone the box starts unchecked, and the window writes no value back.
    MainWindow window;
    QVERIFY(!MainWindowTester(&window).savePasswordCheck()->isChecked());
    // The window only reads the key.
    QVERIFY(!makeSettings().contains(QStringLiteral("ui/save_password")));
}

void TestMainWindow::widgetOrder()
{
    MainWindow window;
    MainWindowTester ui(&window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    // Children of the central widget follow the layout: this is also the focus order.
    QStringList order;
    // children() lists objects in creation order; only widgets are kept, and layouts are skipped.
    for (QObject *child : window.centralWidget()->children()) {
        if (auto *widget = qobject_cast<QWidget *>(child))
            order << describe(widget, ui);
    }
    const QStringList row1 = {"Profile:", "profileCombo", "saveProfileBtn", "deleteProfileBtn",
                              "Quality:", "qualityCombo", "Host:", "hostEdit", "Port:",
                              "portEdit", "Password:", "passwordEdit", "savePasswordCheck",
                              "connectBtn", "disconnectBtn"};
    const QStringList row2 = {"sshCheck", "User:", "sshUserEdit", "Port:", "sshPortEdit",
                              "SSH pass:", "sshPassEdit", "Key:", "sshKeyEdit", "statusLabel",
                              "progressBar", "uploadBtn", "downloadBtn", "cancelBtn"};
    // There are 15 widgets in the first bar and 14 in the second, then the view and the footer, 31
    // in all.
    QCOMPARE(order, (row1 + row2 + QStringList{"view", "footer"}));

    // Left to right within a row, captions right-aligned beside their fields, and the
    // gaps at both ends.
    QList<QWidget *> widgets;
    for (QObject *child : window.centralWidget()->children()) {
        if (auto *widget = qobject_cast<QWidget *>(child))
            widgets << widget;
    }
    // The last two, view and footer, sit below the bars and are skipped. Every other widget must
    // start at least 6 px past its left neighbour's right edge.
    for (int i = 1; i < widgets.size() - 2; ++i) {
        // Index 15 is sshCheck, which starts the second bar at the left edge, so it is not
        // compared with disconnectBtn.
        if (i == row1.size())
            continue; // first widget of row 2
        QVERIFY2(widgets[i]->x() >= widgets[i - 1]->geometry().right() + 6,
                 qPrintable(order[i]));
    }
    for (QWidget *widget : widgets) {
        auto *label = qobject_cast<QLabel *>(widget);
        if (label && label->text().endsWith(QLatin1Char(':')))
            QCOMPARE(label->alignment(), Qt::AlignRight | Qt::AlignVCenter);
    }
    // A gap adds to the spacing between its neighbours; at the row's ends only the gap.
    QCOMPARE(ui.profileCombo()->x() - (widgets[0]->geometry().right() + 1), 6);
    // widgets[4] is the "Quality:" caption, whose field sits a further 4 px out.
    QCOMPARE(ui.qualityCombo()->x() - (widgets[4]->geometry().right() + 1), 6 + 4);
    // Both bars begin after the 8 px margin plus a 20 px gap from the left.
    QCOMPARE(widgets[0]->x(), 8 + 20);
    QCOMPARE(ui.sshCheck()->x(), 8 + 20);
    // The right margin is 8 px plus a 25 px end gap, minus 1 because right() is inclusive. A
    // central widget 1000 px wide ends each bar at x = 966.
    const int rowEnd = window.centralWidget()->width() - 8 - 25 - 1;
    QCOMPARE(ui.disconnectBtn()->geometry().right(), rowEnd);
    QCOMPARE(ui.cancelBtn()->geometry().right(), rowEnd);
}

void TestMainWindow::fixedWidths()
{
    // The expected widths come from the application font the window is built with.
    const QFontMetrics fm(QApplication::font());
    const int ipWidth = fm.horizontalAdvance(QStringLiteral("255.255.255.255"));
    const int portWidth = fm.horizontalAdvance(QStringLiteral("65535"));

    MainWindow window;
    MainWindowTester ui(&window);
    // Each field is fixed, with equal minimum and maximum width. The host field fits the widest
    // dotted IPv4 text plus 20 px; the port fields fit the widest port number plus 18 px or 8 px.
    const QList<QPair<QWidget *, int>> expected = {
        {ui.profileCombo(), 150},        {ui.hostEdit(), ipWidth + 20},
        {ui.portEdit(), portWidth + 18}, {ui.passwordEdit(), 150},
        {ui.statusLabel(), 200},         {ui.sshUserEdit(), 100},
        {ui.sshPortEdit(), portWidth + 8}, {ui.sshPassEdit(), 150},
        {ui.sshKeyEdit(), 200}};
    for (const auto &entry : expected) {
        QCOMPARE(entry.first->minimumWidth(), entry.second);
        QCOMPARE(entry.first->maximumWidth(), entry.second);
    }

    // Taken once: a later font change leaves them alone.
    const QFont original = QApplication::font();
    // Doubling the point size must leave the widths alone, which shows they were computed once.
    // The original font is restored so later slots lay out as before.
    QFont bigger = original;
    bigger.setPointSize(original.pointSize() * 2);
    QApplication::setFont(bigger);
    QCOMPARE(ui.hostEdit()->maximumWidth(), ipWidth + 20);
    QCOMPARE(ui.sshPortEdit()->maximumWidth(), portWidth + 8);
    QApplication::setFont(original);
}

void TestMainWindow::checkBoxStyle()
{
    MainWindow window;
    MainWindowTester ui(&window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    for (QCheckBox *box : {ui.savePasswordCheck(), ui.sshCheck()}) {
        // Right-to-left direction puts the indicator after the text, which the left-edge check
        // below confirms.
        QCOMPARE(box->layoutDirection(), Qt::RightToLeft);
        QStyleOptionButton option;
        option.initFrom(box);
        option.text = box->text();
        // The indicator rectangle is asked of the box's own style with the box's text and state,
        // as when the box paints itself.
        const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator,
                                                             &option, box);
        // 14 x 14 inside a 1 px border, to the right of the text.
        QCOMPARE(indicator.size(), QSize(16, 16));
        QVERIFY(indicator.left() > box->width() / 2);

        // Counts strongly red pixels inside the indicator in a fresh grab; each comparison adds 1
        // or 0.
        auto redPixels = [&] {
            const QImage shot = box->grab().toImage().convertToFormat(QImage::Format_RGB32);
            int count = 0;
            for (int y = indicator.top(); y <= indicator.bottom(); ++y) {
                for (int x = indicator.left(); x <= indicator.right(); ++x) {
                    const QRgb p = shot.pixel(x, y);
                    count += qRed(p) > 150 && qGreen(p) < 100 && qBlue(p) < 100;
                }
            }
            return count;
        };
        box->setChecked(false);
        // Unchecked there is no red, while checked there must be more than 5 red pixels, so the
        // red mark belongs to the checked state.
        QCOMPARE(redPixels(), 0);
        box->setChecked(true);
        QVERIFY(redPixels() > 5);
    }
}

void TestMainWindow::footerAndViewArea()
{
    MainWindow window;
    MainWindowTester ui(&window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    QLabel *footer = footerOf(window);
    QVERIFY(footer);
    QCOMPARE(footer->textFormat(), Qt::RichText);
    // There is exactly one link. The label opens external links itself and allows text-browser
    // mouse and keyboard interaction.
    QCOMPARE(footer->text().count(QLatin1String("<a ")), 1);
    QVERIFY(footer->text().contains(QLatin1String("href=\"https://morvix.dev/docs\"")));
    QCOMPARE(footer->textInteractionFlags(), Qt::TextBrowserInteraction);
    QCOMPARE(footer->alignment(), Qt::AlignHCenter);
    QCOMPARE(footer->styleSheet(), QStringLiteral("QLabel { padding: 6px; }"));

    // The view takes every pixel the bars and the footer leave.
    QWidget *central = window.centralWidget();
    const QRect view = ui.view()->geometry();
    // Item 0 of the central layout holds both bars; its top sits on the 8 px margin.
    const QRect bars = central->layout()->itemAt(0)->geometry();
    QCOMPARE(bars.top(), 8);
    // The vertical spacing is 6 px; bottom() is inclusive, hence the + 1 in each step down.
    QCOMPARE(view.top(), bars.bottom() + 1 + 6);
    QCOMPARE(footer->geometry().top(), view.bottom() + 1 + 6);
    // The footer ends on the bottom margin, so the view gets all the height between the bars and
    // the footer.
    QCOMPARE(footer->geometry().bottom(), central->height() - 8 - 1);
    QCOMPARE(view.left(), 8);
    // To the left and right, the view reaches the 8 px margins.
    QCOMPARE(view.right(), central->width() - 8 - 1);
}

void TestMainWindow::darkPaletteEntries_data()
{
    // The role travels as an int and is cast back to QPalette::ColorRole in the test.
    QTest::addColumn<int>("role");
    QTest::addColumn<QColor>("colour");
    QTest::addColumn<QColor>("disabledColour");

    // The three text roles turn this grey when disabled; every other role keeps its colour in the
    // disabled group.
    const QColor grey(140, 140, 140);
    auto row = [](const char *name, QPalette::ColorRole role, const QColor &colour,
                  const QColor &disabled) {
        QTest::newRow(name) << int(role) << colour << disabled;
    };
    row("Window", QPalette::Window, QColor(35, 35, 35), QColor(35, 35, 35));
    row("WindowText", QPalette::WindowText, Qt::white, grey);
    row("Base", QPalette::Base, QColor(35, 35, 35), QColor(35, 35, 35));
    row("AlternateBase", QPalette::AlternateBase, QColor(20, 20, 20), QColor(20, 20, 20));
    row("ToolTipBase", QPalette::ToolTipBase, Qt::white, Qt::white);
    row("ToolTipText", QPalette::ToolTipText, Qt::black, Qt::black);
    row("Text", QPalette::Text, Qt::white, grey);
    row("Button", QPalette::Button, QColor(45, 45, 45), QColor(45, 45, 45));
    row("ButtonText", QPalette::ButtonText, Qt::white, grey);
    row("BrightText", QPalette::BrightText, Qt::red, Qt::red);
    row("Highlight", QPalette::Highlight, QColor(90, 140, 255), QColor(90, 140, 255));
    row("HighlightedText", QPalette::HighlightedText, Qt::black, Qt::black);
    row("Link", QPalette::Link, QColor(90, 140, 255), QColor(90, 140, 255));
    row("LinkVisited", QPalette::LinkVisited, QColor(180, 120, 255), QColor(180, 120, 255));
}

void TestMainWindow::darkPaletteEntries()
{
    QFETCH(int, role);
    QFETCH(QColor, colour);
    QFETCH(QColor, disabledColour);

    const QPalette palette = darkPalette();
    const auto r = QPalette::ColorRole(role);
    // Active and Inactive share one colour, only Disabled may differ, and the brush must be a
    // plain solid fill.
    QCOMPARE(palette.color(QPalette::Active, r), colour);
    QCOMPARE(palette.color(QPalette::Inactive, r), colour);
    QCOMPARE(palette.color(QPalette::Disabled, r), disabledColour);
    QCOMPARE(palette.brush(QPalette::Active, r).style(), Qt::SolidPattern);
}

// The status line's tooltip carries the whole of a text that the line cuts: its text must
// stand out from its background (WCAG's contrast ratio, 4.5 for ordinary text).
void TestMainWindow::tooltipReadable()
{
    // Computes relative luminance from linearised sRGB channels, weighted 0.2126, 0.7152 and
    // 0.0722.
    const auto luminance = [](const QColor &c) {
        const auto channel = [](float v) {
            return v <= 0.03928f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
        };
        return 0.2126f * channel(c.redF()) + 0.7152f * channel(c.greenF())
            + 0.0722f * channel(c.blueF());
    };
    const auto contrast = [&](const QColor &a, const QColor &b) {
        const float la = luminance(a);
        const float lb = luminance(b);
        // The ratio runs from 1 to 21: black on white gives (1 + 0.05) / (0 + 0.05) = 21.
        return (qMax(la, lb) + 0.05f) / (qMin(la, lb) + 0.05f);
    };

    // What the tooltip itself is drawn with once the palette is the application's.
    const QPalette before = QApplication::palette();
    // The tooltip palette is read while the dark palette is the application's. The old palette is
    // restored before any check, so a failure cannot leave the dark palette behind for later
    // slots.
    QApplication::setPalette(darkPalette());
    const QList<QPalette> palettes = {darkPalette(), QToolTip::palette()};
    QApplication::setPalette(before);
    // Both palettes are checked in all three colour groups.
    for (const QPalette &palette : palettes) {
        for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            const QColor text = palette.color(group, QPalette::ToolTipText);
            const QColor base = palette.color(group, QPalette::ToolTipBase);
            QVERIFY2(contrast(text, base) >= 4.5f,
                     qPrintable(QStringLiteral("%1 on %2: %3").arg(text.name(), base.name())
                                    .arg(contrast(text, base))));
        }
    }
}

void TestMainWindow::directSession_data()
{
    // typedPassword differs from the password the server is started with only in the
    // wrong-password row.
    QTest::addColumn<QString>("typedPassword");
    QTest::addColumn<int>("quality");
    QTest::addColumn<QString>("ending"); // "button", "server", "" (never opens)
    QTest::addColumn<bool>("portClosed");
    // statuses lists every STATUS line expected after the click, in order and with the prefix.
    QTest::addColumn<QStringList>("statuses");
    // What the library itself says about the failure, as the log must hold it.
    QTest::addColumn<QString>("libraryReason");

    const QString init = QStringLiteral("STATUS: Initializing VNC client...");
    const QString connected = QStringLiteral("STATUS: Connected.");
    const QString failed = QStringLiteral("STATUS: Failed to connect (check host/port/password).");
    QTest::newRow("Disconnect button") << "secret" << 2 << "button" << false
                                       << QStringList{init, connected, "STATUS: Disconnected."} << "";
    QTest::newRow("server ends it") << "secret" << 0 << "server" << false
                                    << QStringList{init, connected,
                                                   "STATUS: Server message handling failed / disconnected."}
                                    << "";
    // Here the server accepts the TCP connection but rejects the password; in the last row nothing
    // listens on the port at all.
    QTest::newRow("wrong password") << "not-the-password" << 1 << "" << false << QStringList{init, failed}
                                    << "LIBVNC: VNC connection failed: password check failed!";
    QTest::newRow("nothing listens") << "secret" << 0 << "" << true << QStringList{init, failed}
                                     << "LIBVNC: Unable to connect to VNC server";
}

void TestMainWindow::directSession()
{
    QFETCH(QString, typedPassword);
    QFETCH(int, quality);
    QFETCH(QString, ending);
    QFETCH(bool, portClosed);
    QFETCH(QStringList, statuses);
    QFETCH(QString, libraryReason);

    TestRfbServer server;
    // The server is started at 64 × 48 with the password the good rows type.
    MORVIX_REQUIRE_PEER(server.start(64, 48, "secret"), "RFB test server");
    // Four coloured quarters let viewShowsQuadrants prove that the server's pixels arrived.
    server.setImage(TestEnv::quadrantImage(QSize(64, 48)));

    MainWindow window;
    MainWindowTester ui(&window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    // closedPort() gives a port nothing listens on, for the refused-connection row.
    ui.portEdit()->setText(QString::number(portClosed ? TestEnv::closedPort() : server.port()));
    ui.passwordEdit()->setText(typedPassword);
    ui.qualityCombo()->setCurrentIndex(quality);
    // Focus goes to the host field so the key test below can show that the key bypasses it.
    ui.hostEdit()->setFocus();
    // These counts, taken now, mark where this row's lines begin in the shared log.
    const qsizetype statusesBefore = TestEnv::logMessages(QStringLiteral("STATUS: ")).size();
    const qsizetype libraryBefore = TestEnv::logMessages(QStringLiteral("LIBVNC: ")).size();

    // The button state is read straight after the click, before any report from the session has
    // come back.
    QTest::mouseClick(ui.connectBtn(), Qt::LeftButton);
    // Until the session reports back, Disconnect ends the attempt and Connect is off.
    QCOMPARE(ui.buttonStates(), MainWindowTester::Connecting);

    if (ending.isEmpty()) {
        // Exactly these lines, no more, must appear within 10 s.
        QTRY_COMPARE_WITH_TIMEOUT(statusLines(statusesBefore), statuses, 10000);
        // Too long for the line's 200 px; the tooltip holds all of it.
        const QString failure = statuses.last().mid(8);
        // mid(8) drops the 8-character "STATUS: " prefix, so the label holds the bare message.
        QCOMPARE(ui.statusLabel()->text(), failure);
        // The line keeps its text; the tooltip adds why: the system's reason, which the log
        // holds as the worker's, or the library's last word on the handshake.
        const QString systemReason = QStringLiteral("Could not connect to 127.0.0.1:%1: Connection refused.")
                                         .arg(ui.portEdit()->text());
        // On a refused port the reason is the system's, built from the port just typed. Otherwise
        // it is the library's line without its 8-character "LIBVNC: " prefix.
        const QString reason = portClosed ? systemReason : libraryReason.mid(8);
        QCOMPARE(ui.statusLabel()->toolTip(), failure + QLatin1Char('\n') + reason);
        if (portClosed)
            QVERIFY(TestEnv::logMessages(QStringLiteral("WORKER ")).contains(QStringLiteral("WORKER ") + reason));
        // The label's preferred width exceeds its fixed width, so the text really is cut.
        QVERIFY(ui.statusLabel()->sizeHint().width() > ui.statusLabel()->width());
        QTRY_COMPARE(ui.buttonStates(), MainWindowTester::NoSession);
        const QStringList libraryLines = TestEnv::logMessages(QStringLiteral("LIBVNC: ")).mid(libraryBefore);
        QVERIFY2(libraryLines.contains(libraryReason), qPrintable(libraryLines.join(QLatin1Char('\n'))));
        // The typed password, right or wrong, must never reach the log.
        QVERIFY(!wholeLog().contains(typedPassword));
        return;
    }

    // On the success path, waits up to 10 s for the session to open.
    QTRY_COMPARE_WITH_TIMEOUT(ui.buttonStates(), MainWindowTester::SessionOpen, 10000);
    QCOMPARE(ui.statusLabel()->text(), QStringLiteral("Connected."));
    // The view takes both the focus and the keyboard grab as the session opens.
    QCOMPARE(window.focusWidget(), ui.view());
    QCOMPARE(QWidget::keyboardGrabber(), ui.view());
    // The worker's line records the server's port and the chosen quality index.
    QVERIFY(TestEnv::logMessages().contains(
        QStringLiteral("WORKER connectNow host=127.0.0.1 port=%1 quality=%2")
            .arg(server.port()).arg(quality)));

    // The server's pixels reach the view.
    QTRY_VERIFY_WITH_TIMEOUT(viewShowsQuadrants(ui.view(), QSize(64, 48)), 10000);

    // Typed into the window, a key goes to the view holding the grab and on to the server,
    // not into the field that had the focus before.
    server.clearEvents();
    // The key goes to the window, not to a widget, so delivery follows the keyboard grab.
    QTest::keyClick(window.windowHandle(), Qt::Key_A);
    // Expects one press and one release: the first must be down and the second up, with the same
    // keysym.
    QVERIFY(server.waitForKeyEvents(2));
    const QList<TestRfbServer::KeyEvent> keys = server.keyEvents();
    QCOMPARE(keys[0].keysym, quint32(0x61));
    QVERIFY(keys[0].down);
    QCOMPARE(keys[1].keysym, quint32(0x61));
    QVERIFY(!keys[1].down);
    // The host field is unchanged, so the key did not reach it.
    QCOMPARE(ui.hostEdit()->text(), QStringLiteral("127.0.0.1"));

    // The button row ends the session from this side; the other row closes it from the server's
    // end.
    if (ending == QLatin1String("button"))
        QTest::mouseClick(ui.disconnectBtn(), Qt::LeftButton);
    else
        server.disconnectClients();

    QTRY_COMPARE_WITH_TIMEOUT(ui.buttonStates(), MainWindowTester::NoSession, 10000);
    // The grab is released once the session ends.
    QCOMPARE(QWidget::keyboardGrabber(), nullptr);
    QVERIFY(server.waitForNoClients());
    QTRY_COMPARE_WITH_TIMEOUT(statusLines(statusesBefore), statuses, 10000);
    QCOMPARE(ui.statusLabel()->text(), statuses.last().mid(8));
    // On a normal end the tooltip equals the label, with no reason line added.
    QCOMPARE(ui.statusLabel()->toolTip(), statuses.last().mid(8));
    QVERIFY(!wholeLog().contains(typedPassword));
}

void TestMainWindow::closeWhileConnecting()
{
    SilentServer silent;
    // This server accepts the TCP connection but never speaks, so the session stays in its
    // handshake.
    MORVIX_REQUIRE_PEER(silent.start(), "silent TCP server");

    auto window = std::make_unique<MainWindow>();
    MainWindowTester ui(window.get());
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    ui.portEdit()->setText(QString::number(silent.port()));
    QTest::mouseClick(ui.connectBtn(), Qt::LeftButton);
    QVERIFY(silent.waitForConnections(1));
    QTest::qWait(200); // the session now waits for the server's greeting

    // What ends the program once the window is closed: the window goes, the connect with it.
    QElapsedTimer elapsed;
    elapsed.start();
    // Close, then destroy: the whole teardown must take under 2 s while the handshake still waits
    // on the server.
    window->close();
    window.reset();
    QVERIFY2(elapsed.elapsed() < 2000, qPrintable(QStringLiteral("took %1 ms").arg(elapsed.elapsed())));
    // The server must also see its connection closed.
    QVERIFY(silent.waitForNoOpenConnections());
}

void TestMainWindow::tabLeavesViewWithoutSession()
{
    MainWindow window;
    MainWindowTester ui(&window);
    window.show();
    window.activateWindow(); // no window manager under Xvfb hands out the focus
    QVERIFY(QTest::qWaitForWindowActive(&window));
    ui.view()->setFocus();
    QTRY_VERIFY(ui.view()->hasFocus());

    // A keyboard user tabs from the view round the window to the host field and Connect.
    QStringList visited;
    // The 40 presses bound the walk, so a focus chain that never returns to the view ends the loop
    // instead of hanging. Coming back to the view breaks out.
    for (int i = 0; i < 40; ++i) {
        QTest::keyClick(window.windowHandle(), Qt::Key_Tab);
        if (window.focusWidget() == ui.view())
            break;
        visited << describe(window.focusWidget(), ui);
    }
    // The host field must be reached, and Connect after it.
    QVERIFY2(visited.indexOf(QStringLiteral("hostEdit")) >= 0, qPrintable(visited.join(QLatin1Char(' '))));
    QVERIFY2(visited.indexOf(QStringLiteral("connectBtn")) > visited.indexOf(QStringLiteral("hostEdit")),
             qPrintable(visited.join(QLatin1Char(' '))));
    // Confirms the loop ended by coming back to the view, not by running out of presses.
    QCOMPARE(window.focusWidget(), ui.view());

    // Shift+Tab goes the other way round.
    QTest::keyClick(window.windowHandle(), Qt::Key_Tab, Qt::ShiftModifier);
    // Shift+Tab from the view lands on the last widget the forward walk visited before it.
    QCOMPARE(describe(window.focusWidget(), ui), visited.last());
}

// A server that accepts and stays silent holds the handshake up to the read bound (30 s);
// Connect meanwhile asks for nothing more, and Disconnect ends the wait at once.
void TestMainWindow::pendingConnectEndsOnDisconnect()
{
    SilentServer silent;
    MORVIX_REQUIRE_PEER(silent.start(), "silent TCP server");
    MainWindow window;
    MainWindowTester ui(&window);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    ui.portEdit()->setText(QString::number(silent.port()));

    QTest::mouseClick(ui.connectBtn(), Qt::LeftButton);
    QVERIFY(silent.waitForConnections(1));
    // The status still reads as initializing while the server stays silent.
    QCOMPARE(ui.statusLabel()->text(), QStringLiteral("Initializing VNC client..."));
    QVERIFY(ui.disconnectBtn()->isEnabled());
    // A second Connect click while the attempt is pending must not open a second TCP connection,
    // which is checked after 300 ms.
    QTest::mouseClick(ui.connectBtn(), Qt::LeftButton);
    QTest::qWait(300);
    QCOMPARE(silent.connectionCount(), 1);

    QElapsedTimer elapsed;
    elapsed.start();
    QTest::mouseClick(ui.disconnectBtn(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(ui.buttonStates(), MainWindowTester::NoSession, 5000);
    // The silent server must see its one connection closed.
    QVERIFY(silent.waitForNoOpenConnections());
    QTRY_COMPARE_WITH_TIMEOUT(ui.statusLabel()->text(), QStringLiteral("Disconnected."), 10000);
    // Far below the 30 s that the handshake would wait on the silent server.
    QVERIFY2(elapsed.elapsed() < 10000, qPrintable(QStringLiteral("took %1 ms").arg(elapsed.elapsed())));
    QTest::qWait(300); // nothing of the cut connect replaces it
    QCOMPARE(ui.statusLabel()->text(), QStringLiteral("Disconnected."));
    QCOMPARE(ui.statusLabel()->toolTip(), QStringLiteral("Disconnected."));
    // The cut attempt opened no further connection either.
    QCOMPARE(silent.connectionCount(), 1);

    // The window connects again as usual.
    TestRfbServer server;
    MORVIX_REQUIRE_PEER(server.start(32, 24), "RFB test server");
    // With the same window and a new port, a fresh attempt after the cut one must open normally.
    ui.portEdit()->setText(QString::number(server.port()));
    QTest::mouseClick(ui.connectBtn(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(ui.buttonStates(), MainWindowTester::SessionOpen, 10000);
    QCOMPARE(ui.statusLabel()->text(), QStringLiteral("Connected."));
}

void TestMainWindow::doubleClickOpensOneSession()
{
    TestRfbServer server;
    MORVIX_REQUIRE_PEER(server.start(32, 24), "RFB test server");
    MainWindow window;
    MainWindowTester ui(&window);
    QVERIFY(showAimedAt(window, server.port()));

    QPushButton *connectBtn = ui.connectBtn();
    // The double-click goes to the window at the button's centre, mapped into window coordinates,
    // so it passes through normal event delivery.
    QTest::mouseDClick(window.windowHandle(), Qt::LeftButton, Qt::NoModifier,
                       connectBtn->mapTo(&window, connectBtn->rect().center()));
    QTRY_COMPARE_WITH_TIMEOUT(ui.buttonStates(), MainWindowTester::SessionOpen, 10000);
    // Half a second gives a second session, if one had been started, time to show up.
    QTest::qWait(500);
    // The server has seen one client in all and holds exactly one now.
    QCOMPARE(server.totalClients(), 1);
    QCOMPARE(server.clientCount(), 1);
    QCOMPARE(ui.buttonStates(), MainWindowTester::SessionOpen);
    QCOMPARE(ui.statusLabel()->text(), QStringLiteral("Connected."));
}

void TestMainWindow::connectWhilePending_data()
{
    QTest::addColumn<bool>("handshakeUnanswered");
    QTest::newRow("server accepts and stays silent") << false;
    QTest::newRow("host never answers the TCP handshake") << true;
}

// While a connect is pending, Connect is off: a click on it asks for nothing. Once
// Disconnect is clicked, Connect is on again and a click on it opens the next session, even
// while the cancelled attempt is still being wound up.
void TestMainWindow::connectWhilePending()
{
    QFETCH(bool, handshakeUnanswered);
    SilentServer silent;
    UnansweredPort unanswered;
    // Each row needs its own peer: either a listening server that never speaks, or a port whose
    // full listen queue leaves the TCP handshake unanswered.
    MORVIX_REQUIRE_PEER(handshakeUnanswered ? unanswered.isReady() : silent.start(),
                        handshakeUnanswered ? "port with a full listen queue" : "silent TCP server");
    const quint16 pendingPort = handshakeUnanswered ? unanswered.port() : silent.port();
    // The quality combo is left at its first-start index 0.
    const QString connectLine = QStringLiteral("WORKER connectNow host=127.0.0.1 port=%1 quality=0").arg(pendingPort);
    MainWindow window;
    MainWindowTester ui(&window);
    QVERIFY(showAimedAt(window, pendingPort));

    QTest::mouseClick(ui.connectBtn(), Qt::LeftButton);
    // Waits for the worker's line, since on the unanswered port no server side can count
    // connections.
    QTRY_VERIFY(TestEnv::logMessages(QStringLiteral("WORKER connectNow")).contains(connectLine));
    if (!handshakeUnanswered)
        QVERIFY(silent.waitForConnections(1));
    QCOMPARE(ui.buttonStates(), MainWindowTester::Connecting);
    QTest::mouseClick(ui.connectBtn(), Qt::LeftButton);
    QTest::qWait(300);
    // After the second click there is still only one connect line, so that click asked for
    // nothing.
    QCOMPARE(TestEnv::logMessages(QStringLiteral("WORKER connectNow")).count(connectLine), 1);
    // The silent server is never started in the unanswered row, hence the 0 there.
    QCOMPARE(silent.connectionCount(), handshakeUnanswered ? 0 : 1);
    QCOMPARE(ui.buttonStates(), MainWindowTester::Connecting);

    QElapsedTimer sinceDisconnect;
    sinceDisconnect.start();
    QTest::mouseClick(ui.disconnectBtn(), Qt::LeftButton);
    // Disconnect switches the buttons back at once, before the pending attempt has finished
    // ending.
    QCOMPARE(ui.buttonStates(), MainWindowTester::NoSession);
    // The wait on the server ends within about a second, the TCP connect included.
    QTRY_COMPARE_WITH_TIMEOUT(ui.statusLabel()->text(), QStringLiteral("Disconnected."), 3000);
    QVERIFY2(sinceDisconnect.elapsed() < 3000, qPrintable(QString::number(sinceDisconnect.elapsed())));
    // The next server and click come while the cancelled attempt may still be winding up.
    TestRfbServer server;
    MORVIX_REQUIRE_PEER(server.start(32, 24), "RFB test server");
    ui.portEdit()->setText(QString::number(server.port()));
    QTest::mouseClick(ui.connectBtn(), Qt::LeftButton);
    QCOMPARE(ui.buttonStates(), MainWindowTester::Connecting);
    QTRY_COMPARE_WITH_TIMEOUT(ui.buttonStates(), MainWindowTester::SessionOpen, 10000);
    QCOMPARE(ui.statusLabel()->text(), QStringLiteral("Connected."));
    // The new server sees exactly one client.
    QCOMPARE(server.totalClients(), 1);
}

// Disconnect, then Connect at once: the next session opens behind the end of the last
// one, and nothing of that end replaces its text.
void TestMainWindow::connectRightAfterDisconnect()
{
    TestRfbServer server;
    MORVIX_REQUIRE_PEER(server.start(32, 24), "RFB test server");
    MainWindow window;
    MainWindowTester ui(&window);
    QVERIFY(showAimedAt(window, server.port()));
    QTest::mouseClick(ui.connectBtn(), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(ui.buttonStates(), MainWindowTester::SessionOpen, 10000);

    QTest::mouseClick(ui.disconnectBtn(), Qt::LeftButton);
    // Connect is available straight after the Disconnect click.
    QVERIFY(ui.connectBtn()->isEnabled());
    QTest::mouseClick(ui.connectBtn(), Qt::LeftButton);
    // After the second click the window is connecting: Connect is off and Disconnect is on.
    QVERIFY(!ui.connectBtn()->isEnabled());
    QVERIFY(ui.disconnectBtn()->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(ui.sessionOpen(), 10000);
    // The server sees two clients over its life, the ended session and the new one.
    QTRY_COMPARE_WITH_TIMEOUT(server.totalClients(), 2, 5000);
    // A late status from the first session's end would arrive within these 300 ms and replace
    // "Connected."
    QTest::qWait(300);
    QCOMPARE(ui.statusLabel()->text(), QStringLiteral("Connected."));
    QCOMPARE(ui.buttonStates(), MainWindowTester::SessionOpen);
    // Only the new client remains.
    QCOMPARE(server.clientCount(), 1);
}

MORVIX_TEST_MAIN_WITH_HOME(TestMainWindow)
#include "tst_mainwindow.moc"
