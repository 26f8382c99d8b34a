#include <memory>
#include <vector>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QtTest>

#include "common/fileutils.h"
#include "httpserver.h"
#include "model/jsonreader.h"
#include "netnamespace.h"
#include "seededmod.h"
#include "torrentmaker.h"
#include "tst_engine_fixture.h"

using TestSupport::HttpServer;
using TestSupport::LogCapture;
using TestSupport::NamespacedProcess;
using TestSupport::NetNamespace;
using TestSupport::Sandbox;
using TestSupport::SeededMod;
using TestSupport::Seeder;
using TestSupport::TorrentMaker;

namespace {

const QList<TorrentMaker::File> kSmallMod = {
    {QStringLiteral("mod.cpp"), 700},
    {QStringLiteral("addons/kilo.pbo"), 300000},
};

// About 2 MB in 32 KiB pieces: with a seeder held to kSlowUpload the
// download lasts long enough to break things in the middle of it.
const QList<TorrentMaker::File> kSwarmMod = {
    {QStringLiteral("mod.cpp"), 1200},
    {QStringLiteral("addons/lima_core.pbo"), 1500000},
    {QStringLiteral("addons/lima_data.pbo"), 600000},
    {QStringLiteral("keys/lima.bikey"), 300},
};
constexpr int kPieceSize = 32768;
constexpr int kSlowUpload = 250000;

QByteArray repositoriesFile(const QString &updateUrl, const QString &repositoryName)
{
    return QStringLiteral("{\"updateUrl\": \"%1\", \"repositories\": [{\"name\": \"%2\", "
                          "\"serverAddress\": \"127.0.0.1\", \"serverPort\": 2302, \"mods\": []}]}")
        .arg(updateUrl, repositoryName)
        .toUtf8();
}

// Bytes that are neither JSON nor bencoding.
QByteArray garbage()
{
    QByteArray bytes;
    quint32 state = 2463534242u;
    for (int i = 0; i < 4096; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        bytes.append(char(state & 0xff));
    }
    bytes[0] = '\x01';
    return bytes;
}

// Makes path answer as kind says.
void answerBadly(HttpServer &http, const QString &path, const QString &kind)
{
    if (kind == QLatin1String("drip"))
        http.setStream(path, -1, 1, 1000);
    else if (kind == QLatin1String("silence"))
        http.setStream(path, 0, 1, 3600000);
    else if (kind == QLatin1String("endless"))
        http.setStream(path, -1, 65536, 0);
    else if (kind == QLatin1String("100 MB"))
        http.setStream(path, 100000000, 65536, 0, true);
    else if (kind == QLatin1String("garbage"))
        http.serve(path, garbage(), "application/octet-stream");
    else if (kind == QLatin1String("redirect loop"))
        http.setRedirect(path, path, 302);
    else if (kind == QLatin1String("5xx"))
        http.setStatus(path, 503);
}

// Gives the host's end of the link its address and brings it up.
bool bringUp(NetNamespace &host, const QString &device, const QString &address)
{
    return host.exec(QStringLiteral("ip"),
                     {QStringLiteral("addr"), QStringLiteral("add"),
                      address + QStringLiteral("/24"), QStringLiteral("dev"), device}) == 0 &&
           host.exec(QStringLiteral("ip"), {QStringLiteral("link"), QStringLiteral("set"), device,
                                            QStringLiteral("up")}) == 0;
}

// Drops percent of the packets the host receives, at random.
bool dropIncoming(NetNamespace &host, int percent)
{
    const QString rules = QStringLiteral("table inet quorvelloss {\n"
                                         "  chain in {\n"
                                         "    type filter hook input priority 0; policy accept;\n"
                                         "    numgen random mod 100 < %1 counter drop\n"
                                         "  }\n"
                                         "}\n")
                              .arg(percent);
    NamespacedProcess nft;
    nft.setProcessChannelMode(QProcess::MergedChannels);
    if (!host.start(nft, QStringLiteral("nft"), {QStringLiteral("-f"), QStringLiteral("-")}))
        return false;
    nft.write(rules.toUtf8());
    nft.closeWriteChannel();
    if (!nft.waitForFinished(20000))
        return false;
    if (nft.exitCode() != 0)
        qWarning("nft: %s", nft.readAll().constData());
    return nft.exitStatus() == QProcess::NormalExit && nft.exitCode() == 0;
}

// Packets the loss rule of the host has dropped so far.
qint64 droppedPackets(NetNamespace &host)
{
    QString listing;
    if (host.exec(QStringLiteral("nft"),
                  {QStringLiteral("list"), QStringLiteral("table"), QStringLiteral("inet"),
                   QStringLiteral("quorvelloss")},
                  &listing) != 0)
        return -1;
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("counter packets (\\d+)")).match(listing);
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

bool anyRecord(const LogCapture &log, const QString &alternatives, const QString &severity)
{
    for (const QString &text : alternatives.split(QLatin1Char('|'))) {
        if (log.contains(text, severity))
            return true;
    }
    return false;
}

} // namespace

