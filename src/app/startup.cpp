#include "app/startup.h"

#include <QDir>
#include <QObject>
#include <QThread>

#include "app/logrotation.h"
#include "common/globals.h"
#include "common/log.h"
#include "common/settingsmodel.h"
#include "delta/console.h"
#include "model/treemodel.h"
#include "platform/platform.h"

namespace {

constexpr unsigned long kWorkerStopWaitMs = 20000;

// The model step: the sync model with its engine and repositories, then the
// stored speed limits (queued after the engine's start-up, which the model
// queued first).
TreeModel *createModel(QObject *parent)
{
    treeModel = new TreeModel(parent);
    SettingsModel::applyDownloadLimit();
    SettingsModel::applyUploadLimit();
    return treeModel;
}

} // namespace

bool processRunning(const QString &imageName, unsigned int processId)
{
    return Platform::processRunning(imageName, processId);
}

// Another window of this user's. Other users' processes are theirs, and a
// headless job (a mirror, a server's sync) of another program folder shares
// nothing with this window: a job of this folder is kept away by the lock on
// its engine files.
StartRefusal instanceRefusal()
{
    const QList<Platform::ProcessInfo> processes =
        Platform::userProcesses(Platform::ownImageName(), Platform::currentProcessId());
    for (const Platform::ProcessInfo &process : processes) {
        if (process.withArguments)
            continue;
        const QString executable = process.executable.isEmpty()
                                       ? Platform::ownImageName()
                                       : QDir::toNativeSeparators(process.executable);
        return {1, QStringLiteral("Quorvel process is already running.\n\nThe other one is "
                                  "process %1, %2.")
                       .arg(process.pid)
                       .arg(executable)};
    }
    return {};
}

StartRefusal startRefusal()
{
    const StartRefusal instance = instanceRefusal();
    if (instance.exitCode != 0)
        return instance;
    if (arma3Running())
        return {2, QStringLiteral("Quorvel cannot be started while Arma 3 is running.")};
    return {};
}

TreeModel *generalInit(QObject *parent)
{
    Platform::installQuitSignalHandlers();
    LOG << "Version: " << Quorvel::kVersion;

    workerThread = new QThread;
    workerThread->setObjectName(QStringLiteral("Quorvel worker thread"));
    Platform::giveCrashStack(*workerThread);
    workerThread->start(QThread::InheritPriority);
    LOG << "Worker thread started";

    return createModel(parent);
}

void stopWorkerThread()
{
    if (!workerThread)
        return;
    workerThread->quit();
    // terminate() ends the thread wherever it stands, without cleanup, so it comes only after
    // quit() has had its full wait.
    if (!workerThread->wait(kWorkerStopWaitMs))
        workerThread->terminate();
}

Console *initLogging()
{
    const QString folder = diagnosticsFolder();
    // A static initializer runs once per process: a second call installs no further handler, and
    // the first call's folder stays in use.
    static const bool crashHandlerInstalled = [&folder] {
        if (!folder.isEmpty())
            Platform::installCrashHandler(folder);
        return true;
    }();
    (void)crashHandlerInstalled;

    auto *console = new Console;
    // Without a writable folder the console is still returned, but no log file is added.
    if (folder.isEmpty())
        return console;
    const bool rotated = rotateLog(console, folder);
    // If rotation failed, the old log is still in place, and opening it without append would empty
    // it.
    addLogFile(folder, !rotated);
    // Both warnings come after addLogFile so that they reach the log file too.
    if (folder != QLatin1String("."))
        LOG_WARNING << "The working directory " << QDir::currentPath()
                    << " is not writable; the log and crash dumps are in " << folder;
    if (!rotated)
        LOG_WARNING << "The previous log could not be moved aside; this run's records follow it";
    return console;
}
