#include "delta/deltapatcher.h"

#include <algorithm>
#include <exception>

#include <libtorrent/torrent_status.hpp>

#include <QDirIterator>
#include <QFile>
#include <QMutexLocker>
#include <QProcess>
#include <QTimer>

#include "common/fileutils.h"
#include "common/log.h"
#include "delta/archivelisting.h"
#include "delta/console.h"
#include "delta/deltapatcher_p.h"
#include "platform/platform.h"

using namespace DeltaPatcherDetail;

namespace {

std::atomic<int> &retryIntervalMs()
{
    static std::atomic<int> interval{10000};
    return interval;
}

} // namespace

DeltaPatcher::DeltaPatcher(const QString &patchesPath, const lt::torrent_handle &patchesTorrent)
    : patchesTorrent(patchesTorrent)
{
    moveToThread(&thread_);
    thread_.setObjectName(QStringLiteral("DeltaPatcher Thread"));
    Platform::giveCrashStack(thread_);
    thread_.start();
    QMetaObject::invokeMethod(
        this, [this, patchesPath] { threadConstructor(patchesPath); },
        Qt::BlockingQueuedConnection);
}

DeltaPatcher::~DeltaPatcher()
{
    if (!thread_.isRunning())
        return;
    {
        QMutexLocker lock(&mutex_);
        stopping_ = true;
        jobs_.clear();
    }
    // A tool that runs now is killed, so the job returns to the event loop at
    // once and the thread ends by itself; a thread ended from outside would
    // leave the tool running and its working folders behind.
    if (console_)
        console_->stop();
    // The console's process and the timer belong to the patcher thread, so
    // they are taken down there before its event loop ends; the call returns
    // once they are gone.
    QMetaObject::invokeMethod(
        this,
        [this] {
            delete retryTimer_;
            retryTimer_ = nullptr;
            delete console_;
            console_ = nullptr;
            thread_.quit();
        },
        Qt::BlockingQueuedConnection);
    thread_.wait();
}

// Runs in the patcher thread, because the children created here must belong to it. It is invoked
// by name, so a rename would show up only at run time.
void DeltaPatcher::threadConstructor(QString patchesPath)
{
    patchesDir = QFileInfo(patchesPath);
    console_ = new Console(this);
    retryTimer_ = new QTimer(this);
    retryTimer_->setSingleShot(true);
    connect(retryTimer_, &QTimer::timeout, this, &DeltaPatcher::retry);
}

void DeltaPatcher::setRetryIntervalForTests(int milliseconds)
{
    retryIntervalMs() = milliseconds;
}

int DeltaPatcher::retryInterval()
{
    return retryIntervalMs();
}

// Names a folder's state by the total size of its files, not by their names or contents. The
// remainder is at most 1679614 and so fits four base-36 digits (36^4 = 1679616). Example: 50000
// bytes give the remainders 32, 20, 2 and 1, each prepended, which makes "12KW". An empty folder
// gives "0000". Archive names carry this value, so with another formula existing archives would no
// longer match.
QString DeltaPatcher::deltaHash(const QString &path)
{
    static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    qint64 sum = 0;
    QDirIterator it(path, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        sum += it.fileInfo().size();
    }
    qint64 value = sum % 1679615;
    QString hash;
    while (value > 0) {
        hash.prepend(QLatin1Char(digits[value % 36]));
        value /= 36;
    }
    return hash.rightJustified(4, QLatin1Char('0'));
}

QStringList DeltaPatcher::filterPatches(const QString &modPath, const QStringList &files)
{
    const QString modName = lastComponent(modPath);
    if (PatchNames::highestVersion(files, modName) < 0)
        return {};

    const QString hash = deltaHash(modPath);
    LOG << "Calculated hash for " << modPath << ". Result: " << hash;
    const PatchNames::Chain chain = PatchNames::chain(files, modName, hash);
    if (chain.badVersionCount >= 0)
        LOG_ERROR << "Incorrect number (" << chain.badVersionCount
                  << ") of suitable patches. Aborting...2";
    return chain.archives;
}

bool DeltaPatcher::isPatchingMod(const QString &modName)
{
    QMutexLocker lock(&mutex_);
    return currentMod_ == modName;
}

QString DeltaPatcher::currentMod()
{
    QMutexLocker lock(&mutex_);
    return currentMod_;
}

