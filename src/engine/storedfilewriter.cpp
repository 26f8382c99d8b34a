/*
 * Keeps one queue of write, remove and flush tasks that callers fill and a single worker thread
 * empties in order. The worker takes the whole queue under the mutex and touches the disk with the
 * mutex released, so write() and remove() do not wait for a disk. flush() sends a task that
 * carries only a semaphore through the same queue, and the destructor lets the worker drain the
 * queue before it joins the thread.
 */
#include "engine/storedfilewriter.h"

#include <atomic>
#include <deque>

#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSemaphore>
#include <QThread>
#include <QWaitCondition>

#include "common/fileutils.h"
#include "platform/platform.h"

namespace {

struct Task
{
    QVector<StoredFileWriter::File> files;
    QStringList removals;
    std::shared_ptr<QSemaphore> done;
};

bool alreadyThere(const QString &path, const QByteArray &data)
{
    // The size is compared first, so a file of another length is not read.
    const QFileInfo info(path);
    return info.isFile() && info.size() == data.size() && FileUtils::readFile(path) == data;
}

} // namespace

struct StoredFileWriter::State
{
    QMutex mutex;
    QWaitCondition wake;
    std::deque<Task> tasks;
    bool stopping = false;
    std::atomic<int> written{0};
    std::atomic<int> unchanged{0};
    std::unique_ptr<QThread> thread;

    void run()
    {
        for (;;) {
            std::deque<Task> batch;
            {
                QMutexLocker lock(&mutex);
                while (tasks.empty() && !stopping)
                    wake.wait(&mutex);
                // The wait ends with an empty queue only when stopping is set; testing the queue
                // rather than the flag lets tasks queued before the stop still run.
                if (tasks.empty())
                    return;
                batch.swap(tasks);
            }
            for (Task &task : batch)
                perform(task);
        }
    }

    void perform(const Task &task)
    {
        for (const File &file : task.files) {
            if (alreadyThere(file.first, file.second)) {
                ++unchanged;
                continue;
            }
            // Of files a, b and c, a failed b leaves a written and c neither tried nor counted.
            if (!FileUtils::writeFile(file.second, file.first))
                break;
            ++written;
        }
        for (const QString &path : task.removals) {
            if (QFileInfo::exists(path))
                FileUtils::safeRemove(path);
        }
        if (task.done)
            task.done->release();
    }

    void add(Task task)
    {
        QMutexLocker lock(&mutex);
        tasks.push_back(std::move(task));
        wake.wakeOne();
    }
};

StoredFileWriter::StoredFileWriter() : state_(std::make_shared<State>())
{
    State *state = state_.get();
    state_->thread.reset(QThread::create([state] { state->run(); }));
    state_->thread->setObjectName(QStringLiteral("Quorvel stored files thread"));
    Platform::giveCrashStack(*state_->thread);
    state_->thread->start();
}

StoredFileWriter::~StoredFileWriter()
{
    {
        QMutexLocker lock(&state_->mutex);
        state_->stopping = true;
        state_->wake.wakeOne();
    }
    state_->thread->wait();
}

void StoredFileWriter::write(const QVector<File> &files)
{
    Task task;
    task.files = files;
    state_->add(std::move(task));
}

void StoredFileWriter::remove(const QStringList &paths)
{
    Task task;
    task.removals = paths;
    state_->add(std::move(task));
}

void StoredFileWriter::flush()
{
    Task task;
    task.done = std::make_shared<QSemaphore>();
    // Kept here because the task is moved away; the worker's own reference keeps the semaphore
    // alive through release().
    std::shared_ptr<QSemaphore> done = task.done;
    state_->add(std::move(task));
    done->acquire();
}

int StoredFileWriter::written() const
{
    return state_->written.load();
}

int StoredFileWriter::unchanged() const
{
    return state_->unchanged.load();
}
