// One refresh of the window with 1000 mod rows across 10 repositories, all
// expanded, as the one-second timer runs it: the GUI-thread time of the tick
// and of the repaint it causes. Three cases on the same tree in the same run:
//   worst       every row's texts and bar change at every tick;
//   one in ten  one mod in ten and the repositories change, the rest not;
//   repaint     nothing changes, the tree is repainted whole: the floor.
// The last line is "RESULT worst_ms=<x> one_in_ten_ms=<y> repaint_ms=<z>",
// each the median over the ticks.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include "../tests/tst_uifakes.h"
#include "ui/mainwindow.h"
#include "ui/qvtreewidget.h"

namespace {

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct Tick
{
    double update;
    double repaint;
};

// What one tick costs: the window's refresh, then the events it posted.
template <typename Change> Tick measure(MainWindow &window, Change change)
{
    change();
    QElapsedTimer timer;
    timer.start();
    window.update();
    const double update = timer.nsecsElapsed() / 1e6;
    timer.restart();
    QCoreApplication::processEvents();
    return {update, timer.nsecsElapsed() / 1e6};
}

} // namespace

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
    QvTreeWidget *tree = window.treeWidget();
    QElapsedTimer build;
    build.start();
    tree->setRepositories(list);
    const qint64 buildNs = build.nsecsElapsed();
    tree->expandAll();
    if (!QTest::qWaitForWindowExposed(&window))
        qWarning("window not exposed");
    QCoreApplication::processEvents();
    qInfo("rows: %d, build (setRepositories): %.1f ms", int(tree->rows().size()), buildNs / 1e6);

    // At tick t every mod whose index is a multiple of every moves on.
    auto downloadStep = [&repositories](int tick, int every) {
        return [&repositories, tick, every] {
            for (auto &repository : repositories) {
                repository->progressText = QString("%1 / 2048").arg(tick);
                repository->fraction = (tick % 100) / 100.0;
                int index = 0;
                for (UiFakes::Mod *mod : repository->modList) {
                    if (index++ % every)
                        continue;
                    mod->status = tick % 2 ? "Downloading..." : "Checking...";
                    mod->progressText = QString("%1 / 40").arg(tick);
                    mod->fraction = (tick % 40) / 40.0;
                }
            }
        };
    };

    const int ticks = 60;
    std::vector<double> worst, oneInTen, repaint;
    std::vector<double> worstUpdate, oneInTenUpdate;
    for (int tick = 0; tick < ticks; ++tick) {
        // The three cases take turns, so that a busy moment of the machine
        // falls on all of them alike.
        const Tick w = measure(window, downloadStep(2 * tick, 1));
        worst.push_back(w.update + w.repaint);
        worstUpdate.push_back(w.update);
        const Tick o = measure(window, downloadStep(2 * tick + 1, 10));
        oneInTen.push_back(o.update + o.repaint);
        oneInTenUpdate.push_back(o.update);
        // Nothing changed since the last tick: the whole tree is repainted.
        QElapsedTimer timer;
        timer.start();
        tree->viewport()->update();
        QCoreApplication::processEvents();
        repaint.push_back(timer.nsecsElapsed() / 1e6);
    }
    qInfo("every row changes: per tick, median of %d: %.2f ms (update() %.2f ms)", ticks,
          median(worst), median(worstUpdate));
    qInfo("one mod in ten changes: per tick, median of %d: %.2f ms (update() %.2f ms)", ticks,
          median(oneInTen), median(oneInTenUpdate));
    qInfo("plain repaint of the tree: median of %d: %.2f ms", ticks, median(repaint));
    // On standard output, after everything else, for scripts to read.
    std::fflush(stderr);
    std::printf("RESULT worst_ms=%.2f one_in_ten_ms=%.2f repaint_ms=%.2f\n", median(worst),
                median(oneInTen), median(repaint));
    std::fflush(stdout);
    return 0;
}
