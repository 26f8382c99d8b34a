#include "model/mod.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QMetaObject>
#include <QMutexLocker>
#include <QSet>
#include <QThread>
#include <QTimer>

#include "common/fileutils.h"
#include "common/globals.h"
#include "common/installer.h"
#include "common/log.h"
#include "common/settingsmodel.h"
#include "engine/isync.h"
#include "model/modadapter.h"
#include "model/repository.h"
#include "model/threading.h"
#include "platform/platform.h"

namespace {

QString downloadDir()
{
    return QDir::fromNativeSeparators(SettingsModel::modDownloadPath());
}

} // namespace

Mod::Mod(const QString &name, const QString &key, ISync *sync)
    : SyncItem(name), key_(key.toLower()), sourceKey_(key), sync_(sync)
{
    LOG << "key = " << key_;
    setStatus(SyncStatus::STARTING);
    if (workerThread != nullptr)
        moveToThread(workerThread);
    qRegisterMetaType<QVector<int>>("QVector<int>");
    qRegisterMetaType<ModAdapter *>("ModAdapter*");
    QMetaObject::invokeMethod(this, &Mod::threadConstructor, Qt::QueuedConnection);
}

Mod::~Mod()
{
    LOG << "name = " << name() << " Thread: " << QThread::currentThread()->objectName();
}

// ISync is not known to be a QObject, so the cast may give null and callers test for it. Signals
// and slots are therefore named as strings and looked up at run time.
QObject *Mod::engineObject() const
{
    return dynamic_cast<QObject *>(sync_);
}

void Mod::threadConstructor()
{
    updateTicked();
    updateTimer_ = new QTimer(this);
    updateTimer_->setTimerType(Qt::VeryCoarseTimer);
    updateTimer_->setInterval(1000);
    connect(updateTimer_, &QTimer::timeout, this, &Mod::update);
    // This connection stays for the mod's life, while the one to init() is cut after its first
    // run.
    if (QObject *engine = engineObject())
        connect(engine, SIGNAL(initCompleted()), this, SLOT(repositoryChanged()));
}

// Returns a copy, so callers loop without holding the mutex. The lock covers the list, not the
// lifetime of the adapters in it.
QList<ModAdapter *> Mod::modAdapters() const
{
    QMutexLocker lock(&adaptersMutex_);
    return adapters_;
}

// One adapter that is not optional makes the whole mod mandatory; with no adapters it counts as
// optional.
bool Mod::optional()
{
    const QList<ModAdapter *> adapters = modAdapters();
    for (ModAdapter *adapter : adapters) {
        if (!adapter->optional())
            return false;
    }
    return true;
}

bool Mod::ticked()
{
    return ticked_;
}

bool Mod::wanted()
{
    const QList<ModAdapter *> adapters = modAdapters();
    for (ModAdapter *adapter : adapters) {
        if (adapter->wanted())
            return true;
    }
    return false;
}

// Caches the tick state. A mandatory mod is ticked as soon as one of its repositories is active,
// whatever the adapters say; otherwise a single ticked adapter is enough. Without adapters the
// result is false.
void Mod::updateTicked()
{
    if (!optional() && !allRepositoriesInactive()) {
        ticked_ = true;
        return;
    }
    bool anyTicked = false;
    const QList<ModAdapter *> adapters = modAdapters();
    for (ModAdapter *adapter : adapters) {
        if (adapter->ticked()) {
            anyTicked = true;
            break;
        }
    }
    ticked_ = anyTicked;
}

// Asked every second: a repository that several adapters share is asked
// again rather than a set of them built each time.
bool Mod::allRepositoriesInactive() const
{
    const QList<ModAdapter *> adapters = modAdapters();
    for (ModAdapter *adapter : adapters) {
        if (adapter->repository()->statusStr() != SyncStatus::INACTIVE)
            return false;
    }
    return true;
}

void Mod::checkboxClicked()
{
    QMetaObject::invokeMethod(this, &Mod::checkboxClickedSlot, Qt::QueuedConnection);
}

void Mod::checkboxClickedSlot()
{
    updateTicked();
    repositoryChanged();
}

// The finished check should lead to completion work again, so it is marked as due even if this key
// was processed before.
void Mod::check()
{
    sync_->checkFolder(key_);
    setProcessCompletion(true);
}

