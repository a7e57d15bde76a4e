#pragma once

#include <QtGlobal>

#include <memory>

class QProcess;

// Ties the life of a QProcess's program to this program's: it is killed when this one
// ends, however it ends (a crash, a signal, the task manager), so nothing it holds open
// (a forwarded port) outlives the program.
class ChildProcessTie
{
public:
    ChildProcessTie();
    ~ChildProcessTie();
    ChildProcessTie(const ChildProcessTie &) = delete;
    ChildProcessTie &operator=(const ChildProcessTie &) = delete;

    // Before the process is started; holds for every later start of it.
    void prepare(QProcess *process);
    // After each successful start.
    void adopt(const QProcess *process);

private:
#ifdef Q_OS_WIN
    struct JobCloser
    {
        void operator()(void *job) const;
    };
    // A job object that kills its processes once its last handle, this one, is closed.
    std::unique_ptr<void, JobCloser> job;
#endif
};
