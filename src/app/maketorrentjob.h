#pragma once

// The community admin's --make-torrent: the .torrent of one folder, written
// atomically, with hashing progress on standard output.

#include <QString>
#include <QStringList>

#include "engine/torrentcreator.h"

struct MakeTorrentOptions
{
    QString folder;
    QStringList trackers;
    QStringList webSeeds;
    QString output;
    TorrentCreator::Options torrent;
};

class MakeTorrentJob
{
public:
    MakeTorrentJob() = delete;

    static int run(const MakeTorrentOptions &options);
};
