#include <QtTest>

#include "common/fileutils.h"
#include "engine/diskio.h"
#include "httpserver.h"
#include "seeder.h"
#include "torrentmaker.h"
#include "tracker.h"
#include "tst_engine_fixture.h"

using TestSupport::HttpServer;
using TestSupport::LogCapture;
using TestSupport::Sandbox;
using TestSupport::Seeder;
using TestSupport::TorrentMaker;
using TestSupport::Tracker;

namespace {

// Everything the folder queries say of a key, as one list to compare.
QStringList answersOf(LibTorrentApi *api, const QString &key)
{
    return {QString::number(api->folderExists(key)),
            QString::number(api->folderReady(key)),
            QString::number(api->folderChecking(key)),
            QString::number(api->folderDownloading(key)),
            QString::number(api->folderQueued(key)),
            QString::number(api->folderPaused(key)),
            QString::number(api->folderMovingFiles(key)),
            QString::number(api->folderNoPeers(key)),
            QString::number(api->folderPatching(key)),
            QString::number(api->folderErrorPermanent(key)),
            api->folderError(key),
            api->folderPath(key),
            QString::number(api->folderTotalWanted(key)),
            QString::number(api->folderTotalWantedDone(key)),
            QString::number(api->folderEta(key)),
            QString::number(api->folderFilesUpper(key).size()),
            QString::number(api->folderKeys().contains(key.toLower()))};
}

// Mods of one file each, written below source as prefix0, prefix1, ...,
// the nth file `size + n` bytes; their torrents announce to announceUrl.
QList<QByteArray> writeSmallMods(const QString &source, const QString &prefix, int count,
                                 qint64 size, quint32 seed, const QString &announceUrl)
{
    QList<QByteArray> torrents;
    for (int m = 0; m < count; ++m) {
        const QString folder = TorrentMaker::writeModFolder(
            source, prefix + QString::number(m), {{QStringLiteral("addons/data.pbo"), size + m}},
            seed + quint32(m));
        torrents << TorrentMaker::makeTorrent(folder, announceUrl);
    }
    return torrents;
}

// The torrents stored in the sandbox as torrents/<prefix><n>.torrent (n
// zero-padded to width), their keys in the same order.
QStringList storeTorrents(Sandbox &sandbox, const QString &prefix,
                          const QList<QByteArray> &torrents, int width = 0)
{
    QStringList keys;
    for (int m = 0; m < torrents.size(); ++m)
        keys << sandbox.writeFile(
            QStringLiteral("torrents/%1%2.torrent").arg(prefix).arg(m, width, 10, QLatin1Char('0')),
            torrents.at(m));
    return keys;
}

// The threads of this process now; 0 where the system does not list them.
int threadCount()
{
    return QDir(QStringLiteral("/proc/self/task"))
        .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
        .size();
}

} // namespace

// The engine with many folders at once, and folders that go while the
// engine is busy with them.
class TestEngineScale : public QObject
{
    Q_OBJECT

private slots:
    void removedMidwayLeavesNoEntry_data();
    void removedMidwayLeavesNoEntry();
    void storageMoveEndsWithTheLibrary_data();
    void storageMoveEndsWithTheLibrary();
    void largeModsCheckAFewAtATime();
    void recheckedModsGoBackToTheQueue();
    void newTorrentsStartAFewAtATime();
    void thousandsOfAddsInOneBatch();
    void diskThreadsEndSoonAfterTheWork();
    void deletedFoldersAreSeenTogether();
};

void TestEngineScale::removedMidwayLeavesNoEntry_data()
{
    QTest::addColumn<QString>("when"); // "fetch", "add" or "check"
    QTest::newRow("while its .torrent downloads") << "fetch";
    QTest::newRow("while the library adds it") << "add";
    QTest::newRow("while it is checked") << "check";
}

