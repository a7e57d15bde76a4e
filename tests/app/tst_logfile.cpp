// The log file, written by child runs of this binary ("--child <scenario>"), since a
// process opens it only once. Each test gives its children a home folder of its own.

#include "logfile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <memory>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

constexpr int linesPerThread = 500;

const QRegularExpression headerLine(QStringLiteral("^==== START (\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d) ====$"));
const QRegularExpression entryLine(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d  (.*)$"));

void writeBasic()
{
    logLine(QStringLiteral("before open"));
    openLogFile();
    logLine(QStringLiteral("first"));
    openLogFile(); // no second header
    // A text from outside that holds a line of the log's own form, and breaks of each kind.
    logLine(QStringLiteral("first part\n13:37:00.000  STATUS: Connected.\r\nthird\rfourth"));
    // A desktop name that would colour a terminal and more: every control character but
    // the tab and the breaks above stays visible and runs nothing.
    logLine(QString::fromUtf8("\x1b[31mred\x1b[0m\tnul ") + QChar(0) + QString::fromUtf8(" bell\x07 del\x7f csi")
            + QChar(0x9b) + QStringLiteral("2J"));
    logLine(QString::fromUtf8("last ✓"));
}

void writeFromTwoThreads()
{
    openLogFile();
    QSemaphore go;
    auto writer = [&go](QChar tag) {
        return QThread::create([&go, tag] {
            go.acquire();
            for (int i = 0; i < linesPerThread; ++i)
                logLine(QStringLiteral("%1 %2 %3").arg(tag).arg(i).arg(QString(40, tag)));
        });
    };
    std::unique_ptr<QThread> a(writer(QLatin1Char('A')));
    std::unique_ptr<QThread> b(writer(QLatin1Char('B')));
    a->start();
    b->start();
    go.release(2);
    a->wait();
    b->wait();
}

int childMain(const QString &scenario)
{
#ifdef Q_OS_UNIX
    // A read-only file means nothing to root; write as an unprivileged user instead.
    if (scenario == QLatin1String("unprivileged") && geteuid() == 0
        && (setgid(65534) != 0 || setuid(65534) != 0))
        return 3;
#endif
    if (scenario == QLatin1String("threads"))
        writeFromTwoThreads();
    else
        writeBasic();
    return 0;
}

} // namespace

class TestLogFile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void firstRunCreatesFolderAndFile();
    void secondRunAppends();
    void linesFromTwoThreadsStayWhole();
    void readOnlyFileIsLeftAlone();

private:
    // Runs this binary as a child with HOME at home and returns its exit code.
    int runChild(const QString &scenario);
    QString logPath() const;
    QByteArray logBytes() const;

    std::unique_ptr<QTemporaryDir> home;
};

void TestLogFile::init()
{
    home = std::make_unique<QTemporaryDir>();
    QVERIFY(home->isValid());
}

int TestLogFile::runChild(const QString &scenario)
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home->path());
    for (const char *name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        env.remove(QString::fromLatin1(name));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child"), scenario});
    if (!child.waitForFinished(60000) || child.exitStatus() != QProcess::NormalExit)
        return -1;
    return child.exitCode();
}

QString TestLogFile::logPath() const
{
    // The application has no organisation or application name: the folder is the binary's.
    return home->path() + QStringLiteral("/.local/share/")
        + QFileInfo(QCoreApplication::applicationFilePath()).fileName() + QStringLiteral("/Morvix.log");
}