QString Mod::progressStr()
{
    return progress().text;
}

SyncProgress Mod::progress()
{
    const QString status = statusStr();
    if (!ticked() || status == SyncStatus::STARTING)
        return {QStringLiteral("???"), -1};
    const qint64 total = totalWanted_;
    const qint64 done = totalWantedDone_;
    // A mod in error shows its last amounts, but no bar.
    const bool error = status.startsWith(SyncStatus::ERRORED);
    return {progressText(total, done), error ? -1 : progressFraction(total, done)};
}

QString Mod::timeLeftStr()
{
    if (statusStr() != SyncStatus::DOWNLOADING)
        return QString();
    // The row's own speed beside what is left of it.
    const qint64 rate = downloadRate_;
    const QString left = timeLeftText(bytesLeft(), rate);
    if (left.isEmpty() || rate <= 0)
        return left;
    return left + QStringLiteral(" at ") + rateText(rate);
}

QString Mod::peersText()
{
    const QString status = statusStr();
    if (!ticked() || status == SyncStatus::INACTIVE || status == SyncStatus::STARTING)
        return QString();
    const FolderTransfer transfer = sync_->folderTransfer(key_);
    if (transfer.peers < 0)
        return QString();
    return QStringLiteral("Peers: %1 (%2 seeding), web seeds: %3\nLast tracker answer: %4")
        .arg(transfer.peers)
        .arg(transfer.seeds)
        .arg(transfer.webSeeds)
        .arg(transfer.trackerAnswer.isEmpty() ? QStringLiteral("no answer yet")
                                              : transfer.trackerAnswer);
}

QString Mod::trackerErrorStr()
{
    if (!ticked())
        return QString();
    return sync_->folderTransfer(key_).trackerError;
}

qint64 Mod::bytesLeft()
{
    if (!ticked())
        return 0;
    // While a mod is checked, its done count grows with the check, not with
    // a download: what is missing is known only afterwards.
    const QString status = statusStr();
    if (status != SyncStatus::DOWNLOADING && status != SyncStatus::QUEUED &&
        status != SyncStatus::NO_PEERS)
        return 0;
    const qint64 total = totalWanted_;
    const qint64 done = totalWantedDone_;
    if (total < 0 || done < 0)
        return 0;
    // The counts are two atomics read one after the other, so done can come from a later poll than
    // total. 900 wanted and 400 done give 500; a negative difference becomes 0.
    return qMax<qint64>(total - done, 0);
}

qint64 Mod::downloadRate()
{
    return downloadRate_;
}

void Mod::processCompletion()
{
    // Leftover files go first, so the installer works on a folder without them.
    deleteExtraFiles();
    Installer::installAddons(name());
}

void Mod::appendModAdapter(ModAdapter *modAdapter)
{
    int count = 0;
    {
        QMutexLocker lock(&adaptersMutex_);
        adapters_.append(modAdapter);
        count = adapters_.size();
    }
    if (count != 1) {
        QMetaObject::invokeMethod(this, &Mod::repositoryChanged, Qt::QueuedConnection);
        return;
    }
    // Connected before asking: an engine that becomes ready between the two
    // steps still reaches init() through its signal. Both ways may then call
    // it; init() does its work once.
    if (QObject *engine = engineObject())
        connect(engine, SIGNAL(initCompleted()), this, SLOT(init()), Qt::UniqueConnection);
    if (!sync_->ready()) {
        LOG << "name = " << name() << " initCompleted connection created";
        return;
    }
    LOG << "name = " << name() << " Calling init directly";
    QMetaObject::invokeMethod(this, &Mod::init, Qt::QueuedConnection);
}

void Mod::removeModAdapter(ModAdapter *modAdapter)
{
    bool empty = false;
    {
        QMutexLocker lock(&adaptersMutex_);
        adapters_.removeAll(modAdapter);
        empty = adapters_.isEmpty();
    }
    if (empty)
        deleteLater();
    else
        QMetaObject::invokeMethod(this, &Mod::repositoryChanged, Qt::QueuedConnection);
}

void Mod::init()
{
    if (initialised_)
        return;
    initialised_ = true;
    if (QObject *engine = engineObject())
        disconnect(engine, SIGNAL(initCompleted()), this, SLOT(init()));
    updateTicked();
    repositoryChanged();
    update();
    LOG << "name = " << name() << " key = " << key_ << " Completed";
}

