#pragma once

// The community admin's --publish: the torrent of every mod the
// repositories file lists, named after its content, and the file's keys and
// sizes updated to match, saved only when something changed.

#include <QString>
#include <QStringList>

#include "engine/torrentcreator.h"

struct PublishOptions
{
    QString repositoriesFile;
    QString mods;     // holds the mod folders
    QString torrents; // the .torrent files go here; served at baseUrl
    QString baseUrl;
    QStringList trackers;
    QStringList webSeeds;
    QString patches;   // empty: no patches torrent
    QString whitelist; // empty: none written; else the tracker's list of info-hashes
    QString signKey;   // empty: not signed; else the key file the file is signed with
    bool dryRun = false;
    bool strict = false; // the checks' warnings are errors
    TorrentCreator::Options torrent;
};

class PublishJob
{
public:
    PublishJob() = delete;

    static int run(const PublishOptions &options);

    // "<name>-<first 8 hex digits of the info-hash>.torrent": a player's
    // engine never fetches a key it knows again, so new content needs a new
    // name, and the same content keeps its name.
    static QString torrentFileName(const QString &name, const QString &infoHash);
};
