#include "childprocess.h"

#include <csignal>

#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

namespace TestSupport {

namespace {

constexpr int kWaitMs = 10000;

void killProcessGroup(qint64 group)
{
    if (group > 0)
        ::kill(-static_cast<pid_t>(group), SIGKILL);
}

} // namespace

ChildProcess::ChildProcess(QObject *parent) : QProcess(parent), parentPid_(::getpid())
{
    connect(this, &QProcess::started, this, [this] { group_ = processId(); });
}

ChildProcess::~ChildProcess()
{
    killGroup();
}

void ChildProcess::killGroup()
{
    // Also when the leader has ended: what it started may still run.
    killProcessGroup(group_);
    if (state() != QProcess::NotRunning)
        waitForFinished(kWaitMs);
}

// Runs in the child between fork and exec: only calls that are safe there.
void ChildProcess::setupChildProcess()
{
    ::setpgid(0, 0);
    // The signal comes when the thread that started the child ends; tests
    // start their children on the main thread, which ends with the test.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The test may have ended before the line above took effect.
    if (::getppid() != static_cast<pid_t>(parentPid_))
        ::_exit(127);
}

ProcessGuard::~ProcessGuard()
{
    const qint64 pid = process.processId();
    if (process.state() == QProcess::NotRunning)
        return;
    // Only a group that the child leads; any other QProcess is killed alone.
    if (pid > 0 && ::getpgid(static_cast<pid_t>(pid)) == static_cast<pid_t>(pid))
        killProcessGroup(pid);
    process.kill();
    process.waitForFinished(kWaitMs);
}

} // namespace TestSupport
