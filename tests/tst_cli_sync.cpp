// The dedicated server's sync, run as a server admin runs it: the built
// program with --sync on a local swarm. It downloads the chosen
// repositories' mods into one folder, prints the game's -mod= argument last
// and exits 0; the next run only verifies; it stores no setting; an
// unreachable mod, a signal or a held lock end it with the documented codes.
// --check verifies a folder without changing it; --status-file keeps a
// monitor informed.

#include <algorithm>
#include <csignal>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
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

// No process holds the lock file at path any more: a killed program lets go
// of its locks only once the whole of it has ended, a moment after the
// process that started it.
bool lockFileFree(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (free)
        ::flock(fd, LOCK_UN);
    ::close(fd);
    return free;
}

const QString kProgramName = QStringLiteral("Quorvel-tst_cli_sync");

// "2/3 mods ready  0.4/1.2 MB  3.1 MB/s  about 5 s left", errors after it.
const QRegularExpression kProgressLine(QStringLiteral(
    R"(^\d+/\d+ mods ready  \d+\.\d/\d+\.\d (kB|MB|GB)  \d+(\.\d)? (kB|MB)/s(  .*)?$)"));

// What a mod's key gives.
enum class Serving
{
    Torrent,
    Status404,
    Status503,
    NotATorrent, // a body that does not parse
    Refused,     // a port nobody listens on
    NoKey        // the repositories file gives it none
};

struct RigMod
{
    QString folder; // the torrent's root, as it lands on disk
    QList<TorrentMaker::File> files;
    Serving serving = Serving::Torrent;
    bool seeded = true;  // false: nobody has it
    bool allowed = true; // false: the tracker refuses to announce it
};

// Tests read this file as raw bytes before and after a run, or check that it does not exist, so it
// must be the path the program itself uses.
QString iniFile(const QString &programDir)
{
    return programDir + QStringLiteral("/settings/Quorvel/Quorvel.ini");
}

QByteArray contents(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// A small community on loopback: a tracker, a web server with the .torrent
// files, a seeder of every served mod, and the repositories file in the
// program folder. Mod names in the file are lower case; the folders on disk
// may not be.
class Community
{
public:
    // Keeps only a reference, so the sandbox has to outlive this object; the tests declare it
    // first for that reason.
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
            const QString name = mod.folder.toLower();
            paths_.insert(name, path);
            hashes_.insert(name, TorrentMaker::infoHashV1(torrent));
            switch (mod.serving) {
            case Serving::NoKey:
                continue;
            case Serving::Refused:
                keys_.insert(
                    name,
                    QStringLiteral("http://127.0.0.1:%1%2").arg(TestSupport::freePort()).arg(path));
                continue;
            case Serving::Status404:
            case Serving::Status503:
                keys_.insert(name, http_.url(path));
                http_.setStatus(path, mod.serving == Serving::Status404 ? 404 : 503);
                continue;
            case Serving::NotATorrent:
                keys_.insert(name, http_.url(path));
                http_.serve(path, "<html>Not here</html>", "text/html");
                continue;
            case Serving::Torrent:
                keys_.insert(name, http_.url(path));
                break;
            }
            if (mod.allowed)
                tracker_.allow(TorrentMaker::infoHashV1(torrent));
            http_.serve(path, torrent);
            if (mod.seeded && !seeder_.seed(torrent, source_))
                return false;
        }
        QJsonArray withKeys;
        for (const QJsonValue &value : repositories) {
            QJsonObject repository = value.toObject();
            QJsonArray listed;
            for (const QJsonValue &modValue : repository.value(QStringLiteral("mods")).toArray()) {
                QJsonObject mod = modValue.toObject();
                const QString name = mod.value(QStringLiteral("name")).toString();
                if (keys_.contains(name))
                    mod.insert(QStringLiteral("key"), keys_.value(name));
                listed.append(mod);
            }
            repository.insert(QStringLiteral("mods"), listed);
            withKeys.append(repository);
        }
        document_ = QJsonDocument(QJsonObject{{"repositories", withKeys}}).toJson();
        sandbox_.writeFile(QStringLiteral("program/settings/repositories.json"), document_);
        return true;
    }

    // Another program folder with the same repositories file.
    QString makeProgramDir(const QString &relative) const
    {
        sandbox_.writeFile(relative + QStringLiteral("/settings/repositories.json"), document_);
        return sandbox_.root() + QLatin1Char('/') + relative;
    }
    // The .torrent of a mod (lower-case name) answers status; 0 serves it again.
    void setTorrentStatus(const QString &name, int status)
    {
        http_.setStatus(paths_.value(name), status);
    }
    void limitUpload(int bytesPerSecond) { seeder_.setUploadRateLimit(bytesPerSecond); }

    QString source() const { return source_; }
    // Takes the folder as spelled on disk, unlike hash(), which wants the lower-case name.
    QString sourceOf(const QString &folder) const { return source_ + QLatin1Char('/') + folder; }
    QString hash(const QString &name) const { return hashes_.value(name); }
    // Sums the requests for every mod's .torrent, unserved ones included. The total only grows, so
    // a test compares it before and after a run.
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
    QByteArray document_;
    QHash<QString, QString> keys_;
    QHash<QString, QString> paths_;
    QHash<QString, QString> hashes_;
};

