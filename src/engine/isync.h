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
#include <QDir>
#include <QSet>
#include <QString>
#include <QStringList>

#include "common/enginesettings.h"

// How a folder's transfer goes: what the peers panel of the window and the
// status of a server's sync show beside the folder's status. It changes with
// every tick, so it is no part of folderRevision().
struct FolderTransfer
{
    int peers = -1; // connected peers, seeds among them; -1: no torrent yet
    int seeds = -1;
    int downloadRate = 0; // payload bytes per second
    int uploadRate = 0;
    // The trackers' last answer when they refused the torrent or failed
    // ("Requested download is not authorized for use with this tracker.");
    // empty before the first answer and once an announce succeeds.
    QString trackerError;
    int webSeeds = 0; // web servers the torrent knows for its files
    // The last answer of any of its trackers ("12 peers at 14:02:07", or
    // "error: " and why), for the peers tool tip; empty before the first.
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
    // The folder's error is one that trying again does not mend: its
    // .torrent answers a 4xx status or is no torrent, or it has no key.
    // Transient faults (a refused connection, a 5xx status, no peers) are not.
    virtual bool folderErrorPermanent(const QString &key) = 0;     // 39
    virtual FolderTransfer folderTransfer(const QString &key) = 0; // 40
    // The files that moves of mod folders left in the old folders since the
    // last call (full paths): they are not a torrent's, the player's own,
    // and the engine never deletes them. Any thread.
    virtual QStringList takeMoveLeftovers() = 0; // 41
    // The keys of the folders (those folderKeys() lists) that are the folder
    // at path, compared cleaned, with forward slashes and in any letter case.
    virtual QStringList folderKeysAt(const QString &path) // 42
    {
        const QString wanted = comparableFolderPath(path);
        QStringList keys;
        for (const QString &key : folderKeys()) {
            if (comparableFolderPath(folderPath(key)) == wanted)
                keys << key;
        }
        return keys;
    }

    // A number that changes whenever an answer of the folder queries may
    // have changed for any key, at most a tick after the change; 0 where the
    // engine keeps none. A caller that saw the same number a tick ago needs
    // to ask nothing of any folder. Any thread.
    virtual quint64 revision() { return 0; } // 43

    static QString comparableFolderPath(const QString &path)
    {
        return QDir::cleanPath(QDir::fromNativeSeparators(path)).toLower();
    }
};

// Lets qobject_cast find an ISync in a QObject whose class lists it in Q_INTERFACES. The macro has
// to stand after the class and outside any namespace.
Q_DECLARE_INTERFACE(ISync, "ISync")
