/*
 * Keeps one thread inside a network namespace of its own and lends that namespace out in two ways.
 * run() queues a function for the thread and blocks until it has finished; start() and exec()
 * launch child processes that join through the descriptor the thread opened. The constructor waits
 * until the thread has reported success or an error, so isValid() is settled before any other
 * call.
 */
#include "netnamespace.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace TestSupport {

// Runs in the child between fork and exec, so only the child changes namespace. A failed join
// exits with 127 instead of running the program in the wrong network; a negative descriptor skips
// the join.
void NamespacedProcess::setupChildProcess()
{
    ChildProcess::setupChildProcess();
    if (namespaceFd_ >= 0 && ::setns(namespaceFd_, CLONE_NEWNET) != 0)
        ::_exit(127);
}

struct NetNamespace::State
{
    // Guards jobs, started and quit. The thread writes error, tid and fd before it sets started
    // and leaves them alone afterwards, so they are read without the lock.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> jobs;
    bool started = false;
    bool quit = false;
    QString error;
    qint64 tid = 0;
    int fd = -1;
    std::thread thread;
};

NetNamespace::NetNamespace() : state_(std::make_unique<State>())
{
    State *s = state_.get();
    s->thread = std::thread([s] {
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            if (::unshare(CLONE_NEWNET) != 0) {
                s->error = QStringLiteral("no network namespace can be made here (%1); it "
                                          "needs root or CAP_SYS_ADMIN")
                               .arg(QString::fromLocal8Bit(std::strerror(errno)));
            } else {
                s->tid = static_cast<qint64>(::syscall(SYS_gettid));
                // unshare() moved this thread alone, so the path goes through thread-self;
                // /proc/self would give the main thread's namespace.
                s->fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
                if (s->fd < 0)
                    s->error = QStringLiteral("the new network namespace cannot be opened (%1)")
                                   .arg(QString::fromLocal8Bit(std::strerror(errno)));
            }
            s->started = true;
        }
        s->changed.notify_all();
        if (!s->error.isEmpty())
            return;
        // The loopback of a new namespace starts down.
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(s->mutex);
                s->changed.wait(lock, [s] { return s->quit || !s->jobs.empty(); });
                // quit ends the loop only once the queue is empty, so jobs queued earlier still
                // run.
                if (s->jobs.empty())
                    return;
                job = std::move(s->jobs.front());
                s->jobs.pop_front();
            }
            job();
        }
    });
    std::unique_lock<std::mutex> lock(s->mutex);
    s->changed.wait(lock, [s] { return s->started; });
    lock.unlock();
    if (isValid())
        exec(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("set"),
                                    QStringLiteral("lo"), QStringLiteral("up")});
}

NetNamespace::~NetNamespace()
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->quit = true;
    }
    state_->changed.notify_all();
    state_->thread.join();
    if (state_->fd >= 0)
        ::close(state_->fd);
}

bool NetNamespace::isValid() const
{
    return state_->error.isEmpty() && state_->fd >= 0;
}

QString NetNamespace::error() const
{
    return state_->error;
}

qint64 NetNamespace::threadId() const
{
    return state_->tid;
}

int NetNamespace::fd() const
{
    return state_->fd;
}

void NetNamespace::run(const std::function<void()> &f)
{
    if (!isValid())
        return;
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // The captured references stay valid because run() does not return before done is set. A
        // job must not call run() itself: the one thread that empties the queue would be waiting
        // for it.
        state_->jobs.push_back([&] {
            f();
            std::lock_guard<std::mutex> doneLock(doneMutex);
            done = true;
            // Notified with doneMutex still held, so the caller cannot wake, return and destroy
            // the condition variable during this call.
            doneChanged.notify_all();
        });
    }
    state_->changed.notify_all();
    std::unique_lock<std::mutex> lock(doneMutex);
    doneChanged.wait(lock, [&] { return done; });
}

// -1 also stands for a program that crashed or ran past the limit; in both a failed start and a
// timeout, output is left unchanged.
int NetNamespace::exec(const QString &program, const QStringList &arguments, QString *output)
{
    NamespacedProcess process(fd());
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (!start(process, program, arguments))
        return -1;
    process.closeWriteChannel();
    if (!process.waitForFinished(20000)) {
        process.killGroup();
        return -1;
    }
    if (output)
        *output = QString::fromLocal8Bit(process.readAll());
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

bool NetNamespace::start(NamespacedProcess &process, const QString &program,
                         const QStringList &arguments)
{
    if (!isValid())
        return false;
    process.setNamespaceFd(fd());
    process.start(program, arguments);
    return process.waitForStarted(5000);
}

} // namespace TestSupport
