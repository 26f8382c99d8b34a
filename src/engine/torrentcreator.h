#pragma once

// Makes the .torrent of one folder (a mod folder or the patches folder) on
// libtorrent's own creator: v1 only, the folder's name as its root, its
// files in a stable order without the hidden files and folders the delta
// hash leaves out, no creation date, so the same folder gives the same bytes
// on every run and every machine. Hashing runs on all cores.

#include <functional>

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

class TorrentCreator
{
public:
    TorrentCreator() = delete;

    struct Result
    {
        QString error; // empty when the torrent was made
        QByteArray torrent;
        QString infoHash; // the v1 info-hash, 40 lower-case hex digits
        qint64 totalSize = 0;
        int fileCount = 0;
        int pieceSize = 0;
        int pieceCount = 0;
        bool ok() const { return error.isEmpty(); }
    };
    // Called from the hashing threads' side with the pieces hashed so far.
    using Progress = std::function<void(int piecesDone, int pieceCount)>;

    // What an admin may choose beyond the trackers and web seeds; the
    // defaults give the bytes the creator has always given.
    struct Options
    {
        int pieceSize = 0; // bytes; 0: pieceSizeFor() the folder's size
        bool isPrivate = false;
        QString comment;
        QString source; // the info dictionary's "source", which changes the info-hash
    };

    static constexpr int kMinimumPieceSize = 16 * 1024;
    static constexpr int kMaximumPieceSize = 16 * 1024 * 1024;
    static constexpr int kMostPieces = 2000;

    // A power of two from 16 KiB to 16 MiB that gives at most 2000 pieces
    // where it can, and so between 1000 and 2000 for any folder that needs
    // more than the smallest pieces.
    static int pieceSizeFor(qint64 totalSize);

    // Whether a piece size (bytes) can be chosen: a power of two from 16 KiB
    // to 16 MiB.
    static bool usablePieceSize(qint64 bytes);

    // The files that go into the folder's torrent, relative to it with "/",
    // in the torrent's order. A name that is not valid UTF-8, or a link that
    // leads outside the folder, is an error naming it (empty list).
    static QStringList files(const QString &folder, QString *error = nullptr);

    static Result create(const QString &folder, const QStringList &trackers,
                         const QStringList &webSeeds, const Progress &progress = Progress());
    static Result create(const QString &folder, const QStringList &trackers,
                         const QStringList &webSeeds, const Options &options,
                         const Progress &progress = Progress());

    // What a player holding the content of one torrent of a folder finds
    // changed in the folder's current torrent, files by path relative to the
    // folder. The previous content is known only by its piece hashes: a file
    // of the same path and size is unchanged when the previous torrent's
    // pieces over it hash the same on the folder's current bytes, changed
    // when its size differs or a piece within it hashes differently, and
    // unsure otherwise (its bytes share a piece with a file that changed or
    // went). downloadBytes: the current torrent's pieces a player lacks.
    struct Difference
    {
        QString error; // empty when both torrents parse
        QStringList added;
        QStringList changed;
        QStringList unsure;
        QStringList removed;
        QHash<QString, qint64> sizes; // of the added files
        qint64 downloadBytes = 0;
    };
    static Difference difference(const QByteArray &previous, const QByteArray &current,
                                 const QString &folder);

    // The text every torrent names as its creator.
    static QString creator();
};
