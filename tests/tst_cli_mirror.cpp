// A mirror, run as a server admin runs it: the built program with --mirror on
// a local swarm. It keeps every mod of every repository, stores its settings,
// seeds to another BitTorrent client and to a windowed Quorvel once the
// original seeder is gone, and stores the engine's files when stopped.

#include <csignal>
#include <memory>

#include <sys/types.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QtTest>

#include "aria2c.h"
#include "httpserver.h"
#include "pidnamespace.h"
#include "programcopy.h"
#include "sandbox.h"
#include "seededmod.h"
#include "seeder.h"
#include "torrentmaker.h"
#include "tracker.h"
#include "tst_delta_rig.h"

using TestSupport::ProcessGuard;
using TestSupport::TorrentMaker;

namespace {

// Drives the built executable as child processes beside a local tracker, web server and seeder,
// and judges it from outside by mod folders, INI values, output, stored files and exit codes. The
// helpers install a copy of the program, locate its settings and compare folders. The two tests
// share no state, since each builds its own sandbox. In the first, the stages depend on their
// order: the mirror fills its folder, the seeder goes away, two other programs download from the
// mirror, both Quorvels are stopped, and the mirror restarts on what it stored. The second
// prepares an outdated and a complete mod folder before the mirror starts.
struct ModDefinition
{
    QString name;
    // Each entry is a path below the mod folder and a size in bytes. The bytes themselves are left
    // to writeModFolder and the seed passed to it.
    QList<TorrentMaker::File> files;
};

// The program as a copy of its own, under a name the single-instance check
// does not count.
QString installProgram(const QString &programDir, const QString &name)
{
    const QString copy = programDir + QLatin1Char('/') + name;
    // This has to come before the copy, because it creates the program folder as well as its
    // settings folder and QFile::copy does not create missing folders.
    QDir().mkpath(programDir + QStringLiteral("/settings"));
    // QFile::copy does not replace an existing target, so one program folder can take a given name
    // once. The restart in the first test reuses the returned path instead of installing again.
    QFile::copy(TestSupport::quorvelExecutable(), copy);
    // setPermissions replaces the whole set of permissions, so reading and writing are named along
    // with the execute right that starting the copy needs.
    QFile::setPermissions(copy,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return copy;
}

QString iniFile(const QString &programDir)
{
    // The tests write this file before the first start and read it afterwards to see what the
    // program stored, so the path has to match the place where the program keeps its settings.
    return programDir + QStringLiteral("/settings/Quorvel/Quorvel.ini");
}

QString modTickKey(const QString &mod, const QString &repository)
{
    // For "@extra" in "Alpha" this gives "@extra/Alphaticked". QSettings takes the slash as a
    // group separator, so the value sits in the group "@extra", and nothing separates the
    // repository name from "ticked".
    return mod + QLatin1Char('/') + repository + QStringLiteral("ticked");
}

// Serves both as a single check and as a condition polled while downloads run, so a folder that is
// still missing counts as a difference. Folders in the target that are not in the list go
// unnoticed, which is why the absence of @beta gets a check of its own.
bool allSame(const QString &source, const QString &target, const QStringList &names)
{
    for (const QString &name : names) {
        // The folder test comes first, so a mod that has not appeared yet is settled without
        // comparing contents.
        if (!QFileInfo(target + QLatin1Char('/') + name).isDir() ||
            !TorrentMaker::sameContent(source + QLatin1Char('/') + name,
                                       target + QLatin1Char('/') + name))
            return false;
    }
    return true;
}

// A file that cannot be opened reads as an empty array. That lets a condition poll an output file
// before the child process has written to it.
QByteArray contents(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// The end of a process's output, shown when a check fails.
QByteArray tail(const QString &path)
{
    // Output shorter than 6000 bytes is returned whole.
    return contents(path).right(6000);
}

// Ends a process as a service manager does and waits for it.
bool terminate(QProcess &process, int timeoutMs)
{
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    // False means that the end was not seen within the time given. How the process ended is left
    // to the caller, which looks at the exit status and code.
    return process.waitForFinished(timeoutMs);
}

} // namespace

// Qt Test runs the private slots in the order they are declared. A failed check returns from the
// slot at once, so cleaning up rests on the destructors of the local objects, and each
// ProcessGuard is declared after its process in order to be destroyed before it.
class TestCliMirror : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void mirrorKeepsEverythingAndSeeds();
    void firstRunPatchesOldModsAndServesTheRest();
};

void TestCliMirror::mirrorKeepsEverythingAndSeeds()
{
    QString why;
    if (TestSupport::PidNamespace::windowWouldBeRefused(&why))
        QSKIP(qPrintable(why));
    TestSupport::Sandbox sandbox;
    TestSupport::HttpServer http;

    const QList<ModDefinition> definitions = {
        {"@shared", {{"addons/shared.pbo", 400000}, {"mod.cpp", 1200}}},
        {"@alpha", {{"addons/alpha.pbo", 300000}, {"keys/alpha.bikey", 500}}},
        {"@extra", {{"addons/extra.pbo", 250000}}},
        {"@beta", {{"addons/beta.pbo", 350000}}},
    };
    const QString source = sandbox.makeDir(QStringLiteral("source"));
    const QString torrentDir = sandbox.makeDir(QStringLiteral("torrents"));
    TestSupport::SeededMod swarm(source);
    QHash<QString, QByteArray> torrents;
    QHash<QString, QString> keys;
    quint32 seed = 11;
    for (const ModDefinition &definition : definitions) {
        const QByteArray torrent = swarm.addMod(definition.name, definition.files, seed++);
        // Spelled with capitals on the server, which tells letter case apart.
        const QString path = QStringLiteral("/Mods/%1.torrent").arg(definition.name.toUpper());
        http.serve(path, torrent);
        torrents.insert(definition.name, torrent);
        keys.insert(definition.name, http.url(path));
        sandbox.writeFile(QStringLiteral("torrents/%1.torrent").arg(definition.name), torrent);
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
            {"mods", QJsonArray{mod("@shared", false), mod("@alpha", false), mod("@extra", true)}}},
        QJsonObject{{"name", "Beta"},
                    {"serverAddress", "127.0.0.1"},
                    {"serverPort", 2402},
                    {"mods", QJsonArray{mod("@shared", false), mod("@beta", false)}}},
    };
    const QByteArray repositoriesFile =
        QJsonDocument(QJsonObject{{"repositories", repositories}}).toJson();
    const QStringList allMods = {"@shared", "@alpha", "@extra", "@beta"};
    const QStringList alphaMods = {"@shared", "@alpha", "@extra"};

