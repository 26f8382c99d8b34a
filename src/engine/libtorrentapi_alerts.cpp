// LibTorrentApi: alerts, state updates and rates.

#include "engine/libtorrentapi.h"

#include <algorithm>
#include <exception>
#include <vector>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_stats.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <QDir>
#include <QTime>

#include "engine/alerthandler.h"
#include "engine/libtorrentapi_p.h"
#include "engine/storagemovemanager.h"

using namespace LibTorrentApiDetail;

// One tick: the alerts since the last one, the state update of every
// torrent that changed among them, then a request for the next update and
// the session's counters, which arrive with the next tick.
void LibTorrentApi::handleAlerts()
{
    if (!session_) {
        LOG << "ERROR: session is null.";
        return;
    }
    std::vector<lt::alert *> alerts;
    session_->pop_alerts(&alerts);
    dispatchAlerts(alerts);
    saveFinishedResumeData();
    if (rechecksWaiting_)
        startWaitingRechecks();
    session_->post_torrent_updates(kStatusFlags);
    ++updatesPosted_;
    session_->post_session_stats();
    watchDownloadFolder();
    watchFinishedFolders();
    publishChanged();
}

// Every alert the engine takes from the session goes through here, also
// those its waits take.
void LibTorrentApi::dispatchAlerts(std::vector<lt::alert *> &alerts)
{
    if (!alertHandler_)
        return;
    ++dispatching_;
    for (lt::alert *alert : alerts)
        alertHandler_->handleAlert(alert);
    --dispatching_;
}

void LibTorrentApi::takeStateUpdate(const std::vector<lt::torrent_status> &statuses)
{
    ++updatesReceived_;
    for (const lt::torrent_status &status : statuses) {
        Folder *record = folderOfHash(status.info_hashes);
        if (!record || record->handle != status.handle)
            continue;
        // Read from the library after this update was made: what the record
        // holds is newer.
        if (record->refreshedAfterUpdate >= updatesReceived_)
            continue;
        const bool wasFinished = record->status.is_finished;
        record->takeStatus(status);
        markChanged(record->key);
        // libtorrent leaves upload mode by itself after a while; a torrent
        // whose folder went away stays in it.
        if (record->folderLost && !(status.flags & lt::torrent_flags::upload_mode)) {
            try {
                record->handle.set_flags(lt::torrent_flags::upload_mode);
            } catch (const std::exception &) {
            }
        }
        if (wasFinished && !status.is_finished)
            record->recheckedForMissingFolder = false;
    }
}

void LibTorrentApi::torrentAdded(const lt::add_torrent_alert *alert)
{
    const auto *ticket = alert->params.userdata.get<AddTicket>();
    Folder *record = folderOfHash(alert->params.info_hashes);
    if (!record || !record->adding || record->addTicket != ticketNumber(ticket)) {
        // The folder was removed while the library added its torrent.
        if (!alert->error && (!record || record->handle != alert->handle)) {
            try {
                session_->remove_torrent(alert->handle);
            } catch (const std::exception &) {
            }
        }
        return;
    }
    record->adding = false;
    const QString key = record->key;
    if (alert->error) {
        // A failed add leaves the folder unknown, as every failed add does:
        // the mod shows its error and a later start tries again.
        LOG_ERROR << "Adding torrent failed: " << alert->error.message();
        unbindHash(*record);
        record->status = lt::torrent_status();
        record->pauseWhenAdded = false;
        if (!record->storedParams)
            eraseFolder(key);
        else
            markChanged(key);
        return;
    }
    record->handle = alert->handle;
    if (alert->params.ti)
        record->info = alert->params.ti;
    // A pause or a start asked for while the library added the torrent.
    const bool addedPaused = bool(alert->params.flags & lt::torrent_flags::paused);
    if (record->pauseWhenAdded != addedPaused) {
        applyPause(*record, record->pauseWhenAdded);
        // Until an update made after this, the record's own expectation is
        // the better answer.
        record->refreshedAfterUpdate = updatesPosted_;
    }
    record->pauseWhenAdded = false;
    storeTorrentFiles(*record);
    markChanged(key);
}

