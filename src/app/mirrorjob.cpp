#include "app/mirrorjob.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMetaObject>

#include "app/enginelock.h"
#include "app/modfolderlock.h"
#include "app/startup.h"
#include "common/globals.h"
#include "common/log.h"
#include "common/settingsmodel.h"
#include "model/mod.h"
#include "model/modadapter.h"
#include "model/repository.h"
#include "model/treemodel.h"

MirrorJob::MirrorJob(const QString &directory, const QString &port)
    : directory_(directory), port_(port)
{
}

int MirrorJob::run(QCoreApplication &app)
{
    // The engine reads the flag during its start-up on the worker thread.
    mirrorMode = true;

    // Checked before anything starts, so an unusable folder changes nothing.
    const QString path = QFileInfo(directory_).absoluteFilePath();
    const QFileInfo info(path);
    if (!info.isDir() || !info.isWritable()) {
        LOG << "Invalid path:" << path;
        return 2;
    }

    // Another Quorvel on the same engine files would corrupt them.
    EngineLock lock;
    if (!lock.acquire()) {
        LOG_ERROR << lock.error();
        return 2;
    }
    // Nor may a Quorvel of another program folder fill the same mod folder:
    // each would delete what the other is writing.
    ModFolderLock folderLock(path);
    if (!folderLock.acquire()) {
        LOG_ERROR << folderLock.error();
        return 2;
    }

    // The engine starts on the worker thread as soon as the model exists, and
    // reads three of these settings there: delta patching decides whether it
    // starts with the patches torrent, so that the mods present at start are
    // patched too; the mod download folder is where the patches torrent and
    // the stored torrents are placed; and the port is the one its first
    // announces tell the trackers (a complete mod announces only then, so a
    // later change of port would leave it unreachable). They are stored
    // first; no engine runs yet, so this only stores. A mirror that ran in
    // another folder before has its mods moved over below, once the model
    // exists.
    SettingsModel::setDeltaPatchingEnabled(true);
    SettingsModel::setPort(port_);
    const bool firstFolder =
        SettingsModel::value(QStringLiteral("modDownloadPath")).toString().isEmpty();
    if (firstFolder)
        SettingsModel::setValue(QStringLiteral("modDownloadPath"), path);

    TreeModel *model = generalInit(nullptr);

    LOG << "Setting mod download path: " << path;
    if (!firstFolder)
        SettingsModel::setModDownloadPath(path);
    SettingsModel::setDeltaPatchingEnabled(true);
    LOG << "Delta updates enabled due to the mirror mode.";
    SettingsModel::setPort(port_);

    for (IRepository *iRepository : model->repositories()) {
        auto *repository = dynamic_cast<Repository *>(iRepository);
        if (!repository)
            continue;
        repository->startUpdates();
        repository->setTicked(true);
        // A mirror keeps every mod, so the optional ones are ticked as well.
        for (ModAdapter *adapter : repository->modAdapters()) {
            if (adapter->optional() && !adapter->ticked())
                adapter->setTicked(true);
            // The engine may have finished its start-up before the tick was
            // stored; its mods then looked at an unticked repository and
            // would never start. Tell them, as a click on the check box does.
            QMetaObject::invokeMethod(adapter->mod(), &Mod::repositoryChanged,
                                      Qt::QueuedConnection);
        }
    }

    const int exitCode = app.exec();

    // Torn down in order, as the windowed mode does, so that the engine saves
    // its resume data and stored torrents and a restarted mirror resumes from
    // them instead of fetching and re-checking everything.
    model->stopUpdates();
    delete model;
    treeModel = nullptr;
    stopWorkerThread();
    return exitCode;
}
