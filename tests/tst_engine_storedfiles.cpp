/*
 * Runs the LibTorrentApi engine against a sandbox and checks what it keeps on disk for each
 * torrent: `<info hash>.torrent`, `.link` and `.fastresume` in the sync folder, next to the
 * session's `libtorrent.dat`. Each test prepares the settings, lays out mod files, torrents or
 * stored files, starts an EngineRun, adds folders by key and then polls the engine's state, its
 * log and the disk. Settings, hand-written stored files and the static timing hooks have to be in
 * place before the engine starts. Much of the engine's work is asynchronous, so results are mostly
 * awaited with a timeout; a plain check marks something that must already hold at that point.
 */
#include <algorithm>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <QtTest>

#include "common/fileutils.h"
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
// Shared by most tests, which vary only the folder name and the content seed. The sizes matter to
// the partial-data test: 400,900 bytes make about 25 pieces of 16,384 bytes, and taking away the
// 900-byte mod.cpp spoils only the pieces it touches.
const QList<TorrentMaker::File> kFiles = {
    {QStringLiteral("mod.cpp"), 900},
    {QStringLiteral("addons/delta.pbo"), 400000},
};
} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data supplies the rows
// for the test of the same name and cleanup() is called after every row. Each row builds its own
// sandbox and engine.
class TestEngineStoredFiles : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void failedDownloadIsRetried_data();
    void failedDownloadIsRetried();
    void pausedDownloadWaitsForResume();
    void removingCancelsDownload();
    void unsupportedLocation_data();
    void unsupportedLocation();
    void storedFilesAtStartUp_data();
    void storedFilesAtStartUp();
    void undecodableSessionState();
    void cleanUnusedFoldersBeforeStartUp();
    void failedAddLeavesNoTorrent_data();
    void failedAddLeavesNoTorrent();
    void storedWhileRunning_data();
    void storedWhileRunning();
    void unchangedTorrentSavesNoResumeData_data();
    void unchangedTorrentSavesNoResumeData();
    void shutdownAsksForResumeDataInOneBatch();
    void finishedAtShutdownKeepsResumeData();
};

// The timing hooks are static, so a value set by one test would carry over into the next.
// Resetting them here rather than at the end of each test also covers a failed check, which
// returns from the test function early.
void TestEngineStoredFiles::cleanup()
{
    LibTorrentApi::setTorrentFetchTimingForTests(0, 0);
    LibTorrentApi::setResumeSaveIntervalForTests(0);
}

void TestEngineStoredFiles::failedDownloadIsRetried_data()
{
    // What the server does at first: its status, its body, or no answer at all when silent is set.
    // Every row must end in the same kind of error and the same recovery.
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("silent");
    QTest::newRow("404") << 404 << QByteArray() << false;
    QTest::newRow("html page") << 200 << QByteArray("<html><body>Moved</body></html>") << false;
    QTest::newRow("empty body") << 200 << QByteArray() << false;
    // One byte above 10,000,000, so the row sits right at the edge of the size limit.
    QTest::newRow("over 10 MB") << 200 << QByteArray(10000001, 'd') << false;
    QTest::newRow("no answer") << 200 << QByteArray() << true;
}

// A download that fails leaves the folder known with its error, then the
// engine tries again and adds the torrent once the server has it.
void TestEngineStoredFiles::failedDownloadIsRetried()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, silent);
    Sandbox sandbox;
    const QString mods = prepareEngineSettings(sandbox);
    const QString folder = TorrentMaker::writeModFolder(sandbox.makeDir(QStringLiteral("src")),
                                                        QStringLiteral("@Delta"), kFiles, 5);
    // Made up front but not served yet; the server first gives the row's bad answer. Nothing needs
    // to be downloaded from peers, as the test ends once the torrent itself is known.
    const QByteArray torrent =
        TorrentMaker::makeTorrent(folder, QStringLiteral("http://127.0.0.1:1/announce"));
    HttpServer http;
    const QString path = QStringLiteral("/Delta.torrent");
    http.serve(path, body, "text/html");
    http.setStatus(path, status);
    http.setSilent(path, silent);
    // Set before the engine starts, and short, so that a retry comes well within the 60 seconds
    // allowed for it below.
    LibTorrentApi::setTorrentFetchTimingForTests(1000, 2000);

    // Declared after the sandbox and the server, so it is destroyed before them and the engine
    // never outlives the files and the server it uses.
    EngineRun run;
    QVERIFY(run.start());
    LibTorrentApi *api = run.api;
    const QString key = http.url(path);
    QVERIFY(api->addFolder(key, QStringLiteral("@delta")));
    QVERIFY(api->folderExists(key));
    QVERIFY(api->folderNoPeers(key));
    // While no torrent is loaded, both sizes read -1 rather than 0. That lets the test wait for a
    // size above 0 as the sign that the torrent was added.
    QCOMPARE(api->folderTotalWanted(key), qint64(-1));
    QCOMPARE(api->folderTotalWantedDone(key), qint64(-1));
    QTRY_VERIFY_WITH_TIMEOUT(
        api->folderError(key).startsWith(QStringLiteral("Downloading torrent file failed: ")),
        30000);
    // The failure must not drop the folder: it stays known, but with no files, no path and not
    // ready, until a later attempt succeeds.
    QVERIFY(api->folderExists(key));
    QVERIFY(api->folderFilesUpper(key).isEmpty());
    QCOMPARE(api->folderPath(key), QString());
    QVERIFY(!api->folderReady(key));

    // A retry that falls between these two calls still gets the old bad answer. It fails like the
    // ones before it and is followed by another, so the order does no harm.
    http.setSilent(path, false);
    http.serve(path, torrent);
    QTRY_VERIFY_WITH_TIMEOUT(api->folderTotalWanted(key) > 0, 60000);
    QCOMPARE(api->folderError(key), QString());
    // The folder was added as "@delta", but the path ends in "@Delta": the name on disk comes from
    // the torrent, not from the name given to addFolder().
    QCOMPARE(api->folderPath(key), mods + QStringLiteral("/@Delta"));
    // At least two, not exactly two: how many attempts fail before the server is put right depends
    // on timing.
    QVERIFY(http.requestCount(path) >= 2);
}

