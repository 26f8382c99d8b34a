#include <algorithm>

#include <QDirIterator>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/alert.hpp>

#include "childprocess.h"
#include "common/fileutils.h"
#include "httpserver.h"
#include "seededmod.h"
#include "seeder.h"
#include "tmpfsmount.h"
#include "torrentmaker.h"
#include "tracker.h"
#include "tst_engine_fixture.h"

using TestSupport::HttpServer;
using TestSupport::LogCapture;
using TestSupport::Sandbox;
using TestSupport::SeededMod;
using TestSupport::Seeder;
using TestSupport::TorrentMaker;
using TestSupport::Tracker;

// How the mod download folder goes away.
enum class FolderLoss
{
    DriveUnmounted,
    BindUndone,
    FolderRemoved
};
Q_DECLARE_METATYPE(FolderLoss)

namespace {
// 952370 bytes in all, spread over the top folder, one level and two levels down, so that path
// handling, moves and the removal of emptied folders are tested on nested folders too.
const QList<TorrentMaker::File> kModFiles = {
    {QStringLiteral("mod.cpp"), 1500},
    {QStringLiteral("addons/alpha_core.pbo"), 700000},
    {QStringLiteral("addons/alpha_core.pbo.alpha.bisign"), 570},
    {QStringLiteral("keys/alpha.bikey"), 300},
    {QStringLiteral("optionals/extra/alpha_extra.pbo"), 250000},
};

// Builds the form folderFilesUpper() is compared with: root, slash and relative path, all in upper
// case. With root "/m/@A" and "keys/a.bikey" the entry is "/M/@A/KEYS/A.BIKEY". A set, since the
// order of the files does not matter.
QSet<QString> upperPaths(const QString &root, const QList<TorrentMaker::File> &files)
{
    QSet<QString> set;
    for (const TorrentMaker::File &f : files)
        set.insert((root + QLatin1Char('/') + f.relativePath).toUpper());
    return set;
}
} // namespace

class TestEngineSwarm : public QObject
{
    Q_OBJECT

private slots:
    void downloadFromUrlRestartAndRemove();
    void otherClientSeedsAndDownloads();
    void pauseRecheckAndMove();
    void everyStartedModTransfersAtOnce();
    void damagedModRepairsFromSwarm_data();
    void damagedModRepairsFromSwarm();
    void mirrorLeavesNoTorrentToTheQueue_data();
    void mirrorLeavesNoTorrentToTheQueue();
    void restartResumesStoredModsInOneGo();
    void sessionSettings_data();
    void sessionSettings();
    void listenFailureIsLogged();
    void busySeederIsTriedAgainSoon();
    void busySeederIsTriedAgainSoonAfterManyFirstDials();
    void takenPortIsReported_data();
    void takenPortIsReported();
    void movedFolderLeavesNothingBehind();
    void lostDownloadFolderStopsDownload_data();
    void lostDownloadFolderStopsDownload();
};

// The key is the .torrent's URL as the repositories file spells it; the web
// server knows only that spelling.
void TestEngineSwarm::downloadFromUrlRestartAndRemove()
{
    Sandbox sandbox;
    const QString mods = prepareEngineSettings(sandbox);
    SeededMod swarm(sandbox.makeDir(QStringLiteral("source")), QStringLiteral("@Alpha_Mod"),
                    kModFiles, 11);
    QVERIFY(swarm.isReady());
    const QString modSource = swarm.folder();
    const QString hash = swarm.infoHash();
    HttpServer http;
    const QString path = QStringLiteral("/Mods/@Alpha_Mod.torrent");
    const QString key = swarm.serve(http, path);

    LogCapture log;
    {
        EngineRun run;
        QVERIFY(run.start());
        LibTorrentApi *api = run.api;
        QVERIFY(api->addFolder(key, QStringLiteral("@alpha_mod")));
        QVERIFY(api->folderExists(key.toLower()));
        // No peer yet: the torrent is known and downloading, but nothing arrives.
        // (A connection the tracker's answer starts, such as one to the engine
        // itself, may be under way for a moment; none brings data.)
        QTRY_VERIFY_WITH_TIMEOUT(api->folderTotalWanted(key) > 0, 30000);
        // The torrent's first answer may still be its add (checking resume
        // data) for a tick.
        QTRY_VERIFY_WITH_TIMEOUT(api->folderDownloading(key), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(api->folderNoPeers(key), 10000);
        QVERIFY(!api->folderReady(key));
        QCOMPARE(api->folderError(key), QString());
        QCOMPARE(http.requestCount(path), 1);
        QCOMPARE(http.requestCount(path.toLower()), 0);

        QVERIFY(swarm.startSeeder());
        QTRY_VERIFY_WITH_TIMEOUT(api->folderReady(key), 120000);
        QVERIFY(!api->folderDownloading(key));
        QVERIFY(TorrentMaker::sameContent(modSource, mods + QStringLiteral("/@Alpha_Mod")));
        QCOMPARE(api->folderPath(key), mods + QStringLiteral("/@Alpha_Mod"));
        QCOMPARE(api->folderFilesUpper(key),
                 upperPaths(mods + QStringLiteral("/@Alpha_Mod"), kModFiles));
        QCOMPARE(api->folderTotalWantedDone(key), api->folderTotalWanted(key));
        QVERIFY(api->folderKeys().contains(key.toLower()));
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Torrent @Alpha_Mod has finished.")),
                                 10000);
        QVERIFY(run.stop());
        swarm.stopSeeder();
    }
    QVERIFY(log.contains(QStringLiteral("Session deleted")));
    const QStringList stored = syncFiles();
    QVERIFY2(stored.contains(hash + QStringLiteral(".torrent")), qPrintable(stored.join(' ')));
    QVERIFY(stored.contains(hash + QStringLiteral(".fastresume")));
    QVERIFY(stored.contains(hash + QStringLiteral(".link")));
    QVERIFY(stored.contains(QStringLiteral("libtorrent.dat")));
    QFile link(SettingsModel::syncDir() + QLatin1Char('/') + hash + QStringLiteral(".link"));
    QVERIFY(link.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromLocal8Bit(link.readAll()), key.toLower());
    link.close();
    QCOMPARE(TorrentMaker::infoHashV1(FileUtils::readFile(
                 SettingsModel::syncDir() + QLatin1Char('/') + hash + QStringLiteral(".torrent"))),
             hash);

    // Change one byte without changing size or time: only a full recheck
    // would notice, and there is no seeder left to repair it.
    const QString changed = mods + QStringLiteral("/@Alpha_Mod/addons/alpha_core.pbo");
    {
        QFile file(changed);
        QVERIFY(file.open(QIODevice::ReadWrite));
        const QDateTime modified = file.fileTime(QFileDevice::FileModificationTime);
        file.seek(350000);
        const char byte = file.peek(1).at(0);
        file.write(QByteArray(1, char(byte ^ 0x5a)));
        file.setFileTime(modified, QFileDevice::FileModificationTime);
    }

    log.clear();
    EngineRun run;
    QVERIFY(run.start());
    LibTorrentApi *api = run.api;
    QVERIFY(log.contains(QStringLiteral("Data loaded")));
    QVERIFY(log.contains(QStringLiteral("Appending @Alpha_Mod")));
    QVERIFY(api->addFolder(key, QStringLiteral("@alpha_mod")));
    QTRY_VERIFY_WITH_TIMEOUT(api->folderReady(key), 60000);
    QCOMPARE(http.requestCount(path), 1);

    // A forced recheck reads every byte and finds the changed piece.
    api->checkFolder(key);
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Torrent @Alpha_Mod checked")), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!api->folderChecking(key), 60000);
    QVERIFY(!api->folderReady(key));
    QVERIFY(api->folderTotalWantedDone(key) < api->folderTotalWanted(key));

    QVERIFY(api->removeFolder(key));
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Removed alert received. Returning...")),
                             30000);
    QVERIFY(!api->folderExists(key));
    QCOMPARE(api->folderTotalWanted(key), qint64(-1));
    QVERIFY(api->folderNoPeers(key));
    QCOMPARE(api->folderPath(key), QString());
    QVERIFY(!syncFiles().contains(hash + QStringLiteral(".torrent")));
    QVERIFY(!syncFiles().contains(hash + QStringLiteral(".fastresume")));
    QVERIFY(!syncFiles().contains(hash + QStringLiteral(".link")));
    QVERIFY(QFileInfo::exists(changed)); // the mod's files stay on disk
}

