// LibTorrentApi: folder control.

#include "engine/libtorrentapi.h"

#include <exception>

#include <libtorrent/torrent_status.hpp>

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>
#include <QTimer>

#include "common/globals.h"
#include "engine/libtorrentapi_p.h"
#include "engine/storagemovemanager.h"

using namespace LibTorrentApiDetail;

void LibTorrentApi::setFolderPaused(const QString &key, bool paused)
{
    QV_ON_WORKER_VOID(setFolderPaused(key, paused));
    const QString lower = key.toLower();
    auto fetch = fetches_.find(lower);
    if (fetch != fetches_.end()) {
        LOG << (paused ? "Pausing torrent " : "Starting torrent ") << key;
        fetch->paused = paused;
        if (paused) {
            if (fetch->retryTimer)
                fetch->retryTimer->stop();
        } else if (!fetch->download && fetch->retries) {
            startFetch(lower);
        }
        return;
    }
    if (deltaHandles(key)) {
        pauseDeltaHandled(key, paused);
        return;
    }
    auto stored = adding_.find(lower);
    if (stored != adding_.end()) {
        // Applied when the library hands the torrent back.
        LOG << (paused ? "Pausing torrent " : "Starting torrent ") << key;
        stored->paused = paused;
        return;
    }
    const lt::torrent_handle handle = getHandle(key);
    if (!handle.is_valid())
        return;
    try {
        const QString name =
            QString::fromStdString(handle.status(lt::torrent_handle::query_name).name);
        if (paused) {
            LOG << "Pausing torrent " << name;
            // Out of queue management, or the queue would start it again.
            handle.unset_flags(lt::torrent_flags::auto_managed);
            handle.pause();
            LOG << bool(handle.status().flags & lt::torrent_flags::paused);
        } else {
            LOG << "Starting torrent " << name;
            handle.resume();
            if (mirrorMode) {
                handle.unset_flags(lt::torrent_flags::auto_managed);
                LOG << "Auto management disabled for " << name << " in mirror mode.";
            } else {
                handle.set_flags(lt::torrent_flags::auto_managed);
            }
        }
    } catch (const std::exception &) {
    }
}

// The patches torrent serves every mod in delta patching, so one mod's pause
// must not stall the others' archives; the mod is marked stopped instead and
// its own torrent comes back paused. The patches torrent stays out of queue
// management, so the queue never stops the download of the archives.
void LibTorrentApi::pauseDeltaHandled(const QString &key, bool paused)
{
    if (paused) {
        LOG << "Pausing " << key << " once it is patched";
        deltaPaused_.insert(key.toLower());
        return;
    }
    LOG << "Starting torrent " << key << " (delta patching)";
    deltaPaused_.remove(key.toLower());
    try {
        const lt::torrent_handle patches = deltaHandle(key);
        if (patches.is_valid())
            patches.resume();
    } catch (const std::exception &) {
    }
}

void LibTorrentApi::checkFolder(const QString &key)
{
    QV_ON_WORKER_VOID(checkFolder(key));
    LOG << "Checking torrent with key " << key;
    if (deltaHandles(key)) {
        LOG_ERROR << "Torrent is being delta patched. Recheck refused.";
        return;
    }
    if (fetchFor(key))
        return;
    const lt::torrent_handle handle = getHandle(key);
    const QString lower = key.toLower();
    if (folderLost_.contains(lower)) {
        // An empty mount point left by a drive is not the folder.
        if (!QFileInfo(watchedFolder_).isDir() ||
            (!lostRoot_.isEmpty() && QStorageInfo(watchedFolder_).rootPath() != lostRoot_)) {
            LOG_ERROR << "Mod download folder " << watchedFolder_ << " is still not there.";
            return;
        }
        folderLost_.remove(lower);
    }
    // A recheck also clears an error (space freed on a full disk, the
    // folder back): the torrent downloads again from what the check finds.
    fileErrors_.remove(lower);
    try {
        if (handle.is_valid()) {
            handle.unset_flags(lt::torrent_flags::upload_mode);
            handle.force_recheck();
            rechecks_.insert(hexOf(handle.info_hashes()));
        }
    } catch (const std::exception &) {
    }
}

void LibTorrentApi::forceStartFolder(const QString &key)
{
    QV_ON_WORKER_VOID(forceStartFolder(key));
    if (fetchFor(key))
        return;
    const lt::torrent_handle handle = getHandle(key);
    try {
        if (handle.is_valid()) {
            handle.queue_position_top();
            handle.unset_flags(lt::torrent_flags::auto_managed);
            handle.resume();
        }
    } catch (const std::exception &) {
    }
}

void LibTorrentApi::moveFolder(const QString &key, const QString &path)
{
    QV_ON_WORKER_VOID(moveFolder(key, path));
    if (fetchFor(key) || !storageMoveManager_)
        return;
    const QString to = QDir(path).absolutePath();
    // The patches folder lives in the mod download folder too.
    movePatchesTorrent(to);
    if (deltaHandles(key)) {
        LOG << "Not moving " << key << " while it is being delta patched.";
        return;
    }
    startMove(key, getHandle(key), to);
}

void LibTorrentApi::movePatchesTorrent(const QString &to)
{
    if (!deltaTorrent_.is_valid() || storageMoveManager_->movingTo(deltaTorrentKey_, to))
        return;
    try {
        const QString savePath = QDir::fromNativeSeparators(QString::fromStdString(
            deltaTorrent_.status(lt::torrent_handle::query_save_path).save_path));
        if (QDir::cleanPath(savePath) == QDir::cleanPath(to))
            return;
    } catch (const std::exception &) {
        return;
    }
    startMove(deltaTorrentKey_, deltaTorrent_, to);
}

void LibTorrentApi::startMove(const QString &key, const lt::torrent_handle &handle,
                              const QString &to)
{
    if (!handle.is_valid())
        return;
    try {
        const QString from = QDir::fromNativeSeparators(
            QString::fromStdString(handle.status(lt::torrent_handle::query_save_path).save_path));
        storageMoveManager_->addMove(key, handle, from, to);
        handle.move_storage(QDir::toNativeSeparators(to).toStdString(),
                            lt::move_flags_t::always_replace_files);
    } catch (const std::exception &) {
    }
}

// The patcher reads its archives from the folder it was made for: once the
// patches torrent is in the new folder, delta patching starts again there.
// Mods it had in hand go back to their own torrents.
void LibTorrentApi::storageMoveFinished(const QString &key, bool success)
{
    if (!success || !deltaManager_ || key.compare(deltaTorrentKey_, Qt::CaseInsensitive) != 0)
        return;
    LOG << "The patches folder has moved; delta patching starts again in the new folder.";
    disableDeltaUpdates();
    enableDeltaUpdatesSlot();
}
