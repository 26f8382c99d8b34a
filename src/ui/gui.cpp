#include "ui/gui.h"

#include <cstdlib>

#include <QApplication>
#include <QMessageBox>

#include "app/startup.h"
#include "delta/console.h"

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

    Console *console = initLogging();

    // ASSEMBLY (the main window is not part of the program yet). Here the
    // main window is to be created without a parent and passed to
    // generalInit as the model's parent; then it is shown, given the model
    // and the settings adapter, and its repository tree is filled and
    // connected. Until then the frame runs without a window or model.
    QObject *modelParent = nullptr;
    generalInit(modelParent);

    const int exitCode = app.exec();

    // TEARDOWN, in this order: the model's updates are stopped and the main
    // window (with the model, its child) is deleted here once they exist;
    // then the log console, which kills an archiver still running.
    delete console;

    // The worker thread ends last: the teardown above needs its event loop.
    stopWorkerThread();
    return exitCode;
}
