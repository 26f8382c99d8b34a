#pragma once

// The transfer engine: one libtorrent session behind ISync. It lives on the
// worker thread; its tables (torrents, pending parameters, stored hashes,
// .torrent downloads) are only touched there. Calls that arrive on another
// thread are carried over to the worker thread and wait for the answer.

#include <atomic>
#include <memory>
#include <optional>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/fwd.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include "engine/isync.h"

class AlertHandler;
class DeltaManager;
class QNetworkAccessManager;
class QTimer;
class StorageMoveManager;
class TorrentDownload;

class LibTorrentApi : public QObject, public ISync
{
    Q_OBJECT
    Q_INTERFACES(ISync)

public:
    explicit LibTorrentApi(const QString &deltaUpdatesKey = QString());
    ~LibTorrentApi() override;

    void setDeltaUpdatesKey(const QString &key) override;
    QString deltaUpdatesKey() override;
    bool disableDeltaUpdates() override;
    void enableDeltaUpdates() override;
    void checkFolder(const QString &key) override;
    QStringList folderKeys() override;
    bool folderNoPeers(const QString &key) override;
    bool folderMovingFiles(const QString &key) override;
    bool folderReady(const QString &key) override;
    bool folderQueued(const QString &key) override;
    bool folderChecking(const QString &key) override;
    bool folderDownloading(const QString &key) override;
    void moveFolder(const QString &key, const QString &path) override;
    void setFolderPaused(const QString &key, bool paused) override;
    int folderEta(const QString &key) override;
    bool folderPatching(const QString &key) override;
    bool folderDownloadingPatches(const QString &key) override;
    bool folderExtractingPatch(const QString &key) override;
    bool removeFolder(const QString &key) override;
    QSet<QString> folderFilesUpper(const QString &key) override;
    bool folderExists(const QString &key) override;
    bool folderPaused(const QString &key) override;
    QString folderError(const QString &key) override;
    QString folderPath(const QString &key) override;
    int downloadRate() override;
    int uploadRate() override;
    void setMaxUpload(int limit) override;
    void setMaxDownload(int limit) override;
    bool ready() override;
    void setPort(int port) override;
    bool addFolder(const QString &key, const QString &name) override;
    void forceStartFolder(const QString &key) override;
    qint64 folderTotalWanted(const QString &key) override;
    qint64 folderTotalWantedDone(const QString &key) override;
    void cleanUnusedFolders(const QSet<QString> &keys) override;
    bool folderCheckingPatches(const QString &key) override;

    // The running session's settings (an empty pack without a session); for tests.
    libtorrent::settings_pack sessionSettings() const;
    // Whether the folder's torrent is left to the library's queue; for tests.
    bool folderAutoManaged(const QString &key);
    // Payload bytes the torrents now in the session received since each was
    // added (0 without a session); for benchmarks.
    qint64 receivedPayloadBytes() const;

    // Tests only: the first retry delay after a failed .torrent download
    // (normally 30 s, doubling up to 5 minutes) and the download's time limit
    // (normally 30 s). Values <= 0 restore the defaults.
    static void setTorrentFetchTimingForTests(int firstRetryDelayMs, int timeoutMs);
    // Tests only: the period of the resume-data save while running (normally
    // 5 minutes). Values <= 0 restore the default; it applies to engines
    // started afterwards.
    static void setResumeSaveIntervalForTests(int intervalMs);

signals:
    void initCompleted();
    void shutdownCompleted();

public slots:
    void init();
    void initDelta();
    void shutdown();
    void handleAlerts();
    void handlePatched(QString key, QString modName, bool success);
    bool removeFolderSlot(QString key);
    void setMaxUploadSlot(int limit);
    void setMaxDownloadSlot(int limit);
    void setPortSlot(int port);
    void enableDeltaUpdatesSlot();

private:
    // A .torrent download the engine runs for a key (libtorrent 2.0 no longer
    // fetches them): the key is a known folder in the fetching-metadata state
    // until the torrent is added, or a failed one waiting for its retry.
    struct TorrentFetch
    {
        QString url; // the key as the caller spelled it
        TorrentDownload *download = nullptr;
        QTimer *retryTimer = nullptr;
        int nextRetryMs = 0;
        QString error;
        bool paused = false;
        bool retries = true;
    };

