// Forced recheck throughput: a generated mod set already on disk is added to
// the engine (which checks it once, and so warms the page cache), then every
// mod is rechecked at once and timed until all are complete again. Beside it
// `sha1sum` of the same files, the page cache just as warm, once in one
// process and once in one process per core, each given an equal share of the
// files: what the machine's cores can hash.
//
//   build-x/bench/bench_recheck [total MiB, default 1024] [mods, default 20]
//                               [large checks at once: 0 the engine's bound,
//                                -1 none; default 0]

#include <algorithm>
#include <memory>
#include <vector>

#include <QDirIterator>
#include <QFileInfo>

#include "bench_common.h"
#include "common/settingsmodel.h"
#include "engine/libtorrentapi.h"

using namespace Bench;

namespace {

constexpr int kTickMs = 50;

// A mod counts only when the engine reports it ready and no longer checking. The first key that
// fails ends the pass, and an empty list is ready.
bool allReady(LibTorrentApi *api, const QStringList &keys)
{
    for (const QString &key : keys) {
        if (!api->folderReady(key) || api->folderChecking(key))
            return false;
    }
    return true;
}

// sha1sum of the files in up to `processes` processes at once, the files
// dealt out so that each has about the same bytes; the milliseconds until
// the last one finished, -1 when one failed.
qint64 sha1sumMs(QStringList files, int processes)
{
    std::sort(files.begin(), files.end(), [](const QString &a, const QString &b) {
        return QFileInfo(a).size() > QFileInfo(b).size();
    });
    std::vector<QStringList> shares(std::max(1, std::min(processes, int(files.size()))));
    std::vector<qint64> bytes(shares.size(), 0);
    for (const QString &file : files) {
        const auto least = std::min_element(bytes.begin(), bytes.end()) - bytes.begin();
        shares[least] << file;
        bytes[least] += QFileInfo(file).size();
    }
    std::vector<std::unique_ptr<QProcess>> running;
    QElapsedTimer clock;
    clock.start();
    for (const QStringList &share : shares) {
        running.push_back(std::make_unique<QProcess>());
        running.back()->setStandardOutputFile(QProcess::nullDevice());
        running.back()->start(QStringLiteral("sha1sum"), share);
    }
    bool hashed = true;
    for (const auto &process : running)
        hashed = process->waitForFinished(30 * 60 * 1000) && process->exitCode() == 0 && hashed;
    return hashed ? clock.elapsed() : -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 totalMiB = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    const int count = argc > 2 ? QByteArray(argv[2]).toInt() : 20;
    const int largeChecks = argc > 3 ? QByteArray(argv[3]).toInt() : 0;
    LibTorrentApi::setLargeCheckLimitForTests(largeChecks);
    // The engine answers from its tick; a fine one keeps a check of a few
    // seconds from being rounded up to whole seconds.
    LibTorrentApi::setTickIntervalForTests(kTickMs);

    TestSupport::Sandbox sandbox;
    const QString mods = sandbox.makeDir(QStringLiteral("mods"));
    const ModSet set = makeModSet(mods, sandbox.makeDir(QStringLiteral("torrents")), count, 4,
                                  totalMiB * kMiB, QStringLiteral("http://127.0.0.1:9/announce"));
    out() << "Generated " << totalMiB << " MiB in " << count << " mods\n";
    out().flush();

    qint64 recheckMs = -1;
    {
        Worker worker;
        SettingsModel::setValue(QStringLiteral("modDownloadPath"), mods);
        SettingsModel::setValue(QStringLiteral("port"), QString::number(TestSupport::freePort()));
        SettingsModel::setValue(QStringLiteral("portEnabled"), true);
        SettingsModel::setValue(QStringLiteral("bindAddress"), QStringLiteral("127.0.0.1"));
        auto *api = new LibTorrentApi();
        QMetaObject::invokeMethod(api, "init", Qt::QueuedConnection);
        if (!QTest::qWaitFor([api] { return api->ready(); }, 30000))
            return 1;
        for (const QString &path : set.torrentPaths)
            api->addFolder(path, QFileInfo(path).baseName());
        if (!QTest::qWaitFor([&] { return allReady(api, set.torrentPaths); }, 30 * 60 * 1000)) {
            out() << "the first check did not finish\n";
            return 1;
        }
        QElapsedTimer clock;
        clock.start();
        for (const QString &path : set.torrentPaths)
            api->checkFolder(path);
        // A forced recheck turns the torrent to checking before it answers.
        if (QTest::qWaitFor([&] { return allReady(api, set.torrentPaths); }, 30 * 60 * 1000))
            recheckMs = clock.elapsed();
        auto gone = std::make_shared<std::atomic<bool>>(false);
        QObject::connect(api, &QObject::destroyed, [gone] { gone->store(true); });
        api->deleteLater();
        (void)QTest::qWaitFor([gone] { return gone->load(); }, 120000);
    }

    QStringList files;
    QDirIterator it(mods, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    const qint64 sha1Ms = sha1sumMs(files, 1);
    const int cores = QThread::idealThreadCount();
    const qint64 parallelMs = sha1sumMs(files, cores);

    auto rate = [&set](qint64 ms) {
        return ms <= 0 ? QStringLiteral("n/a")
                       : QString::number(double(set.bytes) / kMiB / (ms / 1000.0), 'f', 0);
    };
    out() << "Quorvel recheck: " << seconds(recheckMs) << " s (" << rate(recheckMs)
          << " MiB/s)\nsha1sum:         " << seconds(sha1Ms) << " s (" << rate(sha1Ms)
          << " MiB/s)\nsha1sum x " << cores << ":    " << seconds(parallelMs) << " s ("
          << rate(parallelMs) << " MiB/s)\n";
    result({{"mib", QString::number(totalMiB)},
            {"mods", QString::number(count)},
            {"large_checks", QString::number(largeChecks)},
            {"tick_ms", QString::number(kTickMs)},
            {"quorvel_s", seconds(recheckMs)},
            {"quorvel_mibs", rate(recheckMs)},
            {"sha1sum_s", seconds(sha1Ms)},
            {"sha1sum_mibs", rate(sha1Ms)},
            {"cores", QString::number(cores)},
            {"parallel_s", seconds(parallelMs)},
            {"parallel_mibs", rate(parallelMs)}});
    return recheckMs >= 0 ? 0 : 1;
}
