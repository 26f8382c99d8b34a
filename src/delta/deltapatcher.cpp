/*
 * Brings mod folders up to date by applying a chain of patch archives, and builds such archives.
 * Jobs are queued from other threads and run one at a time on the object's own thread:
 * startNextJob() takes one, runJob() picks the chain from the folder's hash, applyPatches() works
 * through its archives and endJob() finishes it and posts the next start. A failed or incomplete
 * archive puts the job on a timer instead of blocking the thread. The queue, the current mod and
 * the stop flags are shared under one mutex. delta() goes the other way, comparing two folders and
 * writing the next archive.
 */
#include "delta/deltapatcher.h"

#include <algorithm>
#include <exception>

#include <libtorrent/torrent_status.hpp>

#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QMutexLocker>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>

#include "common/fileutils.h"
#include "common/log.h"
#include "delta/console.h"
#include "platform/platform.h"

namespace {

const QString kExtractFolder = QStringLiteral("delta_patch");
const QString kTmpSuffix = QStringLiteral("_tmp");
const QString kDeltaSuffix = QStringLiteral(".vcdiff");

std::atomic<int> &retryIntervalMs()
{
    static std::atomic<int> interval{10000};
    return interval;
}

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

QString native(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// Last component of a folder path, also when it ends with a separator.
QString lastComponent(const QString &path)
{
    QString cleaned = QDir::cleanPath(path);
    return cleaned.mid(cleaned.lastIndexOf(QLatin1Char('/')) + 1);
}

// One archive name, <mod>.<version>.<hash>.7z, possibly behind a folder
// part (the torrent's file list carries its root folder in front).
struct PatchName
{
    bool valid = false;
    QString mod;
    int version = -1;
    QString hash;
};

// Splits at dots, so "quorvel_patches/@ace.12.0A3F.7z" gives mod "@ace", version 12 and hash
// "0A3F". Exactly four fields are required, so a mod name with a dot in it is not recognised;
// anything else comes back with valid unset.
PatchName parsePatchName(const QString &entry)
{
    PatchName name;
    const QString fileName = entry.mid(entry.lastIndexOf(QLatin1Char('/')) + 1);
    const QStringList fields = fileName.split(QLatin1Char('.'));
    if (fields.size() != 4 || fields.at(3) != QLatin1String("7z") || fields.at(0).isEmpty())
        return name;
    // At most nine digits, so toInt() below cannot overflow: 999999999 still fits a 32-bit int.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,9}$"));
    if (!digits.match(fields.at(1)).hasMatch() || fields.at(2).size() != 4)
        return name;
    name.valid = true;
    name.mod = fields.at(0);
    name.version = fields.at(1).toInt();
    name.hash = fields.at(2);
    return name;
}

// The archives of one mod: the name field must be the mod name itself, so
// "@ace" does not take the archives of "@ace_compat" for its own.
bool isPatchOf(const PatchName &name, const QString &modName)
{
    return name.valid && name.mod == modName;
}

// Gives -1 when the mod has no archive, which lets delta() number the first one 0.
int highestVersion(const QStringList &files, const QString &modName)
{
    int highest = -1;
    for (const QString &file : files) {
        const PatchName name = parsePatchName(file);
        if (isPatchOf(name, modName))
            highest = std::max(highest, name.version);
    }
    return highest;
}

// One entry of a "7za l -slt" listing is refused when extracting it could
// write outside the extraction folder, now or later through a link.
QString unsafeReason(const QHash<QString, QString> &entry)
{
    const QString path = entry.value(QStringLiteral("Path"));
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    if (path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1Char('\\')) ||
        drive.match(path).hasMatch())
        return QStringLiteral("absolute path");
    // Both kinds of slash separate components on each platform, so "delta_patch\..\x" is caught
    // like its forward-slash form. An entry without a Path yields one empty component and is
    // refused below.
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    const QStringList components = path.split(separators);
    if (components.contains(QStringLiteral("..")))
        return QStringLiteral("parent folder component");
    // Anything beside the working folder would land among the archives of
    // the patches folder and could replace one that is then seeded corrupt.
    if (components.constFirst() != kExtractFolder)
        return QStringLiteral("outside ") + kExtractFolder;
    for (const char *field : {"Symbolic Link", "Hard Link", "Link"}) {
        if (!entry.value(QLatin1String(field)).isEmpty())
            return QStringLiteral("link");
    }
    // Unix mode as 7-Zip prints it after the Windows attributes: "A lrwxrwxrwx".
    const QStringList attributes =
        entry.value(QStringLiteral("Attributes")).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString &attribute : attributes) {
        if (attribute.size() == 10 && attribute.startsWith(QLatin1Char('l')))
            return QStringLiteral("symbolic link");
    }
    // 7-Zip would ask for a password on the console and never return.
    if (entry.value(QStringLiteral("Encrypted")) == QLatin1String("+"))
        return QStringLiteral("encrypted");
    return QString();
}

