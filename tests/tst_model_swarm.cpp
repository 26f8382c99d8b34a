// The model on the real engine: mods of two repositories downloaded from a
// local swarm, completed, installed, and stopped again.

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
#include <QtTest>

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
#include "seeder.h"
#include "torrentmaker.h"
#include "tmpfsmount.h"
#include "tracker.h"
#include "tst_model_fixture.h"

using TestSupport::TorrentMaker;
using namespace ModelTest;

class TestModelSwarm : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { startWorkerThread(); }
    void cleanupTestCase() { stopWorkerThread(); }
    void repositoriesDownloadCompleteAndStop();
    void moveOfModWithStrayFileEnds();
    void fullDiskShowsReasonAndRecovers();
};

void TestModelSwarm::repositoriesDownloadCompleteAndStop()
{
    Environment env;
    SettingsModel::setValue(QStringLiteral("port"), QString::number(TestSupport::freePort()));
    SettingsModel::setValue(QStringLiteral("portEnabled"), true);
    TestSupport::Tracker tracker;
    QVERIFY(tracker.isRunning());
    TestSupport::HttpServer http;

    const QString source = env.sandbox.makeDir(QStringLiteral("source"));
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
    SettingsModel::setTickedSetting(QStringLiteral("@tfar"), QStringLiteral("Alpha"), true);
    const QString stale = env.sandbox.writeFile(QStringLiteral("mods/@ace/old/stale.pbo"), "old");

    auto *model = new TreeModel(nullptr);
    QVERIFY(QTest::qWaitFor([] { return globalSync->ready(); }, 30000));
    Repository *alpha = model->repositoryObjects().at(0);
    Repository *beta = model->repositoryObjects().at(1);
    const QList<Mod *> alphaMods = {modNamed(model, "@cba_a3"), modNamed(model, "@ace"),
                                    modNamed(model, "@tfar")};
    Mod *bonly = modNamed(model, "@bonly");

    // Ticked with nobody seeding yet: every mod of Alpha is downloading.
    alpha->checkboxClicked();
    for (Mod *m : alphaMods)
        QTRY_COMPARE_WITH_TIMEOUT(m->statusStr(), QStringLiteral("Downloading..."), 30000);
    QCOMPARE(bonly->statusStr(), QStringLiteral("Inactive"));

    TestSupport::Seeder seeder(QStringLiteral("127.0.0.2"));
    for (const auto &folder : folders)
        QVERIFY(seeder.seed(torrents.value(folder.first), source));
    for (Mod *m : alphaMods)
        QTRY_COMPARE_WITH_TIMEOUT(m->statusStr(), QStringLiteral("Ready"), 120000);
    QTRY_COMPARE_WITH_TIMEOUT(alpha->statusStr(), QStringLiteral("Ready"), 5000);

    const QString mods = env.folders.mods;
    for (const char *name : {"@CBA_A3", "@ace", "@tfar"})
        QVERIFY2(TorrentMaker::sameContent(source + "/" + name, mods + "/" + name),
                 qPrintable(name));
    QVERIFY(!QFileInfo::exists(stale));
    QVERIFY(!QFileInfo::exists(mods + "/@ace/old"));
    QVERIFY(QFileInfo::exists(env.folders.arma3 + "/userconfig/tfar/settings.hpp"));
    QVERIFY(QFileInfo::exists(env.folders.teamSpeak3 + "/plugins/tfar.dll"));
    QVERIFY(!globalSync->folderExists(bonly->key()));

    // Beta ticked too, then Alpha unticked: what only Alpha used stops, the
    // shared mod keeps running for Beta.
    beta->checkboxClicked();
    QTRY_COMPARE_WITH_TIMEOUT(bonly->statusStr(), QStringLiteral("Ready"), 120000);
    alpha->checkboxClicked();
    for (Mod *m : {alphaMods.at(1), alphaMods.at(2)}) {
        QTRY_COMPARE_WITH_TIMEOUT(m->statusStr(), QStringLiteral("Inactive"), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(globalSync->folderPaused(m->key()), 10000);
    }
    QCOMPARE(alphaMods.at(0)->statusStr(), QStringLiteral("Ready"));
    QVERIFY(!globalSync->folderPaused(alphaMods.at(0)->key()));
    QTRY_COMPARE_WITH_TIMEOUT(beta->statusStr(), QStringLiteral("Ready"), 5000);

    TestSupport::LogCapture log;
    delete model;
    QVERIFY(!log.contains(QStringLiteral("ERROR: Timeout reached.")));
    // The inactive folders of Alpha are named for deletion; Beta's are not.
    QVERIFY(log.contains(QStringLiteral("GB) rm -r")));
    const QString record = log.lines().filter(QStringLiteral("Delete inactive mods")).value(0);
    QVERIFY(record.contains(QStringLiteral(" @ace")) && record.contains(QStringLiteral(" @tfar")));
    QVERIFY(!record.contains(QStringLiteral("@CBA_A3")) &&
            !record.contains(QStringLiteral("@bonly")));
    // The engine's shutdown stored its state and every torrent.
    const QStringList stored = QDir(SettingsModel::syncDir()).entryList(QDir::Files);
    QVERIFY2(stored.contains(QStringLiteral("libtorrent.dat")), qPrintable(stored.join(' ')));
    for (const auto &folder : folders) {
        const QString hash = TorrentMaker::infoHashV1(torrents.value(folder.first));
        QVERIFY2(stored.contains(hash + ".torrent"), qPrintable(folder.first));
        QVERIFY2(stored.contains(hash + ".fastresume"), qPrintable(folder.first));
    }
}

// A new mod download folder while a mod holds a file of the player's own: the
// move ends once the torrent's files are in the new folder, the extra files
// are then deleted there, and the player's file stays where it was.
void TestModelSwarm::moveOfModWithStrayFileEnds()
{
    Environment env;
    SettingsModel::setValue(QStringLiteral("port"), QString::number(TestSupport::freePort()));
    SettingsModel::setValue(QStringLiteral("portEnabled"), true);
    TestSupport::Tracker tracker;
    QVERIFY(tracker.isRunning());
    TestSupport::HttpServer http;
    const QString source = env.sandbox.makeDir(QStringLiteral("source"));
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
    TestSupport::Seeder seeder(QStringLiteral("127.0.0.2"));
    QVERIFY(seeder.seed(torrent, source));

    auto *model = new TreeModel(nullptr);
    treeModel = model;
    QVERIFY(QTest::qWaitFor([] { return globalSync->ready(); }, 30000));
    Repository *alpha = model->repositoryObjects().at(0);
    Mod *echo = modNamed(model, QStringLiteral("@echo"));
    alpha->checkboxClicked();
    QTRY_COMPARE_WITH_TIMEOUT(echo->statusStr(), QStringLiteral("Ready"), 120000);

    const QString notes = env.sandbox.writeFile(QStringLiteral("mods/@echo/notes.txt"), "mine");
    const QString newMods = env.sandbox.makeDir(QStringLiteral("new-mods"));
    // Left in the new folder by someone else; not part of the mod.
    const QString leftover = env.sandbox.writeFile(QStringLiteral("new-mods/@echo/old.pbo"), "x");
    TestSupport::LogCapture log;
    SettingsModel::setModDownloadPath(newMods);
    QTRY_COMPARE_WITH_TIMEOUT(globalSync->folderPath(echo->key()),
                              newMods + QStringLiteral("/@echo"), 60000);
    QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(leftover), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(echo->statusStr(), QStringLiteral("Ready"), 30000);
    QVERIFY(!globalSync->folderMovingFiles(echo->key()));
    QTRY_COMPARE_WITH_TIMEOUT(alpha->statusStr(), QStringLiteral("Ready"), 5000);
    QVERIFY(TorrentMaker::sameContent(folder, newMods + QStringLiteral("/@echo")));
    QVERIFY(!log.contains(QStringLiteral("Not deleting extra files")));
    // The player's file stays, alone in its folder: the folders the move
    // emptied are gone.
    QCOMPARE(QDir(env.folders.mods + QStringLiteral("/@echo"))
                 .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList{QStringLiteral("notes.txt")});
    QCOMPARE(QFile(notes).size(), qint64(4));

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
    TestSupport::TmpfsMount disk(env.sandbox.makeDir(QStringLiteral("disk")), 1200 * 1024);
    if (!disk.isMounted())
        QSKIP(qPrintable(disk.reason()));
    const QString mods = disk.path() + QStringLiteral("/mods");
    QDir().mkpath(mods);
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
    auto readySeeder = std::make_unique<TestSupport::Seeder>(QStringLiteral("127.0.0.2"));
    QVERIFY(readySeeder->seed(torrents.value("@ready"), source));

    auto *model = new TreeModel(nullptr);
    QVERIFY(QTest::qWaitFor([] { return globalSync->ready(); }, 30000));
    Repository *alpha = model->repositoryObjects().at(0);
    Mod *ready = modNamed(model, QStringLiteral("@ready"));
    Mod *big = modNamed(model, QStringLiteral("@big"));
    alpha->checkboxClicked();
    QTRY_COMPARE_WITH_TIMEOUT(ready->statusStr(), QStringLiteral("Ready"), 120000);
    readySeeder.reset();

    TestSupport::Seeder bigSeeder(QStringLiteral("127.0.0.3"));
    QVERIFY(bigSeeder.seed(torrents.value("@big"), source));
    QTRY_VERIFY2_WITH_TIMEOUT(
        big->statusStr().startsWith(QStringLiteral("Error: No space left on device")),
        qPrintable(big->statusStr()), 120000);
    QCOMPARE(ready->statusStr(), QStringLiteral("Ready"));

    // The ready mod still seeds: another client gets all of it from us.
    const QString torrentFile =
        env.sandbox.writeFile(QStringLiteral("ready.torrent"), torrents.value("@ready"));
    const QString fetched = env.sandbox.makeDir(QStringLiteral("fetched"));
    QProcess aria2c;
    aria2c.setProcessChannelMode(QProcess::MergedChannels);
    aria2c.start(QStringLiteral("aria2c"),
                 {QStringLiteral("--enable-dht=false"), QStringLiteral("--enable-dht6=false"),
                  QStringLiteral("--bt-enable-lpd=false"),
                  QStringLiteral("--enable-peer-exchange=false"),
                  QStringLiteral("--interface=127.0.0.4"),
                  QStringLiteral("--listen-port=") + QString::number(TestSupport::freePort()),
                  QStringLiteral("--dir=") + fetched, QStringLiteral("--file-allocation=none"),
                  QStringLiteral("--summary-interval=0"), QStringLiteral("--seed-time=0"),
                  QStringLiteral("--bt-tracker-interval=2"), torrentFile});
    QVERIFY2(aria2c.waitForFinished(180000), aria2c.readAll().constData());
    QCOMPARE(aria2c.exitCode(), 0);
    QVERIFY(TorrentMaker::sameContent(source + QStringLiteral("/@ready"),
                                      fetched + QStringLiteral("/@ready")));

    // Every stored file on the full disk is whole.
    const QStringList stored = QDir(SettingsModel::syncDir()).entryList(QDir::Files);
    for (const QString &name : stored) {
        const QByteArray bytes = FileUtils::readFile(SettingsModel::syncDir() + "/" + name);
        QVERIFY2(!bytes.isEmpty(), qPrintable(name));
        lt::error_code ec;
        if (name.endsWith(QLatin1String(".torrent")))
            lt::torrent_info(lt::span<char const>(bytes.constData(), bytes.size()), ec,
                             lt::from_span);
        else if (name.endsWith(QLatin1String(".fastresume")))
            lt::read_resume_data(lt::span<char const>(bytes.constData(), bytes.size()), ec);
        QVERIFY2(!ec, qPrintable(name + ": " + QString::fromStdString(ec.message())));
    }
    for (const QString &name : {QStringLiteral("@ready"), QStringLiteral("@big")})
        QVERIFY2(stored.contains(TorrentMaker::infoHashV1(torrents.value(name)) + ".torrent"),
                 qPrintable(stored.join(' ')));

    QVERIFY(disk.resize(16 * 1024 * 1024));
    big->check();
    QTRY_COMPARE_WITH_TIMEOUT(big->statusStr(), QStringLiteral("Ready"), 120000);
    QVERIFY(TorrentMaker::sameContent(source + QStringLiteral("/@big"),
                                      mods + QStringLiteral("/@big")));
    QCOMPARE(ready->statusStr(), QStringLiteral("Ready"));

    delete model;
    LibTorrentApi::setResumeSaveIntervalForTests(0);
}

QTEST_GUILESS_MAIN(TestModelSwarm)
#include "tst_model_swarm.moc"