void LibTorrentApi::torrentRemoved(const lt::info_hash_t &hashes)
{
    removedSeen_.insert(hexOf(hashes));
}

void LibTorrentApi::torrentChecked(const lt::torrent_handle &handle)
{
    Folder *record = folderOf(handle);
    if (!record)
        return;
    // Its own check has not begun; this is the end of one before it.
    if (record->recheckWaiting)
        return;
    // A forced check may find other pieces than the stored resume data
    // names, even as many; the end of checking resume data changes nothing.
    if (record->recheckRequested)
        record->resumeDirty = true;
    askForPeersAfterRecheck(*record);
    if (record->autoManageAfterCheck && !record->recheckRequested) {
        record->autoManageAfterCheck = false;
        try {
            record->handle.set_flags(lt::torrent_flags::auto_managed);
        } catch (const std::exception &) {
        }
        // A state update taken before the flag went back would answer the
        // mod as out of the queue for a tick.
        refresh(*record);
    }
    if (rechecksWaiting_)
        startWaitingRechecks();
}

bool LibTorrentApi::largeCheck(const Folder &record) const
{
    const qint64 size = record.info ? record.info->total_size() : record.status.total;
    return size >= largeCheckBytes.load();
}

void LibTorrentApi::forceRecheck(Folder &record, const lt::torrent_handle &handle)
{
    record.recheckRequested = true;
    markChanged(record.key);
    const int limit = largeCheckLimit.load();
    if (limit > 0 && largeCheck(record)) {
        int running = 0;
        for (const auto &entry : folders_) {
            const Folder &other = *entry.second;
            if (&other != &record && other.recheckRequested && !other.recheckWaiting &&
                other.handle.is_valid() && !other.stoppedByError() && largeCheck(other))
                ++running;
        }
        if (running >= limit) {
            if (!record.recheckWaiting)
                LOG << "The check of " << record.name() << " waits for one of " << running
                    << " large checks to end";
            record.recheckWaiting = true;
            rechecksWaiting_ = true;
            return;
        }
    }
    record.recheckWaiting = false;
    // The library pauses a queue-managed torrent for its check and leaves
    // starting it to the queue, which runs at most once a second: of many
    // mods rechecked together, all but the first few waited that second.
    // A torrent out of the queue's hands checks at once. A paused one stays
    // with the queue, which is what starts its check.
    const lt::torrent_flags_t flags = handle.flags();
    if ((flags & lt::torrent_flags::auto_managed) && !(flags & lt::torrent_flags::paused)) {
        handle.unset_flags(lt::torrent_flags::auto_managed);
        record.autoManageAfterCheck = true;
    }
    handle.force_recheck();
}

// In the order of the keys, as many as there are free slots.
void LibTorrentApi::startWaitingRechecks()
{
    rechecksWaiting_ = false;
    for (auto &entry : folders_) {
        Folder &record = *entry.second;
        if (!record.recheckWaiting)
            continue;
        if (!record.handle.is_valid()) {
            record.recheckWaiting = false;
            record.recheckRequested = false;
            continue;
        }
        try {
            forceRecheck(record, record.handle);
        } catch (const std::exception &) {
            record.recheckWaiting = false;
            record.recheckRequested = false;
        }
        if (record.recheckWaiting) {
            rechecksWaiting_ = true;
        } else {
            refresh(record);
        }
    }
}

void LibTorrentApi::resumeDataChanged(const lt::torrent_handle &handle)
{
    if (Folder *record = folderOf(handle))
        record->resumeDirty = true;
}

void LibTorrentApi::torrentFinished(const lt::torrent_handle &handle)
{
    // A finished mod must not be hashed again after a crash. The record may
    // not show the finish yet; the ticks that follow decide on its status.
    Folder *record = folderOf(handle);
    if (!record)
        return;
    record->finishedUnsaved = true;
    finishedUnsaved_ = true;
}

