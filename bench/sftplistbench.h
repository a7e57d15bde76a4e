#pragma once

#include <QList>
#include <QString>

class SftpTestbed;

// Folder listings by the program's SftpListWorker (on a thread of its own, as the remote
// browser runs it) through a relay that delays every byte LinkDelayMs each way: a folder
// of plain files beside one of as many symbolic links to such files, in alternating order
// for a few rounds. Needs root, for sshd and the test account.
class SftpListBench
{
public:
    enum class Folder { Files, Links };
    static constexpr int LinkDelayMs = 50;
    static constexpr int Names = 200;

    explicit SftpListBench(int rounds);

    bool run(QString *error);
    int rounds() const { return m_rounds; }
    // Median over the rounds, in seconds, connection set-up included.
    double median(Folder folder) const;

private:
    bool listOne(SftpTestbed &bed, quint16 port, Folder folder, QString *error);

    int m_rounds;
    QList<QPair<Folder, double>> m_seconds;
};