    void startUp();
    void connectAlertHandler();
    void dispatchAlert(libtorrent::alert *alert);
    void checkListenPort(int port);
    void watchDownloadFolder();
    void watchFinishedFolders();
    void stopForLostFolder(const QString &folder, const QString &reason);
    bool createSession();
    bool loadLtSettings(libtorrent::session_params &params);
    void applySessionSettings(libtorrent::settings_pack &pack) const;
    static QString portSetting();
    static void applyQueueSettings(libtorrent::settings_pack &pack);
    QString listenInterfaces(const QString &port) const;
    void saveSettings();
    void updateRates(const libtorrent::session_stats_alert *alert);
    void askForPeersAfterRecheck(libtorrent::torrent_handle handle);

    libtorrent::torrent_handle getHandle(const QString &key, bool log = true);
    bool statusOf(const QString &key, libtorrent::torrent_status &status, bool log = true);
    bool stoppedByError(const QString &key, const libtorrent::torrent_status &status) const;
    QString getHashString(const libtorrent::torrent_handle &handle);
    libtorrent::add_torrent_params defaultParams() const;
    QString saveDir(bool create, bool *readable = nullptr) const;

    bool addFolderInternal(const QString &key, const QString &modName, bool patchingAllowed);
    void startTorrent(libtorrent::torrent_handle handle);
    libtorrent::torrent_handle addFolderGeneric(const QString &key);
    libtorrent::torrent_handle addFolderGenericAsync(const QString &key);
    libtorrent::torrent_handle addFolderFromParams(const QString &key);
    libtorrent::torrent_handle addTorrentParams(const QString &key,
                                                libtorrent::add_torrent_params params);

    bool addStoredAsync(const QString &key);
    libtorrent::torrent_handle takeAdded(const QString &lowerKey);
    void takeAllAdded();
    const libtorrent::add_torrent_params *addingFor(const QString &key) const;

    void startFetch(const QString &lowerKey);
    void fetchFinished(const QString &lowerKey, const libtorrent::add_torrent_params &params,
                       const QString &error);
    void cancelFetch(const QString &lowerKey);
    const TorrentFetch *fetchFor(const QString &key) const;
    static bool isUrl(const QString &key);
    static bool isMagnet(const QString &key);

    void cleanUnusedFoldersNow(const QSet<QString> &keys);
    void movePatchesTorrent(const QString &to);
    void startMove(const QString &key, const libtorrent::torrent_handle &handle, const QString &to);
    void storageMoveFinished(const QString &key, bool success);
    void scheduleRetry(const QString &lowerKey);

    void loadTorrentFiles(const QDir &dir);
    std::shared_ptr<libtorrent::torrent_info> loadFromFile(const QString &path);
    bool saveTorrentFile(const libtorrent::torrent_handle &handle);
    void generateResumeData();
    // Resume data while running: requested for the torrents whose state
    // changed (on a timer) and for a torrent that has just finished; each
    // answer is written when its alert comes in, so nothing waits for it.
    void saveChangedResumeData();
    bool requestResumeData(const libtorrent::torrent_handle &handle, bool onlyIfModified);
    void storeResumeData(const libtorrent::torrent_handle &handle,
                         const libtorrent::add_torrent_params &params, const QString &name);
    void resumeDataFailed(const libtorrent::torrent_handle &handle, const QString &message);
    // Writes the .torrent and .link files of a torrent whose metadata has
    // just become known, so a restart after a crash finds them.
    void storeTorrentFiles(const libtorrent::torrent_handle &handle);
    void torrentFinished(const libtorrent::torrent_handle &handle);
    void fileError(const libtorrent::torrent_handle &handle, const QString &reason,
                   const QString &file);
    // The key under which the engine holds the torrent (the patches torrent's
    // key for it); empty for a torrent it no longer holds.
    QString keyOf(const libtorrent::torrent_handle &handle) const;
    void removeStoredFiles(const QString &hash);