// A folder removed while the engine is busy with it is gone: the engine
// holds nothing of it, its stored files are gone, and every query answers as
// for a key it never knew, also after the work it was removed from has ended.
void TestEngineScale::removedMidwayLeavesNoEntry()
{
    QFETCH(QString, when);
    Sandbox sandbox;
    const QString mods = prepareEngineSettings(sandbox);
    const QString folder = TorrentMaker::writeModFolder(
        mods, QStringLiteral("@Oscar"),
        {{QStringLiteral("addons/oscar.pbo"), 48 * 1024 * 1024}, {QStringLiteral("mod.cpp"), 800}},
        71);
    const QByteArray torrent =
        TorrentMaker::makeTorrent(folder, QStringLiteral("http://127.0.0.1:1/announce"), 16384);
    const QString hash = TorrentMaker::infoHashV1(torrent);
    HttpServer http;
    const QString path = QStringLiteral("/Oscar.torrent");
    http.serve(path, torrent);
    http.setDelay(path, 2000);
    const QString key = when == QLatin1String("fetch")
                            ? http.url(path)
                            : sandbox.writeFile(QStringLiteral("oscar.torrent"), torrent);
    const QString unknown = http.url(QStringLiteral("/Never.torrent"));

    LogCapture log;
    EngineRun run;
    QVERIFY(run.start());
    LibTorrentApi *api = run.api;
    const QStringList neverKnown = answersOf(api, unknown);
    QVERIFY(api->addFolder(key, QStringLiteral("@oscar")));
    if (when == QLatin1String("fetch")) {
        QTRY_COMPARE_WITH_TIMEOUT(http.requestCount(path), 1, 10000);
        QVERIFY(api->folderDownloading(key));
    } else if (when == QLatin1String("add")) {
        QVERIFY(api->folderChecking(key));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(api->folderReady(key), 60000);
        api->checkFolder(key);
        QVERIFY(api->folderChecking(key));
        QVERIFY(!api->folderReady(key));
    }
    QVERIFY(api->knowsFolder(key));
    if (when == QLatin1String("check"))
        QCOMPARE(api->folderKeysAt(folder), QStringList{key.toLower()});
    QVERIFY(api->removeFolder(key));

    QVERIFY(!api->knowsFolder(key));
    QVERIFY(api->folderKeysAt(folder).isEmpty());
    QCOMPARE(answersOf(api, key), neverKnown);
    // The download answers, the add and the check end: nothing comes back.
    QTest::qWait(3000);
    QVERIFY(!api->knowsFolder(key));
    QCOMPARE(answersOf(api, key), neverKnown);
    QVERIFY(api->folderKeys().isEmpty());
    for (const QString &file : syncFiles())
        QVERIFY2(!file.startsWith(hash), qPrintable(file));
    if (when == QLatin1String("fetch"))
        QVERIFY(!log.contains(QStringLiteral("Torrent file downloaded from ")));
    // Asked for again, it is a new folder like any other.
    QVERIFY(api->addFolder(key, QStringLiteral("@oscar")));
    QTRY_VERIFY_WITH_TIMEOUT(api->folderReady(key), 60000);
}

void TestEngineScale::storageMoveEndsWithTheLibrary_data()
{
    QTest::addColumn<bool>("possible");
    QTest::newRow("to another folder") << true;
    QTest::newRow("to a folder that cannot be made") << false;
}

// What a move reports comes from the library: none of the bytes count as
// moved until it says the move is over, and the move ends when its alert
// comes, moved or failed.
void TestEngineScale::storageMoveEndsWithTheLibrary()
{
    QFETCH(bool, possible);
    Sandbox sandbox;
    const QString mods = prepareEngineSettings(sandbox);
    const QList<TorrentMaker::File> files = {{QStringLiteral("addons/papa.pbo"), 3000000},
                                             {QStringLiteral("mod.cpp"), 600}};
    const QString folder = TorrentMaker::writeModFolder(mods, QStringLiteral("@Papa"), files, 73);
    const QString copy = TorrentMaker::writeModFolder(sandbox.makeDir(QStringLiteral("copy")),
                                                      QStringLiteral("@Papa"), files, 73);
    const QByteArray torrent =
        TorrentMaker::makeTorrent(folder, QStringLiteral("http://127.0.0.1:1/announce"));
    const QString key = sandbox.writeFile(QStringLiteral("papa.torrent"), torrent);
    // Below a file no folder can be made.
    const QString target =
        possible ? sandbox.makeDir(QStringLiteral("moved"))
                 : sandbox.writeFile(QStringLiteral("blocked"), "file") + QStringLiteral("/mods");

    LogCapture log;
    EngineRun run;
    QVERIFY(run.start());
    LibTorrentApi *api = run.api;
    QVERIFY(api->addFolder(key, QStringLiteral("@papa")));
    QTRY_VERIFY_WITH_TIMEOUT(api->folderReady(key), 60000);
    const qint64 total = api->folderTotalWanted(key);
    QCOMPARE(total, qint64(3000600));
    // The folder is found at its path however the path is written.
    QCOMPARE(api->folderKeysAt(QDir::toNativeSeparators(folder).toUpper() + QStringLiteral("/.")),
             QStringList{key.toLower()});

    api->moveFolder(key, target);
    QVERIFY(api->folderMovingFiles(key));
    qint64 mostMoved = 0;
    while (api->folderMovingFiles(key) && !log.contains(QStringLiteral("Received storage mov"))) {
        QCOMPARE(api->folderTotalWanted(key), total);
        mostMoved = std::max(mostMoved, api->folderTotalWantedDone(key));
        QTest::qWait(20);
    }
    QCOMPARE(mostMoved, qint64(0));
    QTRY_VERIFY_WITH_TIMEOUT(!api->folderMovingFiles(key), 30000);
    QVERIFY(log.contains(possible
                             ? QStringLiteral("Received storage moved alert: storage_moved_alert")
                             : QStringLiteral("Received storage move failed alert: "
                                              "storage_moved_failed_alert")));
    const QString now = possible ? target + QStringLiteral("/@Papa") : folder;
    QCOMPARE(api->folderPath(key), now);
    QCOMPARE(api->folderKeysAt(now), QStringList{key.toLower()});
    if (possible)
        QVERIFY(api->folderKeysAt(folder).isEmpty());
    QVERIFY(TorrentMaker::sameContent(copy, now));
    QCOMPARE(log.contains(QStringLiteral("failed; the files stay where they were.")), !possible);
    QVERIFY(api->folderReady(key));
    // Nothing keeps the session alive at shutdown.
    QVERIFY(run.stop());
    QVERIFY(log.contains(QStringLiteral("Session deleted")));
}

