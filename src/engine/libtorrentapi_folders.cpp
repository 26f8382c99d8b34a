// LibTorrentApi: adding and removing folders.

#include "engine/libtorrentapi.h"

#include <algorithm>
#include <exception>
#include <vector>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <QDir>
#include <QFileInfo>
#include <QThread>
#include <QTimer>

#include "common/globals.h"
#include "engine/libtorrentapi_p.h"
#include "engine/storagemovemanager.h"
#include "engine/torrentdownload.h"
#include "platform/platform.h"

using namespace LibTorrentApiDetail;

bool LibTorrentApi::addFolder(const QString &key, const QString &name)
{
    QV_ON_WORKER(false, addFolderInternal(key, name, true));
    return addFolderInternal(key, name, true);
}

bool LibTorrentApi::addFolderInternal(const QString &key, const QString &modName,
                                      bool patchingAllowed)
{
    const QString lower = key.toLower();
    if (patchingAllowed && deltaTakesOver(key, modName)) {
        // The mod's own facts (a pause while it is patched) live in its record.
        folderFor(key);
        markChanged(lower);
        publish(lower);
        return true;
    }
    Folder &record = folderFor(key);
    // A folder that is already there keeps its torrent; adding it again only
    // resumes it, so the running torrent is never lost.
    if (record.handle.is_valid() || record.role == Folder::Role::Patches) {
        LOG_ERROR << "Torrent already added.";
        startTorrent(record);
        return true;
    }
    if (record.adding) {
        record.pauseWhenAdded = false;
        record.status.flags &= ~lt::torrent_flags::paused;
        publish(lower);
        return true;
    }
    if (record.fetch) {
        record.pauseWhenAdded = false;
        if (!record.fetch->download && !record.fetch->waitingForSlot && record.fetch->retries)
            queueFetch(record);
        publish(lower);
        return true;
    }
    // A folder with stored files is added without waiting for the library:
    // a restart on a few thousand mods would otherwise spend most of its
    // time waiting for one add after another. The library's thread takes the
    // adds in a row and hands each torrent back with an alert.
    if (record.storedParams && session_ && lower != deltaUpdatesKey_.toLower()) {
        LOG << "Adding " << key << " to sync";
        addAsync(record, *record.storedParams, false);
        publish(lower);
        return true;
    }
    // A failed add was logged where it failed. It leaves the folder unknown, so
    // the mod shows its error and a later start tries again.
    if (!addFolderGenericAsync(record, key) && !record.added() && !record.storedParams)
        eraseFolder(lower);
    else
        publish(lower);
    return true;
}

// A mirror seeds every mod it has, so in mirror mode no torrent is left to
// the queue, however it was added (stored files, a local .torrent, one
// fetched over HTTP after the mod had already asked for it to run).
void LibTorrentApi::startTorrent(Folder &record)
{
    try {
        if (!record.handle.is_valid())
            return;
        if (mirrorMode)
            record.handle.unset_flags(lt::torrent_flags::auto_managed);
        record.handle.resume();
    } catch (const std::exception &) {
    }
    refresh(record);
}

lt::torrent_handle LibTorrentApi::addTorrentNow(lt::add_torrent_params params)
{
    lt::error_code ec;
    lt::torrent_handle handle = session_->add_torrent(std::move(params), ec);
    if (ec) {
        LOG_ERROR << "Adding torrent failed: " << ec.message();
        return lt::torrent_handle();
    }
    return handle;
}

// The key of another folder that holds the same torrent; libtorrent would
// hand both the one torrent, and two mods would share a folder.
QString LibTorrentApi::claimedBy(const Folder &record, const lt::info_hash_t &hashes) const
{
    if (!hashes.has_v1() && !hashes.has_v2())
        return QString();
    auto it = keysByHash_.find(hashKey(hashes));
    if (it == keysByHash_.end() || it->second == record.key)
        return QString();
    const Folder *other = folder(it->second);
    return other && (other->handle.is_valid() || other->adding) ? it->second : QString();
}

