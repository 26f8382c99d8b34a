// Delta patching through the engine, driven by the model on a local swarm: a
// mod folder at an old version is brought to the newest one by downloading
// only its patch archives, patched with the real 7za and xdelta3, and then
// verified by its own torrent. Switching delta patching off hands waiting
// mods back as plain torrents.

#include <functional>
#include <memory>

#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/torrent_info.hpp>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "common/globals.h"
#include "common/settingsmodel.h"
#include "delta/deltapatcher.h"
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
#include "tst_delta_rig.h"
#include "tst_model_fixture.h"

using TestSupport::TorrentMaker;
using namespace ModelTest;

namespace {

const QString kOther = QStringLiteral("@other.0.ABCD.7z");
constexpr qint64 kBigFile = 4 * 1024 * 1024;
// A file @two gains in v1: its first archive spans whole pieces of its own.
constexpr qint64 kTwoNewFile = 256 * 1024;

// What the engine answers for a key, in the order the mod reads it; asked
// in one go on the worker thread.
QString engineState(const QString &key)
{
    QString state;
    onWorker([&] {
        ISync *sync = globalSync;
        if (!sync->folderExists(key))
            state = QStringLiteral("none");
        else if (sync->folderDownloadingPatches(key))
            state = QStringLiteral("Downloading Patch...");
        else if (sync->folderQueued(key))
            state = QStringLiteral("Queued");
        else if (sync->folderExtractingPatch(key))
            state = QStringLiteral("Extracting Patch...");
        else if (sync->folderPatching(key))
            state = QStringLiteral("Patching...");
        else if (sync->folderChecking(key))
            state = QStringLiteral("Checking...");
        else if (sync->folderReady(key))
            state = QStringLiteral("Ready");
        else if (sync->folderDownloading(key))
            state = QStringLiteral("Downloading...");
        else
            state = QStringLiteral("other");
    });
    return state;
}

void appendChanged(QStringList &sequence, const QString &state)
{
    if (sequence.isEmpty() || sequence.constLast() != state)
        sequence.append(state);
}

// Indexes of the states in the sequence, each searched after the previous.
bool inOrder(const QStringList &sequence, const QStringList &states)
{
    int from = 0;
    for (const QString &state : states) {
        from = sequence.indexOf(state, from);
        if (from < 0)
            return false;
        ++from;
    }
    return true;
}

} // namespace

class TestDeltaEngine : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        startWorkerThread();
        DeltaPatcher::setRetryIntervalForTests(200);
    }
    void cleanupTestCase() { stopWorkerThread(); }
    void init();
    void cleanup();

    void patchesOldFolderToNewest();
    void disablingHandsWaitingModsBack();
    void removingOneModLeavesTheOthersPatching();
    void missingArchivesOfOneModHoldNoOther();

private:
    // Versions v0..v2 of @mod (and of @two, a copy under another name that
    // gains one more file in v1) with one large file that never changes; the
    // patch archives v0 -> v1 -> v2 of both plus a large archive of a mod
    // nobody has, in source/quorvel_patches.
    void makeMods();
    // Starts the model with both mods ticked, and waits until both wait for
    // their archives.
    TreeModel *startBothMods(TestSupport::Seeder &modSeeder, QList<Mod *> &mods);
    QByteArray serveMod(const QString &name, const QString &folder);
    void writeRepositories(const QStringList &mods);
    qint64 chainSize(const QString &modName) const;

    std::unique_ptr<Environment> env_;
    std::unique_ptr<TestSupport::Tracker> tracker_;
    std::unique_ptr<TestSupport::HttpServer> http_;
    DeltaRig::ModVersions versions_;
    QString source_;
    QByteArray patchesTorrent_;
    QString patchesKey_;
    QHash<QString, QByteArray> torrents_;
    QHash<QString, QString> keys_;
};