// Leaves out "key", which Community::make() adds. The size is the same for each mod and not the
// sum of its files: @ace in the first test has 300000 + 500 bytes, yet is listed with 500000.
QJsonObject modEntry(const QString &name, bool optional = false)
{
    return QJsonObject{{"name", name}, {"optional", optional}, {"fileSize", 500000}};
}

// What a player's program folder might already hold: its own mod folder,
// ticks and port. A sync must leave every byte of it alone.
QString writePlayerSettings(const TestSupport::Sandbox &sandbox)
{
    // Created empty and returned, so that the caller can check that a sync put nothing into it.
    const QString playerMods = sandbox.makeDir(QStringLiteral("player-mods"));
    QSettings ini(iniFile(sandbox.programDir()), QSettings::IniFormat);
    ini.setValue(QStringLiteral("bindAddress"), QStringLiteral("127.0.0.5"));
    ini.setValue(QStringLiteral("modDownloadPath"), playerMods);
    ini.setValue(QStringLiteral("port"), QStringLiteral("41999"));
    ini.setValue(QStringLiteral("portEnabled"), false);
    // The ticks contradict what the first sync asks for. Main is off though the command line names
    // it, while Training and the optional @opt are on though neither is requested. If the stored
    // ticks decided, the resulting mod list would differ.
    ini.setValue(QStringLiteral("Main/checked"), false);
    ini.setValue(QStringLiteral("Training/checked"), true);
    ini.setValue(QStringLiteral("@opt/Mainticked"), true);
    // Flushed here because the caller goes on to read the file as bytes.
    ini.sync();
    return playerMods;
}

// Each name is used for both the source and the target path, so it must be the spelling on disk. A
// mod synced into a folder of another case fails here on a case-sensitive file system.
bool allSame(const Community &community, const QString &target, const QStringList &folders)
{
    for (const QString &folder : folders) {
        if (!TorrentMaker::sameContent(community.sourceOf(folder),
                                       target + QLatin1Char('/') + folder))
            return false;
    }
    return true;
}

// Returns the lines that are not progress lines, joined so that a failed check can print them.
// "2/2 mods ready  0.7/0.7 MB  0 kB/s" is dropped, "-mod=@ace" is returned; callers therefore cut
// off the closing output first.
QString missingLines(const QStringList &lines)
{
    QStringList bad;
    for (const QString &line : lines) {
        if (!kProgressLine.match(line).hasMatch())
            bad << line;
    }
    return bad.join(QLatin1Char('\n'));
}

// Call it only while the process runs: afterwards processId() is 0, and kill() with 0 signals the
// whole process group, this test included.
void terminate(QProcess &process)
{
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
}

// Every entry below folder with its size, time and bytes, to show that
// nothing changed.
QMap<QString, QByteArray> snapshot(const QString &folder)
{
    QMap<QString, QByteArray> entries;
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        QByteArray entry = QByteArray::number(info.size()) + ' ' +
                           QByteArray::number(info.lastModified().toMSecsSinceEpoch());
        if (info.isFile())
            entry +=
                ' ' + QCryptographicHash::hash(contents(path), QCryptographicHash::Sha1).toHex();
        entries.insert(path.mid(folder.size()), entry);
    }
    return entries;
}

void copyTree(const QString &from, const QString &to)
{
    QDir().mkpath(to);
    QDirIterator it(from, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = to + path.mid(from.size());
        if (it.fileInfo().isDir())
            QDir().mkpath(target);
        else
            QFile::copy(path, target);
    }
}

QJsonObject statusFile(const QString &path)
{
    return QJsonDocument::fromJson(contents(path)).object();
}

// The mods a status file names, each with its fields, by name.
QMap<QString, QJsonObject> statusMods(const QJsonObject &status)
{
    QMap<QString, QJsonObject> mods;
    for (const QJsonValue &value : status.value(QStringLiteral("mods")).toArray())
        mods.insert(value.toObject().value(QStringLiteral("name")).toString(), value.toObject());
    return mods;
}

// Whether this machine lets a process have a PID namespace of its own, with
// its own /proc, as a container gives one; the reason when it does not.
QString pidNamespaceRefusal()
{
    QProcess probe;
    probe.start(QStringLiteral("unshare"),
                {"--pid", "--fork", "--mount-proc", "--kill-child", "true"});
    if (!probe.waitForFinished(30000))
        return QStringLiteral("unshare did not finish");
    if (probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
        return QStringLiteral("unshare --pid --mount-proc is not permitted here: ") +
               QString::fromLocal8Bit(probe.readAllStandardError()).trimmed() + probe.errorString();
    return QString();
}

} // namespace

