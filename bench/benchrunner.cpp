/*
 * Runs each stream client in each mode against a server child process, and then the SFTP benches,
 * and writes a Markdown report. The server and the non-TigerVNC clients are this same executable
 * started with "serve" or "stream-client". At two moments the runner samples client and X-server
 * CPU through ProcessUsage and the server's counts through a STATS line on the server's stdin and
 * stdout. The update, request and CPU figures for every client come from the difference between
 * these samples. A failed run adds to m_failures, which alone decides the exit status.
 */
#include "benchrunner.h"

#include "processusage.h"

#include <rfb/rfb.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <cstdio>

namespace {

// The same password is passed to the server, to the stream-client children, and to TigerVNC's
// password file.
const QByteArray ServerPassword = "bench";
// Bound on the wait for the server's "PORT n" line.
constexpr int ServerStartMs = 10000;
// The runner's window starts this long after the client's warm-up and ends this long
// before the client process does.
constexpr int WindowMarginMs = 500;

// These strings are passed to the child as --client and compared against StreamResult::client and
// m_stream entries.
const QString Bare = QStringLiteral("bare");
const QString TigerVnc = QStringLiteral("tigervnc");
const QString Program = QStringLiteral("facade");

// Any name other than bare or tigervnc reads as this program.
QString clientName(const QString &client)
{
    if (client == Bare)
        return QStringLiteral("bare libvncclient loop");
    if (client == TigerVnc)
        return QStringLiteral("TigerVNC vncviewer");
    return QStringLiteral("this program");
}

// What the runner reads at each end of its window.
struct Sample
{
    // A value of -1 means "not read". runStream treats a -1 client CPU or update count in either
    // sample as a failed measurement, and a -1 xCpu makes X CPU count as 0.
    double clientCpu = -1;
    double xCpu = -1;
    long updates = -1;
    long requests = -1;
    // Nanoseconds on the runner's clock, taken after the STATS round trip.
    qint64 atNs = 0;
};

// Keeps the event loop running, so that the child processes' output is read meanwhile.
void pause(int ms)
{
    QEventLoop loop;
    // With the loop as the timer's context, the quit reaches this nested loop and not the
    // application's.
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Asks the bench server for its counts (bounded wait for the answer).
bool serverStats(QProcess *server, long *updates, long *requests)
{
    // The exchange is "STATS\n" out and "STATS <updates> <requests>" back. Other lines read
    // meanwhile are dropped, and on timeout the outputs keep their previous values.
    server->write("STATS\n");
    QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired()) {
        while (server->canReadLine()) {
            const QList<QByteArray> fields = server->readLine().trimmed().split(' ');
            if (fields.size() == 3 && fields.at(0) == "STATS") {
                *updates = fields.at(1).toLong();
                *requests = fields.at(2).toLong();
                return true;
            }
        }
        // The floor of 1 ms keeps the wait positive once the remaining time rounds down to 0.
        server->waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())));
    }
    return false;
}

// The X server of DISPLAY (xvfb-run's): its lock file holds its process id.
qint64 xServerPid()
{
    // For example, DISPLAY ":99.0" gives the section "99" and so /tmp/.X99-lock. A result of 0
    // means no X server is sampled.
    const QString display = qEnvironmentVariable("DISPLAY");
    const int colon = display.indexOf(QLatin1Char(':'));
    if (colon < 0)
        return 0;
    QFile lock(QStringLiteral("/tmp/.X%1-lock").arg(display.mid(colon + 1).section(QLatin1Char('.'), 0, 0)));
    if (!lock.open(QIODevice::ReadOnly))
        return 0;
    return lock.readAll().trimmed().toLongLong();
}

// CPU is read before the STATS exchange and the time after it. A failed STATS leaves updates and
// requests at -1.
Sample sample(qint64 clientPid, qint64 xPid, QProcess *server, const QElapsedTimer &clock)
{
    Sample s;
    s.clientCpu = ProcessUsage::cpuSecondsOf(clientPid);
    s.xCpu = xPid > 0 ? ProcessUsage::cpuSecondsOf(xPid) : -1;
    serverStats(server, &s.updates, &s.requests);
    s.atNs = clock.nsecsElapsed();
    return s;
}

