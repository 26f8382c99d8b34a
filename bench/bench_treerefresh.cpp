// One refresh of the window with 1000 mod rows across 10 repositories, as the
// one-second timer runs it: the GUI-thread time of the tick itself and of the
// repaint it causes.

#include <algorithm>
#include <memory>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include "../tests/tst_uifakes.h"
#include "ui/mainwindow.h"
#include "ui/qvtreewidget.h"

int main(int argc, char *argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    std::vector<std::unique_ptr<UiFakes::Repository>> repositories;
    QList<IRepository *> list;
    for (int r = 0; r < 10; ++r) {
        repositories.push_back(std::make_unique<UiFakes::Repository>(QString("Server %1").arg(r)));
        for (int m = 0; m < 100; ++m)
            repositories.back()->addMod(QString("@mod_%1_%2").arg(r).arg(m));
        list.append(repositories.back().get());
    }
    UiFakes::BandwidthMeter meter;
    UiFakes::Settings settings;
    MainWindow window;
    window.resize(1200, 900);
    window.show();
    window.setModels(&meter, &settings);
    QElapsedTimer build;
    build.start();
    window.treeWidget()->setRepositories(list);
    const qint64 buildNs = build.nsecsElapsed();
    window.treeWidget()->expandAll();
    if (!QTest::qWaitForWindowExposed(&window))
        qWarning("window not exposed");
    QCoreApplication::processEvents();

    const int ticks = 50;
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    qInfo("rows: %d, build (setRepositories): %.1f ms", int(window.treeWidget()->rows().size()),
          buildNs / 1e6);
    // every: each mod's texts change (worst case); else one mod in ten
    // downloads, the rest are unchanged.
    for (int every : {1, 10}) {
        std::vector<double> update, repaint;
        for (int tick = 0; tick < ticks; ++tick) {
            for (auto &repository : repositories) {
                repository->progress = QString("%1.00/2048.00").arg(tick);
                int index = 0;
                for (UiFakes::Mod *mod : repository->modList) {
                    if (index++ % every)
                        continue;
                    mod->status = tick % 2 ? "Downloading..." : "Checking...";
                    mod->progress = QString("%1.00/40.00").arg(tick);
                }
            }
            QElapsedTimer timer;
            timer.start();
            window.update();
            update.push_back(timer.nsecsElapsed() / 1e6);
            timer.restart();
            QCoreApplication::processEvents();
            repaint.push_back(timer.nsecsElapsed() / 1e6);
        }
        qInfo("%s: per tick, median of %d: update() %.2f ms, repaint %.2f ms, total %.2f ms",
              every == 1 ? "every row changes" : "one mod in ten changes", ticks, median(update),
              median(repaint), median(update) + median(repaint));
    }
    return 0;
}