    QVERIFY(swarm.isReady());
    QVERIFY(swarm.startSeeder());

    // The mirror: its own program folder and loopback address, nothing
    // ticked or set beyond that.
    const QString mirrorProgram = sandbox.programDir();
    const QString mirrorExe =
        installProgram(mirrorProgram, QStringLiteral("Quorvel-tst_cli_mirror"));
    sandbox.writeFile(QStringLiteral("program/settings/repositories.json"), repositoriesFile);
    const QString game = sandbox.makeDir(QStringLiteral("mirror-game"));
    {
        QSettings ini(iniFile(mirrorProgram), QSettings::IniFormat);
        ini.setValue(QStringLiteral("bindAddress"), QStringLiteral("127.0.0.5"));
        ini.setValue(QStringLiteral("arma3Dir"), game);
        ini.setValue(QStringLiteral("teamSpeak3Path"), game);
        ini.setValue(QStringLiteral("steamPath"), game);
        ini.sync();
        QCOMPARE(ini.status(), QSettings::NoError);
    }
    const QString mirrorDir = sandbox.makeDir(QStringLiteral("mirror-mods"));
    const QString mirrorPort = QString::number(TestSupport::freePort());
    const QString mirrorOut = sandbox.root() + QStringLiteral("/mirror.out");
    TestSupport::ChildProcess mirror;
    ProcessGuard mirrorGuard{mirror};
    mirror.setWorkingDirectory(sandbox.makeDir(QStringLiteral("mirror-work")));
    mirror.setProcessChannelMode(QProcess::MergedChannels);
    mirror.setStandardOutputFile(mirrorOut);
    mirror.start(mirrorExe,
                 {QStringLiteral("--mirror"), mirrorDir, QStringLiteral("--port"), mirrorPort});
    QVERIFY2(mirror.waitForStarted(10000), qPrintable(mirror.errorString()));