// The figures that are measured the same way for every client.
void fillFromOutside(StreamResult *r, const Sample &a, const Sample &b, long peakRssKiB)
{
    // Worked example: samples 2.5e9 and 12.5e9 ns apart give 10 s. Then 600 updates give 60
    // updates/s, and 1.2 s of CPU gives 2.00 ms per update and 12 % of a core.
    const double seconds = double(b.atNs - a.atNs) / 1e9;
    const double updates = double(b.updates - a.updates);
    const double cpu = b.clientCpu - a.clientCpu;
    // When either sample lacks the X server's CPU, X CPU counts as 0 instead of a difference with
    // -1.
    const double xCpu = a.xCpu >= 0 && b.xCpu >= 0 ? b.xCpu - a.xCpu : 0;
    r->serverUpdatesPerSecond = seconds > 0 ? updates / seconds : 0;
    r->requestsPerUpdate = updates > 0 ? double(b.requests - a.requests) / updates : 0;
    r->cpuMsPerUpdate = updates > 0 ? cpu / updates * 1000.0 : 0;
    r->xCpuMsPerUpdate = updates > 0 ? xCpu / updates * 1000.0 : 0;
    r->cpuPercentOfCore = seconds > 0 ? cpu / seconds * 100.0 : 0;
    r->xCpuPercentOfCore = seconds > 0 ? xCpu / seconds * 100.0 : 0;
    // When peak RSS could not be read, the result keeps the value it already had.
    if (peakRssKiB > 0)
        r->peakRssMiB = double(peakRssKiB) / 1024.0;
}

QString fixed(double value, int decimals = 1)
{
    return QString::number(value, 'f', decimals);
}

QString ratio(double part, double whole)
{
    // For example, 3 of 2 gives "1.50". A zero or negative whole gives "n/a".
    return whole > 0 ? fixed(part / whole, 2) : QStringLiteral("n/a");
}

QString verdict(bool met)
{
    return met ? QStringLiteral("met") : QStringLiteral("missed");
}

void say(const QString &text)
{
    fprintf(stderr, "%s\n", qPrintable(text));
    fflush(stderr);
}

// Waits (bounded) for the server's "PORT n" line.
quint16 serverPort(QProcess *server)
{
    QDeadlineTimer deadline(ServerStartMs);
    while (!deadline.hasExpired()) {
        // Returns 0 when no data arrives before the deadline. Lines before "PORT" are discarded.
        if (!server->canReadLine() && !server->waitForReadyRead(int(deadline.remainingTime())))
            return 0;
        while (server->canReadLine()) {
            const QByteArray line = server->readLine().trimmed();
            if (line.startsWith("PORT "))
                return quint16(line.mid(5).toUInt());
        }
    }
    return 0;
}

void stopProcess(QProcess *process)
{
    // The child first gets end-of-file on its standard input. Only a child still running after 5 s
    // is killed.
    process->closeWriteChannel();
    if (!process->waitForFinished(5000)) {
        process->kill();
        process->waitForFinished(2000);
    }
}

} // namespace

BenchRunner::BenchRunner(const Options &options) : m_options(options) {}

BenchRunner::~BenchRunner() = default;