    // The delta manager's side of the folder queries; without a manager they
    // give the neutral answers.
    bool deltaHandles(const QString &key) const;
    libtorrent::torrent_handle deltaHandle(const QString &key) const;
    QStringList deltaKeys() const;
    QString deltaModName(const QString &key) const;
    bool deltaTakesOver(const QString &key, const QString &modName);
    enum class DeltaState
    {
        Queued,
        DownloadingPatches,
        ExtractingPatch,
        Patching
    };
    bool deltaState(DeltaState which, const QString &key) const;
    qint64 deltaTotal(const QString &key, bool done) const;
    void saveDeltaTorrent();
    bool createDeltaManager(const libtorrent::torrent_handle &handle, const QString &key);
    bool disableDeltaUpdatesNoTorrents();
    void pauseDeltaHandled(const QString &key, bool paused);
    void takeBackFromDelta(const QString &key, const QString &modName, bool patchingAllowed);
    // The delta side of removeFolderSlot: true when the key is the delta
    // manager's (a mod it patches, or the patches torrent), with the result
    // of the removal in removed.
    bool removeDeltaKey(const QString &key, bool &removed);

    template <typename T, typename F> T onWorkerThread(F &&call, T neutral, int waitMs = 30000);
    bool offWorkerThread() const;

    std::unique_ptr<libtorrent::session> session_;
    QTimer *alertTimer_ = nullptr;
    QTimer *resumeTimer_ = nullptr;
    // Resume-data requests whose alert has not come in yet.
    int resumeInFlight_ = 0;
    // The port the session was told to listen on; -1 when not a number.
    int configuredPort_ = -1;
    // The first file error of a torrent that stopped on one (key, lower
    // case): the torrent itself then reports only what ended it, which for a
    // full disk is not the reason.
    QHash<QString, QString> fileErrors_;
    // The mod download folder as last seen (path, and the root of the file
    // system it is on): a folder that goes away or is unmounted while
    // torrents download into it stops them, or libtorrent would create it
    // anew and write into whatever is left at that path.
    QString watchedFolder_;
    QString watchedRoot_;
    // Keys of torrents stopped because their folder went away; they stay
    // stopped until a recheck.
    QSet<QString> folderLost_;
    // Where the lost folder's file system was mounted, while it is lost: it
    // is back once the folder is there on that mount again.
    QString lostRoot_;
    // Finished mods are looked at a few at a time, from where the last tick
    // stopped, each by the folder it was last seen in (key, lower case); a
    // mod whose folder vanished is rechecked once, until its folder is back
    // or it is seen unfinished.
    int finishedWatchCursor_ = 0;
    QHash<QString, QString> modFolders_;
    QSet<QString> rechecksForMissingFolder_;
    AlertHandler *alertHandler_ = nullptr;
    std::unique_ptr<StorageMoveManager> storageMoveManager_;
    DeltaManager *deltaManager_ = nullptr;
    // The patches torrent stays in the session when delta updates are switched
    // off; switching them on again takes it up instead of adding it twice.
    libtorrent::torrent_handle deltaTorrent_;
    QString deltaTorrentKey_;
    // Keys (lower case) of mods stopped while they were being patched: their
    // torrents come back paused.
    QSet<QString> deltaPaused_;
    QNetworkAccessManager *network_ = nullptr;
    QString deltaUpdatesKey_;
    QString settingsFile_;
    std::atomic<bool> ready_{false};
    bool shutDown_ = false;

    QHash<QString, libtorrent::torrent_handle> torrents_;
    QHash<QString, libtorrent::add_torrent_params> pendingParams_;
    QHash<QString, QString> storedHashes_;
    QHash<QString, TorrentFetch> fetches_;
    // Folders added from their stored files whose torrent the library has not
    // handed back yet (the add runs on its own thread, so that a restart on
    // many mods adds them in one batch). Meanwhile they answer as a torrent
    // checking its resume data.
    struct StoredAdd
    {
        libtorrent::add_torrent_params params;
        bool paused = false;
    };
    QHash<QString, StoredAdd> adding_;
    bool takeAddedQueued_ = false;
    // Info-hashes of torrents whose forced recheck has not ended yet.
    QSet<QString> rechecks_;
    // Keys of a cleanUnusedFolders call that came before the start-up scan.
    std::optional<QSet<QString>> deferredCleanKeys_;
    // Resume data of this shutdown by info-hash, to regenerate .torrent files
    // with everything the torrent had.
    QHash<QString, libtorrent::add_torrent_params> savedParams_;

    std::atomic<int> downloadRate_{0};
    std::atomic<int> uploadRate_{0};
    qint64 lastRecv_ = -1;
    qint64 lastSent_ = -1;
    QElapsedTimer statsClock_;
    int recvIdx_ = -1;
    int sentIdx_ = -1;
};