bool isFolderEntry(const QHash<QString, QString> &entry)
{
    if (entry.value(QStringLiteral("Folder")) == QLatin1String("+"))
        return true;
    const QString attributes = entry.value(QStringLiteral("Attributes"));
    return attributes.startsWith(QLatin1Char('D'));
}

} // namespace

// The object moves itself before the thread starts, so its queued slots run there. The last call
// blocks until threadConstructor() has run, so the console and the timer exist before any other
// method can be called.
DeltaPatcher::DeltaPatcher(const QString &patchesPath, const lt::torrent_handle &patchesTorrent)
    : patchesTorrent(patchesTorrent)
{
    moveToThread(&thread_);
    thread_.setObjectName(QStringLiteral("DeltaPatcher Thread"));
    Platform::giveCrashStack(thread_);
    thread_.start();
    QMetaObject::invokeMethod(this, "threadConstructor", Qt::BlockingQueuedConnection,
                              Q_ARG(QString, patchesPath));
}

// The order matters: stopping_ is set and the queue emptied under the lock, so no further job
// starts; then the running tool is stopped; then the clean-up is queued behind the running job and
// quits the event loop that wait() is waiting for.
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
    // they are taken down there before its event loop ends.
    QMetaObject::invokeMethod(
        this,
        [this] {
            delete retryTimer_;
            retryTimer_ = nullptr;
            delete console_;
            console_ = nullptr;
            thread_.quit();
        },
        Qt::QueuedConnection);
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

