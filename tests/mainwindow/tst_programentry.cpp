// The built program as a process: it starts on the X server with its window, dark
// palette, icon and log header, and a close request from the window system ends it with 0,
// at once whatever its session is doing.
#include "delayrelay.h"
#include "mainwindow.h"
#include "mainwindowtester.h"
#include "silentserver.h"
#include "sshdfixture.h"
#include "testenv.h"
#include "testhome.h"
#include "testrfbserver.h"
#include "unansweredport.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QStyleFactory>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <signal.h>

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

// Presses and releases the left button at a point of the window, through the X server's
// input as a user's mouse does.
bool clickAt(Window window, const QPoint &point)
{
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"),
                  {QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(window),
                   QString::number(point.x()), QString::number(point.y()), QStringLiteral("click"),
                   QStringLiteral("1")});
    return xdotool.waitForFinished(10000) && xdotool.exitCode() == 0;
}

// The program's environment: its own home, so its settings, log and ~/.ssh are the test's.
QProcessEnvironment programEnvironment(const QString &home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    for (const char *name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        env.remove(QString::fromLatin1(name));
    return env;
}

QString readLog(const QString &home)
{
    QFile log(home + QStringLiteral("/.local/share/MorvixClient/Morvix.log"));
    return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
}

enum class Session { Idle, SilentServer, UnansweredConnect, Direct, Tunnelled, TunnelSettingUp };

// A loaded machine; under the sanitizer the leak check runs at exit and teardown is slower.
// Either stays below the 1 s that a thread left behind waits, plus the 5 s at exit.
#if defined(__SANITIZE_ADDRESS__)
constexpr int exitMarginMs = 4000;
#else
constexpr int exitMarginMs = 1000;
#endif

} // namespace

class TestProgramEntry : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void startAndClose_data();
    void startAndClose();
    void closeEndsProgramAtOnce_data();
    void closeEndsProgramAtOnce();

private:
    QTemporaryDir home;
    // Where Connect is in a window just shown, as the program's own window lays it out.
    QPoint connectCentre;
    QSize windowSize;
};

