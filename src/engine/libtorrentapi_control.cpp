// LibTorrentApi: folder control.

#include "engine/libtorrentapi.h"

#include <exception>

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include "common/globals.h"
#include "engine/libtorrentapi_p.h"
#include "engine/storagemovemanager.h"
#include "platform/platform.h"

using namespace LibTorrentApiDetail;

void LibTorrentApi::setFolderPaused(const QString &key, bool paused)
{
    QV_ON_WORKER_VOID(setFolderPaused(key, paused));
    const QString lower = key.toLower();
    Folder *record = folder(lower);
    if (record && record->role == Folder::Role::Mod && record->fetch) {
        LOG << (paused ? "Pausing torrent " : "Starting torrent ") << key;
        TorrentFetch &fetch = *record->fetch;
        record->pauseWhenAdded = paused;
        if (paused) {
            if (fetch.retryTimer)
                fetch.retryTimer->stop();
            fetch.waitingForSlot = false;
            fetchQueue_.removeAll(lower);
        } else if (!fetch.download && !fetch.waitingForSlot && fetch.retries) {
            queueFetch(*record);
        }
        markChanged(lower);
        publish(lower);
        return;
    }
    if (deltaHandles(key)) {
        pauseDeltaHandled(folderFor(key), paused);
        publish(lower);
        return;
    }
    if (record && record->adding) {
        // Applied when the library hands the torrent back.
        LOG << (paused ? "Pausing torrent " : "Starting torrent ") << key;
        record->pauseWhenAdded = paused;
        if (paused)
            record->status.flags |= lt::torrent_flags::paused;
        else
            record->status.flags &= ~lt::torrent_flags::paused;
        markChanged(lower);
        publish(lower);
        return;
    }
    const lt::torrent_handle handle = getHandle(key);
    Folder *target = folderOf(handle);
    if (!target)
        return;
    const QString name = target->name();
    try {
        if (paused) {
            LOG << "Pausing torrent " << name;
            applyPause(*target, true);
            refresh(*target);
            LOG << bool(target->status.flags & lt::torrent_flags::paused);
        } else {
            LOG << "Starting torrent " << name;
            applyPause(*target, false);
            if (mirrorMode)
                LOG << "Auto management disabled for " << name << " in mirror mode.";
            refresh(*target);
        }
    } catch (const std::exception &) {
    }
}

// Out of queue management when paused, or the queue would start it again.
void LibTorrentApi::applyPause(Folder &record, bool paused)
{
    record.autoManageAfterCheck = false;
    try {
        if (paused) {
            record.handle.unset_flags(lt::torrent_flags::auto_managed);
            record.handle.pause();
            return;
        }
        record.handle.resume();
        if (mirrorMode)
            record.handle.unset_flags(lt::torrent_flags::auto_managed);
        else
            record.handle.set_flags(lt::torrent_flags::auto_managed);
    } catch (const std::exception &) {
    }
}

