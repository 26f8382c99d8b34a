/*
 * Keeps the engine's table of folder records, with an index from info-hash to key, and turns a
 * record into the answers that folder queries return. A query on the worker thread derives its
 * answers from the record and publishes them; one from another thread reads the published copy
 * under publishedMutex_, or goes through the worker thread while calls are still queued there.
 * publish() joins the two sides: it compares new answers with old ones and gives the key a new
 * revision only when they differ. Records, index and queues have no lock of their own, so only the
 * worker thread may touch them, and their keys are lower case.
 */
#include "engine/libtorrentapi.h"

#include <exception>

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSet>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include "common/globals.h"
#include "common/settingsmodel.h"
#include "engine/libtorrentapi_p.h"
#include "engine/storagemovemanager.h"
#include "engine/storedfilewriter.h"

using namespace LibTorrentApiDetail;

LibTorrentApi::LibTorrentApi(const QString &deltaUpdatesKey)
    : QObject(nullptr), deltaUpdatesKey_(deltaUpdatesKey)
{
    ready_.store(false);
    settingsFile_ = SettingsModel::syncDir() + QStringLiteral("/libtorrent.dat");
    // An object can be moved only by the thread it lives on, so this happens here and not later.
    // Without a worker thread it stays on the constructing thread, and calls made there run
    // directly.
    if (workerThread)
        moveToThread(workerThread);
}

LibTorrentApi::~LibTorrentApi()
{
    // When the object's thread is not running, offWorkerThread() is false and shutdown() runs
    // right here, as no event loop is left to take the call.
    if (offWorkerThread())
        onWorkerThread(
            [this] {
                shutdown();
                return true;
            },
            false, kShutdownWaitMs);
    else
        shutdown();
}

// ---------------------------------------------------------------------------
// Threads

bool LibTorrentApi::offWorkerThread() const
{
    QThread *own = thread();
    // A thread that has not started or has already ended does not count: waiting for it to carry
    // out a call would be in vain.
    return own && QThread::currentThread() != own && own->isRunning();
}

// ---------------------------------------------------------------------------
// Records

Folder *LibTorrentApi::folder(const QString &key) const
{
    auto it = folders_.find(key.toLower());
    // The table keeps ownership. The pointer holds until eraseFolder() drops the record; adding
    // other folders does not move it.
    return it == folders_.end() ? nullptr : it->second.get();
}

Folder &LibTorrentApi::folderFor(const QString &key)
{
    const QString lower = key.toLower();
    // operator[] leaves an empty slot for a new key, which is filled at once below: the lookups
    // here dereference what they find without testing for null.
    std::unique_ptr<Folder> &slot = folders_[lower];
    if (!slot) {
        slot = std::make_unique<Folder>(lower);
        markChanged(lower);
    }
    return *slot;
}

Folder *LibTorrentApi::folderOfHash(const lt::info_hash_t &hashes) const
{
    if (!hashes.has_v1() && !hashes.has_v2())
        return nullptr;
    auto it = keysByHash_.find(hashKey(hashes));
    return it == keysByHash_.end() ? nullptr : folder(it->second);
}

// The record whose torrent this is. A handle of a torrent removed since (its
// alerts may still be on the way) finds nothing, also when the key has been
// added again meanwhile.
Folder *LibTorrentApi::folderOf(const lt::torrent_handle &handle) const
{
    if (!handle.is_valid())
        return nullptr;
    Folder *found = folderOfHash(handle.info_hashes());
    // Handles are equal only for the same torrent in the session, so a matching info-hash alone is
    // not enough.
    return found && found->handle == handle ? found : nullptr;
}

void LibTorrentApi::bindHash(Folder &record, const lt::info_hash_t &hashes)
{
    // The last key bound to a hash owns it, replacing an earlier one.
    if (hashes.has_v1() || hashes.has_v2())
        keysByHash_[hashKey(hashes)] = record.key;
}