// aria2c seeds to the engine, then the engine seeds to aria2c.
void TestEngineSwarm::otherClientSeedsAndDownloads()
{
    Sandbox sandbox;
    const QString mods = prepareEngineSettings(sandbox);
    Tracker tracker;
    QVERIFY(tracker.isRunning());
    const QString source = sandbox.makeDir(QStringLiteral("source"));
    const QString modSource =
        TorrentMaker::writeModFolder(source, QStringLiteral("@Bravo"), kModFiles, 23);
    const QByteArray torrent = TorrentMaker::makeTorrent(modSource, tracker.announceUrl());
    tracker.allow(TorrentMaker::infoHashV1(torrent));
    // A local .torrent file as the key.
    const QString torrentPath = sandbox.writeFile(QStringLiteral("Bravo.torrent"), torrent);

    auto aria2c = [&](const QString &dir, const QString &address, bool seedOnly) {
        auto *process = new TestSupport::ChildProcess;
        process->setProcessChannelMode(QProcess::MergedChannels);
        QStringList args = {QStringLiteral("--enable-dht=false"),
                            QStringLiteral("--enable-dht6=false"),
                            QStringLiteral("--bt-enable-lpd=false"),
                            QStringLiteral("--enable-peer-exchange=false"),
                            QStringLiteral("--interface=") + address,
                            QStringLiteral("--listen-port=") +
                                QString::number(TestSupport::freePort()),
                            QStringLiteral("--dir=") + dir,
                            QStringLiteral("--file-allocation=none"),
                            QStringLiteral("--summary-interval=0"),
                            QStringLiteral("--console-log-level=warn"),
                            QStringLiteral("--bt-tracker-interval=2")};
        if (seedOnly)
            args << QStringLiteral("--check-integrity=true") << QStringLiteral("--seed-ratio=0.0");
        else
            args << QStringLiteral("--seed-time=0");
        args << torrentPath;
        process->start(QStringLiteral("aria2c"), args);
        return process;
    };

    EngineRun run;
    QVERIFY(run.start());
    LibTorrentApi *api = run.api;
    std::unique_ptr<QProcess> seeder(aria2c(source, QStringLiteral("127.0.0.3"), true));
    QVERIFY(seeder->waitForStarted(10000));
    QVERIFY(api->addFolder(torrentPath, QStringLiteral("@bravo")));
    QTRY_VERIFY_WITH_TIMEOUT(api->folderReady(torrentPath), 120000);
    QVERIFY(TorrentMaker::sameContent(modSource, mods + QStringLiteral("/@Bravo")));
    seeder->kill();
    seeder->waitForFinished(5000);

    const QString fresh = sandbox.makeDir(QStringLiteral("aria2-download"));
    std::unique_ptr<QProcess> leecher(aria2c(fresh, QStringLiteral("127.0.0.4"), false));
    QVERIFY(leecher->waitForStarted(10000));
    QVERIFY2(leecher->waitForFinished(180000), leecher->readAll().constData());
    QCOMPARE(leecher->exitCode(), 0);
    QVERIFY(TorrentMaker::sameContent(modSource, fresh + QStringLiteral("/@Bravo")));
}

