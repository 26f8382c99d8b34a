// LibTorrentApi: queries.

#include "engine/libtorrentapi.h"

#include <exception>

#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <QDir>
#include <QFileInfo>
#include <QThread>

#include "engine/libtorrentapi_p.h"
#include "engine/storagemovemanager.h"

using namespace LibTorrentApiDetail;

// Answers the questions asked about a folder key: its state, files, error, path and byte counts.
// Apart from folderEta and stoppedByError, the methods first hop to the worker thread, so the
// engine's maps are read there. They then look at the sources that can speak for a key, such as a
// running .torrent fetch, delta patching or a storage move, before falling back on libtorrent's
// own status. The order of those checks decides which source wins.
QStringList LibTorrentApi::folderKeys()
{
    // Off the worker thread the macro returns from here: it queues the same call, which falls
    // through on its second entry. The lambda copies key arguments, so a caller that gave up
    // waiting leaves no dangling reference.
    QV_ON_WORKER(QStringList(), folderKeys());
    QStringList keys = torrents_.keys() + adding_.keys();
    for (auto it = fetches_.cbegin(); it != fetches_.cend(); ++it) {
        if (!keys.contains(it.key()))
            keys << it.key();
    }
    return keys + deltaKeys();
}

// A key still being fetched or without a status counts as having no peers, and so does a timeout.
// A seeding torrent with 0 peers gives false, because only the two downloading states matter here.
bool LibTorrentApi::folderNoPeers(const QString &key)
{
    QV_ON_WORKER(true, folderNoPeers(key));
    if (fetchFor(key))
        return true;
    lt::torrent_status status;
    if (!statusOf(key, status))
        return true;
    return status.num_peers == 0 && (status.state == lt::torrent_status::downloading_metadata ||
                                     status.state == lt::torrent_status::downloading);
}

bool LibTorrentApi::folderMovingFiles(const QString &key)
{
    QV_ON_WORKER(false, folderMovingFiles(key));
    return storageMoveManager_ && storageMoveManager_->contains(key);
}

bool LibTorrentApi::folderReady(const QString &key)
{
    QV_ON_WORKER(false, folderReady(key));
    if (deltaHandles(key) || fetchFor(key))
        return false;
    lt::torrent_status status;
    if (!statusOf(key, status))
        return false;
    // Progress runs from 0 to 1 and is compared exactly, so 0.999 is not ready.
    return status.progress == 1.0f;
}

bool LibTorrentApi::folderQueued(const QString &key)
{
    QV_ON_WORKER(false, folderQueued(key));
    if (deltaHandles(key))
        return deltaState(DeltaState::Queued, key);
    const lt::torrent_handle handle = torrents_.value(key.toLower());
    if (!handle.is_valid())
        return false;
    // The handle can lose its torrent after the is_valid() test, and status() then throws; such a
    // key is not queued.
    try {
        // Paused together with auto_managed means that libtorrent's queue holds the torrent back;
        // paused without auto_managed is a plain pause. The state list leaves out 2, 4 and 5:
        // fetching metadata, finished and seeding.
        const lt::torrent_status status = handle.status();
        const int state = status.state;
        // A torrent stopped by an error waits for the user, not for the queue.
        return !stoppedByError(key, status) && (status.flags & lt::torrent_flags::auto_managed) &&
               !status.is_finished && (status.flags & lt::torrent_flags::paused) &&
               (state == 0 || state == 1 || state == 3 || state == 6 || state == 7);
    } catch (const std::exception &) {
        return false;
    }
}

bool LibTorrentApi::folderChecking(const QString &key)
{
    QV_ON_WORKER(false, folderChecking(key));
    if (fetchFor(key))
        return false;
    lt::torrent_status status;
    // statusOf must stay first, since it fills the status that the other two tests read.
    return statusOf(key, status) && !stoppedByError(key, status) && isCheckingState(status.state);
}

