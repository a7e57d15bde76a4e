#include "childprocesstie.h"

#include <QProcess>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>
#endif

#ifdef Q_OS_WIN

void ChildProcessTie::JobCloser::operator()(void *handle) const
{
    CloseHandle(handle);
}

ChildProcessTie::ChildProcessTie()
    : job(CreateJobObjectW(nullptr, nullptr))
{
    if (!job)
        return;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
}

ChildProcessTie::~ChildProcessTie() = default;

void ChildProcessTie::prepare(QProcess *)
{
}

// The system closes the job's handle when the program ends, and the job then ends the
// process. What it starts before it is assigned (nothing, for ssh without a proxy command)
// is not covered.
void ChildProcessTie::adopt(const QProcess *process)
{
    if (!job)
        return;
    HANDLE child = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE, FALSE, DWORD(process->processId()));
    if (!child)
        return;
    AssignProcessToJobObject(job.get(), child);
    CloseHandle(child);
}

#else

ChildProcessTie::ChildProcessTie() = default;
ChildProcessTie::~ChildProcessTie() = default;

// The kernel sends the signal when the thread that forked the child ends, not the process:
// the caller starts the process from a thread that lives as long as the program (the GUI
// thread). The signal survives the exec of ssh, which is no set-user-ID program.
void ChildProcessTie::prepare(QProcess *process)
{
    const pid_t parent = ::getpid();
    process->setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The program may have ended between the fork and the call above.
        if (::getppid() != parent)
            ::_exit(127);
    });
}

void ChildProcessTie::adopt(const QProcess *)
{
}

#endif
