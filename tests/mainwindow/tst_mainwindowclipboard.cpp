// Clipboard synchronisation through the window, with the real X clipboard (other X
// clients set and read it via xclip) and a real RFB server.
#include "mainwindow.h"
#include "mainwindowtester.h"
#include "testenv.h"
#include "testhome.h"
#include "testrfbserver.h"
#include "waituntil.h"

#include <QClipboard>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QtTest>

#include <memory>
#include <vector>

#include <unistd.h>

namespace {

// xclip outlives this process's connections; it must not inherit their sockets, or the
// RFB server would never see the session end.
void startXclip(QProcess *process, const QStringList &arguments)
{
    // The modifier runs in the forked child just before exec, so closing descriptors 3 through
    // 1023 there leaves xclip only the stdin, stdout and stderr pipes that QProcess set up.
    process->setChildProcessModifier([] {
        for (int fd = 3; fd < 1024; ++fd)
            ::close(fd);
    });
    process->start(QStringLiteral("xclip"), arguments);
}

} // namespace

// Every slot shares one window, one RFB server and one clipboard spy, so a session left open by
// one slot carries into the next; each slot therefore calls openSession and clearEvents before it
// checks anything.
class TestMainWindowClipboard : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void localChangesOnlyDuringSession();
    void sizeLimit_data();
    void sizeLimit();
    void serverTextLandsLocally_data();
    void serverTextLandsLocally();

private:
    // Returns true at once if a session is already open; otherwise it clicks Connect and waits up
    // to 10 s for the session.
    bool openSession();
    // True only once the buttons show no session and the server has also seen its client go, so a
    // following openSession starts a fresh connection.
    bool closeSession();
    // Another X client takes the clipboard with this text; true once this process has
    // seen the change (the window handled it before the spy, which was connected later).
    bool setByOtherClient(const QByteArray &utf8);
    // Runs xclip -o against the clipboard selection and returns whatever it printed, decoded as
    // UTF-8.
    QString readByOtherClient();

    TestRfbServer server;
    std::unique_ptr<MainWindow> window;
    // Counts dataChanged on the application clipboard; setByOtherClient compares against this
    // count to notice each new owner.
    std::unique_ptr<QSignalSpy> changes;
    // Each xclip -i stays running to serve the text it took; they are kept here until
    // cleanupTestCase kills them.
    std::vector<std::unique_ptr<QProcess>> owners;
};

void TestMainWindowClipboard::initTestCase()
{
    MORVIX_REQUIRE_PEER(!QStandardPaths::findExecutable(QStringLiteral("xclip")).isEmpty(),
                        "xclip");
    MORVIX_REQUIRE_PEER(server.start(32, 32), "RFB test server");
    window = std::make_unique<MainWindow>();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // Points the window's RFB port at the test server so each Connect click reaches it.
    MainWindowTester(window.get()).portEdit()->setText(QString::number(server.port()));
    changes = std::make_unique<QSignalSpy>(QGuiApplication::clipboard(), &QClipboard::dataChanged);
}

void TestMainWindowClipboard::cleanupTestCase()
{
    window.reset();
    // Each owner gets at most 2 s to exit after kill, so teardown cannot hang on a stuck xclip.
    for (auto &owner : owners) {
        owner->kill();
        owner->waitForFinished(2000);
    }
}

bool TestMainWindowClipboard::openSession()
{
    MainWindowTester ui(window.get());
    if (ui.sessionOpen())
        return true;
    ui.connectBtn()->click();
    return TestEnv::waitUntil([&] { return ui.sessionOpen(); }, 10000);
}

bool TestMainWindowClipboard::closeSession()
{
    MainWindowTester ui(window.get());
    ui.disconnectBtn()->click();
    return TestEnv::waitUntil([&] { return ui.buttonStates() == MainWindowTester::NoSession; }, 10000)
        && server.waitForNoClients();
}

bool TestMainWindowClipboard::setByOtherClient(const QByteArray &utf8)
{
    // The count is taken before xclip starts, so only a change made after this call can satisfy
    // the wait below.
    const qsizetype seen = changes->count();
    auto owner = std::make_unique<QProcess>();
    startXclip(owner.get(), {QStringLiteral("-selection"), QStringLiteral("clipboard"),
                             QStringLiteral("-i"), QStringLiteral("-quiet")});
    if (!owner->waitForStarted(5000))
        return false;
    owner->write(utf8);
    // Closing stdin gives xclip end of input, and only then does it take the selection with the
    // whole text.
    owner->closeWriteChannel();
    owners.push_back(std::move(owner));
    return TestEnv::waitUntil([&] { return changes->count() > seen; }, 10000);
}