// An archive's hash names the state it starts from, and its version orders the steps. With hash
// BBBB and the archives @ace.0.AAAA.7z, @ace.1.BBBB.7z and @ace.2.CCCC.7z, the chain is versions 1
// and 2. An empty list means that no archive starts from the present state or that the steps after
// it are not clear.
QStringList DeltaPatcher::filterPatches(const QString &modPath, const QStringList &files)
{
    const QString modName = lastComponent(modPath);
    const int highest = highestVersion(files, modName);
    if (highest < 0)
        return {};

    const QString hash = deltaHash(modPath);
    LOG << "Calculated hash for " << modPath << ". Result: " << hash;

    QStringList chain;
    int startVersion = -1;
    for (const QString &file : files) {
        const PatchName name = parsePatchName(file);
        if (isPatchOf(name, modName) && name.hash == hash) {
            chain.append(file);
            startVersion = name.version;
            break;
        }
    }
    if (chain.isEmpty())
        return {};

    for (int version = startVersion + 1; version <= highest; ++version) {
        QStringList suitable;
        for (const QString &file : files) {
            const PatchName name = parsePatchName(file);
            if (isPatchOf(name, modName) && name.version == version)
                suitable.append(file);
        }
        // A gap gives 0 and two archives for one step give 2; either way the path to the newest
        // version is uncertain, so none of the chain is used.
        if (suitable.size() != 1) {
            LOG_ERROR << "Incorrect number (" << suitable.size()
                      << ") of suitable patches. Aborting...2";
            return {};
        }
        chain.append(suitable.first());
    }
    return chain;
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

// Queues the job and returns at once, in spite of its name. The job is in jobs_ before the call is
// posted, so dropJobs() can find it from then on. During destruction the job is ignored and no
// result follows.
void DeltaPatcher::patchDirSync(QString modPath)
{
    {
        QMutexLocker lock(&mutex_);
        if (stopping_)
            return;
        jobs_.append(modPath);
    }
    QMetaObject::invokeMethod(this, "startNextJob", Qt::QueuedConnection);
}

// Returns how many jobs were taken back, queued ones plus the running one; none of these emits
// patched(). DeltaManager::dropKey() subtracts this number to learn how many results are still on
// their way, so it must be exact.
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
        // currentDropped_ keeps a second call from counting the same running job again. The
        // console is stopped under the lock, so the stop cannot hit a job that has just replaced
        // this one.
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
        QMetaObject::invokeMethod(this, "endDroppedWait", Qt::QueuedConnection);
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

// A recheck that cannot be started is only logged; the caller retries in any case. While the
// torrent is being checked, archivesComplete() answers no and the retry goes on waiting.
void DeltaPatcher::forceRecheck()
{
    if (!patchesTorrent.is_valid())
        return;
    try {
        patchesTorrent.force_recheck();
    } catch (const std::exception &error) {
        LOG_WARNING << "Unable to recheck the patches torrent: " << QString::fromUtf8(error.what());
    }
}

// Expects a non-empty chain whose first entry is the next archive to apply. Finished archives are
// removed from it, so a retry goes on from the failed one. attempts counts failures over the whole
// job, not per archive.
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
            // Waiting is not a failure, so attempts is passed on unchanged and the wait can last
            // as long as the download does.
            scheduleRetry(modPath, patches, attempts);
            LOG << "Waiting for 10 s for patches torrent to finish. modPath = " << modPath
                << " patches = " << patches << " attempts = " << attempts << "/" << kMaxAttempts;
            return;
        }
        // attempts starts at 0 and the test is for greater, so a first archive that keeps failing
        // is tried kMaxAttempts + 1 times; a limit of 2 would allow tries at 0, 1 and 2.
        if (attempts > kMaxAttempts) {
            endJob(modPath, false);
            return;
        }

        // The estimate of this archive at job start, replaced by its real
        // content size once extracted.
        if (currentEstimate_ == 0)
            currentEstimate_ = estimates_.value(patches.first());

        if (!patch(patches.first(), modPath)) {
            // A stop makes patch() fail too, so it is told apart first: a dropped job must not set
            // off a recheck of the torrent.
            if (jobStopped()) {
                endJob(modPath, false);
                return;
            }
            // A complete archive that cannot be applied: recheck the torrent,
            // so that damaged pieces are downloaded again, and count the
            // attempt.
            forceRecheck();
            ++attempts;
            scheduleRetry(modPath, patches, attempts);
            return;
        }

        // By now currentEstimate_ holds the real size, set by patchExtracted(). The 0 makes the
        // next round fetch the following archive's estimate; after a failure the value stays, so a
        // retry does not correct the total twice.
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
        // Clearing the name and reading the drop flag share one lock. A drop either comes before,
        // and is counted by dropJobs() with no signal sent, or after, and finds no current job
        // while the signal goes out. DeltaManager's counters rest on this.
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
    QMetaObject::invokeMethod(this, "startNextJob", Qt::QueuedConnection);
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

// Lists the archive with 7-Zip without unpacking it and checks each entry. A failed listing gives
// the same false as a refused entry and leaves *contentSize untouched. contentSize may be null.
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
        LOG_ERROR << "Unable to list archive " << archivePath << ": " << lister.errorString();
        return false;
    }
    if (!console_->waitForExit(lister))
        return false;
    if (lister.exitStatus() != QProcess::NormalExit || lister.exitCode() != 0) {
        LOG_WARNING << "Unable to list archive " << archivePath;
        return false;
    }

    const QStringList lines =
        QString::fromUtf8(lister.readAllStandardOutput()).split(QLatin1Char('\n'));
    QList<QHash<QString, QString>> entries;
    QHash<QString, QString> entry;
    bool inEntries = false;
    for (QString line : lines) {
        line.remove(QLatin1Char('\r'));
        // Lines before the dashes describe the archive itself. Its own Path would otherwise be
        // read as an entry and could be refused as an absolute path.
        if (!inEntries) {
            inEntries = line.startsWith(QLatin1String("----------"));
            continue;
        }
        if (line.isEmpty()) {
            if (!entry.isEmpty())
                entries.append(entry);
            entry.clear();
            continue;
        }
        // Cut at the first " = ", so a value may contain the same text: "Path = delta_patch/a =
        // b.pbo" gives "delta_patch/a = b.pbo". A field without a value ends in " =" and is stored
        // empty.
        const int separator = line.indexOf(QLatin1String(" = "));
        if (separator > 0)
            entry.insert(line.left(separator), line.mid(separator + 3));
        else if (line.endsWith(QLatin1String(" =")))
            entry.insert(line.left(line.size() - 2), QString());
    }
    if (!entry.isEmpty())
        entries.append(entry);

    qint64 size = 0;
    for (const auto &item : entries) {
        const QString reason = unsafeReason(item);
        if (!reason.isEmpty()) {
            LOG_ERROR << "Refusing archive " << archivePath << ": entry "
                      << item.value(QStringLiteral("Path")) << " (" << reason << ")";
            return false;
        }
        if (!isFolderEntry(item))
            size += item.value(QStringLiteral("Size")).toLongLong();
    }
    if (contentSize)
        *contentSize = size;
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

