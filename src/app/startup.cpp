#include "app/startup.h"

#include <QObject>
#include <QThread>

#include "app/logrotation.h"
#include "common/globals.h"
#include "common/log.h"
#include "delta/console.h"
#include "platform/platform.h"

namespace {

constexpr unsigned long kWorkerStopWaitMs = 20000;

// The model step: the sync model is built here once it exists; until then
// the frame runs without one.
TreeModel *createModel(QObject *parent)
{
    Q_UNUSED(parent);
    return nullptr;
}

} // namespace

const QStringList &arma3ImageNames()
{
    // The 64-bit client runs as arma3_x64.exe, also when started through
    // BattlEye; without it a running game would go unnoticed.
    static const QStringList names = {
        QStringLiteral("arma3.exe"), QStringLiteral("arma3battleye.exe"),
        QStringLiteral("arma3launcher.exe"), QStringLiteral("arma3_x64.exe")};
    return names;
}

bool processRunning(const QString &imageName, unsigned int processId)
{
    return Platform::processRunning(imageName, processId);
}

bool arma3Running()
{
    for (const QString &name : arma3ImageNames())
        if (processRunning(name, 0))
            return true;
    return false;
}

StartRefusal startRefusal()
{
    const auto ownId = static_cast<unsigned int>(Platform::currentProcessId());
    if (processRunning(Platform::ownImageName(), ownId))
        return {1, QStringLiteral("Quorvel process is already running.")};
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
    workerThread->start(QThread::InheritPriority);
    LOG << "Worker thread started";

    return createModel(parent);
}

void stopWorkerThread()
{
    if (!workerThread)
        return;
    workerThread->quit();
    if (!workerThread->wait(kWorkerStopWaitMs))
        workerThread->terminate();
}

Console *initLogging()
{
    static const bool crashHandlerInstalled = [] {
        Platform::installCrashHandler();
        return true;
    }();
    (void)crashHandlerInstalled;

    auto *console = new Console;
    rotateLog(console);
    addLogFile();
    return console;
}
