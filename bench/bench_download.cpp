// Time to download a generated mod set from one local seeder: Quorvel's
// engine with its own settings, aria2c with as many concurrent downloads as
// there are mods, and qbittorrent-nox (queue off, TCP only) when it is
// installed, each on a loopback address of its own (an announce to the
// loopback tracker from a socket bound elsewhere hangs in the library and
// holds an announce slot), from the same seeder into a folder of its own;
// beside them
// `cp -r` of the same bytes, the disk's own limit.
//
//   build-x/bench/bench_download [total MiB, default 1024] [mods, default 20]

#include <QFileInfo>

#include "bench_common.h"
#include "common/settingsmodel.h"
#include "engine/libtorrentapi.h"
#include "seeder.h"
#include "tracker.h"

using namespace Bench;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 totalMiB = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    const int count = argc > 2 ? QByteArray(argv[2]).toInt() : 20;

    TestSupport::Sandbox sandbox;
    TestSupport::Tracker tracker;
    if (!tracker.isRunning()) {
        out() << "opentracker did not start\n";
        return 1;
    }
    const QString source = sandbox.makeDir(QStringLiteral("source"));
    const ModSet set = makeModSet(source, sandbox.makeDir(QStringLiteral("torrents")), count, 4,
                                  totalMiB * kMiB, tracker.announceUrl());
    QStringList hashes;
    for (const QByteArray &torrent : set.torrents)
        hashes << TestSupport::TorrentMaker::infoHashV1(torrent);
    tracker.allow(hashes);
    TestSupport::Seeder seeder;
    for (const QByteArray &torrent : set.torrents) {
        if (!seeder.seed(torrent, source)) {
            out() << "seeder failed\n";
            return 1;
        }
    }
    out() << "Generated " << totalMiB << " MiB in " << count << " mods\n";
    out().flush();

    QElapsedTimer clock;
    clock.start();
    const int copied =
        QProcess::execute(QStringLiteral("cp"),
                          {QStringLiteral("-r"), source, sandbox.root() + QStringLiteral("/cp")});
    const qint64 cpMs = copied == 0 ? clock.elapsed() : -1;
    out() << "cp -r:           " << seconds(cpMs) << " s\n";
    out().flush();

    // Quorvel's engine, with its own settings, on its worker thread.
    qint64 quorvelMs = -1;
    {
        Worker worker;
        SettingsModel::setValue(QStringLiteral("modDownloadPath"),
                                sandbox.makeDir(QStringLiteral("quorvel")));
        SettingsModel::setValue(QStringLiteral("port"), QString::number(TestSupport::freePort()));
        SettingsModel::setValue(QStringLiteral("portEnabled"), true);
        SettingsModel::setValue(QStringLiteral("bindAddress"), QStringLiteral("127.0.0.5"));
        auto *api = new LibTorrentApi();
        QMetaObject::invokeMethod(api, "init", Qt::QueuedConnection);
        if (!QTest::qWaitFor([api] { return api->ready(); }, 30000)) {
            out() << "engine did not start\n";
            return 1;
        }
        clock.restart();
        for (const QString &path : set.torrentPaths)
            api->addFolder(path, QFileInfo(path).baseName());
        // Every question about a folder is a call into the library's network
        // thread; asked without pause they would slow the very download they
        // watch. Ten times a second is more than the program itself asks.
        QElapsedTimer asked;
        asked.start();
        const bool done = QTest::qWaitFor(
            [&] {
                if (asked.elapsed() < 100)
                    return false;
                asked.restart();
                for (const QString &path : set.torrentPaths) {
                    if (!api->folderReady(path))
                        return false;
                }
                return true;
            },
            30 * 60 * 1000);
        quorvelMs = done ? clock.elapsed() : -1;
        auto gone = std::make_shared<std::atomic<bool>>(false);
        QObject::connect(api, &QObject::destroyed, [gone] { gone->store(true); });
        api->deleteLater();
        if (!QTest::qWaitFor([gone] { return gone->load(); }, 120000))
            out() << "engine shutdown did not finish\n";
    }
    out() << "Quorvel:         " << seconds(quorvelMs) << " s\n";
    out().flush();

    QProcess aria2c;
    aria2c.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QStringList args = {QStringLiteral("--enable-dht=false"),
                        QStringLiteral("--enable-dht6=false"),
                        QStringLiteral("--bt-enable-lpd=false"),
                        QStringLiteral("--enable-peer-exchange=false"),
                        QStringLiteral("--interface=127.0.0.3"),
                        QStringLiteral("--listen-port=") + QString::number(TestSupport::freePort()),
                        QStringLiteral("--dir=") + sandbox.makeDir(QStringLiteral("aria2")),
                        QStringLiteral("--file-allocation=none"),
                        QStringLiteral("--seed-time=0"),
                        QStringLiteral("--max-concurrent-downloads=") + QString::number(count),
                        QStringLiteral("--summary-interval=0"),
                        QStringLiteral("--console-log-level=warn")};
    args << set.torrentPaths;
    clock.restart();
    aria2c.start(QStringLiteral("aria2c"), args);
    const bool ariaDone = aria2c.waitForFinished(30 * 60 * 1000) && aria2c.exitCode() == 0;
    const qint64 ariaMs = ariaDone ? clock.elapsed() : -1;
    out() << "aria2c:          " << seconds(ariaMs) << " s\n";
    out().flush();

    qint64 qbtMs = -1;
    if (Qbittorrent::installed()) {
        Qbittorrent qbt(sandbox.makeDir(QStringLiteral("qbt-profile")),
                        QStringLiteral("127.0.0.4"));
        if (qbt.start()) {
            clock.restart();
            if (qbt.add(set.torrentPaths, sandbox.makeDir(QStringLiteral("qbt"))) &&
                QTest::qWaitFor([&] { return qbt.count(qbtSeedingStates()) == count; },
                                30 * 60 * 1000))
                qbtMs = clock.elapsed();
        }
        qbt.stop();
        out() << "qbittorrent-nox: " << seconds(qbtMs) << " s\n";
    } else {
        out() << "qbittorrent-nox: not installed\n";
    }
    result({{"mib", QString::number(totalMiB)},
            {"mods", QString::number(count)},
            {"quorvel_s", seconds(quorvelMs)},
            {"aria2c_s", seconds(ariaMs)},
            {"qbt_s", seconds(qbtMs)},
            {"cp_s", seconds(cpMs)}});
    return quorvelMs >= 0 ? 0 : 1;
}
