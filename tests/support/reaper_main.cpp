// quorvel-test-reaper FD ENTRY
//
// The watcher of one test process (reaper.h): it waits until the pipe FD,
// whose write end only the test holds, reads end-of-file, which happens when
// the test process ends in any way; then it kills every process whose
// environment holds ENTRY ("QUORVEL_TEST_RUN=<token>"). A program of its own,
// so that it does not pass for the test itself among the machine's processes.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr int kRounds = 200;
constexpr useconds_t kRoundPauseUs = 25000;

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

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3)
        return 2;
    watch(std::atoi(argv[1]), argv[2]);
}
