// Local input on the view, through a real VncClient, as the RFB test server receives it.
#include "keysteps.h"
#include "quadrantimage.h"
#include "testenv.h"
#include "waituntil.h"
#include "testrfbserver.h"
#include "vncclient.h"
#include "vncview.h"

#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QWheelEvent>
#include <QtTest>

namespace {

using ServerKey = QPair<uint, bool>;
using ServerPointer = QList<int>; // x, y, mask

// One mouse event on the view.
struct MouseStep
{
    // Press, release or double click; pointer() sends any other type as a plain move to the view.
    QEvent::Type type;
    // The button pressed or released; a move ignores it and instead reports the buttons pointer()
    // has tracked as held.
    Qt::MouseButton button;
    // Position in view coordinates; with RemoteSize, (500, 350) maps to the remote (960, 540).
    QPoint pos;
    // Modifiers the event reports; the cases expect a modifier sent earlier but missing here to be
    // let go on the server before the pointer message.
    Qt::KeyboardModifiers modifiers = {};
};

// The view's geometry and the remote screen size match the worked example: the frame is
// drawn at 1000x562 from top 69.
const QSize RemoteSize(1920, 1080);
// 1920x1080 scaled by 1000/1920 comes to 1000x562.5, drawn 562 high; (700 - 562) / 2 puts the top
// row at 69 and the last drawn row at 630, so rows 0 to 68 and 631 to 699 are margin.
const QRect ViewGeometry(0, 0, 1000, 700);
// Sent straight through the facade after a sequence: once it has arrived, everything the
// view sent before it has arrived too (one connection, handled in order). No case expects
// it, so a message of the view is never taken for it; it lies on every remote screen used.
const ServerPointer Sentinel{7, 5, 0};

} // namespace

// Registered so the data columns of the cases can carry these lists through QFETCH.
Q_DECLARE_METATYPE(QList<MouseStep>)
Q_DECLARE_METATYPE(QList<ServerKey>)
Q_DECLARE_METATYPE(QList<ServerPointer>)

class TestVncViewInput : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void pointer_data();
    void pointer();
    void wheel_data();
    void wheel();
    void keys_data();
    void keys();
    void focusLossReleasesHeldKeys_data();
    void focusLossReleasesHeldKeys();
    void focusReturnLetsGoModifiersUp();
    void remoteScreenFillsTarget();
    void enlargedPictureMapsByDrawnPixel_data();
    void enlargedPictureMapsByDrawnPixel();
    void sessionEndBringsLogoBack();

private:
    // What the server recorded up to one sentinel: pointer messages as x, y and mask, key messages
    // as keysym and down flag, in arrival order.
    struct Received
    {
        QList<ServerPointer> pointer;
        QList<ServerKey> keys;
    };
    // Waits for the sentinel; returns what arrived before it and clears the record.
    Received settle();
    // Gives the server a screen of that size and waits until the view has painted it.
    bool showRemoteSize(const QSize &size);

    // Local RFB server that holds the remote screen and records the pointer and key messages it
    // receives, until clearEvents().
    TestRfbServer server;
    // Top-level window holding the view and, below it, the line edit that the focus cases move the
    // focus to.
    QWidget host;
    // Created in initTestCase and deleted in cleanupTestCase before the server stops; settle()
    // sends the sentinel through it.
    VncClient *client = nullptr;
    VncView *view = nullptr;
    // Second focusable widget, placed 5 pixels below the view so that clicks on it never land on
    // the view.
    QLineEdit *otherWidget = nullptr;
};

void TestVncViewInput::initTestCase()
{
    // Every case needs the server, started at RemoteSize with the password the client gives below.
    MORVIX_REQUIRE_PEER(server.start(RemoteSize.width(), RemoteSize.height(), "secret"), "RFB test server");

    // Keep the X pointer out of the window, so that no real motion mixes with ours.
    QCursor::setPos(1900, 1190);
    // 40 rows taller than the view, so that the 30-row line edit at row 705 fits inside the
    // window.
    host.setGeometry(0, 0, ViewGeometry.width(), ViewGeometry.height() + 40);
    view = new VncView(&host);
    view->setGeometry(ViewGeometry);
    otherWidget = new QLineEdit(&host);
    otherWidget->setGeometry(0, ViewGeometry.height() + 5, 200, 30);
    client = new VncClient(&host);
    // The view sends its input through the client, and paints each frame the client emits through
    // the connection below.
    view->setClient(client);
    connect(client, &VncClient::frameReady, view, &VncView::setFrame);

    host.show();
    // Without an active window the view could not hold the keyboard focus that the key cases need.
    host.activateWindow(); // no window manager under Xvfb hands out the focus
    QVERIFY(QTest::qWaitForWindowActive(&host));

    QSignalSpy connected(client, &VncClient::connected);
    client->connectToHost(QStringLiteral("127.0.0.1"), server.port(), QStringLiteral("secret"), 0);
    // Ten seconds for the handshake; a failure here stops every case from running.
    QVERIFY(connected.wait(10000));
    // Frames are paced, so a single change may be held back; keep the screen changing
    // until the view has painted one.
    int x = 0;
    int y = 0;
    // Varies the blue channel between 100 and 199, so that each fill is a new picture for the
    // server to send.
    int shade = 0;
    const bool shown = TestEnv::waitUntil(
        [&] {
            server.fill(qRgb(40, 90, 100 + shade++ % 100));
            QTest::qWait(30);
            // Used as the sign that a frame has arrived: the loop ends once the centre of the view
            // maps onto the remote screen.
            return view->mapToRemote(QPoint(500, 350), &x, &y);
        },
        10000);
    QVERIFY(shown);
}