class TestCliSync : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void syncDownloadsThenOnlyVerifies();
    void refusedBeforeAnythingStarts_data();
    void refusedBeforeAnythingStarts();
    void whatCannotSucceedEndsTheSync_data();
    void whatCannotSucceedEndsTheSync();
    void refusingTrackerIsShown();
    void caseVariantFolderIsRepairedInPlace();
    void heldLocksAndSignal();
    void lockOfAKilledContainerSyncIsFree();
    void checkChangesNothing_data();
    void checkChangesNothing();
    void cleanupTestCase();

private:
    // The check's community and the folder its sync filled, made once for
    // every row of the check's table.
    std::unique_ptr<TestSupport::Sandbox> checkSandbox_;
    std::unique_ptr<Community> checkCommunity_;
    QString checkedMods_;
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
    // Standard error stays quiet about a healthy run, and the status file
    // tells a monitor the same.
    const QString status = sandbox.root() + QStringLiteral("/status.json");
    const auto first =
        program.run(mainOnly + QStringList{"--status-file", status}, sandbox.workDir());
    QVERIFY2(first.exitCode == 0, first.shown().constData());
    QVERIFY2(first.err.isEmpty(), first.shown().constData());
    const QJsonObject written = statusFile(status);
    QCOMPARE(written.value("job").toString(), QStringLiteral("sync"));
    QCOMPARE(written.value("state").toString(), QStringLiteral("ready"));
    QCOMPARE(written.value("exitCode").toInt(-1), 0);
    QCOMPARE(written.value("folder").toString(), folder);
    const QMap<QString, QJsonObject> statusOf = statusMods(written);
    QCOMPARE(statusOf.keys(), (QStringList{"@ace", "@cba_a3"}));
    QCOMPARE(statusOf["@cba_a3"].value("folder").toString(), QStringLiteral("@CBA_A3"));
    for (const QJsonObject &mod : statusOf) {
        QCOMPARE(mod.value("status").toString(), QStringLiteral("Ready"));
        QVERIFY(mod.value("bytesTotal").toDouble() > 0);
        QCOMPARE(mod.value("bytesDone").toDouble(), mod.value("bytesTotal").toDouble());
        for (const char *field : {"rate", "peers", "seeds", "lastError"})
            QVERIFY2(mod.contains(QLatin1String(field)), field);
    }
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
    // With --verbose, standard error carries every record.
    const int requests = community.torrentRequests();
    const auto second = program.run(mainOnly + QStringList{"--verbose"}, sandbox.workDir());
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
    // The names and types must match the QFETCH lines of the test. Two exit codes occur: 1 for
    // arguments that are wrong in themselves, 2 for a sync folder that cannot be used.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    // One known name does not save the run: a single unknown --repository refuses it. The names in
    // the message are the two repositories the test writes.
    QTest::newRow("unknown repository")
        << QStringList{"--sync", "{folder}", "--repository", "Main", "--repository", "Nope"} << 1
        << R"(no repository named "Nope". It has: "Main", "Training".)";
    // The message has an order of its own: --mirror comes first although --sync is given first.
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
    // A real path instead of a placeholder, since the sandbox folder lies deeper. /tmp exists, so
    // the refusal is about its place directly below the root.
    QTest::newRow("folder directly below /")
        << QStringList{"--sync", "/tmp"} << 2 << "lies too close to \"/\"";
    QTest::newRow("folder missing") << QStringList{"--sync", "{missing}"} << 2 << "does not exist";
    // {readonly} becomes a read-only mount that the test sets up for this row alone.
    QTest::newRow("folder read-only")
        << QStringList{"--sync", "{readonly}"} << 2 << "is not writable";
}