void LibTorrentApi::unbindHash(Folder &record)
{
    // The hashes come from the record's last status, so unbinding must happen before the record is
    // destroyed.
    const lt::info_hash_t &hashes = record.status.info_hashes;
    if (!hashes.has_v1() && !hashes.has_v2())
        return;
    auto it = keysByHash_.find(hashKey(hashes));
    // Only the owner removes the entry. If keys a and b were bound to the same hash, b last,
    // erasing a leaves the entry in place for b.
    if (it != keysByHash_.end() && it->second == record.key)
        keysByHash_.erase(it);
}

// Removing a folder is erasing its record: whatever the engine knew of it
// goes with it, and a late alert of its torrent finds nothing.
void LibTorrentApi::eraseFolder(const QString &lowerKey)
{
    auto it = folders_.find(lowerKey);
    if (it == folders_.end())
        return;
    // This reference is dead once the record is erased below, so the fetch and the hash are
    // released first. lowerKey is still used after that, so callers must not pass the record's own
    // key member by reference.
    Folder &record = *it->second;
    cancelFetch(record);
    unbindHash(record);
    folders_.erase(it);
    fetchQueue_.removeAll(lowerKey);
    startQueue_.removeAll(lowerKey);
    markChanged(lowerKey);
    // With the record gone this publishes neutral answers at once instead of at the end of the
    // tick. The published entry itself stays, so its revision moves on rather than falling back to
    // 0.
    publish(lowerKey);
}

lt::torrent_handle LibTorrentApi::getHandle(const QString &key, bool log)
{
    lt::torrent_handle handle;
    // The patches record is passed over here; its torrent is reached only through the delta
    // manager, by deltaHandle().
    if (const Folder *record = folder(key); record && record->role == Folder::Role::Mod)
        handle = record->handle;
    if (!handle.is_valid())
        handle = deltaHandle(key);
    if (!handle.is_valid() && log)
        LOG << "ERROR: not found. key = " << key;
    return handle;
}

QString LibTorrentApi::getHashString(const lt::torrent_handle &handle)
{
    const Folder *record = folderOf(handle);
    if (!record || !handle.is_valid())
        return QString();
    const QString hash = hexOf(handle.info_hashes());
    LOG << "hash = " << hash << " name = " << record->name();
    return hash;
}

// ---------------------------------------------------------------------------
// Answers

QString LibTorrentApi::derivePath(const QString &lowerKey, const Folder *record) const
{
    // Asked first, because a mod being patched has no torrent of its own. Its folder lies below
    // the patches torrent's save path: with D:/mods and the mod name @x the answer is D:/mods/@x.
    if (deltaHandles(lowerKey)) {
        const Folder *patches = patchesFolder();
        return patches && patches->handle.is_valid()
                   ? patches->savePath() + QLatin1Char('/') + deltaModName(lowerKey)
                   : QString();
    }
    if (!record || !record->added() || (record->role == Folder::Role::Patches && !deltaManager_))
        return QString();
    const FolderState state = record->state(false);
    if (state == FolderState::FetchQueued || state == FolderState::Fetching ||
        state == FolderState::FetchFailed)
        return QString();
    return record->folderPath();
}