void TestVncViewInput::init()
{
    // A case may leave another remote size behind; each case starts again from 1920x1080, the size
    // the expectations assume.
    QVERIFY(showRemoteSize(RemoteSize));
    view->setFocus();
    // The focus may arrive after an event loop pass, so it is polled rather than checked once.
    QTRY_VERIFY(view->hasFocus());
    // Lift whatever an earlier case left down, then start from a clean record.
    for (Qt::MouseButton button : {Qt::LeftButton, Qt::MiddleButton, Qt::RightButton}) {
        // Row 0 is above the frame, so these releases only clear what the view thinks is held;
        // init() sends them for all three buttons whether or not one is down.
        QMouseEvent event(QEvent::MouseButtonRelease, QPointF(0, 0), QPointF(0, 0), button, Qt::NoButton,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(view, &event);
    }
    // Throws away the messages the releases above may have sent and anything the previous case
    // left.
    settle();
}

void TestVncViewInput::cleanupTestCase()
{
    // Detached first, so that the view no longer refers to the client deleted on the next line.
    view->setClient(nullptr);
    delete client; // ends the session before the server goes
    client = nullptr;
    server.stop();
}

TestVncViewInput::Received TestVncViewInput::settle()
{
    // Sent through the client rather than the view; it follows on the same connection after
    // everything the view queued, so it arrives last.
    client->sendPointerMask(Sentinel[0], Sentinel[1], Sentinel[2]);
    const bool arrived = TestEnv::waitUntil(
        [&] {
            const auto events = server.pointerEvents();
            // Only the last recorded event counts, so the wait ends when the sentinel itself has
            // come in, not on an earlier message.
            return !events.isEmpty() && ServerPointer{events.last().x, events.last().y, events.last().mask} == Sentinel;
        },
        5000);
    Received received;
    if (!arrived)
        received.pointer.append({-1, -1, -1}); // fails any comparison
    const auto pointerEvents = server.pointerEvents();
    // i + 1 < size drops the final event, which is the sentinel once it has arrived; an empty
    // record copies nothing.
    for (qsizetype i = 0; i + 1 < pointerEvents.size(); ++i)
        received.pointer.append({pointerEvents.at(i).x, pointerEvents.at(i).y, pointerEvents.at(i).mask});
    // Keys are copied whole, since the sentinel is a pointer message.
    for (const TestRfbServer::KeyEvent &event : server.keyEvents())
        received.keys.append({event.keysym, event.down});
    // Cleared so that the next settle() returns only what follows this one.
    server.clearEvents();
    return received;
}

bool TestVncViewInput::showRemoteSize(const QSize &size)
{
    // Resizes only on a change, so a case at the current size gets no new screen.
    if (server.size() != size)
        server.resize(size.width(), size.height());
    // Bottom-right widget pixel of the rect the frame is drawn in at this size, e.g. (999, 630)
    // for 1920x1080 or (999, 699) for 250x175.
    const QPoint lastPixel = VncView::placement(size, view->size(), view->size()).bottomRight();
    return TestEnv::waitUntil(
        [&] {
            // Touches the screen so that an update reaches the view even when the size did not
            // change.
            server.setPixel(0, 0, qRgb(40, 90, 100)); // a paced-out update follows
            QTest::qWait(20);
            int x = 0;
            int y = 0;
            // True only once the view maps by the new size: for 1920x1080, (999, 630) must give
            // (1919, 1079).
            return view->mapToRemote(lastPixel, &x, &y) && QPoint(x, y) == QPoint(size.width() - 1, size.height() - 1);
        },
        10000);
}

void TestVncViewInput::pointer_data()
{
    QTest::addColumn<QSize>("remoteSize");
    QTest::addColumn<QList<KeyStep>>("keysBefore");
    QTest::addColumn<QList<MouseStep>>("steps");
    QTest::addColumn<QList<ServerPointer>>("expected");
    QTest::addColumn<QList<ServerKey>>("expectedKeys");

    // The centre maps to (960, 540); rows 40 and 650 lie in the margin above and below the frame.
    const QPoint centre(500, 350);
    const QPoint marginAbove(500, 40);
    const QPoint marginBelow(500, 650);
    // A press on the margin reaches no remote window: its moves and release carry no button.
    QTest::newRow("click on the margin sends nothing")
        << RemoteSize << QList<KeyStep>{}
        << QList<MouseStep>{{QEvent::MouseButtonPress, Qt::LeftButton, QPoint(992, 40)},
                            {QEvent::MouseMove, Qt::NoButton, QPoint(992, 42)},
                            {QEvent::MouseButtonRelease, Qt::LeftButton, QPoint(992, 42)}}
        << QList<ServerPointer>{} << QList<ServerKey>{};
    // The press on the margin is never sent, so the move into the frame goes out with mask 0; the
    // release and the move below the frame send nothing, and the move to row 360 maps to remote
    // row 560.
    QTest::newRow("press on the margin, then move into the frame")
        << RemoteSize << QList<KeyStep>{}
        << QList<MouseStep>{{QEvent::MouseButtonPress, Qt::LeftButton, marginAbove},
                            {QEvent::MouseMove, Qt::NoButton, centre},
                            {QEvent::MouseButtonRelease, Qt::LeftButton, marginBelow},
                            {QEvent::MouseMove, Qt::NoButton, marginBelow},
                            {QEvent::MouseMove, Qt::NoButton, QPoint(500, 360)}}
        << QList<ServerPointer>{{960, 540, 0}, {960, 560, 0}} << QList<ServerKey>{};
    // Outside the window too: the press grabs the mouse for the view.
    QTest::newRow("drag that ends outside the picture")
        << RemoteSize << QList<KeyStep>{} << QList<MouseStep>{{QEvent::MouseButtonPress, Qt::LeftButton, centre},
                            {QEvent::MouseMove, Qt::NoButton, marginBelow},
                            {QEvent::MouseMove, Qt::NoButton, QPoint(-30, -300)},
                            {QEvent::MouseMove, Qt::NoButton, QPoint(1400, 900)},
                            {QEvent::MouseButtonRelease, Qt::LeftButton, QPoint(1400, 900)},
                            {QEvent::MouseMove, Qt::NoButton, QPoint(1400, 900)}}
        << QList<ServerPointer>{{960, 540, 1}, {960, 1079, 1}, {0, 0, 1}, {1919, 1079, 1}, {1919, 1079, 0}}
        << QList<ServerKey>{};
    // The right press on the margin goes out at the nearest edge, (960, 0), with mask 1 | 4 = 5
    // because the left drag is still down; the releases then drop 1 and 4 in turn.
    QTest::newRow("second button pressed on the margin during a drag")
        << RemoteSize << QList<KeyStep>{} << QList<MouseStep>{{QEvent::MouseButtonPress, Qt::LeftButton, centre},
                            {QEvent::MouseButtonPress, Qt::RightButton, marginAbove},
                            {QEvent::MouseButtonRelease, Qt::LeftButton, marginAbove},
                            {QEvent::MouseButtonRelease, Qt::RightButton, marginAbove}}
        << QList<ServerPointer>{{960, 540, 1}, {960, 0, 5}, {960, 0, 4}, {960, 0, 0}} << QList<ServerKey>{};
    // The double-click event is sent to the server as a second press, so the server sees press,
    // release, press, release.
    QTest::newRow("double click is two presses")
        << RemoteSize << QList<KeyStep>{} << QList<MouseStep>{{QEvent::MouseButtonPress, Qt::LeftButton, centre},
                            {QEvent::MouseButtonRelease, Qt::LeftButton, centre},
                            {QEvent::MouseButtonDblClick, Qt::LeftButton, centre},
                            {QEvent::MouseButtonRelease, Qt::LeftButton, centre}}
        << QList<ServerPointer>{{960, 540, 1}, {960, 540, 0}, {960, 540, 1}, {960, 540, 0}} << QList<ServerKey>{};
    // (0, 69) is the frame's top-left and (999, 630) its bottom-right, so they map to (0, 0) and
    // (1919, 1079); right is mask 4, right with middle is 4 | 2 = 6, then each release drops its
    // bit.
    QTest::newRow("every message carries all buttons")
        << RemoteSize << QList<KeyStep>{} << QList<MouseStep>{{QEvent::MouseButtonPress, Qt::RightButton, QPoint(0, 69)},
                            {QEvent::MouseButtonPress, Qt::MiddleButton, QPoint(999, 630)},
                            {QEvent::MouseButtonRelease, Qt::RightButton, QPoint(999, 630)},
                            {QEvent::MouseButtonRelease, Qt::MiddleButton, QPoint(999, 630)}}
        << QList<ServerPointer>{{0, 0, 4}, {1919, 1079, 6}, {1919, 1079, 2}, {1919, 1079, 0}} << QList<ServerKey>{};
    // Drawn four times its size, widget pixels 0 to 3 show frame pixel 0, 4 to 7 pixel 1.
    QTest::newRow("enlarged picture, the pixel drawn under the pointer")
        << QSize(250, 175) << QList<KeyStep>{}
        << QList<MouseStep>{{QEvent::MouseButtonPress, Qt::LeftButton, QPoint(3, 3)},
                            {QEvent::MouseMove, Qt::NoButton, QPoint(4, 7)},
                            {QEvent::MouseMove, Qt::NoButton, QPoint(502, 351)},
                            {QEvent::MouseButtonRelease, Qt::LeftButton, QPoint(999, 699)}}
        << QList<ServerPointer>{{0, 0, 1}, {1, 1, 1}, {125, 87, 1}, {249, 174, 0}} << QList<ServerKey>{};
    // The window manager took Alt+Tab and the release of Alt with it; the click says Alt is up.
    QTest::newRow("Alt lost to the window manager is let go before a click")
        << RemoteSize << QList<KeyStep>{press(Qt::Key_Alt, ScanAlt)}
        << QList<MouseStep>{{QEvent::MouseButtonPress, Qt::LeftButton, centre},
                            {QEvent::MouseButtonRelease, Qt::LeftButton, centre}}
        << QList<ServerPointer>{{960, 540, 1}, {960, 540, 0}}
        << QList<ServerKey>{{0xffe9, true}, {0xffe9, false}};
    // Shift stays down through the click because both events report ShiftModifier; the move that
    // reports no modifier lets Shift go.
    QTest::newRow("Shift held through a click stays down")
        << RemoteSize << QList<KeyStep>{press(Qt::Key_Shift, ScanShift)}
        << QList<MouseStep>{{QEvent::MouseButtonPress, Qt::LeftButton, centre, Qt::ShiftModifier},
                            {QEvent::MouseButtonRelease, Qt::LeftButton, centre, Qt::ShiftModifier},
                            {QEvent::MouseMove, Qt::NoButton, QPoint(500, 360), Qt::NoModifier}}
        << QList<ServerPointer>{{960, 540, 1}, {960, 540, 0}, {960, 560, 0}}
        << QList<ServerKey>{{0xffe1, true}, {0xffe1, false}};
}

void TestVncViewInput::pointer()
{
    QFETCH(QSize, remoteSize);
    QFETCH(QList<KeyStep>, keysBefore);
    QFETCH(QList<MouseStep>, steps);
    QFETCH(QList<ServerPointer>, expected);
    QFETCH(QList<ServerKey>, expectedKeys);

    // Rows with another remote size wait until the view maps by that size before anything is sent.
    QVERIFY(showRemoteSize(remoteSize));
    // Clears the setPixel updates and anything else from the resize, so that only this row's
    // messages remain.
    settle();
    // Keys sent first, so the pointer steps can show how the view treats a modifier the keyboard
    // still has down.
    sendKeySteps(view, keysBefore);
    // Buttons held so far, so that synthetic moves report them as a real drag would.
    Qt::MouseButtons held;
    for (const MouseStep &step : steps) {
        switch (step.type) {
        case QEvent::MouseButtonPress:
            QTest::mousePress(view, step.button, step.modifiers, step.pos);
            held |= step.button;
            break;
        case QEvent::MouseButtonDblClick:
            QTest::mouseDClick(view, step.button, step.modifiers, step.pos);
            // A double click counts as a press of its button.
            held |= step.button;
            break;
        case QEvent::MouseButtonRelease:
            QTest::mouseRelease(view, step.button, step.modifiers, step.pos);
            held &= ~step.button;
            break;
        default: {
            // QTest moves the real X pointer for a move without buttons; sent here instead,
            // no motion of the pointer mixes in later.
            QMouseEvent move(QEvent::MouseMove, step.pos, view->mapToGlobal(step.pos), Qt::NoButton, held,
                             step.modifiers);
            // Sent directly, so the event does not go through the window system.
            QCoreApplication::sendEvent(view, &move);
            break;
        }
        }
    }
    // The keys come from keysBefore and whatever the view sends around the pointer steps.
    const Received received = settle();
    QCOMPARE(received.pointer, expected);
    QCOMPARE(received.keys, expectedKeys);
}

void TestVncViewInput::wheel_data()
{
    QTest::addColumn<QPoint>("pos");
    QTest::addColumn<QPoint>("angleDelta");
    QTest::addColumn<QPoint>("pixelDelta");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("clicks"); // > 0 up, < 0 down

    const QPoint centre(500, 350);
    // One notch of 120 units is one click up.
    QTest::newRow("one notch up") << centre << QPoint(0, 120) << QPoint() << true << 1;
    QTest::newRow("two notches down") << centre << QPoint(0, -240) << QPoint() << true << -2;
    // Less than a notch still makes one click.
    QTest::newRow("half a notch is a click") << centre << QPoint(0, 60) << QPoint() << true << 1;
    // With no angle delta, the direction of the pixel delta gives one click.
    QTest::newRow("pixel delta only") << centre << QPoint() << QPoint(0, 7) << true << 1;
    // A horizontal delta makes no click.
    QTest::newRow("horizontal scroll") << centre << QPoint(120, 0) << QPoint(15, 0) << true << 0;
    // Row 40 is above the frame: the view must leave the event unaccepted.
    QTest::newRow("on the margin goes to the parent") << QPoint(500, 40) << QPoint(0, 120) << QPoint() << false << 0;
}

void TestVncViewInput::wheel()
{
    QFETCH(QPoint, pos);
    QFETCH(QPoint, angleDelta);
    QFETCH(QPoint, pixelDelta);
    QFETCH(bool, accepted);
    QFETCH(int, clicks);

    // QWheelEvent takes the pixel delta before the angle delta.
    QWheelEvent event(pos, view->mapToGlobal(pos), pixelDelta, angleDelta, Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    // Sent straight to the view, so its accepted flag can be checked afterwards.
    QCoreApplication::sendEvent(view, &event); // an ignored event goes on to the host
    QCOMPARE(event.isAccepted(), accepted);

    QList<ServerPointer> expected;
    // Wheel directions are button bits on the server; when clicks is zero the loop does not run,
    // so the mask is unused.
    const int mask = clicks > 0 ? VncClient::WheelUp : VncClient::WheelDown;
    for (int i = 0; i < qAbs(clicks); ++i)
        expected << ServerPointer{960, 540, mask} << ServerPointer{960, 540, 0};
    QCOMPARE(settle().pointer, expected);
}

void TestVncViewInput::keys_data()
{
    QTest::addColumn<QList<KeyStep>>("steps");
    QTest::addColumn<QList<ServerKey>>("expected");

    // Code points U+20AC and U+E4, one beyond Latin-1 and one inside it.
    const QString euro(QChar(0x20ac));
    const QString aUmlaut(QChar(0xe4));
    // The keysym follows the text's case: Shift+A sends 0x41, between Shift's press and release.
    QTest::newRow("Shift+A sends a capital A")
        << QList<KeyStep>{press(Qt::Key_Shift, ScanShift), press(Qt::Key_A, ScanA, "A", Qt::ShiftModifier),
                          release(Qt::Key_A, ScanA, "A", Qt::ShiftModifier), release(Qt::Key_Shift, ScanShift)}
        << QList<ServerKey>{{0xffe1, true}, {0x41, true}, {0x41, false}, {0xffe1, false}};
    // Caps Lock goes to the server like any key, and the letter keysym follows the text, 'A' while
    // it is on and 'a' after it is off.
    QTest::newRow("Caps Lock travels and gives capitals")
        << QList<KeyStep>{press(Qt::Key_CapsLock, ScanCapsLock), release(Qt::Key_CapsLock, ScanCapsLock),
                          press(Qt::Key_A, ScanA, "A"), release(Qt::Key_A, ScanA, "A"),
                          press(Qt::Key_CapsLock, ScanCapsLock), release(Qt::Key_CapsLock, ScanCapsLock),
                          press(Qt::Key_A, ScanA, "a"), release(Qt::Key_A, ScanA, "a")}
        << QList<ServerKey>{{0xffe5, true}, {0xffe5, false}, {0x41, true},  {0x41, false},
                            {0xffe5, true}, {0xffe5, false}, {0x61, true}, {0x61, false}};
    // The release lifts 0x41, the keysym its press sent, though its text is now 'a'.
    QTest::newRow("Shift let go first, the capital is released")
        << QList<KeyStep>{press(Qt::Key_Shift, ScanShift), press(Qt::Key_A, ScanA, "A", Qt::ShiftModifier),
                          release(Qt::Key_Shift, ScanShift), release(Qt::Key_A, ScanA, "a")}
        << QList<ServerKey>{{0xffe1, true}, {0x41, true}, {0xffe1, false}, {0x41, false}};
    // The text is a control character, so the keysym comes from the key: 0x63, a lowercase c.
    QTest::newRow("Control+C")
        << QList<KeyStep>{press(Qt::Key_Control, ScanControl), press(Qt::Key_C, ScanC, "\x03", Qt::ControlModifier),
                          release(Qt::Key_C, ScanC, "\x03", Qt::ControlModifier),
                          release(Qt::Key_Control, ScanControl)}
        << QList<ServerKey>{{0xffe3, true}, {0x63, true}, {0x63, false}, {0xffe3, false}};
    // Beyond Latin-1 the keysym is 0x01000000 plus the code point, so U+20AC goes as 0x010020ac,
    // while U+E4 goes as 0xe4.
    QTest::newRow("typed text beyond ASCII is pressed and released")
        << QList<KeyStep>{press(Qt::Key_H, ScanH, "h"), release(Qt::Key_H, ScanH, "h"),
                          press(Qt::Key_Adiaeresis, ScanQuote, aUmlaut), release(Qt::Key_Adiaeresis, ScanQuote, aUmlaut),
                          press(0x20ac, ScanE, euro), release(0x20ac, ScanE, euro)}
        << QList<ServerKey>{{0x68, true},  {0x68, false},       {0xe4, true},
                            {0xe4, false}, {0x010020ac, true}, {0x010020ac, false}};
    // On a Turkish layout the I key types the dotless i, which Qt reports as Key_I.
    const QString dotlessI(QChar(0x131));
    const QString longS(QChar(0x17f));
    QTest::newRow("letters beyond Latin-1 on Latin letter keys")
        << QList<KeyStep>{press(Qt::Key_I, ScanI, dotlessI), release(Qt::Key_I, ScanI, dotlessI),
                          press(Qt::Key_S, ScanS, longS), release(Qt::Key_S, ScanS, longS)}
        << QList<ServerKey>{{0x01000131, true}, {0x01000131, false}, {0x0100017f, true}, {0x0100017f, false}};
    // With Control the text is a control character; Shift and Caps Lock still give the case.
    const Qt::KeyboardModifiers controlShift = Qt::ControlModifier | Qt::ShiftModifier;
    // ShiftModifier makes the T capital, 0x54, though the text is the control character 0x14.
    QTest::newRow("Control+Shift+T sends a capital")
        << QList<KeyStep>{press(Qt::Key_Control, ScanControl), press(Qt::Key_Shift, ScanShift, {}, Qt::ControlModifier),
                          press(Qt::Key_T, ScanT, "\x14", controlShift), release(Qt::Key_T, ScanT, "\x14", controlShift),
                          release(Qt::Key_Shift, ScanShift, {}, controlShift),
                          release(Qt::Key_Control, ScanControl, {}, Qt::ControlModifier)}
        << QList<ServerKey>{{0xffe3, true}, {0xffe1, true}, {0x54, true},
                            {0x54, false},  {0xffe1, false}, {0xffe3, false}};
    // Under Caps Lock the Control+C press sends 0x43; after the second tap turns Caps Lock off, a
    // plain 'a' sends 0x61.
    QTest::newRow("Control+C under Caps Lock sends a capital")
        << (tap(Qt::Key_CapsLock, ScanCapsLock)
            + QList<KeyStep>{press(Qt::Key_Control, ScanControl),
                             press(Qt::Key_C, ScanC, "\x03", Qt::ControlModifier),
                             release(Qt::Key_C, ScanC, "\x03", Qt::ControlModifier),
                             release(Qt::Key_Control, ScanControl, {}, Qt::ControlModifier)}
            + tap(Qt::Key_CapsLock, ScanCapsLock) + tap(Qt::Key_A, ScanA, "a"))
        << QList<ServerKey>{{0xffe5, true}, {0xffe5, false}, {0xffe3, true}, {0x43, true},
                            {0x43, false},  {0xffe3, false}, {0xffe5, true}, {0xffe5, false},
                            {0x61, true},   {0x61, false}};
    // Both Shifts held, one let go: the other still holds Shift on the server. The
    // modifiers are the state before each event, as X11 gives them.
    const Qt::KeyboardModifiers shift = Qt::ShiftModifier;
    // Each step carries its own keysym, so the server sees the left and right Shift keysyms
    // separately, and the release of one leaves the other down.
    QTest::newRow("two Shifts, each held on its own")
        << QList<KeyStep>{withKeysym(press(Qt::Key_Shift, ScanShift), 0xffe1),
                          withKeysym(press(Qt::Key_Shift, ScanShiftRight, {}, shift), 0xffe2),
                          withKeysym(release(Qt::Key_Shift, ScanShiftRight, {}, shift), 0xffe2),
                          withKeysym(press(Qt::Key_A, ScanA, "A", shift), 'A'),
                          withKeysym(release(Qt::Key_A, ScanA, "A", shift), 'A'),
                          withKeysym(release(Qt::Key_Shift, ScanShift, {}, shift), 0xffe1)}
        << QList<ServerKey>{{0xffe1, true}, {0xffe2, true}, {0xffe2, false},
                            {0x41, true},   {0x41, false},  {0xffe1, false}};
    // The right-hand keys keep their own keysyms, 0xffe4 and 0xffea, pressed and released in that
    // order.
    QTest::newRow("right-hand Control and Alt")
        << QList<KeyStep>{withKeysym(press(Qt::Key_Control, ScanControlRight), 0xffe4),
                          withKeysym(press(Qt::Key_Alt, ScanAltRight, {}, Qt::ControlModifier), 0xffea),
                          withKeysym(release(Qt::Key_Alt, ScanAltRight, {}, Qt::ControlModifier | Qt::AltModifier),
                                     0xffea),
                          withKeysym(release(Qt::Key_Control, ScanControlRight, {}, Qt::ControlModifier), 0xffe4)}
        << QList<ServerKey>{{0xffe4, true}, {0xffea, true}, {0xffea, false}, {0xffe4, false}};
    // The mirror of the two-Shifts row: the left Shift's release does not lift the right one.
    QTest::newRow("left Shift let go while the right one is held")
        << QList<KeyStep>{withKeysym(press(Qt::Key_Shift, ScanShiftRight), 0xffe2),
                          withKeysym(press(Qt::Key_Shift, ScanShift, {}, shift), 0xffe1),
                          withKeysym(release(Qt::Key_Shift, ScanShift, {}, shift), 0xffe1),
                          withKeysym(release(Qt::Key_Shift, ScanShiftRight, {}, shift), 0xffe2)}
        << QList<ServerKey>{{0xffe2, true}, {0xffe1, true}, {0xffe1, false}, {0xffe2, false}};
    // The window manager takes Alt+Tab and Alt's release; the next key says Alt is up.
    QTest::newRow("Alt lost to the window manager is let go before the next key")
        << (QList<KeyStep>{press(Qt::Key_Alt, ScanAlt)} + tap(Qt::Key_X, ScanX, "x"))
        << QList<ServerKey>{{0xffe9, true}, {0xffe9, false}, {0x78, true}, {0x78, false}};
    // Control and then Shift were lost; before x goes down, both are let go, Shift first, the
    // reverse of their presses.
    QTest::newRow("lost modifiers are let go latest first")
        << (QList<KeyStep>{press(Qt::Key_Control, ScanControl), press(Qt::Key_Shift, ScanShift, {}, Qt::ControlModifier)}
            + tap(Qt::Key_X, ScanX, "x"))
        << QList<ServerKey>{{0xffe3, true}, {0xffe1, true}, {0xffe1, false},
                            {0xffe3, false}, {0x78, true},  {0x78, false}};
    // Control's press reports no Alt, so Alt is let go before Control goes down; Control then
    // stays down through the Tab press, whose modifiers hold it.
    QTest::newRow("Alt lost, Control held through Control+Tab")
        << QList<KeyStep>{press(Qt::Key_Alt, ScanAlt), press(Qt::Key_Control, ScanControl),
                          press(Qt::Key_Tab, ScanTab, "\t", Qt::ControlModifier),
                          release(Qt::Key_Tab, ScanTab, "\t", Qt::ControlModifier),
                          release(Qt::Key_Control, ScanControl, {}, Qt::ControlModifier)}
        << QList<ServerKey>{{0xffe9, true},  {0xffe9, false}, {0xffe3, true},
                            {0xff09, true}, {0xff09, false}, {0xffe3, false}};
    // AltGr+E types the euro sign; AltGr let go first makes the release an e.
    QTest::newRow("release lifts the keysym its press sent")
        << QList<KeyStep>{press(Qt::Key_AltGr, ScanAltGr), press(0x20ac, ScanE, euro),
                          release(Qt::Key_AltGr, ScanAltGr), release(Qt::Key_E, ScanE, "e")}
        << QList<ServerKey>{{0x010020ac, true}, {0x010020ac, false}};
    // X11 reports a repeat as a release and a press, other systems as a press alone.
    QTest::newRow("held key repeats as presses, one release")
        << QList<KeyStep>{press(Qt::Key_A, ScanA, "a"), repeated(release(Qt::Key_A, ScanA, "a")),
                          repeated(press(Qt::Key_A, ScanA, "a")), repeated(release(Qt::Key_A, ScanA, "a")),
                          repeated(press(Qt::Key_A, ScanA, "a")), release(Qt::Key_A, ScanA, "a")}
        << QList<ServerKey>{{0x61, true}, {0x61, true}, {0x61, true}, {0x61, false}};
    // Here a repeat is a press alone: each one is sent as a press, and the one release lifts the
    // key.
    QTest::newRow("held Backspace repeats")
        << QList<KeyStep>{press(Qt::Key_Backspace, ScanBackspace, "\b"),
                          repeated(press(Qt::Key_Backspace, ScanBackspace, "\b")),
                          repeated(press(Qt::Key_Backspace, ScanBackspace, "\b")),
                          release(Qt::Key_Backspace, ScanBackspace, "\b")}
        << QList<ServerKey>{{0xff08, true}, {0xff08, true}, {0xff08, true}, {0xff08, false}};
    // Tab is sent to the server and does not move the focus; Backtab goes as the Tab keysym 0xff09
    // while Shift is down.
    QTest::newRow("Tab and Shift+Tab reach the server")
        << QList<KeyStep>{press(Qt::Key_Tab, ScanTab, "\t"), release(Qt::Key_Tab, ScanTab, "\t"),
                          press(Qt::Key_Shift, ScanShift),
                          press(Qt::Key_Backtab, ScanTab, QString(), Qt::ShiftModifier),
                          release(Qt::Key_Backtab, ScanTab, QString(), Qt::ShiftModifier),
                          release(Qt::Key_Shift, ScanShift)}
        << QList<ServerKey>{{0xff09, true},  {0xff09, false}, {0xffe1, true},
                            {0xff09, true}, {0xff09, false}, {0xffe1, false}};
    QTest::newRow("Control+Tab reaches the server")
        << QList<KeyStep>{press(Qt::Key_Control, ScanControl), press(Qt::Key_Tab, ScanTab, "\t", Qt::ControlModifier),
                          release(Qt::Key_Tab, ScanTab, "\t", Qt::ControlModifier),
                          release(Qt::Key_Control, ScanControl)}
        << QList<ServerKey>{{0xffe3, true}, {0xff09, true}, {0xff09, false}, {0xffe3, false}};
    // Builds one tap per key with made-up scan codes that start at 67 and rise by one; each tap
    // expects its keysym down and then up.
    QList<KeyStep> functionAndLockKeys;
    QList<ServerKey> functionAndLockKeysyms;
    const QList<QPair<Qt::Key, uint>> keys = {
        {Qt::Key_F1, 0xffbe},         {Qt::Key_F5, 0xffc2},    {Qt::Key_F12, 0xffc9},
        {Qt::Key_NumLock, 0xff7f},    {Qt::Key_Pause, 0xff13}, {Qt::Key_Print, 0xff61},
        {Qt::Key_ScrollLock, 0xff14}, {Qt::Key_Menu, 0xff67},
    };
    quint32 scan = 67;
    for (const auto &key : keys) {
        functionAndLockKeys << tap(key.first, scan);
        functionAndLockKeysyms << ServerKey{key.second, true} << ServerKey{key.second, false};
        ++scan;
    }
    QTest::newRow("function and lock keys") << functionAndLockKeys << functionAndLockKeysyms;
    // F13 has no keysym, so the row expects no key message at all.
    QTest::newRow("key without keysym sends nothing")
        << QList<KeyStep>{press(Qt::Key_F13, 191), release(Qt::Key_F13, 191)} << QList<ServerKey>{};
}

void TestVncViewInput::keys()
{
    QFETCH(QList<KeyStep>, steps);
    QFETCH(QList<ServerKey>, expected);

    sendKeySteps(view, steps);
    // Still focused, so the Tab rows did not move the focus away from the view.
    QVERIFY(view->hasFocus());
    QCOMPARE(settle().keys, expected);
}

void TestVncViewInput::focusLossReleasesHeldKeys_data()
{
    QTest::addColumn<QList<KeyStep>>("steps");
    QTest::addColumn<QList<ServerKey>>("expected");

    // Keys still held are let go in reverse order of their presses: the ~ (0x7e) first, then
    // Shift.
    QTest::newRow("Shift and a grave down")
        << QList<KeyStep>{press(Qt::Key_Shift, ScanShift), press(Qt::Key_AsciiTilde, ScanGrave, "~", Qt::ShiftModifier)}
        << QList<ServerKey>{{0xffe1, true}, {0x7e, true}, {0x7e, false}, {0xffe1, false}};
    // The repeated press adds a second press; the focus loss sends one release.
    QTest::newRow("a key repeating")
        << QList<KeyStep>{press(Qt::Key_A, ScanA, "a"), repeated(release(Qt::Key_A, ScanA, "a")),
                          repeated(press(Qt::Key_A, ScanA, "a"))}
        << QList<ServerKey>{{0x61, true}, {0x61, true}, {0x61, false}};
}

void TestVncViewInput::focusLossReleasesHeldKeys()
{
    QFETCH(QList<KeyStep>, steps);
    QFETCH(QList<ServerKey>, expected);

    view->grabKeyboard(); // as the main window does on connect
    sendKeySteps(view, steps);
    // Clicking the line edit takes the focus; the view must then give up its grab and let go of
    // every key it has down.
    QTest::mouseClick(otherWidget, Qt::LeftButton);
    QTRY_VERIFY(otherWidget->hasFocus());
    QVERIFY(!view->hasFocus());
    QCOMPARE(QWidget::keyboardGrabber(), nullptr);
    QCOMPARE(settle().keys, expected);
}

// Keys held for the view while another widget had the focus; when the view gets it, the
// keyboard (Xvfb's, with nothing held) says Shift is up.
void TestVncViewInput::focusReturnLetsGoModifiersUp()
{
    otherWidget->setFocus();
    QTRY_VERIFY(otherWidget->hasFocus());
    // Grabbed so that the Shift press reaches the view even though the line edit has the focus.
    view->grabKeyboard();
    sendKeySteps(view, {press(Qt::Key_Shift, ScanShift)});
    // The focus comes back as a window manager's activation gives it (no Xvfb here has
    // one); a click would send a pointer event, which lets the modifiers go by itself.
    view->setFocus(Qt::ActiveWindowFocusReason);
    QTRY_VERIFY(view->hasFocus());
    // Given up again, so that later cases start with no grab.
    view->releaseKeyboard();
    QCOMPARE(settle().keys, (QList<ServerKey>{{0xffe1, true}, {0xffe1, false}}));
}

void TestVncViewInput::remoteScreenFillsTarget()
{
    // Each quarter of the remote screen gets its own colour, so a wrong placement shows in the
    // samples.
    server.setImage(TestEnv::quadrantImage(RemoteSize));
    // The worked example's drawn rect, 1000x562 from row 69.
    const QRect target(0, 69, 1000, 562);
    const QList<QPoint> samples = TestEnv::quadrantSamples(target);
    QImage shot;
    const bool shown = TestEnv::waitUntil(
        [&] {
            // Touch the screen unchanged, so that a paced-out part of the update follows.
            server.setPixel(0, 0, TestEnv::QuadrantColours[0]);
            QTest::qWait(20);
            // Converted to RGB32, so that pixel() compares the same way as with the expected
            // colours.
            shot = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
            for (int i = 0; i < samples.size(); ++i) {
                if (shot.pixel(samples.at(i)) != TestEnv::QuadrantColours[i])
                    return false;
            }
            return true;
        },
        10000);
    QVERIFY2(shown, "the remote quadrants never showed in their quarters of the target");
    // At four columns, the row just above the rect and the row just below it must be black margin,
    // and the rect's first and last rows must not be.
    for (int x : {0, 250, 750, 999}) {
        QCOMPARE(shot.pixel(x, target.top() - 1), qRgb(0, 0, 0));
        QVERIFY(shot.pixel(x, target.top()) != qRgb(0, 0, 0));
        QVERIFY(shot.pixel(x, target.bottom()) != qRgb(0, 0, 0));
        QCOMPARE(shot.pixel(x, target.bottom() + 1), qRgb(0, 0, 0));
    }
}

void TestVncViewInput::enlargedPictureMapsByDrawnPixel_data()
{
    QTest::addColumn<QSize>("remoteSize");
    // In the 1000x700 view: drawn 998x700 (2.692 high), 901x700 (1.502), 986x700 (1.333 high),
    // each with a margin, so that no position is the origin, which QTest takes for the centre.
    QTest::newRow("2.692") << QSize(371, 260);
    QTest::newRow("1.5") << QSize(600, 466);
    QTest::newRow("1.333") << QSize(740, 525);
}

// Odd columns are red, odd rows green: a drawn colour tells which frame pixel makes it up
// (the one of more weight in the smooth scaling's blend), and a neighbour has the other
// parity. Clicks along the picture's diagonal go to the server; each must land on the
// pixel drawn under it.
void TestVncViewInput::enlargedPictureMapsByDrawnPixel()
{
    QFETCH(QSize, remoteSize);

    QVERIFY(showRemoteSize(remoteSize));
    // Red marks odd columns and green odd rows; blue at 128 keeps every pattern colour off black.
    auto colourAt = [](int x, int y) { return qRgb(x % 2 ? 255 : 0, y % 2 ? 255 : 0, 128); };
    QImage pattern(remoteSize, QImage::Format_RGB32);
    for (int y = 0; y < remoteSize.height(); ++y) {
        for (int x = 0; x < remoteSize.width(); ++x)
            pattern.setPixel(x, y, colourAt(x, y));
    }
    server.setImage(pattern);
    // The rect the view draws this size in, the same placement showRemoteSize() checked against.
    const QRect target = VncView::placement(remoteSize, view->size(), view->size());
    const int lastX = remoteSize.width() - 1;
    const int lastY = remoteSize.height() - 1;
    QImage shot;
    const bool shown = TestEnv::waitUntil(
        [&] {
            server.setPixel(0, 0, colourAt(0, 0)); // a paced-out part of the update follows
            QTest::qWait(20);
            shot = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
            // Waits until both corners show their frame pixels and the centre is no longer black.
            return shot.pixel(target.topLeft()) == colourAt(0, 0)
                && shot.pixel(target.bottomRight()) == colourAt(lastX, lastY)
                && shot.pixel(target.center()) != qRgb(0, 0, 0);
        },
        10000);
    QVERIFY2(shown, "the pattern was never drawn");
    // Clears the updates from the polling loop above.
    settle();

    QList<QPoint> positions;
    // 111 clicks down the diagonal from the top-left and 11 up to the bottom-right; each margin
    // keeps every position off the view's origin.
    for (int i = 0; i < 111; ++i)
        positions.append(target.topLeft() + QPoint(i, i));
    for (int i = 10; i >= 0; --i)
        positions.append(target.bottomRight() - QPoint(i, i));
    for (const QPoint &pos : positions)
        QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, pos);
    const QList<ServerPointer> received = settle().pointer;
    // Each mouseClick sends a press and a release, so the press for position i is at index 2 * i.
    QCOMPARE(received.size(), 2 * positions.size());

    // A channel far from both parities blends two pixels almost evenly: either may be meant.
    auto parityShown = [](int channel) { return qAbs(channel - 128) < 24 ? -1 : channel > 128 ? 1 : 0; };
    QStringList wrong;
    QPoint previous(-1, -1);
    for (qsizetype i = 0; i < positions.size(); ++i) {
        const ServerPointer press = received.at(2 * i);
        const QPoint pos = positions.at(i);
        const QPoint sent(press[0], press[1]);
        const QRgb drawn = shot.pixel(pos);
        // Red gives the column's parity, green the row's.
        const int shownX = parityShown(qRed(drawn));
        const int shownY = parityShown(qGreen(drawn));
        // Along the diagonal each step moves at most one frame pixel on.
        const bool inStep = i == 0 || i == 111
            || (sent.x() - previous.x() >= 0 && sent.x() - previous.x() <= 1 && sent.y() - previous.y() >= 0
                && sent.y() - previous.y() <= 1);
        // A parity that can be told must match the sent pixel, and the sent pixel must move on by
        // 0 or 1 in each axis.
        if ((shownX >= 0 && shownX != sent.x() % 2) || (shownY >= 0 && shownY != sent.y() % 2) || !inStep)
            wrong.append(QStringLiteral("(%1,%2) drew %3 sent (%4,%5)")
                             .arg(pos.x()).arg(pos.y()).arg(drawn & 0xffffff, 6, 16, QLatin1Char('0'))
                             .arg(sent.x()).arg(sent.y()));
        previous = sent;
    }
    // The first click is at the rect's top-left and must map to (0, 0); the last, at its
    // bottom-right, must map to the remote screen's last pixel.
    QCOMPARE(QPoint(received.first()[0], received.first()[1]), QPoint(0, 0));
    QCOMPARE(QPoint(received.last()[0], received.last()[1]), QPoint(lastX, lastY));
    // The failure message lists at most eight of the wrong positions.
    QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("%1 of %2 positions: ").arg(wrong.size()).arg(positions.size())
                                         + wrong.mid(0, 8).join(QStringLiteral("; "))));
}

