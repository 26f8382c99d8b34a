// What doing nothing costs: the CPU time (user and system, every thread of
// the process) and the context switches (voluntary and not, of every thread,
// counted by the kernel's perf events; where those cannot be opened, summed
// over the threads alive at the end from /proc, where a thread that ended
// within the minute takes its switches with it) in one minute of
//   mirror  the built program with --mirror, seeding many complete small mods;
//   window  the built program's window (offscreen) on a repository of
//           complete small mods, every one "Ready";
// each beside qbittorrent-nox seeding the same torrents from the same files.
// The four run at once, each on a loopback address of its own and announcing
// to a tracker of its own (the same torrents with another announce URL), so
// none of them learns of another, and all four are measured in the same
// minute of the same machine. The minute starts a settling pause after every
// torrent of every one of them has told its tracker that it seeds; nothing
// asks any of them anything during it.
//
//   build-x/bench/bench_idle [mirror mods, default 2000] [window mods, default 200]
//                            [seconds, default 60]

#include <memory>
#include <vector>

#include "bench_common.h"
#include "tracker.h"

using namespace Bench;

namespace {

constexpr qint64 kModBytes = 2048;
constexpr int kTimeoutMs = 10 * 60 * 1000;
constexpr int kSettleMs = 10000;

// Complete mods in one folder, with a tracker for Quorvel's torrents of them
// and one for qbittorrent-nox's.
class SeededMods
{
public:
    SeededMods(const TestSupport::Sandbox &sandbox, const QString &name, int count)
        : folder_(sandbox.makeDir(name + QStringLiteral("-mods")))
    {
        set_ =
            makeModSet(folder_, sandbox.makeDir(name + QStringLiteral("-torrents")), count, 1,
                       count * kModBytes, quorvelTracker_.announceUrl(), QLatin1Char('@') + name);
        hashes_ = infoHashes(set_);
        quorvelTracker_.allow(hashes_);
        qbtTracker_.allow(hashes_);
        qbtTorrents_ =
            announceElsewhere(folder_, set_, sandbox.makeDir(name + QStringLiteral("-qbt")),
                              qbtTracker_.announceUrl());
    }