QString TestMainWindowClipboard::readByOtherClient()
{
    QProcess reader;
    startXclip(&reader, {QStringLiteral("-selection"), QStringLiteral("clipboard"),
                         QStringLiteral("-o")});
    // This process owns the clipboard and must answer while xclip asks.
    if (!TestEnv::waitUntil([&] { return reader.state() == QProcess::NotRunning; }, 10000))
        reader.kill();
    return QString::fromUtf8(reader.readAllStandardOutput());
}

void TestMainWindowClipboard::localChangesOnlyDuringSession()
{
    QVERIFY(setByOtherClient("before the session"));
    QVERIFY(openSession());
    // Drops anything recorded while connecting, so the text set before the session cannot show up
    // in cutTexts.
    server.clearEvents();

    const QString during = QStringLiteral("during the session: grüße €");
    QVERIFY(setByOtherClient(during.toUtf8()));
    QVERIFY(server.waitForCutTexts(1));

    QVERIFY(closeSession());
    QVERIFY(setByOtherClient("between sessions"));
    QVERIFY(openSession());
    QVERIFY(setByOtherClient("second session"));
    QVERIFY(server.waitForCutTexts(2));
    // The texts set before the session and between sessions must be absent, and the two sent ones
    // must arrive in order.
    QCOMPARE(server.cutTexts(), (QList<QByteArray>{during.toUtf8(), "second session"}));
}

void TestMainWindowClipboard::sizeLimit_data()
{
    QTest::addColumn<QByteArray>("utf8");
    QTest::addColumn<bool>("sent");

    // 262144 bytes is exactly 256 KiB and is sent, while one byte more is not.
    QTest::newRow("262144 bytes") << QByteArray(262144, 'a') << true;
    QTest::newRow("262145 bytes") << QByteArray(262145, 'b') << false;
    // 100000 euro signs take 3 bytes each in UTF-8, 300000 bytes, so the row is over the limit
    // even though it has fewer characters than the first row.
    QTest::newRow("100000 three-byte characters")
        << QString(100000, QChar(0x20AC)).toUtf8() << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void TestMainWindowClipboard::sizeLimit()
{
    QFETCH(QByteArray, utf8);
    QFETCH(bool, sent);

    QVERIFY(openSession());
    server.clearEvents();
    QVERIFY(setByOtherClient(utf8));
    // Whatever was going to be sent is on its way before this one.
    QVERIFY(setByOtherClient("marker"));
    // Expects 2 cut texts when the big one is sent and only the marker otherwise; the 15 s bound
    // leaves room for 256 KiB.
    QVERIFY(server.waitForCutTexts(sent ? 2 : 1, 15000));

    QList<QByteArray> expected{"marker"};
    if (sent)
        expected.prepend(utf8);
    QCOMPARE(server.cutTexts(), expected);
}

void TestMainWindowClipboard::serverTextLandsLocally_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");

    QTest::newRow("ascii") << QByteArray("from the server") << QStringLiteral("from the server");
    QTest::newRow("utf-8") << QStringLiteral("grüße €").toUtf8() << QStringLiteral("grüße €");
    // The byte 0xe9 is not valid UTF-8, so the expected text shows it read as Latin-1.
    QTest::newRow("latin-1") << QByteArray("caf\xe9") << QStringLiteral("café");
}

void TestMainWindowClipboard::serverTextLandsLocally()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);

    QVERIFY(openSession());
    server.clearEvents();
    server.sendCutText(bytes);
    QTRY_COMPARE_WITH_TIMEOUT(QGuiApplication::clipboard()->text(QClipboard::Clipboard), text, 10000);
    // Another X client must get the same text, which means this process answers selection requests
    // for it.
    QCOMPARE(readByOtherClient(), text);

    // Not echoed: the next cut text the server sees is the next local change.
    QVERIFY(setByOtherClient("marker"));
    QVERIFY(server.waitForCutTexts(1));
    QCOMPARE(server.cutTexts(), QList<QByteArray>{"marker"});
}

MORVIX_TEST_MAIN_WITH_HOME(TestMainWindowClipboard)
#include "tst_mainwindowclipboard.moc"