// Counts requests at the server to show that resuming a folder whose download failed starts a new
// attempt at once. The server answers 404 throughout, so the second attempt fails too; only its
// being made matters.
void TestEngineStoredFiles::pausedDownloadWaitsForResume()
{
    Sandbox sandbox;
    prepareEngineSettings(sandbox);
    HttpServer http;
    const QString path = QStringLiteral("/Echo.torrent");
    http.setStatus(path, 404);
    // Only a resume can start the second attempt this soon.
    LibTorrentApi::setTorrentFetchTimingForTests(600000, 2000);
    EngineRun run;
    QVERIFY(run.start());
    LibTorrentApi *api = run.api;
    const QString key = http.url(path);
    api->addFolder(key, QStringLiteral("@echo"));
    // The first attempt must have failed before the pause. Otherwise the resume would meet a
    // download still under way and the count would prove nothing.
    QTRY_VERIFY_WITH_TIMEOUT(!api->folderError(key).isEmpty(), 30000);
    QVERIFY(!api->folderDownloading(key));
    api->setFolderPaused(key, true);
    QVERIFY(api->folderPaused(key));
    // Still the one request of the first attempt: neither the failure nor the pause sent another.
    QCOMPARE(http.requestCount(path), 1);
    api->setFolderPaused(key, false);
    QVERIFY(!api->folderPaused(key));
    // The wait gives up after 30 seconds, far below the 600,000 ms set above, so an ordinary retry
    // cannot supply the second request.
    QTRY_COMPARE_WITH_TIMEOUT(http.requestCount(path), 2, 30000);
}

void TestEngineStoredFiles::removingCancelsDownload()
{
    Sandbox sandbox;
    prepareEngineSettings(sandbox);
    HttpServer http;
    const QString path = QStringLiteral("/Foxtrot.torrent");
    // The server takes the request and never answers, which keeps the download open for as long as
    // the test needs.
    http.setSilent(path, true);
    EngineRun run;
    QVERIFY(run.start());
    LibTorrentApi *api = run.api;
    const QString key = http.url(path);
    api->addFolder(key, QStringLiteral("@foxtrot"));
    // Once the server has counted the request, the download is certainly in flight, so the removal
    // below has something to cancel.
    QTRY_COMPARE_WITH_TIMEOUT(http.requestCount(path), 1, 30000);
    QVERIFY(api->folderDownloading(key));
    QVERIFY(api->removeFolder(key));
    // removeFolder() returning true means the removal was accepted; the folder may go a little
    // later, hence the polling.
    QTRY_VERIFY_WITH_TIMEOUT(!api->folderExists(key), 30000);
    // folderKeys() lists keys in lower case, so the mixed-case URL has to be lowered, or this
    // check would pass whether or not the key was still there.
    QVERIFY(!api->folderKeys().contains(key.toLower()));
    // A shutdown with nothing left runs to the end.
    LogCapture log;
    QVERIFY(run.stop());
    QVERIFY(log.contains(QStringLiteral("Session deleted")));
}

void TestEngineStoredFiles::unsupportedLocation_data()
{
    QTest::addColumn<QString>("key");
    // None of the three is an HTTP address, a magnet link or an existing file. The second looks
    // like a local path, but nothing is there.
    QTest::newRow("ftp") << QStringLiteral("ftp://127.0.0.1/mods/@golf.torrent");
    QTest::newRow("missing file") << QStringLiteral("/nonexistent/folder/@golf.torrent");
    QTest::newRow("plain word") << QStringLiteral("@golf");
}

