#pragma once

// Applies the patch archives of the patches folder to a mod folder, and makes
// new ones. Everything that runs a tool happens on the patcher's own thread
// ("DeltaPatcher Thread"); other threads only read the counters below and the
// name of the mod being patched.
//
// A patch archive is named <mod>.<version>.<hash>.7z, where <hash> is the
// deltaHash of the mod folder state it starts from. Inside there is one
// top-level folder "delta_patch" holding the mod's relative layout: a file
// ending in ".vcdiff" is an xdelta3 delta of the file of that name, any other
// file is shipped whole.

#include <atomic>

#include <libtorrent/torrent_handle.hpp>

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>

class Console;
class QTimer;

class DeltaPatcher : public QObject
{
    Q_OBJECT

public:
    // Blocks until the patcher's thread is ready. patchesTorrent may be an
    // invalid handle when the patcher only generates patches.
    DeltaPatcher(const QString &patchesPath, const lt::torrent_handle &patchesTorrent);
    ~DeltaPatcher() override;

    // Content hash of a folder: the sum of its file sizes modulo 36^4 - 1,
    // as four base-36 digits. Hidden files are not counted.
    static QString deltaHash(const QString &path);
    // The chain of archives (names from files) that takes the folder at
    // modPath from its present state to the newest version; empty when none.
    static QStringList filterPatches(const QString &modPath, const QStringList &files);

    // Makes the archive that takes oldPath to newPath in the patches folder.
    // Runs on the caller's thread; the tools run on the patcher thread.
    bool delta(const QString &oldPath, const QString &newPath);
    QStringList removePatchesFromLatest(const QString &latestPath,
                                        const QString &patchesPath) const;

    bool isPatchingMod(const QString &modName);
    // Folder name of the mod being patched; empty when idle.
    QString currentMod();

    // Drops the jobs of a mod (its folder name, any letter case): a queued
    // job never runs, and a running one ends at once, its tool killed, the
    // mod folder left as the last complete archive made it. A dropped job
    // does not report patched(). Returns how many jobs were dropped. Any
    // thread may call it.
    int dropJobs(const QString &modName);

    // Bytes of the current archive's content; -1 before the first archive.
    qint64 bytesTotal() const { return bytesTotal_; }
    // Bytes of patch files processed in the current job; 0 when idle.
    qint64 bytesPatched() const { return bytesPatched_; }
    bool extracting() const { return extracting_; }

    // Progress of the whole chain of the current job, in bytes of archive
    // content: the content size of every archive of the chain, and the bytes
    // of it processed so far. The done figure never decreases during a job,
    // also when an archive is retried. Both are 0 when idle.
    qint64 chainBytesTotal() const { return chainBytesTotal_; }
    qint64 chainBytesDone() const { return chainBytesDone_; }

    // Period of the wait for the patches torrent and of the retry of a
    // failed archive (10 s); tests shorten it.
    static void setRetryIntervalForTests(int milliseconds);
    static int retryInterval();
    // Counted attempts after which a failing archive ends the job.
    static constexpr int kMaxAttempts = 10;

Q_SIGNALS:
    void patched(QString modPath, bool success);

public Q_SLOTS:
    // Queues a patch job for the mod folder. Jobs run strictly one after
    // another on the patcher thread, each until it reports patched(), also
    // while it waits for its archives. Any thread may call it.
    void patchDirSync(QString modPath);

private Q_SLOTS:
    void threadConstructor(QString patchesPath);
    void compress(QString archive, QString folder);
    void retry();
    void startNextJob();
    void endDroppedWait();

private:
    void runJob(const QString &modPath);
    // Whether the current job was dropped or the patcher is going away.
    bool jobStopped();
    // Whether the archives are complete in the patches torrent.
    bool archivesComplete(const QStringList &patches) const;
    void applyPatches(QString modPath, QStringList patches, int attempts);
    void scheduleRetry(const QString &modPath, const QStringList &patches, int attempts);
    bool patch(const QString &patchFile, const QString &modPath);
    bool extract(const QString &archivePath);
    bool archiveIsSafe(const QString &archivePath, qint64 *contentSize = nullptr) const;
    bool patchExtracted(const QString &extractedPath, const QString &targetPath);
    void cleanUp(QDir &extractedDir, QDir &tmpDir);
    bool createEmptyDir(QDir &dir) const;
    void endJob(const QString &modPath, bool success);
    void addDone(qint64 bytes);
    // Rechecks the patches torrent when no archive of it is downloading.
    void recheckUnlessDownloading();
    bool runTool(const QString &program, const QStringList &arguments, const QString &shown);

    std::atomic<qint64> bytesPatched_{0};
    std::atomic<bool> extracting_{false};
    std::atomic<qint64> bytesTotal_{-1};
    std::atomic<qint64> chainBytesTotal_{0};
    std::atomic<qint64> chainBytesDone_{0};
    // Content bytes of the archives of the chain already applied in this job.
    qint64 chainBytesCompleted_ = 0;
    // Content size of the archive being applied, as estimated at job start.
    qint64 currentEstimate_ = 0;
    QHash<QString, qint64> estimates_;

    QFileInfo patchesDir;
    QThread thread_;
    // Guarded by mutex_: the running job's mod, whether it was dropped, the
    // queued jobs' mod paths and whether the patcher is going away.
    QString currentMod_;
    bool currentDropped_ = false;
    QStringList jobs_;
    bool stopping_ = false;
    QMutex mutex_;
    // Patcher thread only: a job has started and not yet ended.
    bool jobRunning_ = false;
    Console *console_ = nullptr;
    QTimer *retryTimer_ = nullptr;
    lt::torrent_handle patchesTorrent;

    // The call the retry timer repeats (the running job's).
    QString retryModPath_;
    QStringList retryPatches_;
    int retryAttempts_ = 0;
};
