#pragma once

#include <QList>
#include <QString>

class SftpTestbed;

// One file copied up and down over the loopback sshd, by the program's SftpTransferWorker
// (on a thread of its own, as the main window runs it) and by OpenSSH's "sftp -b", in
// alternating order for a few rounds. Needs root, for sshd and the test account.
class SftpBench
{
public:
    struct Figure
    {
        QString tool;      // "worker" or "openssh"
        QString direction; // "upload" or "download"
        double mbPerSecond = 0; // 10^6 bytes per second, connection set-up included
    };

    SftpBench(qint64 fileBytes, int rounds);

    bool run(QString *error);
    qint64 fileBytes() const { return m_fileBytes; }
    int rounds() const { return m_rounds; }
    // Median over the rounds.
    double median(const QString &tool, const QString &direction) const;

private:
    bool makeSource(const QString &path, QString *error) const;
    bool runWorker(SftpTestbed &bed, int direction, const QString &local, const QString &remote,
                   double *seconds, QString *error);
    bool runOpenSsh(SftpTestbed &bed, const QString &command, double *seconds, QString *error);
    bool transfer(SftpTestbed &bed, const QString &tool, const QString &direction,
                  const QString &local, const QString &remote, QString *error);

    qint64 m_fileBytes;
    int m_rounds;
    QString m_tempDir;
    QList<Figure> m_figures;
};