int BenchRunner::run()
{
    if (m_options.stream) {
        // Three modes by three clients gives nine runs, each with a fresh server. A failure is
        // recorded and the next run still goes ahead.
        for (const QString &mode : {QStringLiteral("full"), QStringLiteral("square"), QStringLiteral("idle")}) {
            for (const QString &client : {Bare, TigerVnc, Program}) {
                say(QStringLiteral("stream: %1 client, %2 mode ...").arg(client, mode));
                StreamResult result;
                QString error;
                if (runStream(client, mode, &result, &error))
                    m_stream.append(result);
                else
                    m_failures << QStringLiteral("stream %1/%2: %3").arg(client, mode, error);
            }
        }
    }
    if (m_options.sftp) {
        // %1 stands for both the file and the link count, since the listing bench uses one names
        // count for each folder.
        say(QStringLiteral("sftp listings: %1 files, %1 links, %2 ms each way, %3 rounds ...")
                .arg(m_options.listingNames).arg(m_options.listingDelayMs).arg(m_options.sftpRounds));
        m_sftpList = std::make_unique<SftpListBench>(m_options.listingNames, m_options.listingDelayMs,
                                                     m_options.sftpRounds);
        QString error;
        if (!m_sftpList->run(&error)) {
            m_failures << QStringLiteral("sftp listings: %1").arg(error);
            // Dropping the bench makes report() and targetLines() leave its table and its targets
            // out.
            m_sftpList.reset();
        }
    }
    if (m_options.sftp && m_options.sftpTransfers) {
        say(QStringLiteral("sftp: %1 MiB, %2 rounds ...").arg(m_options.sftpBytes >> 20).arg(m_options.sftpRounds));
        m_sftp = std::make_unique<SftpBench>(m_options.sftpBytes, m_options.sftpRounds);
        QString error;
        if (!m_sftp->run(&error)) {
            m_failures << QStringLiteral("sftp: %1").arg(error);
            m_sftp.reset();
        }
    }

    // The report is built even after failures; runs that failed simply have no rows.
    const QString text = report();
    printf("%s", qPrintable(text));
    fflush(stdout);
    if (!m_options.reportPath.isEmpty()) {
        QFile file(m_options.reportPath);
        // A report file that cannot be written counts as a failure, so the exit status becomes 1.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text.toUtf8()) < 0)
            m_failures << QStringLiteral("cannot write %1").arg(m_options.reportPath);
    }
    for (const QString &failure : qAsConst(m_failures))
        say(QStringLiteral("FAILED: ") + failure);
    return m_failures.isEmpty() ? 0 : 1;
}

