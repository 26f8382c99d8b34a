// The dedicated server's sync, run as a server admin runs it: the built
// program with --sync on a local swarm. It downloads the chosen
// repositories' mods into one folder, prints the game's -mod= argument last
// and exits 0; the next run only verifies; it stores no setting; an
// unreachable mod, a signal or a held lock end it with the documented codes.

#include <algorithm>
#include <csignal>
#include <memory>

#include <sys/types.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QtTest>

#include "httpserver.h"
#include "programcopy.h"
#include "readonlymount.h"
#include "sandbox.h"
#include "seeder.h"
#include "torrentmaker.h"
#include "tracker.h"

using TestSupport::ProcessGuard;
using TestSupport::ProgramCopy;
using TestSupport::TorrentMaker;

namespace {

const QString kProgramName = QStringLiteral("Quorvel-tst_cli_sync");

// "2/3 mods ready  0.4/1.2 MB  3.1 MB/s  about 5 s left", errors after it.
const QRegularExpression kProgressLine(QStringLiteral(
    R"(^\d+/\d+ mods ready  \d+\.\d/\d+\.\d (kB|MB|GB)  \d+(\.\d)? (kB|MB)/s(  .*)?$)"));

struct RigMod
{
    QString folder; // the torrent's root, as it lands on disk
    QList<TorrentMaker::File> files;
    bool served = true; // false: its .torrent URL answers 404
};

QString iniFile(const QString &programDir)
{
    return programDir + QStringLiteral("/settings/Quorvel/Quorvel.ini");
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// A small community on loopback: a tracker, a web server with the .torrent
// files, a seeder of every served mod, and the repositories file in the
// program folder. Mod names in the file are lower case; the folders on disk
// may not be.
class Community
{
public:
    explicit Community(const TestSupport::Sandbox &sandbox) : sandbox_(sandbox) {}

    bool make(const QList<RigMod> &mods, const QJsonArray &repositories)
    {
        if (!tracker_.isRunning())
            return false;
        source_ = sandbox_.makeDir(QStringLiteral("source"));
        quint32 seed = 21;
        for (const RigMod &mod : mods) {
            const QString dir =
                TorrentMaker::writeModFolder(source_, mod.folder, mod.files, seed++);
            const QByteArray torrent = TorrentMaker::makeTorrent(dir, tracker_.announceUrl());
            const QString path = QStringLiteral("/mods/%1.torrent").arg(mod.folder);
            keys_.insert(mod.folder.toLower(), http_.url(path));
            paths_.insert(mod.folder.toLower(), path);
            hashes_.insert(mod.folder.toLower(), TorrentMaker::infoHashV1(torrent));
            if (!mod.served) {
                http_.setStatus(path, 404);
                continue;
            }
            tracker_.allow(TorrentMaker::infoHashV1(torrent));
            http_.serve(path, torrent);
            if (!seeder_.seed(torrent, source_))
                return false;
        }
        QJsonArray withKeys;
        for (const QJsonValue &value : repositories) {
            QJsonObject repository = value.toObject();
            QJsonArray listed;
            for (const QJsonValue &modValue : repository.value(QStringLiteral("mods")).toArray()) {
                QJsonObject mod = modValue.toObject();
                mod.insert(QStringLiteral("key"),
                           keys_.value(mod.value(QStringLiteral("name")).toString()));
                listed.append(mod);
            }
            repository.insert(QStringLiteral("mods"), listed);
            withKeys.append(repository);
        }
        sandbox_.writeFile(QStringLiteral("program/settings/repositories.json"),
                           QJsonDocument(QJsonObject{{"repositories", withKeys}}).toJson());
        return true;
    }

    QString source() const { return source_; }
    QString sourceOf(const QString &folder) const { return source_ + QLatin1Char('/') + folder; }
    QString hash(const QString &name) const { return hashes_.value(name); }
    int torrentRequests() const
    {
        int count = 0;
        for (const QString &path : paths_)
            count += http_.requestCount(path);
        return count;
    }

private:
    const TestSupport::Sandbox &sandbox_;
    TestSupport::Tracker tracker_;
    TestSupport::HttpServer http_;
    TestSupport::Seeder seeder_{QStringLiteral("127.0.0.2")};
    QString source_;
    QHash<QString, QString> keys_;
    QHash<QString, QString> paths_;
    QHash<QString, QString> hashes_;
};

QJsonObject modEntry(const QString &name, bool optional = false)
{
    return QJsonObject{{"name", name}, {"optional", optional}, {"fileSize", 500000}};
}

// What a player's program folder might already hold: its own mod folder,
// ticks and port. A sync must leave every byte of it alone.
QString writePlayerSettings(const TestSupport::Sandbox &sandbox)
{
    const QString playerMods = sandbox.makeDir(QStringLiteral("player-mods"));
    QSettings ini(iniFile(sandbox.programDir()), QSettings::IniFormat);
    ini.setValue(QStringLiteral("bindAddress"), QStringLiteral("127.0.0.5"));
    ini.setValue(QStringLiteral("modDownloadPath"), playerMods);
    ini.setValue(QStringLiteral("port"), QStringLiteral("41999"));
    ini.setValue(QStringLiteral("portEnabled"), false);
    ini.setValue(QStringLiteral("Main/checked"), false);
    ini.setValue(QStringLiteral("Training/checked"), true);
    ini.setValue(QStringLiteral("@opt/Mainticked"), true);
    ini.sync();
    return playerMods;
}

bool allSame(const Community &community, const QString &target, const QStringList &folders)
{
    for (const QString &folder : folders) {
        if (!TorrentMaker::sameContent(community.sourceOf(folder),
                                       target + QLatin1Char('/') + folder))
            return false;
    }
    return true;
}

QString missingLines(const QStringList &lines)
{
    QStringList bad;
    for (const QString &line : lines) {
        if (!kProgressLine.match(line).hasMatch())
            bad << line;
    }
    return bad.join(QLatin1Char('\n'));
}

void terminate(QProcess &process)
{
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
}

} // namespace

class TestCliSync : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void syncDownloadsThenOnlyVerifies();
    void refusedBeforeAnythingStarts_data();
    void refusedBeforeAnythingStarts();
    void unreachableModTimesOut();
    void heldLockAndSignal();
};

