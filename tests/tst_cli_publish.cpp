// A community admin's jobs, run as an admin runs them: --make-torrent gives
// a torrent another BitTorrent implementation (aria2c) reads and downloads,
// the same bytes every run; --publish makes the torrents of a small
// community and its repositories file, leaves an unchanged community alone,
// and a changed mod reaches a player's Quorvel under a new key. Bad input
// changes no file.

#include <memory>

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

#include "aria2c.h"
#include "common/fileutils.h"
#include "httpserver.h"
#include "programcopy.h"
#include "readonlymount.h"
#include "sandbox.h"
#include "seeder.h"
#include "tmpfsmount.h"
#include "torrentmaker.h"
#include "tracker.h"

using TestSupport::ProcessGuard;
using TestSupport::ProgramCopy;
using TestSupport::TorrentMaker;

namespace {

const QString kProgramName = QStringLiteral("Quorvel-tst_cli_publish");

QByteArray contents(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// Every file below a folder (hidden ones too) with its bytes.
QMap<QString, QByteArray> snapshot(const QString &root)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files.insert(QDir(root).relativeFilePath(path), contents(path));
    }
    return files;
}

// What aria2c -S prints about a torrent.
struct Aria2Listing
{
    QString name;
    QString createdBy;
    bool hasCreationDate = false;
    QStringList announce;
    QStringList urlList;
    QList<QPair<QString, qint64>> files;
};

Aria2Listing aria2Listing(const QString &torrent)
{
    TestSupport::ChildProcess aria2c;
    aria2c.start(QStringLiteral("aria2c"), {QStringLiteral("-S"), torrent});
    aria2c.waitForFinished(30000);
    Aria2Listing listing;
    QStringList *list = nullptr;
    bool inFiles = false;
    QString path;
    static const QRegularExpression fileLine(QStringLiteral(R"(^\s*\d+\|(.*)$)"));
    static const QRegularExpression sizeLine(QStringLiteral(R"(^\s*\|.*\(([\d,]+)\)$)"));
    for (const QString &line : QString::fromUtf8(aria2c.readAllStandardOutput()).split('\n')) {
        if (list && line.startsWith(QLatin1Char(' '))) {
            *list << line.trimmed();
            continue;
        }
        list = nullptr;
        if (line.startsWith(QLatin1String("Name: ")))
            listing.name = line.mid(6);
        else if (line.startsWith(QLatin1String("Created By: ")))
            listing.createdBy = line.mid(12);
        else if (line.startsWith(QLatin1String("Creation Date: ")))
            listing.hasCreationDate = true;
        else if (line == QLatin1String("Announce:"))
            list = &listing.announce;
        else if (line == QLatin1String("URL List:"))
            list = &listing.urlList;
        else if (line == QLatin1String("Files:"))
            inFiles = true;
        else if (inFiles) {
            const auto file = fileLine.match(line);
            const auto size = sizeLine.match(line);
            if (file.hasMatch())
                path = file.captured(1).trimmed();
            else if (size.hasMatch())
                listing.files.append(
                    {path, size.captured(1).remove(QLatin1Char(',')).toLongLong()});
        }
    }
    return listing;
}

qint64 totalSize(const QList<TorrentMaker::File> &files)
{
    qint64 size = 0;
    for (const TorrentMaker::File &file : files)
        size += file.size;
    return size;
}

// The document without what publishing writes, to compare the rest.
QJsonObject withoutPublished(QJsonObject document)
{
    document.remove(QStringLiteral("deltaUpdates"));
    QJsonArray repositories;
    for (const QJsonValue &value : document.value(QStringLiteral("repositories")).toArray()) {
        QJsonObject repository = value.toObject();
        QJsonArray mods;
        for (const QJsonValue &modValue : repository.value(QStringLiteral("mods")).toArray()) {
            QJsonObject mod = modValue.toObject();
            mod.remove(QStringLiteral("key"));
            mod.remove(QStringLiteral("fileSize"));
            mods.append(mod);
        }
        repository.insert(QStringLiteral("mods"), mods);
        repositories.append(repository);
    }
    document.insert(QStringLiteral("repositories"), repositories);
    return document;
}