namespace {

// A folder that exists in other letter case than the torrent's root ("@cba_a3"
// on disk, "@CBA_A3" in the torrent, as servers on Linux often have them) is
// the folder the torrent is checked against, downloads into and seeds from:
// its root is renamed to it before the torrent is added, and the resume data
// keeps the rename. Otherwise the torrent would download a second, complete
// copy beside it while the mod's folder (the one the game is given) stayed
// as it was. Returns the folder that holds the torrent's files now (empty
// for a torrent of one file).
QString adoptFolderOnDisk(lt::add_torrent_params &params)
{
    if (!params.ti)
        return QString();
    const lt::file_storage &files = params.ti->files();
    auto pathOf = [&](lt::file_index_t index) {
        const auto renamed = params.renamed_files.find(index);
        return renamed != params.renamed_files.end() ? renamed->second : files.file_path(index);
    };
    const std::string first = pathOf(lt::file_index_t(0));
    const std::size_t end = first.find_first_of("/\\");
    // A torrent of one file has no folder of its own.
    if (end == std::string::npos)
        return QString();
    const std::string root = first.substr(0, end);
    const QString rootName = QString::fromStdString(root);
    const QString onDisk =
        QFileInfo(
            Platform::modFolder(
                QDir::fromNativeSeparators(QString::fromStdString(params.save_path)), rootName))
            .fileName();
    if (onDisk == rootName)
        return rootName;
    const std::string folder = onDisk.toStdString();
    for (const lt::file_index_t index : files.file_range()) {
        const std::string path = pathOf(index);
        if (path.size() > end && path.compare(0, end, root) == 0 &&
            (path[end] == '/' || path[end] == '\\'))
            params.renamed_files[index] = folder + path.substr(end);
    }
    LOG << "Torrent " << params.ti->name() << " uses the folder " << onDisk << " that is there";
    return onDisk;
}

} // namespace

// Started as addFolder starts every folder: resumed at once and, in mirror
// mode, out of queue management; or paused and out of it.
bool LibTorrentApi::addAsync(Folder &record, lt::add_torrent_params params, bool paused)
{
    const lt::info_hash_t hashes = params.ti ? params.ti->info_hashes() : params.info_hashes;
    const QString other = claimedBy(record, hashes);
    if (!other.isEmpty()) {
        LOG_ERROR << "Adding torrent failed: the torrent is already added as " << other;
        return false;
    }
    if (paused) {
        params.flags |= lt::torrent_flags::paused;
        params.flags &= ~lt::torrent_flags::auto_managed;
    } else {
        params.flags &= ~lt::torrent_flags::paused;
        if (mirrorMode)
            params.flags &= ~lt::torrent_flags::auto_managed;
    }
    std::vector<std::pair<std::string, int>> trackers;
    for (std::size_t i = 0; i < params.trackers.size(); ++i)
        trackers.emplace_back(params.trackers[i],
                              i < params.tracker_tiers.size() ? params.tracker_tiers[i] : 0);
    if (params.ti) {
        for (const lt::announce_entry &tracker : params.ti->trackers()) {
            const std::pair<std::string, int> entry(tracker.url, tracker.tier);
            if (std::find(trackers.begin(), trackers.end(), entry) == trackers.end())
                trackers.push_back(entry);
        }
    }
    record.trackers = trackers;
    record.urlSeeds = params.url_seeds;
    const QString root = adoptFolderOnDisk(params);
    record.diskRoot =
        params.ti && root != QString::fromStdString(params.ti->name()) ? root : QString();
    record.addTicket = ++addTickets_;
    params.userdata = ticketData(record.addTicket);
    record.expectAdd(params, paused);
    record.refreshedAfterUpdate = updatesPosted_;
    bindHash(record, hashes);
    markChanged(record.key);
    // A torrent that has every piece (a restart from stored files) or stays
    // paused dials nobody for pieces, and starts at once.
    const bool complete = params.ti && params.have_pieces.size() == params.ti->num_pieces() &&
                          params.have_pieces.all_set();
    if (paused || complete || (params.flags & lt::torrent_flags::seed_mode)) {
        handToLibrary(record, std::move(params), false);
        return true;
    }
    if (startQueue_.isEmpty() && mayStartNow()) {
        handToLibrary(record, std::move(params), true);
        return true;
    }
    record.waitingAdd = std::move(params);
    startQueue_.append(record.key);
    if (startTimer_ && !startTimer_->isActive())
        startTimer_->start();
    return true;
}