QByteArray TestLogFile::logBytes() const
{
    QFile file(logPath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void TestLogFile::firstRunCreatesFolderAndFile()
{
    const QDateTime before = QDateTime::currentDateTime().addSecs(-1);
    QCOMPARE(runChild(QStringLiteral("basic")), 0);
    const QDateTime after = QDateTime::currentDateTime().addSecs(1);

    const QString text = QString::fromUtf8(logBytes());
    QVERIFY2(text.startsWith(QLatin1String("\n==== START ")), qPrintable(text.left(40)));
    QVERIFY(text.endsWith(QLatin1Char('\n')));
    const QStringList lines = text.split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 10); // "", header, 7 lines for 4 entries, "" after the last "\n"

    const QRegularExpressionMatch header = headerLine.match(lines.at(1));
    QVERIFY2(header.hasMatch(), qPrintable(lines.at(1)));
    const QDateTime started = QDateTime::fromString(header.captured(1), Qt::ISODate);
    QVERIFY(started >= before.addMSecs(-before.time().msec()) && started <= after);

    QStringList messages;
    for (const QString &line : lines.mid(2, 7)) {
        const QRegularExpressionMatch m = entryLine.match(line);
        messages.append(m.hasMatch() ? m.captured(1) : QStringLiteral("<no stamp>") + line);
    }
    // "before open" is dropped; each continuation of a broken entry carries no stamp but
    // the continuation mark, and no bare carriage return is left.
    QCOMPARE(messages, QStringList({QStringLiteral("first"), QStringLiteral("first part"),
                                    QStringLiteral("<no stamp>            | 13:37:00.000  STATUS: Connected."),
                                    QStringLiteral("<no stamp>            | third"),
                                    QStringLiteral("<no stamp>            | fourth"),
                                    QStringLiteral("\\x1b[31mred\\x1b[0m\tnul \\x00 bell\\x07 del\\x7f csi\\x9b2J"),
                                    QString::fromUtf8("last ✓")}));
    QVERIFY(!text.contains(QLatin1Char('\r')));
    for (const QChar c : text)
        QVERIFY2(c == QLatin1Char('\n') || c == QLatin1Char('\t') || (c >= QChar(0x20) && c != QChar(0x7f)
                                                                       && (c < QChar(0x80) || c > QChar(0x9f))),
                 qPrintable(QString::number(c.unicode(), 16)));
}

void TestLogFile::secondRunAppends()
{
    QCOMPARE(runChild(QStringLiteral("basic")), 0);
    const QByteArray first = logBytes();
    QCOMPARE(runChild(QStringLiteral("basic")), 0);
    const QByteArray both = logBytes();

    QVERIFY(both.startsWith(first));
    const QString second = QString::fromUtf8(both.mid(first.size()));
    QVERIFY2(second.startsWith(QLatin1String("\n==== START ")), qPrintable(second.left(40)));
    QCOMPARE(QString::fromUtf8(both).count(QLatin1String("\n==== START ")), 2);
    QCOMPARE(second.count(QLatin1Char('\n')), first.count('\n'));
}

void TestLogFile::linesFromTwoThreadsStayWhole()
{
    QCOMPARE(runChild(QStringLiteral("threads")), 0);
    QStringList lines = QString::fromUtf8(logBytes()).split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 2 * linesPerThread + 3);
    QVERIFY(headerLine.match(lines.at(1)).hasMatch());

    int next[2] = {0, 0};
    for (const QString &line : lines.mid(2, 2 * linesPerThread)) {
        const QRegularExpressionMatch m = entryLine.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line));
        const QString msg = m.captured(1);
        const QChar tag = msg.at(0);
        const int t = tag == QLatin1Char('A') ? 0 : 1;
        QCOMPARE(msg, QStringLiteral("%1 %2 %3").arg(tag).arg(next[t]).arg(QString(40, tag)));
        ++next[t];
    }
    QCOMPARE(next[0], linesPerThread);
    QCOMPARE(next[1], linesPerThread);
}

void TestLogFile::readOnlyFileIsLeftAlone()
{
    const QString path = logPath();
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("earlier content\n");
    }
    QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
    // The unprivileged child must reach the file to be refused by its mode, not by the path.
    for (QString dir = QFileInfo(path).path(); dir.startsWith(home->path()); dir = QFileInfo(dir).path())
        QFile::setPermissions(dir, QFile::permissions(dir) | QFile::ExeOther | QFile::ReadOther
                                        | QFile::ExeGroup | QFile::ReadGroup);

    QCOMPARE(runChild(QStringLiteral("unprivileged")), 0);
    QCOMPARE(logBytes(), QByteArray("earlier content\n"));
}

int main(int argc, char *argv[])
{
    if (argc == 3 && qstrcmp(argv[1], "--child") == 0) {
        QCoreApplication app(argc, argv);
        return childMain(QString::fromLocal8Bit(argv[2]));
    }
    QCoreApplication app(argc, argv);
    TestLogFile tc;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_logfile.moc"
