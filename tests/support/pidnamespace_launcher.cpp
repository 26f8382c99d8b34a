// quorvel-test-pidns [--fallback] PROGRAM [ARGUMENTS...]
//
// Runs the program in a PID namespace of its own with a /proc of its own, so
// that the program and everything it starts see only each other: a windowed
// Quorvel started by a test does not see the other Quorvel processes of the
// machine (nor another test's stand-in game), and no test sees this one's.
// The program finds QUORVEL_OWN_PID_NAMESPACE=1 in its environment. Where
// the system allows it, the namespace has a network of its own too, with
// only a loopback interface (and QUORVEL_OWN_NETWORK=1): the ports and
// loopback addresses a test listens on are never taken by another test
// running at the same time, nor by anything else on the machine.
//
// Exits as the program exited (a program killed by a signal ends the launcher
// by the same signal), and forwards SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1
// and SIGUSR2 to it. When the launcher ends, however it ends (a test runner's
// SIGKILL too), everything in the namespace is killed with it.
//
// Without the right to make the namespaces (not root, no CAP_SYS_ADMIN), a
// user namespace that maps the user to itself is made first. When no
// namespace can be made at all, the launcher exits with 125 and says why on
// standard error, or with --fallback says why and runs the program directly.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kNoNamespace = 125;
constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

volatile sig_atomic_t forwardTo = 0;
// The signal mask the launcher was started with, which the program gets.
sigset_t startMask;

void forward(int signalNumber)
{
    if (forwardTo > 0)
        ::kill(static_cast<pid_t>(forwardTo), signalNumber);
}

void forwardSignals()
{
    struct sigaction action = {};
    action.sa_handler = forward;
    ::sigemptyset(&action.sa_mask);
    for (const int signalNumber : kForwarded)
        ::sigaction(signalNumber, &action, nullptr);
}

bool writeFile(const char *path, const char *text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const auto length = static_cast<ssize_t>(std::strlen(text));
    const bool written = ::write(fd, text, static_cast<std::size_t>(length)) == length;
    ::close(fd);
    return written;
}

// Maps the user and group to themselves inside the child's user namespace.
bool mapUser(pid_t child)
{
    char path[64];
    char map[64];
    std::snprintf(path, sizeof path, "/proc/%d/uid_map", static_cast<int>(child));
    std::snprintf(map, sizeof map, "%u %u 1\n", ::getuid(), ::getuid());
    if (!writeFile(path, map))
        return false;
    std::snprintf(path, sizeof path, "/proc/%d/setgroups", static_cast<int>(child));
    writeFile(path, "deny\n");
    std::snprintf(path, sizeof path, "/proc/%d/gid_map", static_cast<int>(child));
    std::snprintf(map, sizeof map, "%u %u 1\n", ::getgid(), ::getgid());
    return writeFile(path, map);
}

// In the new namespace: a /proc that lists its processes only. The mount
// must not reach the rest of the machine, so propagation is cut first (at
// "/" or, in a chroot where "/" is no mount point, at /proc).
bool mountOwnProc()
{
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 &&
        ::mount(nullptr, "/proc", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "quorvel-test-pidns: cannot make the mounts private: %s\n",
                     std::strerror(errno));
        return false;
    }
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        std::fprintf(stderr, "quorvel-test-pidns: cannot mount /proc: %s\n", std::strerror(errno));
        return false;
    }
    return true;
}

// A new network namespace has its loopback interface down.
bool loopbackUp()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct ifreq request = {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    ::close(fd);
    return up;
}

// Process 1 of the namespace: starts the program, forwards the signals,
// reaps every orphan, and reports the program's wait status to the launcher.
[[noreturn]] void runInit(char **program, int report, bool ownNetwork)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!mountOwnProc())
        ::_exit(kNoNamespace);
    if (ownNetwork && !loopbackUp()) {
        std::fprintf(stderr, "quorvel-test-pidns: cannot bring the loopback interface up: %s\n",
                     std::strerror(errno));
        ::_exit(kNoNamespace);
    }
    sigset_t all;
    ::sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("QUORVEL_OWN_PID_NAMESPACE", "1", 1);
        if (ownNetwork)
            ::setenv("QUORVEL_OWN_NETWORK", "1", 1);
        for (const int signalNumber : kForwarded)
            ::signal(signalNumber, SIG_DFL);
        ::sigprocmask(SIG_SETMASK, &startMask, nullptr);
        ::close(report);
        ::execvp(program[0], program);
        std::fprintf(stderr, "quorvel-test-pidns: cannot run %s: %s\n", program[0],
                     std::strerror(errno));
        ::_exit(127);
    }
    forwardTo = child;
    forwardSignals();
    ::sigprocmask(SIG_UNBLOCK, &all, nullptr);
    if (child < 0)
        ::_exit(kNoNamespace);
    while (true) {
        int status = 0;
        const pid_t ended = ::waitpid(-1, &status, 0);
        if (ended == child) {
            if (::write(report, &status, sizeof status) != sizeof status)
                ::_exit(kNoNamespace);
            // Leaving takes the rest of the namespace along.
            ::_exit(0);
        }
        if (ended < 0 && errno != EINTR)
            ::_exit(kNoNamespace);
    }
}

