#pragma once

// What the model's tests share: the worker thread the mods live on, a
// sandbox with its own settings per test, and a recording engine on the
// worker thread.

#include <functional>
#include <memory>

#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QtTest>

#include "common/globals.h"
#include "common/settingsmodel.h"
#include "model/mod.h"
#include "model/modadapter.h"
#include "model/repository.h"
#include "model/treemodel.h"
#include "recordingsync.h"
#include "sandbox.h"

namespace ModelTest {

inline void startWorkerThread()
{
    if (workerThread != nullptr)
        return;
    workerThread = new QThread;
    workerThread->setObjectName(QStringLiteral("Quorvel worker thread"));
    workerThread->start();
}

inline void stopWorkerThread()
{
    if (workerThread == nullptr)
        return;
    workerThread->quit();
    workerThread->wait(20000);
}

// Runs f on the worker thread and returns when it has run.
inline void onWorker(const std::function<void()> &f)
{
    QObject context;
    context.moveToThread(workerThread);
    QMetaObject::invokeMethod(&context, f, Qt::BlockingQueuedConnection);
}

// Lets the worker thread handle what is queued, including what that queues.
inline void drainWorker(int rounds = 4)
{
    for (int i = 0; i < rounds; ++i)
        onWorker([] {});
}

// Has a mod work out its tick from its adapters; with an engine that is not
// ready nothing else does.
inline void settle(Mod *mod)
{
    mod->checkboxClicked();
    drainWorker();
}

// Runs one of a mod's private slots on its thread.
inline void invokeOnMod(Mod *mod, const char *slot)
{
    QMetaObject::invokeMethod(mod, slot, Qt::BlockingQueuedConnection);
}

struct Folders
{
    QString mods;
    QString arma3;
    QString teamSpeak3;
    QString steam;
};

// A sandbox whose settings point every install folder into it.
class Environment
{
public:
    Environment()
    {
        folders.mods = sandbox.makeDir(QStringLiteral("mods"));
        folders.arma3 = sandbox.makeDir(QStringLiteral("arma3"));
        folders.teamSpeak3 = sandbox.makeDir(QStringLiteral("teamspeak3"));
        folders.steam = sandbox.makeDir(QStringLiteral("steam"));
        SettingsModel::setValue(QStringLiteral("modDownloadPath"), folders.mods);
        SettingsModel::setValue(QStringLiteral("arma3Dir"), folders.arma3);
        SettingsModel::setValue(QStringLiteral("teamSpeak3Path"), folders.teamSpeak3);
        SettingsModel::setValue(QStringLiteral("steamPath"), folders.steam);
    }

    TestSupport::Sandbox sandbox;
    Folders folders;
};

inline TestSupport::RecordingSync *makeSync(bool ready)
{
    auto *sync = new TestSupport::RecordingSync;
    sync->setReady(ready);
    sync->moveToThread(workerThread);
    return sync;
}

inline void deleteOnWorker(QObject *object)
{
    QPointer<QObject> watched(object);
    QMetaObject::invokeMethod(object, "deleteLater", Qt::QueuedConnection);
    QTRY_VERIFY(watched.isNull());
}

inline void tickRepository(Repository *repository, bool ticked)
{
    SettingsModel::setTickedSetting(QString(), repository->name(), ticked);
    repository->updateStatus();
}

// Disposes of a repository and waits until its mods are gone.
// The shared mod behind the first mod adapter with that name.
inline Mod *modNamed(TreeModel *model, const QString &name)
{
    for (Repository *repository : model->repositoryObjects()) {
        for (ModAdapter *adapter : repository->modAdapters()) {
            if (adapter->name() == name)
                return adapter->mod();
        }
    }
    return nullptr;
}

inline void dispose(Repository *repository)
{
    QList<QPointer<Mod>> mods;
    for (ModAdapter *adapter : repository->modAdapters())
        mods << QPointer<Mod>(adapter->mod());
    repository->deleteModAdapters();
    for (const QPointer<Mod> &mod : qAsConst(mods))
        QTRY_VERIFY(mod.isNull());
}

// The arguments a stand-in program recorded, one a line.
inline QStringList recordedArguments(const QString &record)
{
    QFile file(record);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    lines.removeLast(); // after the last line end
    return lines;
}

} // namespace ModelTest