void Mod::setPausedByUser(bool paused)
{
    QMetaObject::invokeMethod(
        this, [this, paused] { pauseByUserSlot(paused); }, Qt::QueuedConnection);
}

// A pause of the player's own holds until the player resumes: ticks, re-reads
// and the engine's start-up do not start the transfer meanwhile. A complete
// mod stays usable while it is paused: "Ready and Paused".
void Mod::pauseByUserSlot(bool paused)
{
    if (!paused) {
        if (!pausedByUser_.exchange(false))
            return;
        LOG << "Resumed by the user. name = " << name();
        if (statusStr() == SyncStatus::READY_PAUSED)
            setStatus(SyncStatus::READY);
        repositoryChanged();
        return;
    }
    // Only a transfer that runs for a repository can be paused.
    if (statusStr() == SyncStatus::INACTIVE || !sync_->folderExists(key_))
        return;
    pausedByUser_ = true;
    LOG << "Paused by the user. name = " << name();
    sync_->setFolderPaused(key_, true);
    stopUpdatesSlot();
    const QString status = statusStr();
    const bool complete = status == SyncStatus::READY || status == SyncStatus::READY_PAUSED;
    setStatus(complete ? SyncStatus::READY_PAUSED : SyncStatus::PAUSED);
}

void Mod::repositoryChanged()
{
    if (!sync_->ready())
        return;
    if (!allRepositoriesInactive() && ticked()) {
        if (pausedByUser_) {
            updateTicked();
            return;
        }
        if (!sync_->folderExists(key_) || sync_->folderPaused(key_)) {
            LOG << "Starting mod transfer. name = " << name();
            start();
        }
        updateTicked();
        return;
    }
    // Unticked, the transfer is over, and with it the player's pause: a new
    // tick starts the mod afresh.
    pausedByUser_ = false;
    if (!sync_->folderExists(key_))
        return;
    LOG << "All repositories inactive or mod unchecked. Stopping " << name();
    stop();
}

void Mod::start()
{
    LOG << "name = " << name();
    if (!sync_->folderExists(key_)) {
        removeConflicting();
        sync_->addFolder(sourceKey_, name());
    }
    const QString error = sync_->folderError(key_);
    if (!error.isEmpty()) {
        LOG << "name = " << name() << " Re-adding directory. error = " << error;
        sync_->removeFolderNow(key_);
        sync_->addFolder(sourceKey_, name());
        setProcessCompletion(true);
    }
    sync_->setFolderPaused(key_, false);
    startUpdates();
}

void Mod::startUpdates()
{
    QMetaObject::invokeMethod(this, &Mod::startUpdatesSlot, Qt::QueuedConnection);
}

void Mod::startUpdatesSlot()
{
    if (updateTimer_ == nullptr)
        return;
    if (sync_->ready()) {
        updateTimer_->start();
        return;
    }
    // The timer itself is the receiver, so the connection ends with it and start() runs on its
    // thread.
    if (QObject *engine = engineObject())
        connect(engine, SIGNAL(initCompleted()), updateTimer_, SLOT(start()));
}

bool Mod::stop()
{
    LOG << name();
    if (sync_->folderExists(key_)) {
        LOG << "Stopping mod transfer. name = " << name();
        // The torrent is paused, not removed, so a later start() can resume it. With the timer
        // stopped, one last update() is needed or the old status would stay on display.
        sync_->setFolderPaused(key_, true);
        stopUpdatesSlot();
        update();
        return true;
    }
    LOG_ERROR << "Folder" << name() << "does not exist.";
    return false;
}

void Mod::stopUpdatesSlot()
{
    if (updateTimer_ != nullptr && updateTimer_->isActive())
        updateTimer_->stop();
}

void Mod::stopUpdates()
{
    LOG << name();
    QMetaObject::invokeMethod(this, &Mod::stopUpdatesSlot, Quorvel::blockingConnectionTo(this));
}

QString Mod::folderOnDisk() const
{
    return Platform::modFolder(downloadDir(), name());
}