FolderAnswers LibTorrentApi::deriveAnswers(const QString &lowerKey, const Folder *record) const
{
    FolderAnswers answers;
    const bool moving = storageMoveManager_ && storageMoveManager_->contains(lowerKey);
    if (moving) {
        const MoveInfo move = storageMoveManager_->moveInfo(lowerKey);
        answers.movingFiles = true;
        // During a move the totals tell how far the move is. The branches below leave them alone
        // while moving is set, or the download's numbers would replace them.
        answers.totalWanted = move.total;
        answers.totalWantedDone = move.moved;
    }
    if (deltaHandles(lowerKey)) {
        // The mod has no torrent of its own while it is patched; what there
        // is to tell comes from the delta manager and the patches torrent.
        const Folder *patches = patchesFolder();
        const bool inSession = patches && patches->handle.is_valid();
        const lt::torrent_status *status = inSession ? &patches->status : nullptr;
        const bool checking = status && isCheckingState(status->state);
        answers.exists = true;
        answers.queued = deltaState(DeltaState::Queued, lowerKey);
        answers.checkingPatches = checking;
        // A patches torrent stopped by an error while checking still sets checkingPatches, but not
        // checking; its error text is given instead.
        answers.checking = checking && !status->errc;
        answers.downloadingPatches = deltaState(DeltaState::DownloadingPatches, lowerKey);
        // The patches torrent downloads for every mod in delta patching; a
        // mod downloads only while its own archives do.
        answers.downloading = answers.downloadingPatches;
        answers.extractingPatch = deltaState(DeltaState::ExtractingPatch, lowerKey);
        answers.patching = deltaState(DeltaState::Patching, lowerKey);
        answers.paused = record && record->deltaPaused;
        // No patches torrent in the session counts as no peers. With one, zero peers matter only
        // while it is downloading or fetching metadata, not while it seeds.
        answers.noPeers = !status || (status->num_peers == 0 &&
                                      (status->state == lt::torrent_status::downloading_metadata ||
                                       status->state == lt::torrent_status::downloading));
        if (status && status->errc)
            answers.error = patches->errorText();
        answers.path = derivePath(lowerKey, record);
        if (!moving) {
            answers.totalWanted = deltaTotal(lowerKey, false);
            answers.totalWantedDone = deltaTotal(lowerKey, true);
        }
        return answers;
    }
    // The patches torrent is a folder of the queries only while delta
    // updates are on.
    if (!record || !record->added() || (record->role == Folder::Role::Patches && !deltaManager_))
        return answers;
    answers.exists = true;
    const FolderState state = record->state(false);
    if (state == FolderState::FetchQueued || state == FolderState::Fetching ||
        state == FolderState::FetchFailed) {
        // Waiting for or fetching the .torrent already counts as downloading. There is no torrent
        // status to read yet, so this branch returns before the code that uses one.
        answers.downloading = state != FolderState::FetchFailed;
        answers.paused = record->pauseWhenAdded;
        answers.error = record->fetch->error;
        answers.errorPermanent = record->fetch->permanent && !answers.error.isEmpty();
        return answers;
    }
    const lt::torrent_status &status = record->status;
    answers.movingFiles = answers.movingFiles || status.moving_storage;
    answers.noPeers =
        status.num_peers == 0 && (status.state == lt::torrent_status::downloading_metadata ||
                                  status.state == lt::torrent_status::downloading);
    // Progress must be exactly 1, not merely close to it. While a recheck waits for its turn that
    // figure dates from before the check, so the folder is not called ready on it.
    answers.ready = status.progress == 1.0f && !record->recheckWaiting;
    // Queued means waiting for the engine's own start queue, or held back by the library's:
    // auto_managed and paused together on an unfinished torrent. A pause by the user takes the
    // torrent out of queue management, so paused alone is not queued.
    answers.queued = (state == FolderState::StartQueued && !record->pauseWhenAdded) ||
                     (record->role == Folder::Role::Mod && state != FolderState::Adding &&
                      state != FolderState::StartQueued && state != FolderState::Stopped &&
                      (status.flags & lt::torrent_flags::auto_managed) && !status.is_finished &&
                      (status.flags & lt::torrent_flags::paused) &&
                      (state == FolderState::CheckingFiles || state == FolderState::Downloading ||
                       state == FolderState::CheckingResumeData));
    answers.checking = state == FolderState::Adding || state == FolderState::CheckingFiles ||
                       state == FolderState::CheckingResumeData;
    // A torrent stopped by an error (a full disk) keeps its downloading state.
    answers.downloading =
        state == FolderState::DownloadingMetadata || state == FolderState::Downloading;
    // The bare library flag, so it is also true for a queued torrent: an unfinished mod in the
    // Downloading state with auto_managed and paused set answers both queued and paused.
    answers.paused = bool(status.flags & lt::torrent_flags::paused);
    if (state == FolderState::Stopped)
        answers.error = record->errorText();
    answers.path = derivePath(lowerKey, record);
    if (!moving && status.has_metadata &&
        status.state != lt::torrent_status::downloading_metadata) {
        answers.totalWanted = status.total_wanted;
        answers.totalWantedDone = status.total_wanted_done;
    }
    return answers;
}