void TestCliSync::syncDownloadsThenOnlyVerifies()
{
    TestSupport::Sandbox sandbox;
    Community community(sandbox);
    const QList<RigMod> mods = {
        {"@CBA_A3", {{"addons/cba_main.pbo", 400000}, {"mod.cpp", 900}}},
        {"@ace", {{"addons/ace_common.pbo", 300000}, {"keys/ace.bikey", 500}}},
        {"@opt", {{"addons/opt.pbo", 200000}}},
        {"@train", {{"addons/train.pbo", 250000}}},
    };
    const QJsonArray repositories = {
        QJsonObject{
            {"name", "Main"},
            {"mods", QJsonArray{modEntry("@cba_a3"), modEntry("@ace"), modEntry("@opt", true)}}},
        QJsonObject{{"name", "Training"},
                    {"mods", QJsonArray{modEntry("@ace"), modEntry("@train")}}},
    };
    QVERIFY(community.make(mods, repositories));
    const QString playerMods = writePlayerSettings(sandbox);
    const QByteArray settingsBefore = contents(iniFile(sandbox.programDir()));
    QVERIFY(!settingsBefore.isEmpty());

    ProgramCopy program(sandbox.programDir(), kProgramName);
    const QString folder = sandbox.makeDir(QStringLiteral("server/mods"));
    const QString port = QString::number(TestSupport::freePort());
    const QStringList mainOnly = {"--sync", folder, "--repository", "Main", "--port", port};

    // First run: the mandatory mods of Main, byte for byte, the mod argument
    // last with the folder names as they are on disk; only progress before it.
    const auto first = program.run(mainOnly, sandbox.workDir());
    QVERIFY2(first.exitCode == 0, first.shown().constData());
    QStringList lines = first.outLines();
    QVERIFY2(lines.size() >= 2, first.shown().constData());
    QCOMPARE(lines.last(), QStringLiteral("-mod=@CBA_A3;@ace"));
    lines.removeLast();
    QVERIFY2(lines.last().startsWith(QStringLiteral("2/2 mods ready  ")),
             first.shown().constData());
    QVERIFY2(missingLines(lines).isEmpty(), qPrintable(missingLines(lines)));
    QVERIFY(allSame(community, folder, {"@CBA_A3", "@ace"}));
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/@opt")));
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/@train")));
    // No setting stored, nothing moved out of the player's folder; the
    // engine's files are stored as usual.
    QCOMPARE(contents(iniFile(sandbox.programDir())), settingsBefore);
    QVERIFY(QDir(playerMods).isEmpty());
    const QStringList stored =
        QDir(sandbox.programDir() + QStringLiteral("/settings/sync")).entryList(QDir::Files);
    for (const QString &name : {QStringLiteral("@cba_a3"), QStringLiteral("@ace")})
        for (const char *suffix : {".torrent", ".fastresume", ".link"})
            QVERIFY2(stored.contains(community.hash(name) + QLatin1String(suffix)),
                     qPrintable(name + QLatin1String(suffix)));
    QVERIFY2(!QFileInfo::exists(sandbox.programDir() + QStringLiteral("/settings/quorvel.lock")),
             "the lock file stays behind");

    // Files that are not part of a mod, left by an older version or by hand.
    sandbox.writeFile(QStringLiteral("server/mods/@ace/addons/ace_old.pbo"), "stale");
    sandbox.writeFile(QStringLiteral("server/mods/@CBA_A3/optionals/leftover.txt"), "stale");

    // Second run: from the stored files, nothing fetched and nothing hashed
    // again; the extra files are removed.
    const int requests = community.torrentRequests();
    const auto second = program.run(mainOnly, sandbox.workDir());
    QVERIFY2(second.exitCode == 0, second.shown().constData());
    QCOMPARE(second.outLines().last(), QStringLiteral("-mod=@CBA_A3;@ace"));
    QCOMPARE(community.torrentRequests(), requests);
    QVERIFY2(second.err.contains(QStringLiteral("Appending @CBA_A3")), second.shown().constData());
    QVERIFY2(!second.err.contains(QStringLiteral("Fast resume rejected")),
             second.shown().constData());
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/@ace/addons/ace_old.pbo")));
    QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/@CBA_A3/optionals")));
    QVERIFY(allSame(community, folder, {"@CBA_A3", "@ace"}));

    // Every repository with their optional mods: the argument in the
    // repositories file's order, a mod two repositories share named once.
    const auto all =
        program.run({"--sync", folder, "--optional", "--port", port}, sandbox.workDir());
    QVERIFY2(all.exitCode == 0, all.shown().constData());
    QCOMPARE(all.outLines().last(), QStringLiteral("-mod=@CBA_A3;@ace;@opt;@train"));
    QVERIFY(allSame(community, folder, {"@CBA_A3", "@ace", "@opt", "@train"}));
    QCOMPARE(contents(iniFile(sandbox.programDir())), settingsBefore);
}