QJsonObject readJson(const QString &path)
{
    return QJsonDocument::fromJson(contents(path)).object();
}

// Every mod entry of the document with its key and size.
QList<QJsonObject> modEntries(const QJsonObject &document)
{
    QList<QJsonObject> entries;
    for (const QJsonValue &repository : document.value(QStringLiteral("repositories")).toArray())
        for (const QJsonValue &mod : repository.toObject().value(QStringLiteral("mods")).toArray())
            entries << mod.toObject();
    return entries;
}

} // namespace

class TestCliPublish : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void madeTorrentReadsAndDownloadsInAria2();
    void publishedCommunityUpdatesAPlayer();
    void badInputChangesNothing_data();
    void badInputChangesNothing();
};

void TestCliPublish::madeTorrentReadsAndDownloadsInAria2()
{
    TestSupport::Sandbox sandbox;
    TestSupport::Tracker tracker;
    QVERIFY(tracker.isRunning());

    // The published files, and beside them the hidden ones an admin's tools
    // leave, which the delta hash does not see either.
    const QList<TorrentMaker::File> files = {{"addons/cba_main.pbo", 700000},
                                             {"addons/cba_xeh.pbo", 123457},
                                             {"keys/cba.bikey", 400},
                                             {"mod.cpp", 812}};
    const QString folder = TorrentMaker::writeModFolder(sandbox.makeDir(QStringLiteral("source")),
                                                        QStringLiteral("@CBA_A3"), files, 5);
    const QString expected = TorrentMaker::writeModFolder(
        sandbox.makeDir(QStringLiteral("expected")), QStringLiteral("@CBA_A3"), files, 5);
    sandbox.writeFile(QStringLiteral("source/@CBA_A3/.notes.txt"), "the admin's notes");
    sandbox.writeFile(QStringLiteral("source/@CBA_A3/.git/config"), "[core]");

    ProgramCopy program(sandbox.programDir(), kProgramName);
    const QString udpTracker =
        QStringLiteral("udp://127.0.0.1:%1/announce").arg(TestSupport::freePort());
    const QString webSeed =
        QStringLiteral("http://127.0.0.1:%1/mods/").arg(TestSupport::freePort());
    auto make = [&](const QString &output) {
        return program.run({"--make-torrent", folder, "--tracker", tracker.announceUrl(),
                            "--tracker", udpTracker, "--web-seed", webSeed, "--output", output},
                           sandbox.workDir());
    };
    const QString torrent = sandbox.root() + QStringLiteral("/@CBA_A3.torrent");
    const auto run = make(torrent);
    QVERIFY2(run.exitCode == 0, run.shown().constData());
    const QByteArray bytes = contents(torrent);
    const QString hash = TorrentMaker::infoHashV1(bytes);
    QVERIFY(!hash.isEmpty());
    const QStringList lines = run.outLines();
    QVERIFY2(lines.contains(QStringLiteral("Info-hash: ") + hash), run.shown().constData());
    QVERIFY2(lines.first().startsWith(QStringLiteral("Hashing @CBA_A3: ")),
             run.shown().constData());
    QVERIFY2(lines.contains(QStringLiteral("Hashing @CBA_A3: 100% (%1/%1 pieces)")
                                .arg((totalSize(files) + 16383) / 16384)),
             run.shown().constData());

    // Another run on the same folder gives the same file, byte for byte.
    const QString again = sandbox.root() + QStringLiteral("/again.torrent");
    QVERIFY2(make(again).exitCode == 0, "second run");
    QCOMPARE(contents(again), bytes);

    const Aria2Listing listing = aria2Listing(torrent);
    QCOMPARE(listing.name, QStringLiteral("@CBA_A3"));
    QCOMPARE(listing.createdBy, QStringLiteral("Quorvel v0.46"));
    QVERIFY(!listing.hasCreationDate);
    QCOMPARE(listing.announce, (QStringList{tracker.announceUrl(), udpTracker}));
    QCOMPARE(listing.urlList, QStringList{webSeed});
    QList<QPair<QString, qint64>> wantedFiles;
    for (const char *path :
         {"addons/cba_main.pbo", "addons/cba_xeh.pbo", "keys/cba.bikey", "mod.cpp"}) {
        for (const TorrentMaker::File &file : files)
            if (file.relativePath == QLatin1String(path))
                wantedFiles.append({QStringLiteral("./@CBA_A3/") + path, file.size});
    }
    QCOMPARE(listing.files, wantedFiles);

    // aria2c downloads the folder from a seeder of the made torrent; the web
    // seed, with nothing behind it, it gives up on.
    tracker.allow(hash);
    TestSupport::Seeder seeder(QStringLiteral("127.0.0.2"));
    QVERIFY(seeder.seed(bytes, QFileInfo(folder).absolutePath()));
    const QString download = sandbox.makeDir(QStringLiteral("aria2-download"));
    TestSupport::ChildProcess aria2c;
    ProcessGuard guard{aria2c};
    aria2c.setProcessChannelMode(QProcess::MergedChannels);
    aria2c.start(QStringLiteral("aria2c"), TestSupport::aria2cArguments(download) << torrent);
    QVERIFY2(aria2c.waitForStarted(10000), qPrintable(aria2c.errorString()));
    QVERIFY2(aria2c.waitForFinished(300000), aria2c.readAll().constData());
    QVERIFY2(aria2c.exitCode() == 0, aria2c.readAll().constData());
    QVERIFY(TorrentMaker::sameContent(expected, download + QStringLiteral("/@CBA_A3")));
    QVERIFY(seeder.uploadedBytes() >= totalSize(files));
}