    bool usable() const
    {
        return quorvelTracker_.isRunning() && qbtTracker_.isRunning() &&
               qbtTorrents_.size() == set_.names.size();
    }
    QString folder() const { return folder_; }
    const ModSet &set() const { return set_; }
    QStringList qbtTorrents() const { return qbtTorrents_; }
    // The torrents that one of the two does not seed yet, as its tracker counts.
    int waiting() const
    {
        const auto seeds = [](const QString &, const SwarmCount &count) {
            return count.complete > 0;
        };
        return notYet(quorvelTracker_.announceUrl(), hashes_, seeds).size() +
               notYet(qbtTracker_.announceUrl(), hashes_, seeds).size();
    }

private:
    TestSupport::Tracker quorvelTracker_;
    TestSupport::Tracker qbtTracker_;
    QString folder_;
    ModSet set_;
    QStringList hashes_;
    QStringList qbtTorrents_;
};

QString cpu(const Usage &from, const Usage &to)
{
    return from.cpuSeconds < 0 || to.cpuSeconds < 0
               ? QStringLiteral("n/a")
               : QString::number(to.cpuSeconds - from.cpuSeconds, 'f', 2);
}

QString number(qint64 n)
{
    return n < 0 ? QStringLiteral("n/a") : QString::number(n);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int mirrorCount = argc > 1 ? QByteArray(argv[1]).toInt() : 2000;
    const int windowCount = argc > 2 ? QByteArray(argv[2]).toInt() : 200;
    const int idleSeconds = argc > 3 ? QByteArray(argv[3]).toInt() : 60;

    TestSupport::Sandbox sandbox;
    const SeededMods mirrorMods(sandbox, QStringLiteral("m"), mirrorCount);
    const SeededMods windowMods(sandbox, QStringLiteral("w"), windowCount);
    if (!mirrorMods.usable() || !windowMods.usable()) {
        out() << "the trackers or the torrents could not be made\n";
        return 1;
    }
    out() << "Generated " << mirrorCount << " and " << windowCount << " mods of " << kModBytes
          << " bytes\n";
    out().flush();

    const QString game = sandbox.makeDir(QStringLiteral("game"));
    const QList<QPair<QString, QVariant>> gamePaths = {{QStringLiteral("arma3Dir"), game},
                                                       {QStringLiteral("teamSpeak3Path"), game},
                                                       {QStringLiteral("steamPath"), game}};
    Program mirror(sandbox.makeDir(QStringLiteral("mirror-program")),
                   QStringLiteral("Quorvel-bench-mirror"));
    Program window(sandbox.makeDir(QStringLiteral("window-program")),
                   QStringLiteral("Quorvel-bench-window"), true);
    const ModSet &m = mirrorMods.set();
    const ModSet &w = windowMods.set();
    bool written =
        mirror.writeRepositories(
            repositoriesFile(QStringLiteral("Mirror"), m.torrentPaths, m.names, kModBytes)) &&
        window.writeRepositories(
            repositoriesFile(QStringLiteral("Window"), w.torrentPaths, w.names, kModBytes)) &&
        mirror.writeSettings(gamePaths) && window.writeSettings(gamePaths) &&
        mirror.writeSettings({{QStringLiteral("bindAddress"), QStringLiteral("127.0.0.2")}}) &&
        window.writeSettings({{QStringLiteral("bindAddress"), QStringLiteral("127.0.0.4")},
                              {QStringLiteral("modDownloadPath"), windowMods.folder()},
                              {QStringLiteral("port"), QString::number(TestSupport::freePort())},
                              {QStringLiteral("portEnabled"), true},
                              {QStringLiteral("Window/checked"), true}});
    if (!written) {
        out() << "cannot write the programs' settings\n";
        return 1;
    }
    // The window draws offscreen and reaches no desktop session bus.
    QProcessEnvironment windowEnvironment = QProcessEnvironment::systemEnvironment();
    windowEnvironment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    windowEnvironment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));

    Qbittorrent qbtMirror(sandbox.makeDir(QStringLiteral("qbt-mirror-profile")),
                          QStringLiteral("127.0.0.3"));
    Qbittorrent qbtWindow(sandbox.makeDir(QStringLiteral("qbt-window-profile")),
                          QStringLiteral("127.0.0.5"));
    const bool withQbt = Qbittorrent::installed();
    const bool started =
        mirror.start({QStringLiteral("--mirror"), mirrorMods.folder(), QStringLiteral("--port"),
                      QString::number(TestSupport::freePort())},
                     sandbox.makeDir(QStringLiteral("mirror-work")),
                     sandbox.root() + QStringLiteral("/mirror.out")) &&
        window.start({}, sandbox.makeDir(QStringLiteral("window-work")),
                     sandbox.root() + QStringLiteral("/window.out"), windowEnvironment) &&
        (!withQbt || (qbtMirror.start() && qbtWindow.start() &&
                      qbtMirror.add(mirrorMods.qbtTorrents(), mirrorMods.folder()) &&
                      qbtWindow.add(windowMods.qbtTorrents(), windowMods.folder())));
    if (!started) {
        out() << "a client did not start\n";
        return 1;
    }

    // qbittorrent-nox's trackers never hear from it when it is missing.
    const int expectedWaiting = withQbt ? 0 : mirrorCount + windowCount;
    QElapsedTimer clock;
    clock.start();
    int waiting = -1;
    while (clock.elapsed() < kTimeoutMs && mirror.running() && window.running()) {
        waiting = mirrorMods.waiting() + windowMods.waiting();
        if (waiting <= expectedWaiting)
            break;
        QTest::qWait(500);
    }
    if (waiting > expectedWaiting) {
        out() << waiting - expectedWaiting << " torrents do not seed after "
              << seconds(clock.elapsed()) << " s\n";
        return 1;
    }
    out() << "Every torrent seeding after " << seconds(clock.elapsed()) << " s; idle for "
          << idleSeconds << " s after " << kSettleMs / 1000 << " s more\n";
    out().flush();
    QTest::qWait(kSettleMs);

    const QList<qint64> pids = {mirror.pid(), withQbt ? qbtMirror.pid() : 0, window.pid(),
                                withQbt ? qbtWindow.pid() : 0};
    QList<Usage> before;
    std::vector<std::unique_ptr<SwitchCounter>> counters;
    for (const qint64 pid : pids) {
        before << usage(pid);
        counters.push_back(std::make_unique<SwitchCounter>(pid));
    }
    QTest::qWait(idleSeconds * 1000);
    QList<Usage> after;
    QList<qint64> counted;
    QStringList switches;
    for (int i = 0; i < pids.size(); ++i) {
        counted << counters.at(i)->count();
        after << usage(pids.at(i));
        const qint64 fromProc = switchesBetween(before.at(i), after.at(i));
        switches << number(counted.at(i) >= 0 ? counted.at(i) : fromProc);
    }

    const char *names[] = {"Quorvel mirror:         ", "qbittorrent-nox (mirror):",
                           "Quorvel window:         ", "qbittorrent-nox (window):"};
    for (int i = 0; i < pids.size(); ++i)
        out() << names[i] << " " << cpu(before.at(i), after.at(i)) << " CPU s, "
              << number(counted.at(i)) << " context switches counted by the kernel, "
              << number(switchesBetween(before.at(i), after.at(i))) << " by /proc of the "
              << after.at(i).threadSwitches.size() << " threads alive at the end ("
              << threadsStarted(before.at(i), after.at(i)) << " started and "
              << threadsEnded(before.at(i), after.at(i)) << " ended meanwhile)\n";
    out() << "Quorvel mirror shut down in " << seconds(mirror.terminate()) << " s, window in "
          << seconds(window.terminate()) << " s\n";
    qbtMirror.stop();
    qbtWindow.stop();
    result({{"mods", QString::number(mirrorCount)},
            {"window_mods", QString::number(windowCount)},
            {"seconds", QString::number(idleSeconds)},
            {"mirror_cpu_s", cpu(before.at(0), after.at(0))},
            {"mirror_switches", switches.at(0)},
            {"qbt_mirror_cpu_s", cpu(before.at(1), after.at(1))},
            {"qbt_mirror_switches", switches.at(1)},
            {"window_cpu_s", cpu(before.at(2), after.at(2))},
            {"window_switches", switches.at(2)},
            {"qbt_window_cpu_s", cpu(before.at(3), after.at(3))},
            {"qbt_window_switches", switches.at(3)}});
    return 0;
}