    // Every mod of every repository, the optional one too.
    QVERIFY2(QTest::qWaitFor([&] { return allSame(source, mirrorDir, allMods); }, 300000),
             tail(mirrorOut).constData());
    QVERIFY2(mirror.state() == QProcess::Running, tail(mirrorOut).constData());
    // The settings are written together a moment after a change.
    QTRY_COMPARE_WITH_TIMEOUT(QSettings(iniFile(mirrorProgram), QSettings::IniFormat)
                                  .value(QStringLiteral("modDownloadPath"))
                                  .toString(),
                              mirrorDir, 10000);
    {
        QSettings ini(iniFile(mirrorProgram), QSettings::IniFormat);
        QCOMPARE(ini.value(QStringLiteral("modDownloadPath")).toString(), mirrorDir);
        QCOMPARE(ini.value(QStringLiteral("deltaPatchingEnabled")).toBool(), true);
        QCOMPARE(ini.value(QStringLiteral("port")).toString(), mirrorPort);
        QCOMPARE(ini.value(QStringLiteral("portEnabled")).toBool(), true);
        QCOMPARE(ini.value(QStringLiteral("Alpha/checked")).toBool(), true);
        QCOMPARE(ini.value(QStringLiteral("Beta/checked")).toBool(), true);
        QCOMPARE(ini.value(modTickKey(QStringLiteral("@extra"), QStringLiteral("Alpha"))).toBool(),
                 true);
    }

    // From here on the mirror is the only peer that has the mods.
    swarm.stopSeeder();

    // Another BitTorrent implementation downloads everything from it.
    const QString ariaDir = sandbox.makeDir(QStringLiteral("aria2-download"));
    TestSupport::ChildProcess aria2c;
    ProcessGuard ariaGuard{aria2c};
    aria2c.setProcessChannelMode(QProcess::MergedChannels);
    QStringList ariaArguments = TestSupport::aria2cArguments(ariaDir);
    ariaArguments << QStringLiteral("--force-sequential=true")
                  << QStringLiteral("--max-concurrent-downloads=4");
    for (const QString &name : allMods)
        ariaArguments << torrentDir + QStringLiteral("/%1.torrent").arg(name);
    aria2c.start(QStringLiteral("aria2c"), ariaArguments);
    QVERIFY2(aria2c.waitForStarted(10000), qPrintable(aria2c.errorString()));
    QVERIFY2(aria2c.waitForFinished(300000), aria2c.readAll().constData());
    QVERIFY2(aria2c.exitCode() == 0, aria2c.readAll().constData());
    QVERIFY(allSame(source, ariaDir, allMods));

