#pragma once

#include <atomic>

#include <QElapsedTimer>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QString>

#include "common/imodfiles.h"
#include "model/imod.h"
#include "model/syncitem.h"
#include "model/transferrate.h"

class ISync;
class ModAdapter;
class QTimer;

// One mod folder, one torrent of the engine, shared by every repository that
// lists it. Lives on the worker thread: it decides from its adapters whether
// its transfer runs, polls the engine once a second for its status, and runs
// the completion work when a download has finished.
class Mod : public QObject, public SyncItem, public virtual IMod, public IModFiles
{
    Q_OBJECT

public:
    // key as the repositories file spells it: the engine fetches it that way,
    // while the lower-cased key is the mod's identity everywhere else.
    Mod(const QString &name, const QString &key, ISync *sync);
    ~Mod() override;

    QString key() const { return key_; }
    QString sourceKey() const { return sourceKey_; }
    ISync *sync() const { return sync_; }

    bool optional() override;
    bool ticked() override;
    void checkboxClicked() override;
    void check() override;
    QString progressStr() override;
    SyncProgress progress() override;
    QString timeLeftStr() override;
    QString trackerErrorStr() override;
    bool wanted() override;
    qint64 bytesLeft() override;
    qint64 downloadRate() override;
    bool pausedByUser() override { return pausedByUser_; }
    void setPausedByUser(bool paused) override;
    QString folder() override { return folderOnDisk(); }
    QString peersText() override;
    void processCompletion() override;
    void moveFiles() override;

    void appendModAdapter(ModAdapter *modAdapter);
    QList<ModAdapter *> modAdapters() const;
    void start();
    bool stop();
    void removeConflicting() const;
    void setProcessCompletion(bool completion);
    void deleteExtraFiles();
    void updateStatus();
    void stopUpdates();
    // Queues startUpdatesSlot on the mod's thread.
    void startUpdates();

    qint64 totalWanted() const { return totalWanted_; }
    qint64 totalWantedDone() const { return totalWantedDone_; }

public Q_SLOTS:
    void repositoryChanged();
    void removeModAdapter(ModAdapter *modAdapter);

private Q_SLOTS:
    void update();
    void init();
    void threadConstructor();
    void stopUpdatesSlot();
    void startUpdatesSlot();
    void moveFilesSlot();
    void checkboxClickedSlot();
    void pauseByUserSlot(bool paused);

private:
    void updateTicked();
    bool allRepositoriesInactive() const;
    bool processingPending() const;
    QString folderOnDisk() const;
    void updateRate();
    QObject *engineObject() const;

    const QString key_;
    const QString sourceKey_;
    ISync *const sync_;
    QTimer *updateTimer_ = nullptr;
    QList<ModAdapter *> adapters_;
    mutable QMutex adaptersMutex_;
    std::atomic<qint64> totalWanted_{-1};
    std::atomic<qint64> totalWantedDone_{-1};
    std::atomic<bool> ticked_{false};
    std::atomic<bool> pausedByUser_{false};
    // The rate is worked out on the mod's thread, in update(), and read on
    // the GUI thread.
    TransferRate rate_;
    QElapsedTimer rateClock_;
    std::atomic<qint64> downloadRate_{0};
    bool initialised_ = false; // worker thread only
    // What the last update saw (worker thread only).
    bool updated_ = false;
    quint64 lastRevision_ = 0;
    quint64 lastChanges_ = 0;
    bool lastRunning_ = false;
    QString lastStatus_;
};