bool BenchRunner::runStream(const QString &client, const QString &mode, StreamResult *result,
                            QString *error) const
{
    const QString self = QCoreApplication::applicationFilePath();
    QProcess server;
    // The server's stderr goes to the runner's, and its stdout is kept for the PORT and STATS
    // lines.
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start(self, {QStringLiteral("serve"), QStringLiteral("--mode"), mode,
                        QStringLiteral("--rate"), QString::number(m_options.squareRate),
                        QStringLiteral("--password"), QString::fromLatin1(ServerPassword)});
    const quint16 port = serverPort(&server);
    if (port == 0) {
        *error = QStringLiteral("the server did not start");
        stopProcess(&server);
        return false;
    }

    // The client's standard error (the library's own log) is shown only when it fails.
    QTemporaryDir scratch;
    QProcess probe;
    if (client == TigerVnc) {
        QByteArray password = ServerPassword;
        // The password file lives in scratch, which is removed when runStream returns, after the
        // viewer has been stopped.
        QByteArray passwordFile = QFile::encodeName(scratch.filePath(QStringLiteral("passwd")));
        if (!scratch.isValid() || rfbEncryptAndStorePasswd(password.data(), passwordFile.data()) != 0) {
            *error = QStringLiteral("cannot write the viewer's password file");
            stopProcess(&server);
            return false;
        }
        probe.start(QStringLiteral("vncviewer"),
                    {QStringLiteral("-passwd"), QFile::decodeName(passwordFile), QStringLiteral("-Log"),
                     QStringLiteral("*:stderr:0"), QStringLiteral("127.0.0.1::%1").arg(port)});
    } else {
        // The client measures 1000 ms longer than the runner. For example, warm-up 2000 and
        // measure 10000 give a client period of 11000 ms, which stays around the runner's window
        // from 2500 to 12500 ms.
        const int clientMeasureMs = m_options.measureMs + 2 * WindowMarginMs;
        probe.start(self, {QStringLiteral("stream-client"), QStringLiteral("--client"), client,
                           QStringLiteral("--mode"), mode, QStringLiteral("--port"), QString::number(port),
                           QStringLiteral("--password"), QString::fromLatin1(ServerPassword),
                           QStringLiteral("--warmup"), QString::number(m_options.warmupMs),
                           QStringLiteral("--measure"), QString::number(clientMeasureMs)});
    }
    if (!probe.waitForStarted(10000)) {
        *error = QStringLiteral("the client did not start: %1").arg(probe.errorString());
        stopProcess(&server);
        return false;
    }

    QElapsedTimer clock;
    clock.start();
    // The X server's pid is looked up once and used for both samples.
    const qint64 xPid = xServerPid();
    // The first sample comes warm-up plus 500 ms after the client started, so the client has
    // already passed its own warm-up.
    pause(m_options.warmupMs + WindowMarginMs);
    const Sample first = sample(probe.processId(), xPid, &server, clock);
    pause(m_options.measureMs);
    const Sample last = sample(probe.processId(), xPid, &server, clock);
    // Peak RSS is read while the client is still running, before it is stopped.
    const long peakRssKiB = ProcessUsage::peakRssKiBOf(probe.processId());
    // A run counts only if the client was still running at the second sample and both samples read
    // its CPU and the server's counts.
    const bool ranThrough = probe.state() == QProcess::Running && first.updates >= 0 && last.updates >= 0
                            && first.clientCpu >= 0 && last.clientCpu >= 0;

    bool ok = false;
    if (client == TigerVnc) {
        // TigerVNC neither ends nor reports by itself. It is stopped here, and its result holds
        // only client, mode and ok until fillFromOutside adds the measured figures.
        probe.terminate();
        if (!probe.waitForFinished(5000)) {
            probe.kill();
            probe.waitForFinished(2000);
        }
        result->client = client;
        result->mode = mode;
        result->ok = ok = ranThrough;
        if (!ok)
            *error = QStringLiteral("the viewer ended early or could not be measured");
    } else {
        // The 30 s above the measure period give the child time for its warm-up and margins, and
        // to print its result.
        const int limitMs = m_options.measureMs + 30000;
        const bool finished = probe.waitForFinished(limitMs);
        if (!finished)
            probe.kill();
        // The run needs both the child's own ok and a good outside measurement.
        ok = readResult(&probe, finished, result, error) && ranThrough;
        // The message is replaced only when the child itself reported success, so a child's own
        // error wins.
        if (result->ok && !ranThrough)
            *error = QStringLiteral("the client could not be measured from outside");
    }
    stopProcess(&server);
    if (ok)
        fillFromOutside(result, first, last, peakRssKiB);
    else
        say(QString::fromLocal8Bit(probe.readAllStandardError()));
    return ok;
}

bool BenchRunner::readResult(QProcess *probe, bool finished, StreamResult *result, QString *error)
{
    // The first line starting "RESULT " is taken, and the JSON after its 7 characters is parsed
    // into the result.
    const QList<QByteArray> lines = probe->readAllStandardOutput().split('\n');
    for (const QByteArray &line : lines) {
        if (!line.startsWith("RESULT "))
            continue;
        *result = StreamResult::fromJson(QJsonDocument::fromJson(line.mid(7)).object());
        if (!result->ok)
            *error = result->error;
        return result->ok;
    }
    *error = finished ? QStringLiteral("the client reported nothing (exit code %1)").arg(probe->exitCode())
                      : QStringLiteral("the client did not end in time");
    return false;
}

const StreamResult *BenchRunner::streamResult(const QString &client, const QString &mode) const
{
    // Returns the first match, as a pointer into m_stream that stays valid only while the list is
    // not changed.
    for (const StreamResult &r : m_stream) {
        if (r.client == client && r.mode == mode)
            return &r;
    }
    return nullptr;
}

QString BenchRunner::report() const
{
    QString text;
    text += QStringLiteral("# Morvix benchmarks, %1\n\n").arg(QDateTime::currentDateTime().toString(Qt::ISODate));
    text += QStringLiteral("Machine: %1, %2 logical CPUs, Qt %3.\n\n")
                .arg(QSysInfo::prettyProductName())
                .arg(QThread::idealThreadCount())
                .arg(QString::fromLatin1(qVersion()));
    if (!m_stream.isEmpty())
        text += streamTable() + QLatin1Char('\n');
    if (m_sftp)
        text += sftpTable() + QLatin1Char('\n');
    if (m_sftpList)
        text += sftpListTable() + QLatin1Char('\n');
    text += targetLines();
    return text;
}