    // A windowed Quorvel on the same repositories file, Alpha and its
    // optional mod ticked, on its own address, folder and port.
    const QString windowProgram = sandbox.makeDir(QStringLiteral("window"));
    const QString windowExe =
        installProgram(windowProgram, QStringLiteral("Quorvel-tst_cli_window"));
    sandbox.writeFile(QStringLiteral("window/settings/repositories.json"), repositoriesFile);
    const QString windowMods = sandbox.makeDir(QStringLiteral("window-mods"));
    const QString windowGame = sandbox.makeDir(QStringLiteral("window-game"));
    {
        QSettings ini(iniFile(windowProgram), QSettings::IniFormat);
        ini.setValue(QStringLiteral("bindAddress"), QStringLiteral("127.0.0.7"));
        ini.setValue(QStringLiteral("modDownloadPath"), windowMods);
        ini.setValue(QStringLiteral("port"), QString::number(TestSupport::freePort()));
        ini.setValue(QStringLiteral("portEnabled"), true);
        ini.setValue(QStringLiteral("arma3Dir"), windowGame);
        ini.setValue(QStringLiteral("teamSpeak3Path"), windowGame);
        ini.setValue(QStringLiteral("steamPath"), windowGame);
        ini.setValue(QStringLiteral("Alpha/checked"), true);
        ini.setValue(modTickKey(QStringLiteral("@extra"), QStringLiteral("Alpha")), true);
        ini.sync();
        QCOMPARE(ini.status(), QSettings::NoError);
    }
    const QString windowOut = sandbox.root() + QStringLiteral("/window.out");
    TestSupport::ChildProcess window;
    ProcessGuard windowGuard{window};
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    window.setProcessEnvironment(environment);
    window.setWorkingDirectory(sandbox.makeDir(QStringLiteral("window-work")));
    window.setProcessChannelMode(QProcess::MergedChannels);
    window.setStandardOutputFile(windowOut);
    window.start(windowExe, QStringList());
    QVERIFY2(window.waitForStarted(10000), qPrintable(window.errorString()));
    const QString windowLog = sandbox.root() + QStringLiteral("/window-work/quorvel.log");
    QVERIFY2(QTest::qWaitFor([&] { return allSame(source, windowMods, alphaMods); }, 300000),
             (tail(windowOut) + tail(windowLog)).constData());
    // Beta is not ticked there.
    QVERIFY(!QFileInfo::exists(windowMods + QStringLiteral("/@beta")));

    // Stopped as a service manager stops it: a clean exit with the engine's
    // state and every torrent stored for the next start.
    QVERIFY2(terminate(mirror, 120000), tail(mirrorOut).constData());
    QVERIFY2(mirror.exitStatus() == QProcess::NormalExit && mirror.exitCode() == 0,
             tail(mirrorOut).constData());
    const QString syncDir = mirrorProgram + QStringLiteral("/settings/sync");
    const QStringList stored = QDir(syncDir).entryList(QDir::Files);
    QVERIFY2(stored.contains(QStringLiteral("libtorrent.dat")), qPrintable(stored.join(' ')));
    for (const QString &name : allMods) {
        const QString hash = TorrentMaker::infoHashV1(torrents.value(name));
        for (const char *suffix : {".torrent", ".fastresume", ".link"})
            QVERIFY2(stored.contains(hash + QLatin1String(suffix)),
                     qPrintable(name + QLatin1String(suffix) + ": " + stored.join(' ')));
    }

    QVERIFY2(terminate(window, 120000), (tail(windowOut) + tail(windowLog)).constData());
    QVERIFY2(window.exitStatus() == QProcess::NormalExit && window.exitCode() == 0,
             (tail(windowOut) + tail(windowLog)).constData());