void TestCliSync::refusedBeforeAnythingStarts()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    TestSupport::Sandbox sandbox;
    // Names without mods are enough, because a refused run never gets as far as downloading.
    const QJsonArray repositories = {QJsonObject{{"name", "Main"}},
                                     QJsonObject{{"name", "Training"}}};
    sandbox.writeFile(QStringLiteral("program/settings/repositories.json"),
                      QJsonDocument(QJsonObject{{"repositories", repositories}}).toJson());
    const QString folder = sandbox.makeDir(QStringLiteral("server/mods"));
    // Declared outside the if so that the mount lasts until the program has run, and after the
    // sandbox so that it is gone before the sandbox is.
    std::unique_ptr<TestSupport::ReadOnlyMount> readOnly;
    if (arguments.contains(QStringLiteral("{readonly}"))) {
        readOnly = std::make_unique<TestSupport::ReadOnlyMount>(sandbox.root() +
                                                                QStringLiteral("/server/ro"));
        // Where the system does not permit the mount, the row is skipped with the reason, not
        // failed.
        if (!readOnly->mounted())
            QSKIP(qPrintable(readOnly->error()));
    }
    // Replaces parts of an argument too: "{folder}/x.torrent" becomes a file path inside the sync
    // folder. Arguments without a placeholder, such as "/tmp", stay as they are.
    for (QString &argument : arguments)
        argument.replace(QLatin1String("{folder}"), folder)
            .replace(QLatin1String("{missing}"), sandbox.root() + QStringLiteral("/no/such"))
            .replace(QLatin1String("{readonly}"), sandbox.root() + QStringLiteral("/server/ro"));

    ProgramCopy program(sandbox.programDir(), kProgramName);
    const auto run = program.run(arguments, sandbox.workDir());
    QVERIFY2(run.exitCode == exitCode, run.shown().constData());
    QVERIFY2(run.err.contains(message), run.shown().constData());
    // Standard output stays empty on a refusal, so a script that reads the mod argument from it
    // gets nothing to start the game with.
    QVERIFY2(run.out.isEmpty(), run.shown().constData());
    // Refused before the engine started: no engine files, no settings.
    QVERIFY(!QFileInfo::exists(sandbox.programDir() + QStringLiteral("/settings/sync")));
    QVERIFY(!QFileInfo::exists(iniFile(sandbox.programDir())));
}

// A mod whose key can never give its torrent ends the sync as soon as every
// other mod is ready (exit code 3), whatever --timeout says; a fault that
// may pass keeps the sync waiting until --timeout (exit code 4).
void TestCliSync::whatCannotSucceedEndsTheSync_data()
{
    QTest::addColumn<int>("serving");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("shown");

    QTest::newRow("404") << int(Serving::Status404) << 3
                         << "  @gone  Error: Downloading torrent file failed: HTTP status 404";
    QTest::newRow("not a torrent") << int(Serving::NotATorrent) << 3
                                   << "  @gone  Error: Downloading torrent file failed: not a "
                                      "torrent file";
    QTest::newRow("no key") << int(Serving::NoKey) << 3
                            << "  @gone  Error: The repositories file gives this mod no key.";
    QTest::newRow("503") << int(Serving::Status503) << 4
                         << "  @gone  Error: Downloading torrent file failed: HTTP status 503";
    QTest::newRow("connection refused")
        << int(Serving::Refused) << 4 << "  @gone  Error: Downloading torrent file failed: ";
}

void TestCliSync::whatCannotSucceedEndsTheSync()
{
    QFETCH(int, serving);
    QFETCH(int, exitCode);
    QFETCH(QString, shown);

    TestSupport::Sandbox sandbox;
    Community community(sandbox);
    QVERIFY(
        community.make({{"@ace", {{"addons/ace.pbo", 200000}}},
                        {"@gone", {{"addons/gone.pbo", 100000}}, static_cast<Serving>(serving)}},
                       {QJsonObject{{"name", "Main"},
                                    {"mods", QJsonArray{modEntry("@ace"), modEntry("@gone")}}}}));
    writePlayerSettings(sandbox);

    ProgramCopy program(sandbox.programDir(), kProgramName);
    const QString folder = sandbox.makeDir(QStringLiteral("server/mods"));
    const QString status = sandbox.root() + QStringLiteral("/status.json");
    // The fault that cannot pass is told long before this timeout; the run
    // itself is given less time than that.
    const QString timeout = exitCode == 3 ? QStringLiteral("3600") : QStringLiteral("12");
    const auto run =
        program.run({"--sync", folder, "--timeout", timeout, "--port",
                     QString::number(TestSupport::freePort()), "--status-file", status},
                    sandbox.workDir(), 240000);
    QVERIFY2(run.exitCode == exitCode, run.shown().constData());
    const QStringList lines = run.outLines();
    const QString headingText =
        exitCode == 3 ? QStringLiteral("Cannot succeed:") : QStringLiteral("Not ready after 12 s:");
    const int heading = lines.indexOf(headingText);
    QVERIFY2(heading > 0, run.shown().constData());
    QCOMPARE(lines.mid(heading + 1).size(), 1);
    QVERIFY2(lines.at(heading + 1).startsWith(shown), run.shown().constData());
    // The progress lines before it show the mod's error, and no mod argument
    // claims a finished sync.
    QVERIFY2(missingLines(lines.mid(0, heading)).isEmpty(), run.shown().constData());
    QVERIFY2(lines.at(heading - 1).contains(QStringLiteral("@gone: Error: ")),
             run.shown().constData());
    QVERIFY2(!run.out.contains(QStringLiteral("-mod=")), run.shown().constData());
    // The other mod was fetched all the same.
    QVERIFY(allSame(community, folder, {"@ace"}));
    const QJsonObject written = statusFile(status);
    QCOMPARE(written.value("state").toString(),
             exitCode == 3 ? QStringLiteral("failed") : QStringLiteral("timed out"));
    QCOMPARE(written.value("exitCode").toInt(), exitCode);
    QVERIFY(!statusMods(written)["@gone"].value("lastError").toString().isEmpty());
}