void LibTorrentApi::saveFinishedResumeData(bool readNow)
{
    if (!finishedUnsaved_)
        return;
    finishedUnsaved_ = false;
    for (auto &entry : folders_) {
        Folder &record = *entry.second;
        if (!record.finishedUnsaved)
            continue;
        // At shutdown no later tick brings the finish; one the last update
        // already shows finished needs no question to the library.
        if (readNow && !(record.status.is_finished && !isCheckingState(record.status.state)))
            refresh(record);
        if (!record.handle.is_valid()) {
            record.finishedUnsaved = false;
        } else if (record.status.is_finished && !isCheckingState(record.status.state)) {
            record.finishedUnsaved = false;
            if (resumeDataOutdated(record))
                requestResumeData(record);
        } else {
            finishedUnsaved_ = true;
        }
    }
}

void LibTorrentApi::metadataReceived(const lt::torrent_handle &handle)
{
    Folder *record = folderOf(handle);
    if (!record)
        return;
    try {
        record->info = handle.torrent_file();
    } catch (const std::exception &) {
    }
    record->resumeDirty = true;
    refresh(*record);
    storeTorrentFiles(*record);
}

void LibTorrentApi::fileError(const lt::torrent_handle &handle, const QString &reason,
                              const QString &file)
{
    Folder *record = folderOf(handle);
    if (!record || !record->fileError.isEmpty())
        return;
    QString shown = file;
    const QString prefix = QDir::cleanPath(record->savePath()) + QLatin1Char('/');
    const QString cleaned = QDir::cleanPath(QDir::fromNativeSeparators(file));
    if (cleaned.startsWith(prefix))
        shown = cleaned.mid(prefix.size());
    record->fileError =
        shown.isEmpty() ? reason : reason + QStringLiteral(" (") + shown + QLatin1Char(')');
    markChanged(record->key);
}

// A forced recheck disconnects every peer, and a torrent that was complete
// had dropped its seeders before that as redundant connections (both sides
// only uploaded). The library dials such a peer again only after its
// reconnect delay, and while the torrent was complete it no longer counted
// seeders as peers worth dialling at all; the tracker's answer to the
// announce after the check names the same peers and changes nothing. So a
// recheck that finds data missing replaces the stale peer list with a fresh
// answer from the tracker and the DHT, whose peers are dialled at once, and
// the damage is repaired from the swarm right away.
void LibTorrentApi::askForPeersAfterRecheck(Folder &record)
{
    if (!record.recheckRequested)
        return;
    refresh(record);
    // The end of a check that was over before the recheck began (its alert
    // still waited in the queue): the recheck's own end comes later.
    if (isCheckingState(record.status.state))
        return;
    record.recheckRequested = false;
    if (record.status.is_finished)
        return;
    LOG << "Recheck of " << record.name() << " found data missing; asking the swarm for peers";
    try {
        record.handle.clear_peers();
        record.handle.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
        record.handle.force_dht_announce();
    } catch (const std::exception &) {
    }
}

void LibTorrentApi::updateRates(const lt::session_stats_alert *alert)
{
    if (recvIdx_ < 0) {
        recvIdx_ = lt::find_metric_idx("net.recv_payload_bytes");
        sentIdx_ = lt::find_metric_idx("net.sent_payload_bytes");
    }
    if (recvIdx_ < 0 || sentIdx_ < 0)
        return;
    const auto counters = alert->counters();
    const qint64 recv = counters[recvIdx_];
    const qint64 sent = counters[sentIdx_];
    const qint64 elapsed = statsClock_.restart();
    if (lastRecv_ >= 0 && elapsed > 0) {
        downloadRate_.store(static_cast<int>(qMax<qint64>(0, recv - lastRecv_) * 1000 / elapsed));
        uploadRate_.store(static_cast<int>(qMax<qint64>(0, sent - lastSent_) * 1000 / elapsed));
    }
    lastRecv_ = recv;
    lastSent_ = sent;
}