void TestEngineStoredFiles::unsupportedLocation()
{
    QFETCH(QString, key);
    Sandbox sandbox;
    prepareEngineSettings(sandbox);
    EngineRun run;
    QVERIFY(run.start());
    QVERIFY(run.api->addFolder(key, QStringLiteral("@golf")));
    // Checked without waiting: the error is set by the time addFolder() returns. Here the folder
    // stays known and carries its error, unlike the failed adds in failedAddLeavesNoTorrent(),
    // after which the folder is unknown.
    QCOMPARE(run.api->folderError(key), QStringLiteral("Unsupported torrent location"));
    QVERIFY(!run.api->folderDownloading(key));
    QVERIFY(run.api->folderExists(key));
}

void TestEngineStoredFiles::storedFilesAtStartUp_data()
{
    // "garbage", "claims complete", "other torrent" (another torrent's) or "none"
    QTest::addColumn<QString>("resume");
    QTest::addColumn<QString>("link"); // "key", "empty" or "missing"
    QTest::addColumn<bool>("torrentStored");
    QTest::addColumn<bool>("filesPresent");
    // The log line shows which path the engine took, and the request count shows whether it could
    // do without the server. Only the rows with both a stored .torrent and a link holding the key
    // expect 0 requests.
    QTest::addColumn<QString>("expectedLog");
    QTest::addColumn<int>("expectedRequests");
    QTest::newRow("corrupt resume data") << "garbage"
                                         << "key" << true << true << "Torrent @Hotel checked" << 0;
    // The resume data claims every piece while the mod folder has no files, so the claim has to be
    // found false.
    QTest::newRow("resume data rejected")
        << "claims complete"
        << "key" << true << false << "Fast resume rejected for torrent: @Hotel" << 0;
    QTest::newRow("resume data of another torrent")
        << "other torrent"
        << "key" << true << true << "Ignoring unusable resume data" << 0;
    QTest::newRow("missing link") << "none"
                                  << "missing" << true << true << "Loading torrent " << 1;
    QTest::newRow("empty link") << "none"
                                << "empty" << true << true << "Loading torrent " << 1;
    // Link and resume data are there but the .torrent is not, so the torrent has to be fetched
    // again, once.
    QTest::newRow("link without its torrent")
        << "claims complete"
        << "key" << false << true << "Torrent file downloaded from " << 1;
}

// Stored files written by hand, as a crash or an old version might leave them.
void TestEngineStoredFiles::storedFilesAtStartUp()
{
    QFETCH(QString, resume);
    QFETCH(QString, link);
    QFETCH(bool, torrentStored);
    QFETCH(bool, filesPresent);
    QFETCH(QString, expectedLog);
    QFETCH(int, expectedRequests);
    Sandbox sandbox;
    const QString mods = prepareEngineSettings(sandbox);
    // The mod's files are always written, because the torrent is made from them. When the row
    // wants them absent they go to a folder the engine does not look in.
    const QString parent = filesPresent ? mods : sandbox.makeDir(QStringLiteral("elsewhere"));
    const QString folder =
        TorrentMaker::writeModFolder(parent, QStringLiteral("@Hotel"), kFiles, 9);
    const QByteArray torrent =
        TorrentMaker::makeTorrent(folder, QStringLiteral("http://127.0.0.1:1/announce"));
    const QString hash = TorrentMaker::infoHashV1(torrent);
    HttpServer http;
    const QString path = QStringLiteral("/Hotel.torrent");
    http.serve(path, torrent);
    const QString key = http.url(path);

    // The three stored files of a torrent share its v1 info hash as their base name and differ
    // only in the suffix.
    const QString base = SettingsModel::syncDir() + QLatin1Char('/') + hash;
    if (torrentStored)
        QVERIFY(FileUtils::writeFile(torrent, base + QStringLiteral(".torrent")));
    if (link == QLatin1String("key"))
        QVERIFY(FileUtils::writeFile(key.toLower().toLocal8Bit(), base + QStringLiteral(".link")));
    else if (link == QLatin1String("empty"))
        QVERIFY(FileUtils::writeFile(QByteArray(), base + QStringLiteral(".link")));
    if (resume == QLatin1String("garbage")) {
        // Broken bencode: the length 8 takes "file-for" as the first key, and the "m" after it
        // cannot start a value.
        QVERIFY(FileUtils::writeFile("d8:file-formatl3:xyz", base + QStringLiteral(".fastresume")));
    } else if (resume == QLatin1String("claims complete") ||
               resume == QLatin1String("other torrent")) {
        // The other torrent has the same folder name, files and sizes, but seed 10 instead of 9.
        // Its contents and so its info hash differ, yet its resume data is stored under the first
        // torrent's hash.
        const QByteArray described =
            resume == QLatin1String("claims complete")
                ? torrent
                : TorrentMaker::makeTorrent(
                      TorrentMaker::writeModFolder(sandbox.makeDir(QStringLiteral("other")),
                                                   QStringLiteral("@Hotel"), kFiles, 10),
                      QStringLiteral("http://127.0.0.1:1/announce"));
        lt::add_torrent_params params;
        params.ti = std::make_shared<lt::torrent_info>(
            lt::span<char const>(described.constData(), described.size()), lt::from_span);
        // Resume data names its torrent by these hashes. In the "other torrent" row they disagree
        // with the hash in the file name, which is what the engine has to notice.
        params.info_hashes = params.ti->info_hashes();
        params.save_path = mods.toStdString();
        // Marks every piece as present, whether or not the files are there.
        params.have_pieces.resize(params.ti->num_pieces(), true);
        const std::vector<char> bytes = lt::write_resume_data_buf(params);
        QVERIFY(FileUtils::writeFile(QByteArray(bytes.data(), int(bytes.size())),
                                     base + QStringLiteral(".fastresume")));
    }

    // Captures from before the start, since stored files are read during start-up and a message
    // could otherwise be missed.
    LogCapture log;
    EngineRun run;
    QVERIFY(run.start());
    LibTorrentApi *api = run.api;
    QVERIFY(api->addFolder(key, QStringLiteral("@hotel")));
    // Waited for before the folder's state: "not checking and not ready" is also true before a
    // check has begun, so testing the state first could pass too early.
    QTRY_VERIFY_WITH_TIMEOUT(log.contains(expectedLog), 60000);
    if (filesPresent)
        QTRY_VERIFY_WITH_TIMEOUT(api->folderReady(key), 60000);
    else
        QTRY_VERIFY_WITH_TIMEOUT(!api->folderChecking(key) && !api->folderReady(key), 60000);
    // Counted last, when the folder has settled, so that a late extra download would show.
    QCOMPARE(http.requestCount(path), expectedRequests);
}

