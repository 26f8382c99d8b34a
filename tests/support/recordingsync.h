#pragma once

// A stand-in for the transfer engine that records every call and answers
// what the test sets. Only for testing the model's and the settings' own
// decisions; capabilities are tested on the real engine.

#include <atomic>

#include <QHash>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include "engine/isync.h"

namespace TestSupport {

class RecordingSync : public QObject, public ISync
{
    Q_OBJECT
    Q_INTERFACES(ISync)

public:
    // What the engine answers for one key.
    struct Folder
    {
        bool exists = true;
        bool noPeers = false;
        bool movingFiles = false;
        bool ready = false;
        bool queued = false;
        bool checking = false;
        bool downloading = false;
        bool paused = false;
        bool patching = false;
        bool downloadingPatches = false;
        bool extractingPatch = false;
        bool checkingPatches = false;
        QString error;
        bool errorPermanent = false;
        QString path;
        qint64 totalWanted = -1;
        qint64 totalWantedDone = -1;
        QSet<QString> filesUpper;
        FolderTransfer transfer;
    };

    explicit RecordingSync(QObject *parent = nullptr);

    // Every call as "operation(arguments)", in order, e.g. "setMaxUpload(100)",
    // "addFolder(key,name)", "setFolderPaused(key,1)".
    QStringList calls() const;
    int count(const QString &operation) const; // calls whose text starts with operation + "("
    void clearCalls();

    // How many folder queries (folderExists, folderReady, ...) were answered;
    // folderRevision is not one of them.
    int queries() const;

    void setFolder(const QString &key, const Folder &folder);
    void forgetFolder(const QString &key);
    Folder folder(const QString &key) const;
    void setReady(bool ready);
    void setRates(int download, int upload);
    // When true, addFolder makes the key known (exists, downloading).
    bool addCreatesFolder = true;
    // When true, behaves as the real engine does with removals and adds:
    // removeFolder only queues the removal (it happens when this object's
    // thread next handles events, through removeFolderSlot), and addFolder of
    // a key that is still known changes nothing and returns false.
    bool engineOrdering = false;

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
    // Changes whenever the stand-in's folders change (set by the test, or by
    // the calls that change them).
    quint64 folderRevision(const QString &key) override;
    // Removes at once on this object's thread, through removeFolderSlot;
    // elsewhere as removeFolder.
    bool removeFolderNow(const QString &key) override;
    bool folderErrorPermanent(const QString &key) override;
    FolderTransfer folderTransfer(const QString &key) override;
    QStringList takeMoveLeftovers() override;
    // What takeMoveLeftovers() hands out next.
    void leaveAfterMove(const QStringList &files);

public Q_SLOTS:
    // The removal itself, recorded as "removeFolderSlot(key)".
    bool removeFolderSlot(QString key);

Q_SIGNALS:
    void initCompleted();
    void shutdownCompleted();

private:
    void record(const QString &call);
    Folder asked(const QString &key) const;

    mutable QMutex mutex_;
    QStringList calls_;
    QHash<QString, Folder> folders_;
    QString deltaKey_;
    quint64 revision_ = 1;
    mutable std::atomic<int> queries_{0};
    bool ready_ = true;
    int downloadRate_ = 0;
    int uploadRate_ = 0;
    QStringList leftovers_;
};

} // namespace TestSupport
