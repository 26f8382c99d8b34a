// LibTorrentApi: adding and removing folders.

#include "engine/libtorrentapi.h"

#include <algorithm>
#include <exception>
#include <vector>

#include <libtorrent/alert_types.hpp>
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
#include "engine/torrentdownload.h"

using namespace LibTorrentApiDetail;

bool LibTorrentApi::addFolder(const QString &key, const QString &name)
{
    QV_ON_WORKER(false, addFolderInternal(key, name, true));
    return addFolderInternal(key, name, true);
}

bool LibTorrentApi::addFolderInternal(const QString &key, const QString &modName,
                                      bool patchingAllowed)
{
    if (patchingAllowed && deltaTakesOver(key, modName))
        return true;
    const QString lower = key.toLower();
    // A folder that is already there keeps its torrent; adding it again only
    // resumes it, so the running torrent is never lost from the table.
    const lt::torrent_handle existing = torrents_.value(lower);
    if (existing.is_valid()) {
        LOG_ERROR << "Torrent already added.";
        startTorrent(existing);
        return true;
    }
    auto stored = adding_.find(lower);
    if (stored != adding_.end()) {
        stored->paused = false;
        return true;
    }
    if (addStoredAsync(key))
        return true;
    auto fetch = fetches_.find(lower);
    if (fetch != fetches_.end()) {
        fetch->paused = false;
        if (!fetch->download && fetch->retries)
            startFetch(lower);
        return true;
    }
    const lt::torrent_handle handle = addFolderGenericAsync(key);
    if (fetches_.contains(lower))
        return true; // added when its .torrent has arrived
    // A failed add was logged where it failed. It leaves the folder unknown, so
    // the mod shows its error and a later start tries again; an invalid handle
    // in the table would also keep the shutdown from deleting the session.
    if (!handle.is_valid())
        return true;
    torrents_.insert(lower, handle);
    storeTorrentFiles(handle);
    startTorrent(handle);
    return true;
}

// A mirror seeds every mod it has, so in mirror mode no torrent is left to
// the queue, however it was added (stored files, a local .torrent, one
// fetched over HTTP after the mod had already asked for it to run).
void LibTorrentApi::startTorrent(lt::torrent_handle handle)
{
    try {
        if (!handle.is_valid())
            return;
        if (mirrorMode)
            handle.unset_flags(lt::torrent_flags::auto_managed);
        handle.resume();
    } catch (const std::exception &) {
    }
}

lt::torrent_handle LibTorrentApi::addTorrentParams(const QString &key,
                                                   lt::add_torrent_params params)
{
    Q_UNUSED(key)
    lt::error_code ec;
    lt::torrent_handle handle = session_->add_torrent(std::move(params), ec);
    if (ec) {
        LOG_ERROR << "Adding torrent failed: " << ec.message();
        return lt::torrent_handle();
    }
    return handle;
}

lt::torrent_handle LibTorrentApi::addFolderGenericAsync(const QString &key)
{
    lt::torrent_handle fromParams = addFolderFromParams(key);
    if (fromParams.is_valid())
        return fromParams;
    if (!session_) {
        LOG << "ERROR: session is null.";
        return lt::torrent_handle();
    }
    bool readable = false;
    const QString savePath = saveDir(true, &readable);
    if (!readable) {
        LOG_ERROR << "Parent dir " << QDir(savePath).absolutePath() << " is not readable.";
        return lt::torrent_handle();
    }
    if (folderExists(key)) {
        LOG_ERROR << "Torrent already added.";
        return lt::torrent_handle();
    }
    const QString lower = key.toLower();
    lt::add_torrent_params params = defaultParams();
    QString url;
    if (QFileInfo(key).isFile()) {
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
        url = key;
    } else if (isUrl(key)) {
        // The .torrent is downloaded first; the folder is known meanwhile.
        TorrentFetch fetch;
        fetch.url = key;
        fetch.nextRetryMs = firstFetchRetryMs.load();
        fetches_.insert(lower, fetch);
        LOG << "url = " << key << " save_path = " << savePath;
        LOG << "Adding " << key << " to sync";
        startFetch(lower);
        return lt::torrent_handle();
    } else {
        TorrentFetch unsupported;
        unsupported.url = key;
        unsupported.error = QStringLiteral("Unsupported torrent location");
        unsupported.retries = false;
        fetches_.insert(lower, unsupported);
        LOG_ERROR << "Unsupported torrent location: " << key;
        return lt::torrent_handle();
    }
    params.save_path = savePath.toStdString();
    params.flags |= lt::torrent_flags::paused;
    LOG << "url = " << url << " save_path = " << savePath;
    LOG << "Adding " << key << " to sync";
    return addTorrentParams(key, std::move(params));
}

lt::torrent_handle LibTorrentApi::addFolderFromParams(const QString &key)
{
    const QString lower = key.toLower();
    auto it = pendingParams_.constFind(lower);
    if (it == pendingParams_.cend() || !session_)
        return lt::torrent_handle();
    LOG << "Adding " << key << " to sync";
    const lt::torrent_handle handle = addTorrentParams(key, it.value());
    if (handle.is_valid() && lower != deltaUpdatesKey_.toLower())
        torrents_.insert(lower, handle);
    return handle;
}