void TestEngineStoredFiles::undecodableSessionState()
{
    Sandbox sandbox;
    prepareEngineSettings(sandbox);
    // The text is 19 characters long, which is the byte count expected in the log below. The file
    // is read in full and only the decoding fails.
    QVERIFY(FileUtils::writeFile("this is not bencode",
                                 SettingsModel::syncDir() + QStringLiteral("/libtorrent.dat")));
    LogCapture log;
    EngineRun run;
    QVERIFY(run.start());
    QVERIFY(log.contains(QStringLiteral("19 bytes read.")));
    QVERIFY(log.contains(QStringLiteral("Failure")));
    // The start-up carries on after the failure, and the session runs with the engine's own
    // settings.
    QCOMPARE(
        QString::fromStdString(run.api->sessionSettings().get_str(lt::settings_pack::user_agent)),
        QStringLiteral("Quorvel/v0.46"));
}

// The model asks for the clean-up on the GUI thread right after queuing the
// start-up; the stored files of keys it no longer knows still go.
void TestEngineStoredFiles::cleanUnusedFoldersBeforeStartUp()
{
    Sandbox sandbox;
    const QString mods = prepareEngineSettings(sandbox);
    QStringList hashes;
    for (const QString &name : {QStringLiteral("@India"), QStringLiteral("@Juliett")}) {
        const QString folder = TorrentMaker::writeModFolder(mods, name, kFiles, 3);
        const QByteArray torrent =
            TorrentMaker::makeTorrent(folder, QStringLiteral("http://127.0.0.1:1/announce"));
        const QString base =
            SettingsModel::syncDir() + QLatin1Char('/') + TorrentMaker::infoHashV1(torrent);
        QVERIFY(FileUtils::writeFile(torrent, base + QStringLiteral(".torrent")));
        QVERIFY(FileUtils::writeFile(("http://host/" + name.toLower()).toLocal8Bit(),
                                     base + QStringLiteral(".link")));
        hashes << TorrentMaker::infoHashV1(torrent);
    }
    EngineRun run;
    // The engine is created by hand instead of through run.start(), so that the clean-up can be
    // asked for straight after init is queued, without first waiting for ready().
    run.api = new LibTorrentApi();
    QMetaObject::invokeMethod(run.api, "init", Qt::QueuedConnection);
    // The key to keep is spelled with other capitals than the stored link, so the match has to
    // ignore case. @India, hashes[0], must stay; @Juliett, hashes[1], is in no list and must go.
    run.api->cleanUnusedFolders({QStringLiteral("http://HOST/@India")});
    QTRY_VERIFY_WITH_TIMEOUT(run.api->ready(), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!syncFiles().contains(hashes[1] + QStringLiteral(".torrent")), 10000);
    // Not polled: by the time the .torrent is gone, the .link has to be gone as well.
    QVERIFY(!syncFiles().contains(hashes[1] + QStringLiteral(".link")));
    QVERIFY(syncFiles().contains(hashes[0] + QStringLiteral(".torrent")));
    QVERIFY(syncFiles().contains(hashes[0] + QStringLiteral(".link")));
}