class TestNetFaults : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void hostileHttp_data();
    void hostileHttp();
    void trackerGoesAwayMidDownload();
    void seederKilledAtHalfAnotherTakesOver();
    void lossAndDelayBetweenHosts_data();
    void lossAndDelayBetweenHosts();
};

void TestNetFaults::cleanup()
{
    LibTorrentApi::setTorrentFetchTimingForTests(0, 0);
}

void TestNetFaults::hostileHttp_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("kind");
    // One of these texts ('|' between them) is in an error or warning record.
    QTest::addColumn<QString>("record");

    const QString update = QStringLiteral("update URL");
    const QString torrent = QStringLiteral(".torrent");
    QTest::newRow("update URL: one byte a second") << update << "drip"
                                                   << "Request timeout from url ";
    // On loopback the cap comes first; a slow machine may reach the time limit.
    QTest::newRow("update URL: endless body")
        << update << "endless"
        << "Response larger than 10000000 bytes refused.|Request timeout from url ";
    QTest::newRow("update URL: 100 MB body") << update << "100 MB"
                                             << "Response larger than 10000000 bytes refused.";
    QTest::newRow("update URL: garbage") << update << "garbage"
                                         << "The update URL answered with no repositories file";
    QTest::newRow("update URL: redirect loop") << update << "redirect loop"
                                               << "Request error: ";
    QTest::newRow("update URL: 5xx storm") << update << "5xx"
                                           << "Request error: ";

    QTest::newRow(".torrent: one byte a second")
        << torrent << "drip"
        << "Downloading torrent file failed: the download did not end within";
    // Half the time of the whole download without a byte ends it.
    QTest::newRow(".torrent: headers, then silence")
        << torrent << "silence"
        << "Downloading torrent file failed: nothing arrived for 2.5 s";
    QTest::newRow(".torrent: endless body")
        << torrent << "endless"
        << "Downloading torrent file failed: the file is larger than 10000000 bytes|"
           "Downloading torrent file failed: the download did not end within";
    QTest::newRow(".torrent: 100 MB body")
        << torrent << "100 MB"
        << "Downloading torrent file failed: the file is larger than 10000000 bytes";
    QTest::newRow(".torrent: garbage") << torrent << "garbage"
                                       << "Downloading torrent file failed: not a torrent file";
    QTest::newRow(".torrent: redirect loop") << torrent << "redirect loop"
                                             << "Downloading torrent file failed: ";
    QTest::newRow(".torrent: 5xx storm") << torrent << "5xx"
                                         << "Downloading torrent file failed: HTTP status 503";
}