void Mod::removeConflicting() const
{
    // The engine compares the paths cleaned, with forward slashes and
    // lower-cased: it reports its folders with forward slashes while the
    // download folder setting carries native separators, and letter case does
    // not tell two mod folders apart (see Platform::modFolder).
    const QString modPath = folderOnDisk();
    for (const QString &key : sync_->folderKeysAt(modPath)) {
        if (key == key_)
            continue;
        const QString path = sync_->folderPath(key);
        LOG << "Removing conflicting (" << key << ", " << path << ") for (" << key_ << ", "
            << modPath << ").";
        // Done before the add, or the add finds the folder still there (or
        // two torrents end up writing into one folder).
        sync_->removeFolderNow(key);
    }
}

void Mod::moveFiles()
{
    moveFilesSlot();
}

void Mod::moveFilesSlot()
{
    if (!sync_->folderExists(key_))
        return;
    sync_->moveFolder(key_, downloadDir());
    // Extra files are deleted once the torrent's files are in the new folder:
    // the completion step follows the move. "Ready" is left at once, or a move
    // that ends before the next update would never lead to it.
    setProcessCompletion(true);
    if (statusStr() == SyncStatus::READY)
        setStatus(SyncStatus::MOVING_FILES);
}

// A mod whose folder the engine has nothing new about costs one question
// a second and sets nothing, and none at all while nothing changed for any
// folder; only "Waiting..." always moves on, one update after it was set.
void Mod::update()
{
    // Read before the folder's own number, so that a change between the two
    // shows the next time.
    const quint64 changes = sync_->revision();
    const bool running = ticked() && !allRepositoriesInactive();
    const bool same = updated_ && running == lastRunning_ && statusStr() == lastStatus_ &&
                      lastStatus_ != SyncStatus::WAITING;
    if (same && changes != 0 && changes == lastChanges_) {
        updateRate();
        return;
    }
    const quint64 revision = sync_->folderRevision(key_);
    lastChanges_ = changes;
    if (same && revision == lastRevision_) {
        updateRate();
        return;
    }
    updateStatus();
    if (active() && sync_->folderExists(key_)) {
        totalWanted_ = sync_->folderTotalWanted(key_);
        totalWantedDone_ = sync_->folderTotalWantedDone(key_);
    } else {
        totalWanted_ = -1;
        totalWantedDone_ = -1;
    }
    updateRate();
    updated_ = true;
    lastRevision_ = revision;
    lastRunning_ = running;
    lastStatus_ = statusStr();
}

void Mod::updateRate()
{
    // Only a running download has a rate; the next one starts afresh.
    const qint64 done = totalWantedDone_;
    if (done < 0 || statusStr() != SyncStatus::DOWNLOADING) {
        rate_.reset();
        downloadRate_ = 0;
        return;
    }
    // The clock starts once and is not restarted by a reset, so the times given to rate_ only ever
    // grow.
    if (!rateClock_.isValid())
        rateClock_.start();
    rate_.add(rateClock_.elapsed(), done);
    downloadRate_ = rate_.bytesPerSecond();
}

// Comparing keys instead of keeping a flag means a new torrent under the same mod name is due for
// processing without being marked.
bool Mod::processingPending() const
{
    return SettingsModel::processedKey(name()) != key_;
}

