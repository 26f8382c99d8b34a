#include "storagemovemanager.h"

#include <exception>

#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <QDir>
#include <QFileInfo>

#include "common/log.h"

namespace {

QString cleanPath(const QString &path)
{
    return QDir::cleanPath(QDir::fromNativeSeparators(path));
}

// Removes the folders below path and path itself that hold nothing, deepest
// first. rmdir refuses a folder that holds anything, so no file can be lost
// this way; links to folders are not followed.
void removeEmptyFolders(const QString &path)
{
    const QStringList entries =
        QDir(path).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks);
    for (const QString &entry : entries)
        removeEmptyFolders(path + QLatin1Char('/') + entry);
    if (QDir().rmdir(path))
        LOG << "Removed " << path;
}

} // namespace

void StorageMoveManager::addMove(const QString &key, const lt::torrent_handle &handle,
                                 const QString &fromSavePath, const QString &toSavePath)
{
    Move move;
    move.handle = handle;
    move.fromSavePath = cleanPath(fromSavePath);
    move.toSavePath = cleanPath(toSavePath);
    QString name;
    try {
        name = QString::fromStdString(handle.status(lt::torrent_handle::query_name).name);
        if (const std::shared_ptr<const lt::torrent_info> info = handle.torrent_file()) {
            const lt::file_storage &storage = info->files();
            for (const lt::file_index_t index : storage.file_range()) {
                // Padding files of hybrid torrents never exist on disk.
                if (!storage.pad_file_at(index))
                    move.files << QDir::fromNativeSeparators(
                        QString::fromStdString(storage.file_path(index)));
            }
        }
    } catch (const std::exception &) {
    }
    move.info.key = key;
    move.info.from = move.fromSavePath + QLatin1Char('/') + name;
    move.info.to = move.toSavePath + QLatin1Char('/') + name;
    move.info.total = sizeOf(move.fromSavePath, move.files);
    moves_.insert(key.toLower(), move);
}

MoveInfo StorageMoveManager::moveInfo(const QString &key) const
{
    return moves_.value(key.toLower()).info;
}

bool StorageMoveManager::contains(const QString &key) const
{
    return moves_.contains(key.toLower());
}

bool StorageMoveManager::movingTo(const QString &key, const QString &toSavePath) const
{
    auto it = moves_.constFind(key.toLower());
    return it != moves_.cend() && it->toSavePath == cleanPath(toSavePath);
}

int StorageMoveManager::count() const
{
    return moves_.size();
}

qint64 StorageMoveManager::sizeOf(const QString &savePath, const QStringList &files)
{
    qint64 size = 0;
    for (const QString &file : files) {
        const QFileInfo info(savePath + QLatin1Char('/') + file);
        if (info.isFile())
            size += info.size();
    }
    return size;
}

// The library sets the torrent's save path once every file of it is in the
// new folder. A torrent that is gone has nothing left to move.
bool StorageMoveManager::arrived(const Move &move) const
{
    try {
        if (!move.handle.is_valid())
            return true;
        return cleanPath(QString::fromStdString(
                   move.handle.status(lt::torrent_handle::query_save_path).save_path)) ==
               move.toSavePath;
    } catch (const std::exception &) {
        return true;
    }
}

QString StorageMoveManager::keyOf(const lt::torrent_handle &handle) const
{
    for (auto it = moves_.cbegin(); it != moves_.cend(); ++it) {
        if (it->handle == handle)
            return it.key();
    }
    return QString();
}

void StorageMoveManager::moved(const lt::torrent_handle &handle)
{
    const QString key = keyOf(handle);
    // An earlier move of the same torrent may report late; only the arrival
    // in this record's folder ends it.
    if (!key.isEmpty() && arrived(moves_.value(key)))
        finish(key, true);
}

void StorageMoveManager::moveFailed(const lt::torrent_handle &handle)
{
    const QString key = keyOf(handle);
    if (!key.isEmpty())
        finish(key, false);
}

void StorageMoveManager::update()
{
    QStringList done;
    for (auto it = moves_.begin(); it != moves_.end(); ++it) {
        it->info.moved = qMin(sizeOf(it->toSavePath, it->files), it->info.total);
        if (arrived(*it))
            done << it.key();
    }
    for (const QString &key : qAsConst(done))
        finish(key, true);
}

void StorageMoveManager::finish(const QString &lowerKey, bool success)
{
    auto it = moves_.find(lowerKey);
    if (it == moves_.end())
        return;
    const Move move = it.value();
    moves_.erase(it);
    if (!success) {
        LOG_ERROR << "Moving " << move.info.from << " to " << move.info.to
                  << " failed; the files stay where they were.";
    } else if (!move.files.isEmpty() && move.info.from != move.info.to &&
               QFileInfo(move.info.from).isDir()) {
        // Folders the move emptied go; a folder that still holds a file (one
        // that is not the torrent's) stays with it.
        removeEmptyFolders(move.info.from);
    }
    emit moveFinished(move.info.key, success);
}
