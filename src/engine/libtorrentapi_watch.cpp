// LibTorrentApi: the watch over the mod download folder and the folders of
// finished mods.

#include "engine/libtorrentapi.h"

#include <cerrno>
#include <cstring>
#include <exception>

#include <libtorrent/torrent_status.hpp>

#include <QDir>
#include <QFileInfo>

#include "engine/libtorrentapi_p.h"
#include "engine/storagemovemanager.h"
#include "platform/platform.h"

using namespace LibTorrentApiDetail;

void LibTorrentApi::watchDownloadFolder()
{
    const QString folder = QDir::cleanPath(QDir::fromNativeSeparators(saveDir(false)));
    watchForChanges(folder);
    const QString root = Platform::fileSystemOf(folder);
    if (folder != watchedFolder_) {
        // A new folder (the setting changed): watched from now on.
        watchedFolder_ = folder;
        watchedRoot_ = root;
        lostRoot_.clear();
    } else if (watchedRoot_.isEmpty() || (!lostRoot_.isEmpty() && root == lostRoot_)) {
        // Missing until now, or an empty mount point until the drive came
        // back: watched again. The mods it stopped wait for a recheck.
        watchedRoot_ = root;
        if (!root.isEmpty() && root == lostRoot_)
            lostRoot_.clear();
    } else if (root != watchedRoot_) {
        lostRoot_ = watchedRoot_;
        watchedRoot_ = root;
        stopForLostFolder(folder,
                          root.isEmpty()
                              ? QString::fromLocal8Bit(std::strerror(ENOENT))
                              : QStringLiteral("the drive it was on is no longer mounted there"));
    }
}

// The system tells of a mod folder made, deleted or renamed in the mod
// download folder, so the look at finished mods need not go round all of
// them every few seconds. Where it cannot (the folder is not there, or its
// file system tells nothing), the look goes round as before.
void LibTorrentApi::watchForChanges(const QString &folder)
{
    if (folder == watcherFolder_)
        return;
    if (!folderWatcher_) {
        folderWatcher_ = new QFileSystemWatcher(this);
        connect(folderWatcher_, &QFileSystemWatcher::directoryChanged, this, [this] {
            folderChanged_ = true;
            // A folder deleted or renamed is no longer watched.
            if (!folderWatcher_->directories().contains(watcherFolder_))
                watcherFolder_.clear();
        });
    }
    if (!watcherFolder_.isEmpty())
        folderWatcher_->removePath(watcherFolder_);
    watcherFolder_.clear();
    if (QFileInfo(folder).isDir() && folderWatcher_->addPath(folder)) {
        watcherFolder_ = folder;
        // What changed before the watch began.
        folderChanged_ = true;
    }
}

// A finished mod reads its files only when a peer asks for a piece, so a mod
// folder deleted by hand would go on showing "Ready" and the game would start
// without it. A finished mod whose folder is gone from the mod download
// folder (still there, on the same drive) is checked again, which fetches it
// anew. A mod in a folder that is not there at all, paused, moving or being
// patched is left to what handles those. The folder is the one the torrent
// is in now, as its last status says: after a move, the new one.
void LibTorrentApi::watchFinishedFolders()
{
    constexpr std::size_t kFoldersPerTick = 50;
    constexpr std::size_t kWatchedFoldersPerTick = 10;
    if (folders_.empty() || watchedRoot_.isEmpty() || !lostRoot_.isEmpty())
        return;
    std::size_t perTick = watcherFolder_.isEmpty() ? kFoldersPerTick : kWatchedFoldersPerTick;
    if (folderChanged_)
        perTick = folders_.size();
    folderChanged_ = false;
    auto it = folders_.upper_bound(finishedWatchCursor_);
    const std::size_t count = std::min(perTick, folders_.size());
    for (std::size_t i = 0; i < count; ++i, ++it) {
        if (it == folders_.end())
            it = folders_.begin();
        const QString &key = it->first;
        finishedWatchCursor_ = key;
        Folder &record = *it->second;
        if (record.role != Folder::Role::Mod || !record.handle.is_valid() || record.folderLost ||
            deltaHandles(key) || (storageMoveManager_ && storageMoveManager_->contains(key)))
            continue;
        const lt::torrent_status &status = record.status;
        if (!status.is_finished || isCheckingState(status.state)) {
            record.recheckedForMissingFolder = false;
            continue;
        }
        if (status.name.empty())
            continue;
        const QString savePath = QDir::cleanPath(record.savePath());
        const QString folder = savePath + QLatin1Char('/') + record.rootName();
        // The usual case, a folder that is there, is one look at the disk
        // and no question to the library.
        if (QFileInfo::exists(folder)) {
            record.recheckedForMissingFolder = false;
            continue;
        }
        if ((status.flags & lt::torrent_flags::paused) || record.recheckedForMissingFolder ||
            savePath != watchedFolder_)
            continue;
        LOG_WARNING << "Mod folder " << folder << " is missing; checking it again.";
        record.recheckedForMissingFolder = true;
        try {
            forceRecheck(record, record.handle);
        } catch (const std::exception &) {
        }
        refresh(record);
    }
}

void LibTorrentApi::stopForLostFolder(const QString &folder, const QString &reason)
{
    const QString text =
        QStringLiteral("Mod download folder %1 is not available: %2").arg(folder, reason);
    LOG_ERROR << text;
    for (auto &entry : folders_) {
        Folder &record = *entry.second;
        // Finished mods write nothing; they fail on their own when read.
        if (record.role != Folder::Role::Mod || !record.handle.is_valid() ||
            record.status.is_finished || QDir::cleanPath(record.savePath()) != folder)
            continue;
        try {
            // In upload mode nothing is written, so nothing is created there.
            record.handle.set_flags(lt::torrent_flags::upload_mode);
        } catch (const std::exception &) {
            continue;
        }
        record.folderLost = true;
        record.fileError = text;
        refresh(record);
    }
}