// A server that answers slowly, without end, too much, nonsense, in circles
// or only with errors costs one failed check with a clear record: the stored
// file stays as it was, and the next check takes a good answer.
void TestNetFaults::hostileHttp()
{
    QFETCH(QString, target);
    QFETCH(QString, kind);
    QFETCH(QString, record);
    Sandbox sandbox;
    const QString mods = prepareEngineSettings(sandbox);
    HttpServer http;
    // A storm is several checks in a row that all fail.
    const int failedChecks = kind == QLatin1String("5xx") ? 3 : 1;

    if (target == QLatin1String("update URL")) {
        const QString path = QStringLiteral("/repositories.json");
        const QString url = http.url(path);
        const QByteArray local = repositoriesFile(url, QStringLiteral("Kept"));
        sandbox.writeFile(QStringLiteral("program/settings/repositories.json"), local);
        JsonReader reader;
        answerBadly(http, path, kind);
        for (int check = 0; check < failedChecks; ++check) {
            LogCapture log;
            QElapsedTimer clock;
            clock.start();
            QVERIFY(!reader.updateAvailable());
            const qint64 elapsed = clock.elapsed();
            QVERIFY2(anyRecord(log, record, QStringLiteral("error")) ||
                         anyRecord(log, record, QStringLiteral("warning")),
                     qPrintable(log.lines().join(QLatin1Char('\n'))));
            qInfo("%s: check %d failed after %lld ms: %s", qPrintable(kind), check + 1, elapsed,
                  qPrintable(log.lines().join(QStringLiteral(" / "))));
            // Well within the time a periodic check may take.
            QVERIFY(elapsed < 20000);
            QCOMPARE(FileUtils::readFile(JsonReader::filePath()), local);
        }
        const QByteArray remote = repositoriesFile(url, QStringLiteral("Taken"));
        http.serve(path, remote, "application/json");
        QVERIFY(reader.updateAvailable());
        QVERIFY(reader.updateJson());
        QCOMPARE(FileUtils::readFile(JsonReader::filePath()), remote);
        return;
    }

    const QString folder = TorrentMaker::writeModFolder(sandbox.makeDir(QStringLiteral("src")),
                                                        QStringLiteral("@Kilo"), kSmallMod, 3);
    const QByteArray torrent =
        TorrentMaker::makeTorrent(folder, QStringLiteral("http://127.0.0.1:1/announce"));
    QVERIFY(!torrent.isEmpty());
    const QString path = QStringLiteral("/Mods/@Kilo.torrent");
    answerBadly(http, path, kind);
    // Retries 2 s after a failure; a download gets 5 s (30 s outside tests).
    LibTorrentApi::setTorrentFetchTimingForTests(2000, 5000);

    LogCapture log;
    EngineRun run;
    QVERIFY(run.start());
    LibTorrentApi *api = run.api;
    const QString key = http.url(path);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(api->addFolder(key, QStringLiteral("@kilo")));
    // The error stands until the next attempt starts.
    QTRY_VERIFY_WITH_TIMEOUT(
        api->folderError(key).startsWith(QStringLiteral("Downloading torrent file failed: ")),
        30000);
    const qint64 elapsed = clock.elapsed();
    qInfo("%s: failed after %lld ms: %s", qPrintable(kind), elapsed,
          qPrintable(api->folderError(key)));
    QVERIFY2(anyRecord(log, record, QStringLiteral("warning")),
             qPrintable(log.lines().join(QLatin1Char('\n'))));
    QTRY_VERIFY_WITH_TIMEOUT(http.requestCount(path) >= failedChecks, 30000);
    QVERIFY(api->folderExists(key));
    QCOMPARE(api->folderTotalWanted(key), qint64(-1));
    QVERIFY(!syncFiles().contains(QStringLiteral("@kilo.torrent"), Qt::CaseInsensitive));
    for (const QString &file : syncFiles())
        QVERIFY2(!file.endsWith(QStringLiteral(".torrent")), qPrintable(file));

    http.serve(path, torrent);
    QTRY_VERIFY_WITH_TIMEOUT(api->folderTotalWanted(key) > 0, 30000);
    QCOMPARE(api->folderError(key), QString());
    QCOMPARE(api->folderPath(key), mods + QStringLiteral("/@Kilo"));
}

