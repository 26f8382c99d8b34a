#include "ui/gui.h"

#include <cstdlib>

#include <QApplication>
#include <QMessageBox>

#include "app/enginelock.h"
#include "app/startup.h"
#include "common/globals.h"
#include "common/log.h"
#include "common/settingsmodel.h"
#include "delta/console.h"
#include "model/treemodel.h"
#include "ui/mainwindow.h"
#include "ui/qvtreewidget.h"
#include "ui/readynotifier.h"
#include "ui/settingsuimodel.h"

int gui(int argc, char *argv[])
{
    QApplication app(argc, argv);

    const StartRefusal refusal = startRefusal();
    if (refusal.exitCode != 0) {
        QMessageBox box;
        box.setText(refusal.message);
        box.exec();
        std::exit(refusal.exitCode);
    }
    // A headless job (a mirror, a server's sync) may be using this program
    // folder's engine files under another process name; the window holds the
    // same lock while it runs, so neither starts beside the other.
    EngineLock engineLock;
    const bool locked = engineLock.acquire();
    // On a settings folder nobody can write, no lock can be made, and no
    // other Quorvel can change the engine's files there either: the window
    // runs, and tells once that nothing it changes is saved.
    const bool readOnly = !locked && !SettingsModel::checkWritable();
    if (!locked && !readOnly) {
        QMessageBox box;
        box.setText(engineLock.error());
        box.exec();
        std::exit(1);
    }

    Console *console = initLogging();
    if (readOnly)
        LOG_WARNING << engineLock.error() << " The window runs without it; settings and the "
                    << "engine's files are not saved in this run.";

    auto *window = new MainWindow();
    // The model is the window's child; an unusable repositories file ends
    // the process here, before the window is shown.
    TreeModel *model = generalInit(window);
    window->show();
    // The settings adapter keeps no state and lives until the process ends.
    auto *settings = new SettingsUiModel();
    window->setModels(model, settings);
    window->treeWidget()->setRepositories(model->repositories());
    QObject::connect(model, &TreeModel::repositoriesChanged, window->treeWidget(),
                     &QvTreeWidget::setRepositories);
    window->readyNotifier()->setRepositories(model->repositories());
    QObject::connect(model, &TreeModel::repositoriesChanged, window->readyNotifier(),
                     &ReadyNotifier::setRepositories);
    window->offerFirstRun();

    const int exitCode = app.exec();

    // Every mod's timer is stopped while the worker thread still runs its
    // event loop (the stop is a blocking call into it); then the window goes
    // and with it the model, which waits for the mods and the engine; then
    // the log console, which kills an archiver still running.
    model->stopUpdates();
    delete window;
    treeModel = nullptr;
    delete console;

    // The worker thread ends last: the teardown above needs its event loop.
    stopWorkerThread();
    return exitCode;
}