void TestDeltaEngine::init()
{
    env_ = std::make_unique<Environment>();
    SettingsModel::setValue(QStringLiteral("port"), QString::number(TestSupport::freePort()));
    SettingsModel::setValue(QStringLiteral("portEnabled"), true);
    tracker_ = std::make_unique<TestSupport::Tracker>();
    QVERIFY(tracker_->isRunning());
    http_ = std::make_unique<TestSupport::HttpServer>();
    makeMods();
}

void TestDeltaEngine::cleanup()
{
    http_.reset();
    tracker_.reset();
    env_.reset();
    torrents_.clear();
    keys_.clear();
}

void TestDeltaEngine::makeMods()
{
    // Inside the mod download folder: patch generation cleans up there only.
    source_ = env_->sandbox.makeDir(QStringLiteral("mods/.source"));
    versions_ = DeltaRig::makeVersions(source_ + QStringLiteral("/versions"));
    const QByteArray big = TorrentMaker::fileContent(QStringLiteral("addons/big.pbo"), kBigFile, 9);
    for (const QString &version : {versions_.v0, versions_.v1, versions_.v2}) {
        DeltaRig::writeFile(version + QStringLiteral("/addons/big.pbo"), big);
        QVERIFY(DeltaRig::copyTree(version, QFileInfo(version).path() + QStringLiteral("/@two")));
    }
    const QByteArray twoNew = DeltaRig::randomBytes(kTwoNewFile, 22);
    for (const QString &version : {versions_.v1, versions_.v2})
        DeltaRig::writeFile(QFileInfo(version).path() + QStringLiteral("/@two/addons/two.pbo"),
                            twoNew);
    const QString patches = source_ + QStringLiteral("/quorvel_patches");
    QDir().mkpath(patches);
    DeltaPatcher generator(patches, lt::torrent_handle());
    for (const QString &name : {QStringLiteral("@mod"), QStringLiteral("@two")}) {
        const auto version = [&](const QString &path) {
            return QFileInfo(path).path() + QLatin1Char('/') + name;
        };
        QVERIFY(generator.delta(version(versions_.v0), version(versions_.v1)));
        QVERIFY(generator.delta(version(versions_.v1), version(versions_.v2)));
    }
    DeltaRig::writeFile(patches + QLatin1Char('/') + kOther, DeltaRig::randomBytes(1 << 20, 20));

    patchesTorrent_ = TorrentMaker::makeTorrent(patches, tracker_->announceUrl(), 16 * 1024);
    tracker_->allow(TorrentMaker::infoHashV1(patchesTorrent_));
    http_->serve(QStringLiteral("/Patches/quorvel_patches.torrent"), patchesTorrent_);
    patchesKey_ = http_->url(QStringLiteral("/Patches/quorvel_patches.torrent"));

    for (const QString &name : {QStringLiteral("@mod"), QStringLiteral("@two")}) {
        const QString v2 = QFileInfo(versions_.v2).path() + QLatin1Char('/') + name;
        torrents_.insert(name, serveMod(name, v2));
        // The player's folder is at the oldest version.
        QVERIFY(DeltaRig::copyTree(QFileInfo(versions_.v0).path() + QLatin1Char('/') + name,
                                   env_->folders.mods + QLatin1Char('/') + name));
    }
}

QByteArray TestDeltaEngine::serveMod(const QString &name, const QString &folder)
{
    const QByteArray torrent = TorrentMaker::makeTorrent(folder, tracker_->announceUrl());
    tracker_->allow(TorrentMaker::infoHashV1(torrent));
    const QString path = QStringLiteral("/Mods/%1.torrent").arg(name);
    http_->serve(path, torrent);
    keys_.insert(name, http_->url(path));
    return torrent;
}

void TestDeltaEngine::writeRepositories(const QStringList &mods)
{
    QJsonArray list;
    for (const QString &name : mods)
        list.append(QJsonObject{
            {"key", keys_.value(name)}, {"name", name}, {"optional", false}, {"fileSize", 1000}});
    const QJsonObject document{
        {"deltaUpdates", patchesKey_},
        {"repositories", QJsonArray{QJsonObject{{"name", "Alpha"},
                                                {"serverAddress", "127.0.0.1"},
                                                {"serverPort", 2302},
                                                {"mods", list}}}}};
    env_->sandbox.writeFile(QStringLiteral("program/settings/repositories.json"),
                            QJsonDocument(document).toJson());
}