// Forced checks of large mods run a few at a time, the others waiting as
// checking; small mods are checked at once beside them. Every one ends
// complete. Here "large" starts at 2 MiB and two run at once.
void TestEngineScale::largeModsCheckAFewAtATime()
{
    constexpr int kLarge = 5;
    constexpr int kSmall = 3;
    LibTorrentApi::setLargeCheckLimitForTests(2, 2 * 1024 * 1024);
    const auto restore = qScopeGuard([] { LibTorrentApi::setLargeCheckLimitForTests(0); });
    Sandbox sandbox;
    const QString mods = prepareEngineSettings(sandbox);
    QStringList keys;
    for (int m = 0; m < kLarge + kSmall; ++m) {
        const bool large = m < kLarge;
        const QString name = QString::fromLatin1(large ? "@Large%1" : "@Small%1").arg(m);
        const QString folder = TorrentMaker::writeModFolder(
            mods, name, {{QStringLiteral("addons/data.pbo"), large ? 6000000 : 300000}},
            quint32(80 + m));
        const QByteArray torrent =
            TorrentMaker::makeTorrent(folder, QStringLiteral("http://127.0.0.1:1/announce"));
        keys << sandbox.writeFile(QStringLiteral("torrents/%1.torrent").arg(name), torrent);
    }
    LogCapture log;
    EngineRun run;
    QVERIFY(run.start());
    LibTorrentApi *api = run.api;
    for (const QString &key : qAsConst(keys))
        QVERIFY(api->addFolder(key, QFileInfo(key).baseName()));
    for (const QString &key : qAsConst(keys))
        QTRY_VERIFY_WITH_TIMEOUT(api->folderReady(key) && !api->folderChecking(key), 60000);

    log.clear();
    for (const QString &key : qAsConst(keys))
        api->checkFolder(key);
    for (const QString &key : qAsConst(keys))
        QVERIFY2(api->folderChecking(key) && !api->folderReady(key), qPrintable(key));
    const QStringList waits = log.lines().filter(QStringLiteral(" large checks to end"));
    QCOMPARE(waits.size(), kLarge - 2);
    for (int m = 2; m < kLarge; ++m)
        QVERIFY(log.contains(QStringLiteral("The check of @Large%1 waits").arg(m)));
    for (const QString &key : qAsConst(keys))
        QTRY_VERIFY_WITH_TIMEOUT(api->folderReady(key) && !api->folderChecking(key), 60000);
    for (int m = 0; m < kLarge + kSmall; ++m) {
        const QString name = QString::fromLatin1(m < kLarge ? "@Large%1" : "@Small%1").arg(m);
        QVERIFY(log.contains(QStringLiteral("Torrent %1 checked").arg(name)));
    }
}

