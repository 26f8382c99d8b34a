// A restart on complete stored mods, measured from the outside: the built
// program as a mirror on a folder that holds every mod of a generated set is
// started once (it checks every mod and stores its files), stopped with
// SIGTERM, and started again. Measured on the second start: the time from
// the start of the process to every mod seeding, as the tracker counts it,
// and the bytes the process read from the disk meanwhile. The mods' pages are
// dropped from the page cache before that start, so a mod checked again
// would be read again; the library maps the files into memory, which the
// bytes passed through read calls (shown too) do not include.
// qbittorrent-nox restarts on the same torrents and files, measured the same
// way.
//
// A client that stops may leave its entry on the tracker (it waits only so
// long for the tracker's answers). Before each timed start the benchmark
// tells the tracker itself that the client's address and port stopped, so
// that the tracker counts the client again only once it has announced.
//
//   build-x/bench/bench_restart [mods, default 200]

#include <fcntl.h>

#include <QDirIterator>
#include <QHostAddress>
#include <QTcpSocket>

#include "bench_common.h"
#include "tracker.h"

using namespace Bench;

namespace {

constexpr int kTimeoutMs = 10 * 60 * 1000;

// Tells the tracker, for every hash, that the peer at address:port stopped;
// from a socket bound to that address, since the tracker takes a peer's
// address from its connection.
bool forgetPeer(const QString &announceUrl, const QStringList &hashes, const QString &address,
                quint16 port)
{
    const QUrl url(announceUrl);
    for (const QString &hash : hashes) {
        QTcpSocket socket;
        if (!socket.bind(QHostAddress(address)))
            return false;
        socket.connectToHost(url.host(), quint16(url.port()));
        if (!socket.waitForConnected(5000))
            return false;
        socket.write("GET " + url.path().toLatin1() +
                     "?info_hash=" + QByteArray::fromHex(hash.toLatin1()).toPercentEncoding() +
                     "&peer_id=-BE0001-000000000000&port=" + QByteArray::number(port) +
                     "&uploaded=0&downloaded=0&left=0&compact=1&event=stopped HTTP/1.0\r\n\r\n");
        while (socket.state() == QAbstractSocket::ConnectedState && socket.waitForReadyRead(5000))
            socket.readAll();
    }
    return true;
}

// Drops the cached pages of every file below folder (written back first,
// since only clean pages are dropped).
void dropFromPageCache(const QString &folder)
{
    QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QByteArray path = QFile::encodeName(it.next());
        const int fd = ::open(path.constData(), O_RDONLY);
        if (fd < 0)
            continue;
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

struct Restart
{
    qint64 seedingMs = -1;
    qint64 diskBytes = -1;
    qint64 readCalls = -1;
};

// One client, started by start(), stopped by stop(), whose process pid()
// names while it runs, on address:port.
struct Client
{
    std::function<bool()> start;
    std::function<void()> stop;
    std::function<qint64()> pid;
    QString address;
    std::function<quint16()> port;
};

// The first start (until every mod seeds), the stop, and the timed restart.
Restart measure(const Client &client, const TestSupport::Tracker &tracker,
                const QStringList &hashes, const QString &mods)
{
    const auto seeds = [](const QString &, const SwarmCount &count) { return count.complete > 0; };
    const auto gone = [](const QString &, const SwarmCount &count) { return count.complete == 0; };
    auto seeding = [&] {
        return QTest::qWaitFor(
            [&] { return notYet(tracker.announceUrl(), hashes, seeds).isEmpty(); }, kTimeoutMs);
    };
    Restart restart;
    if (!client.start() || !seeding()) {
        out() << "  the first start did not seed every mod\n";
        client.stop();
        return restart;
    }
    client.stop();
    if (!forgetPeer(tracker.announceUrl(), hashes, client.address, client.port()) ||
        !notYet(tracker.announceUrl(), hashes, gone).isEmpty()) {
        out() << "  the tracker still counts the stopped client\n";
        return restart;
    }
    dropFromPageCache(mods);
    QElapsedTimer clock;
    clock.start();
    if (client.start() && seeding()) {
        restart.seedingMs = clock.elapsed();
        restart.diskBytes = ioCounter(client.pid(), "read_bytes");
        restart.readCalls = ioCounter(client.pid(), "rchar");
    }
    client.stop();
    forgetPeer(tracker.announceUrl(), hashes, client.address, client.port());
    return restart;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 200;

    TestSupport::Sandbox sandbox;
    TestSupport::Tracker tracker;
    if (!tracker.isRunning()) {
        out() << "opentracker did not start\n";
        return 1;
    }
    const QString mods = sandbox.makeDir(QStringLiteral("mods"));
    const ModSet set = makeModSet(mods, sandbox.makeDir(QStringLiteral("torrents")), count, 2,
                                  qint64(count) * 512 * 1024, tracker.announceUrl());
    const QStringList hashes = infoHashes(set);
    tracker.allow(hashes);
    out() << "Generated " << count << " mods, " << set.bytes / kMiB << " MiB\n";
    out().flush();

    Program mirror(sandbox.programDir(), QStringLiteral("Quorvel-bench-restart"));
    const QString game = sandbox.makeDir(QStringLiteral("game"));
    const quint16 port = TestSupport::freePort();
    if (!mirror.writeRepositories(
            repositoriesFile(QStringLiteral("Restart"), set.torrentPaths, set.names, 1)) ||
        !mirror.writeSettings({{QStringLiteral("bindAddress"), QStringLiteral("127.0.0.2")},
                               {QStringLiteral("arma3Dir"), game},
                               {QStringLiteral("teamSpeak3Path"), game},
                               {QStringLiteral("steamPath"), game}})) {
        out() << "cannot write the program's settings\n";
        return 1;
    }
    const Client quorvelClient{
        [&] {
            return mirror.start(
                {QStringLiteral("--mirror"), mods, QStringLiteral("--port"), QString::number(port)},
                sandbox.makeDir(QStringLiteral("mirror-work")),
                sandbox.root() + QStringLiteral("/mirror.out"));
        },
        [&] { mirror.terminate(); }, [&] { return mirror.pid(); }, QStringLiteral("127.0.0.2"),
        [port] { return port; }};
    const Restart quorvel = measure(quorvelClient, tracker, hashes, mods);
    out() << "Quorvel restart: every mod seeding after " << seconds(quorvel.seedingMs) << " s, "
          << quorvel.diskBytes << " bytes read from the disk, " << quorvel.readCalls
          << " through read calls (the mods hold " << set.bytes << ")\n";
    out().flush();

    Restart qbt;
    if (Qbittorrent::installed()) {
        Qbittorrent client(sandbox.makeDir(QStringLiteral("qbt")), QStringLiteral("127.0.0.3"));
        bool added = false;
        const Client qbtClient{[&] {
                                   if (!client.start())
                                       return false;
                                   if (!added)
                                       added = client.add(set.torrentPaths, mods);
                                   return added;
                               },
                               [&] { client.stop(); }, [&] { return client.pid(); },
                               QStringLiteral("127.0.0.3"), [&] { return client.listenPort(); }};
        qbt = measure(qbtClient, tracker, hashes, mods);
        out() << "qbittorrent-nox restart: every torrent seeding after " << seconds(qbt.seedingMs)
              << " s, " << qbt.diskBytes << " bytes read from the disk, " << qbt.readCalls
              << " through read calls\n";
    }
    auto number = [](qint64 n) { return n < 0 ? QStringLiteral("n/a") : QString::number(n); };
    result({{"mods", QString::number(count)},
            {"mod_bytes", QString::number(set.bytes)},
            {"quorvel_s", seconds(quorvel.seedingMs)},
            {"quorvel_read", number(quorvel.diskBytes)},
            {"quorvel_rchar", number(quorvel.readCalls)},
            {"qbt_s", seconds(qbt.seedingMs)},
            {"qbt_read", number(qbt.diskBytes)},
            {"qbt_rchar", number(qbt.readCalls)}});
    return quorvel.seedingMs >= 0 ? 0 : 1;
}
