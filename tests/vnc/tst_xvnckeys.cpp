// Keys typed into the view, as an X client on TigerVNC's Xvnc receives them: the server
// types the keysyms it is given, so what arrives shows what the user would see there.
#include "keysteps.h"
#include "testenv.h"
#include "waituntil.h"
#include "vncclient.h"
#include "vncview.h"
#include "xvncserver.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QtTest>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace {

// Keys that leave no text of their own; their effect shows in the keys around them.
const QStringList Modifiers = {QStringLiteral("Shift_L"), QStringLiteral("Shift_R"), QStringLiteral("Caps_Lock")};

// What xev saw typed: each key press as the text it gave, or as its keysym name in angle
// brackets when it gave none; modifiers leave nothing.
QString typedText(const QByteArray &xevOutput)
{
    static const QRegularExpression keysym(QStringLiteral("\\(keysym 0x[0-9a-f]+, ([^)]+)\\)"));
    static const QRegularExpression bytes(QStringLiteral("XmbLookupString gives \\d+ bytes: (?:\\(([0-9a-f ]+)\\))?"));
    QString text;
    for (const QString &block : QString::fromUtf8(xevOutput).split(QStringLiteral("\n\n"))) {
        if (!block.trimmed().startsWith(QStringLiteral("KeyPress event")))
            continue;
        const QString name = keysym.match(block).captured(1);
        const QByteArray hex = bytes.match(block).captured(1).remove(QLatin1Char(' ')).toLatin1();
        const QString typed = QString::fromUtf8(QByteArray::fromHex(hex));
        if (!typed.isEmpty())
            text += typed;
        else if (!Modifiers.contains(name))
            text += QLatin1Char('<') + name + QLatin1Char('>');
    }
    return text;
}

// What xev saw pressed, one line per key press, key release or button press: the key's
// keysym name (or "button") and the modifier state the X server gave the event.
QStringList pressesWithState(const QByteArray &xevOutput)
{
    static const QRegularExpression keysym(QStringLiteral("\\(keysym 0x[0-9a-f]+, ([^)]+)\\)"));
    static const QRegularExpression state(QStringLiteral("state (0x[0-9a-f]+)"));
    QStringList events;
    for (const QString &block : QString::fromUtf8(xevOutput).split(QStringLiteral("\n\n"))) {
        const QString kind = block.trimmed().section(QLatin1Char(' '), 0, 0);
        const QString modifiers = state.match(block).captured(1);
        if (kind == QLatin1String("KeyPress") || kind == QLatin1String("KeyRelease"))
            events << kind + QLatin1Char(' ') + keysym.match(block).captured(1) + QLatin1Char(' ') + modifiers;
        else if (kind == QLatin1String("ButtonPress"))
            events << kind + QLatin1Char(' ') + modifiers;
    }
    return events;
}

QList<KeyStep> shifted(int key, quint32 scan, const QString &text)
{
    return QList<KeyStep>{press(Qt::Key_Shift, ScanShift)} + tap(key, scan, text, Qt::ShiftModifier)
        + QList<KeyStep>{release(Qt::Key_Shift, ScanShift)};
}

} // namespace

class TestXvncKeys : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void typedAsPressed();
    void modifiersAsHeld();
    void twoShiftsHeldApart();

private:
    // Sends F12 straight through the facade and returns xev's output up to its release:
    // once xev has it, everything before has arrived.
    QByteArray outputUntilF12();

    XvncServer xvnc;
    Display *xvncDisplay = nullptr;
    QProcess xev;
    QWidget host;
    VncClient *client = nullptr;
    VncView *view = nullptr;
};