void TestEngineStoredFiles::failedAddLeavesNoTorrent_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("expectedLog");
    // The three rows fail at different stages: reading the file, adding to the session, and using
    // the download folder. The log text tells which stage was reached.
    QTest::newRow("corrupt local .torrent") << "corrupt file"
                                            << "Cannot load .torrent file: ";
    QTest::newRow("malformed magnet link") << "magnet"
                                           << "Adding torrent failed: ";
    QTest::newRow("download folder is a file") << "folder is a file"
                                               << " is not readable.";
}

// A failed add leaves nothing in the engine's table: the folder is unknown, so
// the mod shows its error and tries again, and the shutdown still deletes the
// session (which sends the trackers their "stopped").
void TestEngineStoredFiles::failedAddLeavesNoTorrent()
{
    QFETCH(QString, fault);
    QFETCH(QString, expectedLog);
    Sandbox sandbox;
    prepareEngineSettings(sandbox);
    QString key;
    if (fault == QLatin1String("corrupt file")) {
        // Cut off after the key "name": it has no value, and both dictionaries are left open.
        key = sandbox.writeFile(QStringLiteral("Kilo.torrent"), "d4:infod4:name");
    } else if (fault == QLatin1String("magnet")) {
        key = QStringLiteral("magnet:?xt=urn:btih:not-a-hash&dn=@kilo");
    } else {
        const QString folder = TorrentMaker::writeModFolder(sandbox.makeDir(QStringLiteral("src")),
                                                            QStringLiteral("@Kilo"), kFiles, 4);
        // The torrent is valid here, so only the download folder can make the add fail.
        key = sandbox.writeFile(
            QStringLiteral("Kilo.torrent"),
            TorrentMaker::makeTorrent(folder, QStringLiteral("http://127.0.0.1:1/announce")));
        // Replaces the folder setting with the path of an ordinary file. It has to follow
        // prepareEngineSettings() and come before the start.
        SettingsModel::setValue(QStringLiteral("modDownloadPath"),
                                sandbox.writeFile(QStringLiteral("not-a-folder"), "x"));
    }
    LogCapture log;
    EngineRun run;
    QVERIFY(run.start());
    // True even though the add fails: the result says the request was taken, not that a torrent
    // exists. The failure is logged before the call returns, so the checks below need no waiting.
    QVERIFY(run.api->addFolder(key, QStringLiteral("@kilo")));
    QVERIFY(log.contains(expectedLog));
    QVERIFY(!run.api->folderExists(key));
    QVERIFY(!run.api->folderKeys().contains(key.toLower()));
    QVERIFY(run.stop());
    // A torrent left half added could hold the shutdown up, so the session's deletion is the real
    // proof. On failure the message shows the shutdown's log lines.
    QVERIFY2(log.contains(QStringLiteral("Session deleted")),
             qPrintable(log.lines().filter(QStringLiteral("shutdown")).join('\n')));
}

void TestEngineStoredFiles::storedWhileRunning_data()
{
    QTest::addColumn<bool>("magnet");
    QTest::newRow("from a fetched .torrent") << false;
    QTest::newRow("from a magnet link") << true;
}

