#pragma once

// Generated mod folders and v1-only torrents of them.
//
//   TorrentMaker::writeModFolder(root, "@Ace", {{"addons/a.pbo", 300000},
//                                                {"mod.cpp", 1200}}, 7);
//   QByteArray torrent = TorrentMaker::makeTorrent(root + "/@Ace", tracker.announceUrl());
//   tracker.allow(TorrentMaker::infoHashV1(torrent));
//
// File contents depend only on (seed, relative path, size), so two calls give
// byte-identical folders; different seeds give different info-hashes.

#include <QByteArray>
#include <QList>
#include <QString>

namespace TestSupport {

class TorrentMaker
{
public:
    TorrentMaker() = delete;

    struct File
    {
        QString relativePath; // below the mod folder, "/" separated
        qint64 size;
    };

    // Writes parentDir/modName/<files>; returns the mod folder's path.
    static QString writeModFolder(const QString &parentDir, const QString &modName,
                                  const QList<File> &files, quint32 seed);
    // The content writeModFolder gives one file.
    static QByteArray fileContent(const QString &relativePath, qint64 size, quint32 seed);

    // A bencoded v1-only torrent of the folder (its name becomes the torrent's
    // root folder), announcing to announceUrl. pieceSize 0 lets libtorrent choose.
    static QByteArray makeTorrent(const QString &folderPath, const QString &announceUrl,
                                  int pieceSize = 0);
    // 40 lower-case hex digits of the torrent's v1 info-hash; empty when it does not parse.
    static QString infoHashV1(const QByteArray &torrent);
    // The torrent's name (its root folder).
    static QString torrentName(const QByteArray &torrent);

    // True when both folders hold the same relative files with the same bytes.
    static bool sameContent(const QString &folderA, const QString &folderB);
};

} // namespace TestSupport