// A mod's folder with stored files is added without waiting for the library:
// a restart on a few thousand mods would otherwise spend most of its time
// waiting for one add after another. The library's thread takes the adds in
// a row; the handles are collected once the mods queued so far have asked.
bool LibTorrentApi::addStoredAsync(const QString &key)
{
    const QString lower = key.toLower();
    auto it = pendingParams_.constFind(lower);
    if (it == pendingParams_.cend() || !session_ || lower == deltaUpdatesKey_.toLower())
        return false;
    LOG << "Adding " << key << " to sync";
    StoredAdd add;
    add.params = it.value();
    // Started as addFolder starts every folder: resumed at once, and in
    // mirror mode out of queue management.
    add.params.flags &= ~lt::torrent_flags::paused;
    if (mirrorMode)
        add.params.flags &= ~lt::torrent_flags::auto_managed;
    session_->async_add_torrent(add.params);
    adding_.insert(lower, add);
    if (!takeAddedQueued_) {
        takeAddedQueued_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                takeAddedQueued_ = false;
                takeAllAdded();
            },
            Qt::QueuedConnection);
    }
    return true;
}

const lt::add_torrent_params *LibTorrentApi::addingFor(const QString &key) const
{
    auto it = adding_.constFind(key.toLower());
    return it == adding_.cend() ? nullptr : &it->params;
}

// The library takes adds in the order they were made, so asking for the
// handle waits at most for the adds ahead of it.
lt::torrent_handle LibTorrentApi::takeAdded(const QString &lowerKey)
{
    auto it = adding_.find(lowerKey);
    if (it == adding_.end())
        return lt::torrent_handle();
    const StoredAdd add = it.value();
    adding_.erase(it);
    lt::torrent_handle handle;
    try {
        if (session_ && add.params.ti)
            handle = session_->find_torrent(add.params.ti->info_hashes().get_best());
    } catch (const std::exception &) {
    }
    // Another folder with the same torrent was there first.
    for (auto other = torrents_.cbegin(); handle.is_valid() && other != torrents_.cend(); ++other) {
        if (other.value() == handle && other.key() != lowerKey)
            handle = lt::torrent_handle();
    }
    // A failed add leaves the folder unknown, as every failed add does: the
    // mod shows its error and a later start tries again.
    if (!handle.is_valid()) {
        LOG_ERROR << "Adding torrent failed: " << lowerKey;
        return handle;
    }
    torrents_.insert(lowerKey, handle);
    storeTorrentFiles(handle);
    if (add.paused) {
        try {
            handle.unset_flags(lt::torrent_flags::auto_managed);
            handle.pause();
        } catch (const std::exception &) {
        }
    }
    return handle;
}

void LibTorrentApi::takeAllAdded()
{
    const QStringList keys = adding_.keys();
    for (const QString &key : keys)
        takeAdded(key);
}

lt::torrent_handle LibTorrentApi::addFolderGeneric(const QString &key)
{
    lt::torrent_handle handle = addFolderFromParams(key);
    if (!handle.is_valid() && isUrl(key) && !QFileInfo(key).isFile()) {
        if (!session_) {
            LOG << "ERROR: session is null.";
            return lt::torrent_handle();
        }
        // This caller waits for the torrent, and its thread runs no event loop
        // meanwhile, so the download runs on a helper thread of its own.
        lt::add_torrent_params params;
        const QString error = TorrentDownload::fetchBlocking(key, kBlockingFetchMs, params);
        if (!error.isEmpty()) {
            LOG_ERROR << "Failure downloading torrent from " << key << ":" << error;
            return lt::torrent_handle();
        }
        const lt::add_torrent_params defaults = defaultParams();
        params.flags = defaults.flags;
        params.storage_mode = defaults.storage_mode;
        params.save_path = saveDir(true).toStdString();
        LOG << "Adding " << key << " to sync";
        handle = addTorrentParams(key, std::move(params));
    } else if (!handle.is_valid()) {
        handle = addFolderGenericAsync(key);
    }
    if (!handle.is_valid())
        return handle;
    try {
        for (int i = 0;
             i < 100 && handle.status().state == lt::torrent_status::downloading_metadata; ++i)
            QThread::msleep(100);
        const lt::torrent_status status = handle.status();
        if (status.state == lt::torrent_status::downloading_metadata) {
            LOG_ERROR << "Failure downloading torrent from " << key << ":"
                      << (status.errc ? status.errc.message() : std::string());
            return lt::torrent_handle();
        }
    } catch (const std::exception &) {
        return lt::torrent_handle();
    }
    return handle;
}