// Called from the GUI thread: only the atomics are read, never the session
// pointer, which the worker thread sets and clears. They are 0 without a
// session.
int LibTorrentApi::downloadRate()
{
    return downloadRate_.load();
}

int LibTorrentApi::uploadRate()
{
    return uploadRate_.load();
}

bool LibTorrentApi::ready()
{
    return ready_.load();
}

lt::settings_pack LibTorrentApi::sessionSettings() const
{
    return session_ ? session_->get_settings() : lt::settings_pack();
}

bool LibTorrentApi::folderAutoManaged(const QString &key)
{
    if (queriesWait())
        return onWorkerThread([this, key] { return folderAutoManaged(key); }, false,
                              kCrossThreadWaitMs);
    if (offWorkerThread()) {
        QMutexLocker lock(&publishedMutex_);
        return published_.value(key.toLower()).autoManaged;
    }
    const Folder *record = folder(key);
    return record && record->added() &&
           ((record->status.flags & lt::torrent_flags::auto_managed) ||
            record->autoManageAfterCheck);
}

qint64 LibTorrentApi::receivedPayloadBytes() const
{
    qint64 total = 0;
    if (!session_)
        return total;
    for (const lt::torrent_handle &handle : session_->get_torrents()) {
        try {
            total += handle.status({}).total_payload_download;
        } catch (const std::exception &) {
        }
    }
    return total;
}

void LibTorrentApi::setTorrentFetchTimingForTests(int firstRetryDelayMs, int timeoutMs)
{
    firstFetchRetryMs.store(firstRetryDelayMs > 0 ? firstRetryDelayMs : kDefaultFetchDelayMs);
    fetchTimeoutMs.store(timeoutMs > 0 ? timeoutMs : kDefaultFetchDelayMs);
}

void LibTorrentApi::setLargeCheckLimitForTests(int limit, qint64 largeBytes)
{
    largeCheckLimit.store(limit == 0 ? kMaxLargeChecks : limit);
    largeCheckBytes.store(largeBytes > 0 ? largeBytes : kLargeCheckBytes);
}

void LibTorrentApi::setStartLimitForTests(int maxStarting)
{
    startLimit.store(std::max(0, maxStarting));
}

void LibTorrentApi::setTickIntervalForTests(int intervalMs)
{
    alertIntervalMs.store(intervalMs > 0 ? intervalMs : kAlertIntervalMs);
}

void LibTorrentApi::setResumeSaveIntervalForTests(int intervalMs)
{
    resumeSaveIntervalMs.store(intervalMs > 0 ? intervalMs : kResumeSaveIntervalMs);
}

// Kept per tracker and endpoint, told once per change: a tracker refuses
// every announce the same way, for as long as the torrent runs.
void LibTorrentApi::trackerAnswered(const lt::torrent_handle &handle, const QString &tracker,
                                    const QString &endpoint, const QString &refusal, bool byTracker,
                                    int peers)
{
    Folder *record = folderOf(handle);
    if (!record)
        return;
    // The last answer of any tracker, for the peers tool tip; it is no news
    // to the mod's status, so it changes no revision by itself.
    record->trackerAnswer = (refusal.isEmpty() ? QStringLiteral("%1 peers").arg(peers)
                                               : QStringLiteral("error: ") + refusal) +
                            QStringLiteral(" at ") +
                            QTime::currentTime().toString(QStringLiteral("HH:mm:ss"));
    markChanged(record->key);
    const QString before = record->trackerError();
    record->trackerAnswers[tracker][endpoint] = {refusal, byTracker};
    const QString after = record->trackerError();
    if (after == before)
        return;
    if (after.isEmpty())
        LOG << "The tracker takes the announces of " << record->name() << " again";
    else
        LOG_WARNING << "Tracker of " << record->name() << ": " << after;
    markChanged(record->key);
}
