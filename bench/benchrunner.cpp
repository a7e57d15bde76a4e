#include "benchrunner.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QJsonDocument>
#include <QProcess>
#include <QSysInfo>
#include <QThread>

#include <cstdio>

namespace {

const QByteArray ServerPassword = "bench";
constexpr int ServerStartMs = 10000;

QString fixed(double value, int decimals = 1)
{
    return QString::number(value, 'f', decimals);
}

QString ratio(double part, double whole)
{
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
        for (const QString &mode : {QStringLiteral("full"), QStringLiteral("square"), QStringLiteral("idle")}) {
            for (const QString &client : {QStringLiteral("bare"), QStringLiteral("facade")}) {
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
        say(QStringLiteral("sftp: %1 MiB, %2 rounds ...").arg(m_options.sftpBytes >> 20).arg(m_options.sftpRounds));
        m_sftp = std::make_unique<SftpBench>(m_options.sftpBytes, m_options.sftpRounds);
        QString error;
        if (!m_sftp->run(&error)) {
            m_failures << QStringLiteral("sftp: %1").arg(error);
            m_sftp.reset();
        }
    }

    const QString text = report();
    printf("%s", qPrintable(text));
    fflush(stdout);
    if (!m_options.reportPath.isEmpty()) {
        QFile file(m_options.reportPath);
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
    QProcess probe;
    probe.start(self, {QStringLiteral("stream-client"), QStringLiteral("--client"), client,
                       QStringLiteral("--mode"), mode, QStringLiteral("--port"), QString::number(port),
                       QStringLiteral("--password"), QString::fromLatin1(ServerPassword),
                       QStringLiteral("--warmup"), QString::number(m_options.warmupMs),
                       QStringLiteral("--measure"), QString::number(m_options.measureMs)});
    const int limitMs = m_options.warmupMs + m_options.measureMs + 30000;
    const bool finished = probe.waitForFinished(limitMs);
    if (!finished)
        probe.kill();
    stopProcess(&server);

    const QList<QByteArray> lines = probe.readAllStandardOutput().split('\n');
    for (const QByteArray &line : lines) {
        if (!line.startsWith("RESULT "))
            continue;
        *result = StreamResult::fromJson(QJsonDocument::fromJson(line.mid(7)).object());
        if (!result->ok) {
            *error = result->error;
            say(QString::fromLocal8Bit(probe.readAllStandardError()));
        }
        return result->ok;
    }
    *error = finished ? QStringLiteral("the client reported nothing (exit code %1)").arg(probe.exitCode())
                      : QStringLiteral("the client did not end in time");
    say(QString::fromLocal8Bit(probe.readAllStandardError()));
    return false;
}

const StreamResult *BenchRunner::streamResult(const QString &client, const QString &mode) const
{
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
    text += targetLines();
    return text;
}

QString BenchRunner::streamTable() const
{
    QString text = QStringLiteral(
        "## Remote-screen stream, 1920x1080 from a LibVNCServer server in another process\n\n"
        "Square mode: %1 changes per second. Latency: from the server's change to the handled\n"
        "update (bare) or to frameReady on the GUI thread (facade), and to the end of the\n"
        "paint that shows it; p50 / p95 in ms. CPU and RSS are the client process's own.\n\n"
        "| client | mode | updates/s | frames delivered/s | frames painted/s | to frame p50/p95 | "
        "to paint p50/p95 | CPU s per 100 updates | CPU % of a core | peak RSS MiB |\n"
        "|---|---|---|---|---|---|---|---|---|---|\n")
                       .arg(m_options.squareRate);
    for (const StreamResult &r : m_stream) {
        const bool facade = r.client == QLatin1String("facade");
        const QString paint = facade ? fixed(r.framesPaintedPerSecond) : QStringLiteral("-");
        const QString paintLatency = facade && r.paintSamples > 0
                                         ? fixed(r.paintLatencyP50Ms) + QStringLiteral(" / ") + fixed(r.paintLatencyP95Ms)
                                         : QStringLiteral("-");
        const QString frameLatency = r.latencySamples > 0
                                         ? fixed(r.frameLatencyP50Ms) + QStringLiteral(" / ") + fixed(r.frameLatencyP95Ms)
                                         : QStringLiteral("-");
        const QString per100 = r.cpuPer100Updates > 0 ? fixed(r.cpuPer100Updates, 3) : QStringLiteral("-");
        text += QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 | %9 | %10 |\n")
                    .arg(r.client, r.mode, fixed(r.updatesPerSecond), fixed(r.framesDeliveredPerSecond),
                         paint, frameLatency, paintLatency, per100, fixed(r.cpuPercentOfCore, 2))
                    .arg(fixed(r.peakRssMiB));
    }
    for (const StreamResult &r : m_stream) {
        if (r.unreadFrames > 0)
            text += QStringLiteral("\n%1/%2: %3 frames without a readable marker.\n")
                        .arg(r.client, r.mode).arg(r.unreadFrames);
    }
    return text;
}

QString BenchRunner::sftpTable() const
{
    QString text = QStringLiteral(
        "## SFTP, a %1 MiB file over the loopback sshd (internal-sftp), median of %2 rounds\n\n"
        "MB/s (10^6 bytes per second), connection set-up included.\n\n"
        "| direction | SftpTransferWorker | OpenSSH sftp -b | ratio |\n|---|---|---|---|\n")
                       .arg(m_sftp->fileBytes() >> 20)
                       .arg(m_sftp->rounds());
    for (const QString &direction : {QStringLiteral("upload"), QStringLiteral("download")}) {
        const double worker = m_sftp->median(QStringLiteral("worker"), direction);
        const double openssh = m_sftp->median(QStringLiteral("openssh"), direction);
        text += QStringLiteral("| %1 | %2 | %3 | %4 |\n")
                    .arg(direction, fixed(worker), fixed(openssh), ratio(worker, openssh));
    }
    return text;
}

QString BenchRunner::targetLines() const
{
    QString text = QStringLiteral("## Against the targets\n\n");
    const StreamResult *bareFull = streamResult(QStringLiteral("bare"), QStringLiteral("full"));
    const StreamResult *facadeFull = streamResult(QStringLiteral("facade"), QStringLiteral("full"));
    if (bareFull && facadeFull) {
        const double r = bareFull->updatesPerSecond > 0 ? facadeFull->updatesPerSecond / bareFull->updatesPerSecond : 0;
        text += QStringLiteral("- Full change: facade consumes %1 of the bare library's updates (target 0.90): %2.\n")
                    .arg(fixed(r, 2), verdict(r >= 0.9));
    }
    if (const StreamResult *square = streamResult(QStringLiteral("facade"), QStringLiteral("square"))) {
        text += QStringLiteral("- Moving square: change to paint p50 %1 ms (target 25), p95 %2 ms (target 40): %3.\n")
                    .arg(fixed(square->paintLatencyP50Ms), fixed(square->paintLatencyP95Ms),
                         verdict(square->paintSamples > 0 && square->paintLatencyP50Ms <= 25
                                 && square->paintLatencyP95Ms <= 40));
    }
    if (const StreamResult *idle = streamResult(QStringLiteral("facade"), QStringLiteral("idle"))) {
        text += QStringLiteral("- Idle session: %1 % of one core (target 1 %): %2.\n")
                    .arg(fixed(idle->cpuPercentOfCore, 2), verdict(idle->cpuPercentOfCore <= 1.0));
    }
    if (m_sftp) {
        for (const QString &direction : {QStringLiteral("upload"), QStringLiteral("download")}) {
            const double worker = m_sftp->median(QStringLiteral("worker"), direction);
            const double openssh = m_sftp->median(QStringLiteral("openssh"), direction);
            text += QStringLiteral("- SFTP %1: %2 of OpenSSH's throughput (target 0.80): %3.\n")
                        .arg(direction, ratio(worker, openssh), verdict(openssh > 0 && worker / openssh >= 0.8));
        }
    }
    return text;
}