// The first matching test wins, so the order is the priority: a ticked mod that is both queued and
// checking shows as queued. The tests on the current status come after the busy states, so new
// engine activity can always pull a mod out of WAITING or READY.
void Mod::updateStatus()
{
    if (!ticked() || allRepositoriesInactive()) {
        setStatus(SyncStatus::INACTIVE);
        return;
    }
    if (!sync_->folderExists(key_)) {
        setStatus(SyncStatus::ERRORED);
        return;
    }
    if (sync_->folderMovingFiles(key_)) {
        setStatus(SyncStatus::MOVING_FILES);
        return;
    }
    if (sync_->folderQueued(key_)) {
        setStatus(SyncStatus::QUEUED);
        return;
    }
    if (sync_->folderCheckingPatches(key_)) {
        setStatus(SyncStatus::CHECKING_PATCHES);
        return;
    }
    if (sync_->folderChecking(key_)) {
        setStatus(SyncStatus::CHECKING);
        return;
    }
    if (sync_->folderDownloadingPatches(key_)) {
        setStatus(SyncStatus::DOWNLOADING_PATCHES);
        return;
    }
    if (sync_->folderDownloading(key_)) {
        // Marked only on entering the state, or the setting would be written at every poll of a
        // long download.
        if (statusStr() != SyncStatus::DOWNLOADING) {
            setStatus(SyncStatus::DOWNLOADING);
            setProcessCompletion(true);
        }
        return;
    }
    const QString current = statusStr();
    // Completion takes two polls. The first finds folderReady() and sets WAITING; the next, if no
    // busy state came between, does the work and sets READY. The marker is cleared after the work,
    // so an interruption leaves it due.
    if (current == SyncStatus::WAITING) {
        if (processingPending()) {
            processCompletion();
            setProcessCompletion(false);
        }
        setStatus(SyncStatus::READY);
        return;
    }
    // READY must hold here; falling through to folderReady() would send the mod back to WAITING
    // and round again on each poll.
    if (current == SyncStatus::READY || current == SyncStatus::READY_PAUSED)
        return;
    if (sync_->folderReady(key_)) {
        setStatus(SyncStatus::WAITING);
        return;
    }
    // Errors are tested before the pause, so a paused folder with an error shows the error. Its
    // text is appended to ERRORED, which is why progress() tests only the start of the status.
    const QString error = sync_->folderError(key_);
    if (!error.isEmpty())
        setStatus(SyncStatus::ERRORED + error);
    else if (sync_->folderPaused(key_))
        setStatus(SyncStatus::PAUSED);
    else if (sync_->folderExtractingPatch(key_))
        setStatus(SyncStatus::EXTRACTING_PATCH);
    else if (sync_->folderPatching(key_))
        setStatus(SyncStatus::PATCHING);
    else if (sync_->folderNoPeers(key_))
        setStatus(SyncStatus::NO_PEERS);
    else {
        LOG << "ERROR: Unable to determine mod state. name = " << name();
        setStatus(SyncStatus::ERRORED);
    }
}

// True clears the stored key so that processingPending() holds; false stores this mod's key as
// done.
void Mod::setProcessCompletion(bool completion)
{
    SettingsModel::setProcessedKey(name(), completion ? QString() : key_);
    LOG << "Process (completion) set to " << completion << " for " << name();
}

void Mod::deleteExtraFiles()
{
    LOG << "name = " << name();
    if (!ticked()) {
        LOG << "Mod " << name() << " is inactive, doing nothing.";
        return;
    }
    QSet<QString> torrentFiles;
    const QSet<QString> reported = sync_->folderFilesUpper(key_);
    // Both sets hold cleaned, upper-cased paths with forward slashes; any difference in form would
    // make a torrent file look extra.
    for (const QString &file : reported)
        torrentFiles.insert(QDir::cleanPath(QDir::fromNativeSeparators(file)).toUpper());

    const QString modDir = QDir::cleanPath(QDir(folderOnDisk()).absolutePath());
    QSet<QString> localFiles;
    // Linked directories are not entered, so files beneath them are never candidates for deletion.
    QDirIterator it(modDir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        localFiles.insert(QDir::cleanPath(it.fileInfo().absoluteFilePath()).toUpper());
    }

    // Subtracting an empty set would leave every local file as extra.
    if (torrentFiles.isEmpty()) {
        LOG_ERROR << "Not deleting extra files because torrent contains 0 files.";
        return;
    }
    // The torrent's files must be the ones in this folder; when the engine
    // keeps the mod somewhere else (a move not yet done, another download
    // folder) every file here would look extra.
    const QString prefix = modDir.toUpper() + QLatin1Char('/');
    bool torrentInFolder = false;
    for (const QString &file : qAsConst(torrentFiles)) {
        // The slash ending the prefix keeps "/MODS/@ACE" from matching files in
        // "/MODS/@ACE_EXTRA".
        if (file.startsWith(prefix)) {
            torrentInFolder = true;
            break;
        }
    }
    if (!torrentInFolder) {
        LOG_ERROR << "Not deleting extra files because the torrent's files are not in " << modDir;
        return;
    }

    // With A and B in the torrent and A and C on disk, only C is extra; B, not there yet, plays no
    // part.
    const QSet<QString> extra = localFiles - torrentFiles;
    for (const QString &file : extra) {
        LOG << "Deleting extra file " << file << " from mod " << name();
        // The path is upper-cased by now and may not match the spelling on disk, which a plain
        // remove would need on a case-sensitive file system.
        FileUtils::safeRemoveCased(file);
    }
    FileUtils::removeEmptyDirs(modDir);
    LOG << "Completed name = " << name();
}