// A forced check takes a mod out of queue management, so that the queue's
// once-a-second round does not hold it back, and hands it back at the end;
// one paused during its check stays out of the queue, or the queue would
// start it again.
void TestEngineScale::recheckedModsGoBackToTheQueue()
{
    constexpr int kMods = 4;
    // Answers a few times within the queue's round.
    LibTorrentApi::setTickIntervalForTests(50);
    const auto restore = qScopeGuard([] { LibTorrentApi::setTickIntervalForTests(0); });
    Sandbox sandbox;
    const QString mods = prepareEngineSettings(sandbox);
    const QList<QByteArray> torrents =
        writeSmallMods(mods, QStringLiteral("@Again"), kMods, 3000000, 90,
                       QStringLiteral("http://127.0.0.1:1/announce"));
    const QStringList keys = storeTorrents(sandbox, QStringLiteral("@Again"), torrents);
    LogCapture log;
    EngineRun run;
    QVERIFY(run.start());
    LibTorrentApi *api = run.api;
    for (const QString &key : qAsConst(keys))
        QVERIFY(api->addFolder(key, QFileInfo(key).baseName()));
    for (const QString &key : qAsConst(keys))
        QTRY_VERIFY_WITH_TIMEOUT(api->folderReady(key) && !api->folderChecking(key), 60000);
    for (const QString &key : qAsConst(keys))
        QVERIFY(api->folderAutoManaged(key));

    log.clear();
    for (const QString &key : qAsConst(keys))
        api->checkFolder(key);
    const QString paused = keys.first();
    api->setFolderPaused(paused, true);
    for (const QString &key : keys.mid(1)) {
        QVERIFY(api->folderAutoManaged(key));
        QVERIFY(!api->folderQueued(key));
    }
    // None waits as queued for the queue to start its check.
    QElapsedTimer clock;
    clock.start();
    auto checked = [&] {
        for (int m = 1; m < kMods; ++m) {
            if (!log.contains(QStringLiteral("Torrent @Again%1 checked").arg(m)))
                return false;
        }
        return true;
    };
    while (!checked() && clock.elapsed() < 60000) {
        for (const QString &key : keys.mid(1))
            QVERIFY2(!api->folderQueued(key), qPrintable(key));
        QTest::qWait(5);
    }
    QVERIFY(checked());
    for (const QString &key : keys.mid(1)) {
        QTRY_VERIFY_WITH_TIMEOUT(api->folderReady(key) && !api->folderChecking(key), 60000);
        QVERIFY(api->folderAutoManaged(key));
    }
    QVERIFY(api->folderPaused(paused));
    QVERIFY(!api->folderAutoManaged(paused));

    // Its next check ends in the queue's hands as well.
    api->setFolderPaused(paused, false);
    QVERIFY(api->folderAutoManaged(paused));
    log.clear();
    api->checkFolder(paused);
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("Torrent @Again0 checked")), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(api->folderReady(paused) && !api->folderChecking(paused), 60000);
    QVERIFY(api->folderAutoManaged(paused));
    QVERIFY(!api->folderPaused(paused));
}

