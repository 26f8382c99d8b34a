/*
 * Binds the engine to the worker thread, if there is one: construction moves the object there, and
 * destruction has shutdown() run there, with a limited wait.
 */
#include "engine/libtorrentapi.h"

#include <libtorrent/session.hpp>

#include <QThread>

#include "common/globals.h"
#include "common/settingsmodel.h"
#include "engine/libtorrentapi_p.h"
#include "engine/storagemovemanager.h"

using namespace LibTorrentApiDetail;

LibTorrentApi::LibTorrentApi(const QString &deltaUpdatesKey)
    : QObject(nullptr), deltaUpdatesKey_(deltaUpdatesKey)
{
    ready_.store(false);
    settingsFile_ = SettingsModel::syncDir() + QStringLiteral("/libtorrent.dat");
    // Qt moves only objects without a parent, hence the nullptr above.
    if (workerThread)
        moveToThread(workerThread);
}

LibTorrentApi::~LibTorrentApi()
{
    if (offWorkerThread())
        onWorkerThread(
            [this] {
                shutdown();
                return true;
            },
            false, kShutdownWaitMs);
    else
        shutdown();
}

// ---------------------------------------------------------------------------
// Threads

bool LibTorrentApi::offWorkerThread() const
{
    QThread *own = thread();
    // A stopped thread would never answer a carried-over call, so the destructor then runs
    // shutdown() directly.
    return own && QThread::currentThread() != own && own->isRunning();
}
