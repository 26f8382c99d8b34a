/*
 * Builds the sync model from the repositories document and keeps it current until teardown. Both
 * constructors read the document, queue the engine's start-up and end in build(), which publishes
 * the engine through the global pointers, fills repositories_ and starts two timers. The fast
 * timer refreshes statuses and the cached rates; the slow one may replace repositories_ through
 * updateRepositories(), which then announces the new list. The destructor undoes this in a fixed
 * order: timers, mods, engine, global pointers, settings.
 */
#include "model/treemodel.h"

#include <QMetaObject>
#include <QSet>

#include "common/globals.h"
#include "common/log.h"
#include "common/settingsmodel.h"
#include "engine/isync.h"
#include "engine/libtorrentapi.h"
#include "model/deletabledetector.h"
#include "model/destructionwaiter.h"
#include "model/mod.h"
#include "model/modadapter.h"
#include "model/repository.h"
#include "model/syncitem.h"
#include "common/gamecheck.h"
#include "platform/platform.h"

namespace {

QObject *asObject(ISync *engine)
{
    // A cross cast: ISync itself gives no way to QObject, so the concrete engine must derive from
    // both. The result is null for a null engine or one that is no QObject.
    return dynamic_cast<QObject *>(engine);
}

// Queues the engine's start-up: with delta updates when the document names a
// patches torrent and the user has delta patching on. Another engine (a
// test's stand-in) has no start-up of its own.
void queueStartUp(ISync *engine, const QString &deltaUpdates)
{
    auto *api = dynamic_cast<LibTorrentApi *>(engine);
    if (api == nullptr)
        return;
    // Queued, so the start-up runs from the event loop of the thread the engine lives on, and the
    // constructor goes on before it has happened.
    if (!deltaUpdates.isEmpty() && SettingsModel::deltaPatchingEnabled())
        QMetaObject::invokeMethod(api, &LibTorrentApi::initDelta, Qt::QueuedConnection);
    else
        QMetaObject::invokeMethod(api, &LibTorrentApi::init, Qt::QueuedConnection);
}

// A mod in one of these is in the middle of work that its completion step
// finishes (or is about to start it): a re-read now could pull the mod away
// under it. A mod in error, without peers, paused, finished or inactive waits
// for nothing, and a repaired document may be the very thing it needs.
bool postponesUpdate(const QString &modStatus)
{
    static const QSet<QString> busy = {
        SyncStatus::STARTING,         SyncStatus::CHECKING,         SyncStatus::DOWNLOADING,
        SyncStatus::QUEUED,           SyncStatus::MOVING_FILES,     SyncStatus::DOWNLOADING_PATCHES,
        SyncStatus::EXTRACTING_PATCH, SyncStatus::CHECKING_PATCHES, SyncStatus::PATCHING,
        SyncStatus::WAITING,
    };
    return busy.contains(modStatus);
}

} // namespace

TreeModel::TreeModel(QObject *parent) : QObject(parent)
{
    LOG_SIG;
    // The document is read before the engine exists because its deltaUpdates value is a
    // constructor argument of the engine.
    reader_.updateJson();
    const QString deltaUpdates =
        reader_.document().value(QStringLiteral("deltaUpdates")).toString();
    ISync *engine = new LibTorrentApi(deltaUpdates);
    queueStartUp(engine, deltaUpdates);
    build(engine);
}

TreeModel::TreeModel(QObject *parent, ISync *engine) : QObject(parent)
{
    LOG_SIG;
    reader_.updateJson();
    const QString deltaUpdates =
        reader_.document().value(QStringLiteral("deltaUpdates")).toString();
    // This engine already exists, so the key is handed over here, before the start-up that may
    // need it is queued.
    if (!deltaUpdates.isEmpty())
        engine->setDeltaUpdatesKey(deltaUpdates);
    queueStartUp(engine, deltaUpdates);
    build(engine);
}

void TreeModel::build(ISync *engine)
{
    engine_ = engine;
    globalSync = engine;
    globalEngineSettings = engine;
    // The provider captures this, so the destructor has to take it back before the model goes
    // away.
    Quorvel::setModListProvider([this] { return modObjects(); });

    if (engine_ != nullptr) {
        reader_.readJson(engine_, repositories_);
        QSet<QString> keys;
        // The keys of all repositories are joined before the clean-up: a set from one repository
        // alone would leave out the mods of the others.
        for (Repository *repository : qAsConst(repositories_))
            keys += repository->modKeys();
        engine_->cleanUnusedFolders(keys);
    }
    LOG << "readJson completed";

    updateTimer_.setInterval(1000);
    connect(&updateTimer_, &QTimer::timeout, this, &TreeModel::update);
    updateTimer_.start();
    repoUpdateTimer_.setInterval(30000);
    connect(&repoUpdateTimer_, &QTimer::timeout, this, &TreeModel::periodicRepoUpdate);
    repoUpdateTimer_.start();

    qRegisterMetaType<Repository *>("Repository*");
    qRegisterMetaType<QList<IRepository *>>("QList<IRepository*>");
}