// Counted among those starting when it will download (and is not paused).
void LibTorrentApi::handToLibrary(Folder &record, lt::add_torrent_params params, bool downloads)
{
    record.waitingAdd.reset();
    if (record.pauseWhenAdded) {
        params.flags |= lt::torrent_flags::paused;
        params.flags &= ~lt::torrent_flags::auto_managed;
    } else if (downloads && !(params.flags & lt::torrent_flags::paused)) {
        starting_.emplace_back(record.key, startClock_.elapsed());
    }
    session_->async_add_torrent(std::move(params));
}

// New torrents start a few at a time. The mods of a first sync would
// otherwise all dial the same few seeders in one moment, beyond the
// connections those take; a peer that turned a torrent away is tried again
// only a minute later, so most of the mods would wait that minute with
// nothing to do. A torrent leaves the count of those starting once it has its
// pieces, is paused or stopped, or has had its few seconds to get going.
bool LibTorrentApi::mayStartNow()
{
    if (!startClock_.isValid())
        startClock_.start();
    const qint64 now = startClock_.elapsed();
    if (sliceStartedMs_ < 0 || now - sliceStartedMs_ >= kStartSliceMs) {
        sliceStartedMs_ = now;
        starting_.erase(std::remove_if(starting_.begin(), starting_.end(),
                                       [&](const std::pair<QString, qint64> &entry) {
                                           const Folder *record = folder(entry.first);
                                           if (!record || now - entry.second >= kStartWindowMs)
                                               return true;
                                           if (record->adding)
                                               return bool(record->waitingAdd);
                                           return record->status.is_finished ||
                                                  (record->status.flags &
                                                   lt::torrent_flags::paused) ||
                                                  record->stoppedByError();
                                       }),
                        starting_.end());
    }
    // The starts are handed out as from a bucket that fills at the rate and
    // holds a slice's worth, or a few dozen: a community of a few dozen mods
    // starts them all at once.
    const int perSecond = std::min(kStartsPerSecond, connectionLimit() * 2 / 5);
    const double burst = std::max(perSecond * kStartSliceMs / 1000.0, double(kStartBurst));
    startTokens_ =
        refilledMs_ < 0
            ? burst
            : std::min(burst, startTokens_ + double(now - refilledMs_) * perSecond / 1000.0);
    refilledMs_ = now;
    if (startTokens_ < 1.0)
        return false;
    const int limit = startLimit.load();
    if (static_cast<int>(starting_.size()) >= (limit > 0 ? limit : connectionLimit()))
        return false;
    startTokens_ -= 1.0;
    return true;
}

void LibTorrentApi::startWaitingAdds()
{
    while (!startQueue_.isEmpty() && session_ && !shutDown_) {
        Folder *record = folder(startQueue_.first());
        if (!record || !record->waitingAdd) {
            startQueue_.removeFirst();
            continue;
        }
        // A mod paused while it waited costs nothing to add.
        if (!record->pauseWhenAdded && !mayStartNow())
            break;
        startQueue_.removeFirst();
        lt::add_torrent_params params = std::move(*record->waitingAdd);
        handToLibrary(*record, std::move(params), true);
        markChanged(record->key);
        publish(record->key);
    }
    if (startQueue_.isEmpty() && startTimer_)
        startTimer_->stop();
}