void TestEngineSwarm::pauseRecheckAndMove()
{
    Sandbox sandbox;
    const QString mods = prepareEngineSettings(sandbox);
    SeededMod swarm(sandbox.makeDir(QStringLiteral("source")), QStringLiteral("@Charlie"),
                    kModFiles, 37);
    QVERIFY(swarm.isReady());
    const QString modSource = swarm.folder();
    const QString key = sandbox.writeFile(QStringLiteral("charlie.torrent"), swarm.torrent());
    QVERIFY(swarm.startSeeder());

    LogCapture log;
    EngineRun run;
    QVERIFY(run.start());
    LibTorrentApi *api = run.api;
    QVERIFY(api->addFolder(key, QStringLiteral("@charlie")));
    QTRY_VERIFY_WITH_TIMEOUT(api->folderReady(key), 120000);

    api->setFolderPaused(key, true);
    QVERIFY(api->folderPaused(key));
    QVERIFY(log.contains(QStringLiteral("Pausing torrent @Charlie")));
    api->setFolderPaused(key, false);
    QVERIFY(!api->folderPaused(key));
    QVERIFY(log.contains(QStringLiteral("Starting torrent @Charlie")));

    log.clear();
    api->checkFolder(key);
    QVERIFY(log.contains(QStringLiteral("Checking torrent with key ") + key));
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Torrent @Charlie checked")), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(api->folderReady(key), 60000);
    api->forceStartFolder(key);
    QVERIFY(!api->folderPaused(key));

    const QString newRoot = sandbox.makeDir(QStringLiteral("moved/mods"));
    const qint64 total = api->folderTotalWanted(key);
    api->moveFolder(key, newRoot);
    QVERIFY(api->folderMovingFiles(key));
    QCOMPARE(api->folderTotalWanted(key), total);
    QVERIFY(api->folderTotalWantedDone(key) >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(!api->folderMovingFiles(key), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(
        log.contains(QStringLiteral("Received storage moved alert: storage_moved_alert")), 30000);
    QCOMPARE(api->folderPath(key), newRoot + QStringLiteral("/@Charlie"));
    QVERIFY(TorrentMaker::sameContent(modSource, newRoot + QStringLiteral("/@Charlie")));
    QVERIFY(!QFileInfo::exists(mods + QStringLiteral("/@Charlie/mod.cpp")));
    QVERIFY(api->folderReady(key));
}

// More mods than the library would let download at once, started together
// from one slow seeder: every one of them receives data before the first has
// finished, none waits in a queue for another to finish.
void TestEngineSwarm::everyStartedModTransfersAtOnce()
{
    // Ten mods of 600900 bytes are 6009000 bytes. At the seeder's 256 * 1024 bytes a second that
    // takes about 23 seconds, long enough for the downloads to overlap.
    constexpr int kMods = 10;
    Sandbox sandbox;
    prepareEngineSettings(sandbox);
    Tracker tracker;
    QVERIFY(tracker.isRunning());
    const QString source = sandbox.makeDir(QStringLiteral("source"));
    // One seeder for all mods: they share its limited rate, so no mod gets far ahead because it
    // has a source of its own.
    Seeder seeder;
    seeder.setUploadRateLimit(256 * 1024);
    QStringList keys;
    for (int m = 0; m < kMods; ++m) {
        // The number 300 + m gives each mod its own contents besides its own name, @Queue0 to
        // @Queue9.
        const QString folder = TorrentMaker::writeModFolder(
            source, QStringLiteral("@Queue%1").arg(m),
            {{QStringLiteral("addons/queue.pbo"), 600000}, {QStringLiteral("mod.cpp"), 900}},
            quint32(300 + m));
        const QByteArray torrent = TorrentMaker::makeTorrent(folder, tracker.announceUrl());
        tracker.allow(TorrentMaker::infoHashV1(torrent));
        QVERIFY(seeder.seed(torrent, source));
        keys << sandbox.writeFile(QStringLiteral("torrents/queue%1.torrent").arg(m), torrent);
    }

    EngineRun run;
    QVERIFY(run.start());
    LibTorrentApi *api = run.api;
    for (const QString &key : qAsConst(keys))
        QVERIFY(api->addFolder(key, QFileInfo(key).baseName()));
    // Watched until every mod is complete: no mod may ever wait in the queue,
    // and each has data coming in before any of them is complete. (A queue
    // of a few slots would hold the others back until the first finished.)
    QSet<QString> receiving;
    // -1 means that no mod was complete in any round so far. The value is set once and then left
    // alone.
    int receivingAtFirstReady = -1;
    QStringList queued;
    QString seen;
    // qWaitFor() calls the lambda again and again until it returns true, so it works as a sampler:
    // each round looks at all the mods, adds to the sets outside and rebuilds the progress text,
    // which serves as the message if time runs out.
    const bool complete = QTest::qWaitFor(
        [&] {
            seen.clear();
            int ready = 0;
            for (const QString &key : qAsConst(keys)) {
                const QString name = QFileInfo(key).baseName();
                const qint64 total = api->folderTotalWanted(key);
                const qint64 done = api->folderTotalWantedDone(key);
                // One sighting is enough to fail the test later. The name is noted and the
                // sampling goes on, so the message can list all the mods that had to wait.
                if (api->folderQueued(key) || api->folderPaused(key)) {
                    if (!queued.contains(name))
                        queued << name;
                }
                if (done > 0)
                    receiving.insert(name);
                if (api->folderReady(key))
                    ++ready;
                seen += QStringLiteral(" %1:%2/%3").arg(name).arg(done).arg(total);
            }
            // Runs after the loop over the keys, so the mods that got data in this same round are
            // counted. If the first mod completes in a round where all ten have data, the value is
            // 10; with only four mods served until then, it would stay 4 and the last comparison
            // would fail.
            if (ready > 0 && receivingAtFirstReady < 0)
                receivingAtFirstReady = receiving.size();
            return ready == keys.size();
        },
        300000);
    QVERIFY2(complete, qPrintable(seen));
    QVERIFY2(queued.isEmpty(), qPrintable(QStringLiteral("queued: ") + queued.join(' ')));
    QCOMPARE(receivingAtFirstReady, keys.size());
}

// A complete mod whose recheck finds a few damaged bytes fetches the damaged
// piece again from the seeder it had finished with. That seeder's connection
// was dropped when the mod was complete (both sides only uploaded). A
// complete mod whose folder was deleted is found out and fetched the same way.
void TestEngineSwarm::damagedModRepairsFromSwarm_data()
{
    // Tells the two ways of losing data apart: in one the test asks for the recheck, in the other
    // the engine has to notice by itself.
    QTest::addColumn<bool>("folderDeleted");
    // Bytes overwritten, then a recheck by the user.
    QTest::newRow("damaged file") << false;
    // The whole folder deleted by hand: nobody asks for a recheck.
    QTest::newRow("folder deleted") << true;
}

void TestEngineSwarm::damagedModRepairsFromSwarm()
{
    QFETCH(bool, folderDeleted);
    Sandbox sandbox;
    const QString mods = prepareEngineSettings(sandbox);
    Tracker tracker;
    QVERIFY(tracker.isRunning());
    const QString source = sandbox.makeDir(QStringLiteral("source"));
    const QString modSource =
        TorrentMaker::writeModFolder(source, QStringLiteral("@Delta"), kModFiles, 41);
    const QByteArray torrent = TorrentMaker::makeTorrent(modSource, tracker.announceUrl());
    tracker.allow(TorrentMaker::infoHashV1(torrent));
    const QString key = sandbox.writeFile(QStringLiteral("delta.torrent"), torrent);
    Seeder seeder;
    QVERIFY(seeder.seed(torrent, source));

    LogCapture log;
    EngineRun run;
    QVERIFY(run.start());
    LibTorrentApi *api = run.api;
    QVERIFY(api->addFolder(key, QStringLiteral("@delta")));
    QTRY_VERIFY_WITH_TIMEOUT(api->folderReady(key), 120000);
    // Noted once the mod is complete. A higher figure at the end proves that the repair came from
    // the seeder and not from data still held locally.
    const qint64 uploaded = seeder.uploadedBytes();

    // The engine's message names the folder in its clean form, so the expected text goes through
    // cleanPath() too.
    const QString missing = QStringLiteral("Mod folder %1/@Delta is missing; checking it again.")
                                .arg(QDir::cleanPath(mods));
    if (folderDeleted) {
        // After this nothing asks the engine for a check; the warning can only come from its own
        // look at the folder.
        QVERIFY(QDir(mods + QStringLiteral("/@Delta")).removeRecursively());
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(missing, "warning"), 30000);
    } else {
        QFile file(mods + QStringLiteral("/@Delta/addons/alpha_core.pbo"));
        QVERIFY(file.open(QIODevice::ReadWrite));
        // Fourteen bytes from offset 123456 lie well inside the 700000-byte file, so its size
        // stays the same and only hashing can find the damage. The file is closed before the check
        // so that the bytes have reached it.
        QVERIFY(file.seek(123456));
        QVERIFY(file.write(QByteArray(14, '\x5a')) == 14);
        file.close();
        api->checkFolder(key);
    }
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Torrent @Delta checked")), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(api->folderReady(key), 60000);
    QVERIFY(TorrentMaker::sameContent(modSource, mods + QStringLiteral("/@Delta")));
    QVERIFY(seeder.uploadedBytes() > uploaded);
    // A mod that is whole again is not checked again and again.
    QTest::qWait(3000);
    // One warning for the deleted folder and none for the damaged file, counted after a wait so
    // that a repeated check would show.
    QCOMPARE(log.count(missing), folderDeleted ? 1 : 0);
    QVERIFY(api->folderReady(key));
}

void TestEngineSwarm::mirrorLeavesNoTorrentToTheQueue_data()
{
    QTest::addColumn<bool>("overHttp");
    QTest::newRow("fetched over HTTP") << true;
    QTest::newRow("local .torrent file") << false;
}

// In mirror mode every torrent is out of queue management: one fetched over
// HTTP after the mod had asked for it to run, one from a local file, and
// both again when they come back from their stored files.
void TestEngineSwarm::mirrorLeavesNoTorrentToTheQueue()
{
    QFETCH(bool, overHttp);
    Sandbox sandbox;
    const QString mods = prepareEngineSettings(sandbox);
    SeededMod swarm(sandbox.makeDir(QStringLiteral("source")), QStringLiteral("@Echo"), kModFiles,
                    53);
    QVERIFY(swarm.isReady());
    const QString modSource = swarm.folder();
    HttpServer http;
    const QString path = QStringLiteral("/Mods/@Echo.torrent");
    const QString url = swarm.serve(http, path);
    // Slow enough that the mod's start arrives while the download runs.
    http.setDelay(path, 1500);
    const QString key =
        overHttp ? url : sandbox.writeFile(QStringLiteral("echo.torrent"), swarm.torrent());
    QVERIFY(swarm.startSeeder());

    mirrorMode = true;
    const auto normalMode = qScopeGuard([] { mirrorMode = false; });
    {
        EngineRun run;
        QVERIFY(run.start());
        LibTorrentApi *api = run.api;
        QVERIFY(api->addFolder(key, QStringLiteral("@echo")));
        api->setFolderPaused(key, false);
        QTRY_VERIFY_WITH_TIMEOUT(api->folderReady(key), 120000);
        QVERIFY(!api->folderAutoManaged(key));
        QVERIFY(!api->folderPaused(key));
        QVERIFY(TorrentMaker::sameContent(modSource, mods + QStringLiteral("/@Echo")));
        QVERIFY(run.stop());
    }
    EngineRun restarted;
    QVERIFY(restarted.start());
    LibTorrentApi *api = restarted.api;
    QVERIFY(api->addFolder(key, QStringLiteral("@echo")));
    QTRY_VERIFY_WITH_TIMEOUT(api->folderReady(key), 60000);
    QVERIFY(!api->folderAutoManaged(key));
    QVERIFY(!api->folderPaused(key));
    QCOMPARE(http.requestCount(path), overHttp ? 1 : 0);
}

// A restart on complete mods takes them all from their stored files at once:
// each is known the moment its mod asks for it, a pause asked for meanwhile
// holds, and none is hashed again (a byte changed behind the engine's back,
// without changing size or time, goes unnoticed, as only a recheck would see
// it).
void TestEngineSwarm::restartResumesStoredModsInOneGo()
{
    constexpr int kMods = 12;
    Sandbox sandbox;
    const QString mods = prepareEngineSettings(sandbox);
    QStringList keys;
    QStringList names;
    for (int m = 0; m < kMods; ++m) {
        const QString name = QStringLiteral("@Stored%1").arg(m);
        // Written straight into the mod download folder, so the mods are complete from the start.
        // The test has no seeder, and the first engine only has to check them and store their
        // resume data.
        const QString folder = TorrentMaker::writeModFolder(
            mods, name, {{QStringLiteral("addons/stored.pbo"), 200000}}, quint32(500 + m));
        const QByteArray torrent =
            TorrentMaker::makeTorrent(folder, QStringLiteral("http://127.0.0.1:9/announce"));
        keys << sandbox.writeFile(QStringLiteral("torrents/stored%1.torrent").arg(m), torrent);
        names << name;
    }
    {
        EngineRun run;
        QVERIFY(run.start());
        // Adds all mods before waiting for any, so their checks may overlap.
        for (const QString &key : qAsConst(keys))
            QVERIFY(run.api->addFolder(key, QFileInfo(key).baseName()));
        for (const QString &key : qAsConst(keys))
            QTRY_VERIFY_WITH_TIMEOUT(run.api->folderReady(key), 60000);
        QVERIFY(run.stop());
    }
    for (const QString &name : qAsConst(names)) {
        QFile file(mods + QLatin1Char('/') + name + QStringLiteral("/addons/stored.pbo"));
        QVERIFY(file.open(QIODevice::ReadWrite));
        const QDateTime modified = file.fileTime(QFileDevice::FileModificationTime);
        file.seek(1000);
        file.write("#");
        file.setFileTime(modified, QFileDevice::FileModificationTime);
    }

    LogCapture log;
    EngineRun run;
    QVERIFY(run.start());
    LibTorrentApi *api = run.api;
    // Nothing in this loop waits: with all twelve asked for in a row, each must be known, free of
    // errors and at its path as soon as addFolder() returns.
    for (const QString &key : qAsConst(keys)) {
        QVERIFY(api->addFolder(key, QFileInfo(key).baseName()));
        QVERIFY(api->folderExists(key));
        QCOMPARE(api->folderError(key), QString());
        // keys and names run in parallel, so the index of the key finds the name. This holds only
        // as long as no key has been taken out, which happens further down.
        QCOMPARE(api->folderPath(key), mods + QLatin1Char('/') + names.at(keys.indexOf(key)));
    }
    const QString held = keys.first();
    // The pause comes while the mods may still be loading. It has to last until the end, and the
    // paused mod must become ready like the others.
    api->setFolderPaused(held, true);
    QCOMPARE(api->folderKeys().size(), kMods);
    // Removed right after it was asked for: its torrent goes too.
    const QString removed = keys.takeLast();
    // takeLast() also removes the key from the list, so the loop after it waits for the remaining
    // eleven only.
    QVERIFY(api->removeFolder(removed));
    QTRY_VERIFY_WITH_TIMEOUT(!api->folderExists(removed), 30000);
    for (const QString &key : qAsConst(keys))
        QTRY_VERIFY_WITH_TIMEOUT(api->folderReady(key), 60000);
    QVERIFY(api->folderPaused(held));
    QVERIFY(!api->folderPaused(keys.last()));
    QCOMPARE(api->folderKeys().size(), kMods - 1);
    // Searched over the whole second run: no call, from the quick pause to the removal, may have
    // met a torrent the engine could not find, and no stored one may have failed to load.
    QVERIFY(!log.contains(QStringLiteral("ERROR: not found.")));
    QVERIFY(!log.contains(QStringLiteral("Adding torrent failed")));
}

void TestEngineSwarm::sessionSettings_data()
{
    // The agent text differs between the modes, and so does the connection limit checked further
    // down.
    QTest::addColumn<bool>("mirror");
    QTest::addColumn<QString>("agent");
    QTest::newRow("windowed") << false << QStringLiteral("Quorvel/v0.46");
    QTest::newRow("mirror") << true << QStringLiteral("Quorvel_Mirror/v0.46");
}

// The engine's own settings win over a stored session state, and the
// run-time slots reach the session.
void TestEngineSwarm::sessionSettings()
{
    QFETCH(bool, mirror);
    QFETCH(QString, agent);
    Sandbox sandbox;
    prepareEngineSettings(sandbox);
    SettingsModel::setValue(QStringLiteral("bindAddress"), QStringLiteral("127.0.0.1"));
    SettingsModel::setValue(QStringLiteral("maxUpload"), QStringLiteral("50"));
    const QString port = SettingsModel::port();
    {
        lt::settings_pack foreign;
        foreign.set_str(lt::settings_pack::user_agent, "Foreign/1.0");
        foreign.set_str(lt::settings_pack::listen_interfaces, "0.0.0.0:1");
        foreign.set_int(lt::settings_pack::alert_mask, 0);
        foreign.set_int(lt::settings_pack::in_enc_policy, lt::settings_pack::pe_forced);
        const std::vector<char> state = lt::write_session_params_buf(lt::session_params(foreign));
        QDir().mkpath(SettingsModel::syncDir());
        QFile file(SettingsModel::syncDir() + QStringLiteral("/libtorrent.dat"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(state.data(), qint64(state.size()));
    }
    mirrorMode = mirror;
    LogCapture log;
    EngineRun run;
    QVERIFY(run.start());
    mirrorMode = false;
    LibTorrentApi *api = run.api;
    QVERIFY(log.contains(QStringLiteral("Data loaded")));
    lt::settings_pack s = api->sessionSettings();
    QCOMPARE(QString::fromStdString(s.get_str(lt::settings_pack::user_agent)), agent);
    QCOMPARE(QString::fromStdString(s.get_str(lt::settings_pack::listen_interfaces)),
             QStringLiteral("127.0.0.1:") + port);
    QCOMPARE(QString::fromStdString(s.get_str(lt::settings_pack::outgoing_interfaces)),
             QStringLiteral("127.0.0.1"));
    QCOMPARE(s.get_int(lt::settings_pack::in_enc_policy), int(lt::settings_pack::pe_disabled));
    QCOMPARE(s.get_int(lt::settings_pack::out_enc_policy), int(lt::settings_pack::pe_disabled));
    QCOMPARE(s.get_int(lt::settings_pack::allowed_enc_level), int(lt::settings_pack::pe_plaintext));
    QVERIFY(!s.get_bool(lt::settings_pack::enable_incoming_utp));
    QVERIFY(!s.get_bool(lt::settings_pack::enable_outgoing_utp));
    QCOMPARE(s.get_int(lt::settings_pack::unchoke_slots_limit), 100);
    QCOMPARE(s.get_int(lt::settings_pack::upload_rate_limit), 50 * 1024);
    QVERIFY(s.get_int(lt::settings_pack::alert_mask) & int(lt::alert_category::storage));
    // A mirror takes more connections than the library's default of 200.
    QCOMPARE(s.get_int(lt::settings_pack::connections_limit) > 200, mirror);
    QTRY_VERIFY_WITH_TIMEOUT(
        log.contains(QStringLiteral("Received listen succeeded alert: listen_succeeded_alert")),
        10000);
    QVERIFY(!log.contains(QStringLiteral("listen_failed_alert")));

    api->setMaxUpload(100);
    api->setMaxDownload(0);
    QTRY_COMPARE_WITH_TIMEOUT(api->sessionSettings().get_int(lt::settings_pack::upload_rate_limit),
                              102400, 10000);
    QCOMPARE(api->sessionSettings().get_int(lt::settings_pack::download_rate_limit), 0);

    const quint16 newPort = TestSupport::freePort();
    api->setPort(newPort);
    QTRY_COMPARE_WITH_TIMEOUT(QString::fromStdString(api->sessionSettings().get_str(
                                  lt::settings_pack::listen_interfaces)),
                              QStringLiteral("127.0.0.1:%1").arg(newPort), 10000);
    api->setPort(-1);
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Incorrect port -1 given")), 10000);
    QCOMPARE(QString::fromStdString(
                 api->sessionSettings().get_str(lt::settings_pack::listen_interfaces)),
             QStringLiteral("127.0.0.1:%1").arg(newPort));
    QCOMPARE(api->folderEta(QStringLiteral("anything")), -1);
    QVERIFY(log.contains(QStringLiteral("ERROR: folderEta() called while being deprecated"),
                         QStringLiteral("error")));
}

// A seeder that turned the mod away once (busy, or its backlog full) is
// tried again within seconds, not after the library's one or two minutes.
void TestEngineSwarm::busySeederIsTriedAgainSoon()
{
    Sandbox sandbox;
    const QString mods = prepareEngineSettings(sandbox);
    SettingsModel::setValue(QStringLiteral("bindAddress"), QStringLiteral("127.0.0.1"));
    SeededMod swarm(sandbox.makeDir(QStringLiteral("source")), QStringLiteral("@Busy"), kModFiles,
                    71);
    QVERIFY(swarm.isReady());
    const QString key = sandbox.writeFile(QStringLiteral("busy.torrent"), swarm.torrent());
    Seeder *seeder = swarm.startSeeder();
    QVERIFY(seeder);
    seeder->refusePeersFrom(QStringLiteral("127.0.0.1"), true);

    EngineRun run;
    QVERIFY(run.start());
    LibTorrentApi *api = run.api;
    QVERIFY(api->addFolder(key, QStringLiteral("@busy")));
    // Announced, told of the seeder, and turned away.
    QTest::qWait(5000);
    QCOMPARE(api->folderTotalWantedDone(key), 0);
    seeder->refusePeersFrom(QStringLiteral("127.0.0.1"), false);
    // The library's own delay was a minute for a first refusal.
    QTRY_VERIFY_WITH_TIMEOUT(api->folderReady(key), 30000);
    QVERIFY(TorrentMaker::sameContent(swarm.folder(), mods + QStringLiteral("/@Busy")));
}

// A mirror's thousand mods announce at once and each dials its peers (the
// seeder and itself) straight away; the library books those dials against
// the connections of the seconds that follow. The seeder turns the first
// dials away, and is tried again after the reconnect delay all the same: at
// the library's 30 connections a second the 2000 first dials left no
// connection for a minute or more.
void TestEngineSwarm::busySeederIsTriedAgainSoonAfterManyFirstDials()
{
    constexpr int kMods = 1000;
    mirrorMode = true;
    const auto normalMode = qScopeGuard([] { mirrorMode = false; });
    Sandbox sandbox;
    prepareEngineSettings(sandbox);
    SettingsModel::setValue(QStringLiteral("bindAddress"), QStringLiteral("127.0.0.1"));
    Tracker tracker;
    QVERIFY(tracker.isRunning());
    const QString source = sandbox.makeDir(QStringLiteral("source"));
    QList<QByteArray> torrents;
    QStringList hashes;
    QStringList keys;
    for (int m = 0; m < kMods; ++m) {
        const QString folder =
            TorrentMaker::writeModFolder(source, QStringLiteral("@Dial%1").arg(m),
                                         {{QStringLiteral("mod.cpp"), 1024}}, quint32(900 + m));
        torrents << TorrentMaker::makeTorrent(folder, tracker.announceUrl());
        hashes << TorrentMaker::infoHashV1(torrents.last());
        keys << sandbox.writeFile(QStringLiteral("torrents/dial%1.torrent").arg(m),
                                  torrents.last());
    }
    tracker.allow(hashes);
    Seeder seeder;
    QVERIFY(seeder.seedAll(torrents, source, 120000));
    seeder.refusePeersFrom(QStringLiteral("127.0.0.1"), true);

    EngineRun run;
    QVERIFY(run.start());
    LibTorrentApi *api = run.api;
    for (const QString &key : qAsConst(keys))
        QVERIFY(api->addFolder(key, QFileInfo(key).baseName()));
    // Every mod announced, was told of the seeder, and was turned away.
    QTRY_VERIFY_WITH_TIMEOUT(tracker.scrape(hashes.last()).incomplete > 0, 30000);
    QTest::qWait(3000);
    int done = 0;
    for (const QString &key : qAsConst(keys))
        done += api->folderReady(key) ? 1 : 0;
    QCOMPARE(done, 0);
    seeder.refusePeersFrom(QStringLiteral("127.0.0.1"), false);
    QElapsedTimer clock;
    clock.start();
    QStringList waiting = keys;
    while (!waiting.isEmpty() && clock.elapsed() < 45000) {
        QTest::qWait(500);
        waiting.erase(std::remove_if(waiting.begin(), waiting.end(),
                                     [&](const QString &key) { return api->folderReady(key); }),
                      waiting.end());
    }
    QVERIFY2(waiting.isEmpty(), qPrintable(QStringLiteral("%1 of %2 mods not complete after %3 s")
                                               .arg(waiting.size())
                                               .arg(kMods)
                                               .arg(clock.elapsed() / 1000)));
}

// libtorrent 2.0 moves on to the next free port when the port is taken, so a
// listen failure needs an address the machine does not have.
void TestEngineSwarm::listenFailureIsLogged()
{
    Sandbox sandbox;
    prepareEngineSettings(sandbox);
    // The address belongs to a block reserved for documentation, so the test machine should not
    // have it and binding to it fails.
    SettingsModel::setValue(QStringLiteral("bindAddress"), QStringLiteral("192.0.2.1"));
    LogCapture log;
    EngineRun run;
    QVERIFY(run.start());
    const QString failed = QStringLiteral("Received listen failed alert: listen_failed_alert");
    QTRY_VERIFY2_WITH_TIMEOUT(log.contains(failed, QStringLiteral("warning")),
                              qPrintable(log.lines().filter(QStringLiteral("listen")).join('\n')),
                              20000);
    // A failed listen must not keep the engine from getting ready.
    QVERIFY(run.api->ready());
}

// A move takes the patches folder along, and the folders it emptied go; a
// folder that still holds a file that is not the torrent's stays, and the
// stray file does not hold the move up.
void TestEngineSwarm::movedFolderLeavesNothingBehind()
{
    Sandbox sandbox;
    const QString mods = prepareEngineSettings(sandbox);
    SettingsModel::setValue(QStringLiteral("deltaPatchingEnabled"), true);
    Tracker tracker;
    QVERIFY(tracker.isRunning());
    const QString source = sandbox.makeDir(QStringLiteral("source"));
    const QList<TorrentMaker::File> archives = {{QStringLiteral("@delta.1.a1b2.7z"), 90000},
                                                {QStringLiteral("@delta.2.c3d4.7z"), 40000}};
    // The same list and the same number, 41, are used again below to write the archives into the
    // mod download folder. The contents are therefore identical, and the engine can find the
    // patches complete there.
    const QString patchesSource =
        TorrentMaker::writeModFolder(source, QStringLiteral("quorvel_patches"), archives, 41);
    const QByteArray patches = TorrentMaker::makeTorrent(patchesSource, tracker.announceUrl());
    // The archives were downloaded in an earlier run.
    TorrentMaker::writeModFolder(mods, QStringLiteral("quorvel_patches"), archives, 41);
    // Only the .torrent of the patches is served. Its hash is not allowed at the tracker and
    // nobody seeds it, so the archives have to come from disk.
    HttpServer http;
    http.serve(QStringLiteral("/quorvel_patches.torrent"), patches);
    const QString patchesKey = http.url(QStringLiteral("/quorvel_patches.torrent"));

    const QString modSource =
        TorrentMaker::writeModFolder(source, QStringLiteral("@Delta"), kModFiles, 43);
    const QByteArray torrent = TorrentMaker::makeTorrent(modSource, tracker.announceUrl());
    tracker.allow(TorrentMaker::infoHashV1(torrent));
    const QString key = sandbox.writeFile(QStringLiteral("delta.torrent"), torrent);
    Seeder seeder;
    QVERIFY(seeder.seed(torrent, source));

    LogCapture log;
    EngineRun run;
    // Replaces EngineRun::start(), which makes an engine without patches: this one gets the
    // patches' key and starts through "initDelta". Assigning run.api keeps stop() and the
    // destructor working.
    run.api = new LibTorrentApi(patchesKey);
    QMetaObject::invokeMethod(run.api, "initDelta", Qt::QueuedConnection);
    QTRY_VERIFY_WITH_TIMEOUT(run.api->ready(), 30000);
    LibTorrentApi *api = run.api;
    QVERIFY(api->folderExists(patchesKey));
    QVERIFY(api->addFolder(key, QStringLiteral("@delta")));
    QTRY_VERIFY_WITH_TIMEOUT(api->folderReady(key), 120000);
    // The check of the patches has to be over before the move, so that the move does not run into
    // it.
    QTRY_VERIFY_WITH_TIMEOUT(!api->folderChecking(patchesKey), 30000);
    // Put into the keys folder after the download, so the torrent knows nothing of it. It must
    // stay where it is and keep its contents.
    const QString stray = sandbox.writeFile(QStringLiteral("mods/@Delta/keys/notes.txt"), "mine");

    const QString newRoot = sandbox.makeDir(QStringLiteral("moved"));
    api->moveFolder(key, newRoot);
    QVERIFY(api->folderMovingFiles(key));
    QTRY_VERIFY_WITH_TIMEOUT(!api->folderMovingFiles(key), 60000);
    QCOMPARE(api->folderPath(key), newRoot + QStringLiteral("/@Delta"));
    QVERIFY(TorrentMaker::sameContent(modSource, newRoot + QStringLiteral("/@Delta")));
    // Only the mod was asked to move; the patches follow by themselves and may arrive later, hence
    // the separate waits for their new path and for the old folder to go.
    QTRY_COMPARE_WITH_TIMEOUT(api->folderPath(patchesKey),
                              newRoot + QStringLiteral("/quorvel_patches"), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(mods + QStringLiteral("/quorvel_patches")), 30000);
    QVERIFY(TorrentMaker::sameContent(patchesSource, newRoot + QStringLiteral("/quorvel_patches")));
    QTRY_VERIFY(log.contains(QStringLiteral("delta patching starts again in the new folder")));
    QVERIFY(api->folderExists(patchesKey));

    // Only the stray file and the folders that hold it are left.
    QCOMPARE(FileUtils::readFile(stray), QByteArray("mine"));
    QStringList left;
    // Hidden entries are listed as well, so a leftover that is easily overlooked fails the test.
    // mid() cuts off the root and its slash, which turns "<mods>/@Delta/keys" into "@Delta/keys";
    // the sort is needed because the iterator promises no order.
    QDirIterator it(mods, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        left << it.next().mid(mods.size() + 1);
    left.sort();
    // What is not listed must be gone: addons and optionals with its subfolder, and the patches
    // folder.
    QCOMPARE(left, QStringList({QStringLiteral("@Delta"), QStringLiteral("@Delta/keys"),
                                QStringLiteral("@Delta/keys/notes.txt")}));
    // Nothing keeps the session alive at shutdown.
    QVERIFY(run.stop());
    QVERIFY(log.contains(QStringLiteral("Session deleted")));
}

void TestEngineSwarm::lostDownloadFolderStopsDownload_data()
{
    QTest::addColumn<FolderLoss>("loss");
    QTest::newRow("external drive unmounted") << FolderLoss::DriveUnmounted;
    // A bind mount of a folder on the same device: the path left behind is
    // on the same device as the folder was.
    QTest::newRow("bind mount undone") << FolderLoss::BindUndone;
    QTest::newRow("folder removed") << FolderLoss::FolderRemoved;
}

// The mod download folder goes away during a download: the download stops
// with the reason instead of writing into whatever is left at that path, and
// a recheck once the folder is back completes the mod.
void TestEngineSwarm::lostDownloadFolderStopsDownload()
{
    QFETCH(FolderLoss, loss);
    Sandbox sandbox;
    prepareEngineSettings(sandbox);
    const QString drive = sandbox.root() + QStringLiteral("/drive");
    const QString store = drive + QStringLiteral("/store");
    std::unique_ptr<TestSupport::TmpfsMount> mount;
    if (loss != FolderLoss::FolderRemoved) {
        mount = std::make_unique<TestSupport::TmpfsMount>(drive, 16 * 1024 * 1024);
        if (!mount->mounted())
            QSKIP(qPrintable(mount->error()));
    }
    // A drive is the mod download folder itself; a bind mount shows a folder
    // of the same drive there; a removed folder takes its parent along.
    const QString mods =
        loss == FolderLoss::DriveUnmounted ? drive : drive + QStringLiteral("/mods");
    if (loss == FolderLoss::BindUndone)
        QVERIFY(mount->bind(store, mods));
    QDir().mkpath(mods);
    SettingsModel::setValue(QStringLiteral("modDownloadPath"), mods);
    Tracker tracker;
    QVERIFY(tracker.isRunning());
    const QString source = sandbox.makeDir(QStringLiteral("source"));
    const QString modSource = TorrentMaker::writeModFolder(
        source, QStringLiteral("@Foxtrot"), {{QStringLiteral("addons/fox.pbo"), 1200000}}, 47);
    const QByteArray torrent = TorrentMaker::makeTorrent(modSource, tracker.announceUrl(), 32768);
    tracker.allow(TorrentMaker::infoHashV1(torrent));
    const QString key = sandbox.writeFile(QStringLiteral("foxtrot.torrent"), torrent);
    Seeder seeder;
    QVERIFY(seeder.seed(torrent, source));
    seeder.setUploadRateLimit(64 * 1024);

    LogCapture log;
    EngineRun run;
    QVERIFY(run.start());
    LibTorrentApi *api = run.api;
    QVERIFY(api->addFolder(key, QStringLiteral("@foxtrot")));
    QTRY_VERIFY_WITH_TIMEOUT(api->folderTotalWantedDone(key) > 0, 60000);
    QVERIFY(api->folderDownloading(key));

    if (loss == FolderLoss::DriveUnmounted)
        mount->detach();
    else if (loss == FolderLoss::BindUndone)
        QVERIFY(mount->unbind(mods));
    else
        QVERIFY(QDir(drive).removeRecursively());
    const QString reason = loss == FolderLoss::FolderRemoved
                               ? QStringLiteral("No such file or directory")
                               : QStringLiteral("no longer mounted");
    QTRY_VERIFY2_WITH_TIMEOUT(
        api->folderError(key).startsWith(
            QStringLiteral("Mod download folder %1 is not available: ").arg(mods)) &&
            api->folderError(key).contains(reason),
        qPrintable(api->folderError(key)), 30000);
    QVERIFY(!api->folderDownloading(key));
    QVERIFY(!api->folderQueued(key));
    // Nothing was written where the folder was.
    QVERIFY(!QFileInfo::exists(mods + QStringLiteral("/@Foxtrot")));
    api->checkFolder(key);
    QVERIFY(log.contains(QStringLiteral("is still not there."), QStringLiteral("error")));
    QVERIFY(!api->folderError(key).isEmpty());

    // The drive is back (empty), the bind made again, or the folder made
    // again.
    std::unique_ptr<TestSupport::TmpfsMount> again;
    if (loss == FolderLoss::DriveUnmounted)
        again = std::make_unique<TestSupport::TmpfsMount>(drive, 16 * 1024 * 1024);
    else if (loss == FolderLoss::BindUndone)
        QVERIFY(mount->bind(store, mods));
    QDir().mkpath(mods);
    seeder.setUploadRateLimit(0);
    // The engine has seen the folder back before the user asks for the
    // recheck: its coming back is no second loss.
    QTest::qWait(2500);
    QCOMPARE(log.count(QStringLiteral("Mod download folder %1 is not available: ").arg(mods)), 1);
    api->checkFolder(key);
    QTRY_VERIFY_WITH_TIMEOUT(api->folderReady(key), 120000);
    QCOMPARE(api->folderError(key), QString());
    QVERIFY(TorrentMaker::sameContent(modSource, mods + QStringLiteral("/@Foxtrot")));
    QVERIFY(run.stop());
}

void TestEngineSwarm::takenPortIsReported_data()
{
    // The port may be taken before the engine starts or be chosen later through setPort(); both
    // must end in the same warning.
    QTest::addColumn<bool>("atStart");
    QTest::newRow("configured port taken at start") << true;
    QTest::newRow("port set to a taken one") << false;
}

// libtorrent listens on a port of the system's choosing when the configured
// one is taken; the program keeps working but says so, with the port in use.
void TestEngineSwarm::takenPortIsReported()
{
    QFETCH(bool, atStart);
    Sandbox sandbox;
    prepareEngineSettings(sandbox);
    QTcpServer occupant;
    // Port 0 lets the system pick a free one. The server stays open until the end of the test, so
    // the port is taken for certain while the engine tries it.
    QVERIFY(occupant.listen(QHostAddress::AnyIPv4, 0));
    const int taken = occupant.serverPort();
    if (atStart)
        SettingsModel::setValue(QStringLiteral("port"), QString::number(taken));
    LogCapture log;
    EngineRun run;
    QVERIFY(run.start());
    const QString failed = QStringLiteral("Received listen failed alert: listen_failed_alert");
    if (!atStart) {
        // The engine must first be listening on its free port without a failure. Otherwise a
        // failed listen found later could not be put down to setPort().
        QTRY_VERIFY_WITH_TIMEOUT(
            log.contains(QStringLiteral("Received listen succeeded alert: listen_succeeded_alert")),
            10000);
        QVERIFY(!log.contains(failed));
        run.api->setPort(taken);
    }
    const QString inUse = QStringLiteral("Port %1 is not available; listening on port ").arg(taken);
    // The filter text lacks its first letter so that it matches "Listen" and "listen" alike in the
    // failure message.
    QTRY_VERIFY2_WITH_TIMEOUT(log.contains(inUse, QStringLiteral("warning")),
                              qPrintable(log.lines().filter(QStringLiteral("isten")).join('\n')),
                              20000);
    QVERIFY(log.contains(failed, QStringLiteral("warning")));
    // The port named is the one the session really listens on.
    const QString record = log.lines().filter(inUse).value(0);
    // Takes the first word after the fixed text as the port: "Port 5000 is not available;
    // listening on port 5001" gives 5001. Text that is no number gives 0, which the next check
    // turns down along with the taken port.
    const int actual = record.mid(record.indexOf(inUse) + inUse.size()).section(' ', 0, 0).toInt();
    QVERIFY2(actual > 0 && actual != taken, qPrintable(record));
    QTcpSocket probe;
    // A real connection shows that the port in the message is open and not just printed.
    probe.connectToHost(QHostAddress::LocalHost, quint16(actual));
    QVERIFY2(probe.waitForConnected(10000), qPrintable(probe.errorString()));
}

// The tests need the event loop of the application object this creates; the .moc file below
// belongs to the Q_OBJECT class declared in this source file.
QTEST_MAIN(TestEngineSwarm)
#include "tst_engine_swarm.moc"