qint64 TestDeltaEngine::chainSize(const QString &modName) const
{
    qint64 size = 0;
    const QDir patches(source_ + QStringLiteral("/quorvel_patches"));
    for (const QFileInfo &archive : patches.entryInfoList({modName + ".*.7z"}, QDir::Files))
        size += archive.size();
    return size;
}

void TestDeltaEngine::patchesOldFolderToNewest()
{
    writeRepositories({QStringLiteral("@mod")});
    SettingsModel::setValue(QStringLiteral("deltaPatchingEnabled"), true);
    TestSupport::Seeder modSeeder(QStringLiteral("127.0.0.2"));
    QVERIFY(modSeeder.seed(torrents_.value("@mod"), QFileInfo(versions_.v2).path()));

    auto *model = new TreeModel(nullptr);
    // Started with delta updates: the patches torrent is there before any mod.
    QVERIFY(QTest::qWaitFor([] { return globalSync->ready(); }, 30000));
    QTRY_VERIFY_WITH_TIMEOUT(globalSync->folderExists(patchesKey_), 30000);
    Mod *mod = modNamed(model, QStringLiteral("@mod"));
    QVERIFY(mod);
    const QString key = mod->key();
    model->repositoryObjects().at(0)->checkboxClicked();

    // Nobody seeds the patches yet: the mod waits for its archives.
    QTRY_COMPARE_WITH_TIMEOUT(mod->statusStr(), QStringLiteral("Downloading Patch..."), 30000);
    QVERIFY(!globalSync->folderReady(key));
    QVERIFY(globalSync->folderKeys().contains(key, Qt::CaseInsensitive));
    QCOMPARE(globalSync->folderPath(key).toLower(), (env_->folders.mods + "/@mod").toLower());
    QCOMPARE(globalSync->folderTotalWanted(key), chainSize("@mod"));
    TestSupport::LogCapture log;
    globalSync->checkFolder(key);
    QVERIFY(log.contains(QStringLiteral("Torrent is being delta patched. Recheck refused."),
                         QStringLiteral("error")));

    TestSupport::Seeder patchesSeeder(QStringLiteral("127.0.0.3"));
    QVERIFY(patchesSeeder.seed(patchesTorrent_, source_));
    QStringList engineStates{QStringLiteral("Downloading Patch...")};
    QStringList modStates{mod->statusStr()};
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 180000 && !(modStates.constLast() == QLatin1String("Ready") &&
                                         engineStates.constLast() == QLatin1String("Ready"))) {
        appendChanged(engineStates, engineState(key));
        appendChanged(modStates, mod->statusStr());
        QTest::qWait(5);
    }
    const QString seen = "engine: " + engineStates.join(" | ") + "\nmod: " + modStates.join(" | ");
    qInfo().noquote() << seen;
    QVERIFY2(modStates.constLast() == QLatin1String("Ready"), qPrintable(seen));
    QVERIFY2(inOrder(modStates, {"Downloading Patch...", "Ready"}), qPrintable(seen));
    // Patched first, then its own torrent verifies the folder.
    QVERIFY2(inOrder(engineStates, {"Downloading Patch...", "Patching...", "Ready"}),
             qPrintable(seen));
    // Once the patch states are left, they do not come back. The states are
    // sampled, so the last archive's short "Patching..." may be missed.
    int afterPatch = engineStates.indexOf("Patching...");
    while (afterPatch < engineStates.size() && engineStates.at(afterPatch).contains("Patch"))
        ++afterPatch;
    const QStringList afterPatching = engineStates.mid(afterPatch);
    QVERIFY2(!afterPatching.isEmpty() && afterPatching.filter("Patch").isEmpty() &&
                 afterPatching.constLast() == "Ready",
             qPrintable(seen));
    // The key as the repositories file spells it, the folder, success.
    const QStringList done = log.lines().filter(QStringLiteral("Patching done. Readding mod. "));
    QCOMPARE(done.size(), 1);
    QVERIFY2(done.at(0).contains(key + " @mod 1", Qt::CaseInsensitive), qPrintable(done.at(0)));

    QVERIFY(TorrentMaker::sameContent(QFileInfo(versions_.v2).path() + "/@mod",
                                      env_->folders.mods + "/@mod"));
    // Only the chain's archives came down (with at most the piece each shares
    // with its neighbours; the megabyte archive nobody wants stayed away), and
    // the mod's own torrent only fetched what patching left out: together a
    // small part of the mod.
    const qint64 patchBytes = patchesSeeder.uploadedBytes();
    const qint64 modBytes = modSeeder.uploadedBytes();
    qInfo() << "patch bytes" << patchBytes << "mod bytes" << modBytes << "chain"
            << chainSize("@mod");
    QVERIFY(patchBytes >= chainSize("@mod"));
    QVERIFY(patchBytes <= chainSize("@mod") + 2 * 16 * 1024);
    QVERIFY(patchBytes + modBytes < kBigFile / 20);

    delete model;
    // The patches torrent's files are stored under its key, with the chain's
    // archives the only ones wanted.
    const QString hash = TorrentMaker::infoHashV1(patchesTorrent_);
    const QString base = SettingsModel::syncDir() + QLatin1Char('/') + hash;
    QFile link(base + ".link");
    QVERIFY(link.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromLocal8Bit(link.readAll()), patchesKey_);
    QVERIFY(QFileInfo::exists(base + ".torrent"));
    QFile resume(base + ".fastresume");
    QVERIFY(resume.open(QIODevice::ReadOnly));
    const QByteArray resumeBytes = resume.readAll();
    lt::error_code ec;
    const lt::add_torrent_params params =
        lt::read_resume_data(lt::span<char const>(resumeBytes.constData(), resumeBytes.size()), ec);
    QVERIFY(!ec);
    const lt::torrent_info info(
        lt::span<char const>(patchesTorrent_.constData(), patchesTorrent_.size()), lt::from_span);
    QCOMPARE(static_cast<int>(params.file_priorities.size()), info.num_files());
    for (const lt::file_index_t index : info.files().file_range()) {
        const QString name =
            QFileInfo(QString::fromStdString(info.files().file_path(index))).fileName();
        QCOMPARE(params.file_priorities.at(static_cast<std::size_t>(static_cast<int>(index))) !=
                     lt::dont_download,
                 name.startsWith("@mod."));
    }
}