// The patches torrent serves every mod in delta patching, so one mod's pause
// must not stall the others' archives; the mod is marked stopped instead and
// its own torrent comes back paused. The patches torrent stays out of queue
// management, so the queue never stops the download of the archives.
void LibTorrentApi::pauseDeltaHandled(Folder &record, bool paused)
{
    if (paused) {
        LOG << "Pausing " << record.key << " once it is patched";
        record.deltaPaused = true;
        markChanged(record.key);
        return;
    }
    LOG << "Starting torrent " << record.key << " (delta patching)";
    record.deltaPaused = false;
    markChanged(record.key);
    try {
        const lt::torrent_handle patches = deltaHandle(record.key);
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
    Folder *record = folder(key);
    if (record && record->fetch)
        return;
    lt::torrent_handle handle = getHandle(key);
    if (!handle.is_valid() && record && record->adding && session_) {
        // Not handed back by the library yet; the add ahead is done by the
        // time it answers this.
        try {
            handle = session_->find_torrent(hashKey(record->status.info_hashes));
        } catch (const std::exception &) {
        }
    }
    if (record && record->folderLost) {
        // An empty mount point left by a drive is not the folder.
        if (!QFileInfo(watchedFolder_).isDir() ||
            (!lostRoot_.isEmpty() && Platform::fileSystemOf(watchedFolder_) != lostRoot_)) {
            LOG_ERROR << "Mod download folder " << watchedFolder_ << " is still not there.";
            return;
        }
        record->folderLost = false;
    }
    // A recheck also clears an error (space freed on a full disk, the
    // folder back): the torrent downloads again from what the check finds.
    if (record)
        record->fileError.clear();
    try {
        if (handle.is_valid()) {
            handle.unset_flags(lt::torrent_flags::upload_mode);
            if (Folder *target = record && record->adding ? record : folderOf(handle))
                forceRecheck(*target, handle);
            else
                handle.force_recheck();
        }
    } catch (const std::exception &) {
    }
    if (Folder *target = folderOf(handle))
        refresh(*target);
    else if (record)
        publish(record->key);
}

void LibTorrentApi::forceStartFolder(const QString &key)
{
    QV_ON_WORKER_VOID(forceStartFolder(key));
    Folder *record = folder(key);
    if (record && record->fetch)
        return;
    // Asked for by name, it does not wait for its turn.
    if (record && record->waitingAdd && session_) {
        startQueue_.removeAll(record->key);
        record->pauseWhenAdded = false;
        record->status.flags &= ~lt::torrent_flags::paused;
        lt::add_torrent_params params = std::move(*record->waitingAdd);
        params.flags &= ~lt::torrent_flags::auto_managed;
        handToLibrary(*record, std::move(params), true);
        markChanged(record->key);
        publish(record->key);
        return;
    }
    const lt::torrent_handle handle = getHandle(key);
    try {
        if (handle.is_valid()) {
            handle.queue_position_top();
            handle.unset_flags(lt::torrent_flags::auto_managed);
            handle.resume();
        }
    } catch (const std::exception &) {
    }
    if (Folder *target = folderOf(handle))
        refresh(*target);
}

void LibTorrentApi::moveFolder(const QString &key, const QString &path)
{
    QV_ON_WORKER_VOID(moveFolder(key, path));
    Folder *record = folder(key);
    if ((record && record->fetch) || !storageMoveManager_)
        return;
    const QString to = QDir(path).absolutePath();
    // The patches folder lives in the mod download folder too.
    movePatchesTorrent(to);
    if (deltaHandles(key)) {
        LOG << "Not moving " << key << " while it is being delta patched.";
        return;
    }
    if (Folder *target = folderOf(getHandle(key)))
        startMove(*target, to);
}

void LibTorrentApi::movePatchesTorrent(const QString &to)
{
    Folder *patches = patchesFolder();
    if (!patches || !patches->handle.is_valid() || storageMoveManager_->movingTo(patches->key, to))
        return;
    if (QDir::cleanPath(patches->savePath()) == QDir::cleanPath(to))
        return;
    startMove(*patches, to);
}

void LibTorrentApi::startMove(Folder &record, const QString &to)
{
    if (!record.handle.is_valid())
        return;
    QVector<StorageMoveManager::File> files;
    if (record.info) {
        const lt::file_storage &storage = record.info->files();
        for (const lt::file_index_t index : storage.file_range()) {
            // Padding files of hybrid torrents never exist on disk.
            if (!storage.pad_file_at(index))
                files.append(
                    {QDir::fromNativeSeparators(QString::fromStdString(storage.file_path(index))),
                     storage.file_size(index)});
        }
    }
    const QString moveKey = record.role == Folder::Role::Patches && !deltaTorrentKey_.isEmpty()
                                ? deltaTorrentKey_
                                : record.key;
    storageMoveManager_->addMove(moveKey, record.handle, record.rootName(), record.savePath(), to,
                                 files);
    try {
        record.handle.move_storage(QDir::toNativeSeparators(to).toStdString(),
                                   lt::move_flags_t::always_replace_files);
    } catch (const std::exception &) {
    }
    refresh(record);
}

// The patcher reads its archives from the folder it was made for: once the
// patches torrent is in the new folder, delta patching starts again there.
// Mods it had in hand go back to their own torrents.
void LibTorrentApi::storageMoveFinished(const QString &key, bool success,
                                        const QStringList &leftovers)
{
    markChanged(key.toLower());
    if (!leftovers.isEmpty()) {
        QMutexLocker lock(&publishedMutex_);
        moveLeftovers_ += leftovers;
    }
    if (!success || !deltaManager_ || key.compare(deltaTorrentKey_, Qt::CaseInsensitive) != 0)
        return;
    LOG << "The patches folder has moved; delta patching starts again in the new folder.";
    disableDeltaUpdates();
    enableDeltaUpdatesSlot();
}

QStringList LibTorrentApi::takeMoveLeftovers()
{
    QMutexLocker lock(&publishedMutex_);
    QStringList taken;
    taken.swap(moveLeftovers_);
    return taken;
}
