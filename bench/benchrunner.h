#pragma once

#include "sftpbench.h"
#include "sftplistbench.h"
#include "streamresult.h"

#include <QList>
#include <QString>

#include <memory>

class QProcess;

// Runs every benchmark of one session side by side on this machine and reports them:
// each stream client in a process of its own against a server in another (this program
// started again in those roles), then SFTP in this process.
class BenchRunner
{
public:
    struct Options
    {
        int warmupMs = 2000;
        int measureMs = 10000;
        int squareRate = 30;
        qint64 sftpBytes = qint64(256) << 20;
        int sftpRounds = 3;
        bool stream = true;
        bool sftp = true;
        bool sftpTransfers = true; // with sftp: the transfers besides the listings
        int listingNames = 200;
        int listingDelayMs = 50;
        QString reportPath;
    };

    explicit BenchRunner(const Options &options);
    ~BenchRunner();

    // 0 when every benchmark ran; the figures decide nothing here.
    int run();

private:
    bool runStream(const QString &client, const QString &mode, StreamResult *result,
                   QString *error) const;
    static bool readResult(QProcess *probe, bool finished, StreamResult *result, QString *error);
    const StreamResult *streamResult(const QString &client, const QString &mode) const;
    QString report() const;
    QString streamTable() const;
    QString targetLines() const;
    QString sftpTable() const;
    QString sftpListTable() const;

    Options m_options;
    QList<StreamResult> m_stream;
    std::unique_ptr<SftpBench> m_sftp;
    std::unique_ptr<SftpListBench> m_sftpList;
    QStringList m_failures;
};