void TestDeltaEngine::disablingHandsWaitingModsBack()
{
    writeRepositories({QStringLiteral("@mod"), QStringLiteral("@two")});
    TestSupport::Seeder modSeeder(QStringLiteral("127.0.0.2"));
    for (const QString &name : {QStringLiteral("@mod"), QStringLiteral("@two")})
        QVERIFY(modSeeder.seed(torrents_.value(name), QFileInfo(versions_.v2).path()));

    auto *model = new TreeModel(nullptr);
    QVERIFY(QTest::qWaitFor([] { return globalSync->ready(); }, 30000));
    QVERIFY(!globalSync->folderExists(patchesKey_));
    // Switched on in the settings while the program runs.
    TestSupport::LogCapture log;
    SettingsModel::setDeltaPatchingEnabled(true);
    QTRY_VERIFY_WITH_TIMEOUT(globalSync->folderExists(patchesKey_), 30000);
    SettingsModel::setDeltaPatchingEnabled(true);
    QVERIFY(log.waitFor(QStringLiteral("Delta updates already active, doing nothing."), 10000));

    const QList<Mod *> mods = {modNamed(model, "@mod"), modNamed(model, "@two")};
    model->repositoryObjects().at(0)->checkboxClicked();
    // No peer has the archives: both wait for them.
    for (Mod *mod : mods)
        QTRY_COMPARE_WITH_TIMEOUT(mod->statusStr(), QStringLiteral("Downloading Patch..."), 30000);

    QVERIFY(globalSync->disableDeltaUpdates());
    SettingsModel::setValue(QStringLiteral("deltaPatchingEnabled"), false);
    QVERIFY(!globalSync->disableDeltaUpdates());
    for (Mod *mod : mods) {
        QVERIFY(globalSync->folderExists(mod->key()));
        QVERIFY(!globalSync->folderDownloadingPatches(mod->key()));
    }
    QVERIFY(!globalSync->folderExists(patchesKey_));
    for (Mod *mod : mods)
        QTRY_COMPARE_WITH_TIMEOUT(mod->statusStr(), QStringLiteral("Ready"), 120000);
    for (const QString &name : {QStringLiteral("@mod"), QStringLiteral("@two")})
        QVERIFY2(TorrentMaker::sameContent(QFileInfo(versions_.v2).path() + "/" + name,
                                           env_->folders.mods + "/" + name),
                 qPrintable(name));
    delete model;
}