TreeModel::~TreeModel()
{
    LOG_SIG;
    {
        // Needs the repositories and their mods, so it runs before anything is taken down.
        const DeletableDetector detector(SettingsModel::modDownloadPath(), repositories());
        Quorvel::printDeletables(detector);
    }
    updateTimer_.stop();
    repoUpdateTimer_.stop();
    stopUpdates();

    Quorvel::setModListProvider(nullptr);
    DestructionWaiter modWaiter;
    const QList<QObject *> mods = modObjects();
    // Each mod is watched before deleteModAdapters() below can set its destruction going.
    for (QObject *mod : mods)
        modWaiter.watch(mod);
    const QList<Repository *> repositories = repositories_;
    // Emptied first, so that repositories() and modObjects() no longer hand out adapters that are
    // being deleted; the loop works on the copy.
    repositories_.clear();
    for (Repository *repository : repositories)
        repository->deleteModAdapters();
    modWaiter.wait(-1);

    if (QObject *engine = asObject(engine_)) {
        DestructionWaiter engineWaiter;
        engineWaiter.watch(engine);
        // deleteLater() leaves the deletion to the engine's own thread, hence the wait. It comes
        // after the mods' wait, so the engine outlives them.
        engine->deleteLater();
        engineWaiter.wait(15);
    }
    // Cleared only while they still belong to this model's engine; only the address is compared,
    // as the object may be gone by now.
    if (globalSync == engine_) {
        globalSync = nullptr;
        globalEngineSettings = nullptr;
    }
    // What the mods and the engine changed on their way out is stored now.
    SettingsModel::flush();
}

QList<IRepository *> TreeModel::repositories() const
{
    QList<IRepository *> result;
    for (Repository *repository : repositories_)
        result.append(repository);
    return result;
}

QList<QObject *> TreeModel::modObjects() const
{
    QList<QObject *> mods;
    for (Repository *repository : repositories_) {
        for (ModAdapter *adapter : repository->modAdapters()) {
            // Adapters of several repositories can share one mod, which is listed once.
            if (!mods.contains(adapter->mod()))
                mods.append(adapter->mod());
        }
    }
    return mods;
}

void TreeModel::stopUpdates()
{
    for (Repository *repository : qAsConst(repositories_))
        repository->stopUpdates();
}

QString TreeModel::downloadStr()
{
    return SyncItem::rateText(downloadRate_);
}

QString TreeModel::uploadStr()
{
    return SyncItem::rateText(uploadRate_);
}

void TreeModel::updateSpeed()
{
    if (engine_ == nullptr)
        return;
    // Kept as members, so downloadStr() and uploadStr() only format the figures of the last tick.
    downloadRate_ = engine_->downloadRate();
    uploadRate_ = engine_->uploadRate();
}

void TreeModel::update()
{
    for (Repository *repository : qAsConst(repositories_))
        repository->updateStatus();
    updateSpeed();
}

void TreeModel::periodicRepoUpdate()
{
    for (Repository *repository : qAsConst(repositories_)) {
        for (ModAdapter *adapter : repository->modAdapters()) {
            const QString modStatus = adapter->statusStr();
            if (postponesUpdate(modStatus)) {
                LOG << "Periodic update disabled, " << repository->name() << " "
                    << repository->statusStr() << " (" << adapter->name() << " " << modStatus
                    << ")";
                // One busy mod in any repository puts off the whole round; the next attempt comes
                // with the next tick, 30 seconds later.
                return;
            }
        }
    }
    if (arma3Running()) {
        LOG << "Repositories update ignored because Arma 3 is running";
        return;
    }
    if (reader_.updateAvailable()) {
        LOG << "Updating repositories";
        updateRepositories();
    } else {
        LOG << "No repo updates";
    }
}

void TreeModel::updateRepositories()
{
    if (engine_ == nullptr)
        return;
    // readJson() works on a copy, so repositories_ still holds the old list for the comparison
    // below.
    QList<Repository *> list = repositories_;
    reader_.updateJson();
    const QSet<QString> unused = reader_.readJson(engine_, list);
    for (const QString &key : unused)
        engine_->removeFolder(key);

    QList<Repository *> dropped;
    for (Repository *repository : qAsConst(repositories_)) {
        // With A, B and C before and A, C and D in the new list, only B is dropped.
        if (!list.contains(repository))
            dropped.append(repository);
    }
    // The new list is in place before the dropped adapters go, so a look-up from here on no longer
    // finds them.
    repositories_ = list;
    for (Repository *repository : qAsConst(dropped))
        repository->deleteModAdapters();
    // Emitted last, when the model is consistent again, and after every re-read, even if the list
    // came out the same.
    emit repositoriesChanged(repositories());
}