// What a crash would otherwise lose is on disk while the download runs: the
// .torrent and .link once the metadata is known, resume data of the torrent
// while it changes and once it has finished.
void TestEngineStoredFiles::storedWhileRunning()
{
    QFETCH(bool, magnet);
    Sandbox sandbox;
    prepareEngineSettings(sandbox);
    TestSupport::Tracker tracker;
    QVERIFY(tracker.isRunning());
    const QString source = sandbox.makeDir(QStringLiteral("source"));
    // About 1.5 MB, which at the 100 KiB a second set below takes some 15 seconds. With a save
    // period of 300 ms, many saves fall within the download.
    const QList<TorrentMaker::File> files = {{QStringLiteral("addons/lima.pbo"), 1500000},
                                             {QStringLiteral("mod.cpp"), 700}};
    const QString folder = TorrentMaker::writeModFolder(source, QStringLiteral("@Lima"), files, 21);
    const QByteArray torrent = TorrentMaker::makeTorrent(folder, tracker.announceUrl(), 32768);
    const QString hash = TorrentMaker::infoHashV1(torrent);
    // The tracker has to know the hash before the engine announces it, or the engine would not be
    // told of the seeder.
    tracker.allow(hash);
    HttpServer http;
    http.serve(QStringLiteral("/Lima.torrent"), torrent);
    // The tracker's address is percent-encoded so that it survives as one parameter of the magnet
    // link.
    const QString key =
        magnet ? QStringLiteral("magnet:?xt=urn:btih:%1&dn=@Lima&tr=%2")
                     .arg(hash, QString::fromLatin1(QUrl::toPercentEncoding(tracker.announceUrl())))
               : http.url(QStringLiteral("/Lima.torrent"));
    TestSupport::Seeder seeder;
    QVERIFY(seeder.seed(torrent, source));
    seeder.setUploadRateLimit(100 * 1024);
    LibTorrentApi::setResumeSaveIntervalForTests(300);

    EngineRun run;
    QVERIFY(run.start());
    LibTorrentApi *api = run.api;
    QVERIFY(api->addFolder(key, QStringLiteral("@lima")));
    const QString base = SettingsModel::syncDir() + QLatin1Char('/') + hash;
    // Waits for the .link only and then reads the .torrent at once, which relies on the .torrent
    // being written first. Keep that order in the engine.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(base + QStringLiteral(".link")), 60000);
    const QByteArray storedTorrent = FileUtils::readFile(base + QStringLiteral(".torrent"));
    QCOMPARE(TorrentMaker::infoHashV1(storedTorrent), hash);
    QCOMPARE(QString::fromLocal8Bit(FileUtils::readFile(base + QStringLiteral(".link"))),
             key.toLower());
    // With its tracker: a download restarted from it must find its peers.
    const lt::torrent_info stored(
        lt::span<char const>(storedTorrent.constData(), storedTorrent.size()), lt::from_span);
    // Matters most for the magnet row: metadata fetched from peers carries no tracker, so the one
    // in the stored file has to come from the link.
    QCOMPARE(stored.trackers().size(), std::size_t(1));
    QCOMPARE(QString::fromStdString(stored.trackers().front().url), tracker.announceUrl());

    // Pieces stored so far; -1 while there is no usable resume data.
    auto storedPieces = [&] {
        const QByteArray bytes = FileUtils::readFile(base + QStringLiteral(".fastresume"));
        lt::error_code ec;
        const lt::add_torrent_params params =
            lt::read_resume_data(lt::span<char const>(bytes.constData(), bytes.size()), ec);
        // A file that is missing or caught half written gives -1, not 0 and not a failure, so
        // callers can simply poll again.
        if (bytes.isEmpty() || ec)
            return -1;
        return int(std::count(params.have_pieces.begin(), params.have_pieces.end(), true));
    };
    const int pieces =
        lt::torrent_info(lt::span<char const>(torrent.constData(), torrent.size()), lt::from_span)
            .num_pieces();
    // Above 0 rules out both unusable resume data and a save made before the first piece arrived.
    QTRY_VERIFY_WITH_TIMEOUT(storedPieces() > 0, 60000);
    QVERIFY2(storedPieces() < pieces, "the download should still be running");
    QVERIFY(!api->folderReady(key));
    // The rate, read from another thread than the engine's, as the window does.
    QTRY_VERIFY_WITH_TIMEOUT(api->downloadRate() > 0, 30000);

    // A limit of 0 means no limit, so the rest arrives quickly.
    seeder.setUploadRateLimit(0);
    QTRY_VERIFY_WITH_TIMEOUT(api->folderReady(key), 60000);
    // Polled, because the save that records the last pieces may reach the disk a little after the
    // folder turns ready.
    QTRY_COMPARE_WITH_TIMEOUT(storedPieces(), pieces, 30000);
}

void TestEngineStoredFiles::unchangedTorrentSavesNoResumeData_data()
{
    QTest::addColumn<bool>("restarted");
    QTest::addColumn<bool>("uploading");
    QTest::newRow("complete mod back from its stored files") << true << false;
    QTest::newRow("seeding to another client") << false << true;
}