// On the worker thread the answers are derived from the record there and
// then; a change is published for the other threads with a new revision.
FolderAnswers LibTorrentApi::answersFor(const QString &key)
{
    const QString lower = key.toLower();
    // A control call queued earlier may not have run yet, and the published answers would miss its
    // effect. On the worker thread queriesWait() is false, so the nested call does not come back
    // here.
    if (queriesWait())
        return onWorkerThread([this, lower] { return answersFor(lower); }, FolderAnswers(),
                              kCrossThreadWaitMs);
    if (offWorkerThread()) {
        QMutexLocker lock(&publishedMutex_);
        return published_.value(lower).answers;
    }
    // publish() takes publishedMutex_ itself and the mutex is not recursive, so the lock for
    // reading comes only afterwards.
    publish(lower);
    QMutexLocker lock(&publishedMutex_);
    return published_.value(lower).answers;
}

void LibTorrentApi::publish(const QString &lowerKey)
{
    const Folder *record = folder(lowerKey);
    // Derived before the lock is taken, so readers on other threads wait only for the comparison
    // and the copy.
    const FolderAnswers answers = deriveAnswers(lowerKey, record);
    const FolderTransfer transfer = deriveTransfer(deltaHandles(lowerKey) ? nullptr : record);
    const bool listed =
        deltaHandles(lowerKey) || (record && record->added() && record->role == Folder::Role::Mod);
    const bool autoManaged =
        record && record->added() &&
        ((record->status.flags & lt::torrent_flags::auto_managed) || record->autoManageAfterCheck);
    QMutexLocker lock(&publishedMutex_);
    auto it = published_.find(lowerKey);
    if (it == published_.end()) {
        if (!answers.exists && !answers.movingFiles && !record)
            return; // never known: the neutral answers, revision 0
        it = published_.insert(lowerKey, Published());
    }
    if (it->answers != answers || it->listed != listed || it->autoManaged != autoManaged) {
        it->answers = answers;
        it->listed = listed;
        it->autoManaged = autoManaged;
        // Revisions are numbered across all keys, so a folder removed and added again does not get
        // an old number back. changes_ moves last: whoever sees its new value and then takes the
        // lock finds the new answers, not the old ones.
        it->revision = ++revisions_;
        ++changes_;
    }
    it->transfer = transfer;
}

FolderTransfer LibTorrentApi::deriveTransfer(const Folder *record)
{
    FolderTransfer transfer;
    if (!record || !record->added())
        return transfer;
    transfer.trackerError = record->trackerError();
    transfer.trackerAnswer = record->trackerAnswer;
    // Until the library has taken the torrent, peers and seeds keep their -1, which tells "no
    // torrent yet" from "no peers".
    if (record->handle.is_valid() && !record->adding) {
        transfer.peers = record->status.num_peers;
        transfer.seeds = record->status.num_seeds;
        transfer.downloadRate = record->status.download_payload_rate;
        transfer.uploadRate = record->status.upload_payload_rate;
        // The web seeds of its metadata and those it was added with, once each.
        QSet<QString> webSeeds;
        if (record->info) {
            for (const lt::web_seed_entry &seed : record->info->web_seeds())
                webSeeds.insert(QString::fromStdString(seed.url));
        }
        for (const std::string &seed : record->urlSeeds)
            webSeeds.insert(QString::fromStdString(seed));
        transfer.webSeeds = webSeeds.size();
    }
    return transfer;
}

bool LibTorrentApi::folderErrorPermanent(const QString &key)
{
    return answersFor(key).errorPermanent;
}

FolderTransfer LibTorrentApi::folderTransfer(const QString &key)
{
    const QString lower = key.toLower();
    if (queriesWait())
        return onWorkerThread([this, lower] { return folderTransfer(lower); }, FolderTransfer(),
                              kCrossThreadWaitMs);
    if (!offWorkerThread())
        publish(lower);
    QMutexLocker lock(&publishedMutex_);
    return published_.value(lower).transfer;
}

