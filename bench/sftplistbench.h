#pragma once

#include <QList>
#include <QString>

class SftpTestbed;

// Folder listings by the program's SftpListWorker (on a thread of its own, as the remote
// browser runs it) through a relay that delays every byte some time each way: a folder
// of plain files beside one of as many symbolic links to such files, in alternating order
// for a few rounds. Needs root, for sshd and the test account.
class SftpListBench
{
public:
    enum class Folder { Files, Links };
    SftpListBench(int names, int delayMs, int rounds);

    bool run(QString *error);
    int names() const { return m_names; }
    int delayMs() const { return m_delayMs; }
    int rounds() const { return m_rounds; }
    // Median over the rounds, in seconds, connection set-up included.
    double median(Folder folder) const;

private:
    bool listOne(SftpTestbed &bed, quint16 port, Folder folder, QString *error);

    int m_names;
    int m_delayMs;
    int m_rounds;
    QList<QPair<Folder, double>> m_seconds;
};