// A tracker that refuses the torrent: its answer reaches the progress lines
// once, the list of what is not ready, and the status file.
void TestCliSync::refusingTrackerIsShown()
{
    TestSupport::Sandbox sandbox;
    Community community(sandbox);
    // The tracker takes another torrent first, so that its list of the
    // torrents it takes is read before @ace's seeder announces.
    QVERIFY(
        community.make({{"@cba_a3", {{"addons/cba.pbo", 100000}}},
                        {"@ace", {{"addons/ace.pbo", 200000}}, Serving::Torrent, true, false}},
                       {QJsonObject{{"name", "Main"},
                                    {"mods", QJsonArray{modEntry("@cba_a3"), modEntry("@ace")}}}}));
    ProgramCopy program(sandbox.programDir(), kProgramName);
    const QString folder = sandbox.makeDir(QStringLiteral("server/mods"));
    const QString status = sandbox.root() + QStringLiteral("/status.json");
    const auto run =
        program.run({"--sync", folder, "--timeout", "15", "--port",
                     QString::number(TestSupport::freePort()), "--status-file", status},
                    sandbox.workDir());
    QVERIFY2(run.exitCode == 4, run.shown().constData());
    const QString refusal = QStringLiteral("not authorized for use with this tracker");
    const QStringList lines = run.outLines();
    const int heading = lines.indexOf(QStringLiteral("Not ready after 15 s:"));
    QVERIFY2(heading > 0, run.shown().constData());
    QVERIFY2(missingLines(lines.mid(0, heading)).isEmpty(), run.shown().constData());
    QCOMPARE(lines.mid(0, heading).filter(QStringLiteral("@ace: tracker: ")).size(), 1);
    QVERIFY2(lines.mid(0, heading).filter(refusal).size() == 1, run.shown().constData());
    QVERIFY2(lines.at(heading + 1).startsWith(QStringLiteral("  @ace  ")) &&
                 lines.at(heading + 1).contains(QStringLiteral("  tracker: ")) &&
                 lines.at(heading + 1).contains(refusal),
             run.shown().constData());
    const QJsonObject mod = statusMods(statusFile(status))["@ace"];
    QVERIFY2(mod.value("lastError").toString().contains(refusal),
             qPrintable(mod.value("lastError").toString()));
    QVERIFY(mod.value("trackerError").toString().contains(refusal));
}

// A mod folder on disk in other letter case than the torrent's root, damaged
// and with a stray file: the sync repairs it where it is, makes no second
// copy beside it, and names it in the mod argument; the next run resumes
// from the stored files into the same folder.
void TestCliSync::caseVariantFolderIsRepairedInPlace()
{
    TestSupport::Sandbox sandbox;
    Community community(sandbox);
    QVERIFY(
        community.make({{"@CBA_A3", {{"addons/cba_main.pbo", 400000}, {"mod.cpp", 900}}}},
                       {QJsonObject{{"name", "Main"}, {"mods", QJsonArray{modEntry("@cba_a3")}}}}));
    ProgramCopy program(sandbox.programDir(), kProgramName);
    const QString folder = sandbox.makeDir(QStringLiteral("server/mods"));
    const QString onDisk = folder + QStringLiteral("/@cba_a3");
    copyTree(community.sourceOf("@CBA_A3"), onDisk);
    {
        QFile file(onDisk + QStringLiteral("/addons/cba_main.pbo"));
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(200000));
        QCOMPARE(file.write("damaged"), qint64(7));
    }
    sandbox.writeFile(QStringLiteral("server/mods/@cba_a3/addons/stale.pbo"), "stale");
    QVERIFY(!TorrentMaker::sameContent(community.sourceOf("@CBA_A3"), onDisk));

    const QStringList arguments = {"--sync", folder, "--port",
                                   QString::number(TestSupport::freePort()), "--verbose"};
    for (int run = 0; run < 2; ++run) {
        const auto sync = program.run(arguments, sandbox.workDir());
        QVERIFY2(sync.exitCode == 0, sync.shown().constData());
        QCOMPARE(sync.outLines().last(), QStringLiteral("-mod=@cba_a3"));
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{"@cba_a3"});
        QVERIFY(TorrentMaker::sameContent(community.sourceOf("@CBA_A3"), onDisk));
        QVERIFY2(!sync.err.contains(QStringLiteral("Fast resume rejected")),
                 sync.shown().constData());
    }
}