    // The windowed teardown runs in order: every mod's updates stopped, then
    // the model destroyed (it waits for its mods and the engine), then the
    // engine's shutdown, whose stored files are there for the next start.
    const QByteArray windowRecords = contents(windowLog);
    const int modelDestroyed = windowRecords.indexOf("TreeModel::~TreeModel()");
    QVERIFY2(modelDestroyed >= 0, tail(windowLog).constData());
    for (const QString &name : alphaMods) {
        const int stopped = windowRecords.indexOf(("Mod::stopUpdates() " + name).toUtf8());
        QVERIFY2(stopped >= 0 && stopped < modelDestroyed, qPrintable(name));
        const int destroyed = windowRecords.indexOf(("Mod::~Mod() name = " + name).toUtf8());
        QVERIFY2(destroyed > modelDestroyed, qPrintable(name));
    }
    QVERIFY2(windowRecords.indexOf("Shutdown completed.", modelDestroyed) > modelDestroyed,
             tail(windowLog).constData());
    const QStringList windowStored =
        QDir(windowProgram + QStringLiteral("/settings/sync")).entryList(QDir::Files);
    QVERIFY2(windowStored.contains(QStringLiteral("libtorrent.dat")),
             qPrintable(windowStored.join(' ')));
    for (const QString &name : alphaMods) {
        const QString hash = TorrentMaker::infoHashV1(torrents.value(name));
        for (const char *suffix : {".torrent", ".fastresume", ".link"})
            QVERIFY2(windowStored.contains(hash + QLatin1String(suffix)),
                     qPrintable(name + QLatin1String(suffix) + ": " + windowStored.join(' ')));
    }

    // Restarted without --port and with the web server refusing every
    // .torrent: it takes its stored port again and every mod from its
    // stored files.
    QHash<QString, int> requests;
    for (const QString &name : allMods) {
        const QString path = QStringLiteral("/Mods/%1.torrent").arg(name.toUpper());
        http.setStatus(path, 404);
        requests.insert(name, http.requestCount(path));
    }
    const QString restartOut = sandbox.root() + QStringLiteral("/mirror-restart.out");
    TestSupport::ChildProcess restarted;
    ProcessGuard restartedGuard{restarted};
    restarted.setWorkingDirectory(sandbox.root() + QStringLiteral("/mirror-work"));
    restarted.setProcessChannelMode(QProcess::MergedChannels);
    restarted.setStandardOutputFile(restartOut);
    restarted.start(mirrorExe, {QStringLiteral("--mirror"), mirrorDir});
    QVERIFY2(restarted.waitForStarted(10000), qPrintable(restarted.errorString()));
    auto startedFromStoredFiles = [&] {
        const QByteArray out = contents(restartOut);
        for (const QString &name : allMods) {
            if (!out.contains(("Appending " + name).toUtf8()) ||
                !out.contains(("Mod::init() name = " + name + " key = ").toUtf8()))
                return false;
        }
        return true;
    };
    QVERIFY2(QTest::qWaitFor(startedFromStoredFiles, 60000), tail(restartOut).constData());
    QVERIFY2(terminate(restarted, 120000), tail(restartOut).constData());
    QVERIFY2(restarted.exitStatus() == QProcess::NormalExit && restarted.exitCode() == 0,
             tail(restartOut).constData());
    QVERIFY2(!contents(restartOut).contains("Failure downloading torrent"),
             tail(restartOut).constData());
    for (const QString &name : allMods) {
        const QString path = QStringLiteral("/Mods/%1.torrent").arg(name.toUpper());
        QVERIFY2(http.requestCount(path) == requests.value(name), qPrintable(name));
    }
    QSettings ini(iniFile(mirrorProgram), QSettings::IniFormat);
    QCOMPARE(ini.value(QStringLiteral("port")).toString(), mirrorPort);
    QCOMPARE(ini.value(QStringLiteral("portEnabled")).toBool(), true);
}

