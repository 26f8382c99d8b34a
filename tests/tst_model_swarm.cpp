// The model on the real engine: mods of two repositories downloaded from a
// local swarm, completed, installed, and stopped again.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "common/globals.h"
#include "common/settingsmodel.h"
#include "engine/isync.h"
#include "httpserver.h"
#include "logcapture.h"
#include "model/mod.h"
#include "model/modadapter.h"
#include "model/repository.h"
#include "model/treemodel.h"
#include "seeder.h"
#include "torrentmaker.h"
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
    void extraFilesGoBelowHiddenFolders();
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

void TestModelSwarm::extraFilesGoBelowHiddenFolders()
{
    // The default Linux game folder: Steam's library below ~/.local.
    Environment env;
    const QString mods =
        env.sandbox.makeDir(QStringLiteral("home/.local/share/Steam/steamapps/common/Arma 3"));
    SettingsModel::setValue(QStringLiteral("modDownloadPath"), mods);
    SettingsModel::setValue(QStringLiteral("port"), QString::number(TestSupport::freePort()));
    SettingsModel::setValue(QStringLiteral("portEnabled"), true);
    TestSupport::Tracker tracker;
    QVERIFY(tracker.isRunning());
    TestSupport::HttpServer http;

    const QString source = env.sandbox.makeDir(QStringLiteral("source"));
    const QString dir = TorrentMaker::writeModFolder(source, QStringLiteral("@ace"),
                                                     {{"addons/ace.pbo", 200000}}, 7);
    const QByteArray torrent = TorrentMaker::makeTorrent(dir, tracker.announceUrl());
    tracker.allow(TorrentMaker::infoHashV1(torrent));
    http.serve(QStringLiteral("/mods/@ace.torrent"), torrent);
    const QJsonArray repositories = {QJsonObject{
        {"name", "Alpha"},
        {"serverAddress", "127.0.0.1"},
        {"serverPort", 2302},
        {"mods", QJsonArray{QJsonObject{{"key", http.url(QStringLiteral("/mods/@ace.torrent"))},
                                        {"name", "@ace"},
                                        {"optional", false},
                                        {"fileSize", 1000}}}}}};
    env.sandbox.writeFile(QStringLiteral("program/settings/repositories.json"),
                          QJsonDocument(QJsonObject{{"repositories", repositories}}).toJson());
    const QString stale = mods + QStringLiteral("/@ace/addons/stale.pbo");
    const QString hidden = mods + QStringLiteral("/@ace/.keep");
    for (const QString &path : {stale, hidden}) {
        QFile file(path);
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()) && file.open(QIODevice::WriteOnly));
        file.write("not in the torrent");
    }

    TestSupport::Seeder seeder(QStringLiteral("127.0.0.2"));
    QVERIFY(seeder.seed(torrent, source));
    auto *model = new TreeModel(nullptr);
    QVERIFY(QTest::qWaitFor([] { return globalSync->ready(); }, 30000));
    model->repositoryObjects().at(0)->checkboxClicked();
    Mod *ace = modNamed(model, QStringLiteral("@ace"));
    TestSupport::LogCapture log;
    QTRY_COMPARE_WITH_TIMEOUT(ace->statusStr(), QStringLiteral("Ready"), 120000);

    QVERIFY(!QFileInfo::exists(stale));
    QVERIFY(!log.contains(QStringLiteral("Unable to construct case sensitive path")));
    // A hidden file inside a mod is not the mod's to delete.
    QVERIFY(QFileInfo::exists(hidden));
    QFile pbo(mods + QStringLiteral("/@ace/addons/ace.pbo"));
    QVERIFY(pbo.open(QIODevice::ReadOnly));
    QCOMPARE(pbo.readAll(), TorrentMaker::fileContent(QStringLiteral("addons/ace.pbo"), 200000, 7));
    delete model;
}

QTEST_GUILESS_MAIN(TestModelSwarm)
#include "tst_model_swarm.moc"