QString BenchRunner::streamTable() const
{
    // %2 is the measure period in whole seconds; for example, 10000 ms prints as "10".
    QString text = QStringLiteral(
        "## Remote-screen stream, 1920x1080 from a LibVNCServer server in another process\n\n"
        "Square mode: a 64x64 square moving at %1 changes per second. Each client in turn on\n"
        "the same server and stream under this X server: the bare libvncclient loop, TigerVNC's\n"
        "vncviewer (its own 1920x1080 window) and this program (VncClient with a 1000x700\n"
        "VncView). Updates and update requests as the server counted them, CPU and peak RSS\n"
        "from /proc, over the same %2 s window for every client.\n\n"
        "| stream | client | updates/s | update requests per update | CPU ms per update | "
        "X server CPU ms per update | CPU % of a core | X server % of a core | peak RSS MiB |\n"
        "|---|---|---|---|---|---|---|---|---|\n")
                       .arg(m_options.squareRate)
                       .arg(fixed(m_options.measureMs / 1000.0, 0));
    // Per-update figures print as "-" when the server counted no updates.
    auto perUpdate = [](const StreamResult &r, double ms) {
        return r.serverUpdatesPerSecond > 0 ? fixed(ms, 2) : QStringLiteral("-");
    };
    for (const StreamResult &r : m_stream) {
        text += QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 | %9 |\n")
                    .arg(r.mode, clientName(r.client), fixed(r.serverUpdatesPerSecond),
                         r.serverUpdatesPerSecond > 0 ? fixed(r.requestsPerUpdate, 2) : QStringLiteral("-"),
                         perUpdate(r, r.cpuMsPerUpdate), perUpdate(r, r.xCpuMsPerUpdate),
                         fixed(r.cpuPercentOfCore, 2), fixed(r.xCpuPercentOfCore, 2), fixed(r.peakRssMiB));
    }

    text += QStringLiteral("\nThis program against TigerVNC's viewer (and the bare loop):\n\n"
                           "| stream | CPU per update | X server CPU per update | CPU % of a core | "
                           "peak RSS | updates/s against the bare loop |\n|---|---|---|---|---|---|\n");
    for (const QString &mode : {QStringLiteral("full"), QStringLiteral("square"), QStringLiteral("idle")}) {
        const StreamResult *program = streamResult(Program, mode);
        const StreamResult *tiger = streamResult(TigerVnc, mode);
        const StreamResult *bare = streamResult(Bare, mode);
        // A mode appears only when both this program and TigerVNC have a result; the bare column
        // falls back to "-".
        if (!program || !tiger)
            continue;
        // CPU-per-update ratios need updates on both sides. The ratios per second of run time need
        // none.
        const bool updating = program->serverUpdatesPerSecond > 0 && tiger->serverUpdatesPerSecond > 0;
        const QString none = QStringLiteral("-");
        text += QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 |\n")
                    .arg(mode, updating ? ratio(program->cpuMsPerUpdate, tiger->cpuMsPerUpdate) : none,
                         updating ? ratio(program->xCpuMsPerUpdate, tiger->xCpuMsPerUpdate) : none,
                         ratio(program->cpuPercentOfCore, tiger->cpuPercentOfCore),
                         ratio(program->peakRssMiB, tiger->peakRssMiB),
                         bare && bare->serverUpdatesPerSecond > 0
                             ? ratio(program->serverUpdatesPerSecond, bare->serverUpdatesPerSecond)
                             : none);
    }

    text += QStringLiteral(
        "\nLatency, from the server's change to the handled update (bare) or to frameReady on\n"
        "the GUI thread (program), and to the end of the paint that shows it; p50 / p95 in ms:\n\n"
        "| stream | client | frames delivered/s | frames painted/s | to frame p50/p95 | to paint p50/p95 |\n"
        "|---|---|---|---|---|---|\n");
    for (const StreamResult &r : m_stream) {
        // TigerVNC reports no frame or paint figures of its own, so it has no latency row.
        if (r.client == TigerVnc)
            continue;
        const bool program = r.client == Program;
        const QString paint = program ? fixed(r.framesPaintedPerSecond) : QStringLiteral("-");
        const QString paintLatency = program && r.paintSamples > 0
                                         ? fixed(r.paintLatencyP50Ms) + QStringLiteral(" / ") + fixed(r.paintLatencyP95Ms)
                                         : QStringLiteral("-");
        const QString frameLatency = r.latencySamples > 0
                                         ? fixed(r.frameLatencyP50Ms) + QStringLiteral(" / ") + fixed(r.frameLatencyP95Ms)
                                         : QStringLiteral("-");
        text += QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 |\n")
                    .arg(r.mode, clientName(r.client), fixed(r.framesDeliveredPerSecond), paint, frameLatency,
                         paintLatency);
    }
    for (const StreamResult &r : m_stream) {
        // Counts frames where the probe found no readable marker.
        if (r.unreadFrames > 0)
            text += QStringLiteral("\n%1/%2: %3 frames without a readable marker.\n")
                        .arg(clientName(r.client), r.mode).arg(r.unreadFrames);
    }
    return text;
}