void DeltaPatcher::patchDirSync(QString modPath)
{
    {
        QMutexLocker lock(&mutex_);
        if (stopping_)
            return;
        jobs_.append(modPath);
    }
    QMetaObject::invokeMethod(this, &DeltaPatcher::startNextJob, Qt::QueuedConnection);
}

int DeltaPatcher::dropJobs(const QString &modName)
{
    const auto ofMod = [&](const QString &modPath) {
        return lastComponent(modPath).compare(modName, Qt::CaseInsensitive) == 0;
    };
    int dropped = 0;
    {
        QMutexLocker lock(&mutex_);
        dropped = static_cast<int>(jobs_.size());
        jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(), ofMod), jobs_.end());
        dropped -= static_cast<int>(jobs_.size());
        if (!currentMod_.isEmpty() && !currentDropped_ &&
            currentMod_.compare(modName, Qt::CaseInsensitive) == 0) {
            currentDropped_ = true;
            ++dropped;
            // A tool at work for the job is killed; a job that waits for its
            // archives ends when the patcher thread takes the call below.
            if (console_)
                console_->stop();
        }
    }
    if (dropped > 0) {
        LOG << "Dropping " << dropped << " patch job(s) of " << modName;
        QMetaObject::invokeMethod(this, &DeltaPatcher::endDroppedWait, Qt::QueuedConnection);
    }
    return dropped;
}

void DeltaPatcher::startNextJob()
{
    if (jobRunning_)
        return;
    QString modPath;
    {
        QMutexLocker lock(&mutex_);
        if (stopping_ || jobs_.isEmpty())
            return;
        // Taking the job out and naming it current happen under one lock, so dropJobs() finds it
        // either queued or current. Clearing the stop keeps one meant for an earlier job from
        // carrying over.
        modPath = jobs_.takeFirst();
        currentMod_ = lastComponent(modPath);
        currentDropped_ = false;
        if (console_)
            console_->clearStop();
    }
    jobRunning_ = true;
    runJob(modPath);
}

// Runs only from the patcher thread's event loop, so a running job is then
// between two steps: waiting for its retry.
void DeltaPatcher::endDroppedWait()
{
    // The dropped job may have ended by itself before this call was taken, and another may be
    // waiting now; jobStopped() reads the current job's flag, so that one is left alone.
    if (!jobRunning_ || !retryTimer_ || !retryTimer_->isActive() || !jobStopped())
        return;
    retryTimer_->stop();
    endJob(retryModPath_, false);
}

bool DeltaPatcher::jobStopped()
{
    QMutexLocker lock(&mutex_);
    return stopping_ || currentDropped_;
}

// The chain is fixed here, once per job, from the folder's state before the first archive; later
// archives are not matched against the hash again.
void DeltaPatcher::runJob(const QString &modPath)
{
    const QString patchesPath = patchesDir.absoluteFilePath();
    const QStringList list =
        QDir(patchesPath).entryList(QDir::Files, QDir::Name | QDir::IgnoreCase);
    LOG << list << " " << patchesPath << " " << modPath;
    const QString modName = lastComponent(modPath);

    const QStringList chain = filterPatches(modPath, list);
    if (chain.isEmpty()) {
        LOG_ERROR << "no patches found for" << modName << "from" << list
                  << "hash =" << deltaHash(modPath);
        endJob(modPath, false);
        return;
    }

    // The content sizes of the whole chain, so that progress runs once from 0
    // to 100 % over all archives. An archive that cannot be listed yet (still
    // downloading) counts with its file size until it is extracted.
    qint64 total = 0;
    // Example: archives with 300 and 500 content bytes give a total of 800. If the second cannot
    // be listed and its file has 200 bytes, the total starts at 500 and patchExtracted() later
    // corrects it to 800.
    estimates_.clear();
    for (const QString &archive : chain) {
        qint64 size = 0;
        const QString archivePath = patchesPath + QLatin1Char('/') + archive;
        if (!archiveIsSafe(archivePath, &size))
            size = QFileInfo(archivePath).size();
        estimates_.insert(archive, size);
        total += size;
    }
    chainBytesTotal_ = total;
    chainBytesDone_ = 0;
    chainBytesCompleted_ = 0;
    currentEstimate_ = 0;

    applyPatches(modPath, chain, 0);
}