void TestXvncKeys::initTestCase()
{
    MORVIX_REQUIRE_PEER(!QStandardPaths::findExecutable(QStringLiteral("Xvnc")).isEmpty(), "TigerVNC Xvnc");
    MORVIX_REQUIRE_PEER(!QStandardPaths::findExecutable(QStringLiteral("xev")).isEmpty(), "xev");
    MORVIX_REQUIRE_PEER(xvnc.start(QSize(640, 480)), "TigerVNC Xvnc");

    // The server repeats held keys itself, after a delay: made longer than the test, every
    // repeat that arrives is the client's. (With repeat off it would drop them.) The
    // connection stays open: the server would reset when its last client leaves.
    xvncDisplay = XOpenDisplay(xvnc.display().toLocal8Bit().constData());
    QVERIFY(xvncDisplay);
    QVERIFY(XkbSetAutoRepeatRate(xvncDisplay, XkbUseCoreKbd, 60000, 1000));
    XSync(xvncDisplay, False);

    // No window on that screen: the keys go to the root window, where xev listens.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    xev.setProcessEnvironment(env);
    xev.start(QStringLiteral("xev"), {QStringLiteral("-display"), xvnc.display(), QStringLiteral("-root"),
                                      QStringLiteral("-event"), QStringLiteral("keyboard"),
                                      QStringLiteral("-event"), QStringLiteral("button")});
    QVERIFY(xev.waitForStarted(10000));

    view = new VncView(&host);
    view->resize(640, 480);
    client = new VncClient(&host);
    view->setClient(client);
    connect(client, &VncClient::frameReady, view, &VncView::setFrame);
    host.resize(640, 480);
    host.show();
    host.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&host));
    view->setFocus();
    QTRY_VERIFY(view->hasFocus());

    QSignalSpy connected(client, &VncClient::connected);
    client->connectToHost(QStringLiteral("127.0.0.1"), xvnc.port(), QString(), 0);
    QVERIFY(connected.wait(20000));

    // xev listens once it reports a key: tap Shift, which leaves no text, until it does.
    QByteArray seen;
    const bool listening = TestEnv::waitUntil(
        [&] {
            client->sendKey(0xffe1, true);
            client->sendKey(0xffe1, false);
            QTest::qWait(100);
            seen += xev.readAllStandardOutput();
            return seen.contains("Shift_L");
        },
        20000);
    QVERIFY2(listening, "xev never reported a key");
}

void TestXvncKeys::cleanupTestCase()
{
    if (view)
        view->setClient(nullptr);
    delete client;
    client = nullptr;
    if (xev.state() != QProcess::NotRunning) {
        xev.kill();
        xev.waitForFinished(5000);
    }
    if (xvncDisplay)
        XCloseDisplay(xvncDisplay);
    xvnc.stop();
}

void TestXvncKeys::typedAsPressed()
{
    const QString euro(QChar(0x20ac));
    QList<KeyStep> steps;
    steps << shifted(Qt::Key_H, ScanH, QStringLiteral("H")) << tap(Qt::Key_E, ScanE, QStringLiteral("e"))
          << tap(Qt::Key_L, ScanL, QStringLiteral("l")) << tap(Qt::Key_L, ScanL, QStringLiteral("l"))
          << tap(Qt::Key_O, ScanO, QStringLiteral("o")) << tap(Qt::Key_Comma, ScanComma, QStringLiteral(","))
          << tap(Qt::Key_Space, ScanSpace, QStringLiteral(" ")) << shifted(Qt::Key_W, ScanW, QStringLiteral("W"))
          << tap(Qt::Key_O, ScanO, QStringLiteral("o")) << tap(Qt::Key_R, ScanR, QStringLiteral("r"))
          << tap(Qt::Key_L, ScanL, QStringLiteral("l")) << tap(Qt::Key_D, ScanD, QStringLiteral("d"))
          << shifted(Qt::Key_Exclam, ScanExclam, QStringLiteral("!"));
    // Caps Lock on, two letters, off again, one more.
    steps << tap(Qt::Key_CapsLock, ScanCapsLock) << tap(Qt::Key_A, ScanA, QStringLiteral("A"))
          << tap(Qt::Key_B, ScanB, QStringLiteral("B")) << tap(Qt::Key_CapsLock, ScanCapsLock)
          << tap(Qt::Key_C, ScanC, QStringLiteral("c"));
    steps << tap(Qt::Key_Tab, ScanTab, QStringLiteral("\t")) << tap(Qt::Key_F5, ScanF5);
    // x held: three repeats as X11 reports them, each a release and a press.
    steps << press(Qt::Key_X, ScanX, QStringLiteral("x"));
    for (int i = 0; i < 3; ++i) {
        steps << repeated(release(Qt::Key_X, ScanX, QStringLiteral("x")))
              << repeated(press(Qt::Key_X, ScanX, QStringLiteral("x")));
    }
    steps << release(Qt::Key_X, ScanX, QStringLiteral("x"));
    steps << tap(0x20ac, ScanE, euro);

    sendKeySteps(view, steps);
    QVERIFY(view->hasFocus());
    const QByteArray output = outputUntilF12();
    QCOMPARE(typedText(output), QStringLiteral("Hello, World!ABc\t<F5>xxxx") + euro + QStringLiteral("<F12>"));
}

