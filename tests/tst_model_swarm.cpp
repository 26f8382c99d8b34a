// The model on the real engine: mods of two repositories downloaded from a
// local swarm, completed, installed, and stopped again; and re-reads of the
// repositories file that change what the engine holds.

#include <memory>

#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/torrent_info.hpp>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include "childprocess.h"
#include "common/fileutils.h"
#include "common/globals.h"
#include "common/settingsmodel.h"
#include "engine/isync.h"
#include "engine/libtorrentapi.h"
#include "httpserver.h"
#include "logcapture.h"
#include "model/mod.h"
#include "model/modadapter.h"
#include "model/repository.h"
#include "model/treemodel.h"
#include "seededmod.h"
#include "seeder.h"
#include "torrentmaker.h"
#include "tmpfsmount.h"
#include "tracker.h"
#include "tst_model_fixture.h"

using TestSupport::TorrentMaker;
using namespace ModelTest;

namespace {

// What the tests after the first share: a sandbox with its settings, a
// tracker, and a web server for the .torrent files and the repositories file.
struct Rig
{
    // The body runs after the members below are built, so env's sandbox is in place when the port
    // settings are written. Tests call startModel() later, and the engine therefore starts with
    // this port.
    Rig()
    {
        SettingsModel::setValue(QStringLiteral("port"), QString::number(TestSupport::freePort()));
        SettingsModel::setValue(QStringLiteral("portEnabled"), true);
    }

    // Writes a mod folder below source, serves its torrent at key(name) and
    // returns the torrent.
    QByteArray makeMod(const QString &name, const QList<TorrentMaker::File> &files, quint32 seed)
    {
        // The seed decides the bytes of the files: TorrentMaker::fileContent() with the same path,
        // size and seed gives them again, which the last test uses with seed 71.
        const QByteArray torrent = swarm.addMod(name, files, seed);
        http.serve(QStringLiteral("/mods/%1.torrent").arg(name), torrent);
        return torrent;
    }
    // Builds the address from the name alone, whether or not makeMod() has served anything there.
    // repairedDocumentReachesAModInError relies on this to get a key that leads nowhere.
    QString key(const QString &name) const
    {
        return http.url(QStringLiteral("/mods/%1.torrent").arg(name));
    }
    // Goes into the local document as the place to look for a newer one. Until serveUpdate() is
    // called, the rig has put nothing at this address.
    QString updateUrl() const { return http.url(QStringLiteral("/repositories.json")); }
    void writeLocal(const QByteArray &json)
    {
        // To be called before startModel(), because the tests take the repositories from the model
        // as soon as it has started.
        env.sandbox.writeFile(QStringLiteral("program/settings/repositories.json"), json);
    }
    void serveUpdate(const QByteArray &json)
    {
        // Serving alone changes nothing in the model; adoptUpdate() then has to run the check that
        // fetches the document.
        http.serve(QStringLiteral("/repositories.json"), json, "application/json");
    }
    // Holds as long as modDownloadPath is the one Environment set. A test that points the setting
    // elsewhere has to build its paths itself.
    QString modFolder(const QString &name) const { return env.folders.mods + '/' + name; }
    QString sourceFolder(const QString &name) const { return source + '/' + name; }

    // The order of the members matters: source is created inside env's sandbox and swarm is built
    // from source. Destruction runs the other way round, so the sandbox outlives the server and
    // the swarm that use it.
    Environment env;
    TestSupport::HttpServer http;
    const QString source = env.sandbox.makeDir(QStringLiteral("source"));
    TestSupport::SeededMod swarm{source};
};

// fileSize is the figure the document claims, and Repository::size() is expected to be the sum of
// these. Tests that compare sizes must therefore pass the true total, such as 300000 + 1200 =
// 301200 for "@cba".
QJsonObject modEntry(const QString &key, const QString &name, qint64 fileSize)
{
    return QJsonObject{{"key", key}, {"name", name}, {"optional", false}, {"fileSize", fileSize}};
}

QJsonObject repositoryEntry(const QString &name, const QJsonArray &mods)
{
    return QJsonObject{
        {"name", name}, {"serverAddress", "127.0.0.1"}, {"serverPort", 2302}, {"mods", mods}};
}

// The same builder makes the local document and the served one, so a test can change a single
// entry and keep the rest equal.
QByteArray document(const QString &updateUrl, const QJsonArray &repositories)
{
    return QJsonDocument(QJsonObject{{"updateUrl", updateUrl}, {"repositories", repositories}})
        .toJson();
}

// The model with its engine started; null when the engine never got ready.
std::unique_ptr<TreeModel> startModel()
{
    // The wait reads globalSync without a null check, so it counts on the pointer being set by the
    // time the TreeModel constructor returns. qWaitFor keeps the event loop running meanwhile. On
    // a timeout the model is destroyed here, and the caller's check for null ends the test.
    auto model = std::make_unique<TreeModel>(nullptr);
    if (!QTest::qWaitFor([] { return globalSync->ready(); }, 30000))
        model.reset();
    return model;
}

// Runs the 30-second check until it adopts the served document. The game
// check counts every process of the machine, and another test's stand-in
// game may run for a while, so one check is not always enough.
bool adoptUpdate(TreeModel *model, const TestSupport::LogCapture &log)
{
    // 300 rounds with a pause of 200 ms give the check about a minute. The log has to be started
    // after any earlier adoption, since an old "Updating repositories" line would end the loop in
    // the first round.
    for (int round = 0; round < 300; ++round) {
        QMetaObject::invokeMethod(model, "periodicRepoUpdate");
        if (log.contains(QStringLiteral("Updating repositories")))
            return true;
        // Waits with the event loop running, so that replies and queued calls are handled between
        // two checks.
        QTest::qWait(200);
    }
    return false;
}

QStringList namesOf(const QList<IRepository *> &repositories)
{
    // Keeps order and duplicates, so a repository listed twice would show as two names in a
    // comparison.
    QStringList names;
    for (IRepository *repository : repositories)
        names << repository->name();
    return names;
}

QStringList storedFiles()
{
    // Names without their folder. Read it once the model is destroyed to see what the shutdown
    // left behind.
    return QDir(SettingsModel::syncDir()).entryList(QDir::Files);
}

} // namespace