QString BenchRunner::sftpTable() const
{
    QString text;
    for (const SftpBench::Link link : {SftpBench::Link::Loopback, SftpBench::Link::Delayed}) {
        // A blank line separates the loopback table from the delayed-link one.
        if (!text.isEmpty())
            text += QLatin1Char('\n');
        const QString over = link == SftpBench::Link::Loopback
                                 ? QStringLiteral("over the loopback sshd (internal-sftp)")
                                 : QStringLiteral("through a relay that delays every byte %1 ms each way")
                                       .arg(SftpBench::LinkDelayMs);
        text += QStringLiteral(
            "## SFTP, a %1 MiB file %2, median of %3 rounds\n\n"
            "MB/s (10^6 bytes per second), connection set-up included.\n\n"
            "| direction | SftpTransferWorker | OpenSSH sftp -b | ratio |\n|---|---|---|---|\n")
                    .arg(m_sftp->fileBytes(link) >> 20)
                    .arg(over)
                    .arg(m_sftp->rounds());
        for (const QString &direction : {QStringLiteral("upload"), QStringLiteral("download")}) {
            const double worker = m_sftp->median(QStringLiteral("worker"), direction, link);
            const double openssh = m_sftp->median(QStringLiteral("openssh"), direction, link);
            text += QStringLiteral("| %1 | %2 | %3 | %4 |\n")
                        .arg(direction, fixed(worker), fixed(openssh), ratio(worker, openssh));
        }
    }
    return text;
}

QString BenchRunner::sftpListTable() const
{
    const double files = m_sftpList->median(SftpListBench::Folder::Files);
    const double links = m_sftpList->median(SftpListBench::Folder::Links);
    return QStringLiteral(
               "## SFTP listings through a relay that delays every byte %1 ms each way, median of %2 rounds\n\n"
               "Seconds from the request to the listing, connection set-up included.\n\n"
               "| folder | SftpListWorker s |\n|---|---|\n"
               "| %3 files | %4 |\n| %3 symbolic links to files | %5 |\n")
        .arg(m_sftpList->delayMs())
        .arg(m_sftpList->rounds())
        .arg(m_sftpList->names())
        .arg(fixed(files, 2), fixed(links, 2));
}

