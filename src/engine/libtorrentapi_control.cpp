// LibTorrentApi: folder control.

#include "engine/libtorrentapi.h"

#include <exception>

#include <libtorrent/torrent_status.hpp>

#include <QDir>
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
    try {
        if (handle.is_valid()) {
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
    const lt::torrent_handle handle = getHandle(key);
    if (!handle.is_valid())
        return;
    try {
        const lt::torrent_status status =
            handle.status(lt::torrent_handle::query_name | lt::torrent_handle::query_save_path);
        const QString name = QString::fromStdString(status.name);
        const QString from = QDir::fromNativeSeparators(QString::fromStdString(status.save_path));
        const QString to = QDir(path).absolutePath();
        storageMoveManager_->addMove(key, from + QLatin1Char('/') + name,
                                     to + QLatin1Char('/') + name);
        handle.move_storage(QDir::toNativeSeparators(to).toStdString(),
                            lt::move_flags_t::always_replace_files);
    } catch (const std::exception &) {
    }
}