void LibTorrentApi::startFetch(const QString &lowerKey)
{
    auto it = fetches_.find(lowerKey);
    if (it == fetches_.end() || !network_)
        return;
    it->error.clear();
    if (it->retryTimer)
        it->retryTimer->stop();
    it->download = new TorrentDownload(
        network_, it->url, fetchTimeoutMs.load(),
        [this, lowerKey](const lt::add_torrent_params &params, const QString &error) {
            fetchFinished(lowerKey, params, error);
        },
        this);
    it->download->start();
}

void LibTorrentApi::fetchFinished(const QString &lowerKey, const lt::add_torrent_params &params,
                                  const QString &error)
{
    auto it = fetches_.find(lowerKey);
    if (it == fetches_.end())
        return;
    if (it->download) {
        it->download->deleteLater();
        it->download = nullptr;
    }
    QString reason = error;
    lt::torrent_handle handle;
    if (reason.isEmpty() && !session_)
        reason = QStringLiteral("the engine has no session");
    if (reason.isEmpty()) {
        lt::add_torrent_params add = params;
        const lt::add_torrent_params defaults = defaultParams();
        add.flags = defaults.flags;
        add.storage_mode = defaults.storage_mode;
        add.save_path = saveDir(true).toStdString();
        lt::error_code ec;
        handle = session_->add_torrent(std::move(add), ec);
        if (ec)
            reason = QString::fromStdString(ec.message());
    }
    if (!reason.isEmpty()) {
        it->error = QStringLiteral("Downloading torrent file failed: ") + reason;
        LOG_WARNING << it->error << " url = " << it->url;
        if (!it->paused && it->retries)
            scheduleRetry(lowerKey);
        return;
    }
    const bool paused = it->paused;
    const QString url = it->url;
    if (it->retryTimer)
        it->retryTimer->deleteLater();
    fetches_.erase(it);
    torrents_.insert(lowerKey, handle);
    LOG << "Torrent file downloaded from " << url;
    storeTorrentFiles(handle);
    if (!paused) {
        startTorrent(handle);
        return;
    }
    try {
        handle.unset_flags(lt::torrent_flags::auto_managed);
    } catch (const std::exception &) {
    }
}

void LibTorrentApi::scheduleRetry(const QString &lowerKey)
{
    auto it = fetches_.find(lowerKey);
    if (it == fetches_.end())
        return;
    if (!it->retryTimer) {
        it->retryTimer = new QTimer(this);
        it->retryTimer->setSingleShot(true);
        connect(it->retryTimer, &QTimer::timeout, this, [this, lowerKey] {
            auto entry = fetches_.find(lowerKey);
            if (entry != fetches_.end() && !entry->paused && !entry->download)
                startFetch(lowerKey);
        });
    }
    it->retryTimer->start(it->nextRetryMs);
    it->nextRetryMs = std::min(it->nextRetryMs * 2, kMaxFetchDelayMs);
}

void LibTorrentApi::cancelFetch(const QString &lowerKey)
{
    auto it = fetches_.find(lowerKey);
    if (it == fetches_.end())
        return;
    if (it->download) {
        it->download->cancel();
        it->download->deleteLater();
    }
    if (it->retryTimer)
        it->retryTimer->deleteLater();
    fetches_.erase(it);
}

bool LibTorrentApi::removeFolder(const QString &key)
{
    return QMetaObject::invokeMethod(this, "removeFolderSlot", Qt::QueuedConnection,
                                     Q_ARG(QString, key));
}

bool LibTorrentApi::removeFolderSlot(QString key)
{
    LOG << "key = " << key;
    if (!session_)
        return false;
    bool removed = false;
    if (removeDeltaKey(key, removed))
        return removed;
    const QString lower = key.toLower();
    if (fetches_.contains(lower)) {
        LOG << "Removing " << key << " from sync";
        cancelFetch(lower);
        return true;
    }
    takeAdded(lower);
    const lt::torrent_handle handle = getHandle(key);
    if (!handle.is_valid())
        return false;
    QString hash;
    try {
        hash = getHashString(handle);
        LOG << "Removing " << key << " from sync";
        session_->remove_torrent(handle);
    } catch (const std::exception &e) {
        LOG_ERROR << "Torrent is in invalid state. error = " << e.what() << " state = " << -1;
        return false;
    }
    removeStoredFiles(hash);
    torrents_.remove(lower);
    fileErrors_.remove(lower);
    folderLost_.remove(lower);
    rechecksForMissingFolder_.remove(lower);
    modFolders_.remove(lower);
    // Its stored files are gone; a later add starts from the key again.
    pendingParams_.remove(lower);
    for (int round = 0; round < 50; ++round) {
        session_->wait_for_alert(lt::milliseconds(100));
        std::vector<lt::alert *> alerts;
        session_->pop_alerts(&alerts);
        // The rest go their usual way: resume data, metadata and moves of
        // other torrents must not be lost to this wait.
        bool gone = false;
        for (lt::alert *alert : alerts) {
            if (lt::alert_cast<lt::torrent_removed_alert>(alert))
                gone = true;
            else
                dispatchAlert(alert);
        }
        if (gone) {
            LOG << "Removed alert received. Returning...";
            return true;
        }
    }
    return false;
}
