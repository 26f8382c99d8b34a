// A first sync of many small mods from their URLs: the built program as a
// mirror on an empty folder, with a repositories file whose keys are the
// http URLs of the mods' .torrent files on a local web server, and one local
// seeder holding every mod. Timed from the start of the process to every mod
// seeding, as the tracker counts it (every torrent reported complete once
// more than before the start), and the shutdown: SIGTERM to the end of the
// process. Beside it qbittorrent-nox on a fresh profile (its settings stored
// by a first start without torrents), adding the same URLs in one request
// from the same seeder, timed and stopped the same way. Also shown: when the
// web server had answered for every .torrent file.
//
//   build-x/bench/bench_firstsync [mods, default 2000]

#include <algorithm>

#include "bench_common.h"
#include "httpserver.h"
#include "seeder.h"
#include "tracker.h"

using namespace Bench;

namespace {

constexpr int kTimeoutMs = 10 * 60 * 1000;
constexpr qint64 kModBytes = 2048;

struct Sync
{
    qint64 fetchedMs = -1;
    qint64 seedingMs = -1;
    qint64 shutdownMs = -1;
};

// What the web server and the tracker counted before a client started.
struct Counts
{
    QHash<QString, int> requests;
    QHash<QString, SwarmCount> swarms;
};

Counts countsNow(const TestSupport::HttpServer &http, const QStringList &paths,
                 const QString &announceUrl, const QStringList &hashes)
{
    Counts counts;
    for (const QString &path : paths)
        counts.requests.insert(path, http.requestCount(path));
    counts.swarms = scrape(announceUrl, hashes);
    return counts;
}

// Watches a client started at clock until the web server has answered for
// every path once more and the tracker counts one more completed download of
// every hash than before; then ends it with stop().
Sync watch(const QElapsedTimer &clock, const TestSupport::HttpServer &http, QStringList paths,
           const QString &announceUrl, const QStringList &hashes, const Counts &before,
           const std::function<bool()> &running, const std::function<qint64()> &stop)
{
    Sync sync;
    QStringList waiting = hashes;
    while (clock.elapsed() < kTimeoutMs && running() && !waiting.isEmpty()) {
        QTest::qWait(250);
        if (sync.fetchedMs < 0) {
            paths.erase(std::remove_if(paths.begin(), paths.end(),
                                       [&](const QString &path) {
                                           return http.requestCount(path) >
                                                  before.requests.value(path);
                                       }),
                        paths.end());
            if (paths.isEmpty())
                sync.fetchedMs = clock.elapsed();
        }
        waiting = notYet(announceUrl, waiting, [&](const QString &hash, const SwarmCount &count) {
            return count.downloaded > before.swarms.value(hash).downloaded;
        });
        if (waiting.isEmpty())
            sync.seedingMs = clock.elapsed();
    }
    if (!waiting.isEmpty())
        out() << "  " << waiting.size() << " mods not seeding after " << seconds(clock.elapsed())
              << " s\n";
    sync.shutdownMs = stop();
    return sync;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 2000;

    TestSupport::Sandbox sandbox;
    TestSupport::Tracker tracker;
    TestSupport::HttpServer http;
    if (!tracker.isRunning()) {
        out() << "opentracker did not start\n";
        return 1;
    }
    const QString source = sandbox.makeDir(QStringLiteral("source"));
    const ModSet set = makeModSet(source, sandbox.makeDir(QStringLiteral("torrents")), count, 1,
                                  count * kModBytes, tracker.announceUrl(), QStringLiteral("@f"));
    const QStringList hashes = infoHashes(set);
    tracker.allow(hashes);
    QStringList paths;
    QStringList urls;
    for (int m = 0; m < count; ++m) {
        paths << QStringLiteral("/torrents/%1.torrent").arg(set.names.at(m));
        http.serve(paths.last(), set.torrents.at(m));
        urls << http.url(paths.last());
    }
    TestSupport::Seeder seeder(QStringLiteral("127.0.0.2"));
    for (const QByteArray &torrent : set.torrents) {
        if (!seeder.seed(torrent, source)) {
            out() << "seeder failed\n";
            return 1;
        }
    }
    out() << "Generated " << count << " mods of " << kModBytes << " bytes, seeded from "
          << seeder.address() << "\n";
    out().flush();

    Sync quorvel;
    {
        Program mirror(sandbox.programDir(), QStringLiteral("Quorvel-bench-sync"));
        const QString game = sandbox.makeDir(QStringLiteral("game"));
        if (!mirror.writeRepositories(
                repositoriesFile(QStringLiteral("First sync"), urls, set.names, kModBytes)) ||
            !mirror.writeSettings({{QStringLiteral("bindAddress"), QStringLiteral("127.0.0.3")},
                                   {QStringLiteral("arma3Dir"), game},
                                   {QStringLiteral("teamSpeak3Path"), game},
                                   {QStringLiteral("steamPath"), game}})) {
            out() << "cannot write the program's settings\n";
            return 1;
        }
        const Counts before = countsNow(http, paths, tracker.announceUrl(), hashes);
        QElapsedTimer clock;
        clock.start();
        if (mirror.start({QStringLiteral("--mirror"), sandbox.makeDir(QStringLiteral("mirror")),
                          QStringLiteral("--port"), QString::number(TestSupport::freePort())},
                         sandbox.makeDir(QStringLiteral("mirror-work")),
                         sandbox.root() + QStringLiteral("/mirror.out"))) {
            quorvel = watch(
                clock, http, paths, tracker.announceUrl(), hashes, before,
                [&] { return mirror.running(); }, [&] { return mirror.terminate(); });
        }
        out() << "Quorvel mirror:  .torrent files fetched after " << seconds(quorvel.fetchedMs)
              << " s, every mod seeding after " << seconds(quorvel.seedingMs) << " s, shut down in "
              << seconds(quorvel.shutdownMs) << " s (exit code " << mirror.exitCode() << ")\n";
        out().flush();
    }

    Sync qbt;
    if (Qbittorrent::installed()) {
        Qbittorrent client(sandbox.makeDir(QStringLiteral("qbt-profile")),
                           QStringLiteral("127.0.0.4"));
        // A first start without torrents stores its settings; the timed start
        // then begins with them, as the mirror begins with its own.
        if (client.start() && client.stop()) {
            const Counts before = countsNow(http, paths, tracker.announceUrl(), hashes);
            QElapsedTimer clock;
            clock.start();
            if (client.start() && client.addUrls(urls, sandbox.makeDir(QStringLiteral("qbt"))))
                qbt = watch(
                    clock, http, paths, tracker.announceUrl(), hashes, before,
                    [&] { return client.running(); }, [&] { return client.terminate(); });
        }
        out() << "qbittorrent-nox: .torrent files fetched after " << seconds(qbt.fetchedMs)
              << " s, every torrent seeding after " << seconds(qbt.seedingMs) << " s, shut down in "
              << seconds(qbt.shutdownMs) << " s\n";
    } else {
        out() << "qbittorrent-nox: not installed\n";
    }
    result({{"mods", QString::number(count)},
            {"quorvel_fetched_s", seconds(quorvel.fetchedMs)},
            {"quorvel_s", seconds(quorvel.seedingMs)},
            {"quorvel_shutdown_s", seconds(quorvel.shutdownMs)},
            {"qbt_fetched_s", seconds(qbt.fetchedMs)},
            {"qbt_s", seconds(qbt.seedingMs)},
            {"qbt_shutdown_s", seconds(qbt.shutdownMs)}});
    return quorvel.seedingMs >= 0 ? 0 : 1;
}
