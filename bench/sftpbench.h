#pragma once

#include <QList>
#include <QString>

class SftpTestbed;

// One file copied up and down over the loopback sshd, by the program's SftpTransferWorker
// (on a thread of its own, as the main window runs it) and by OpenSSH's "sftp -b", in
// alternating order for a few rounds: straight to the sshd, and through a relay that
// delays every byte by LinkDelayMs each way, as a line to a distant server does. Needs
// root, for sshd and the test account.
class SftpBench
{
public:
    enum class Link { Loopback, Delayed };
    static constexpr int LinkDelayMs = 50;

    struct Figure
    {
        QString tool;      // "worker" or "openssh"
        QString direction; // "upload" or "download"
        Link link = Link::Loopback;
        double mbPerSecond = 0; // 10^6 bytes per second, connection set-up included
    };

    SftpBench(qint64 fileBytes, int rounds);

    bool run(QString *error);
    // The file over the delayed link is smaller: its transfers take far longer.
    qint64 fileBytes(Link link) const;
    int rounds() const { return m_rounds; }
    // Median over the rounds.
    double median(const QString &tool, const QString &direction, Link link) const;

private:
    bool runRounds(SftpTestbed &bed, Link link, quint16 port, QString *error);
    bool makeSource(const QString &path, qint64 bytes, QString *error) const;
    bool runWorker(SftpTestbed &bed, quint16 port, int direction, const QString &local,
                   const QString &remote, double *seconds, QString *error);
    bool runOpenSsh(SftpTestbed &bed, quint16 port, const QString &command, double *seconds,
                    QString *error);
    bool transfer(SftpTestbed &bed, Link link, quint16 port, const QString &tool,
                  const QString &direction, const QString &local, const QString &remote,
                  QString *error);

    qint64 m_fileBytes;
    int m_rounds;
    QString m_tempDir;
    QList<Figure> m_figures;
};
