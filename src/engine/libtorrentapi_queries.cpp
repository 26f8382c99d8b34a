// LibTorrentApi: queries. Each is a look at the folder's record (see
// deriveAnswers); none asks the library.

#include "engine/libtorrentapi.h"

#include <exception>

#include <libtorrent/torrent_info.hpp>

#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QThread>

#include "engine/libtorrentapi_p.h"

using namespace LibTorrentApiDetail;

QStringList LibTorrentApi::folderKeys()
{
    if (queriesWait())
        return onWorkerThread([this] { return folderKeys(); }, QStringList(), kCrossThreadWaitMs);
    if (offWorkerThread()) {
        QMutexLocker lock(&publishedMutex_);
        QStringList keys;
        for (auto it = published_.cbegin(); it != published_.cend(); ++it) {
            if (it->listed)
                keys << it.key();
        }
        return keys;
    }
    QStringList keys;
    for (const auto &entry : folders_) {
        const Folder &record = *entry.second;
        if (record.role == Folder::Role::Mod && record.added() && !deltaHandles(entry.first))
            keys << entry.first;
    }
    return keys + deltaKeys();
}

bool LibTorrentApi::folderNoPeers(const QString &key)
{
    return answersFor(key).noPeers;
}

bool LibTorrentApi::folderMovingFiles(const QString &key)
{
    return answersFor(key).movingFiles;
}

bool LibTorrentApi::folderReady(const QString &key)
{
    return answersFor(key).ready;
}

bool LibTorrentApi::folderQueued(const QString &key)
{
    return answersFor(key).queued;
}

bool LibTorrentApi::folderChecking(const QString &key)
{
    return answersFor(key).checking;
}

bool LibTorrentApi::folderDownloading(const QString &key)
{
    return answersFor(key).downloading;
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
    return answersFor(key).patching;
}

bool LibTorrentApi::folderDownloadingPatches(const QString &key)
{
    return answersFor(key).downloadingPatches;
}

bool LibTorrentApi::folderExtractingPatch(const QString &key)
{
    return answersFor(key).extractingPatch;
}

bool LibTorrentApi::folderCheckingPatches(const QString &key)
{
    return answersFor(key).checkingPatches;
}

bool LibTorrentApi::folderExists(const QString &key)
{
    return answersFor(key).exists;
}

bool LibTorrentApi::folderPaused(const QString &key)
{
    return answersFor(key).paused;
}

QString LibTorrentApi::folderError(const QString &key)
{
    return answersFor(key).error;
}

// A mod's start asks which other folder is its folder; asked of every
// folder in turn, a start of thousands of mods was quadratic. The index is
// brought up to date with the records changed since it was last asked.
QStringList LibTorrentApi::folderKeysAt(const QString &path)
{
    if (offWorkerThread())
        return onWorkerThread([this, path] { return folderKeysAt(path); }, QStringList(),
                              kCrossThreadWaitMs);
    if (!pathsIndexed_) {
        for (const auto &entry : folders_)
            pathsStale_.insert(entry.first);
        pathsIndexed_ = true;
    }
    for (const QString &key : qAsConst(pathsStale_))
        indexPath(key);
    pathsStale_.clear();
    const QString wanted = comparableFolderPath(path);
    QStringList keys = keysByPath_.values(wanted);
    // The folders of mods in delta patching are answered by the delta
    // manager, not by a record; there are few.
    for (const QString &key : deltaKeys()) {
        const QString lower = key.toLower();
        if (!keys.contains(lower) &&
            comparableFolderPath(derivePath(lower, folder(lower))) == wanted)
            keys << lower;
    }
    return keys;
}

void LibTorrentApi::indexPath(const QString &lowerKey)
{
    const auto old = indexedPaths_.find(lowerKey);
    if (old != indexedPaths_.end()) {
        keysByPath_.remove(old.value(), lowerKey);
        indexedPaths_.erase(old);
    }
    const Folder *record = folder(lowerKey);
    if (!record || record->role != Folder::Role::Mod || !record->added() || deltaHandles(lowerKey))
        return;
    const QString path = derivePath(lowerKey, record);
    if (path.isEmpty())
        return;
    const QString comparable = comparableFolderPath(path);
    indexedPaths_.insert(lowerKey, comparable);
    keysByPath_.insert(comparable, lowerKey);
}

QString LibTorrentApi::folderPath(const QString &key)
{
    // On the worker thread the path alone is read from the record: a mod's
    // start asks for the path of every other folder, and deriving (and
    // publishing) all of a folder's answers for each of them made a start of
    // thousands of mods quadratic in that work.
    if (!offWorkerThread()) {
        const QString lower = key.toLower();
        return derivePath(lower, folder(lower));
    }
    return answersFor(key).path;
}

qint64 LibTorrentApi::folderTotalWanted(const QString &key)
{
    return answersFor(key).totalWanted;
}

qint64 LibTorrentApi::folderTotalWantedDone(const QString &key)
{
    return answersFor(key).totalWantedDone;
}

// The file list is the metadata's, which the record keeps; only a torrent
// whose metadata has not arrived yet is waited for.
QSet<QString> LibTorrentApi::folderFilesUpper(const QString &key)
{
    QV_ON_WORKER(QSet<QString>(), folderFilesUpper(key));
    LOG << "key = " << key;
    QSet<QString> files;
    Folder *record = folder(key);
    if (record && record->fetch)
        return files;
    const lt::torrent_handle handle = getHandle(key);
    Folder *target = folderOf(handle);
    if (!target)
        return files;
    try {
        std::shared_ptr<const lt::torrent_info> info = target->info;
        for (int retry = 0; !info && retry < 5; ++retry) {
            QThread::msleep(1000);
            info = handle.torrent_file();
        }
        if (!info) {
            LOG_ERROR << "torrent_file is null";
            return files;
        }
        target->info = info;
        const QString savePath = target->savePath();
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
        return QSet<QString>();
    }
    return files;
}
