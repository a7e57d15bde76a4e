/*
 * Times SFTP transfers of one pseudo-random file, first straight to the test bed's sshd, then
 * through a delaying relay. Each round uploads and then downloads the file with the transfer
 * worker and with the sftp command. Every transfer must succeed and copy the exact size, and it
 * appends one Figure in MB/s to m_figures, which median() reduces per tool, direction and link.
 * run must come first, since it sets m_tempDir, which runRounds and runOpenSsh build their paths
 * on. Any failure stops the whole run and leaves a message in error.
 */
#include "sftpbench.h"

#include "delayrelay.h"
#include "sftptestbed.h"
#include "sftptransferworker.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <vector>

namespace {

// The limit applies to each single transfer, whether by the worker or by the sftp process.
constexpr int TransferTimeoutMs = 300000;
constexpr qint64 SourceBlock = 4 << 20;
// Over the delayed link the file is at most 128 MiB.
constexpr qint64 DelayedFileBytes = qint64(128) << 20;

// Returns an empty array when the file cannot be opened or read.
QByteArray sha256Of(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QByteArray();
    return hash.result();
}

} // namespace

SftpBench::SftpBench(qint64 fileBytes, int rounds) : m_fileBytes(fileBytes), m_rounds(rounds) {}

qint64 SftpBench::fileBytes(Link link) const
{
    // With the default 256 MiB, loopback copies 256 MiB and the delayed link 128 MiB; a size below
    // 128 MiB is used as it is on both links.
    return link == Link::Loopback ? m_fileBytes : qMin(m_fileBytes, DelayedFileBytes);
}

bool SftpBench::run(QString *error)
{
    SftpTestbed bed;
    if (!bed.start(error))
        return false;
    // The folder and its contents are removed when local goes out of scope at the end of run, so
    // m_tempDir points to a real folder only while run is running.
    QTemporaryDir local;
    if (!local.isValid()) {
        *error = QStringLiteral("no temporary folder");
        return false;
    }
    m_tempDir = local.path();
    if (!runRounds(bed, Link::Loopback, quint16(bed.sshd().port()), error))
        return false;

    DelayRelay relay(bed.sshd().host(), quint16(bed.sshd().port()), LinkDelayMs);
    // When the failing step left error empty, a generic message is filled in.
    if (!relay.start(error) || !bed.trustRelay(relay.port())) {
        if (error->isEmpty())
            *error = QStringLiteral("cannot trust the delaying relay's port");
        return false;
    }
    return runRounds(bed, Link::Delayed, relay.port(), error);
}

bool SftpBench::runRounds(SftpTestbed &bed, Link link, quint16 port, QString *error)
{
    const QString source = m_tempDir + QStringLiteral("/source.bin");
    // The source is written again for each link because the size differs; the fixed seed makes
    // both files begin with the same bytes.
    if (!makeSource(source, fileBytes(link), error))
        return false;
    const QByteArray sourceHash = sha256Of(source);

    const QString tools[] = {QStringLiteral("worker"), QStringLiteral("openssh")};
    for (int round = 0; round < m_rounds; ++round) {
        for (const QString &direction : {QStringLiteral("upload"), QStringLiteral("download")}) {
            for (int i = 0; i < 2; ++i) {
                // Each round lets the other tool go first, so that neither always finds
                // warmer caches.
                const QString &tool = tools[(i + round) % 2];
                const bool up = direction == QLatin1String("upload");
                const QString localPath = up ? source : m_tempDir + QLatin1Char('/') + tool + QStringLiteral("-down.bin");
                // Every download fetches worker-up.bin, the worker's upload. This depends on the
                // uploads of the round running before its downloads, which the direction order
                // ensures.
                const QString remotePath = bed.remotePath(up ? tool + QStringLiteral("-up.bin")
                                                             : QStringLiteral("worker-up.bin"));
                if (!transfer(bed, link, port, tool, direction, localPath, remotePath, error))
                    return false;
                const QString copy = up ? remotePath : localPath;
                // Hashes are compared only in round 0, so later rounds do not spend time reading
                // the files again. For an upload, remotePath is opened as a local file, since the
                // sshd serves this machine's file system.
                if (round == 0 && sha256Of(copy) != sourceHash) {
                    *error = QStringLiteral("%1 %2: %3 differs from the source").arg(tool, direction, copy);
                    return false;
                }
            }
        }
    }
    return true;
}

bool SftpBench::transfer(SftpTestbed &bed, Link link, quint16 port, const QString &tool,
                         const QString &direction, const QString &local, const QString &remote,
                         QString *error)
{
    const bool up = direction == QLatin1String("upload");
    double seconds = 0;
    bool ok = false;
    if (tool == QLatin1String("worker")) {
        ok = runWorker(bed, port, up ? SftpTransferWorker::Upload : SftpTransferWorker::Download,
                       local, remote, &seconds, error);
    } else {
        const QString command = up ? QStringLiteral("put %1 %2").arg(local, remote)
                                   : QStringLiteral("get %1 %2").arg(remote, local);
        ok = runOpenSsh(bed, port, command, &seconds, error);
    }
    if (!ok)
        return false;
    // The size of the copy is checked in every round, not only the first.
    const qint64 size = QFileInfo(up ? remote : local).size();
    if (size != fileBytes(link)) {
        *error = QStringLiteral("%1 %2 copied %3 of %4 bytes").arg(tool, direction).arg(size).arg(fileBytes(link));
        return false;
    }
    // The time includes connection set-up: 268435456 bytes in 2.0 s give about 134.2 MB/s.
    m_figures.append({tool, direction, link, double(size) / 1e6 / seconds});
    return true;
}