// New torrents beyond the number that may be starting at once wait their
// turn, answering as queued; one paused or removed while it waits is never
// started, and every other one comes down in turn.
void TestEngineScale::newTorrentsStartAFewAtATime()
{
    constexpr int kMods = 7;
    LibTorrentApi::setStartLimitForTests(2);
    const auto restore = qScopeGuard([] { LibTorrentApi::setStartLimitForTests(0); });
    Sandbox sandbox;
    const QString mods = prepareEngineSettings(sandbox);
    SettingsModel::setValue(QStringLiteral("bindAddress"), QStringLiteral("127.0.0.1"));
    Tracker tracker;
    QVERIFY(tracker.isRunning());
    const QString source = sandbox.makeDir(QStringLiteral("source"));
    const QList<QByteArray> torrents =
        writeSmallMods(source, QStringLiteral("@Turn"), kMods, 200000, 500, tracker.announceUrl());
    QStringList keys;
    QStringList hashes;
    for (int m = 0; m < kMods; ++m) {
        hashes << TorrentMaker::infoHashV1(torrents.at(m));
        keys << sandbox.writeFile(QStringLiteral("torrents/@Turn%1.torrent").arg(m),
                                  torrents.at(m));
    }
    tracker.allow(hashes);
    Seeder seeder;
    QVERIFY(seeder.seedAll(torrents, source));

    EngineRun run;
    QVERIFY(run.start());
    LibTorrentApi *api = run.api;
    for (int m = 0; m < kMods; ++m)
        QVERIFY(api->addFolder(keys.at(m), QStringLiteral("@Turn%1").arg(m)));
    for (int m = 0; m < kMods; ++m) {
        QVERIFY(api->folderExists(keys.at(m)));
        QCOMPARE(api->folderQueued(keys.at(m)), m >= 2);
    }
    const QString paused = keys.at(5);
    const QString removed = keys.at(6);
    QVERIFY(!api->folderChecking(paused) && !api->folderDownloading(paused));
    api->setFolderPaused(paused, true);
    QVERIFY(api->folderPaused(paused));
    QVERIFY(!api->folderQueued(paused));
    QVERIFY(api->removeFolder(removed));
    QVERIFY(!api->knowsFolder(removed));

    for (int m = 0; m < 5; ++m)
        QTRY_VERIFY_WITH_TIMEOUT(api->folderReady(keys.at(m)), 60000);
    for (int m = 0; m < 5; ++m)
        QVERIFY(TorrentMaker::sameContent(source + QStringLiteral("/@Turn%1").arg(m),
                                          mods + QStringLiteral("/@Turn%1").arg(m)));
    QVERIFY(api->folderPaused(paused));
    QVERIFY(!api->folderReady(paused));
    QVERIFY(!QFileInfo::exists(mods + QStringLiteral("/@Turn5/addons/data.pbo")));
    QVERIFY(!api->knowsFolder(removed));
    QVERIFY(!QFileInfo::exists(mods + QStringLiteral("/@Turn6")));
    api->setFolderPaused(paused, false);
    QTRY_VERIFY_WITH_TIMEOUT(api->folderReady(paused), 60000);
    QVERIFY(run.stop());
    for (const QString &file : syncFiles())
        QVERIFY2(!file.startsWith(hashes.at(6)), qPrintable(file));
}

// Two thousand tiny mods asked for at once, by the URLs of their .torrent
// files, all come down from one seeder; each is known from the start and
// every one ends complete, with its stored files.
void TestEngineScale::thousandsOfAddsInOneBatch()
{
    constexpr int kMods = 2000;
    Sandbox sandbox;
    const QString mods = prepareEngineSettings(sandbox);
    // Announces only from loopback, where the tracker is: one from another
    // interface waits out the library's time limit, and two thousand of them
    // would hold its announce slots for minutes.
    SettingsModel::setValue(QStringLiteral("bindAddress"), QStringLiteral("127.0.0.1"));
    Tracker tracker;
    QVERIFY(tracker.isRunning());
    const QString source = sandbox.makeDir(QStringLiteral("source"));
    HttpServer http;
    const QList<QByteArray> torrents =
        writeSmallMods(source, QStringLiteral("@Tiny"), kMods, 1500, 3000, tracker.announceUrl());
    QStringList keys;
    QStringList hashes;
    for (int m = 0; m < kMods; ++m) {
        const QString path = QStringLiteral("/mods/@Tiny%1.torrent").arg(m);
        http.serve(path, torrents.at(m));
        keys << http.url(path);
        hashes << TorrentMaker::infoHashV1(torrents.at(m));
    }
    tracker.allow(hashes);
    Seeder seeder;
    QVERIFY(seeder.seedAll(torrents, source));

    LogCapture log;
    EngineRun run;
    QVERIFY(run.start());
    LibTorrentApi *api = run.api;
    for (const QString &key : qAsConst(keys))
        QVERIFY(api->addFolder(key, QStringLiteral("@tiny")));
    for (const QString &key : qAsConst(keys))
        QVERIFY(api->folderExists(key));
    QCOMPARE(api->folderKeys().size(), kMods);
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(keys.cbegin(), keys.cend(),
                                         [api](const QString &key) {
                                             return api->folderReady(key) &&
                                                    !api->folderChecking(key);
                                         }),
                             600000);
    QCOMPARE(api->folderKeys().size(), kMods);
    for (int m = 0; m < kMods; ++m) {
        QCOMPARE(api->folderError(keys.at(m)), QString());
        QCOMPARE(QFileInfo(mods + QStringLiteral("/@Tiny%1/addons/data.pbo").arg(m)).size(),
                 qint64(1500 + m));
    }
    QVERIFY(TorrentMaker::sameContent(source + QStringLiteral("/@Tiny1999"),
                                      mods + QStringLiteral("/@Tiny1999")));
    for (const QString &key : qAsConst(keys))
        QCOMPARE(http.requestCount(QUrl(key).path()), 1);
    QVERIFY(!log.contains(QStringLiteral("Adding torrent failed")));
    QVERIFY(run.stop());
    const QStringList stored = syncFiles();
    for (const QString &hash : qAsConst(hashes)) {
        QVERIFY(stored.contains(hash + QStringLiteral(".torrent")));
        QVERIFY(stored.contains(hash + QStringLiteral(".link")));
        QVERIFY(stored.contains(hash + QStringLiteral(".fastresume")));
    }
}