TreeModel *TestDeltaEngine::startBothMods(TestSupport::Seeder &modSeeder, QList<Mod *> &mods)
{
    writeRepositories({QStringLiteral("@mod"), QStringLiteral("@two")});
    SettingsModel::setValue(QStringLiteral("deltaPatchingEnabled"), true);
    for (const QString &name : {QStringLiteral("@mod"), QStringLiteral("@two")}) {
        if (!modSeeder.seed(torrents_.value(name), QFileInfo(versions_.v2).path()))
            return nullptr;
    }
    auto *model = new TreeModel(nullptr);
    if (!QTest::qWaitFor([] { return globalSync->ready(); }, 30000) ||
        !QTest::qWaitFor([this] { return globalSync->folderExists(patchesKey_); }, 30000))
        return model;
    mods = {modNamed(model, "@mod"), modNamed(model, "@two")};
    model->repositoryObjects().at(0)->checkboxClicked();
    for (Mod *mod : mods) {
        if (!mod ||
            !QTest::qWaitFor(
                [mod] { return mod->statusStr() == QLatin1String("Downloading Patch..."); }, 30000))
            mods.clear();
    }
    return model;
}

void TestDeltaEngine::removingOneModLeavesTheOthersPatching()
{
    TestSupport::Seeder modSeeder(QStringLiteral("127.0.0.2"));
    QList<Mod *> mods;
    std::unique_ptr<TreeModel> model(startBothMods(modSeeder, mods));
    QVERIFY(model);
    QCOMPARE(mods.size(), 2);

    // @two goes while both wait for their archives.
    TestSupport::LogCapture log;
    const QString twoKey = mods.at(1)->key();
    QVERIFY(globalSync->removeFolder(twoKey));
    QTRY_VERIFY_WITH_TIMEOUT(!globalSync->folderExists(twoKey), 30000);
    QVERIFY(globalSync->folderExists(patchesKey_));
    QVERIFY(!globalSync->folderKeys().contains(twoKey, Qt::CaseInsensitive));
    // Nor does a removal under the patches torrent's own key take it away
    // (the query runs on the engine's thread after the removal).
    QVERIFY(globalSync->removeFolder(patchesKey_));
    QVERIFY(globalSync->folderExists(patchesKey_));
    QVERIFY(log.contains(
        QStringLiteral("The patches torrent is not removed while delta updates are on: "),
        QStringLiteral("error")));

    TestSupport::Seeder patchesSeeder(QStringLiteral("127.0.0.3"));
    QVERIFY(patchesSeeder.seed(patchesTorrent_, source_));
    Mod *mod = mods.at(0);
    QTRY_COMPARE_WITH_TIMEOUT(mod->statusStr(), QStringLiteral("Ready"), 180000);
    QVERIFY(TorrentMaker::sameContent(QFileInfo(versions_.v2).path() + "/@mod",
                                      env_->folders.mods + "/@mod"));
    const QString done = QStringLiteral("Patching done. Readding mod. ");
    QCOMPARE(log.lines().filter(done + mod->key(), Qt::CaseInsensitive).size(), 1);
    // Nothing was patched for the key that went.
    QVERIFY(TorrentMaker::sameContent(QFileInfo(versions_.v0).path() + "/@two",
                                      env_->folders.mods + "/@two"));
    QVERIFY(log.lines().filter(done + twoKey, Qt::CaseInsensitive).isEmpty());

    model.reset();
    // The patches torrent was there to the end: its files are stored.
    const QString base =
        SettingsModel::syncDir() + QLatin1Char('/') + TorrentMaker::infoHashV1(patchesTorrent_);
    QVERIFY(QFileInfo::exists(base + ".link"));
    QVERIFY(QFileInfo::exists(base + ".torrent"));
}