bool SftpBench::makeSource(const QString &path, qint64 bytes, QString *error) const
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = QStringLiteral("cannot write %1").arg(path);
        return false;
    }
    // 1,048,576 words make one 4 MiB block, filled anew on each pass.
    std::vector<quint32> block(size_t(SourceBlock / 4));
    // The fixed seed gives the same bytes on every run, and random bytes do not compress.
    QRandomGenerator random(2024);
    for (qint64 written = 0; written < bytes; written += SourceBlock) {
        random.generate(block.begin(), block.end());
        // The last block may be partial: 10 MiB is written as 4, 4 and 2 MiB.
        const qint64 n = qMin(SourceBlock, bytes - written);
        if (file.write(reinterpret_cast<const char *>(block.data()), n) != n) {
            *error = QStringLiteral("cannot write %1").arg(path);
            return false;
        }
    }
    return true;
}

bool SftpBench::runWorker(SftpTestbed &bed, quint16 port, int direction, const QString &local,
                          const QString &remote, double *seconds, QString *error)
{
    WorkerThread<SftpTransferWorker> thread;
    TransferRecorder recorder(thread.worker);
    bed.useKeyLogin(thread.worker, port);
    thread.worker->setJob(direction, local, remote);
    QElapsedTimer timer;
    // The timer starts after the login and the job are set, so it covers only recorder.run, which
    // waits up to TransferTimeoutMs for the worker to end.
    timer.start();
    const bool finished = recorder.run(TransferTimeoutMs);
    *seconds = double(timer.nsecsElapsed()) / 1e9;
    if (!finished || !recorder.ok) {
        *error = QStringLiteral("transfer worker: %1")
                     .arg(finished ? recorder.error : QStringLiteral("no end within the time limit"));
        return false;
    }
    return true;
}

bool SftpBench::runOpenSsh(SftpTestbed &bed, quint16 port, const QString &command,
                           double *seconds, QString *error)
{
    // The one-line batch file is rewritten for each transfer.
    const QString batch = m_tempDir + QStringLiteral("/batch");
    QFile file(batch);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(command.toUtf8() + '\n') < 0) {
        *error = QStringLiteral("cannot write %1").arg(batch);
        return false;
    }
    file.close();
    const SshdFixture &sshd = bed.sshd();
    // -F /dev/null ignores any user configuration. BatchMode makes a failed key login fail instead
    // of prompting. StrictHostKeyChecking with the bed's known_hosts accepts only a host key
    // already listed there.
    const QStringList args = {
        QStringLiteral("-q"), QStringLiteral("-b"), batch,
        QStringLiteral("-F"), QStringLiteral("/dev/null"),
        QStringLiteral("-P"), QString::number(port),
        QStringLiteral("-i"), bed.keyPath(),
        QStringLiteral("-o"), QStringLiteral("IdentitiesOnly=yes"),
        QStringLiteral("-o"), QStringLiteral("BatchMode=yes"),
        QStringLiteral("-o"), QStringLiteral("StrictHostKeyChecking=yes"),
        QStringLiteral("-o"), QStringLiteral("UserKnownHostsFile=%1/.ssh/known_hosts").arg(bed.home()),
        QStringLiteral("-o"), QStringLiteral("GlobalKnownHostsFile=/dev/null"),
        sshd.user() + QStringLiteral("@") + sshd.host(),
    };
    QProcess sftp;
    // Merging the channels puts sftp's error output into the message below.
    sftp.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer timer;
    timer.start();
    sftp.start(QStringLiteral("sftp"), args);
    const bool finished = sftp.waitForFinished(TransferTimeoutMs);
    *seconds = double(timer.nsecsElapsed()) / 1e9;
    if (!finished || sftp.exitStatus() != QProcess::NormalExit || sftp.exitCode() != 0) {
        // A process still running after the time limit is killed before its output is read.
        if (!finished)
            sftp.kill();
        *error = QStringLiteral("sftp -b: %1").arg(QString::fromLocal8Bit(sftp.readAll()).trimmed());
        return false;
    }
    return true;
}

double SftpBench::median(const QString &tool, const QString &direction, Link link) const
{
    std::vector<double> values;
    for (const Figure &f : m_figures) {
        if (f.tool == tool && f.direction == direction && f.link == link)
            values.push_back(f.mbPerSecond);
    }
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // For an even count this takes the upper of the two middle values: for 1, 2, 3, 4 it returns
    // 3; with no figures it returns 0.
    return values[values.size() / 2];
}