// Placeholders: {folder} a usable sync folder, {missing} a path that does
// not exist.
void TestCliSync::refusedBeforeAnythingStarts_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    QTest::newRow("unknown repository")
        << QStringList{"--sync", "{folder}", "--repository", "Main", "--repository", "Nope"} << 1
        << R"(no repository named "Nope". It has: "Main", "Training".)";
    QTest::newRow("with mirror") << QStringList{"--sync", "{folder}", "--mirror", "{folder}"} << 1
                                 << "One job at a time: --mirror, --sync";
    QTest::newRow("with delta hash")
        << QStringList{"--sync", "{folder}", "--delta-hash", "{folder}"} << 1
        << "One job at a time: --delta-hash, --sync";
    QTest::newRow("with patch generation")
        << QStringList{"--sync", "{folder}", "--new-path", "{folder}"} << 1
        << "One job at a time: patch generation, --sync";
    QTest::newRow("an option of another job")
        << QStringList{"--sync", "{folder}", "--output", "{folder}/x.torrent"} << 1
        << "--output cannot be used with --sync.";
    QTest::newRow("timeout not a number") << QStringList{"--sync", "{folder}", "--timeout", "soon"}
                                          << 1 << "--timeout needs a whole number of seconds";
    QTest::newRow("port out of range") << QStringList{"--sync", "{folder}", "--port", "70000"} << 1
                                       << "--port needs a port number from 1 to 65535";
    QTest::newRow("folder directly below /")
        << QStringList{"--sync", "/tmp"} << 2 << "lies too close to \"/\"";
    QTest::newRow("folder missing") << QStringList{"--sync", "{missing}"} << 2 << "does not exist";
    QTest::newRow("folder read-only")
        << QStringList{"--sync", "{readonly}"} << 2 << "is not writable";
}