bool LibTorrentApi::folderDownloading(const QString &key)
{
    QV_ON_WORKER(false, folderDownloading(key));
    // The patches torrent downloads for every mod in delta patching; a mod
    // downloads only while its own archives do.
    if (deltaHandles(key))
        return deltaState(DeltaState::DownloadingPatches, key);
    if (const TorrentFetch *fetch = fetchFor(key))
        return fetch->download != nullptr;
    lt::torrent_status status;
    // A torrent stopped by an error (a full disk) keeps its downloading state.
    return statusOf(key, status) && !stoppedByError(key, status) &&
           (status.state == lt::torrent_status::downloading_metadata ||
            status.state == lt::torrent_status::downloading);
}

// Does no lookup and no thread hop: whatever the key, it logs an error and answers -1.
int LibTorrentApi::folderEta(const QString &key)
{
    Q_UNUSED(key)
    LOG_ERROR << "ERROR: folderEta() called while being deprecated";
    return -1;
}

bool LibTorrentApi::folderPatching(const QString &key)
{
    QV_ON_WORKER(false, folderPatching(key));
    return deltaState(DeltaState::Patching, key);
}

bool LibTorrentApi::folderDownloadingPatches(const QString &key)
{
    QV_ON_WORKER(false, folderDownloadingPatches(key));
    return deltaState(DeltaState::DownloadingPatches, key);
}

bool LibTorrentApi::folderExtractingPatch(const QString &key)
{
    QV_ON_WORKER(false, folderExtractingPatch(key));
    return deltaState(DeltaState::ExtractingPatch, key);
}

bool LibTorrentApi::folderCheckingPatches(const QString &key)
{
    QV_ON_WORKER(false, folderCheckingPatches(key));
    if (!deltaHandles(key))
        return false;
    try {
        const lt::torrent_handle patches = deltaHandle(key);
        return patches.is_valid() && isCheckingState(patches.status().state);
    } catch (const std::exception &) {
        return false;
    }
}

// Gives absolute, upper-cased paths with forward slashes, so they can be compared regardless of
// case. On Windows, save path C:\Mods and file pack\a.bin give C:/MODS/PACK/A.BIN. An empty set
// can also mean that the files are not known.
QSet<QString> LibTorrentApi::folderFilesUpper(const QString &key)
{
    QV_ON_WORKER(QSet<QString>(), folderFilesUpper(key));
    LOG << "key = " << key;
    QSet<QString> files;
    if (fetchFor(key))
        return files;
    const lt::torrent_handle handle = getHandle(key);
    if (!handle.is_valid())
        return files;
    try {
        std::shared_ptr<const lt::torrent_info> info = handle.torrent_file();
        // torrent_file() is null until the metadata has arrived. This blocks the worker thread for
        // up to 5 x 1000 ms, which must stay below the 30 s a caller on another thread waits.
        for (int retry = 0; !info && retry < 5; ++retry) {
            QThread::msleep(1000);
            info = handle.torrent_file();
        }
        if (!info) {
            LOG_ERROR << "torrent_file is null";
            return files;
        }
        // Only the save path is asked for, which spares libtorrent from working out the costlier
        // status fields.
        const QString savePath = QDir::fromNativeSeparators(
            QString::fromStdString(handle.status(lt::torrent_handle::query_save_path).save_path));
        const lt::file_storage &storage = info->files();
        for (const lt::file_index_t index : storage.file_range()) {
            // Padding files of hybrid torrents never exist on disk.
            if (storage.pad_file_at(index))
                continue;
            const QString path =
                savePath + QLatin1Char('/') +
                QDir::fromNativeSeparators(QString::fromStdString(storage.file_path(index)));
            files.insert(QFileInfo(path).absoluteFilePath().toUpper());
        }
    } catch (const std::exception &) {
        // Drops the paths gathered so far, so a caller never takes a partial list for the whole
        // torrent.
        return QSet<QString>();
    }
    return files;
}

bool LibTorrentApi::folderExists(const QString &key)
{
    QV_ON_WORKER(false, folderExists(key));
    // A key exists from its fetch onwards, before libtorrent has a torrent for it. Shutdown relies
    // on this answer too: a false for a key in torrents_ makes it keep the session alive.
    return fetchFor(key) || addingFor(key) || getHandle(key, false).is_valid();
}