void TestCliSync::heldLocksAndSignal()
{
    TestSupport::Sandbox sandbox;
    Community community(sandbox);
    QVERIFY(
        community.make({{"@idle", {{"addons/idle.pbo", 100000}}, Serving::Torrent, false}},
                       {QJsonObject{{"name", "Main"}, {"mods", QJsonArray{modEntry("@idle")}}}}));
    writePlayerSettings(sandbox);
    ProgramCopy program(sandbox.programDir(), kProgramName);
    const QString folder = sandbox.makeDir(QStringLiteral("server/mods"));
    const QString status = sandbox.root() + QStringLiteral("/status.json");

    // A sync of a mod nobody seeds waits, holding its locks, until it is
    // stopped; its status file says how far it is.
    TestSupport::ChildProcess running;
    ProcessGuard guard{running};
    running.setWorkingDirectory(sandbox.workDir());
    running.start(program.path(),
                  {"--sync", folder, "--port", QString::number(TestSupport::freePort()),
                   "--status-file", status, "--verbose"});
    QVERIFY2(running.waitForStarted(10000), qPrintable(running.errorString()));
    QByteArray runningOut;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     runningOut += running.readAllStandardOutput();
                     return runningOut.contains("0/1 mods ready") &&
                            statusMods(statusFile(status)).contains("@idle");
                 },
                 60000),
             runningOut.constData());
    const QJsonObject waiting = statusFile(status);
    QCOMPARE(waiting.value("state").toString(), QStringLiteral("running"));
    QVERIFY(waiting.value("exitCode").isNull());
    QCOMPARE(statusMods(waiting).keys(), QStringList{"@idle"});
    QCOMPARE(statusMods(waiting)["@idle"].value("folder").toString(), QStringLiteral("@idle"));
    const QString holder = QStringLiteral("(process %1 on ").arg(running.processId());

    // The same program folder: its engine files are in use.
    const QString lockFile = sandbox.programDir() + QStringLiteral("/settings/quorvel.lock");
    const QString otherFolder = sandbox.makeDir(QStringLiteral("server/other"));
    const auto second =
        program.run({"--sync", otherFolder, "--port", QString::number(TestSupport::freePort())},
                    sandbox.workDir());
    QVERIFY2(second.exitCode == 2, second.shown().constData());
    QVERIFY2(second.err.contains(lockFile) && second.err.contains(holder),
             second.shown().constData());
    QVERIFY2(second.out.isEmpty(), second.shown().constData());
    // A mirror on the same program folder is refused the same way.
    const auto mirror = program.run({"--mirror", otherFolder}, sandbox.workDir());
    QVERIFY2(mirror.exitCode == 2, mirror.shown().constData());
    QVERIFY2(mirror.out.contains(lockFile), mirror.shown().constData());
    QVERIFY(QDir(otherFolder).isEmpty());

    // Another program folder on the same mod folder: refused through the mod
    // folder's lock, which names the holder and its program folder.
    const QString otherProgramDir = community.makeProgramDir(QStringLiteral("other-program"));
    ProgramCopy otherProgram(otherProgramDir, kProgramName);
    const QString folderLock = folder + QStringLiteral("/.quorvel.lock");
    const auto third = otherProgram.run(
        {"--sync", folder, "--port", QString::number(TestSupport::freePort())}, sandbox.workDir());
    QVERIFY2(third.exitCode == 2, third.shown().constData());
    QVERIFY2(third.err.contains(QStringLiteral("The mod folder ") + folder +
                                QStringLiteral(" is in use by another Quorvel ") + holder) &&
                 third.err.contains(QStringLiteral(", program folder ") + sandbox.programDir() +
                                    QStringLiteral("): the lock file ") + folderLock),
             third.shown().constData());
    const auto otherMirror = otherProgram.run({"--mirror", folder}, sandbox.workDir());
    QVERIFY2(otherMirror.exitCode == 2, otherMirror.shown().constData());
    QVERIFY2(otherMirror.out.contains(folderLock), otherMirror.shown().constData());
    QVERIFY(!QFileInfo::exists(otherProgramDir + QStringLiteral("/settings/sync")));

    // SIGTERM before every mod is ready: an ordered teardown, and an exit
    // code no server unit takes for success.
    terminate(running);
    QVERIFY(running.waitForFinished(120000));
    const QString out = QString::fromUtf8(runningOut + running.readAllStandardOutput());
    const QByteArray runningErr = running.readAllStandardError();
    QVERIFY2(running.exitStatus() == QProcess::NormalExit && running.exitCode() == 4,
             (out.toUtf8() + runningErr.right(6000)).constData());
    QVERIFY2(out.contains(QStringLiteral("Stopped before every mod was ready:\n  @idle  ")),
             qPrintable(out));
    QVERIFY2(runningErr.contains("Shutdown completed."), runningErr.right(6000).constData());
    const QJsonObject stopped = statusFile(status);
    QCOMPARE(stopped.value("state").toString(), QStringLiteral("stopped"));
    QCOMPARE(stopped.value("exitCode").toInt(), 4);
    QVERIFY(!QFileInfo::exists(lockFile));
    QVERIFY(!QFileInfo::exists(folderLock));
}