QByteArray TestXvncKeys::outputUntilF12()
{
    client->sendKey(0xffc9, true);
    client->sendKey(0xffc9, false);
    static const QRegularExpression f12Released(QStringLiteral("KeyRelease event,[^\n]*\n[^\n]*\n[^\n]*keysym 0xffc9,"));
    QByteArray output;
    const bool ended = TestEnv::waitUntil(
        [&] {
            output += xev.readAllStandardOutput();
            return f12Released.match(QString::fromUtf8(output)).hasMatch();
        },
        20000);
    if (!ended)
        qWarning("xev never reported F12's release; it saw: %s", output.right(2000).constData());
    return output;
}

void TestXvncKeys::modifiersAsHeld()
{
    int x = 0;
    int y = 0;
    QTRY_VERIFY_WITH_TIMEOUT(view->mapToRemote(QPoint(320, 240), &x, &y), 10000);
    xev.readAllStandardOutput();

    // Alt+Tab, with the Tab and Alt's release taken by the window manager; then a click and
    // an x, which say that Alt is up.
    QList<KeyStep> steps{press(Qt::Key_Alt, ScanAlt)};
    sendKeySteps(view, steps);
    QTest::mouseClick(view, Qt::LeftButton, Qt::NoModifier, QPoint(320, 240));
    steps = tap(Qt::Key_X, ScanX, QStringLiteral("x"));
    // Control+Shift+T, then a plain t.
    const Qt::KeyboardModifiers controlShift = Qt::ControlModifier | Qt::ShiftModifier;
    steps << press(Qt::Key_Control, ScanControl) << press(Qt::Key_Shift, ScanShift, {}, Qt::ControlModifier)
          << tap(Qt::Key_T, ScanT, QStringLiteral("\x14"), controlShift)
          << release(Qt::Key_Shift, ScanShift, {}, controlShift)
          << release(Qt::Key_Control, ScanControl, {}, Qt::ControlModifier) << tap(Qt::Key_T, ScanT, QStringLiteral("t"));
    sendKeySteps(view, steps);

    // States: 0x1 Shift, 0x4 Control, 0x8 Alt (Mod1); 0x2 would be Caps Lock.
    const QStringList expected = {
        "KeyPress Alt_L 0x0",      "KeyRelease Alt_L 0x8",    "ButtonPress 0x0",
        "KeyPress x 0x0",          "KeyRelease x 0x0",        "KeyPress Control_L 0x0",
        "KeyPress Shift_L 0x4",    "KeyPress T 0x5",          "KeyRelease T 0x5",
        "KeyRelease Shift_L 0x5",  "KeyRelease Control_L 0x4", "KeyPress t 0x0",
        "KeyRelease t 0x0",        "KeyPress F12 0x0",        "KeyRelease F12 0x0",
    };
    QCOMPARE(pressesWithState(outputUntilF12()).join(QStringLiteral(", ")), expected.join(QStringLiteral(", ")));
}

// Both Shifts down, the right one let go: the letter typed then is still a capital, and
// the X server sees the left Shift go only when it is let go.
void TestXvncKeys::twoShiftsHeldApart()
{
    xev.readAllStandardOutput();
    const Qt::KeyboardModifiers shift = Qt::ShiftModifier;
    QList<KeyStep> steps{withKeysym(press(Qt::Key_Shift, ScanShift), 0xffe1),
                         withKeysym(press(Qt::Key_Shift, ScanShiftRight, {}, shift), 0xffe2),
                         withKeysym(release(Qt::Key_Shift, ScanShiftRight, {}, shift), 0xffe2)};
    steps << tap(Qt::Key_A, ScanA, QStringLiteral("A"), shift)
          << withKeysym(release(Qt::Key_Shift, ScanShift, {}, shift), 0xffe1) << tap(Qt::Key_A, ScanA, QStringLiteral("a"));
    sendKeySteps(view, steps);

    const QStringList expected = {
        "KeyPress Shift_L 0x0",  "KeyPress Shift_R 0x1", "KeyRelease Shift_R 0x1", "KeyPress A 0x1",
        "KeyRelease A 0x1",      "KeyRelease Shift_L 0x1", "KeyPress a 0x0",      "KeyRelease a 0x0",
        "KeyPress F12 0x0",      "KeyRelease F12 0x0",
    };
    QCOMPARE(pressesWithState(outputUntilF12()).join(QStringLiteral(", ")), expected.join(QStringLiteral(", ")));
}

QTEST_MAIN(TestXvncKeys)
#include "tst_xvnckeys.moc"