// The console belongs to the patcher thread. From another thread the call is posted there and
// waited for; on the patcher thread itself such a wait would never end, hence the direct call.
bool DeltaPatcher::runTool(const QString &program, const QStringList &arguments,
                           const QString &shown)
{
    bool ok = false;
    if (QThread::currentThread() == &thread_) {
        ok = console_->runCmd(program, arguments, shown);
    } else {
        QMetaObject::invokeMethod(console_, "runCmd", Qt::BlockingQueuedConnection,
                                  Q_RETURN_ARG(bool, ok), Q_ARG(QString, program),
                                  Q_ARG(QStringList, arguments), Q_ARG(QString, shown));
    }
    return ok;
}

// Returns nothing; delta() looks for the archive afterwards. Adding the build folder itself puts
// "delta_patch" in front of the entries, which unsafeReason() requires when the archive is
// applied.
void DeltaPatcher::compress(QString archive, QString folder)
{
    const QString program = Platform::sevenZipProgram();
    const QString switches = QStringLiteral("a -r -y -t7z -m0=lzma2 -mx=9 -mfb=64 -md=32m -ms=on");
    const QString shown = program + QLatin1Char(' ') + switches + QLatin1Char(' ') +
                          quoted(native(archive)) + QLatin1Char(' ') + quoted(native(folder));
    QStringList arguments = switches.split(QLatin1Char(' '));
    arguments << native(archive) << native(folder);
    console_->runCmd(program, arguments, shown);
}