// At the end of a tick: every record the tick changed, every mod in delta
// patching and every move (their answers change without an alert).
void LibTorrentApi::publishChanged()
{
    QSet<QString> keys = changed_;
    // Emptied before publishing, so a key marked from here on is kept for the next tick.
    changed_.clear();
    for (const QString &key : deltaKeys())
        keys.insert(key.toLower());
    if (storageMoveManager_)
        for (const QString &key : storageMoveManager_->keys())
            keys.insert(key);
    for (const QString &key : qAsConst(keys))
        publish(key);
}

void LibTorrentApi::refresh(Folder &record)
{
    if (!record.handle.is_valid())
        return;
    try {
        // The library throws when the torrent has gone since the validity test. The record then
        // keeps its last status and nothing is published.
        record.takeStatus(record.handle.status(kStatusFlags));
    } catch (const std::exception &) {
        return;
    }
    // Notes how many state updates had been requested by now. With 7 requested, updates up to the
    // seventh are older than the status just read.
    record.refreshedAfterUpdate = updatesPosted_;
    // Still needed beside publish(): it also marks the key's path as stale for the index behind
    // folderKeysAt().
    markChanged(record.key);
    publish(record.key);
}

quint64 LibTorrentApi::folderRevision(const QString &key)
{
    const QString lower = key.toLower();
    if (queriesWait())
        return onWorkerThread([this, lower] { return folderRevision(lower); }, quint64(0),
                              kCrossThreadWaitMs);
    // What is published is as new as the record unless the record changed
    // since (every change marks it) or the answers come from the delta
    // manager or a move; the one question a mod asks every second of a
    // record that did not change then derives nothing.
    if (!offWorkerThread() && (changed_.contains(lower) || deltaHandles(lower) ||
                               (storageMoveManager_ && storageMoveManager_->contains(lower))))
        publish(lower);
    QMutexLocker lock(&publishedMutex_);
    const auto it = published_.constFind(lower);
    return it == published_.constEnd() ? 0 : it->revision;
}

bool LibTorrentApi::knowsFolder(const QString &key)
{
    QV_ON_WORKER(false, knowsFolder(key));
    const QString lower = key.toLower();
    if (folder(lower) || fetchQueue_.contains(lower) ||
        (storageMoveManager_ && storageMoveManager_->contains(lower)))
        return true;
    // The index runs from hash to key, so finding a key means walking it. This catches a binding
    // that outlived its record.
    for (const auto &entry : keysByHash_) {
        if (entry.second == lower)
            return true;
    }
    return false;
}

lt::add_torrent_params LibTorrentApi::defaultParams() const
{
    lt::add_torrent_params params;
    // Paused and auto-managed together hand the torrent to the library's queue, which decides when
    // it starts.
    params.flags = lt::torrent_flags::default_flags | lt::torrent_flags::paused |
                   lt::torrent_flags::auto_managed;
    params.storage_mode = lt::storage_mode_sparse;
    return params;
}

QString LibTorrentApi::saveDir(bool create, bool *readable) const
{
    const QString path = QDir(SettingsModel::modDownloadPath()).absolutePath();
    if (create)
        QDir().mkpath(path);
    // Looked at after mkpath, so a folder just created counts as readable, and a failed creation
    // shows here as false.
    if (readable) {
        const QFileInfo info(path);
        *readable = info.isDir() && info.isReadable();
    }
    return QDir::toNativeSeparators(path);
}

bool LibTorrentApi::isUrl(const QString &key)
{
    // Comparing the scheme keeps local paths out: C:/mods/a.torrent parses with the scheme "c" and
    // is no URL here.
    const QString scheme = QUrl(key, QUrl::TolerantMode).scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

bool LibTorrentApi::isMagnet(const QString &key)
{
    return key.startsWith(QLatin1String("magnet:"), Qt::CaseInsensitive);
}