QString BenchRunner::targetLines() const
{
    QString text = QStringLiteral("## Against the targets\n\n");
    const StreamResult *bareFull = streamResult(Bare, QStringLiteral("full"));
    const StreamResult *programFull = streamResult(Program, QStringLiteral("full"));
    // The ratio is computed only when the bare loop counted updates, so the division is never by
    // zero.
    if (bareFull && programFull && bareFull->serverUpdatesPerSecond > 0) {
        const double r = programFull->serverUpdatesPerSecond / bareFull->serverUpdatesPerSecond;
        text += QStringLiteral("- Full change: the program consumes %1 of the bare library's updates (target 1.00): %2;"
                               " %3 ms CPU per update against the bare loop's %4 ms.\n")
                    .arg(fixed(r, 2), verdict(r >= 1.0), fixed(programFull->cpuMsPerUpdate, 2),
                         fixed(bareFull->cpuMsPerUpdate, 2));
    }
    const StreamResult *programSquare = streamResult(Program, QStringLiteral("square"));
    const StreamResult *tigerSquare = streamResult(TigerVnc, QStringLiteral("square"));
    // This target needs TigerVNC's CPU per update above zero.
    if (programSquare && tigerSquare && tigerSquare->cpuMsPerUpdate > 0) {
        const double r = programSquare->cpuMsPerUpdate / tigerSquare->cpuMsPerUpdate;
        text += QStringLiteral("- Moving square: CPU per update %1 of TigerVNC's viewer's (target 2.00): %2.\n")
                    .arg(fixed(r, 2), verdict(r <= 2.0));
    }
    if (programSquare) {
        text += QStringLiteral("- Moving square: change to paint p50 %1 ms (target 25), p95 %2 ms (target 40): %3.\n")
                    .arg(fixed(programSquare->paintLatencyP50Ms), fixed(programSquare->paintLatencyP95Ms),
                         verdict(programSquare->paintSamples > 0 && programSquare->paintLatencyP50Ms <= 25
                                 && programSquare->paintLatencyP95Ms <= 40));
    }
    for (const QString &mode : {QStringLiteral("full"), QStringLiteral("square"), QStringLiteral("idle")}) {
        const StreamResult *program = streamResult(Program, mode);
        const StreamResult *tiger = streamResult(TigerVnc, mode);
        if (program && tiger && tiger->peakRssMiB > 0) {
            const double r = program->peakRssMiB / tiger->peakRssMiB;
            text += QStringLiteral("- %1: peak RSS %2 of TigerVNC's viewer's (target 2.00): %3.\n")
                        .arg(mode, fixed(r, 2), verdict(r <= 2.0));
        }
        if (program && program->serverUpdatesPerSecond > 0) {
            const double perUpdate = program->requestsPerUpdate;
            text += QStringLiteral("- %1: %2 update requests per update (target at most 1.00): %3.\n")
                        .arg(mode, fixed(perUpdate, 2), verdict(perUpdate < 1.005));
        }
    }
    if (const StreamResult *idle = streamResult(Program, QStringLiteral("idle"))) {
        text += QStringLiteral("- Idle session: %1 % of one core (target 1 %): %2.\n")
                    .arg(fixed(idle->cpuPercentOfCore, 2), verdict(idle->cpuPercentOfCore <= 1.0));
    }
    if (m_sftpList) {
        const double files = m_sftpList->median(SftpListBench::Folder::Files);
        const double links = m_sftpList->median(SftpListBench::Folder::Links);
        text += QStringLiteral("- SFTP listing, %1 links against %1 files over %2 ms each way: %3 times as long (target 2.00): %4.\n")
                    .arg(m_sftpList->names())
                    .arg(m_sftpList->delayMs())
                    .arg(ratio(links, files), verdict(files > 0 && links / files <= 2.0));
    }
    if (m_sftp) {
        // Each link has its own target: workers must reach 0.8 of OpenSSH's throughput on loopback
        // and 0.9 on the delayed link.
        const struct { SftpBench::Link link; const char *name; double target; } links[] = {
            {SftpBench::Link::Loopback, "loopback", 0.8},
            {SftpBench::Link::Delayed, "delayed link", 0.9},
        };
        for (const auto &l : links) {
            for (const QString &direction : {QStringLiteral("upload"), QStringLiteral("download")}) {
                const double worker = m_sftp->median(QStringLiteral("worker"), direction, l.link);
                const double openssh = m_sftp->median(QStringLiteral("openssh"), direction, l.link);
                text += QStringLiteral("- SFTP %1, %2: %3 of OpenSSH's throughput (target %4): %5.\n")
                            .arg(direction, QLatin1String(l.name), ratio(worker, openssh), fixed(l.target, 2),
                                 verdict(openssh > 0 && worker / openssh >= l.target));
            }
        }
    }
    return text;
}