// Writes the archive that leads from oldPath to newPath. It has to be called from outside the
// patcher thread, where the blocking call to compress() would wait for itself. False is returned
// on failure and also when nothing differs.
bool DeltaPatcher::delta(const QString &oldPath, const QString &newPath)
{
    const QString patchesPath = patchesDir.absoluteFilePath();
    // The patches folder was named by whoever generates the patch; its build
    // folder must be removable wherever it lies, or it would stay behind and
    // end up in the patches torrent made of the folder.
    FileUtils::addSafeRoot(patchesPath);
    const QString buildPath = patchesPath + QLatin1Char('/') + kExtractFolder;
    const QString hash = deltaHash(oldPath);
    const QString modName = lastComponent(oldPath);

    QDir patches(patchesPath);
    const QStringList files = patches.entryList(QDir::Files);
    // Example: with versions 0 to 3 present the new archive gets 4; with none, -1 + 1 gives 0.
    const int version = highestVersion(files, modName) + 1;
    const QString archiveName = modName + QLatin1Char('.') + QString::number(version) +
                                QLatin1Char('.') + hash + QStringLiteral(".7z");
    const QString archivePath = patchesPath + QLatin1Char('/') + archiveName;

    if (!QFileInfo::exists(newPath)) {
        LOG_ERROR << "Path " << newPath << " does not exist.";
        return false;
    }
    const QString newAbsolute = QFileInfo(newPath).absoluteFilePath();

    // There is at most one archive per starting state.
    QStringList collisions;
    // filterPatches() starts at the first archive with the matching hash, so a second one would
    // make the start depend on the listing order.
    for (const QString &entry :
         patches.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
        const PatchName name = parsePatchName(entry);
        if (isPatchOf(name, modName) && name.hash == hash)
            collisions.append(entry);
    }
    if (!collisions.isEmpty()) {
        LOG_ERROR << "patch " << archiveName << " collides with files: " << collisions;
        return false;
    }

    QDir().mkpath(patchesPath);
    if (!QFileInfo(patchesPath).isWritable()) {
        LOG_ERROR << "Directory " << patchesPath << " is not writable.";
        return false;
    }

    QDir buildDir(buildPath);
    if (buildDir.exists()) {
        LOG_ERROR << "Directory " << buildPath << " already exists. Deleting...";
        FileUtils::safeRemoveRecursively(buildDir);
    }
    QDir().mkpath(buildPath);

    const QString xdelta3 = Platform::xdelta3Program();
    bool changed = false;
    QDirIterator it(newAbsolute, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString newFile = it.next();
        const QString relative = newFile.mid(newAbsolute.size());
        LOG << relative << " " << newAbsolute;
        const QString oldFile = oldPath + relative;
        QString target = buildPath + relative;

        if (QFileInfo(oldFile).isFile()) {
            target += kDeltaSuffix;
            // Equal size counts as unchanged, in line with deltaHash(), which sees sizes only.
            // Just this file is skipped and the loop goes on, despite the wording of the message.
            if (QFileInfo(oldFile).size() == QFileInfo(newFile).size()) {
                LOG << "Files " << oldFile << " and file " << newFile
                    << " are (size) identical. Delta patch generation aborted.";
                continue;
            }
            QDir().mkpath(QFileInfo(target).absolutePath());
            const QString shown = xdelta3 + QStringLiteral(" -e -S none -s ") +
                                  quoted(native(oldFile)) + QLatin1Char(' ') +
                                  quoted(native(newFile)) + QLatin1Char(' ') + quoted(target);
            // A delta that was not written would publish a patch that
            // silently leaves this file old.
            if (!runTool(xdelta3,
                         {QStringLiteral("-e"), QStringLiteral("-S"), QStringLiteral("none"),
                          QStringLiteral("-s"), native(oldFile), native(newFile), target},
                         shown) ||
                !QFileInfo::exists(target)) {
                LOG_ERROR << "Unable to create delta patch file " << target
                          << ". Patch generation aborted.";
                FileUtils::safeRemoveRecursively(buildDir);
                return false;
            }
            LOG << "New delta patch file generated " << target;
        } else {
            // Copied without the delta suffix, which tells patchExtracted() to move the file in as
            // it is.
            LOG << "Copying " << newFile << " to " << target;
            QDir().mkpath(QFileInfo(target).absolutePath());
            if (!QFile::copy(newFile, target)) {
                LOG_ERROR << "Unable to copy " << newFile << " to " << target
                          << ". Patch generation aborted.";
                FileUtils::safeRemoveRecursively(buildDir);
                return false;
            }
        }
        changed = true;
    }

    if (!changed) {
        FileUtils::safeRemoveRecursively(buildDir);
        LOG_ERROR << "Directories " << oldPath << " and " << newPath
                  << " are identical. Patch generation aborted.";
        return false;
    }

    QMetaObject::invokeMethod(this, "compress", Qt::BlockingQueuedConnection,
                              Q_ARG(QString, archivePath), Q_ARG(QString, buildPath));
    FileUtils::safeRemoveRecursively(buildDir);
    if (!QFileInfo::exists(archivePath)) {
        LOG_ERROR << "Unable to create patch archive " << archivePath
                  << ". Patch generation aborted.";
        return false;
    }

    // An archive that starts from the newest state would offer a patch to a mod that is up to
    // date. Example: if one file grows by 10 bytes and another shrinks by 10, old and new share a
    // hash, so the archive just written is among those removed and the result is false.
    const QStringList removed = removePatchesFromLatest(newAbsolute, patchesPath);
    return !removed.contains(archiveName);
}

QStringList DeltaPatcher::removePatchesFromLatest(const QString &latestPath,
                                                  const QString &patchesPath) const
{
    const QString hash = deltaHash(latestPath);
    const QString modName = lastComponent(latestPath);
    QStringList removed;
    const QStringList entries =
        QDir(patchesPath).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString &entry : entries) {
        const PatchName name = parsePatchName(entry);
        // The version plays no part here: an older archive goes too when its starting state has
        // the same hash as the newest one.
        if (!isPatchOf(name, modName) || name.hash != hash)
            continue;
        FileUtils::safeRemove(patchesPath + QLatin1Char('/') + entry);
        LOG_ERROR << "Found patch from latest version. Patch " << entry << " removed.";
        removed.append(entry);
    }
    return removed;
}
