// Time to download a generated 1 GiB mod set (10 mods) from one local seeder,
// next to the time aria2c needs for the same torrents from the same seeder.
//
//   build-x/bench/bench_download [total MiB, default 1024]

#include <atomic>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>
#include <QThread>
#include <QTextStream>

#include "common/globals.h"
#include "common/settingsmodel.h"
#include "engine/libtorrentapi.h"
#include "sandbox.h"
#include "seeder.h"
#include "torrentmaker.h"
#include "tracker.h"

using namespace TestSupport;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    const qint64 totalMiB = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    constexpr int kMods = 10;
    constexpr int kFilesPerMod = 4;
    const qint64 fileSize = totalMiB * 1024 * 1024 / (kMods * kFilesPerMod);

    Sandbox sandbox;
    Tracker tracker;
    if (!tracker.isRunning()) {
        out << "opentracker did not start\n";
        return 1;
    }
    const QString source = sandbox.makeDir(QStringLiteral("source"));
    QStringList torrentPaths;
    QList<QByteArray> torrents;
    for (int m = 0; m < kMods; ++m) {
        QList<TorrentMaker::File> files;
        for (int f = 0; f < kFilesPerMod; ++f)
            files.append({QStringLiteral("addons/part%1.pbo").arg(f), fileSize});
        const QString folder = TorrentMaker::writeModFolder(
            source, QStringLiteral("@BenchMod%1").arg(m), files, quint32(100 + m));
        const QByteArray torrent = TorrentMaker::makeTorrent(folder, tracker.announceUrl());
        tracker.allow(TorrentMaker::infoHashV1(torrent));
        torrents << torrent;
        torrentPaths << sandbox.writeFile(QStringLiteral("torrents/mod%1.torrent").arg(m), torrent);
    }
    Seeder seeder;
    for (const QByteArray &torrent : qAsConst(torrents)) {
        if (!seeder.seed(torrent, source)) {
            out << "seeder failed\n";
            return 1;
        }
    }
    out << "Generated " << totalMiB << " MiB in " << kMods << " mods\n";
    out.flush();

    // Quorvel's engine, with its own settings, on its worker thread.
    QThread worker;
    worker.start();
    workerThread = &worker;
    SettingsModel::setValue(QStringLiteral("modDownloadPath"),
                            sandbox.makeDir(QStringLiteral("quorvel")));
    SettingsModel::setValue(QStringLiteral("port"), QString::number(freePort()));
    SettingsModel::setValue(QStringLiteral("portEnabled"), true);
    auto *api = new LibTorrentApi();
    QMetaObject::invokeMethod(api, "init", Qt::QueuedConnection);
    if (!QTest::qWaitFor([api] { return api->ready(); }, 30000)) {
        out << "engine did not start\n";
        return 1;
    }
    QElapsedTimer clock;
    clock.start();
    for (const QString &path : qAsConst(torrentPaths))
        api->addFolder(path, QFileInfo(path).baseName());
    const bool done = QTest::qWaitFor(
        [&] {
            for (const QString &path : qAsConst(torrentPaths)) {
                if (!api->folderReady(path))
                    return false;
            }
            return true;
        },
        30 * 60 * 1000);
    const double quorvelSeconds = clock.elapsed() / 1000.0;
    auto gone = std::make_shared<std::atomic<bool>>(false);
    QObject::connect(api, &QObject::destroyed, [gone] { gone->store(true); });
    api->deleteLater();
    if (!QTest::qWaitFor([gone] { return gone->load(); }, 120000))
        out << "engine shutdown did not finish\n";
    worker.quit();
    worker.wait();
    workerThread = nullptr;
    out << "Quorvel: " << (done ? "" : "NOT COMPLETE after ") << quorvelSeconds << " s ("
        << totalMiB / quorvelSeconds << " MiB/s)\n";
    out.flush();

    QProcess aria2c;
    aria2c.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList args = {QStringLiteral("--enable-dht=false"),
                        QStringLiteral("--enable-dht6=false"),
                        QStringLiteral("--bt-enable-lpd=false"),
                        QStringLiteral("--enable-peer-exchange=false"),
                        QStringLiteral("--interface=127.0.0.3"),
                        QStringLiteral("--listen-port=") + QString::number(freePort()),
                        QStringLiteral("--dir=") + sandbox.makeDir(QStringLiteral("aria2")),
                        QStringLiteral("--file-allocation=none"),
                        QStringLiteral("--seed-time=0"),
                        QStringLiteral("--max-concurrent-downloads=") + QString::number(kMods),
                        QStringLiteral("--summary-interval=0"),
                        QStringLiteral("--console-log-level=warn")};
    args << torrentPaths;
    clock.restart();
    aria2c.start(QStringLiteral("aria2c"), args);
    const bool ariaDone = aria2c.waitForFinished(30 * 60 * 1000) && aria2c.exitCode() == 0;
    const double ariaSeconds = clock.elapsed() / 1000.0;
    out << "aria2c:  " << (ariaDone ? "" : "FAILED after ") << ariaSeconds << " s ("
        << totalMiB / ariaSeconds << " MiB/s)\n";
    return done && ariaDone ? 0 : 1;
}
