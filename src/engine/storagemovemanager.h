#pragma once

// Tracks folders whose files are being moved to a new mod download folder.
// Files in the old folder that are not the torrent's stay there (the library
// moves only its own) and are named in the log when the move ends.
// Everything a move reports comes from the library: it begins when the
// library is asked to move the torrent's storage and ends with its
// storage-moved or storage-move-failed alert; files in the folder that are
// not the torrent's never hold it up. The library tells no byte count while
// it moves, so the moved count stays 0 until the move ends (the record then
// goes), and nobody reads the disk to guess at one.

#include <libtorrent/torrent_handle.hpp>

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVector>

struct MoveInfo
{
    QString from;
    QString to;
    qint64 moved = 0;
    qint64 total = -1;
    QString key;
};

class StorageMoveManager : public QObject
{
    Q_OBJECT

public:
    // One file of the torrent: its path below the save path and its size.
    struct File
    {
        QString path;
        qint64 size = 0;
    };

    StorageMoveManager();
    ~StorageMoveManager() override;

    // Records the move of the torrent's files from the save path fromSavePath
    // to toSavePath (from and to are those save paths + "/" + the torrent's
    // name), replacing an older record of the key.
    void addMove(const QString &key, const libtorrent::torrent_handle &handle, const QString &name,
                 const QString &fromSavePath, const QString &toSavePath,
                 const QVector<File> &files);
    MoveInfo moveInfo(const QString &key) const;
    bool contains(const QString &key) const;
    // Whether a move of the key to that save path is under way.
    bool movingTo(const QString &key, const QString &toSavePath) const;
    int count() const;
    // The keys (lower case) of the moves under way.
    QStringList keys() const;
    // The folder is gone from the engine: nothing is left to move.
    void forget(const QString &key);

    // The library reports a move done (the torrent's files are in
    // storagePath now) or failed.
    void moved(const libtorrent::torrent_handle &handle, const QString &storagePath);
    void moveFailed(const libtorrent::torrent_handle &handle);

signals:
    // leftovers: the files the move left in the old folder, which are not
    // the torrent's (full paths); empty after a failed move.
    void moveFinished(QString key, bool success, QStringList leftovers);

private:
    struct Move
    {
        MoveInfo info;
        libtorrent::torrent_handle handle;
        QString fromSavePath;
        QString toSavePath;
        QVector<File> files;
    };

    QString keyOf(const libtorrent::torrent_handle &handle) const;
    void finish(const QString &lowerKey, bool success);

    QHash<QString, Move> moves_;
};