// Tells whether the wait for these archives is over. It is not while the torrent is being checked
// or has no metadata yet. An archive that the torrent does not list does not hold the job back.
bool DeltaPatcher::archivesComplete(const QStringList &patches) const
{
    // Without a patches torrent the archives on disk are all there will be.
    if (!patchesTorrent.is_valid())
        return true;
    try {
        const lt::torrent_status status = patchesTorrent.status({});
        if (status.state == lt::torrent_status::checking_files ||
            status.state == lt::torrent_status::checking_resume_data)
            return false;
        const std::shared_ptr<const lt::torrent_info> info = patchesTorrent.torrent_file();
        if (!info)
            return false;
        // Only whole pieces count: an archive is complete when it can be read.
        const std::vector<std::int64_t> progress =
            patchesTorrent.file_progress(lt::torrent_handle::piece_granularity);
        const lt::file_storage &files = info->files();
        for (const lt::file_index_t index : files.file_range()) {
            const auto position = static_cast<std::size_t>(static_cast<int>(index));
            if (files.pad_file_at(index) || position >= progress.size())
                continue;
            // The torrent's files lie in its root folder, the patches folder.
            const QString path =
                QDir::fromNativeSeparators(QString::fromStdString(files.file_path(index)));
            if (patches.contains(path.mid(path.indexOf(QLatin1Char('/')) + 1)) &&
                progress[position] < files.file_size(index))
                return false;
        }
        return true;
    } catch (const std::exception &) {
        // The torrent has left the session: nothing more will arrive.
        return true;
    }
}

void DeltaPatcher::recheckUnlessDownloading()
{
    if (!patchesTorrent.is_valid())
        return;
    try {
        // A recheck drops every peer of the torrent, and the library dials a
        // dropped peer again only after a minute: while other mods' archives
        // still download, it would stall them all. The archive is retried
        // as it is; once nothing else downloads, a failure rechecks.
        if (!patchesTorrent.status({}).is_finished) {
            LOG << "Not rechecking the patches torrent while other archives download";
            return;
        }
        patchesTorrent.force_recheck();
    } catch (const std::exception &error) {
        LOG_WARNING << "Unable to recheck the patches torrent: " << QString::fromUtf8(error.what());
    }
}

void DeltaPatcher::applyPatches(QString modPath, QStringList patches, int attempts)
{
    while (true) {
        if (jobStopped()) {
            endJob(modPath, false);
            return;
        }
        // Only this job's archives matter: other mods' archives may still
        // download, or never arrive, without holding this mod back.
        if (!archivesComplete(patches)) {
            scheduleRetry(modPath, patches, attempts);
            LOG << "Waiting for 10 s for patches torrent to finish. modPath = " << modPath
                << " patches = " << patches << " attempts = " << attempts << "/" << kMaxAttempts;
            return;
        }
        if (attempts > kMaxAttempts) {
            endJob(modPath, false);
            return;
        }

        // The estimate of this archive at job start, replaced by its real
        // content size once extracted.
        if (currentEstimate_ == 0)
            currentEstimate_ = estimates_.value(patches.first());

        if (!patch(patches.first(), modPath)) {
            if (jobStopped()) {
                endJob(modPath, false);
                return;
            }
            // A complete archive that cannot be applied: its pieces are
            // checked again, so that damage is downloaded anew, and the
            // attempt counts.
            recheckUnlessDownloading();
            ++attempts;
            scheduleRetry(modPath, patches, attempts);
            return;
        }

        chainBytesCompleted_ += currentEstimate_;
        currentEstimate_ = 0;
        chainBytesDone_ = std::max<qint64>(chainBytesDone_, chainBytesCompleted_);
        patches.removeFirst();
        if (patches.isEmpty()) {
            endJob(modPath, true);
            return;
        }
    }
}

// Returns to the event loop instead of sleeping, so a drop or the destructor's clean-up can be
// handled during the wait. One set of retry fields is enough because one job runs at a time.
void DeltaPatcher::scheduleRetry(const QString &modPath, const QStringList &patches, int attempts)
{
    retryModPath_ = modPath;
    retryPatches_ = patches;
    retryAttempts_ = attempts;
    retryTimer_->start(retryInterval());
}

void DeltaPatcher::retry()
{
    applyPatches(retryModPath_, retryPatches_, retryAttempts_);
}

