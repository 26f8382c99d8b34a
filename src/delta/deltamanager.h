#pragma once

// Joins the transfer engine to the patcher: for each mod the engine hands
// over it works out the patch chain, downloads only those archives of the
// patches torrent, queues the mod for the patcher once they are complete and
// reports progress until the mod is patched (or could not be). Lives on the
// engine's worker thread; the patcher has a thread of its own.

#include <memory>

#include <libtorrent/torrent_handle.hpp>

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

class DeltaDownloader;
class DeltaPatcher;
class QTimer;

class DeltaManager : public QObject
{
    Q_OBJECT

public:
    DeltaManager(const lt::torrent_handle &patchesTorrent, QObject *parent = nullptr);
    ~DeltaManager() override;

    // Whether a chain leads from the mod folder's present state to the
    // newest version (the folder is read anew).
    bool hasPatches(const QString &modName);
    // Takes the mod over; false when no patches apply.
    bool patch(const QString &modName, const QString &key);
    // Gives the key up: its patch job is dropped (a running one ends at once)
    // and its archives are no longer downloaded; the patches torrent keeps
    // serving the other mods. Nothing is reported for it. False when the key
    // was not in delta patching.
    bool dropKey(const QString &key);

    bool containsKey(const QString &key) const;
    QString modNameForKey(const QString &key) const;
    // Key -> mod name of every mod in delta patching.
    QHash<QString, QString> modKeys() const { return modKeys_; }
    lt::torrent_handle patchesTorrent() const { return patchesTorrent_; }

    // While the archives download: their bytes. While the patcher works on
    // the mod: the content bytes of the whole chain, and those processed.
    qint64 totalWanted(const QString &key);
    qint64 totalWantedDone(const QString &key);

    bool downloadingPatches(const QString &key);
    bool waitingForPatcher(const QString &key);
    bool extractingPatch(const QString &key);
    bool patchingMod(const QString &key);
    bool patchesTorrentChecking() const;

    // Absolute paths of the patches torrent's files, upper-cased.
    QSet<QString> torrentFilesUpper() const;
    // Removes the archives of the patches folder that the torrent does not
    // list (a newer patches torrent dropped them).
    void deleteExtraFiles();

    DeltaPatcher *patcher() const { return patcher_.get(); }
    DeltaDownloader *downloader() const { return downloader_.get(); }

Q_SIGNALS:
    void patched(QString key, QString modName, bool success);

private Q_SLOTS:
    void handlePatched(QString modPath, bool success);
    void update();

private:
    // The key as stored in the table (keys compare ignoring letter case).
    QString storedKey(const QString &key) const;
    bool patcherWorksOn(const QString &modName) const;
    QString modPath(const QString &modName) const;
    void lastKeyHandled();

    std::unique_ptr<DeltaDownloader> downloader_;
    std::unique_ptr<DeltaPatcher> patcher_;
    QHash<QString, QString> modKeys_;
    QSet<QString> pendingMods_;
    // By lower-cased mod name: jobs handed to the patcher whose result has
    // not arrived, and how many of those results belong to a dropped key.
    QHash<QString, int> dispatched_;
    QHash<QString, int> ignoredResults_;
    lt::torrent_handle patchesTorrent_;
    QTimer *timer_ = nullptr;
};