// The tracker brings the engine and the seeder together, then goes down for
// the middle of the download. DHT and local peer discovery are off in this
// rig and there is no other peer, so nothing but the connection that is
// already open can carry the rest: the mod finishes over it. The tracker
// comes back on the same port before the end and learns of the engine again.
void TestNetFaults::trackerGoesAwayMidDownload()
{
    Sandbox sandbox;
    const QString mods = prepareEngineSettings(sandbox);
    SeededMod mod(sandbox.makeDir(QStringLiteral("source")), QStringLiteral("@Lima"), kSwarmMod, 21,
                  kPieceSize);
    QVERIFY(mod.isReady());
    QVERIFY(mod.startSeeder(QStringLiteral("127.0.0.2"), kSlowUpload));
    HttpServer http;
    const QString key = mod.serve(http, QStringLiteral("/mods/@Lima.torrent"));

    EngineRun run;
    QVERIFY(run.start());
    LibTorrentApi *api = run.api;
    QVERIFY(api->addFolder(key, QStringLiteral("@lima")));
    QTRY_VERIFY_WITH_TIMEOUT(api->folderTotalWanted(key) > 0, 30000);
    const qint64 total = api->folderTotalWanted(key);
    QTRY_VERIFY_WITH_TIMEOUT(api->folderTotalWantedDone(key) > 0, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(mod.tracker()->scrape(mod.infoHash()).incomplete >= 1, 30000);

    mod.tracker()->stop();
    QVERIFY(!mod.tracker()->isRunning());
    const qint64 atStop = api->folderTotalWantedDone(key);
    QVERIFY2(atStop < total / 2, qPrintable(QString::number(atStop)));
    QTRY_VERIFY_WITH_TIMEOUT(api->folderTotalWantedDone(key) >= atStop + total / 4, 60000);
    QVERIFY(!mod.tracker()->isRunning());

    QVERIFY(mod.tracker()->restart());
    QTRY_VERIFY_WITH_TIMEOUT(api->folderReady(key), 120000);
    QCOMPARE(api->folderTotalWantedDone(key), total);
    QCOMPARE(api->folderError(key), QString());
    QVERIFY(TorrentMaker::sameContent(mod.folder(), mods + QStringLiteral("/@Lima")));
    // The restarted tracker knew no peer; the engine announces that it has
    // finished, and the tracker counts a complete peer again.
    QTRY_VERIFY_WITH_TIMEOUT(mod.tracker()->scrape(mod.infoHash()).complete >= 1, 90000);
}

// The only seeder goes at half. The engine keeps the torrent as it is, with
// no peer, until a second seeder starts: that one asks the tracker, which
// names the engine (it announced when it started), connects to it and
// delivers the rest. The engine is not restarted.
void TestNetFaults::seederKilledAtHalfAnotherTakesOver()
{
    Sandbox sandbox;
    const QString mods = prepareEngineSettings(sandbox);
    SeededMod mod(sandbox.makeDir(QStringLiteral("source")), QStringLiteral("@Mike"), kSwarmMod, 22,
                  kPieceSize);
    QVERIFY(mod.isReady());
    QVERIFY(mod.startSeeder(QStringLiteral("127.0.0.2"), kSlowUpload));
    HttpServer http;
    const QString key = mod.serve(http, QStringLiteral("/mods/@Mike.torrent"));

    EngineRun run;
    QVERIFY(run.start());
    LibTorrentApi *api = run.api;
    QVERIFY(api->addFolder(key, QStringLiteral("@mike")));
    QTRY_VERIFY_WITH_TIMEOUT(api->folderTotalWanted(key) > 0, 30000);
    const qint64 total = api->folderTotalWanted(key);
    QTRY_VERIFY_WITH_TIMEOUT(api->folderTotalWantedDone(key) >= total / 2, 60000);

    mod.stopSeeder(QStringLiteral("127.0.0.2"));
    QTRY_VERIFY_WITH_TIMEOUT(api->folderNoPeers(key), 30000);
    // What was under way when the seeder went is checked; then nothing moves.
    QTest::qWait(1500);
    const qint64 stalled = api->folderTotalWantedDone(key);
    QTest::qWait(1500);
    QCOMPARE(api->folderTotalWantedDone(key), stalled);
    QVERIFY(stalled < total);
    QVERIFY(!api->folderReady(key));

    QVERIFY(mod.startSeeder(QStringLiteral("127.0.0.3")));
    QTRY_VERIFY_WITH_TIMEOUT(api->folderReady(key), 120000);
    QCOMPARE(api->folderTotalWantedDone(key), total);
    QCOMPARE(api->folderError(key), QString());
    QVERIFY(TorrentMaker::sameContent(mod.folder(), mods + QStringLiteral("/@Mike")));
}

void TestNetFaults::lossAndDelayBetweenHosts_data()
{
    QTest::addColumn<QString>("link");
    QTest::newRow("10% loss each way (nftables)") << "loss";
    QTest::newRow("40 ms delay each way (wirefilter)") << "delay";
}

// The seeder and the engine run on two hosts of their own, network
// namespaces joined by one link that loses or delays packets. There is no
// tracker: the seeder connects to the engine's address, and again whenever
// the engine has no peer.
void TestNetFaults::lossAndDelayBetweenHosts()
{
    QFETCH(QString, link);
    NetNamespace seedHost;
    if (!seedHost.isValid())
        QSKIP(qPrintable(seedHost.error()));
    NetNamespace engineHost;
    QVERIFY2(engineHost.isValid(), qPrintable(engineHost.error()));
    const QString seedAddress = QStringLiteral("10.213.0.1");
    const QString engineAddress = QStringLiteral("10.213.0.2");
    Sandbox sandbox;
    const QString mods = prepareEngineSettings(sandbox);
    SettingsModel::setBindAddress(engineAddress);

    std::vector<std::unique_ptr<NamespacedProcess>> linkProcesses;
    QString seedDevice = QStringLiteral("qv0");
    QString engineDevice = QStringLiteral("qv1");
    if (link == QLatin1String("loss")) {
        QCOMPARE(seedHost.exec(QStringLiteral("ip"),
                               {QStringLiteral("link"), QStringLiteral("add"), seedDevice,
                                QStringLiteral("type"), QStringLiteral("veth"),
                                QStringLiteral("peer"), QStringLiteral("name"), engineDevice}),
                 0);
        QCOMPARE(seedHost.exec(QStringLiteral("ip"),
                               {QStringLiteral("link"), QStringLiteral("set"), engineDevice,
                                QStringLiteral("netns"), QString::number(engineHost.threadId())}),
                 0);
        QVERIFY(dropIncoming(seedHost, 10));
        QVERIFY(dropIncoming(engineHost, 10));
    } else {
        // Each host has a virtual switch with a tap device; wirefilter joins
        // the two switches and holds every frame back.
        seedDevice = QStringLiteral("qt0");
        engineDevice = QStringLiteral("qt1");
        const QString sockets = sandbox.makeDir(QStringLiteral("vde"));
        const QString seedSwitch = sockets + QStringLiteral("/seed");
        const QString engineSwitch = sockets + QStringLiteral("/engine");
        for (const auto &host :
             {std::make_pair(&seedHost, std::make_pair(seedSwitch, seedDevice)),
              std::make_pair(&engineHost, std::make_pair(engineSwitch, engineDevice))}) {
            linkProcesses.push_back(std::make_unique<NamespacedProcess>());
            QVERIFY(host.first->start(*linkProcesses.back(), QStringLiteral("vde_switch"),
                                      {QStringLiteral("-s"), host.second.first,
                                       QStringLiteral("-t"), host.second.second}));
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(host.second.first + QStringLiteral("/ctl")),
                                     10000);
        }
        linkProcesses.push_back(std::make_unique<NamespacedProcess>());
        linkProcesses.back()->start(QStringLiteral("wirefilter"),
                                    {QStringLiteral("-v"),
                                     seedSwitch + QLatin1Char(':') + engineSwitch,
                                     QStringLiteral("-d"), QStringLiteral("40")});
        QVERIFY(linkProcesses.back()->waitForStarted(5000));
    }
    QVERIFY(bringUp(seedHost, seedDevice, seedAddress));
    QVERIFY(bringUp(engineHost, engineDevice, engineAddress));

    SeededMod mod(sandbox.makeDir(QStringLiteral("source")), QStringLiteral("@November"), kSwarmMod,
                  23, kPieceSize, SeededMod::TrackerMode::None);
    QVERIFY(mod.isReady());
    Seeder *seeder = nullptr;
    seedHost.run([&] { seeder = mod.startSeeder(seedAddress); });
    QVERIFY(seeder);
    const QString key = sandbox.writeFile(QStringLiteral("November.torrent"), mod.torrent());

    std::unique_ptr<EngineRun> run;
    // The engine's worker thread, and the session it starts, are the engine host's.
    engineHost.run([&] { run = std::make_unique<EngineRun>(); });
    QVERIFY(run->start());
    LibTorrentApi *api = run->api;
    QVERIFY(api->addFolder(key, QStringLiteral("@november")));
    QTRY_VERIFY_WITH_TIMEOUT(api->folderTotalWanted(key) > 0, 30000);
    const int enginePort = SettingsModel::value(QStringLiteral("port")).toInt();

    QElapsedTimer clock;
    clock.start();
    qint64 lastConnect = -10000;
    while (!api->folderReady(key) && clock.elapsed() < 180000) {
        if (api->folderNoPeers(key) && clock.elapsed() - lastConnect >= 3000) {
            seeder->connectPeer(engineAddress, enginePort);
            lastConnect = clock.elapsed();
        }
        QTest::qWait(200);
    }
    qInfo("%s: %lld bytes in %lld ms", qPrintable(link), api->folderTotalWanted(key),
          clock.elapsed());
    QVERIFY(api->folderReady(key));
    QCOMPARE(api->folderTotalWantedDone(key), api->folderTotalWanted(key));
    QVERIFY(TorrentMaker::sameContent(mod.folder(), mods + QStringLiteral("/@November")));
    if (link == QLatin1String("loss")) {
        const qint64 droppedBySeedHost = droppedPackets(seedHost);
        const qint64 droppedByEngineHost = droppedPackets(engineHost);
        qInfo("dropped packets: %lld received by the seeder's host, %lld by the engine's",
              droppedBySeedHost, droppedByEngineHost);
        QVERIFY(droppedBySeedHost > 0);
        QVERIFY(droppedByEngineHost > 0);
    }
    QVERIFY(run->stop());
    run.reset();
    mod.stopSeeder(seedAddress);
}

QTEST_GUILESS_MAIN(TestNetFaults)
#include "tst_netfaults.moc"