// A container's sync is process 1 of its own, and so is the next one. The
// lock files a killed one leaves behind name process 1, which is then the
// new sync itself: they must not keep it from starting.
void TestCliSync::lockOfAKilledContainerSyncIsFree()
{
    const QString refusal = pidNamespaceRefusal();
    if (!refusal.isEmpty())
        QSKIP(qPrintable(refusal));

    TestSupport::Sandbox sandbox;
    Community community(sandbox);
    QVERIFY(
        community.make({{"@ace", {{"addons/ace.pbo", 600000}}}},
                       {QJsonObject{{"name", "Main"}, {"mods", QJsonArray{modEntry("@ace")}}}}));
    // Slow enough that the first sync is still downloading when it is killed.
    community.limitUpload(20000);
    ProgramCopy program(sandbox.programDir(), kProgramName);
    const QString folder = sandbox.makeDir(QStringLiteral("server/mods"));
    const QString port = QString::number(TestSupport::freePort());
    const QStringList inContainer = {"--pid",        "--fork",       "--mount-proc",
                                     "--kill-child", program.path(), "--sync",
                                     folder,         "--port",       port};
    const QString engineLock = sandbox.programDir() + QStringLiteral("/settings/quorvel.lock");
    const QString folderLock = folder + QStringLiteral("/.quorvel.lock");

    TestSupport::ChildProcess killed;
    ProcessGuard killedGuard{killed};
    killed.setWorkingDirectory(sandbox.workDir());
    killed.start(QStringLiteral("unshare"), inContainer);
    // Killed while it downloads.
    QVERIFY(QTest::qWaitFor(
        [&] { return QFileInfo::exists(folder + "/@ace") && QFileInfo::exists(engineLock); },
        60000));
    ::kill(static_cast<pid_t>(killed.processId()), SIGKILL);
    QVERIFY(killed.waitForFinished(30000));
    // unshare ends first; the program inside it is killed with it.
    QVERIFY(QTest::qWaitFor([&] { return lockFileFree(engineLock) && lockFileFree(folderLock); },
                            30000));
    QVERIFY(QFileInfo::exists(engineLock));
    QVERIFY(QFileInfo::exists(folderLock));

    community.limitUpload(0);
    TestSupport::ChildProcess next;
    ProcessGuard nextGuard{next};
    next.setWorkingDirectory(sandbox.workDir());
    next.start(QStringLiteral("unshare"), inContainer);
    QVERIFY(next.waitForFinished(300000));
    const QByteArray out = next.readAllStandardOutput();
    QVERIFY2(next.exitCode() == 0, (out + next.readAllStandardError()).constData());
    QVERIFY2(out.endsWith("-mod=@ace\n"), out.constData());
    QVERIFY(TorrentMaker::sameContent(community.sourceOf("@ace"), folder + "/@ace"));
    QVERIFY(!QFileInfo::exists(engineLock));
    QVERIFY(!QFileInfo::exists(folderLock));
}

// Each row changes a copy of a synced folder, then checks it. The change is
// an action and its arguments: damage FILE, remove PATH, add FILE,
// rename FROM TO, forget (the program folder's stored torrents), gone MOD
// (its .torrent answers 404 from then on).
void TestCliSync::checkChangesNothing_data()
{
    QTest::addColumn<QStringList>("change");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("shown");

    QTest::newRow("complete") << QStringList() << 0 << "-mod=@CBA_A3;@ace";
    QTest::newRow("a damaged byte")
        << QStringList{"damage", "@ace/addons/ace_common.pbo"} << 3 << "  @ace  Not ready: 1 of ";
    QTest::newRow("a missing file")
        << QStringList{"remove", "@CBA_A3/mod.cpp"} << 3 << "  @cba_a3  Not ready: 1 of ";
    QTest::newRow("an extra file") << QStringList{"add", "@ace/addons/ace_old.pbo"} << 3
                                   << "  @ace  Not ready: 1 file that does not belong to it";
    QTest::newRow("no mod folder") << QStringList{"remove", "@ace"} << 3 << "  @ace  Missing";
    QTest::newRow("a lower-case folder")
        << QStringList{"rename", "@CBA_A3", "@cba_a3"} << 0 << "-mod=@cba_a3;@ace";
    QTest::newRow("no stored torrents") << QStringList{"forget"} << 0 << "-mod=@CBA_A3;@ace";
    QTest::newRow("no stored torrent and a key that answers 404")
        << QStringList{"forget", "gone", "@ace"} << 3
        << "  @ace  Error: Downloading torrent file failed: HTTP status 404";
}