// A mirror started for the first time on a folder that holds an older copy
// of a mod, while the community's patches torrent has the chain to the newest
// version and nobody seeds the mod itself: the mirror patches the copy. A
// mod it holds complete it serves from the start.
void TestCliMirror::firstRunPatchesOldModsAndServesTheRest()
{
    TestSupport::Sandbox sandbox;
    TestSupport::Tracker tracker;
    QVERIFY(tracker.isRunning());
    TestSupport::HttpServer http;
    const QString mirrorProgram = sandbox.programDir();
    const QString mirrorExe =
        installProgram(mirrorProgram, QStringLiteral("Quorvel-tst_cli_mirror"));

    // The community's side: two versions of @mod and the patch between
    // them, made with the program as its admins make it. Every changed file
    // changes its size, so the patch alone brings a folder up to date.
    const QString community = sandbox.makeDir(QStringLiteral("community"));
    const QString oldVersion = community + QStringLiteral("/old/@mod");
    const QString newVersion = community + QStringLiteral("/new/@mod");
    QByteArray grown = DeltaRig::randomBytes(60000, 1);
    DeltaRig::writeFile(oldVersion + QStringLiteral("/addons/a.pbo"), grown);
    grown.insert(30000, DeltaRig::randomBytes(5000, 2));
    DeltaRig::writeFile(newVersion + QStringLiteral("/addons/a.pbo"), grown);
    for (const QString &version : {oldVersion, newVersion})
        DeltaRig::writeFile(version + QStringLiteral("/mod.cpp"), QByteArrayLiteral("name=mod"));
    DeltaRig::writeFile(newVersion + QStringLiteral("/keys/mod.bikey"),
                        DeltaRig::randomBytes(300, 3));
    const QString published = sandbox.makeDir(QStringLiteral("published"));
    const QString patches = published + QStringLiteral("/quorvel_patches");
    {
        TestSupport::ChildProcess generate;
        generate.setWorkingDirectory(sandbox.workDir());
        generate.setProcessChannelMode(QProcess::MergedChannels);
        generate.start(mirrorExe,
                       {QStringLiteral("--old-path"), oldVersion, QStringLiteral("--new-path"),
                        newVersion, QStringLiteral("--output-path"), patches});
        QVERIFY(generate.waitForFinished(120000));
        QVERIFY2(generate.exitCode() == 0, generate.readAll().constData());
    }
    const QStringList archives = QDir(patches).entryList(QDir::Files);
    QCOMPARE(archives.size(), 1);
    const QByteArray patchesTorrent =
        TorrentMaker::makeTorrent(patches, tracker.announceUrl(), 16 * 1024);
    tracker.allow(TorrentMaker::infoHashV1(patchesTorrent));
    http.serve(QStringLiteral("/Patches/quorvel_patches.torrent"), patchesTorrent);
    const QByteArray modTorrent = TorrentMaker::makeTorrent(newVersion, tracker.announceUrl());
    tracker.allow(TorrentMaker::infoHashV1(modTorrent));
    http.serve(QStringLiteral("/Mods/@mod.torrent"), modTorrent);
    // A second mod the mirror's folder already holds complete, known by a
    // local .torrent file, whose original seeder is gone.
    const QString readySource = TorrentMaker::writeModFolder(
        community, QStringLiteral("@ready"), {{QStringLiteral("addons/ready.pbo"), 90000}}, 61);
    const QByteArray readyTorrent = TorrentMaker::makeTorrent(readySource, tracker.announceUrl());
    tracker.allow(TorrentMaker::infoHashV1(readyTorrent));
    const QString readyTorrentPath =
        sandbox.writeFile(QStringLiteral("torrents/@ready.torrent"), readyTorrent);
    const QJsonObject document{
        {"deltaUpdates", http.url(QStringLiteral("/Patches/quorvel_patches.torrent"))},
        {"repositories",
         QJsonArray{QJsonObject{{"name", "Alpha"},
                                {"serverAddress", "127.0.0.1"},
                                {"serverPort", 2302},
                                {"mods", QJsonArray{QJsonObject{{"key", http.url(QStringLiteral(
                                                                            "/Mods/@mod.torrent"))},
                                                                {"name", "@mod"},
                                                                {"optional", false},
                                                                {"fileSize", 1000}},
                                                    QJsonObject{{"key", readyTorrentPath},
                                                                {"name", "@ready"},
                                                                {"optional", false},
                                                                {"fileSize", 1000}}}}}}}};
    sandbox.writeFile(QStringLiteral("program/settings/repositories.json"),
                      QJsonDocument(document).toJson());
    TestSupport::Seeder patchesSeeder(QStringLiteral("127.0.0.2"));
    QVERIFY(patchesSeeder.seed(patchesTorrent, published));

    // The mirror's side: nothing stored yet, its folder at the old version.
    const QString game = sandbox.makeDir(QStringLiteral("mirror-game"));
    {
        QSettings ini(iniFile(mirrorProgram), QSettings::IniFormat);
        ini.setValue(QStringLiteral("bindAddress"), QStringLiteral("127.0.0.5"));
        ini.setValue(QStringLiteral("arma3Dir"), game);
        ini.setValue(QStringLiteral("teamSpeak3Path"), game);
        ini.setValue(QStringLiteral("steamPath"), game);
        ini.sync();
        QCOMPARE(ini.status(), QSettings::NoError);
    }
    const QString mirrorDir = sandbox.makeDir(QStringLiteral("mirror-mods"));
    QVERIFY(DeltaRig::copyTree(oldVersion, mirrorDir + QStringLiteral("/@mod")));
    QVERIFY(DeltaRig::copyTree(readySource, mirrorDir + QStringLiteral("/@ready")));
    const QString mirrorOut = sandbox.root() + QStringLiteral("/mirror.out");
    TestSupport::ChildProcess mirror;
    ProcessGuard mirrorGuard{mirror};
    mirror.setWorkingDirectory(sandbox.makeDir(QStringLiteral("mirror-work")));
    mirror.setProcessChannelMode(QProcess::MergedChannels);
    mirror.setStandardOutputFile(mirrorOut);
    mirror.start(mirrorExe, {QStringLiteral("--mirror"), mirrorDir, QStringLiteral("--port"),
                             QString::number(TestSupport::freePort())});
    QVERIFY2(mirror.waitForStarted(10000), qPrintable(mirror.errorString()));

    // Patched, not downloaded: nobody seeds the mod.
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     return contents(mirrorOut).contains("Patching done. Readding mod. ") &&
                            TorrentMaker::sameContent(newVersion,
                                                      mirrorDir + QStringLiteral("/@mod"));
                 },
                 180000),
             tail(mirrorOut).constData());
    // The archive it applied is kept in the mirror's own folder, which seeds
    // the patches torrent.
    QVERIFY(QFileInfo::exists(mirrorDir + QStringLiteral("/quorvel_patches/") + archives.first()));
    QVERIFY(!QFileInfo::exists(game + QStringLiteral("/quorvel_patches")));

    // The complete mod is served at once: the mirror told the tracker the
    // port it listens on from its first announce.
    const QString ariaDir = sandbox.makeDir(QStringLiteral("aria2-download"));
    TestSupport::ChildProcess aria2c;
    ProcessGuard ariaGuard{aria2c};
    aria2c.setProcessChannelMode(QProcess::MergedChannels);
    aria2c.start(QStringLiteral("aria2c"), TestSupport::aria2cArguments(ariaDir)
                                               << QStringLiteral("--bt-stop-timeout=60")
                                               << readyTorrentPath);
    QVERIFY2(aria2c.waitForStarted(10000), qPrintable(aria2c.errorString()));
    QVERIFY2(aria2c.waitForFinished(180000), aria2c.readAll().constData());
    QVERIFY2(aria2c.exitCode() == 0, aria2c.readAll().constData());
    QVERIFY(TorrentMaker::sameContent(readySource, ariaDir + QStringLiteral("/@ready")));

    QVERIFY2(terminate(mirror, 120000), tail(mirrorOut).constData());
    QCOMPARE(mirror.exitCode(), 0);
}

// The test itself needs no windows, so it runs without a GUI application. The moc file is included
// below because the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestCliMirror)
#include "tst_cli_mirror.moc"