// Each test builds its own sandbox, servers and model, and destroys the model before it ends; the
// worker thread is what they share. Most waits are QTRY macros with generous limits, because
// states change on other threads and through real network traffic on loopback addresses.
class TestModelSwarm : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs once before the first test, as the mods of each model need the thread to live on.
    void initTestCase() { startWorkerThread(); }
    void cleanupTestCase() { stopWorkerThread(); }
    void repositoriesDownloadCompleteAndStop();
    void moveOfModWithStrayFileEnds();
    void fullDiskShowsReasonAndRecovers();
    void duplicateNamesOnReReadKeepOneRepositoryAndShutDownCleanly();
    void repairedDocumentReachesAModInError();
    void movedKeyTakesTheFolderOver();
    void torrentBehindARedirect_data();
    void torrentBehindARedirect();
    void extraFilesGoBelowHiddenFolders();
};

// Alpha holds @CBA_A3, @ace and the optional @tfar; Beta holds @CBA_A3 and @bonly. The shared mod
// shows that a mod stops when no ticked repository needs it any more, and @bonly that an unticked
// repository downloads nothing. The steps build on each other: download, pause and resume, tick
// Beta, untick Alpha, shut down.
void TestModelSwarm::repositoriesDownloadCompleteAndStop()
{
    Environment env;
    SettingsModel::setValue(QStringLiteral("port"), QString::number(TestSupport::freePort()));
    SettingsModel::setValue(QStringLiteral("portEnabled"), true);
    TestSupport::Tracker tracker;
    QVERIFY(tracker.isRunning());
    TestSupport::HttpServer http;

    const QString source = env.sandbox.makeDir(QStringLiteral("source"));
    // @tfar carries two folders that belong outside the mod folder: "userconfig" is expected in
    // the Arma 3 folder and the content of "teamspeak 3 client" in the TeamSpeak 3 folder once the
    // mod is complete.
    const QList<QPair<QString, QList<TorrentMaker::File>>> folders = {
        {"@CBA_A3", {{"addons/cba.pbo", 300000}, {"mod.cpp", 1200}}},
        {"@ace", {{"addons/ace.pbo", 400000}}},
        {"@tfar",
         {{"addons/tfar.pbo", 100000},
          {"userconfig/tfar/settings.hpp", 500},
          {"teamspeak 3 client/plugins/tfar.dll", 2000}}},
        {"@bonly", {{"addons/b.pbo", 100000}}},
    };
    QHash<QString, QByteArray> torrents;
    QHash<QString, QString> keys;
    // Counts from 1 to 4 over the folders, so no two mods are made with the same seed.
    quint32 seed = 1;
    for (const auto &folder : folders) {
        const QString dir =
            TorrentMaker::writeModFolder(source, folder.first, folder.second, seed++);
        const QByteArray torrent = TorrentMaker::makeTorrent(dir, tracker.announceUrl());
        tracker.allow(TorrentMaker::infoHashV1(torrent));
        // The server tells letter case apart: the key must be fetched as spelled.
        const QString path = QStringLiteral("/Mods/%1.torrent").arg(folder.first);
        http.serve(path, torrent);
        torrents.insert(folder.first, torrent);
        keys.insert(folder.first, http.url(path));
    }
    // The fileSize of 1000 is not the size of the files. This test compares no sizes, and
    // completion is checked by content further down.
    auto mod = [&keys](const QString &name, bool optional) {
        return QJsonObject{
            {"key", keys.value(name)}, {"name", name}, {"optional", optional}, {"fileSize", 1000}};
    };
    const QJsonArray repositories = {
        QJsonObject{
            {"name", "Alpha"},
            {"serverAddress", "127.0.0.1"},
            {"serverPort", 2302},
            {"mods", QJsonArray{mod("@CBA_A3", false), mod("@ace", false), mod("@tfar", true)}}},
        QJsonObject{{"name", "Beta"},
                    {"serverAddress", "127.0.0.1"},
                    {"serverPort", 2402},
                    {"mods", QJsonArray{mod("@CBA_A3", false), mod("@bonly", false)}}},
    };
    env.sandbox.writeFile(QStringLiteral("program/settings/repositories.json"),
                          QJsonDocument(QJsonObject{{"repositories", repositories}}).toJson());
    // An optional mod has a tick of its own for each repository. It is set before the model
    // exists, so that ticking Alpha below starts all three of its mods.
    SettingsModel::setTickedSetting(QStringLiteral("@tfar"), QStringLiteral("Alpha"), true);
    // Lies in the mod's folder before the download starts and is not part of the torrent.
    // Completing @ace has to delete it together with the folder "old", which is then empty.
    const QString stale = env.sandbox.writeFile(QStringLiteral("mods/@ace/old/stale.pbo"), "old");

    // A plain pointer, because deleting the model is itself a step of this test and has its log
    // lines checked.
    auto *model = new TreeModel(nullptr);
    QVERIFY(QTest::qWaitFor([] { return globalSync->ready(); }, 30000));
    // The model keeps the order of the document, so index 0 is Alpha and index 1 is Beta.
    Repository *alpha = model->repositoryObjects().at(0);
    Repository *beta = model->repositoryObjects().at(1);
    // modNamed() compares exactly, and the adapters give names in lower case, hence "@cba_a3". The
    // folder on disk keeps the spelling of the document, "@CBA_A3", as the content check below
    // shows.
    const QList<Mod *> alphaMods = {modNamed(model, "@cba_a3"), modNamed(model, "@ace"),
                                    modNamed(model, "@tfar")};
    Mod *bonly = modNamed(model, "@bonly");

    // Ticked with nobody seeding yet: every mod of Alpha is downloading.
    alpha->checkboxClicked();
    for (Mod *m : alphaMods)
        QTRY_COMPARE_WITH_TIMEOUT(m->statusStr(), QStringLiteral("Downloading..."), 30000);
    // Beta is not ticked yet, so its own mod must not have started along with Alpha's.
    QCOMPARE(bonly->statusStr(), QStringLiteral("Inactive"));

    // Created only after "Downloading..." was seen for every mod of Alpha. With a seeder from the
    // start, these small mods could be complete before the test looked.
    TestSupport::Seeder seeder(QStringLiteral("127.0.0.2"));
    // @bonly is seeded as well, so it stays inactive because Beta is unticked and not for want of
    // a source.
    for (const auto &folder : folders)
        QVERIFY(seeder.seed(torrents.value(folder.first), source));
    for (Mod *m : alphaMods)
        QTRY_COMPARE_WITH_TIMEOUT(m->statusStr(), QStringLiteral("Ready"), 120000);
    // The repository works out its status from its mods and may follow them a little later, so
    // this waits instead of comparing at once.
    QTRY_COMPARE_WITH_TIMEOUT(alpha->statusStr(), QStringLiteral("Ready"), 5000);

    const QString mods = env.folders.mods;
    for (const char *name : {"@CBA_A3", "@ace", "@tfar"})
        QVERIFY2(TorrentMaker::sameContent(source + "/" + name, mods + "/" + name),
                 qPrintable(name));
    QVERIFY(!QFileInfo::exists(stale));
    QVERIFY(!QFileInfo::exists(mods + "/@ace/old"));
    QVERIFY(QFileInfo::exists(env.folders.arma3 + "/userconfig/tfar/settings.hpp"));
    QVERIFY(QFileInfo::exists(env.folders.teamSpeak3 + "/plugins/tfar.dll"));
    // Stronger than the "Inactive" above: the engine has not even been given the folder of a mod
    // that no ticked repository uses.
    QVERIFY(!globalSync->folderExists(bonly->key()));

    // The player pauses a complete mod: the torrent stops, the mod stays
    // usable, and so does its repository; resumed, it seeds again.
    Mod *ace = alphaMods.at(1);
    ace->setPausedByUser(true);
    QTRY_COMPARE_WITH_TIMEOUT(ace->statusStr(), QStringLiteral("Ready and Paused"), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(globalSync->folderPaused(ace->key()), 10000);
    // Has the status worked out anew after the pause; otherwise the comparison could pass on the
    // "Ready" from before it.
    alpha->updateStatus();
    QCOMPARE(alpha->statusStr(), QStringLiteral("Ready"));
    ace->setPausedByUser(false);
    QTRY_VERIFY_WITH_TIMEOUT(!globalSync->folderPaused(ace->key()), 10000);
    QCOMPARE(ace->statusStr(), QStringLiteral("Ready"));

    // Beta ticked too, then Alpha unticked: what only Alpha used stops, the
    // shared mod keeps running for Beta.
    // Beta's first "Ready" comes once its own mod is complete, although its
    // other mod was long before.
    beta->checkboxClicked();
    // Filled inside the wait, in the same moment in which Beta is first seen as "Ready". Reading
    // the mod's status after the wait could find it complete by then and hide that Beta had been
    // ready too early.
    QString bonlyAtReady;
    QVERIFY(QTest::qWaitFor(
        [&] {
            if (beta->statusStr() != QStringLiteral("Ready"))
                return false;
            bonlyAtReady = bonly->statusStr();
            return true;
        },
        120000));
    QCOMPARE(bonlyAtReady, QStringLiteral("Ready"));
    QVERIFY(TorrentMaker::sameContent(source + "/@bonly", mods + "/@bonly"));
    // The second click on Alpha takes its tick away again.
    alpha->checkboxClicked();
    // @ace and @tfar, which Beta does not use. Index 0, the shared @CBA_A3, is left out and
    // checked below to be still running.
    for (Mod *m : {alphaMods.at(1), alphaMods.at(2)}) {
        QTRY_COMPARE_WITH_TIMEOUT(m->statusStr(), QStringLiteral("Inactive"), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(globalSync->folderPaused(m->key()), 10000);
    }
    QCOMPARE(alphaMods.at(0)->statusStr(), QStringLiteral("Ready"));
    QVERIFY(!globalSync->folderPaused(alphaMods.at(0)->key()));
    QTRY_COMPARE_WITH_TIMEOUT(beta->statusStr(), QStringLiteral("Ready"), 5000);

    // Starts here so that the lines checked below come from the shutdown and not from the
    // downloads before it.
    TestSupport::LogCapture log;
    delete model;
    QVERIFY(!log.contains(QStringLiteral("ERROR: Timeout reached.")));
    // The inactive folders of Alpha are named for deletion; Beta's are not.
    QVERIFY(log.contains(QStringLiteral("GB) rm -r")));
    // value(0) gives an empty string when no line matches, so a missing record fails the next
    // check instead of reading past the end of the list.
    const QString record = log.lines().filter(QStringLiteral("Delete inactive mods")).value(0);
    // The space in front makes the name count as a word of its own and not as the end of a path
    // like "mods/@ace". The checks for Beta's mods leave the space out, so there the name may not
    // appear in any form.
    QVERIFY(record.contains(QStringLiteral(" @ace")) && record.contains(QStringLiteral(" @tfar")));
    QVERIFY(!record.contains(QStringLiteral("@CBA_A3")) &&
            !record.contains(QStringLiteral("@bonly")));
    // The engine's shutdown stored its state and every torrent.
    const QStringList stored = QDir(SettingsModel::syncDir()).entryList(QDir::Files);
    QVERIFY2(stored.contains(QStringLiteral("libtorrent.dat")), qPrintable(stored.join(' ')));
    // Covers all four torrents, the two paused ones included: being inactive does not take a
    // torrent out of the store.
    for (const auto &folder : folders) {
        const QString hash = TorrentMaker::infoHashV1(torrents.value(folder.first));
        QVERIFY2(stored.contains(hash + ".torrent"), qPrintable(folder.first));
        QVERIFY2(stored.contains(hash + ".fastresume"), qPrintable(folder.first));
    }
}

// A new mod download folder while a mod holds files of the player's own: the
// move ends once the torrent's files are in the new folder, the extra files
// are then deleted there, and the player's files stay where they were, named
// in the log and to the window; and the watch over finished mods follows the
// mod to its new folder.
void TestModelSwarm::moveOfModWithStrayFileEnds()
{
    Environment env;
    SettingsModel::setValue(QStringLiteral("port"), QString::number(TestSupport::freePort()));
    SettingsModel::setValue(QStringLiteral("portEnabled"), true);
    TestSupport::Tracker tracker;
    QVERIFY(tracker.isRunning());
    TestSupport::HttpServer http;
    const QString source = env.sandbox.makeDir(QStringLiteral("source"));
    // The mod has files in two subfolders and one at the top. All of them move, and the emptied
    // "addons" and "optionals" must not be left in the old folder.
    const QString folder = TorrentMaker::writeModFolder(
        source, QStringLiteral("@echo"),
        {{"addons/echo.pbo", 300000}, {"optionals/echo_extra.pbo", 60000}, {"mod.cpp", 900}}, 7);
    const QByteArray torrent = TorrentMaker::makeTorrent(folder, tracker.announceUrl());
    tracker.allow(TorrentMaker::infoHashV1(torrent));
    http.serve(QStringLiteral("/Mods/@echo.torrent"), torrent);
    const QJsonArray repositories = {QJsonObject{
        {"name", "Alpha"},
        {"serverAddress", "127.0.0.1"},
        {"serverPort", 2302},
        {"mods", QJsonArray{QJsonObject{{"key", http.url(QStringLiteral("/Mods/@echo.torrent"))},
                                        {"name", "@echo"},
                                        {"optional", false},
                                        {"fileSize", 1000}}}}}};
    env.sandbox.writeFile(QStringLiteral("program/settings/repositories.json"),
                          QJsonDocument(QJsonObject{{"repositories", repositories}}).toJson());
    // Runs from the start, unlike in the test before, since the download is only the way to a
    // finished mod here. It also stays until the end, because the mod is downloaded a second time.
    TestSupport::Seeder seeder(QStringLiteral("127.0.0.2"));
    QVERIFY(seeder.seed(torrent, source));

    auto *model = new TreeModel(nullptr);
    // Set by hand for this test and put back to null before the model is deleted, so that the
    // global never points at a dead model.
    treeModel = model;
    QVERIFY(QTest::qWaitFor([] { return globalSync->ready(); }, 30000));
    Repository *alpha = model->repositoryObjects().at(0);
    Mod *echo = modNamed(model, QStringLiteral("@echo"));
    alpha->checkboxClicked();
    QTRY_COMPARE_WITH_TIMEOUT(echo->statusStr(), QStringLiteral("Ready"), 120000);

    // Written only once the mod is "Ready". Completing a download deletes files that are not in
    // the torrent, so earlier ones would be gone before the move began.
    const QString notes = env.sandbox.writeFile(QStringLiteral("mods/@echo/notes.txt"), "mine");
    const QString key =
        env.sandbox.writeFile(QStringLiteral("mods/@echo/mykeys/my.bikey"), "my key");
    const QString newMods = env.sandbox.makeDir(QStringLiteral("new-mods"));
    // Left in the new folder by someone else; not part of the mod.
    const QString leftover = env.sandbox.writeFile(QStringLiteral("new-mods/@echo/old.pbo"), "x");
    TestSupport::LogCapture log;
    // Changes the setting while the model is running, which is what starts the move. Other tests
    // write the value before they create a model.
    SettingsModel::setModDownloadPath(newMods);
    // The path is waited for first: right after the change the status may still be the "Ready"
    // from the old folder, and the checks below would prove nothing.
    QTRY_COMPARE_WITH_TIMEOUT(globalSync->folderPath(echo->key()),
                              newMods + QStringLiteral("/@echo"), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(leftover), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(echo->statusStr(), QStringLiteral("Ready"), 30000);
    QVERIFY(!globalSync->folderMovingFiles(echo->key()));
    QTRY_COMPARE_WITH_TIMEOUT(alpha->statusStr(), QStringLiteral("Ready"), 5000);
    QVERIFY(TorrentMaker::sameContent(folder, newMods + QStringLiteral("/@echo")));
    QVERIFY(!log.contains(QStringLiteral("Not deleting extra files")));
    // The player's files stay, alone in their folders: the folders the move
    // emptied are gone. They are named in the log and, once, to the window.
    QCOMPARE(QDir(env.folders.mods + QStringLiteral("/@echo"))
                 .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             (QStringList{QStringLiteral("mykeys"), QStringLiteral("notes.txt")}));
    // "mine" has 4 bytes and "my key" has 6, so the sizes show that the files were not emptied.
    QCOMPARE(QFile(notes).size(), qint64(4));
    QCOMPARE(QFile(key).size(), qint64(6));
    // One line names both files, in the order of their paths: "mykeys/my.bikey" comes before
    // "notes.txt".
    QVERIFY(log.contains(QStringLiteral("Left in the old folder: ") + key + QStringLiteral(", ") +
                             notes,
                         QStringLiteral("warning")));
    // Taking the list also empties it, so the second call returns nothing and the window tells the
    // player once.
    QCOMPARE(globalSync->takeMoveLeftovers(), (QStringList{key, notes}));
    QCOMPARE(globalSync->takeMoveLeftovers(), QStringList());

    // The mod deleted from its new folder, while the old one is still there:
    // the finished mod's folder is looked for where it is now, so the mod is
    // fetched anew there instead of reading "Ready" for ever.
    QVERIFY(QDir(newMods + QStringLiteral("/@echo")).removeRecursively());
    // Two waits in this order: the mod must first be seen to leave "Ready". Without that, the next
    // line would pass at once on the status from before the folder was deleted.
    QTRY_VERIFY_WITH_TIMEOUT(echo->statusStr() != QStringLiteral("Ready"), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(echo->statusStr(), QStringLiteral("Ready"), 120000);
    QVERIFY(TorrentMaker::sameContent(folder, newMods + QStringLiteral("/@echo")));
    QVERIFY(QFileInfo::exists(notes) && QFileInfo::exists(key));

    // Comes before the delete, so nothing can reach the model through the global while it is being
    // destroyed.
    treeModel = nullptr;
    delete model;
}

// The disk of the mods and of the program's stored files fills up during a
// download: the mod shows the system's reason, a mod that is ready keeps
// seeding, no stored file is damaged, and a recheck once space is freed
// completes the mod.
void TestModelSwarm::fullDiskShowsReasonAndRecovers()
{
    Environment env;
    SettingsModel::setValue(QStringLiteral("port"), QString::number(TestSupport::freePort()));
    SettingsModel::setValue(QStringLiteral("portEnabled"), true);
    // 1200 * 1024 is 1228800 bytes: room for @ready with its 200000, but not for @big with its
    // 3000000. The mount is declared after env, so it is released before the sandbox folder it
    // lies in is removed.
    TestSupport::TmpfsMount disk(env.sandbox.makeDir(QStringLiteral("disk")), 1200 * 1024);
    // Where such a mount cannot be made, the test is skipped with the reason and does not fail.
    if (!disk.mounted())
        QSKIP(qPrintable(disk.error()));
    const QString mods = disk.path() + QStringLiteral("/mods");
    QDir().mkpath(mods);
    // Puts the engine's stored files on the same small disk. It has to happen before the model
    // starts, so that the engine writes there from the beginning.
    QVERIFY(disk.bind(disk.path() + QStringLiteral("/sync"), SettingsModel::syncDir()));
    SettingsModel::setValue(QStringLiteral("modDownloadPath"), mods);
    // Resume data is written while the disk is full, too.
    LibTorrentApi::setResumeSaveIntervalForTests(500);

    TestSupport::Tracker tracker;
    QVERIFY(tracker.isRunning());
    TestSupport::HttpServer http;
    const QString source = env.sandbox.makeDir(QStringLiteral("source"));
    QHash<QString, QByteArray> torrents;
    QJsonArray list;
    for (const auto &folder :
         QList<QPair<QString, qint64>>{{"@ready", 200000}, {"@big", 3000000}}) {
        // mid(1) drops the "@", which gives "addons/ready.pbo" and "addons/big.pbo". The size
        // doubles as the seed, so the two files get different ones.
        const QString dir = TorrentMaker::writeModFolder(
            source, folder.first, {{"addons/" + folder.first.mid(1) + ".pbo", folder.second}},
            quint32(folder.second));
        const QByteArray torrent = TorrentMaker::makeTorrent(dir, tracker.announceUrl(), 65536);
        tracker.allow(TorrentMaker::infoHashV1(torrent));
        const QString path = QStringLiteral("/Mods/%1.torrent").arg(folder.first);
        http.serve(path, torrent);
        torrents.insert(folder.first, torrent);
        list.append(QJsonObject{
            {"key", http.url(path)}, {"name", folder.first}, {"optional", false}, {"fileSize", 1}});
    }
    env.sandbox.writeFile(
        QStringLiteral("program/settings/repositories.json"),
        QJsonDocument(QJsonObject{{"repositories", QJsonArray{QJsonObject{{"name", "Alpha"},
                                                                          {"serverAddress", "h"},
                                                                          {"serverPort", 2302},
                                                                          {"mods", list}}}}})
            .toJson());
    // Seeds @ready alone. It has to be complete before @big takes up the rest of the disk.
    auto readySeeder = std::make_unique<TestSupport::Seeder>(QStringLiteral("127.0.0.2"));
    QVERIFY(readySeeder->seed(torrents.value("@ready"), source));

    auto *model = new TreeModel(nullptr);
    QVERIFY(QTest::qWaitFor([] { return globalSync->ready(); }, 30000));
    Repository *alpha = model->repositoryObjects().at(0);
    Mod *ready = modNamed(model, QStringLiteral("@ready"));
    Mod *big = modNamed(model, QStringLiteral("@big"));
    alpha->checkboxClicked();
    QTRY_COMPARE_WITH_TIMEOUT(ready->statusStr(), QStringLiteral("Ready"), 120000);
    // From here on our own client is the one left with @ready, so the later download by aria2c
    // proves that it still seeds.
    readySeeder.reset();

    TestSupport::Seeder bigSeeder(QStringLiteral("127.0.0.3"));
    QVERIFY(bigSeeder.seed(torrents.value("@big"), source));
    // Compares the beginning only, as more text may follow the system's reason.
    QTRY_VERIFY2_WITH_TIMEOUT(
        big->statusStr().startsWith(QStringLiteral("Error: No space left on device")),
        qPrintable(big->statusStr()), 120000);
    QCOMPARE(ready->statusStr(), QStringLiteral("Ready"));

    // The ready mod still seeds: another client gets all of it from us.
    const QString torrentFile =
        env.sandbox.writeFile(QStringLiteral("ready.torrent"), torrents.value("@ready"));
    const QString fetched = env.sandbox.makeDir(QStringLiteral("fetched"));
    TestSupport::ChildProcess aria2c;
    aria2c.setProcessChannelMode(QProcess::MergedChannels);
    // DHT, local peer discovery and peer exchange are off, so aria2c learns of peers through the
    // tracker. A seed time of 0 makes it exit once the download is complete, which the wait below
    // needs.
    aria2c.start(QStringLiteral("aria2c"),
                 {QStringLiteral("--enable-dht=false"), QStringLiteral("--enable-dht6=false"),
                  QStringLiteral("--bt-enable-lpd=false"),
                  QStringLiteral("--enable-peer-exchange=false"),
                  QStringLiteral("--interface=127.0.0.4"),
                  QStringLiteral("--listen-port=") + QString::number(TestSupport::freePort()),
                  QStringLiteral("--dir=") + fetched, QStringLiteral("--file-allocation=none"),
                  QStringLiteral("--summary-interval=0"), QStringLiteral("--seed-time=0"),
                  QStringLiteral("--bt-tracker-interval=2"), torrentFile});
    // If aria2c does not end in time, its merged output becomes the failure message.
    QVERIFY2(aria2c.waitForFinished(180000), aria2c.readAll().constData());
    QCOMPARE(aria2c.exitCode(), 0);
    QVERIFY(TorrentMaker::sameContent(source + QStringLiteral("/@ready"),
                                      fetched + QStringLiteral("/@ready")));

    // Every stored file on the full disk is whole.
    const QStringList stored = QDir(SettingsModel::syncDir()).entryList(QDir::Files);
    for (const QString &name : stored) {
        const QByteArray bytes = FileUtils::readFile(SettingsModel::syncDir() + "/" + name);
        // An empty file would be the trace of a write that had no room. For files that are neither
        // .torrent nor .fastresume, such as the engine's state, this is the whole check.
        QVERIFY2(!bytes.isEmpty(), qPrintable(name));
        // New for each file. The overloads that take an error code report a parse error through it
        // instead of throwing, so the message below can name the damaged file.
        lt::error_code ec;
        if (name.endsWith(QLatin1String(".torrent")))
            lt::torrent_info(lt::span<char const>(bytes.constData(), bytes.size()), ec,
                             lt::from_span);
        else if (name.endsWith(QLatin1String(".fastresume")))
            lt::read_resume_data(lt::span<char const>(bytes.constData(), bytes.size()), ec);
        QVERIFY2(!ec, qPrintable(name + ": " + QString::fromStdString(ec.message())));
    }
    // The loop above judges just the files it finds; this makes sure that neither torrent is
    // missing altogether.
    for (const QString &name : {QStringLiteral("@ready"), QStringLiteral("@big")})
        QVERIFY2(stored.contains(TorrentMaker::infoHashV1(torrents.value(name)) + ".torrent"),
                 qPrintable(stored.join(' ')));

    // 16 MiB is well above the 3200000 bytes of both mods. The disk has to grow before the
    // recheck, or the mod would run into the same error again.
    QVERIFY(disk.resize(16 * 1024 * 1024));
    big->check();
    QTRY_COMPARE_WITH_TIMEOUT(big->statusStr(), QStringLiteral("Ready"), 120000);
    QVERIFY(TorrentMaker::sameContent(source + QStringLiteral("/@big"),
                                      mods + QStringLiteral("/@big")));
    QCOMPARE(ready->statusStr(), QStringLiteral("Ready"));

    delete model;
    // After the model is gone, so the engine of this test keeps its interval to the end.
    LibTorrentApi::setResumeSaveIntervalForTests(0);
}

// Alpha starts with two mods. The served document lists "Alpha" twice, with one of the mods in
// each entry. The first entry has to win: the same repository object stays, @cba stays, and @ace
// leaves both the engine and the stored files.
void TestModelSwarm::duplicateNamesOnReReadKeepOneRepositoryAndShutDownCleanly()
{
    Rig rig;
    const QByteArray cba = rig.makeMod("@cba", {{"addons/cba.pbo", 300000}, {"mod.cpp", 1200}}, 11);
    const QByteArray ace = rig.makeMod("@ace", {{"addons/ace.pbo", 400000}}, 12);
    const QJsonObject cbaEntry = modEntry(rig.key("@cba"), "@cba", 301200);
    const QJsonObject aceEntry = modEntry(rig.key("@ace"), "@ace", 400000);
    rig.writeLocal(document(rig.updateUrl(), {repositoryEntry("Alpha", {cbaEntry, aceEntry})}));
    TestSupport::Seeder seeder(QStringLiteral("127.0.0.2"));
    QVERIFY(seeder.seed(cba, rig.source));
    QVERIFY(seeder.seed(ace, rig.source));

    std::unique_ptr<TreeModel> model = startModel();
    QVERIFY(model != nullptr);
    Repository *alpha = model->repositoryObjects().first();
    alpha->checkboxClicked();
    for (const char *name : {"@cba", "@ace"})
        QTRY_COMPARE_WITH_TIMEOUT(modNamed(model.get(), name)->statusStr(), QStringLiteral("Ready"),
                                  120000);
    // 301200 for @cba plus 400000 for @ace.
    QCOMPARE(alpha->size(), qint64(701200));

    // A second "Alpha" further down: the first entry is the repository.
    rig.serveUpdate(document(rig.updateUrl(), {repositoryEntry("Alpha", {cbaEntry}),
                                               repositoryEntry("Alpha", {aceEntry})}));
    // The spy and the log start after the downloads, so they record the re-read alone.
    QSignalSpy changed(model.get(), &TreeModel::repositoriesChanged);
    TestSupport::LogCapture log;
    QVERIFY(adoptUpdate(model.get(), log));
    QVERIFY(
        log.contains(QStringLiteral("Skipping repository with duplicate name \"Alpha\""), "error"));
    // One signal for the whole re-read, although a repository was skipped and a mod removed.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(namesOf(changed.first().first().value<QList<IRepository *>>()), QStringList{"Alpha"});
    // Compares pointers: the existing object was changed in place, so whoever holds a Repository
    // pointer can go on using it.
    QCOMPARE(model->repositoryObjects(), QList<Repository *>{alpha});
    QCOMPARE(alpha->modKeys(), QSet<QString>{rig.key("@cba")});
    QCOMPARE(alpha->size(), qint64(301200));
    // Waited for, since the engine may drop the folder some time after the model has taken the new
    // document.
    QTRY_VERIFY_WITH_TIMEOUT(!globalSync->folderExists(rig.key("@ace")), 10000);

    // Emptied so that the two checks below see the lines of the shutdown alone.
    log.clear();
    model.reset();
    QVERIFY(log.contains(QStringLiteral("Session deleted")));
    QVERIFY(!log.contains(QStringLiteral("ERROR: Timeout reached.")));
    const QStringList stored = storedFiles();
    QVERIFY2(stored.contains(QStringLiteral("libtorrent.dat")), qPrintable(stored.join(' ')));
    const QString cbaHash = TorrentMaker::infoHashV1(cba);
    QVERIFY(stored.contains(cbaHash + ".torrent") && stored.contains(cbaHash + ".fastresume"));
    // A mod that was dropped must not leave its .torrent in the store, unlike one that is merely
    // inactive.
    QVERIFY(!stored.contains(TorrentMaker::infoHashV1(ace) + ".torrent"));
}

void TestModelSwarm::repairedDocumentReachesAModInError()
{
    Rig rig;
    // Served under "@ace", while the local document asks for "@aec", so the first fetch finds
    // nothing.
    const QByteArray ace = rig.makeMod("@ace", {{"addons/ace.pbo", 400000}}, 21);
    // A mistyped key: its .torrent is nowhere to be had.
    rig.writeLocal(document(
        rig.updateUrl(), {repositoryEntry("Alpha", {modEntry(rig.key("@aec"), "@ace", 400000)})}));

    std::unique_ptr<TreeModel> model = startModel();
    QVERIFY(model != nullptr);
    Repository *alpha = model->repositoryObjects().first();
    alpha->checkboxClicked();
    Mod *broken = modNamed(model.get(), "@ace");
    QTRY_VERIFY_WITH_TIMEOUT(broken->statusStr().startsWith(QStringLiteral("Error: ")), 30000);
    // A mod in error does not make the repository show an error; it goes on waiting for the mod.
    QTRY_COMPARE_WITH_TIMEOUT(alpha->statusStr(), QStringLiteral("Waiting..."), 5000);

    // The community repairs the key; the mod in error does not keep it away.
    rig.serveUpdate(document(
        rig.updateUrl(), {repositoryEntry("Alpha", {modEntry(rig.key("@ace"), "@ace", 400000)})}));
    TestSupport::Seeder seeder(QStringLiteral("127.0.0.2"));
    QVERIFY(seeder.seed(ace, rig.source));
    TestSupport::LogCapture log;
    QVERIFY(adoptUpdate(model.get(), log));
    // Looked up again, because the mod now has another key. The old pointer "broken" is not used
    // after the re-read.
    Mod *repaired = modNamed(model.get(), "@ace");
    QCOMPARE(repaired->key(), rig.key("@ace"));
    QTRY_COMPARE_WITH_TIMEOUT(repaired->statusStr(), QStringLiteral("Ready"), 120000);
    QVERIFY(TorrentMaker::sameContent(rig.sourceFolder("@ace"), rig.modFolder("@ace")));
    // The mistyped key must not stay behind in the engine next to the new one.
    QVERIFY(!globalSync->folderExists(rig.key("@aec")));
    model.reset();
}

void TestModelSwarm::movedKeyTakesTheFolderOver()
{
    Rig rig;
    const QByteArray ace = rig.makeMod("@ace", {{"addons/ace.pbo", 400000}, {"mod.cpp", 1200}}, 31);
    // Keys that name local .torrent files: the engine adds them at once, so
    // the folder's old torrent must be gone before the new key is added.
    const QString oldKey =
        rig.env.sandbox.writeFile(QStringLiteral("torrents/old/@ace.torrent"), ace);
    const QString newKey =
        rig.env.sandbox.writeFile(QStringLiteral("torrents/new/@ace.torrent"), ace);
    rig.writeLocal(
        document(rig.updateUrl(), {repositoryEntry("Alpha", {modEntry(oldKey, "@ace", 401200)})}));
    auto seeder = std::make_unique<TestSupport::Seeder>(QStringLiteral("127.0.0.2"));
    QVERIFY(seeder->seed(ace, rig.source));

    std::unique_ptr<TreeModel> model = startModel();
    QVERIFY(model != nullptr);
    model->repositoryObjects().first()->checkboxClicked();
    QTRY_COMPARE_WITH_TIMEOUT(modNamed(model.get(), "@ace")->statusStr(), QStringLiteral("Ready"),
                              120000);
    seeder.reset(); // the files are in place; nothing more is downloaded

    // The same torrent under another key: it takes the folder over.
    rig.serveUpdate(
        document(rig.updateUrl(), {repositoryEntry("Alpha", {modEntry(newKey, "@ace", 401200)})}));
    TestSupport::LogCapture log;
    QVERIFY(adoptUpdate(model.get(), log));
    Mod *moved = modNamed(model.get(), "@ace");
    // The model gives keys in lower case, so the path is lowered before comparing. The same goes
    // for the old key in the log line below.
    QCOMPARE(moved->key(), newKey.toLower());
    QTRY_COMPARE_WITH_TIMEOUT(moved->statusStr(), QStringLiteral("Ready"), 60000);
    QVERIFY(log.contains(QStringLiteral("Removing conflicting (%1, ").arg(oldKey.toLower())));
    QVERIFY(globalSync->folderExists(newKey));
    QVERIFY(!globalSync->folderExists(oldKey));
    QVERIFY(TorrentMaker::sameContent(rig.sourceFolder("@ace"), rig.modFolder("@ace")));

    model.reset();
    // Both keys name the same torrent and so share one hash and one pair of stored files. Removing
    // the old key must not take away the files that the new one needs.
    const QString hash = TorrentMaker::infoHashV1(ace);
    QVERIFY(storedFiles().contains(hash + ".torrent"));
    QVERIFY(storedFiles().contains(hash + ".fastresume"));
}

void TestModelSwarm::torrentBehindARedirect_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("otherServer");
    // The two rows also differ in the form of the target: a bare path on the same server for 301,
    // a full address with another port for 302.
    QTest::newRow("moved permanently on the same server") << 301 << false;
    QTest::newRow("found on another server") << 302 << true;
}

void TestModelSwarm::torrentBehindARedirect()
{
    QFETCH(int, status);
    QFETCH(bool, otherServer);

    Rig rig;
    const QByteArray ace = rig.makeMod("@ace", {{"addons/ace.pbo", 400000}}, 41);
    TestSupport::HttpServer other;
    // Served in both rows, so the request count of 0 in the first one shows that the other server
    // was not asked although it had the file.
    other.serve(QStringLiteral("/@ace.torrent"), ace);
    const QString path = QStringLiteral("/old/@ace.torrent");
    rig.http.setRedirect(path,
                         otherServer ? other.url(QStringLiteral("/@ace.torrent"))
                                     : QStringLiteral("/mods/@ace.torrent"),
                         status);
    rig.writeLocal(
        document(rig.updateUrl(),
                 {repositoryEntry("Alpha", {modEntry(rig.http.url(path), "@ace", 400000)})}));
    TestSupport::Seeder seeder(QStringLiteral("127.0.0.2"));
    QVERIFY(seeder.seed(ace, rig.source));

    std::unique_ptr<TreeModel> model = startModel();
    QVERIFY(model != nullptr);
    model->repositoryObjects().first()->checkboxClicked();
    QTRY_COMPARE_WITH_TIMEOUT(modNamed(model.get(), "@ace")->statusStr(), QStringLiteral("Ready"),
                              120000);
    QVERIFY(TorrentMaker::sameContent(rig.sourceFolder("@ace"), rig.modFolder("@ace")));
    // One request to the old address is enough for the whole download; the redirect is not
    // followed a second time.
    QCOMPARE(rig.http.requestCount(path), 1);
    QCOMPARE(other.requestCount(QStringLiteral("/@ace.torrent")), otherServer ? 1 : 0);
    model.reset();
}

void TestModelSwarm::extraFilesGoBelowHiddenFolders()
{
    Rig rig;
    // The default Linux game folder: Steam's library below ~/.local.
    const QString mods =
        rig.env.sandbox.makeDir(QStringLiteral("home/.local/share/Steam/steamapps/common/Arma 3"));
    // Replaces the folder that Environment set, before the model starts. The paths below are
    // therefore built from mods and not with rig.modFolder().
    SettingsModel::setValue(QStringLiteral("modDownloadPath"), mods);
    const QByteArray torrent = rig.makeMod("@ace", {{"addons/ace.pbo", 200000}}, 71);
    rig.writeLocal(document(
        QString(), {repositoryEntry("Alpha", {modEntry(rig.key("@ace"), "@ace", 200000)})}));
    const QString stale = mods + QStringLiteral("/@ace/addons/stale.pbo");
    const QString hidden = mods + QStringLiteral("/@ace/.keep");
    // Both files are there before the download, and mkpath() creates the mod's folder for them.
    // They differ in the leading dot, which decides that one is deleted and the other kept.
    for (const QString &path : {stale, hidden}) {
        QFile file(path);
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()) && file.open(QIODevice::WriteOnly));
        // The file is closed, and its content written out, when it goes out of scope at the end of
        // each round.
        file.write("not in the torrent");
    }

    TestSupport::Seeder seeder(QStringLiteral("127.0.0.2"));
    QVERIFY(seeder.seed(torrent, rig.source));
    std::unique_ptr<TreeModel> model = startModel();
    QVERIFY(model != nullptr);
    TestSupport::LogCapture log;
    model->repositoryObjects().first()->checkboxClicked();
    QTRY_COMPARE_WITH_TIMEOUT(modNamed(model.get(), "@ace")->statusStr(), QStringLiteral("Ready"),
                              120000);

    QVERIFY(!QFileInfo::exists(stale));
    // This line would mean that a path below ".local" could not be resolved.
    QVERIFY(!log.contains(QStringLiteral("Unable to construct case sensitive path")));
    // A hidden file inside a mod is not the mod's to delete.
    QVERIFY(QFileInfo::exists(hidden));
    // Compares the one file with freshly generated bytes of the same path, size and seed. The
    // whole folder now also holds ".keep", which the source folder does not have.
    QFile pbo(mods + QStringLiteral("/@ace/addons/ace.pbo"));
    QVERIFY(pbo.open(QIODevice::ReadOnly));
    QCOMPARE(pbo.readAll(),
             TorrentMaker::fileContent(QStringLiteral("addons/ace.pbo"), 200000, 71));
    model.reset();
}

QTEST_GUILESS_MAIN(TestModelSwarm)
#include "tst_model_swarm.moc"