void DeltaPatcher::endJob(const QString &modPath, bool success)
{
    // The patcher is idle before anyone hears of the result.
    bytesPatched_ = 0;
    chainBytesTotal_ = 0;
    chainBytesDone_ = 0;
    chainBytesCompleted_ = 0;
    currentEstimate_ = 0;
    bool report = false;
    {
        QMutexLocker lock(&mutex_);
        currentMod_.clear();
        report = !currentDropped_ && !stopping_;
        currentDropped_ = false;
    }
    jobRunning_ = false;
    if (report)
        emit patched(modPath, success);
    else
        LOG << "Patch job dropped: " << modPath;
    // The next job starts once this result is on its way.
    QMetaObject::invokeMethod(this, &DeltaPatcher::startNextJob, Qt::QueuedConnection);
}

// Example: with 300 bytes of finished archives, an estimate of 500 and 200 done in this archive,
// the result is 500. A retried archive counts from 0 again; std::max keeps the progress from going
// back.
void DeltaPatcher::addDone(qint64 archiveDone)
{
    const qint64 done = chainBytesCompleted_ + std::min(archiveDone, currentEstimate_);
    chainBytesDone_ = std::max<qint64>(chainBytesDone_, done);
}

bool DeltaPatcher::patch(const QString &patchFile, const QString &modPath)
{
    LOG << "Patching " << modPath << " with " << patchFile;
    const QString base = patchesDir.absoluteFilePath();
    if (!extract(base + QLatin1Char('/') + patchFile)) {
        QDir extractedDir(base + QLatin1Char('/') + kExtractFolder);
        QDir tmpDir(base + QLatin1Char('/') + kExtractFolder + kTmpSuffix);
        if (extractedDir.exists() || tmpDir.exists())
            cleanUp(extractedDir, tmpDir);
        return false;
    }
    return patchExtracted(base + QLatin1Char('/') + kExtractFolder, modPath);
}

bool DeltaPatcher::archiveIsSafe(const QString &archivePath, qint64 *contentSize) const
{
    QProcess lister;
    lister.setProcessChannelMode(QProcess::SeparateChannels);
    lister.setStandardErrorFile(QProcess::nullDevice());
    lister.start(Platform::sevenZipProgram(),
                 {QStringLiteral("l"), QStringLiteral("-slt"), native(archivePath)});
    // No answer to a password question: the listing fails instead of waiting.
    lister.closeWriteChannel();
    if (!lister.waitForStarted(-1)) {
        // The program is named with the full path it was looked for at, so a
        // missing or blocked archiver is found at once.
        LOG_ERROR << "Unable to list archive " << archivePath << ": cannot start "
                  << lister.program() << ": " << lister.errorString();
        return false;
    }
    if (!console_->waitForExit(lister))
        return false;
    if (lister.exitStatus() != QProcess::NormalExit || lister.exitCode() != 0) {
        LOG_WARNING << "Unable to list archive " << archivePath;
        return false;
    }

    const ArchiveListing listing(QString::fromUtf8(lister.readAllStandardOutput()));
    if (!listing.safe()) {
        LOG_ERROR << "Refusing archive " << archivePath << ": entry " << listing.refusedEntry()
                  << " (" << listing.refusal() << ")";
        return false;
    }
    if (contentSize)
        *contentSize = listing.contentSize();
    return true;
}

bool DeltaPatcher::extract(const QString &archivePath)
{
    extracting_ = true;
    LOG << "Extracting " << archivePath;
    const QString folder = QFileInfo(archivePath).absolutePath();

    // What a broken earlier run left behind must not be applied with this
    // archive.
    QDir stale(folder + QLatin1Char('/') + kExtractFolder);
    if (stale.exists()) {
        LOG << "Deleting dir " << stale.path();
        FileUtils::safeRemoveRecursively(stale);
    }

    // Listed again although runJob() has done so: at that time the archive may have been
    // incomplete, or a recheck may have led to new pieces since.
    if (!archiveIsSafe(archivePath)) {
        extracting_ = false;
        return false;
    }

    const QString program = Platform::sevenZipProgram();
    const QString shown = program + QStringLiteral(" -y x ") + quoted(native(archivePath)) +
                          QStringLiteral(" -o") + quoted(native(folder));
    console_->runCmd(program,
                     {QStringLiteral("-y"), QStringLiteral("x"), native(archivePath),
                      QStringLiteral("-o") + native(folder)},
                     shown);
    extracting_ = false;
    // A stopped extraction may have left a part of the folder.
    return !jobStopped() && QDir(folder + QLatin1Char('/') + kExtractFolder).exists();
}

