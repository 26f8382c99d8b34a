#include "storagemovemanager.h"

#include <QDir>
#include <QDirIterator>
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

// Every file below path, hidden ones included, as full paths in name order.
QStringList filesBelow(const QString &path)
{
    QStringList files;
    QDirIterator it(path, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    files.sort();
    return files;
}

} // namespace

StorageMoveManager::StorageMoveManager() = default;

StorageMoveManager::~StorageMoveManager() = default;

void StorageMoveManager::addMove(const QString &key, const lt::torrent_handle &handle,
                                 const QString &name, const QString &fromSavePath,
                                 const QString &toSavePath, const QVector<File> &files)
{
    Move move;
    move.handle = handle;
    move.fromSavePath = cleanPath(fromSavePath);
    move.toSavePath = cleanPath(toSavePath);
    move.files = files;
    move.info.key = key;
    move.info.from = move.fromSavePath + QLatin1Char('/') + name;
    move.info.to = move.toSavePath + QLatin1Char('/') + name;
    move.info.total = 0;
    for (const File &file : files)
        move.info.total += file.size;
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

QStringList StorageMoveManager::keys() const
{
    return moves_.keys();
}

void StorageMoveManager::forget(const QString &key)
{
    moves_.remove(key.toLower());
}

QString StorageMoveManager::keyOf(const lt::torrent_handle &handle) const
{
    for (auto it = moves_.cbegin(); it != moves_.cend(); ++it) {
        if (it->handle == handle)
            return it.key();
    }
    return QString();
}

void StorageMoveManager::moved(const lt::torrent_handle &handle, const QString &storagePath)
{
    const QString key = keyOf(handle);
    // An earlier move of the same torrent may report late; only the arrival
    // in this record's folder ends it.
    if (!key.isEmpty() && cleanPath(storagePath) == moves_.value(key).toSavePath)
        finish(key, true);
}

void StorageMoveManager::moveFailed(const lt::torrent_handle &handle)
{
    const QString key = keyOf(handle);
    if (!key.isEmpty())
        finish(key, false);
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
    }
    QStringList leftovers;
    if (success && !move.files.isEmpty() && move.info.from != move.info.to &&
        QFileInfo(move.info.from).isDir()) {
        // Folders the move emptied go; a folder that still holds a file (one
        // that is not the torrent's: the player's own) stays with it, and so
        // does the file, which is named so the player can find it.
        removeEmptyFolders(move.info.from);
        leftovers = filesBelow(move.info.from);
        if (!leftovers.isEmpty())
            LOG_WARNING << "Left in the old folder: " << leftovers.join(QStringLiteral(", "));
    }
    emit moveFinished(move.info.key, success, leftovers);
}
