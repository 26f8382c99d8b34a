#pragma once

// Makes the .torrent of one folder (a mod folder or the patches folder) on
// libtorrent's own creator: v1 only, the folder's name as its root, its
// files in a stable order without the hidden files and folders the delta
// hash leaves out, no creation date, so the same folder gives the same bytes
// on every run and every machine. Hashing runs on all cores.

#include <functional>

#include <QByteArray>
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

    static constexpr int kMinimumPieceSize = 16 * 1024;
    static constexpr int kMaximumPieceSize = 16 * 1024 * 1024;
    static constexpr int kMostPieces = 2000;

    // A power of two from 16 KiB to 16 MiB that gives at most 2000 pieces
    // where it can, and so between 1000 and 2000 for any folder that needs
    // more than the smallest pieces.
    static int pieceSizeFor(qint64 totalSize);

    // The files that go into the folder's torrent, relative to it with "/",
    // in the torrent's order.
    static QStringList files(const QString &folder);

    static Result create(const QString &folder, const QStringList &trackers,
                         const QStringList &webSeeds, const Progress &progress = Progress());

    // The text every torrent names as its creator.
    static QString creator();
};