bool LibTorrentApi::addFolderGenericAsync(Folder &record, const QString &key)
{
    if (!session_) {
        LOG << "ERROR: session is null.";
        return false;
    }
    bool readable = false;
    const QString savePath = saveDir(true, &readable);
    if (!readable) {
        LOG_ERROR << "Parent dir " << QDir(savePath).absolutePath() << " is not readable.";
        return false;
    }
    lt::add_torrent_params params = defaultParams();
    QString url;
    if (QFileInfo(key).isFile()) {
        params.ti = loadFromFile(key);
        if (!params.ti)
            return false;
    } else if (isMagnet(key)) {
        lt::error_code ec;
        lt::parse_magnet_uri(key.toStdString(), params, ec);
        if (ec) {
            LOG_ERROR << "Adding torrent failed: " << ec.message();
            return false;
        }
        url = key;
    } else if (isUrl(key)) {
        // The .torrent is downloaded first; the folder is known meanwhile.
        TorrentFetch fetch;
        fetch.url = key;
        fetch.nextRetryMs = firstFetchRetryMs.load();
        record.fetch = fetch;
        LOG << "url = " << key << " save_path = " << savePath;
        LOG << "Adding " << key << " to sync";
        queueFetch(record);
        return true;
    } else {
        TorrentFetch unsupported;
        unsupported.url = key;
        unsupported.error = key.isEmpty()
                                ? QStringLiteral("The repositories file gives this mod no key.")
                                : QStringLiteral("Unsupported torrent location");
        unsupported.permanent = true;
        unsupported.retries = false;
        record.fetch = unsupported;
        LOG_ERROR << unsupported.error << " key = " << key;
        markChanged(record.key);
        return true;
    }
    params.save_path = savePath.toStdString();
    LOG << "url = " << url << " save_path = " << savePath;
    LOG << "Adding " << key << " to sync";
    return addAsync(record, std::move(params), false);
}

// The patches torrent is added at once, on the engine's thread: delta
// patching starts only once it is there.
lt::torrent_handle LibTorrentApi::addFolderFromParams(const QString &key)
{
    Folder *record = folder(key);
    if (!record || !record->storedParams || !session_)
        return lt::torrent_handle();
    LOG << "Adding " << key << " to sync";
    const lt::torrent_handle handle = addTorrentNow(*record->storedParams);
    if (!handle.is_valid())
        return handle;
    record->handle = handle;
    record->info = record->storedParams->ti;
    if (record->key == deltaUpdatesKey_.toLower())
        record->role = Folder::Role::Patches;
    bindHash(*record, handle.info_hashes());
    refresh(*record);
    return handle;
}

lt::torrent_handle LibTorrentApi::addFolderGeneric(const QString &key)
{
    lt::torrent_handle handle = addFolderFromParams(key);
    if (!handle.is_valid()) {
        if (!session_) {
            LOG << "ERROR: session is null.";
            return lt::torrent_handle();
        }
        lt::add_torrent_params params;
        if (isUrl(key) && !QFileInfo(key).isFile()) {
            // This caller waits for the torrent, and its thread runs no event
            // loop meanwhile, so the download runs on a helper thread of its own.
            const QString error = TorrentDownload::fetchBlocking(key, kBlockingFetchMs, params);
            if (!error.isEmpty()) {
                LOG_ERROR << "Failure downloading torrent from " << key << ":" << error;
                return lt::torrent_handle();
            }
        } else if (QFileInfo(key).isFile()) {
            params.ti = loadFromFile(key);
            if (!params.ti)
                return lt::torrent_handle();
        } else if (isMagnet(key)) {
            lt::error_code ec;
            lt::parse_magnet_uri(key.toStdString(), params, ec);
            if (ec) {
                LOG_ERROR << "Adding torrent failed: " << ec.message();
                return lt::torrent_handle();
            }
        } else {
            LOG_ERROR << "Unsupported torrent location: " << key;
            return lt::torrent_handle();
        }
        const lt::add_torrent_params defaults = defaultParams();
        params.flags = defaults.flags;
        params.storage_mode = defaults.storage_mode;
        params.save_path = saveDir(true).toStdString();
        LOG << "Adding " << key << " to sync";
        handle = addTorrentNow(std::move(params));
        if (!handle.is_valid())
            return handle;
        Folder &record = folderFor(key);
        record.handle = handle;
        record.role = Folder::Role::Patches;
        bindHash(record, handle.info_hashes());
    }
    try {
        for (int i = 0;
             i < 100 && handle.status({}).state == lt::torrent_status::downloading_metadata; ++i)
            QThread::msleep(100);
        const lt::torrent_status status = handle.status({});
        if (status.state == lt::torrent_status::downloading_metadata) {
            LOG_ERROR << "Failure downloading torrent from " << key << ":"
                      << (status.errc ? status.errc.message() : std::string());
            return lt::torrent_handle();
        }
    } catch (const std::exception &) {
        return lt::torrent_handle();
    }
    if (Folder *record = folder(key)) {
        try {
            record->info = handle.torrent_file();
        } catch (const std::exception &) {
        }
        refresh(*record);
    }
    return handle;
}

