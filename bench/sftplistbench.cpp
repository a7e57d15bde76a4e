/*
 * Times folder listings through a delaying relay. Once the test bed is up, it makes two folders of
 * m_names entries each, one of plain files and one of links. Each round lists both folders,
 * switching which goes first. Each listing runs on a fresh worker and is checked against the names
 * and sizes it must show. Its seconds are appended to m_seconds, which median() reduces per
 * folder.
 */
#include "sftplistbench.h"

#include "delayrelay.h"
#include "sftplistworker.h"
#include "sftptestbed.h"

#include <QElapsedTimer>

#include <algorithm>
#include <vector>

namespace {

constexpr int ListTimeoutMs = 300000;

QString folderName(SftpListBench::Folder folder)
{
    return folder == SftpListBench::Folder::Files ? QStringLiteral("files") : QStringLiteral("links");
}

} // namespace

SftpListBench::SftpListBench(int names, int delayMs, int rounds)
    : m_names(names), m_delayMs(delayMs), m_rounds(rounds)
{
}

bool SftpListBench::run(QString *error)
{
    SftpTestbed bed;
    if (!bed.start(error))
        return false;
    // Both folders must exist before any listing starts; failing to make either one ends the run.
    if (!bed.makeCountedFolder(folderName(Folder::Files), m_names, SftpTestbed::Names::Files)
        || !bed.makeCountedFolder(folderName(Folder::Links), m_names, SftpTestbed::Names::Links)) {
        *error = QStringLiteral("cannot make the folders to list");
        return false;
    }
    DelayRelay relay(bed.sshd().host(), quint16(bed.sshd().port()), m_delayMs);
    if (!relay.start(error) || !bed.trustRelay(relay.port())) {
        if (error->isEmpty())
            *error = QStringLiteral("cannot trust the delaying relay's port");
        return false;
    }
    const Folder folders[] = {Folder::Files, Folder::Links};
    for (int round = 0; round < m_rounds; ++round) {
        for (int i = 0; i < 2; ++i) {
            // Round 0 lists files and then links; round 1 lists links and then files.
            if (!listOne(bed, relay.port(), folders[(i + round) % 2], error))
                return false;
        }
    }
    return true;
}

// Each listing on a worker of its own, as each browser has one.
bool SftpListBench::listOne(SftpTestbed &bed, quint16 port, Folder folder, QString *error)
{
    WorkerThread<SftpListWorker> thread;
    bed.useKeyLogin(thread.worker, port);
    QElapsedTimer timer;
    timer.start();
    // The timed span covers listOnce, which includes logging in through the relay, and not the
    // creation of the worker thread.
    const ListOutcome out = listOnce(thread.worker, bed.remotePath(folderName(folder)), ListTimeoutMs);
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    if (!out.ok) {
        *error = QStringLiteral("listing %1: %2")
                     .arg(folderName(folder), out.answered ? out.error : QStringLiteral("no answer"));
        return false;
    }
    // Every name listed, and every link as what it points to: f0007 holds 7 bytes.
    if (out.entries.size() != m_names) {
        *error = QStringLiteral("listing %1: %2 names").arg(folderName(folder)).arg(out.entries.size());
        return false;
    }
    for (const RemoteEntry &e : out.entries) {
        // A name whose text after the first character is not a number parses as 0, so it passes
        // only with a size of 0.
        if (e.isDir || e.size != e.name.mid(1).toULongLong()) {
            *error = QStringLiteral("listing %1: %2 shown with %3 bytes").arg(folderName(folder), e.name).arg(e.size);
            return false;
        }
    }
    m_seconds.append({folder, seconds});
    return true;
}

double SftpListBench::median(Folder folder) const
{
    std::vector<double> values;
    for (const auto &s : m_seconds) {
        if (s.first == folder)
            values.push_back(s.second);
    }
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // For an even count this takes the upper of the two middle values; with no samples it returns
    // 0.
    return values[values.size() / 2];
}