// Resume data is asked for only when what it holds changed: a complete mod
// that comes back from its stored files, or one that only uploads, costs the
// periodic save nothing, however often it runs.
void TestEngineStoredFiles::unchangedTorrentSavesNoResumeData()
{
    QFETCH(bool, restarted);
    QFETCH(bool, uploading);
    Sandbox sandbox;
    const QString mods = prepareEngineSettings(sandbox);
    Tracker tracker;
    QVERIFY(tracker.isRunning());
    // Written straight into the mod download folder, so the engine finds the mod complete by
    // checking it and downloads nothing.
    const QString folder = TorrentMaker::writeModFolder(mods, QStringLiteral("@Kilo"), kFiles, 33);
    const QByteArray torrent = TorrentMaker::makeTorrent(folder, tracker.announceUrl(), 16384);
    const QString hash = TorrentMaker::infoHashV1(torrent);
    tracker.allow(hash);
    const QString key = sandbox.writeFile(QStringLiteral("torrents/kilo.torrent"), torrent);
    const QString base = SettingsModel::syncDir() + QLatin1Char('/') + hash;
    LibTorrentApi::setResumeSaveIntervalForTests(200);

    const QString saved = QStringLiteral("Resume data generated for @Kilo");
    auto run = std::make_unique<EngineRun>();
    // A first run only to leave stored files behind. It is stopped before the second engine
    // starts, so the two never share the sync folder.
    if (restarted) {
        QVERIFY(run->start());
        QVERIFY(run->api->addFolder(key, QStringLiteral("@kilo")));
        QTRY_VERIFY_WITH_TIMEOUT(run->api->folderReady(key), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(base + QStringLiteral(".fastresume")), 30000);
        QVERIFY(run->stop());
        run = std::make_unique<EngineRun>();
    }
    // The content to compare with at the end. In the other row the file does not exist yet and
    // this value is not used.
    const QByteArray storedResume = FileUtils::readFile(base + QStringLiteral(".fastresume"));
    // Created after the first run, so the saves of that run are not counted.
    LogCapture log;
    QVERIFY(run->start());
    LibTorrentApi *api = run->api;
    QVERIFY(api->addFolder(key, QStringLiteral("@kilo")));
    QTRY_VERIFY_WITH_TIMEOUT(api->folderReady(key), 60000);
    if (!restarted)
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(saved), 30000);
    // The first save of a mod added in this run is the one it needs.
    const int before = log.count(saved);
    if (uploading) {
        // Given an empty folder, this client has to fetch the mod, and the engine is the only one
        // that holds it, so the engine uploads.
        Seeder other;
        const QString empty = sandbox.makeDir(QStringLiteral("other"));
        QVERIFY(other.seed(torrent, empty, false, 60000));
    }
    // Many periods of the periodic save.
    QTest::qWait(2000);
    QCOMPARE(log.count(saved), before);
    // A mod back from its stored files needs no first save either, so not one may have been logged
    // since the restart.
    if (restarted)
        QCOMPARE(before, 0);
    QVERIFY(run->stop());
    // Byte for byte the same after the shutdown, which therefore left no different resume data
    // behind.
    if (restarted)
        QCOMPARE(FileUtils::readFile(base + QStringLiteral(".fastresume")), storedResume);
}

namespace {

// Writes count mods @<name>0, @<name>1, ... below mods with a torrent each
// (file contents from seed on), and gives their keys, the stored files'
// base paths and the folders.
QStringList writeMods(Sandbox &sandbox, const QString &mods, const QString &name, int count,
                      int seed, QStringList &keys, QStringList &bases)
{
    QStringList folders;
    for (int m = 0; m < count; ++m) {
        const QString folder = TorrentMaker::writeModFolder(
            mods, QStringLiteral("@%1%2").arg(name).arg(m), kFiles, seed + m);
        const QByteArray torrent =
            TorrentMaker::makeTorrent(folder, QStringLiteral("http://127.0.0.1:1/announce"), 16384);
        // The three lists grow together, so index m means the same mod in all of them;
        // finishedAtShutdownKeepsResumeData() relies on that. Callers pass empty lists, as entries
        // are appended.
        bases << SettingsModel::syncDir() + QLatin1Char('/') + TorrentMaker::infoHashV1(torrent);
        // The key is a local path in lower case, such as "torrents/part0.torrent" for @Part0.
        // Callers pass its base name, "part0", to addFolder(), while the log uses the torrent's
        // own name.
        keys << sandbox.writeFile(
            QStringLiteral("torrents/%1%2.torrent").arg(name.toLower()).arg(m), torrent);
        folders << folder;
    }
    return folders;
}

} // namespace