// The disk threads a check of many mods started end soon after it, not a
// minute or two later, and work after that starts threads again: a check
// of a mod comes to its end.
void TestEngineScale::diskThreadsEndSoonAfterTheWork()
{
    if (threadCount() == 0)
        QSKIP("This system does not list a process's threads.");
    constexpr int kMods = 30;
    setDiskIdleDelayForTests(500);
    const auto restore = qScopeGuard([] { setDiskIdleDelayForTests(0); });
    Sandbox sandbox;
    const QString mods = prepareEngineSettings(sandbox);
    const QList<QByteArray> torrents =
        writeSmallMods(mods, QStringLiteral("@Idle"), kMods, 3000000, 700,
                       QStringLiteral("http://127.0.0.1:1/announce"));
    const QStringList keys = storeTorrents(sandbox, QStringLiteral("@Idle"), torrents);
    EngineRun run;
    QVERIFY(run.start());
    LibTorrentApi *api = run.api;
    const int before = threadCount();
    for (const QString &key : qAsConst(keys))
        QVERIFY(api->addFolder(key, QFileInfo(key).baseName()));
    int peak = before;
    auto allReady = [&] {
        peak = std::max(peak, threadCount());
        for (const QString &key : qAsConst(keys)) {
            if (!api->folderReady(key) || api->folderChecking(key))
                return false;
        }
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(allReady(), 120000);
    if (peak <= before + 1)
        QSKIP("The checks ran on a single disk thread on this machine.");
    // Seconds, where the library alone keeps them for at least a minute.
    QTRY_VERIFY2_WITH_TIMEOUT(
        threadCount() <= before,
        qPrintable(QStringLiteral("%1 threads before the checks, %2 at their peak, %3 now")
                       .arg(before)
                       .arg(peak)
                       .arg(threadCount())),
        15000);

    // With no disk thread left, a check still runs to its end.
    const QString key = keys.first();
    api->checkFolder(key);
    QTRY_VERIFY_WITH_TIMEOUT(api->folderChecking(key) || threadCount() > before, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(api->folderReady(key) && !api->folderChecking(key), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(threadCount() <= before, 15000);
}

// Mod folders deleted by hand from the mod download folder are found out
// on the next tick, all of them, however many mods there are: the system
// tells of the change. A look at a few folders a tick would find two
// folders half the mods apart many ticks apart.
void TestEngineScale::deletedFoldersAreSeenTogether()
{
    constexpr int kMods = 200;
    Sandbox sandbox;
    const QString mods = prepareEngineSettings(sandbox);
    const QList<QByteArray> torrents =
        writeSmallMods(mods, QStringLiteral("@Gone"), kMods, 2000, 900,
                       QStringLiteral("http://127.0.0.1:1/announce"));
    // Zero-padded, so that the keys of @Gone0 and @Gone100 are 100 apart.
    const QStringList keys = storeTorrents(sandbox, QStringLiteral("@Gone"), torrents, 3);
    LogCapture log;
    EngineRun run;
    QVERIFY(run.start());
    LibTorrentApi *api = run.api;
    for (const QString &key : qAsConst(keys))
        QVERIFY(api->addFolder(key, QFileInfo(key).baseName()));
    for (const QString &key : qAsConst(keys))
        QTRY_VERIFY_WITH_TIMEOUT(api->folderReady(key) && !api->folderChecking(key), 120000);
    // A few rounds of the look at the folders, so that it is anywhere.
    QTest::qWait(2500);

    const QStringList gone = {QStringLiteral("@Gone0"), QStringLiteral("@Gone100")};
    QElapsedTimer clock;
    clock.start();
    for (const QString &name : gone)
        QVERIFY(QDir(mods + QLatin1Char('/') + name).removeRecursively());
    auto seen = [&](const QString &name) {
        return log.contains(QStringLiteral("Mod folder %1/%2 is missing; checking it again.")
                                .arg(QDir::cleanPath(mods), name),
                            "warning");
    };
    QTRY_VERIFY_WITH_TIMEOUT(seen(gone.at(0)) && seen(gone.at(1)), 30000);
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
}

QTEST_MAIN(TestEngineScale)
#include "tst_engine_scale.moc"