bool DeltaPatcher::patchExtracted(const QString &extractedPath, const QString &targetPath)
{
    // Replaces the estimate by the real size: an estimate of 200 and 500 extracted bytes add 300
    // to the chain's total. When the same content is retried, currentEstimate_ is already the real
    // size and the total stays as it is.
    const qint64 total = FileUtils::dirSize(extractedPath);
    bytesTotal_ = total;
    chainBytesTotal_ += total - currentEstimate_;
    currentEstimate_ = total;

    QDir extractedDir(extractedPath);
    QDir tmpDir(extractedPath + kTmpSuffix);
    if (!createEmptyDir(tmpDir)) {
        cleanUp(extractedDir, tmpDir);
        return false;
    }
    LOG << "extractedPath " << extractedPath;

    // The list is taken in full before the loop below, because that loop moves files out of the
    // tree being walked.
    QStringList files;
    QDirIterator it(extractedPath, QDir::Files | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    if (files.isEmpty()) {
        LOG_ERROR << "Nothing to patch in " << extractedPath;
        cleanUp(extractedDir, tmpDir);
        return false;
    }

    const QString xdelta3 = Platform::xdelta3Program();
    qint64 archiveDone = 0;
    for (const QString &file : files) {
        // Keeps the leading slash, so it can be appended to a folder path: "/addons/a.pbo.vcdiff"
        // becomes "/addons/a.pbo", below tmpDir for the new file and below targetPath for the old
        // one.
        QString relative = file.mid(extractedPath.size());
        const bool isDelta = relative.endsWith(kDeltaSuffix);
        if (isDelta)
            relative.chop(kDeltaSuffix.size());
        const QString newFile = tmpDir.path() + relative;
        QDir().mkpath(QFileInfo(newFile).absolutePath());
        // Read before the file is moved away. For a delta it is the size of the delta, not of the
        // rebuilt file, because the total was measured on the extracted folder.
        const qint64 size = QFileInfo(file).size();

        if (!isDelta) {
            LOG << "Moving " << file << " to " << newFile;
            if (!QFile::rename(file, newFile)) {
                LOG_WARNING << "Unable to move " << file << " to " << newFile;
                cleanUp(extractedDir, tmpDir);
                return false;
            }
        } else {
            const QString oldFile = targetPath + relative;
            const QString shown = xdelta3 + QStringLiteral(" -d -s ") + QLatin1Char(' ') +
                                  quoted(native(oldFile)) + QLatin1Char(' ') +
                                  quoted(native(file)) + QLatin1Char(' ') + quoted(native(newFile));
            if (!console_->runCmd(xdelta3,
                                  {QStringLiteral("-d"), QStringLiteral("-s"), native(oldFile),
                                   native(file), native(newFile)},
                                  shown)) {
                if (!jobStopped())
                    LOG_WARNING << "Delta patching failed. targetPath = " << targetPath;
                cleanUp(extractedDir, tmpDir);
                return false;
            }
        }
        bytesPatched_ += size;
        archiveDone += size;
        addDone(archiveDone);
    }

    // Last point at which a drop leaves the mod folder as it was; a later one is noticed after the
    // move.
    if (jobStopped()) {
        cleanUp(extractedDir, tmpDir);
        return false;
    }
    // Only now, with every file of the archive rebuilt, does the mod folder
    // change.
    const bool moved = FileUtils::move(tmpDir.path(), targetPath);
    cleanUp(extractedDir, tmpDir);
    if (!moved) {
        LOG_ERROR << "Unable to move the patched files into " << targetPath;
        return false;
    }
    LOG << "Delta patching successful! targetPath = " << targetPath;
    return true;
}

void DeltaPatcher::cleanUp(QDir &extractedDir, QDir &tmpDir)
{
    for (QDir *dir : {&extractedDir, &tmpDir}) {
        LOG << "Deleting dir " << dir->path();
        FileUtils::safeRemoveRecursively(*dir);
    }
}

// Files left in the folder would be moved into the mod together with the rebuilt ones, so a folder
// that cannot be removed is a failure and not just a warning.
bool DeltaPatcher::createEmptyDir(QDir &dir) const
{
    if (dir.exists()) {
        LOG_ERROR << dir.path() << " already exists! Deleting..";
        if (!FileUtils::safeRemoveRecursively(dir)) {
            LOG_ERROR << "Unable to remove directory: " << dir.path();
            return false;
        }
    }
    LOG << "Creating directory: " << dir.path();
    if (!QDir().mkpath(dir.path())) {
        LOG_ERROR << "Unable to create tmp dir: " << dir.path();
        return false;
    }
    return true;
}
