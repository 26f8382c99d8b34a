// Resident memory of a mirror seeding many small mods: the built program,
// started with --mirror as a server admin starts it, on a folder that holds
// every mod of a generated set, until a downloader on its own loopback
// address has fetched every mod from it (so every one of them answers
// peers). Then the same for qbittorrent-nox seeding the same torrents from
// the same files, when it is installed.
//
//   build-x/bench/bench_memory [mods, default 2000]

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "bench_common.h"
#include "tracker.h"

using namespace Bench;

namespace {

// A downloading session that fetches every torrent into its own folder and
// asks the tracker again until each is complete.
bool fetchEverything(const QString &address, const ModSet &set, const QString &into, int timeoutMs)
{
    // Listening and outgoing connections are both bound to the given address, so the seeding side
    // sees this downloader under its own IP. Port 0 lets the system pick a free port.
    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::listen_interfaces, address.toStdString() + ":0");
    pack.set_str(lt::settings_pack::outgoing_interfaces, address.toStdString());
    // With DHT, local discovery and port mapping off, this session learns of peers from the
    // tracker. Turning uTP off in both directions leaves plain TCP.
    pack.set_bool(lt::settings_pack::enable_dht, false);
    pack.set_bool(lt::settings_pack::enable_lsd, false);
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
    pack.set_bool(lt::settings_pack::enable_incoming_utp, false);
    pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    // -1 lifts each queue limit. A set of thousands of torrents would otherwise run into
    // libtorrent's defaults, which are meant for far fewer active torrents.
    for (const int limit : {lt::settings_pack::active_downloads, lt::settings_pack::active_seeds,
                            lt::settings_pack::active_checking, lt::settings_pack::active_limit,
                            lt::settings_pack::active_tracker_limit})
        pack.set_int(limit, -1);
    lt::session session{lt::session_params(pack)};
    std::vector<lt::torrent_handle> handles;
    for (const QByteArray &torrent : set.torrents) {
        lt::add_torrent_params params;
        // Parses the torrent from memory. This constructor throws on malformed data, so a bad
        // torrent ends the benchmark instead of being skipped.
        params.ti = std::make_shared<lt::torrent_info>(
            lt::span<char const>(torrent.constData(), torrent.size()), lt::from_span);
        params.save_path = into.toStdString();
        // Both flags are set by default. Clearing only paused would leave the queue free to pause
        // the torrent again, and clearing only auto_managed would leave it paused with nothing to
        // resume it.
        params.flags &= ~(lt::torrent_flags::paused | lt::torrent_flags::auto_managed);
        handles.push_back(session.add_torrent(std::move(params)));
    }
    QElapsedTimer clock;
    clock.start();
    // Starting at 0 puts the first repeated announce a little over 5 s into the loop. Adding a
    // torrent already announces it once.
    qint64 lastAnnounce = 0;
    while (clock.elapsed() < timeoutMs) {
        int complete = 0;
        // Decided once per pass, so that the incomplete torrents of one pass are all announced
        // again or all left alone.
        const bool announce = clock.elapsed() - lastAnnounce > 5000;
        for (lt::torrent_handle &handle : handles) {
            // The empty flag set asks for the basic status only and leaves out the costlier
            // fields, which matters with thousands of handles polled five times a second.
            if (handle.status({}).is_seeding)
                ++complete;
            else if (announce)
                handle.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
        }
        if (announce)
            lastAnnounce = clock.elapsed();
        // Complete torrents are counted afresh in each pass. With no torrents at all, 0 equals 0
        // and the function succeeds at once.
        if (complete == int(handles.size()))
            return true;
        if (announce) {
            int peers = 0;
            for (lt::torrent_handle &handle : handles)
                peers += handle.status({}).num_peers;
            out() << "  " << complete << " of " << handles.size() << " fetched, " << peers
                  << " peers connected\n";
            out().flush();
        }
        QThread::msleep(200);
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 2000;
    constexpr int kTimeoutMs = 20 * 60 * 1000;

    TestSupport::Sandbox sandbox;
    TestSupport::Tracker tracker;
    if (!tracker.isRunning())
        return 1;
    const QString mirrorDir = sandbox.makeDir(QStringLiteral("mirror"));
    const ModSet set =
        makeModSet(mirrorDir, sandbox.makeDir(QStringLiteral("torrents")), count, 1,
                   qint64(count) * 16 * 1024, tracker.announceUrl(), QStringLiteral("@m"));
    tracker.allow(infoHashes(set));
    out() << "Generated " << count << " mods of 16 KiB\n";
    out().flush();

    // The mirror: the built program in a program folder of its own.
    Program mirror(sandbox.programDir(), QStringLiteral("Quorvel-bench"));
    const QString game = sandbox.makeDir(QStringLiteral("game"));
    if (!mirror.writeRepositories(
            repositoriesFile(QStringLiteral("Mirror"), set.torrentPaths, set.names, 16384)) ||
        !mirror.writeSettings({{QStringLiteral("bindAddress"), QStringLiteral("127.0.0.5")},
                               {QStringLiteral("arma3Dir"), game},
                               {QStringLiteral("teamSpeak3Path"), game},
                               {QStringLiteral("steamPath"), game}}))
        return 1;
    QElapsedTimer clock;
    clock.start();
    const bool started =
        mirror.start({QStringLiteral("--mirror"), mirrorDir, QStringLiteral("--port"),
                      QString::number(TestSupport::freePort())},
                     sandbox.makeDir(QStringLiteral("mirror-work")),
                     sandbox.root() + QStringLiteral("/mirror.out"));
    // The downloader asks the tracker again until every mod has come from
    // the mirror, whose mods the tracker knows once the mirror has them.
    QString quorvelRss = QStringLiteral("n/a");
    if (started && fetchEverything(QStringLiteral("127.0.0.6"), set,
                                   sandbox.makeDir(QStringLiteral("probe-quorvel")), kTimeoutMs)) {
        quorvelRss = QString::number(residentBytes(mirror.pid()) / kMiB);
        out() << "Mirror seeding " << count << " mods, every one fetched after "
              << seconds(clock.elapsed()) << " s: " << quorvelRss << " MiB resident\n";
    } else {
        out() << "the mirror did not serve every mod\n";
    }
    mirror.terminate(180000);
    out().flush();

    QString qbtRss = QStringLiteral("n/a");
    if (Qbittorrent::installed()) {
        Qbittorrent qbt(sandbox.makeDir(QStringLiteral("qbt-profile")),
                        QStringLiteral("127.0.0.7"));
        if (qbt.start() && qbt.add(set.torrentPaths, mirrorDir) &&
            QTest::qWaitFor([&] { return qbt.count(qbtSeedingStates()) == count; }, kTimeoutMs) &&
            fetchEverything(QStringLiteral("127.0.0.8"), set,
                            sandbox.makeDir(QStringLiteral("probe-qbt")), kTimeoutMs)) {
            qbtRss = QString::number(residentBytes(qbt.pid()) / kMiB);
            out() << "qbittorrent-nox seeding " << count
                  << " torrents, every one fetched: " << qbtRss << " MiB resident\n";
        } else {
            out() << "qbittorrent-nox did not serve every torrent\n";
        }
        qbt.stop();
    }
    result({{"mods", QString::number(count)}, {"quorvel_mib", quorvelRss}, {"qbt_mib", qbtRss}});
    return quorvelRss != QLatin1String("n/a") ? 0 : 1;
}