void TestCliSync::refusedBeforeAnythingStarts()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    TestSupport::Sandbox sandbox;
    const QJsonArray repositories = {QJsonObject{{"name", "Main"}},
                                     QJsonObject{{"name", "Training"}}};
    sandbox.writeFile(QStringLiteral("program/settings/repositories.json"),
                      QJsonDocument(QJsonObject{{"repositories", repositories}}).toJson());
    const QString folder = sandbox.makeDir(QStringLiteral("server/mods"));
    std::unique_ptr<TestSupport::ReadOnlyMount> readOnly;
    if (arguments.contains(QStringLiteral("{readonly}"))) {
        readOnly = std::make_unique<TestSupport::ReadOnlyMount>(sandbox.root() +
                                                                QStringLiteral("/server/ro"));
        if (!readOnly->mounted())
            QSKIP(qPrintable(readOnly->error()));
    }
    for (QString &argument : arguments)
        argument.replace(QLatin1String("{folder}"), folder)
            .replace(QLatin1String("{missing}"), sandbox.root() + QStringLiteral("/no/such"))
            .replace(QLatin1String("{readonly}"), sandbox.root() + QStringLiteral("/server/ro"));

    ProgramCopy program(sandbox.programDir(), kProgramName);
    const auto run = program.run(arguments, sandbox.workDir());
    QVERIFY2(run.exitCode == exitCode, run.shown().constData());
    QVERIFY2(run.err.contains(message), run.shown().constData());
    QVERIFY2(run.out.isEmpty(), run.shown().constData());
    // Refused before the engine started: no engine files, no settings.
    QVERIFY(!QFileInfo::exists(sandbox.programDir() + QStringLiteral("/settings/sync")));
    QVERIFY(!QFileInfo::exists(iniFile(sandbox.programDir())));
}

void TestCliSync::unreachableModTimesOut()
{
    TestSupport::Sandbox sandbox;
    Community community(sandbox);
    QVERIFY(community.make(
        {{"@ace", {{"addons/ace.pbo", 200000}}}, {"@gone", {{"addons/gone.pbo", 100000}}, false}},
        {QJsonObject{{"name", "Main"},
                     {"mods", QJsonArray{modEntry("@ace"), modEntry("@gone")}}}}));
    writePlayerSettings(sandbox);

    ProgramCopy program(sandbox.programDir(), kProgramName);
    const QString folder = sandbox.makeDir(QStringLiteral("server/mods"));
    const auto run = program.run(
        {"--sync", folder, "--timeout", "12", "--port", QString::number(TestSupport::freePort())},
        sandbox.workDir());
    QVERIFY2(run.exitCode == 4, run.shown().constData());
    const QStringList lines = run.outLines();
    const int heading = lines.indexOf(QStringLiteral("Not ready after 12 s:"));
    QVERIFY2(heading > 0, run.shown().constData());
    const QStringList notReady = lines.mid(heading + 1);
    QVERIFY2(notReady.size() <= 2, run.shown().constData());
    QVERIFY2(std::any_of(notReady.cbegin(), notReady.cend(),
                         [](const QString &line) {
                             return line.startsWith(QStringLiteral(
                                 "  @gone  Error: Downloading torrent file failed: "));
                         }),
             run.shown().constData());
    // The progress lines before it show the mod's error, and no mod argument
    // claims a finished sync.
    QVERIFY2(missingLines(lines.mid(0, heading)).isEmpty(), run.shown().constData());
    QVERIFY2(lines.at(heading - 1).contains(QStringLiteral("@gone: Error: ")),
             run.shown().constData());
    QVERIFY2(!run.out.contains(QStringLiteral("-mod=")), run.shown().constData());
}