void TestCliSync::checkChangesNothing()
{
    QFETCH(QStringList, change);
    QFETCH(int, exitCode);
    QFETCH(QString, shown);

    if (!checkSandbox_) {
        checkSandbox_ = std::make_unique<TestSupport::Sandbox>();
        checkCommunity_ = std::make_unique<Community>(*checkSandbox_);
        QVERIFY(checkCommunity_->make(
            {{"@CBA_A3", {{"addons/cba_main.pbo", 400000}, {"mod.cpp", 900}}},
             {"@ace", {{"addons/ace_common.pbo", 300000}, {"keys/ace.bikey", 500}}}},
            {QJsonObject{{"name", "Main"},
                         {"mods", QJsonArray{modEntry("@cba_a3"), modEntry("@ace")}}}}));
        checkedMods_ = checkSandbox_->makeDir(QStringLiteral("synced"));
        const auto sync =
            ProgramCopy(checkSandbox_->programDir(), kProgramName)
                .run({"--sync", checkedMods_, "--port", QString::number(TestSupport::freePort())},
                     checkSandbox_->workDir());
        QVERIFY2(sync.exitCode == 0, sync.shown().constData());
    }
    const QString row = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-');
    const QString programDir = checkSandbox_->root() + QLatin1Char('/') + row + "/program";
    const QString folder = checkSandbox_->root() + QLatin1Char('/') + row + "/mods";
    copyTree(checkSandbox_->programDir() + "/settings", programDir + "/settings");
    copyTree(checkedMods_, folder);

    for (int i = 0; i < change.size(); ++i) {
        const QString action = change.at(i);
        if (action == "damage") {
            QFile file(folder + "/" + change.at(++i));
            QVERIFY(file.open(QIODevice::ReadWrite));
            file.seek(file.size() / 2);
            const char byte = file.peek(1).at(0);
            QVERIFY(file.putChar(char(~byte)));
        } else if (action == "remove") {
            const QString path = folder + "/" + change.at(++i);
            QVERIFY(QFileInfo(path).isDir() ? QDir(path).removeRecursively() : QFile::remove(path));
        } else if (action == "add") {
            checkSandbox_->writeFile(row + "/mods/" + change.at(++i), "left over");
        } else if (action == "rename") {
            QVERIFY(QDir(folder).rename(change.at(i + 1), change.at(i + 2)));
            i += 2;
        } else if (action == "forget") {
            QVERIFY(QDir(programDir + "/settings/sync").removeRecursively());
        } else if (action == "gone") {
            checkCommunity_->setTorrentStatus(change.at(++i), 404);
        }
    }
    const QMap<QString, QByteArray> modsBefore = snapshot(folder);
    const QMap<QString, QByteArray> settingsBefore = snapshot(programDir + "/settings");

    const QString status = checkSandbox_->root() + QLatin1Char('/') + row + "/status.json";
    const auto check =
        ProgramCopy(programDir, kProgramName)
            .run({"--sync", folder, "--check", "--status-file", status}, checkSandbox_->workDir());
    if (change.contains("gone"))
        checkCommunity_->setTorrentStatus(change.at(change.indexOf("gone") + 1), 0);

    QVERIFY2(check.exitCode == exitCode, check.shown().constData());
    const QStringList lines = check.outLines();
    QVERIFY2(std::any_of(lines.cbegin(), lines.cend(),
                         [&](const QString &line) { return line.startsWith(shown); }),
             check.shown().constData());
    const int end = exitCode == 0 ? lines.size() - 1 : lines.indexOf("Not ready:");
    QVERIFY2(end > 0, check.shown().constData());
    QVERIFY2(missingLines(lines.mid(0, end)).isEmpty(), check.shown().constData());
    // Not a byte of the mods, nor of the program folder, has changed.
    QCOMPARE(snapshot(folder), modsBefore);
    QCOMPARE(snapshot(programDir + "/settings"), settingsBefore);

    const QJsonObject written = statusFile(status);
    QCOMPARE(written.value("job").toString(), QStringLiteral("check"));
    QCOMPARE(written.value("state").toString(),
             exitCode == 0 ? QStringLiteral("ready") : QStringLiteral("not ready"));
    QCOMPARE(written.value("exitCode").toInt(-1), exitCode);
    QCOMPARE(statusMods(written).keys(), (QStringList{"@ace", "@cba_a3"}));
}

void TestCliSync::cleanupTestCase()
{
    checkCommunity_.reset();
    checkSandbox_.reset();
}

// Needs no display: the tests use processes, files and the event loop that qWaitFor() runs, but no
// windows.
QTEST_GUILESS_MAIN(TestCliSync)
#include "tst_cli_sync.moc"