struct InitStart
{
    char **program;
    int report; // write end: the program's wait status
    int go;     // read end: one byte once the launcher has set the namespace up
    bool ownNetwork;
};

int initMain(void *raw)
{
    const auto *start = static_cast<const InitStart *>(raw);
    char byte = 0;
    if (::read(start->go, &byte, 1) != 1)
        ::_exit(kNoNamespace);
    ::close(start->go);
    runInit(start->program, start->report, start->ownNetwork);
}

alignas(16) char initStack[1 << 20];

// Process 1 of new PID and mount namespaces, in a user namespace of its own
// when the user may not make them directly. The launcher's own namespaces
// stay as they are, so it can still run the program itself when this fails.
pid_t startInit(char **program, int report)
{
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0)
        return -1;
    InitStart start = {program, report, go[0], true};
    void *top = initStack + sizeof initStack;
    // A network namespace where the system allows one, else none.
    const auto startIn = [&](int flags) {
        start.ownNetwork = true;
        pid_t started = ::clone(initMain, top, flags | CLONE_NEWNET | SIGCHLD, &start);
        if (started < 0) {
            start.ownNetwork = false;
            started = ::clone(initMain, top, flags | SIGCHLD, &start);
        }
        return started;
    };
    pid_t init = startIn(CLONE_NEWPID | CLONE_NEWNS);
    const int direct = errno;
    bool ready = init > 0;
    if (init < 0) {
        init = startIn(CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNS);
        if (init < 0)
            std::fprintf(stderr,
                         "quorvel-test-pidns: no PID namespace: %s; no user namespace: %s\n",
                         std::strerror(direct), std::strerror(errno));
        ready = init > 0 && mapUser(init);
        if (init > 0 && !ready)
            std::fprintf(stderr, "quorvel-test-pidns: cannot map the user into its namespace\n");
    }
    ::close(go[0]);
    if (ready && ::write(go[1], "1", 1) != 1)
        ready = false;
    ::close(go[1]);
    if (init > 0 && !ready) {
        while (::waitpid(init, nullptr, 0) < 0 && errno == EINTR) {
        }
        return -1;
    }
    return init;
}

} // namespace

int main(int argc, char **argv)
{
    const bool fallback = argc > 1 && std::strcmp(argv[1], "--fallback") == 0;
    char **program = argv + (fallback ? 2 : 1);
    if (!program[0]) {
        std::fprintf(stderr, "usage: quorvel-test-pidns [--fallback] PROGRAM [ARGUMENTS...]\n");
        return 2;
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return kNoNamespace;

    // Blocked until the forwarding is in place, so no signal is lost.
    sigset_t all;
    ::sigfillset(&all);
    ::sigprocmask(SIG_BLOCK, &all, &startMask);
    const pid_t init = startInit(program, report[1]);
    ::close(report[1]);
    forwardTo = init;
    forwardSignals();
    ::sigprocmask(SIG_SETMASK, &startMask, nullptr);

    int initStatus = 0;
    int status = 0;
    ssize_t got = 0;
    if (init > 0) {
        while (::waitpid(init, &initStatus, 0) < 0 && errno == EINTR) {
        }
        while ((got = ::read(report[0], &status, sizeof status)) < 0 && errno == EINTR) {
        }
    }
    if (got != sizeof status) {
        // No namespace, or one in which the program never ran.
        const bool unusable =
            init <= 0 || (WIFEXITED(initStatus) && WEXITSTATUS(initStatus) == kNoNamespace);
        if (!unusable)
            return WIFEXITED(initStatus) ? WEXITSTATUS(initStatus) : kNoNamespace;
        if (!fallback)
            return kNoNamespace;
        std::fprintf(stderr, "quorvel-test-pidns: running %s without a namespace of its own\n",
                     program[0]);
        forwardTo = 0;
        ::execvp(program[0], program);
        std::fprintf(stderr, "quorvel-test-pidns: cannot run %s: %s\n", program[0],
                     std::strerror(errno));
        return 127;
    }
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // Ends the same way, so the caller sees a crash as a crash; the program
    // has written its own core dump, if any.
    const int signalNumber = WTERMSIG(status);
    const rlimit noCore = {0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    ::signal(signalNumber, SIG_DFL);
    sigset_t one;
    ::sigemptyset(&one);
    ::sigaddset(&one, signalNumber);
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signalNumber);
    return 128 + signalNumber;
}
