#include "reaper.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr const char *kVariable = "QUORVEL_TEST_RUN";
constexpr int kRounds = 200;
constexpr useconds_t kRoundPauseUs = 25000;

pid_t watcherPid = 0;

// Whether the process's environment, as it was when it started, holds the
// entry. An entry is NUL-terminated; the first one has no NUL before it.
bool carries(pid_t pid, const std::string &entry)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    std::string environment(1, '\0');
    char buffer[8192];
    ssize_t got = 0;
    while ((got = ::read(fd, buffer, sizeof buffer)) > 0)
        environment.append(buffer, static_cast<std::size_t>(got));
    ::close(fd);
    return environment.find('\0' + entry + '\0') != std::string::npos;
}

// One pass over /proc; returns how many processes it killed.
int killCarriers(const std::string &entry)
{
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return 0;
    int killed = 0;
    while (const dirent *item = ::readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(item->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == ::getpid())
            continue;
        if (carries(static_cast<pid_t>(pid), entry) &&
            ::kill(static_cast<pid_t>(pid), SIGKILL) == 0)
            ++killed;
    }
    ::closedir(proc);
    return killed;
}

[[noreturn]] void watch(int testEnded, const std::string &entry)
{
    ::setsid();
    ::prctl(PR_SET_NAME, "quorvel-reaper");
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE})
        ::signal(signalNumber, SIG_IGN);
    // Standard output is the test runner's pipe: the watcher must not keep it
    // open. Standard error stays, for the list of what it killed, and so the
    // runner sees the output end only once the leftovers are gone.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != testEnded)
            ::close(fd);
    }

    char byte = 0;
    while (::read(testEnded, &byte, 1) < 0 && errno == EINTR) {
    }

    // Several rounds: a process may start another just before it is killed.
    int total = 0;
    int quiet = 0;
    for (int round = 0; round < kRounds && quiet < 3; ++round) {
        const int killed = killCarriers(entry);
        total += killed;
        quiet = killed == 0 ? quiet + 1 : 0;
        ::usleep(kRoundPauseUs);
    }
    if (total > 0)
        std::fprintf(stderr, "quorvel-reaper: killed %d process(es) the test left running\n",
                     total);
    ::_exit(0);
}

// Runs before main(), while the test process has one thread, so fork() is
// safe and every child the test starts later inherits the token.
struct Reaper
{
    Reaper()
    {
        // Only the test of the rig itself starts a test without one, to see
        // what the other guards do alone.
        const char *off = ::getenv("QUORVEL_TEST_NO_REAPER");
        if (off && std::strcmp(off, "1") == 0)
            return;
        // The process id tells live tests apart, the clock a later one that
        // got the same id.
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        char token[64];
        std::snprintf(token, sizeof token, "%d.%lld.%ld", static_cast<int>(::getpid()),
                      static_cast<long long>(now.tv_sec), static_cast<long>(now.tv_nsec));
        ::setenv(kVariable, token, 1);
        const std::string entry = std::string(kVariable) + '=' + token;

        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            return;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ends[1]);
            watch(ends[0], entry);
        }
        ::close(ends[0]);
        if (pid < 0) {
            ::close(ends[1]);
            return;
        }
        // The write end stays open, unused, until this process ends; the
        // watcher then reads end-of-file.
        watcherPid = pid;
    }
};

const Reaper reaper;

} // namespace

namespace TestSupport {

QString reaperVariable()
{
    return QString::fromLatin1(kVariable);
}

QString reaperToken()
{
    return watcherPid != 0 ? QString::fromLocal8Bit(::getenv(kVariable)) : QString();
}

qint64 reaperPid()
{
    return watcherPid;
}

} // namespace TestSupport
