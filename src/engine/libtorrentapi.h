#pragma once

// The transfer engine: one libtorrent session behind ISync. It lives on the
// worker thread and keeps one record per folder (folder.h), filled from the
// library's state updates once a tick; the folder queries read the record
// and never wait for the library. The table of records belongs to the worker
// thread: queries from another thread read the answers it publishes after
// each tick and each control call, and control calls from another thread are
// carried over to the worker thread.

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/fwd.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/sha1_hash.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <QDir>
#include <QElapsedTimer>
#include <QFileSystemWatcher>
#include <QHash>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include "engine/folder.h"
#include "engine/isync.h"

class AlertHandler;
class DeltaManager;
class QNetworkAccessManager;
class QTimer;
class StorageMoveManager;
class StoredFileWriter;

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
    quint64 folderRevision(const QString &key) override;
    quint64 revision() override { return changes_.load(); }
    bool removeFolderNow(const QString &key) override;
    bool folderErrorPermanent(const QString &key) override;
    FolderTransfer folderTransfer(const QString &key) override;
    QStringList takeMoveLeftovers() override;
    QStringList folderKeysAt(const QString &path) override;

    // The running session's settings (an empty pack without a session); for tests.
    libtorrent::settings_pack sessionSettings() const;
    // Whether the folder's torrent is left to the library's queue; for tests.
    bool folderAutoManaged(const QString &key);
    // Whether the engine holds anything at all for the key, stored files
    // included; for tests.
    bool knowsFolder(const QString &key);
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
    // Tests and benchmarks only: how many forced checks of large mods run at
    // once (normally 4; 0 restores it, a negative value lifts the bound) and
    // from which size a mod is large (normally 256 MiB; 0 restores it). They
    // apply from the next check on.
    static void setLargeCheckLimitForTests(int limit, qint64 largeBytes = 0);
    // How many new torrents may be starting at once (0: the default).
    static void setStartLimitForTests(int maxStarting);
    // Benchmarks only: the period of the engine's tick (normally a second;
    // <= 0 restores it), so a timing is not rounded up to whole ticks. It
    // applies to engines started afterwards.
    static void setTickIntervalForTests(int intervalMs);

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
    // What the queries of other threads read: the answers of every folder as
    // the worker thread last published them.
    struct Published
    {
        FolderAnswers answers;
        quint64 revision = 0;
        bool listed = false; // one of folderKeys()
        bool autoManaged = false;
        // Not part of the answers: a peer coming or going is no news to a
        // mod's status, so it changes without a new revision.
        FolderTransfer transfer;
    };

    // Session (libtorrentapi_session.cpp)
    void startUp();
    void connectAlertHandler();
    bool createSession();
    void limitLocalPeers();
    bool loadLtSettings(libtorrent::session_params &params);
    void applySessionSettings(libtorrent::settings_pack &pack) const;
    static QString portSetting();
    static void applyQueueSettings(libtorrent::settings_pack &pack);
    QString listenInterfaces(const QString &port) const;
    void saveSettings();
    void checkListenPort(int port);

    // Records (libtorrentapi.cpp)
    Folder *folder(const QString &key) const;
    Folder &folderFor(const QString &key);
    Folder *folderOf(const libtorrent::torrent_handle &handle) const;
    Folder *folderOfHash(const libtorrent::info_hash_t &hashes) const;
    void eraseFolder(const QString &lowerKey);
    void bindHash(Folder &folder, const libtorrent::info_hash_t &hashes);
    void unbindHash(Folder &folder);
    // The folder's torrent, or the patches torrent for a key the delta
    // manager handles; an invalid handle (logged unless log is false) when
    // there is none.
    libtorrent::torrent_handle getHandle(const QString &key, bool log = true);
    QString getHashString(const libtorrent::torrent_handle &handle);
    // The answers for the key: derived from the record on the worker thread
    // (and published when they changed), the published ones elsewhere.
    FolderAnswers answersFor(const QString &key);
    FolderAnswers deriveAnswers(const QString &lowerKey, const Folder *folder) const;
    // The folder's path of its answers, derived alone.
    QString derivePath(const QString &lowerKey, const Folder *folder) const;
    static FolderTransfer deriveTransfer(const Folder *folder);
    void publish(const QString &lowerKey);
    void publishChanged();
    // Reads the folder's status from the library at once: after a control
    // call the caller's next query must see what it did.
    void refresh(Folder &folder);
    libtorrent::add_torrent_params defaultParams() const;
    QString saveDir(bool create, bool *readable = nullptr) const;

    // Alerts (libtorrentapi_alerts.cpp)
    void dispatchAlerts(std::vector<libtorrent::alert *> &alerts);
    void takeStateUpdate(const std::vector<libtorrent::torrent_status> &statuses);
    void torrentAdded(const libtorrent::add_torrent_alert *alert);
    void torrentRemoved(const libtorrent::info_hash_t &hashes);
    void torrentChecked(const libtorrent::torrent_handle &handle);
    void updateRates(const libtorrent::session_stats_alert *alert);
    void torrentFinished(const libtorrent::torrent_handle &handle);
    void metadataReceived(const libtorrent::torrent_handle &handle);
    void fileError(const libtorrent::torrent_handle &handle, const QString &reason,
                   const QString &file);
    // Something resume data holds changed (a file renamed, stored resume
    // data turned down): it is saved again.
    void resumeDataChanged(const libtorrent::torrent_handle &handle);
    void askForPeersAfterRecheck(Folder &folder);
    // A tracker's answer to an announce: empty when it took it, else why not.
    void trackerAnswered(const libtorrent::torrent_handle &handle, const QString &tracker,
                         const QString &endpoint, const QString &refusal, bool byTracker,
                         int peers);

    // Folder watch (libtorrentapi_watch.cpp)
    void watchForChanges(const QString &folder);
    void watchDownloadFolder();
    void watchFinishedFolders();
    void stopForLostFolder(const QString &folder, const QString &reason);

    // Adding and removing (libtorrentapi_folders.cpp)
    bool addFolderInternal(const QString &key, const QString &modName, bool patchingAllowed);
    void startTorrent(Folder &folder);
    libtorrent::torrent_handle addFolderGeneric(const QString &key);
    bool addFolderGenericAsync(Folder &folder, const QString &key);
    libtorrent::torrent_handle addFolderFromParams(const QString &key);
    libtorrent::torrent_handle addTorrentNow(libtorrent::add_torrent_params params);
    bool addAsync(Folder &folder, libtorrent::add_torrent_params params, bool paused);
    void handToLibrary(Folder &folder, libtorrent::add_torrent_params params, bool downloads);
    bool mayStartNow();
    // A record changed: its answers are published at the end of the tick.
    void markChanged(const QString &lowerKey)
    {
        changed_.insert(lowerKey);
        pathsStale_.insert(lowerKey);
    }
    void indexPath(const QString &lowerKey);
    static int connectionLimit();
    void startWaitingAdds();
    QString claimedBy(const Folder &folder, const libtorrent::info_hash_t &hashes) const;
    void queueFetch(Folder &folder);
    void startFetches();
    void fetchFinished(const QString &lowerKey, const libtorrent::add_torrent_params &params,
                       const QString &error);
    void cancelFetch(Folder &folder);
    void scheduleRetry(const QString &lowerKey);
    static bool isUrl(const QString &key);
    static bool isMagnet(const QString &key);
    bool waitForRemoval(const libtorrent::info_hash_t &hashes);

    // Control (libtorrentapi_control.cpp)
    // Pauses the torrent out of queue management, or resumes it into the
    // queue (in mirror mode out of it).
    void applyPause(Folder &folder, bool paused);
    void movePatchesTorrent(const QString &to);
    void startMove(Folder &folder, const QString &to);
    void storageMoveFinished(const QString &key, bool success, const QStringList &leftovers);

    // Stored files (libtorrentapi_storedfiles.cpp)
    void cleanUnusedFoldersNow(const QSet<QString> &keys);
    void loadTorrentFiles(const QDir &dir);
    std::shared_ptr<libtorrent::torrent_info> loadFromFile(const QString &path);
    bool saveTorrentFile(const libtorrent::torrent_handle &handle);
    void generateResumeData();
    // Resume data while running: requested on a timer for the torrents
    // whose stored resume data no longer holds what they have, and for a
    // torrent that has just finished; each answer is written when its alert
    // comes in, on the writer's thread, so nothing waits for it.
    void saveChangedResumeData();
    // Resume data of the torrents that finished since the last tick, for
    // those whose stored resume data does not hold the finish; readNow asks
    // the library for their status first instead of waiting for an update.
    void saveFinishedResumeData(bool readNow = false);
    // Starts a forced check of the folder's torrent, or leaves it waiting
    // while the most large checks run; startWaitingRechecks starts those
    // that waited as the running ones end.
    void forceRecheck(Folder &folder, const libtorrent::torrent_handle &handle);
    void startWaitingRechecks();
    bool largeCheck(const Folder &folder) const;
    bool resumeDataOutdated(const Folder &folder) const;
    bool requestResumeData(Folder &folder);
    void storeResumeData(const libtorrent::torrent_handle &handle,
                         const libtorrent::add_torrent_params &params, const QString &name);
    void resumeDataFailed(const libtorrent::torrent_handle &handle, const QString &message);
    // Writes the .torrent and .link files of a torrent whose metadata has
    // just become known, so a restart after a crash finds them.
    void storeTorrentFiles(Folder &folder);
    // The key under which the engine holds the torrent (the patches torrent's
    // key for it); empty for a torrent it no longer holds.
    QString keyOf(const libtorrent::torrent_handle &handle) const;
    QString linkOf(const Folder &folder) const;
    void removeStoredFiles(const QString &hash);

    // Delta updates (libtorrentapi_delta.cpp). Without a manager the delta
    // side of the queries gives the neutral answers.
    bool deltaHandles(const QString &key) const;
    libtorrent::torrent_handle deltaHandle(const QString &key) const;
    Folder *patchesFolder() const;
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
    void pauseDeltaHandled(Folder &folder, bool paused);
    void takeBackFromDelta(const QString &key, const QString &modName, bool patchingAllowed);
    // The delta side of removeFolderSlot: true when the key is the delta
    // manager's (a mod it patches, or the patches torrent), with the result
    // of the removal in removed.
    bool removeDeltaKey(const QString &key, bool &removed);

    template <typename T, typename F> T onWorkerThread(F &&call, T neutral, int waitMs = 30000);
    template <typename F> bool queueOnWorker(F &&call);
    // Whether a query from another thread has to wait for the worker thread:
    // a call queued before it has not run yet.
    bool queriesWait() const { return offWorkerThread() && queuedCalls_.load() > 0; }
    bool offWorkerThread() const;

    std::unique_ptr<libtorrent::session> session_;
    QTimer *alertTimer_ = nullptr;
    QTimer *resumeTimer_ = nullptr;
    // Resume-data requests whose alert has not come in yet.
    int resumeInFlight_ = 0;
    // Some record has finishedUnsaved set.
    bool finishedUnsaved_ = false;
    // Some record has recheckWaiting set.
    bool rechecksWaiting_ = false;
    // The port the session was told to listen on; -1 when not a number.
    int configuredPort_ = -1;

    // One record per folder, by lower-case key, and the key of every torrent
    // the session holds (or is adding) by its info-hash.
    std::map<QString, std::unique_ptr<Folder>> folders_;
    std::unordered_map<libtorrent::sha1_hash, QString> keysByHash_;
    // Keys whose record changed in this tick, published at its end.
    QSet<QString> changed_;
    // The folders by where they are, for folderKeysAt: each key's cleaned,
    // lower-case path as last indexed, and the keys changed since.
    QHash<QString, QString> indexedPaths_;
    QMultiHash<QString, QString> keysByPath_;
    QSet<QString> pathsStale_;
    bool pathsIndexed_ = false;
    // State updates asked for and received: a record read from the library
    // after the nth request is newer than the nth update.
    quint64 updatesPosted_ = 0;
    quint64 updatesReceived_ = 0;
    quint64 revisions_ = 0;
    // Moves on with every new revision of any key, after it is published.
    std::atomic<quint64> changes_{1};
    // Numbers the adds, so that the library's answer to an add finds the
    // record it was made for and not a later one of the same key.
    quint64 addTickets_ = 0;

    mutable QMutex publishedMutex_;
    QHash<QString, Published> published_;
    // Files moves left in old folders, not yet taken (publishedMutex_).
    QStringList moveLeftovers_;

    // .torrent downloads: waiting for a slot, and how many run.
    QStringList fetchQueue_;
    int fetchesRunning_ = 0;

    // New torrents waiting for their turn to start, in the order they came;
    // those started lately, with when; the starts that may be made now.
    QStringList startQueue_;
    std::vector<std::pair<QString, qint64>> starting_;
    QTimer *startTimer_ = nullptr;
    QElapsedTimer startClock_;
    qint64 sliceStartedMs_ = -1;
    double startTokens_ = 0.0;
    qint64 refilledMs_ = -1;

    // The mod download folder as last seen (path, and the root of the file
    // system it is on): a folder that goes away or is unmounted while
    // torrents download into it stops them, or libtorrent would create it
    // anew and write into whatever is left at that path.
    QString watchedFolder_;
    QString watchedRoot_;
    // Where the lost folder's file system was mounted, while it is lost: it
    // is back once the folder is there on that mount again.
    QString lostRoot_;
    // Finished mods are looked at a few at a time, from where the last tick
    // stopped; all of them on the tick after the system told of a change in
    // the mod download folder (watcherFolder_, while it is watched).
    QString finishedWatchCursor_;
    QFileSystemWatcher *folderWatcher_ = nullptr;
    QString watcherFolder_;
    bool folderChanged_ = false;

    // Info-hashes whose torrent-removed alert came in while a removal waited.
    QSet<QString> removedSeen_;
    int dispatching_ = 0;

    AlertHandler *alertHandler_ = nullptr;
    std::unique_ptr<StorageMoveManager> storageMoveManager_;
    std::unique_ptr<StoredFileWriter> writer_;
    DeltaManager *deltaManager_ = nullptr;
    // The patches torrent stays in the session when delta updates are switched
    // off; switching them on again takes it up instead of adding it twice.
    QString deltaTorrentKey_;
    QNetworkAccessManager *network_ = nullptr;
    QString deltaUpdatesKey_;
    QString settingsFile_;
    std::atomic<bool> ready_{false};
    std::atomic<int> queuedCalls_{0};
    bool shutDown_ = false;
    // Keys of a cleanUnusedFolders call that came before the start-up scan.
    std::optional<QSet<QString>> deferredCleanKeys_;

    std::atomic<int> downloadRate_{0};
    std::atomic<int> uploadRate_{0};
    qint64 lastRecv_ = -1;
    qint64 lastSent_ = -1;
    QElapsedTimer statsClock_;
    int recvIdx_ = -1;
    int sentIdx_ = -1;
};