void TestVncViewInput::sessionEndBringsLogoBack()
{
    // A view with no client at the same size shows what an idle view paints, the reference for the
    // session end.
    VncView idle;
    idle.resize(ViewGeometry.size());
    const QImage logoShot = idle.grab().toImage();

    QSignalSpy disconnected(client, &VncClient::disconnected);
    // Disconnecting here leaves the session ended for any case that runs after this one.
    client->disconnectFromHost();
    QVERIFY(disconnected.wait(10000));
    // Polled, because the repaint follows the signal later in the event loop.
    QTRY_COMPARE(view->grab().toImage(), logoShot);
    int x = 0;
    int y = 0;
    // With the session over, no point on the view maps to a remote screen.
    QVERIFY(!view->mapToRemote(QPoint(500, 350), &x, &y));

    // With no session Tab is the focus chain's again, both ways.
    QVERIFY(view->hasFocus());
    // Sent to the window, so that Tab takes the normal focus path instead of going straight to the
    // view.
    QTest::keyClick(host.windowHandle(), Qt::Key_Tab);
    QTRY_VERIFY(otherWidget->hasFocus());
    QTest::keyClick(host.windowHandle(), Qt::Key_Tab, Qt::ShiftModifier);
    QTRY_VERIFY(view->hasFocus());
}

QTEST_MAIN(TestVncViewInput)
#include "tst_vncviewinput.moc"