// .torrent downloads run a few at a time: a first sync of a few thousand
// mods fetches them in seconds without opening thousands of connections to
// the community's web server at once.
void LibTorrentApi::queueFetch(Folder &record)
{
    if (!record.fetch)
        return;
    record.fetch->waitingForSlot = true;
    if (!fetchQueue_.contains(record.key))
        fetchQueue_.append(record.key);
    markChanged(record.key);
    startFetches();
}

void LibTorrentApi::startFetches()
{
    while (network_ && !shutDown_ && fetchesRunning_ < kMaxFetches && !fetchQueue_.isEmpty()) {
        const QString key = fetchQueue_.takeFirst();
        Folder *record = folder(key);
        if (!record || !record->fetch || !record->fetch->waitingForSlot)
            continue;
        TorrentFetch &fetch = *record->fetch;
        fetch.waitingForSlot = false;
        markChanged(key);
        // Stopped while it waited: a start queues it again.
        if (record->pauseWhenAdded)
            continue;
        fetch.error.clear();
        if (fetch.retryTimer)
            fetch.retryTimer->stop();
        fetch.download = new TorrentDownload(
            network_, fetch.url, fetchTimeoutMs.load(),
            [this, key](const lt::add_torrent_params &params, const QString &error) {
                fetchFinished(key, params, error);
            },
            this);
        ++fetchesRunning_;
        fetch.download->start();
    }
}

void LibTorrentApi::fetchFinished(const QString &lowerKey, const lt::add_torrent_params &params,
                                  const QString &error)
{
    Folder *record = folder(lowerKey);
    if (!record || !record->fetch || !record->fetch->download)
        return;
    TorrentFetch &fetch = *record->fetch;
    const bool failedForGood = fetch.download->failedForGood();
    fetch.download->deleteLater();
    fetch.download = nullptr;
    --fetchesRunning_;
    markChanged(lowerKey);
    QString reason = error;
    if (reason.isEmpty() && !session_)
        reason = QStringLiteral("the engine has no session");
    if (!reason.isEmpty()) {
        fetch.error = QStringLiteral("Downloading torrent file failed: ") + reason;
        fetch.permanent = failedForGood;
        LOG_WARNING << fetch.error << " url = " << fetch.url;
        if (!record->pauseWhenAdded && fetch.retries)
            scheduleRetry(lowerKey);
        startFetches();
        return;
    }
    lt::add_torrent_params add = params;
    const lt::add_torrent_params defaults = defaultParams();
    add.flags = defaults.flags;
    add.storage_mode = defaults.storage_mode;
    add.save_path = saveDir(true).toStdString();
    const bool paused = record->pauseWhenAdded;
    LOG << "Torrent file downloaded from " << fetch.url;
    if (fetch.retryTimer)
        fetch.retryTimer->deleteLater();
    record->fetch.reset();
    if (!addAsync(*record, std::move(add), paused))
        eraseFolder(lowerKey);
    startFetches();
}

void LibTorrentApi::scheduleRetry(const QString &lowerKey)
{
    Folder *record = folder(lowerKey);
    if (!record || !record->fetch)
        return;
    TorrentFetch &fetch = *record->fetch;
    if (!fetch.retryTimer) {
        fetch.retryTimer = new QTimer(this);
        fetch.retryTimer->setSingleShot(true);
        connect(fetch.retryTimer, &QTimer::timeout, this, [this, lowerKey] {
            Folder *entry = folder(lowerKey);
            if (entry && entry->fetch && !entry->pauseWhenAdded && !entry->fetch->download &&
                !entry->fetch->waitingForSlot)
                queueFetch(*entry);
        });
    }
    fetch.retryTimer->start(fetch.nextRetryMs);
    fetch.nextRetryMs = std::min(fetch.nextRetryMs * 2, kMaxFetchDelayMs);
}