bool LibTorrentApi::folderPaused(const QString &key)
{
    QV_ON_WORKER(false, folderPaused(key));
    if (const TorrentFetch *fetch = fetchFor(key))
        return fetch->paused;
    if (deltaHandles(key))
        return deltaPaused_.contains(key.toLower());
    lt::torrent_status status;
    // The queue sets the same flag, so a queued torrent counts as paused here as well.
    return statusOf(key, status) && (status.flags & lt::torrent_flags::paused);
}

QString LibTorrentApi::folderError(const QString &key)
{
    QV_ON_WORKER(QString(), folderError(key));
    if (const TorrentFetch *fetch = fetchFor(key))
        return fetch->error;
    lt::torrent_status status;
    if (!statusOf(key, status))
        return QString();
    if (!stoppedByError(key, status)) {
        // This query also changes state: once the torrent runs again the remembered file error is
        // dropped, or it would be reported for a later, unrelated stop.
        fileErrors_.remove(key.toLower());
        return QString();
    }
    // What first went wrong with a file says more than what ended the
    // torrent: a full disk ends a mapped write with "Bad address".
    const QString fileError = fileErrors_.value(key.toLower());
    if (!fileError.isEmpty())
        return fileError;
    QString text = QString::fromStdString(status.errc.message());
    // error_file is negative when the error concerns no particular file. Otherwise the file's path
    // is added in brackets, provided the torrent's metadata is still alive to look it up.
    if (static_cast<int>(status.error_file) >= 0) {
        if (const auto info = status.torrent_file.lock())
            text += QStringLiteral(" (%1)").arg(
                QString::fromStdString(info->files().file_path(status.error_file)));
    }
    return text;
}

// libtorrent pauses a torrent with an error when a file fails; when a write
// fails for want of space or rights it keeps the torrent seeding in upload
// mode instead, with no error of its own. Either way it downloads no more
// until the user has seen to it (or libtorrent retries, much later).
bool LibTorrentApi::stoppedByError(const QString &key, const lt::torrent_status &status) const
{
    // Upload mode alone is not taken for an error; it counts only together with a remembered file
    // error. There is no thread hop here, so call it on the worker thread with a status already
    // filled in.
    return status.errc || folderLost_.contains(key.toLower()) ||
           ((status.flags & lt::torrent_flags::upload_mode) && fileErrors_.contains(key.toLower()));
}

QString LibTorrentApi::folderPath(const QString &key)
{
    QV_ON_WORKER(QString(), folderPath(key));
    if (fetchFor(key))
        return QString();
    lt::torrent_status status;
    if (!statusOf(key, status))
        return QString();
    const QString name =
        deltaHandles(key) ? deltaModName(key) : QString::fromStdString(status.name);
    return QDir::fromNativeSeparators(QString::fromStdString(status.save_path)) + QLatin1Char('/') +
           name;
}

// While files are being moved this is the size of the move, not of the download. -1 means unknown,
// as during a fetch or before the metadata has told the size.
qint64 LibTorrentApi::folderTotalWanted(const QString &key)
{
    QV_ON_WORKER(qint64(-1), folderTotalWanted(key));
    if (storageMoveManager_ && storageMoveManager_->contains(key))
        return storageMoveManager_->moveInfo(key).total;
    if (deltaHandles(key))
        return deltaTotal(key, false);
    if (fetchFor(key))
        return -1;
    lt::torrent_status status;
    if (!statusOf(key, status) || status.state == lt::torrent_status::downloading_metadata)
        return -1;
    return status.total_wanted;
}

// Keep the order of branches the same as in folderTotalWanted. The two form one ratio, say 300 of
// 1200 bytes for 25 percent, and different orders would set bytes moved against a download's
// total.
qint64 LibTorrentApi::folderTotalWantedDone(const QString &key)
{
    QV_ON_WORKER(qint64(-1), folderTotalWantedDone(key));
    if (storageMoveManager_ && storageMoveManager_->contains(key))
        return storageMoveManager_->moveInfo(key).moved;
    if (deltaHandles(key))
        return deltaTotal(key, true);
    if (fetchFor(key))
        return -1;
    lt::torrent_status status;
    if (!statusOf(key, status) || status.state == lt::torrent_status::downloading_metadata)
        return -1;
    return status.total_wanted_done;
}
