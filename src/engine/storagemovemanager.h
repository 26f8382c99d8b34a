#pragma once

// Tracks folders whose files are being moved to a new mod download folder.
// A move ends when the library has put the torrent's own files in the new
// folder (the torrent then reports the new save path) or has given up; files
// in the folder that are not the torrent's never hold it up. Progress counts
// the bytes of the torrent's own files that are in the new folder.

#include <libtorrent/torrent_handle.hpp>

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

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
    StorageMoveManager() = default;

    // Records the move of the torrent's files from the save path fromSavePath
    // to toSavePath (from and to are those save paths + "/" + the torrent's
    // name), replacing an older record of the key.
    void addMove(const QString &key, const libtorrent::torrent_handle &handle,
                 const QString &fromSavePath, const QString &toSavePath);
    MoveInfo moveInfo(const QString &key) const;
    bool contains(const QString &key) const;
    // Whether a move of the key to that save path is under way.
    bool movingTo(const QString &key, const QString &toSavePath) const;
    int count() const;

    // The library reports a move done or failed.
    void moved(const libtorrent::torrent_handle &handle);
    void moveFailed(const libtorrent::torrent_handle &handle);

signals:
    void moveFinished(QString key, bool success);

public slots:
    void update();

private:
    struct Move
    {
        MoveInfo info;
        libtorrent::torrent_handle handle;
        QString fromSavePath;
        QString toSavePath;
        // The torrent's files, relative to its save path.
        QStringList files;
    };

    static qint64 sizeOf(const QString &savePath, const QStringList &files);
    bool arrived(const Move &move) const;
    QString keyOf(const libtorrent::torrent_handle &handle) const;
    void finish(const QString &lowerKey, bool success);

    QHash<QString, Move> moves_;
};