void TestCliPublish::publishedCommunityUpdatesAPlayer()
{
    TestSupport::Sandbox sandbox;
    TestSupport::Tracker tracker;
    QVERIFY(tracker.isRunning());
    TestSupport::HttpServer http;
    TestSupport::Seeder seeder(QStringLiteral("127.0.0.2"));

    // The admin's side: the mod folders (one spelled with capitals on disk),
    // a patches folder and a hand-written repositories file with fields
    // Quorvel does not know and a stale key and size.
    const QString mods = sandbox.makeDir(QStringLiteral("admin/mods"));
    const QList<TorrentMaker::File> cbaFiles = {{"addons/cba_main.pbo", 400000}, {"mod.cpp", 900}};
    const QList<TorrentMaker::File> aceFiles = {{"addons/ace_common.pbo", 300000},
                                                {"keys/ace.bikey", 500}};
    const QList<TorrentMaker::File> optFiles = {{"addons/opt.pbo", 150000}};
    TorrentMaker::writeModFolder(mods, QStringLiteral("@CBA_A3"), cbaFiles, 31);
    TorrentMaker::writeModFolder(mods, QStringLiteral("@ace"), aceFiles, 32);
    TorrentMaker::writeModFolder(mods, QStringLiteral("@opt"), optFiles, 33);
    const QString patches = sandbox.makeDir(QStringLiteral("admin/patches/quorvel_patches"));
    sandbox.writeFile(QStringLiteral("admin/patches/quorvel_patches/@ace.0.00YA.7z"),
                      "not really an archive");
    const QString torrents = sandbox.makeDir(QStringLiteral("admin/site/torrents"));
    const QJsonObject original{
        {"updateUrl", http.url(QStringLiteral("/repositories.json"))},
        {"motd", "Welcome to the Main EU server"},
        {"repositories",
         QJsonArray{
             QJsonObject{{"name", "Main"},
                         {"serverAddress", "127.0.0.1"},
                         {"serverPort", 2302},
                         {"password", "pw"},
                         {"battlEyeEnabled", false},
                         {"discord", "https://discord.example/main"},
                         {"mods", QJsonArray{QJsonObject{{"name", "@cba_a3"},
                                                         {"optional", false},
                                                         {"note", "keep me"}},
                                             QJsonObject{{"name", "@ace"},
                                                         {"key", "http://old.example/@ace.torrent"},
                                                         {"fileSize", "12"}}}}},
             QJsonObject{
                 {"name", "Training"},
                 {"mods", QJsonArray{QJsonObject{{"name", "@ace"}},
                                     QJsonObject{{"name", "@opt"}, {"optional", true}}}}}}}};
    const QString file = sandbox.writeFile(QStringLiteral("admin/repositories.json"),
                                           QJsonDocument(original).toJson());
    const QString baseUrl = http.url(QStringLiteral("/torrents"));

    ProgramCopy admin(sandbox.makeDir(QStringLiteral("admin/program")), kProgramName);
    const QStringList publish = {
        "--publish", file,         "--mods", mods,        "--torrents",
        torrents,    "--base-url", baseUrl,  "--tracker", tracker.announceUrl(),
        "--patches", patches};
    const auto first = admin.run(publish, sandbox.workDir());
    QVERIFY2(first.exitCode == 0, first.shown().constData());

    // One torrent per mod and one for the patches, each named after its
    // content; the keys point at them, the sizes are the folders'.
    QHash<QString, QString> torrentOf; // mod name -> torrent file name
    for (const QString &name : QDir(torrents).entryList(QDir::Files)) {
        const QByteArray bytes = contents(torrents + QLatin1Char('/') + name);
        const QString hash = TorrentMaker::infoHashV1(bytes);
        const QString modName = name.section(QLatin1Char('-'), 0, -2);
        QCOMPARE(name, modName + QLatin1Char('-') + hash.left(8) + QStringLiteral(".torrent"));
        QVERIFY2(first.outLines().contains(modName + QStringLiteral("  new torrent  ") + name +
                                           QStringLiteral("  info-hash ") + hash),
                 first.shown().constData());
        torrentOf.insert(modName, name);
        tracker.allow(hash);
        http.serve(QStringLiteral("/torrents/") + name, bytes);
        if (modName != QLatin1String("quorvel_patches"))
            QVERIFY(seeder.seed(bytes, mods));
    }
    QCOMPARE(torrentOf.keys().size(), 4);
    const QJsonObject published = readJson(file);
    QCOMPARE(withoutPublished(published), withoutPublished(original));
    QCOMPARE(published.value(QStringLiteral("deltaUpdates")).toString(),
             baseUrl + QStringLiteral("/") + torrentOf.value(QStringLiteral("quorvel_patches")));
    const QHash<QString, qint64> sizes = {{"@cba_a3", totalSize(cbaFiles)},
                                          {"@ace", totalSize(aceFiles)},
                                          {"@opt", totalSize(optFiles)}};
    const QList<QJsonObject> entries = modEntries(published);
    QCOMPARE(entries.size(), 4);
    for (const QJsonObject &entry : entries) {
        const QString name = entry.value(QStringLiteral("name")).toString();
        QCOMPARE(entry.value(QStringLiteral("key")).toString(),
                 baseUrl + QStringLiteral("/") + torrentOf.value(name));
        QCOMPARE(entry.value(QStringLiteral("fileSize")).toVariant().toLongLong(),
                 sizes.value(name));
    }

    // Published again unchanged: every torrent and the file left alone.
    const QMap<QString, QByteArray> site = snapshot(torrents);
    const QByteArray fileBytes = contents(file);
    const QDateTime fileTime = QFileInfo(file).lastModified();
    const auto second = admin.run(publish, sandbox.workDir());
    QVERIFY2(second.exitCode == 0, second.shown().constData());
    for (const QString &name : {QStringLiteral("@cba_a3"), QStringLiteral("@ace"),
                                QStringLiteral("@opt"), QStringLiteral("quorvel_patches")})
        QVERIFY2(second.outLines().contains(name + QStringLiteral("  unchanged  ") +
                                            torrentOf.value(name)),
                 second.shown().constData());
    QCOMPARE(snapshot(torrents), site);
    QCOMPARE(contents(file), fileBytes);
    QCOMPARE(QFileInfo(file).lastModified(), fileTime);

    // A player's Quorvel, here a dedicated server's sync, gets the community
    // from the published file.
    http.serve(QStringLiteral("/repositories.json"), contents(file), "application/json");
    const QString playerProgram = sandbox.makeDir(QStringLiteral("player"));
    sandbox.writeFile(QStringLiteral("player/settings/repositories.json"), contents(file));
    {
        QSettings ini(playerProgram + QStringLiteral("/settings/Quorvel/Quorvel.ini"),
                      QSettings::IniFormat);
        ini.setValue(QStringLiteral("bindAddress"), QStringLiteral("127.0.0.5"));
    }
    ProgramCopy player(playerProgram, kProgramName);
    const QString playerMods = sandbox.makeDir(QStringLiteral("player-mods"));
    const QStringList sync = {"--sync", playerMods, "--optional", "--port",
                              QString::number(TestSupport::freePort())};
    const auto firstSync = player.run(sync, sandbox.workDir());
    QVERIFY2(firstSync.exitCode == 0, firstSync.shown().constData());
    QCOMPARE(firstSync.outLines().last(), QStringLiteral("-mod=@CBA_A3;@ace;@opt"));
    for (const QString &name :
         {QStringLiteral("@CBA_A3"), QStringLiteral("@ace"), QStringLiteral("@opt")})
        QVERIFY2(TorrentMaker::sameContent(mods + QLatin1Char('/') + name,
                                           playerMods + QLatin1Char('/') + name),
                 qPrintable(name));
    const QString oldAceHash =
        TorrentMaker::infoHashV1(contents(torrents + QLatin1Char('/') + torrentOf.value("@ace")));
    QVERIFY(QFileInfo::exists(playerProgram + QStringLiteral("/settings/sync/") + oldAceHash +
                              QStringLiteral(".torrent")));

    // A new version of @ace: one file changed, one added, one dropped.
    QVERIFY(QDir(mods + QStringLiteral("/@ace")).removeRecursively());
    const QList<TorrentMaker::File> newAceFiles = {{"addons/ace_common.pbo", 310000},
                                                   {"addons/ace_medical.pbo", 120000}};
    TorrentMaker::writeModFolder(mods, QStringLiteral("@ace"), newAceFiles, 34);
    const auto third = admin.run(publish, sandbox.workDir());
    QVERIFY2(third.exitCode == 0, third.shown().constData());
    const QJsonObject republished = readJson(file);
    const QString newAceUrl = modEntries(republished).at(1).value(QStringLiteral("key")).toString();
    const QString newAceName = newAceUrl.section(QLatin1Char('/'), -1);
    QVERIFY(newAceName != torrentOf.value(QStringLiteral("@ace")));
    const QByteArray newAce = contents(torrents + QLatin1Char('/') + newAceName);
    const QString newAceHash = TorrentMaker::infoHashV1(newAce);
    QCOMPARE(newAceName, QStringLiteral("@ace-") + newAceHash.left(8) + QStringLiteral(".torrent"));
    const QStringList thirdLines = third.outLines();
    QVERIFY2(thirdLines.contains(QStringLiteral("@ace  new torrent  ") + newAceName +
                                 QStringLiteral("  info-hash ") + newAceHash),
             third.shown().constData());
    QVERIFY2(thirdLines.contains(QStringLiteral("@cba_a3  unchanged  ") +
                                 torrentOf.value(QStringLiteral("@cba_a3"))),
             third.shown().constData());
    // The old torrent stays for players still fetching it, and is listed.
    QVERIFY(QFileInfo::exists(torrents + QLatin1Char('/') + torrentOf.value("@ace")));
    QVERIFY2(thirdLines.contains(QStringLiteral("no longer used (left in place): ") +
                                 torrentOf.value(QStringLiteral("@ace"))),
             third.shown().constData());
    for (const QJsonObject &entry : modEntries(republished))
        if (entry.value(QStringLiteral("name")) == QLatin1String("@ace")) {
            QCOMPARE(entry.value(QStringLiteral("key")).toString(), newAceUrl);
            QCOMPARE(entry.value(QStringLiteral("fileSize")).toVariant().toLongLong(),
                     totalSize(newAceFiles));
        }

    // The player, with the old version's engine files stored, takes the new
    // file from the update URL and updates the mod to the new content.
    tracker.allow(newAceHash);
    http.serve(QStringLiteral("/torrents/") + newAceName, newAce);
    QVERIFY(seeder.seed(newAce, mods));
    http.serve(QStringLiteral("/repositories.json"), contents(file), "application/json");
    const auto secondSync = player.run(sync, sandbox.workDir());
    QVERIFY2(secondSync.exitCode == 0, secondSync.shown().constData());
    QVERIFY(TorrentMaker::sameContent(mods + QStringLiteral("/@ace"),
                                      playerMods + QStringLiteral("/@ace")));
    QVERIFY(TorrentMaker::sameContent(mods + QStringLiteral("/@CBA_A3"),
                                      playerMods + QStringLiteral("/@CBA_A3")));
    QCOMPARE(http.requestCount(QStringLiteral("/torrents/") + newAceName), 1);
}