// Mods with part of their data: at shutdown their resume data is asked for
// all at once, before the first answer is taken, and every answer is stored.
void TestEngineStoredFiles::shutdownAsksForResumeDataInOneBatch()
{
    constexpr int kMods = 8;
    Sandbox sandbox;
    const QString mods = prepareEngineSettings(sandbox);
    QStringList keys;
    QStringList bases;
    const QStringList folders =
        writeMods(sandbox, mods, QStringLiteral("Part"), kMods, 60, keys, bases);
    // Without mod.cpp the check finds most pieces but not all. The torrents have no seeder, so
    // they stay partly done until the shutdown.
    for (const QString &folder : folders)
        QVERIFY(QFile::remove(folder + QStringLiteral("/mod.cpp")));
    LogCapture log;
    {
        EngineRun run;
        QVERIFY(run.start());
        for (const QString &key : qAsConst(keys))
            QVERIFY(run.api->addFolder(key, QFileInfo(key).baseName()));
        // All adds come first and the waiting after. Each mod has to be past its check, or it
        // would have no known pieces to save.
        for (const QString &key : qAsConst(keys))
            QTRY_VERIFY_WITH_TIMEOUT(run.api->folderDownloading(key), 60000);
        // Nothing has been saved so far, so the resume data read at the end can only come from the
        // shutdown.
        for (const QString &base : qAsConst(bases))
            QVERIFY(!QFileInfo::exists(base + QStringLiteral(".fastresume")));
        QVERIFY(run.stop());
    }
    const QStringList lines = log.lines();
    const QString asked = QStringLiteral("Asked for the resume data of %1 torrents").arg(kMods);
    // Index of the line that announces the batch. If there is none, find_if() gives the end and
    // the index equals lines.size(), which the next check catches.
    const int batch = int(std::find_if(lines.begin(), lines.end(),
                                       [&](const QString &line) { return line.contains(asked); }) -
                          lines.begin());
    QVERIFY2(batch < lines.size(), qPrintable(lines.filter(QStringLiteral("resume")).join('\n')));
    // A single such line for all 8 mods: one line per mod, or several smaller batches, would fail
    // here.
    QCOMPARE(lines.filter(QStringLiteral("Asked for the resume data of")).size(), 1);
    // All 8 answers come after the request and, by the next check, none before it. An engine that
    // asked and waited mod by mod would not pass both.
    QCOMPARE(lines.mid(batch).filter(QStringLiteral("Resume data generated for @Part")).size(),
             kMods);
    QCOMPARE(lines.mid(0, batch).filter(QStringLiteral("Resume data generated for")).size(), 0);
    for (const QString &base : qAsConst(bases)) {
        const QByteArray bytes = FileUtils::readFile(base + QStringLiteral(".fastresume"));
        lt::error_code ec;
        const lt::add_torrent_params params =
            lt::read_resume_data(lt::span<char const>(bytes.constData(), bytes.size()), ec);
        QVERIFY(!ec);
        const auto have = std::count(params.have_pieces.begin(), params.have_pieces.end(), true);
        // At least one piece but not all of them: the stored data describes the partial state
        // rather than an empty or complete mod.
        QVERIFY(have > 0);
        QVERIFY(have < params.have_pieces.size());
    }
}

// Complete mods asked for just before shutdown finish their check while
// the engine shuts down: their resume data is stored all the same, so the
// next start does not hash them again.
void TestEngineStoredFiles::finishedAtShutdownKeepsResumeData()
{
    constexpr int kMods = 6;
    Sandbox sandbox;
    const QString mods = prepareEngineSettings(sandbox);
    QStringList keys;
    QStringList bases;
    writeMods(sandbox, mods, QStringLiteral("Late"), kMods, 90, keys, bases);
    LogCapture log;
    {
        EngineRun run;
        QVERIFY(run.start());
        // No waiting between the adds and the stop, so some checks may still be running when the
        // shutdown begins. How many varies from run to run.
        for (const QString &key : qAsConst(keys))
            QVERIFY(run.api->addFolder(key, QFileInfo(key).baseName()));
        QVERIFY(run.stop());
    }
    // A check that had not ended when the engine stopped leaves no resume
    // data (the next start checks that mod again); every mod the library
    // reported finished has it.
    int finished = 0;
    for (int m = 0; m < kMods; ++m) {
        // The log decides which mods are examined, for example "Torrent @Late3 has finished." for
        // m = 3.
        if (!log.contains(QStringLiteral("Torrent @Late%1 has finished.").arg(m)))
            continue;
        ++finished;
        const QByteArray bytes = FileUtils::readFile(bases.at(m) + QStringLiteral(".fastresume"));
        QVERIFY2(!bytes.isEmpty(), qPrintable(QStringLiteral("@Late%1").arg(m)));
        lt::error_code ec;
        const lt::add_torrent_params params =
            lt::read_resume_data(lt::span<char const>(bytes.constData(), bytes.size()), ec);
        QVERIFY(!ec);
        // Every piece is marked, so the next start can take the mod as complete. The cast is there
        // because QCOMPARE needs both sides to have the same type.
        QCOMPARE(std::count(params.have_pieces.begin(), params.have_pieces.end(), true),
                 std::ptrdiff_t(params.have_pieces.size()));
    }
    // With no finished mod the loop has checked nothing, so the test reports a skip instead of a
    // pass that would mean nothing.
    if (finished == 0)
        QSKIP("No check ended before the engine stopped on this run");
}

// Supplies main(). The .moc include after it is needed because the Q_OBJECT class is defined in a
// .cpp file; without it the class's meta-object code would be missing at link time.
QTEST_MAIN(TestEngineStoredFiles)
#include "tst_engine_storedfiles.moc"
