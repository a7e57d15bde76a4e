// The built program as a process: it starts on the X server with its window, dark
// palette, icon and log header, and a close request from the window system ends it with 0.
#include "testenv.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// A connection of the test's own to the X server the program runs on.
class XConnection
{
public:
    XConnection() : display(XOpenDisplay(nullptr)) {}
    ~XConnection()
    {
        if (display)
            XCloseDisplay(display);
    }
    XConnection(const XConnection &) = delete;
    XConnection &operator=(const XConnection &) = delete;

    bool isOpen() const { return display != nullptr; }

    // What the window manager sends when the user closes a window.
    void requestClose(Window window)
    {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
        XFlush(display);
    }

    QRgb pixel(Window window, int x, int y)
    {
        XImage *image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image)
            return 0;
        const unsigned long value = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        return qRgb(int((value >> 16) & 0xff), int((value >> 8) & 0xff), int(value & 0xff));
    }

    QSize size(Window window)
    {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, window, &attributes))
            return {};
        return QSize(attributes.width, attributes.height);
    }

    // Width and height of the first image in _NET_WM_ICON, or an empty size.
    QSize iconSize(Window window)
    {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long remaining = 0;
        unsigned char *data = nullptr;
        const Atom icon = XInternAtom(display, "_NET_WM_ICON", False);
        if (XGetWindowProperty(display, window, icon, 0, 2, False, XA_CARDINAL, &type, &format,
                               &count, &remaining, &data) != Success || !data) {
            return {};
        }
        QSize result;
        if (format == 32 && count == 2) {
            const auto *values = reinterpret_cast<const unsigned long *>(data);
            result = QSize(int(values[0]), int(values[1]));
        }
        XFree(data);
        return result;
    }

private:
    Display *display;
};

// The visible top-level window of a process, found by its _NET_WM_PID; 0 when none
// shows up within the time.
Window findWindow(qint64 pid, int timeoutMs)
{
    QProcess search;
    search.start(QStringLiteral("xdotool"),
                 {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--onlyvisible"),
                  QStringLiteral("--pid"), QString::number(pid)});
    if (!search.waitForFinished(timeoutMs)) {
        search.kill();
        search.waitForFinished();
        return 0;
    }
    return Window(search.readAllStandardOutput().split('\n').value(0).trimmed().toULong());
}

} // namespace

class TestProgramEntry : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void startAndClose_data();
    void startAndClose();

private:
    QTemporaryDir home;
};

void TestProgramEntry::initTestCase()
{
    MORVIX_REQUIRE_PEER(XConnection().isOpen(), "X display");
    MORVIX_REQUIRE_PEER(!QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty(),
                        "xdotool");
    QVERIFY(home.isValid());
    QVERIFY(QFile::exists(QStringLiteral(MORVIX_BINARY_DIR "/src/MorvixClient")));
}

void TestProgramEntry::startAndClose_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("sessions");

    // Both runs share one home, so the second finds the log of the first.
    QTest::newRow("first start") << QStringList() << 1;
    QTest::newRow("unknown arguments ignored")
        << QStringList{QStringLiteral("--no-such-option"), QStringLiteral("stray")} << 2;
}

void TestProgramEntry::startAndClose()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, sessions);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        env.remove(QString::fromLatin1(name));

    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(MORVIX_BINARY_DIR "/src/MorvixClient"), arguments);
    QVERIFY(program.waitForStarted(10000));
    auto stopProgram = qScopeGuard([&] {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(5000);
        }
    });

    const Window window = findWindow(program.processId(), 30000);
    QVERIFY2(window, "no window of the program showed up");

    XConnection x;
    QVERIFY(x.isOpen());
    QCOMPARE(x.size(window).height(), 800);
    QVERIFY(x.size(window).width() >= 1000);
    // Dark palette: the window's own background, in the margin above the bars.
    QTRY_COMPARE_WITH_TIMEOUT(x.pixel(window, 2, 2), qRgb(35, 35, 35), 10000);
    QVERIFY(!x.iconSize(window).isEmpty());

    // The log was opened before the window existed and begins each run with its header.
    QFile log(home.path() + QStringLiteral("/.local/share/MorvixClient/Morvix.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    static const QRegularExpression header(
        QStringLiteral("\n==== START \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d ====\n"));
    QCOMPARE(text.count(header), sessions);
    QVERIFY(header.match(text).capturedStart() == 0);

    x.requestClose(window);
    QVERIFY(program.waitForFinished(20000));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestProgramEntry)
#include "tst_programentry.moc"
