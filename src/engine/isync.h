#pragma once

// The transfer engine as the rest of the program sees it. A folder is one
// torrent, known by its key (the URL of its .torrent file). The setters
// marked "queued" never do their work on the caller's thread. The five
// operations the settings model uses are those of IEngineSettings.
//
// The folder queries answer from what the engine last heard from its
// torrents, at most one tick old; right after a control call on a folder
// (pause, resume, recheck, add, move) they answer what the call did.

#include <QtPlugin>
#include <QSet>
#include <QString>
#include <QStringList>

#include "common/enginesettings.h"

// Whom a folder's torrent is in touch with, for a mod's "Peers" tool tip.
struct FolderPeers
{
    // The torrent runs in the library; the rest is neutral otherwise.
    bool known = false;
    int peers = 0;    // connected, seeds included
    int seeds = 0;    // of them, those with every piece
    int webSeeds = 0; // web servers the torrent knows for its files
    // The tracker's last answer ("12 peers at 14:02:07", or its error);
    // empty before the first.
    QString trackerAnswer;
};

class ISync : public virtual IEngineSettings
{
public:
    virtual ~ISync() = default;

    virtual void setDeltaUpdatesKey(const QString &key) = 0;              // 1
    virtual QString deltaUpdatesKey() = 0;                                // 2
    virtual bool disableDeltaUpdates() = 0;                               // 3
    virtual void enableDeltaUpdates() = 0;                                // 4 queued
    virtual void checkFolder(const QString &key) = 0;                     // 5
    virtual QStringList folderKeys() = 0;                                 // 6
    virtual bool folderNoPeers(const QString &key) = 0;                   // 7
    virtual bool folderMovingFiles(const QString &key) = 0;               // 8
    virtual bool folderReady(const QString &key) = 0;                     // 9
    virtual bool folderQueued(const QString &key) = 0;                    // 10
    virtual bool folderChecking(const QString &key) = 0;                  // 11
    virtual bool folderDownloading(const QString &key) = 0;               // 12
    virtual void moveFolder(const QString &key, const QString &path) = 0; // 13
    virtual void setFolderPaused(const QString &key, bool paused) = 0;    // 14
    virtual int folderEta(const QString &key) = 0;                        // 15
    virtual bool folderPatching(const QString &key) = 0;                  // 16
    virtual bool folderDownloadingPatches(const QString &key) = 0;        // 17
    virtual bool folderExtractingPatch(const QString &key) = 0;           // 18
    virtual bool removeFolder(const QString &key) = 0;                    // 19 queued
    virtual QSet<QString> folderFilesUpper(const QString &key) = 0;       // 20
    virtual bool folderExists(const QString &key) = 0;                    // 21
    virtual bool folderPaused(const QString &key) = 0;                    // 22
    virtual QString folderError(const QString &key) = 0;                  // 23
    virtual QString folderPath(const QString &key) = 0;                   // 24
    virtual int downloadRate() = 0;                                       // 25
    virtual int uploadRate() = 0;                                         // 26
    virtual void setMaxUpload(int limit) = 0;                             // 27 queued
    virtual void setMaxDownload(int limit) = 0;                           // 28 queued
    virtual bool ready() = 0;                                             // 29
    virtual void setPort(int port) = 0;                                   // 30 queued
    virtual bool addFolder(const QString &key, const QString &name) = 0;  // 31
    virtual void forceStartFolder(const QString &key) = 0;                // 32
    virtual qint64 folderTotalWanted(const QString &key) = 0;             // 33
    virtual qint64 folderTotalWantedDone(const QString &key) = 0;         // 34
    virtual void cleanUnusedFolders(const QSet<QString> &keys) = 0;       // 35
    virtual bool folderCheckingPatches(const QString &key) = 0;           // 36
    // A number that changes whenever an answer of the folder queries for the
    // key may have changed; a caller that saw the same number before may keep
    // what it read then.
    virtual quint64 folderRevision(const QString &key) = 0; // 37
    // removeFolder, but done before it returns when called on the engine's
    // own thread, so that an add right after it finds the folder gone.
    virtual bool removeFolderNow(const QString &key) = 0; // 38
    // The files that moves of mod folders left in the old folders since the
    // last call (full paths): they are not a torrent's, the player's own,
    // and the engine never deletes them. Any thread.
    virtual QStringList takeMoveLeftovers() = 0; // 39
    // Whom the folder's torrent is in touch with, as of the last tick. Any
    // thread.
    virtual FolderPeers folderPeers(const QString &key) = 0; // 40
};

Q_DECLARE_INTERFACE(ISync, "ISync")