// Placeholders: {mod} a mod folder, {mods} the folder of the mods, {file}
// the repositories file, {broken} a file that is not JSON, {gone} a
// repositories file that lists a mod the mods folder lacks, {torrents} the
// torrents folder, {patches} a patches folder, {out} a .torrent to write,
// {missing} a path that does not exist, {ro} a read-only folder,
// {rofile} a repositories file on a read-only mount.
void TestCliPublish::badInputChangesNothing_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("output");

    const QStringList make = {"--make-torrent", "{mod}", "--tracker",
                              "http://127.0.0.1:1/announce"};
    const QStringList publish = {
        "--publish",  "{file}",     "--mods",    "{mods}",
        "--torrents", "{torrents}", "--tracker", "http://127.0.0.1:1/announce"};
    const QStringList base = {"--base-url", "http://127.0.0.1:1/torrents/"};

    QTest::newRow("make: tracker not http(s) or udp")
        << QStringList{"--make-torrent",           "{mod}",    "--tracker",
                       "ftp://127.0.0.1/announce", "--output", "{out}"}
        << 1 << R"(--tracker "ftp://127.0.0.1/announce" is not an http, https or udp URL.)"
        << "";
    QTest::newRow("make: web seed not http(s)")
        << make + QStringList{"--web-seed", "udp://127.0.0.1:1/", "--output", "{out}"} << 1
        << R"(--web-seed "udp://127.0.0.1:1/" is not an http or https URL.)"
        << "";
    QTest::newRow("make: no tracker") << QStringList{"--make-torrent", "{mod}", "--output", "{out}"}
                                      << 1 << "--make-torrent needs at least one --tracker."
                                      << "";
    QTest::newRow("make: no output") << make << 1 << "--make-torrent needs --output"
                                     << "";
    QTest::newRow("make: folder missing")
        << QStringList{"--make-torrent", "{missing}", "--tracker", "http://127.0.0.1:1/announce",
                       "--output",       "{out}"}
        << 2 << "does not exist."
        << "";
    QTest::newRow("make: output folder missing")
        << make + QStringList{"--output", "{missing}/x.torrent"} << 2 << "does not exist."
        << "";
    QTest::newRow("make: output on a read-only mount")
        << make + QStringList{"--output", "{ro}/x.torrent"} << 2 << "Cannot write"
        << "";
    // The torrent file is written in one flush, and on a full disk only that
    // flush fails: the file there keeps its content and the run fails.
    QTest::newRow("make: output on a full disk")
        << make + QStringList{"--output", "{full}/x.torrent"} << 2 << "Cannot write"
        << "Hashing @ace: 20% (1/4 pieces)\nHashing @ace: 50% (2/4 pieces)\n"
           "Hashing @ace: 70% (3/4 pieces)\nHashing @ace: 100% (4/4 pieces)\n";
    QTest::newRow("make: another job too")
        << make + QStringList{"--output", "{out}", "--publish", "{file}"} << 1
        << "One job at a time: --make-torrent, --publish were given together."
        << "";
    QTest::newRow("make: an option of another job")
        << make + QStringList{"--output", "{out}", "--timeout", "5"} << 1
        << "--timeout cannot be used with --make-torrent."
        << "";

    QTest::newRow("publish: repositories file on a full disk")
        << QStringList{"--publish",  "{fullfile}", "--mods",    "{mods}",
                       "--torrents", "{torrents}", "--tracker", "http://127.0.0.1:1/announce"} +
               base
        << 2 << "Nothing was changed."
        << "";
    QTest::newRow("publish: base URL not http(s)")
        << publish + QStringList{"--base-url", "file:///srv/torrents/"} << 1
        << R"(--base-url "file:///srv/torrents/" is not an http or https URL.)"
        << "";
    QTest::newRow("publish: tracker not a URL")
        << QStringList{"--publish",  "{file}",     "--mods",    "{mods}",
                       "--torrents", "{torrents}", "--tracker", "tracker.example"} +
               base
        << 1 << R"(--tracker "tracker.example" is not an http, https or udp URL.)"
        << "";
    QTest::newRow("publish: no base URL") << publish << 1 << "--publish needs --base-url"
                                          << "";
    QTest::newRow("publish: with sync")
        << publish + base + QStringList{"--sync", "{mods}"} << 1 << "One job at a time"
        << "";
    QTest::newRow("publish: repositories file does not parse")
        << QStringList{"--publish",  "{broken}",   "--mods",    "{mods}",
                       "--torrents", "{torrents}", "--tracker", "http://127.0.0.1:1/announce"} +
               base
        << 2 << "does not parse"
        << "";
    QTest::newRow("publish: repositories file missing")
        << QStringList{"--publish",  "{missing}/repositories.json",
                       "--mods",     "{mods}",
                       "--torrents", "{torrents}",
                       "--tracker",  "http://127.0.0.1:1/announce"} +
               base
        << 2 << "does not exist."
        << "";
    QTest::newRow("publish: mods folder missing")
        << QStringList{"--publish",  "{file}",     "--mods",    "{missing}",
                       "--torrents", "{torrents}", "--tracker", "http://127.0.0.1:1/announce"} +
               base
        << 2 << "The --mods folder"
        << "";
    QTest::newRow("publish: a listed mod missing")
        << QStringList{"--publish",  "{gone}",     "--mods",    "{mods}",
                       "--torrents", "{torrents}", "--tracker", "http://127.0.0.1:1/announce"} +
               base
        << 2 << "Nothing written: not below"
        << "@gone  missing\n";
    QTest::newRow("publish: patches folder misnamed")
        << publish + base + QStringList{"--patches", "{mod}"} << 2
        << "The patches folder must be named \"quorvel_patches\""
        << "";
    QTest::newRow("publish: torrents folder read-only")
        << QStringList{"--publish",  "{file}", "--mods",    "{mods}",
                       "--torrents", "{ro}",   "--tracker", "http://127.0.0.1:1/announce"} +
               base
        << 2 << "Cannot write"
        << "";
    QTest::newRow("publish: repositories file read-only")
        << QStringList{"--publish",  "{rofile}",   "--mods",    "{mods}",
                       "--torrents", "{torrents}", "--tracker", "http://127.0.0.1:1/announce"} +
               base
        << 2 << "Cannot write"
        << "";
}