void TestCliSync::heldLockAndSignal()
{
    TestSupport::Sandbox sandbox;
    Community community(sandbox);
    QVERIFY(
        community.make({{"@gone", {{"addons/gone.pbo", 100000}}, false}},
                       {QJsonObject{{"name", "Main"}, {"mods", QJsonArray{modEntry("@gone")}}}}));
    writePlayerSettings(sandbox);
    ProgramCopy program(sandbox.programDir(), kProgramName);
    const QString folder = sandbox.makeDir(QStringLiteral("server/mods"));

    // A sync that cannot finish holds the lock until it is stopped.
    TestSupport::ChildProcess running;
    ProcessGuard guard{running};
    running.setWorkingDirectory(sandbox.workDir());
    running.start(program.path(),
                  {"--sync", folder, "--port", QString::number(TestSupport::freePort())});
    QVERIFY2(running.waitForStarted(10000), qPrintable(running.errorString()));
    QByteArray runningErr;
    QVERIFY(QTest::qWaitFor(
        [&] {
            runningErr += running.readAllStandardError();
            return runningErr.contains("Worker thread started");
        },
        60000));

    const QString lockFile = sandbox.programDir() + QStringLiteral("/settings/quorvel.lock");
    const QString otherFolder = sandbox.makeDir(QStringLiteral("server/other"));
    const auto second =
        program.run({"--sync", otherFolder, "--port", QString::number(TestSupport::freePort())},
                    sandbox.workDir());
    QVERIFY2(second.exitCode == 2, second.shown().constData());
    QVERIFY2(second.err.contains(lockFile) &&
                 second.err.contains(QStringLiteral("(process %1)").arg(running.processId())),
             second.shown().constData());
    QVERIFY2(second.out.isEmpty(), second.shown().constData());
    // A mirror on the same program folder is refused the same way.
    const auto mirror = program.run({"--mirror", otherFolder}, sandbox.workDir());
    QVERIFY2(mirror.exitCode == 2, mirror.shown().constData());
    QVERIFY2(mirror.out.contains(lockFile), mirror.shown().constData());
    QVERIFY(QDir(otherFolder).isEmpty());

    // The mod's error shows in the progress lines while it waits.
    QByteArray runningOut;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     runningOut += running.readAllStandardOutput();
                     return runningOut.contains("@gone: Error: ");
                 },
                 60000),
             runningOut.constData());

    // SIGTERM before every mod is ready: an ordered teardown, and an exit
    // code no server unit takes for success.
    terminate(running);
    QVERIFY(running.waitForFinished(120000));
    const QString out = QString::fromUtf8(runningOut + running.readAllStandardOutput());
    runningErr += running.readAllStandardError();
    QVERIFY2(running.exitStatus() == QProcess::NormalExit && running.exitCode() == 4,
             (out.toUtf8() + runningErr.right(6000)).constData());
    QVERIFY2(out.contains(QStringLiteral("Stopped before every mod was ready:\n  @gone  Error: ")),
             qPrintable(out));
    QVERIFY2(runningErr.contains("Shutdown completed."), runningErr.right(6000).constData());
    QVERIFY(!QFileInfo::exists(lockFile));
}

QTEST_GUILESS_MAIN(TestCliSync)
#include "tst_cli_sync.moc"