void LibTorrentApi::cancelFetch(Folder &record)
{
    if (!record.fetch)
        return;
    const bool running = record.fetch->download != nullptr;
    if (running) {
        record.fetch->download->cancel();
        record.fetch->download->deleteLater();
        --fetchesRunning_;
    }
    if (record.fetch->retryTimer)
        record.fetch->retryTimer->deleteLater();
    record.fetch.reset();
    fetchQueue_.removeAll(record.key);
    markChanged(record.key);
    if (running)
        startFetches();
}

bool LibTorrentApi::removeFolder(const QString &key)
{
    return queueOnWorker([this, key] { removeFolderSlot(key); });
}

bool LibTorrentApi::removeFolderNow(const QString &key)
{
    if (QThread::currentThread() == thread())
        return removeFolderSlot(key);
    return removeFolder(key);
}

bool LibTorrentApi::removeFolderSlot(QString key)
{
    LOG << "key = " << key;
    if (!session_)
        return false;
    const QString lower = key.toLower();
    bool removed = false;
    if (removeDeltaKey(key, removed)) {
        if (const Folder *record = folder(lower);
            removed && record && record->role == Folder::Role::Mod && !record->added())
            eraseFolder(lower);
        return removed;
    }
    Folder *record = folder(lower);
    if (record && record->role == Folder::Role::Mod && record->fetch) {
        LOG << "Removing " << key << " from sync";
        eraseFolder(lower);
        return true;
    }
    if (record && record->role == Folder::Role::Mod && record->waitingAdd) {
        LOG << "Removing " << key << " from sync";
        eraseFolder(lower);
        return true;
    }
    lt::torrent_handle handle;
    if (record && record->role == Folder::Role::Mod) {
        handle = record->handle;
        // Not handed back by the library yet: it is found by its info-hash
        // once the add ahead of this question is done.
        if (record->adding) {
            try {
                handle = session_->find_torrent(hashKey(record->status.info_hashes));
            } catch (const std::exception &) {
            }
        }
    }
    if (!handle.is_valid()) {
        LOG << "ERROR: not found. key = " << key;
        return false;
    }
    lt::info_hash_t hashes;
    try {
        hashes = handle.info_hashes();
        LOG << "hash = " << hexOf(hashes) << " name = " << record->name();
        LOG << "Removing " << key << " from sync";
        session_->remove_torrent(handle);
    } catch (const std::exception &e) {
        LOG_ERROR << "Torrent is in invalid state. error = " << e.what() << " state = " << -1;
        return false;
    }
    removeStoredFiles(hexOf(hashes));
    if (storageMoveManager_)
        storageMoveManager_->forget(lower);
    // Its stored files are gone with the record; a later add starts from the
    // key again.
    eraseFolder(lower);
    return waitForRemoval(hashes);
}

// The library confirms a removal with an alert. Every alert taken meanwhile
// goes the usual way: resume data, metadata and moves of other torrents
// must not be lost to this wait. Within the handling of a batch no other
// batch can be taken (it would end the alerts of the first), so the wait is
// left out there.
bool LibTorrentApi::waitForRemoval(const lt::info_hash_t &hashes)
{
    const QString hash = hexOf(hashes);
    removedSeen_.clear();
    for (int round = 0; round < kRemovalRounds && dispatching_ == 0; ++round) {
        session_->wait_for_alert(lt::milliseconds(kRemovalRoundMs));
        std::vector<lt::alert *> alerts;
        session_->pop_alerts(&alerts);
        dispatchAlerts(alerts);
        if (removedSeen_.remove(hash)) {
            LOG << "Removed alert received. Returning...";
            return true;
        }
    }
    return false;
}