void TestCliPublish::badInputChangesNothing()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QFETCH(QString, output);

    TestSupport::Sandbox sandbox;
    const QString admin = sandbox.makeDir(QStringLiteral("admin"));
    const QString mods = sandbox.makeDir(QStringLiteral("admin/mods"));
    const QString mod =
        TorrentMaker::writeModFolder(mods, QStringLiteral("@ace"), {{"addons/ace.pbo", 50000}}, 41);
    const QByteArray document =
        QJsonDocument(QJsonObject{{"repositories",
                                   QJsonArray{QJsonObject{
                                       {"name", "Main"},
                                       {"mods", QJsonArray{QJsonObject{{"name", "@ace"}}}}}}}})
            .toJson();
    const QByteArray gone =
        QJsonDocument(QJsonObject{{"repositories",
                                   QJsonArray{QJsonObject{
                                       {"name", "Main"},
                                       {"mods", QJsonArray{QJsonObject{{"name", "@ace"}},
                                                           QJsonObject{{"name", "@gone"}}}}}}}})
            .toJson();
    QMap<QString, QString> places = {
        {"{mod}", mod},
        {"{mods}", mods},
        {"{file}", sandbox.writeFile(QStringLiteral("admin/repositories.json"), document)},
        {"{broken}",
         sandbox.writeFile(QStringLiteral("admin/broken.json"), "{\"repositories\": [")},
        {"{gone}", sandbox.writeFile(QStringLiteral("admin/gone.json"), gone)},
        {"{torrents}", sandbox.makeDir(QStringLiteral("admin/torrents"))},
        {"{out}", admin + QStringLiteral("/out.torrent")},
        {"{missing}", admin + QStringLiteral("/no/such")},
        {"{ro}", admin + QStringLiteral("/ro")},
        {"{rofile}", admin + QStringLiteral("/ro/repositories.json")},
        {"{full}", admin + QStringLiteral("/full")},
        {"{fullfile}", admin + QStringLiteral("/full/repositories.json")},
    };
    std::unique_ptr<TestSupport::ReadOnlyMount> readOnly;
    if (arguments.join(' ').contains(QLatin1String("{ro"))) {
        readOnly = std::make_unique<TestSupport::ReadOnlyMount>(
            places.value("{ro}"), QMap<QString, QByteArray>{{"repositories.json", document}});
        if (!readOnly->mounted())
            QSKIP(qPrintable(readOnly->error()));
    }
    std::unique_ptr<TestSupport::TmpfsMount> full;
    if (arguments.join(' ').contains(QLatin1String("{full"))) {
        full = std::make_unique<TestSupport::TmpfsMount>(places.value("{full}"), 64 * 1024);
        if (!full->mounted())
            QSKIP(qPrintable(full->error()));
        QVERIFY(FileUtils::writeFile(document, places.value("{fullfile}")));
        QVERIFY(FileUtils::writeFile("old", places.value("{full}") + QStringLiteral("/x.torrent")));
        QFile filler(places.value("{full}") + QStringLiteral("/filler"));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        filler.write(QByteArray(128 * 1024, 'f'));
    }
    for (QString &argument : arguments)
        for (auto it = places.cbegin(); it != places.cend(); ++it)
            argument.replace(it.key(), it.value());

    const QMap<QString, QByteArray> before = snapshot(admin);
    ProgramCopy program(sandbox.programDir(), kProgramName);
    const auto run = program.run(arguments, sandbox.workDir());
    QVERIFY2(run.exitCode == exitCode, run.shown().constData());
    QVERIFY2(run.err.contains(message), run.shown().constData());
    QCOMPARE(run.out, output);
    QCOMPARE(snapshot(admin), before);
}

QTEST_GUILESS_MAIN(TestCliPublish)
#include "tst_cli_publish.moc"