void TestProgramEntry::initTestCase()
{
    MORVIX_REQUIRE_PEER(XConnection().isOpen(), "X display");
    MORVIX_REQUIRE_PEER(!QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty(),
                        "xdotool");
    QVERIFY(home.isValid());
    QVERIFY(QFile::exists(QStringLiteral(MORVIX_BINARY_DIR "/src/MorvixClient")));

    // The program's style; its palette changes no sizes.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    MainWindow window;
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QPushButton *connectBtn = MainWindowTester(&window).connectBtn();
    connectCentre = connectBtn->mapTo(&window, connectBtn->rect().center());
    windowSize = window.size();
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

    QProcess program;
    program.setProcessEnvironment(programEnvironment(home.path()));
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

void TestProgramEntry::closeEndsProgramAtOnce_data()
{
    QTest::addColumn<Session>("session");
    QTest::newRow("idle") << Session::Idle;
    QTest::newRow("connect waiting on a silent server") << Session::SilentServer;
    QTest::newRow("connect waiting for a TCP handshake") << Session::UnansweredConnect;
    QTest::newRow("direct session open") << Session::Direct;
    QTest::newRow("tunnelled session open") << Session::Tunnelled;
    QTest::newRow("tunnel being set up") << Session::TunnelSettingUp;
}

// Closed by the window system, the program is gone within a second, whatever its session
// was doing, and a tunnel that the program ends is logged as ended, not as died.
void TestProgramEntry::closeEndsProgramAtOnce()
{
    QFETCH(Session, session);
    const bool tunnelled = session == Session::Tunnelled || session == Session::TunnelSettingUp;
    QTemporaryDir programHome;
    QVERIFY(programHome.isValid());

    TestRfbServer server;
    SilentServer silent;
    UnansweredPort unanswered;
    SshdFixture sshd;
    SshdFixture::SshWrapper wrapper;
    std::unique_ptr<DelayRelay> relay;
    int vncPort = 0;
    if (session == Session::SilentServer) {
        MORVIX_REQUIRE_PEER(silent.start(), "silent TCP server");
        vncPort = silent.port();
    } else if (session == Session::UnansweredConnect) {
        MORVIX_REQUIRE_PEER(unanswered.isReady(), "port with a full listen queue");
        vncPort = unanswered.port();
    } else {
        MORVIX_REQUIRE_PEER(server.start(32, 24), "RFB test server");
        vncPort = server.port();
    }
    QString keyPath;
    int sshPort = 0;
    if (tunnelled) {
        QString why;
        MORVIX_REQUIRE_PEER(sshd.start(&why), why);
        keyPath = programHome.path() + QStringLiteral("/.ssh/id_ed25519");
        QVERIFY(QDir().mkpath(programHome.path() + QStringLiteral("/.ssh")));
        QString publicKey;
        QVERIFY(SshdFixture::generateKey(keyPath, &publicKey));
        QVERIFY(sshd.addAuthorizedKey(publicKey));
        sshPort = sshd.port();
        if (session == Session::TunnelSettingUp) {
            relay = std::make_unique<DelayRelay>(sshd.host(), quint16(sshd.port()), 100,
                                                 DelayRelay::Mode::StallAfterGreeting);
            QVERIFY2(relay->start(&why), qPrintable(why));
            sshPort = relay->port();
        }
        QVERIFY(sshd.writeKnownHosts(programHome.path(), {sshd.knownHostsLineFor(sshPort)}));
        wrapper = sshd.writeSshWrapper(programHome.path());
        SshdFixture::prependToPath(wrapper.binDir);
    }

    // The last used profile fills the bars at start.
    {
        QSettings settings(programHome.path() + QStringLiteral("/.config/Morvix/MorvixClient.conf"),
                           QSettings::IniFormat);
        settings.setValue(QStringLiteral("ui/last_profile"), QStringLiteral("Test"));
        settings.beginGroup(QStringLiteral("profiles/Test"));
        settings.setValue(QStringLiteral("host"), QStringLiteral("127.0.0.1"));
        settings.setValue(QStringLiteral("port"), vncPort);
        settings.setValue(QStringLiteral("ssh/use"), tunnelled);
        settings.setValue(QStringLiteral("ssh/user"), sshd.user());
        settings.setValue(QStringLiteral("ssh/port"), sshPort);
        settings.setValue(QStringLiteral("ssh/key"), keyPath);
    }

    QProcess program;
    program.setProcessEnvironment(programEnvironment(programHome.path()));
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(QStringLiteral(MORVIX_BINARY_DIR "/src/MorvixClient"), QStringList());
    QVERIFY(program.waitForStarted(10000));
    auto stopProgram = qScopeGuard([&] { TestEnv::endProcess(program); });
    const Window window = findWindow(program.processId(), 30000);
    QVERIFY2(window, "no window of the program showed up");
    XConnection x;
    QVERIFY(x.isOpen());
    QTRY_COMPARE_WITH_TIMEOUT(x.size(window), windowSize, 10000);

    // Painted in the dark palette: the window takes input now.
    QTRY_COMPARE_WITH_TIMEOUT(x.pixel(window, 2, 2), qRgb(35, 35, 35), 10000);
    const auto logHas = [&](const QString &text) { return readLog(programHome.path()).contains(text); };
    if (session != Session::Idle)
        QVERIFY(clickAt(window, connectCentre));
    switch (session) {
    case Session::Idle:
        break;
    case Session::SilentServer:
        QVERIFY(silent.waitForConnections(1, 20000));
        QTest::qWait(200); // the session now waits for the server's greeting
        break;
    case Session::UnansweredConnect:
        QTRY_VERIFY_WITH_TIMEOUT(logHas(QStringLiteral("WORKER calling rfbInitClient")), 20000);
        QTest::qWait(200); // the worker now waits for the TCP handshake
        break;
    case Session::Direct:
    case Session::Tunnelled:
        QTRY_VERIFY_WITH_TIMEOUT(logHas(QStringLiteral("STATUS: Connected.")), 20000);
        break;
    case Session::TunnelSettingUp:
        QTRY_VERIFY_WITH_TIMEOUT(relay->connectionCount() > 0, 20000);
        QTest::qWait(1500); // past the first wait, into the wait for the forward
        break;
    }
    const QList<qint64> sshPids = tunnelled ? wrapper.recordedPids() : QList<qint64>();
    QCOMPARE(sshPids.size(), tunnelled ? 1 : 0);

    QElapsedTimer elapsed;
    elapsed.start();
    x.requestClose(window);
    QVERIFY(program.waitForFinished(20000));
    const qint64 ms = elapsed.elapsed();
    qInfo("closed after %lld ms", ms);
    QVERIFY2(ms < 1000 + exitMarginMs, qPrintable(QStringLiteral("took %1 ms").arg(ms)));
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 0);

    for (qint64 pid : sshPids)
        QVERIFY(::kill(pid_t(pid), 0) != 0);
    const QString log = readLog(programHome.path());
    QVERIFY2(!log.contains(QLatin1String("Tunnel died")), qPrintable(log));
    if (tunnelled)
        QVERIFY2(log.contains(QLatin1String("SSH tunnel ended: ")), qPrintable(log));
    if (session == Session::SilentServer)
        QVERIFY(silent.waitForNoOpenConnections());
    else if (session != Session::UnansweredConnect)
        QVERIFY(server.waitForNoClients());
}

MORVIX_TEST_MAIN_WITH_HOME(TestProgramEntry)
#include "tst_programentry.moc"