void TestDeltaEngine::missingArchivesOfOneModHoldNoOther()
{
    TestSupport::Seeder modSeeder(QStringLiteral("127.0.0.2"));
    QList<Mod *> mods;
    std::unique_ptr<TreeModel> model(startBothMods(modSeeder, mods));
    QVERIFY(model);
    QCOMPARE(mods.size(), 2);
    const QString key = mods.at(0)->key();

    // The one peer that has the patches lacks part of @two's first archive.
    const QString partial = env_->sandbox.makeDir(QStringLiteral("partial"));
    QVERIFY(DeltaRig::copyTree(source_ + "/quorvel_patches", partial + "/quorvel_patches"));
    const QStringList twoArchives =
        QDir(partial + "/quorvel_patches").entryList({"@two.0.*.7z"}, QDir::Files);
    QCOMPARE(twoArchives.size(), 1);
    QFile damaged(partial + "/quorvel_patches/" + twoArchives.at(0));
    QVERIFY(damaged.size() > 4 * 16 * 1024);
    QVERIFY(damaged.open(QIODevice::ReadWrite));
    damaged.seek(damaged.size() / 2 - 2 * 16 * 1024);
    damaged.write(DeltaRig::randomBytes(4 * 16 * 1024, 23));
    damaged.close();
    auto peer = DeltaRig::makeSession(QStringLiteral("127.0.0.3"));
    const lt::torrent_handle patches = DeltaRig::addTorrent(
        *peer,
        std::make_shared<lt::torrent_info>(
            lt::span<char const>(patchesTorrent_.constData(), patchesTorrent_.size()),
            lt::from_span),
        partial);
    QVERIFY(DeltaRig::waitForState(patches, lt::torrent_status::downloading));

    // While delta patching holds @mod, it downloads only while its own
    // archives do; the shared patches torrent downloads on for @two.
    QStringList modStates{mods.at(0)->statusStr()};
    int downloadingWhileHeld = 0;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 180000 && modStates.constLast() != QLatin1String("Ready")) {
        onWorker([&] {
            ISync *sync = globalSync;
            const bool held = sync->folderQueued(key) || sync->folderExtractingPatch(key) ||
                              sync->folderPatching(key);
            if (held && sync->folderDownloading(key))
                ++downloadingWhileHeld;
        });
        appendChanged(modStates, mods.at(0)->statusStr());
        QTest::qWait(5);
    }
    const QString seen = modStates.join(" | ");
    QVERIFY2(modStates.constLast() == QLatin1String("Ready"), qPrintable(seen));
    QCOMPARE(downloadingWhileHeld, 0);
    QVERIFY(TorrentMaker::sameContent(QFileInfo(versions_.v2).path() + "/@mod",
                                      env_->folders.mods + "/@mod"));
    QCOMPARE(mods.at(1)->statusStr(), QStringLiteral("Downloading Patch..."));
    QVERIFY(globalSync->folderDownloadingPatches(mods.at(1)->key()));
}

QTEST_GUILESS_MAIN(TestDeltaEngine)
#include "tst_delta_engine.moc"
