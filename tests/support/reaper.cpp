#include "reaper.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

constexpr const char *kVariable = "QUORVEL_TEST_RUN";

pid_t watcherPid = 0;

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
        char readEnd[16];
        std::snprintf(readEnd, sizeof readEnd, "%d", ends[0]);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(ends[1]);
            // The read end stays open across exec for the watcher.
            ::fcntl(ends[0], F_SETFD, 0);
            ::execl(QUORVEL_TEST_REAPER, "quorvel-test-reaper", readEnd, entry.c_str(),
                    static_cast<char *>(nullptr));
            std::fprintf(stderr, "quorvel-reaper: cannot run %s: %s\n", QUORVEL_TEST_REAPER,
                         std::strerror(errno));
            ::_exit(127);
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
