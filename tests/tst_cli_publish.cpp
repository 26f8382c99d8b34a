// A community admin's jobs, run as an admin runs them: --make-torrent gives
// a torrent another BitTorrent implementation (aria2c) reads and downloads,
// the same bytes every run; --publish makes the torrents of a small
// community and its repositories file, leaves an unchanged community alone,
// and a changed mod reaches a player's Quorvel under a new key. Bad input
// changes no file.

#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>

#include <sys/types.h>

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
#include "common/signature.h"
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

// Handed to ProgramCopy by the tests below. Copies of the admin's, the player's and the mirror's
// program share this name and are kept apart by folder: the player's and the mirror's settings are
// written under <folder>/settings before their program starts.
const QString kProgramName = QStringLiteral("Quorvel-tst_cli_publish");

// A file that cannot be opened reads as empty bytes, not as an error. The log polling in the
// mirror test leans on this, since its condition may run before the log exists; elsewhere a
// missing file shows up as a failed comparison with the bytes expected.
QByteArray contents(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// Every file below a folder (hidden ones too) with its bytes.
QMap<QString, QByteArray> snapshot(const QString &root)
{
    // The map is keyed by path relative to the root, so comparing two snapshots with == finds a
    // file that was added, removed, renamed or altered. Empty folders and file times are not part
    // of it; a test that cares about a time reads it separately.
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
    // Holds the text after "Name: ", which for a folder torrent is the folder's name.
    QString name;
    QString createdBy;
    // The date itself is not kept: a creation date would make two runs at different times differ,
    // so its mere presence is what the caller checks.
    bool hasCreationDate = false;
    QStringList announce;
    QStringList urlList;
    // Path and exact size in the order aria2c prints them, so comparing this list also compares
    // the order of the files in the torrent.
    QList<QPair<QString, qint64>> files;
};

// Reads the listing line by line with two pieces of state: where indented lines are to be
// collected, and whether the file table has begun. If aria2c cannot start or prints nothing, the
// listing comes back with empty fields, and the caller's comparisons fail on those.
Aria2Listing aria2Listing(const QString &torrent)
{
    TestSupport::ChildProcess aria2c;
    aria2c.start(QStringLiteral("aria2c"), {QStringLiteral("-S"), torrent});
    aria2c.waitForFinished(30000);
    Aria2Listing listing;
    // Points at the field that the indented lines now being read belong to, or is null outside
    // such a section. It points into the local listing, so it must not outlive this function.
    QStringList *list = nullptr;
    bool inFiles = false;
    QString path;
    // Matches the first of the two lines of a file entry, such as "  1|./@CBA_A3/mod.cpp", and
    // captures the path. The digits before the bar are what tell it from the size line.
    static const QRegularExpression fileLine(QStringLiteral(R"(^\s*\d+\|(.*)$)"));
    // Matches the second line of a file entry, which has nothing but spaces before the bar, and
    // captures the exact byte count in the closing brackets. From a line ending in "(700,000)" it
    // captures "700,000"; the rounded size before the brackets is passed over.
    static const QRegularExpression sizeLine(QStringLiteral(R"(^\s*\|.*\(([\d,]+)\)$)"));
    for (const QString &line : QString::fromUtf8(aria2c.readAllStandardOutput()).split('\n')) {
        // Indented lines go to the open section until a line without a leading space ends it. The
        // file table is indented too, but its heading has set the pointer to null by then, so its
        // lines fall through to the two expressions below.
        if (list && line.startsWith(QLatin1Char(' '))) {
            *list << line.trimmed();
            continue;
        }
        // Cleared before the headings are tested, so a heading that opens no list also closes the
        // one before it.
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
            // A file takes two lines, so the path found on the first is kept in a variable outside
            // the loop until the size line completes the pair. Commas are taken out before the
            // conversion, which turns "700,000" into 700000.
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

// Summed as 64-bit numbers from the declared sizes, not from the disk, so it is a value
// independent of what the program measured. An empty list gives 0.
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
    // The parameter is a copy, so the caller's document keeps this field. Both sides of a
    // comparison go through this function, which is why a stale key in the original and a new one
    // in the published file do not make them differ.
    document.remove(QStringLiteral("deltaUpdates"));
    QJsonArray repositories;
    for (const QJsonValue &value : document.value(QStringLiteral("repositories")).toArray()) {
        // Qt's JSON values are copies: changing this object does not change the document, so the
        // arrays are built anew from the inside out and put back at each level.
        QJsonObject repository = value.toObject();
        QJsonArray mods;
        for (const QJsonValue &modValue : repository.value(QStringLiteral("mods")).toArray()) {
            QJsonObject mod = modValue.toObject();
            // Nothing but the key and the size is dropped from a mod. Fields the program does not
            // know, such as "note", stay in and must come through publishing unchanged.
            mod.remove(QStringLiteral("key"));
            mod.remove(QStringLiteral("fileSize"));
            mods.append(mod);
        }
        repository.insert(QStringLiteral("mods"), mods);
        repositories.append(repository);
    }
    // The list keeps its order, so repositories or mods that publishing moved about would show as
    // a difference.
    document.insert(QStringLiteral("repositories"), repositories);
    return document;
}

QJsonObject readJson(const QString &path)
{
    // Text that does not parse gives an empty object rather than an error, and the caller's checks
    // of single fields then fail on missing values.
    return QJsonDocument::fromJson(contents(path)).object();
}

// Every mod entry of the document with its key and size.
QList<QJsonObject> modEntries(const QJsonObject &document)
{
    // Entries come in document order and are not merged: a mod listed in two repositories appears
    // twice. Callers rely on both, for example by taking the entry at index 1 as the first
    // repository's second mod.
    QList<QJsonObject> entries;
    for (const QJsonValue &repository : document.value(QStringLiteral("repositories")).toArray())
        for (const QJsonValue &mod : repository.toObject().value(QStringLiteral("mods")).toArray())
            entries << mod.toObject();
    return entries;
}

} // namespace

// Qt Test runs the private slots as test functions in the order declared here, except that a slot
// ending in _data supplies the rows of the one it is named after. The tests share no members: each
// builds its own sandbox and servers as locals, which are destroyed in reverse order, the sandbox
// last.
class TestCliPublish : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void madeTorrentReadsAndDownloadsInAria2();
    void publishedCommunityUpdatesAPlayer();
    void whitelistLetsTheTrackerServeThePublishedTorrents();
    void dryRunReportsChangesAndWritesNothing();
    void signedPublishAndKeyFile();
    void mirrorTakesOnlyTheSignedFile();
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
    // Written from the same file list and the same number, 5, as the copy below, so the two
    // folders start out alike. This one goes to the program and the seeder.
    const QString folder = TorrentMaker::writeModFolder(sandbox.makeDir(QStringLiteral("source")),
                                                        QStringLiteral("@CBA_A3"), files, 5);
    // A second copy that the program is not pointed at. It stays without the hidden files added
    // next, and the download is compared with it at the end.
    const QString expected = TorrentMaker::writeModFolder(
        sandbox.makeDir(QStringLiteral("expected")), QStringLiteral("@CBA_A3"), files, 5);
    // Both hidden cases are covered, a hidden file and a file inside a hidden folder. The listing
    // further down must show four files, so either one getting into the torrent fails the
    // comparison.
    sandbox.writeFile(QStringLiteral("source/@CBA_A3/.notes.txt"), "the admin's notes");
    sandbox.writeFile(QStringLiteral("source/@CBA_A3/.git/config"), "[core]");

    ProgramCopy program(sandbox.programDir(), kProgramName);
    // A free port with no tracker started on it by this test. The URL is there to show that a udp
    // tracker is accepted and kept second in the list.
    const QString udpTracker =
        QStringLiteral("udp://127.0.0.1:%1/announce").arg(TestSupport::freePort());
    const QString webSeed =
        QStringLiteral("http://127.0.0.1:%1/mods/").arg(TestSupport::freePort());
    // The output path is the one thing that differs between calls. The working tracker comes
    // before the udp one, and the listing is expected to keep that order.
    auto make = [&](const QString &output) {
        return program.run({"--make-torrent", folder, "--tracker", tracker.announceUrl(),
                            "--tracker", udpTracker, "--web-seed", webSeed, "--output", output},
                           sandbox.workDir());
    };
    const QString torrent = sandbox.root() + QStringLiteral("/@CBA_A3.torrent");
    const auto run = make(torrent);
    QVERIFY2(run.exitCode == 0, run.shown().constData());
    const QByteArray bytes = contents(torrent);
    // The hash is worked out here from the bytes on disk and compared with the printed one, so the
    // line the program prints is tied to the file it really wrote.
    const QString hash = TorrentMaker::infoHashV1(bytes);
    QVERIFY(!hash.isEmpty());
    const QStringList lines = run.outLines();
    QVERIFY2(lines.contains(QStringLiteral("Info-hash: ") + hash), run.shown().constData());
    // Progress comes before the results, so the first line must already be a progress line.
    QVERIFY2(lines.first().startsWith(QStringLiteral("Hashing @CBA_A3: ")),
             run.shown().constData());
    // Both numbers are the piece count, hence %1 twice. Pieces are 16384 bytes and the last one
    // may be short, so the division rounds up: 700000 + 123457 + 400 + 812 = 824669 bytes, which
    // is 50 full pieces and a rest, giving "51/51". The hidden files do not count.
    QVERIFY2(lines.contains(QStringLiteral("Hashing @CBA_A3: 100% (%1/%1 pieces)")
                                .arg((totalSize(files) + 16383) / 16384)),
             run.shown().constData());

    // Another run on the same folder gives the same file, byte for byte.
    const QString again = sandbox.root() + QStringLiteral("/again.torrent");
    // This run writes to another name, so equal bytes also show that the output path does not
    // enter the torrent.
    QVERIFY2(make(again).exitCode == 0, "second run");
    QCOMPARE(contents(again), bytes);

    const Aria2Listing listing = aria2Listing(torrent);
    QCOMPARE(listing.name, QStringLiteral("@CBA_A3"));
    // The version is spelled out here, so this line has to change together with the text the
    // program writes as the torrent's creator.
    QCOMPARE(listing.createdBy, QStringLiteral("Quorvel v0.46"));
    QVERIFY(!listing.hasCreationDate);
    QCOMPARE(listing.announce, (QStringList{tracker.announceUrl(), udpTracker}));
    QCOMPARE(listing.urlList, QStringList{webSeed});
    // The expected order is the sorted order of the paths, spelled out so that it does not depend
    // on how the list above is arranged. The first pair is "./@CBA_A3/addons/cba_main.pbo" with
    // 700000.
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
    // The torrent's paths start with the folder's own name, so the seeder gets the parent folder.
    // For .../source/@CBA_A3, absolutePath() gives .../source.
    QVERIFY(seeder.seed(bytes, QFileInfo(folder).absolutePath()));
    const QString download = sandbox.makeDir(QStringLiteral("aria2-download"));
    TestSupport::ChildProcess aria2c;
    // Declared after the process, so it is destroyed before it. That matters because a failed
    // QVERIFY returns from the function at once, possibly while aria2c is still running.
    ProcessGuard guard{aria2c};
    // With the channels merged, readAll() in the failure messages below holds error output as well
    // as normal output.
    aria2c.setProcessChannelMode(QProcess::MergedChannels);
    aria2c.start(QStringLiteral("aria2c"), TestSupport::aria2cArguments(download) << torrent);
    QVERIFY2(aria2c.waitForStarted(10000), qPrintable(aria2c.errorString()));
    // Five minutes is the upper limit, not the expected time; the wait ends as soon as the process
    // does. The exit code is read after this, as it has no meaning while the process runs.
    QVERIFY2(aria2c.waitForFinished(300000), aria2c.readAll().constData());
    QVERIFY2(aria2c.exitCode() == 0, aria2c.readAll().constData());
    QVERIFY(TorrentMaker::sameContent(expected, download + QStringLiteral("/@CBA_A3")));
    // All 824669 bytes must have left the seeder. This shows that the content came over BitTorrent
    // and was not found some other way.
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
    // On disk the folder is @CBA_A3 while the repositories file lists @cba_a3, so publishing has
    // to find it without regard to case. The listed spelling is expected in the torrent's file
    // name, and the spelling on disk in the player's mod folder.
    const QList<TorrentMaker::File> cbaFiles = {{"addons/cba_main.pbo", 400000}, {"mod.cpp", 900}};
    const QList<TorrentMaker::File> aceFiles = {{"addons/ace_common.pbo", 300000},
                                                {"keys/ace.bikey", 500}};
    const QList<TorrentMaker::File> optFiles = {{"addons/opt.pbo", 150000}};
    TorrentMaker::writeModFolder(mods, QStringLiteral("@CBA_A3"), cbaFiles, 31);
    TorrentMaker::writeModFolder(mods, QStringLiteral("@ace"), aceFiles, 32);
    TorrentMaker::writeModFolder(mods, QStringLiteral("@opt"), optFiles, 33);
    // The folder's name matters: --patches refuses a folder that is not called quorvel_patches,
    // and one of the rows of bad input checks that.
    const QString patches = sandbox.makeDir(QStringLiteral("admin/patches/quorvel_patches"));
    // The text is 21 bytes long, the figure the report has to name when @ace changes later. The
    // patch is not applied in this test, so it need not be an archive.
    sandbox.writeFile(QStringLiteral("admin/patches/quorvel_patches/@ace.0.00YA.7z"),
                      "not really an archive");
    const QString torrents = sandbox.makeDir(QStringLiteral("admin/site/torrents"));
    // The fields cover what publishing must carry through ("motd", "discord", "note"), what it
    // must replace (the key and size of the first @ace) and what it must add (the keys of the
    // other entries). @ace is in both repositories, so one torrent has to serve two entries.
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
    // The same arguments are used for all three runs. What differs between them is the content of
    // the folders, so each outcome comes from that alone.
    const QStringList publish = {
        "--publish", file,         "--mods", mods,        "--torrents",
        torrents,    "--base-url", baseUrl,  "--tracker", tracker.announceUrl(),
        "--patches", patches};
    const auto first = admin.run(publish, sandbox.workDir());
    QVERIFY2(first.exitCode == 0, first.shown().constData());

    // One torrent per mod and one for the patches, each named after its
    // content; the keys point at them, the sizes are the folders'.
    QHash<QString, QString> torrentOf; // mod name -> torrent file name
    // Works through what is really in the torrents folder rather than what the output claims, and
    // readies each torrent for the player: allowed at the tracker, served over HTTP and, for a
    // mod, seeded.
    for (const QString &name : QDir(torrents).entryList(QDir::Files)) {
        const QByteArray bytes = contents(torrents + QLatin1Char('/') + name);
        const QString hash = TorrentMaker::infoHashV1(bytes);
        // Takes everything before the last hyphen, so a mod name that has hyphens of its own stays
        // whole. "@ace-0123abcd.torrent" gives "@ace", and the next line puts the name together
        // again with the first eight digits of the hash.
        const QString modName = name.section(QLatin1Char('-'), 0, -2);
        QCOMPARE(name, modName + QLatin1Char('-') + hash.left(8) + QStringLiteral(".torrent"));
        QVERIFY2(first.outLines().contains(modName + QStringLiteral("  new torrent  ") + name +
                                           QStringLiteral("  info-hash ") + hash),
                 first.shown().constData());
        torrentOf.insert(modName, name);
        tracker.allow(hash);
        http.serve(QStringLiteral("/torrents/") + name, bytes);
        // The patches lie outside the mods folder that the seeder is given, and the first sync has
        // no earlier version to patch, so this torrent is left unseeded.
        if (modName != QLatin1String("quorvel_patches"))
            QVERIFY(seeder.seed(bytes, mods));
    }
    // Three mods and the patches. @ace counts once although two repositories list it.
    QCOMPARE(torrentOf.keys().size(), 4);
    const QJsonObject published = readJson(file);
    QCOMPARE(withoutPublished(published), withoutPublished(original));
    // The base URL has no slash at its end here, so publishing has to put one between it and the
    // file name.
    QCOMPARE(published.value(QStringLiteral("deltaUpdates")).toString(),
             baseUrl + QStringLiteral("/") + torrentOf.value(QStringLiteral("quorvel_patches")));
    const QHash<QString, qint64> sizes = {{"@cba_a3", totalSize(cbaFiles)},
                                          {"@ace", totalSize(aceFiles)},
                                          {"@opt", totalSize(optFiles)}};
    const QList<QJsonObject> entries = modEntries(published);
    // Four entries for three mods: @cba_a3, @ace, @ace again and @opt.
    QCOMPARE(entries.size(), 4);
    for (const QJsonObject &entry : entries) {
        const QString name = entry.value(QStringLiteral("name")).toString();
        QCOMPARE(entry.value(QStringLiteral("key")).toString(),
                 baseUrl + QStringLiteral("/") + torrentOf.value(name));
        // Going through a variant reads the size whether it is stored as a number or as text, and
        // the original file does have the text "12". The expected values are the sums of the
        // files: 400900, 300500 and 150000.
        QCOMPARE(entry.value(QStringLiteral("fileSize")).toVariant().toLongLong(),
                 sizes.value(name));
    }

    // Published again unchanged: every torrent and the file left alone.
    const QMap<QString, QByteArray> site = snapshot(torrents);
    const QByteArray fileBytes = contents(file);
    // The time is kept as well as the bytes, because writing the same content again would leave
    // the bytes equal and still count as touching the file.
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
    // The player starts with the published file already in its settings. The file's update URL
    // leads to the same bytes on the HTTP server for now, so the first sync has nothing newer to
    // take.
    const QString playerProgram = sandbox.makeDir(QStringLiteral("player"));
    sandbox.writeFile(QStringLiteral("player/settings/repositories.json"), contents(file));
    {
        // The block ends the life of the settings object, which writes the value to disk. Without
        // it the player could start before its bind address is in the file.
        QSettings ini(playerProgram + QStringLiteral("/settings/Quorvel/Quorvel.ini"),
                      QSettings::IniFormat);
        ini.setValue(QStringLiteral("bindAddress"), QStringLiteral("127.0.0.5"));
    }
    ProgramCopy player(playerProgram, kProgramName);
    const QString playerMods = sandbox.makeDir(QStringLiteral("player-mods"));
    // The port is picked once and used by both syncs. With --optional the list of mods at the end
    // includes @opt, which is marked optional in the file.
    const QStringList sync = {"--sync", playerMods, "--optional", "--port",
                              QString::number(TestSupport::freePort())};
    const auto firstSync = player.run(sync, sandbox.workDir());
    QVERIFY2(firstSync.exitCode == 0, firstSync.shown().constData());
    // The line names the mods in the order of the file, with @ace once although two repositories
    // have it, and with the capitals of the folder on disk.
    QCOMPARE(firstSync.outLines().last(), QStringLiteral("-mod=@CBA_A3;@ace;@opt"));
    for (const QString &name :
         {QStringLiteral("@CBA_A3"), QStringLiteral("@ace"), QStringLiteral("@opt")})
        QVERIFY2(TorrentMaker::sameContent(mods + QLatin1Char('/') + name,
                                           playerMods + QLatin1Char('/') + name),
                 qPrintable(name));
    // The torrent stored under its hash is what a player keeps from an earlier sync. The check
    // makes sure that the second sync really starts with the old version on record.
    const QString oldAceHash =
        TorrentMaker::infoHashV1(contents(torrents + QLatin1Char('/') + torrentOf.value("@ace")));
    QVERIFY(QFileInfo::exists(playerProgram + QStringLiteral("/settings/sync/") + oldAceHash +
                              QStringLiteral(".torrent")));

    // A new version of @ace: one file changed, one added, one dropped.
    QVERIFY(QDir(mods + QStringLiteral("/@ace")).removeRecursively());
    const QList<TorrentMaker::File> newAceFiles = {{"addons/ace_common.pbo", 310000},
                                                   {"addons/ace_medical.pbo", 120000}};
    // Written with 34 where the first version had 32, so ace_common.pbo differs in content as well
    // as in size.
    TorrentMaker::writeModFolder(mods, QStringLiteral("@ace"), newAceFiles, 34);
    const auto third = admin.run(publish, sandbox.workDir());
    QVERIFY2(third.exitCode == 0, third.shown().constData());
    const QJsonObject republished = readJson(file);
    // Index 1 is @ace in the first repository, after @cba_a3. The loop further down checks that
    // the entry in the second repository got the same URL.
    const QString newAceUrl = modEntries(republished).at(1).value(QStringLiteral("key")).toString();
    const QString newAceName = newAceUrl.section(QLatin1Char('/'), -1);
    // The file name carries part of the hash, so new content means a new URL. A player can tell
    // from the key alone that the mod changed.
    QVERIFY(newAceName != torrentOf.value(QStringLiteral("@ace")));
    const QByteArray newAce = contents(torrents + QLatin1Char('/') + newAceName);
    const QString newAceHash = TorrentMaker::infoHashV1(newAce);
    QCOMPARE(newAceName, QStringLiteral("@ace-") + newAceHash.left(8) + QStringLiteral(".torrent"));
    const QStringList thirdLines = third.outLines();
    QVERIFY2(thirdLines.contains(QStringLiteral("@ace  new torrent  ") + newAceName +
                                 QStringLiteral("  info-hash ") + newAceHash),
             third.shown().constData());
    // With --patches, what a player with the previous version downloads is
    // the mod's newest patch.
    bool patchReported = false;
    // The report line has the file counts in its middle, which are checked in the dry run test.
    // Here its start and its end are matched, the end being the patch and its 21 bytes.
    for (const QString &line : thirdLines)
        patchReported =
            patchReported ||
            (line.startsWith(QStringLiteral("  changed from ") +
                             torrentOf.value(QStringLiteral("@ace"))) &&
             line.endsWith(QStringLiteral("; a player with the previous version "
                                          "downloads the patch @ace.0.00YA.7z, 21 bytes")));
    QVERIFY2(patchReported, third.shown().constData());
    QVERIFY2(thirdLines.contains(QStringLiteral("@cba_a3  unchanged  ") +
                                 torrentOf.value(QStringLiteral("@cba_a3"))),
             third.shown().constData());
    // The old torrent stays for players still fetching it, and is listed.
    QVERIFY(QFileInfo::exists(torrents + QLatin1Char('/') + torrentOf.value("@ace")));
    QVERIFY2(thirdLines.contains(QStringLiteral("no longer used (left in place): ") +
                                 torrentOf.value(QStringLiteral("@ace"))),
             third.shown().constData());
    // Visits both @ace entries, as a key left old in one repository would split the players of one
    // community between two versions. The new size is 310000 + 120000 = 430000.
    for (const QJsonObject &entry : modEntries(republished))
        if (entry.value(QStringLiteral("name")) == QLatin1String("@ace")) {
            QCOMPARE(entry.value(QStringLiteral("key")).toString(), newAceUrl);
            QCOMPARE(entry.value(QStringLiteral("fileSize")).toVariant().toLongLong(),
                     totalSize(newAceFiles));
        }

    // The player, with the old version's engine files stored, takes the new
    // file from the update URL and updates the mod to the new content.
    tracker.allow(newAceHash);
    // The tracker, the web server and the seeder all get the new version before the player runs.
    // The test does not touch the player's own settings file, so the new key can reach it by the
    // update URL and no other way.
    http.serve(QStringLiteral("/torrents/") + newAceName, newAce);
    // The same mods folder as before, which by now holds the new files of @ace.
    QVERIFY(seeder.seed(newAce, mods));
    http.serve(QStringLiteral("/repositories.json"), contents(file), "application/json");
    const auto secondSync = player.run(sync, sandbox.workDir());
    QVERIFY2(secondSync.exitCode == 0, secondSync.shown().constData());
    QVERIFY(TorrentMaker::sameContent(mods + QStringLiteral("/@ace"),
                                      playerMods + QStringLiteral("/@ace")));
    // The unchanged mod is compared again, since an update of one mod must leave the others as
    // they were.
    QVERIFY(TorrentMaker::sameContent(mods + QStringLiteral("/@CBA_A3"),
                                      playerMods + QStringLiteral("/@CBA_A3")));
    // Two repositories list @ace with the same key, yet the torrent is fetched a single time.
    QCOMPARE(http.requestCount(QStringLiteral("/torrents/") + newAceName), 1);
}

// The rig's opentracker serves only the info-hashes of its whitelist: the one
// --publish writes makes it serve the published torrents to a player.
void TestCliPublish::whitelistLetsTheTrackerServeThePublishedTorrents()
{
    // Unlike the test before, this one makes no call to allow a hash at the tracker. A player that
    // gets its mods here owes it to the whitelist written by --publish.
    TestSupport::Sandbox sandbox;
    TestSupport::Tracker tracker;
    QVERIFY(tracker.isRunning());
    TestSupport::HttpServer http;
    TestSupport::Seeder seeder(QStringLiteral("127.0.0.2"));

    const QString mods = sandbox.makeDir(QStringLiteral("admin/mods"));
    TorrentMaker::writeModFolder(mods, QStringLiteral("@cba_a3"),
                                 {{"addons/cba_main.pbo", 200000}, {"mod.cpp", 300}}, 51);
    TorrentMaker::writeModFolder(mods, QStringLiteral("@ace"), {{"addons/ace_common.pbo", 150000}},
                                 52);
    const QString torrents = sandbox.makeDir(QStringLiteral("admin/torrents"));
    // There is no update URL, so the player works from the file it is given below.
    const QJsonObject original{
        {"repositories",
         QJsonArray{QJsonObject{{"name", "Main"},
                                {"mods", QJsonArray{QJsonObject{{"name", "@cba_a3"}},
                                                    QJsonObject{{"name", "@ace"}}}}}}}};
    const QString file = sandbox.writeFile(QStringLiteral("admin/repositories.json"),
                                           QJsonDocument(original).toJson());
    ProgramCopy admin(sandbox.makeDir(QStringLiteral("admin/program")), kProgramName);
    // --whitelist is given the path of the file the running tracker reads, so publishing writes
    // straight to it.
    const auto run = admin.run({"--publish", file, "--mods", mods, "--torrents", torrents,
                                "--base-url", http.url(QStringLiteral("/torrents")), "--tracker",
                                tracker.announceUrl(), "--whitelist", tracker.whitelistPath()},
                               sandbox.workDir());
    QVERIFY2(run.exitCode == 0, run.shown().constData());
    QVERIFY2(run.outLines().contains(QStringLiteral("Tracker whitelist updated: ") +
                                     tracker.whitelistPath()),
             run.shown().constData());

    // One info-hash a line, of every torrent the file names.
    QStringList hashes;
    // Collects the hashes in the order of the mod entries, which is also the order expected in the
    // whitelist, and serves each torrent under the name its key ends in.
    for (const QJsonObject &entry : modEntries(readJson(file))) {
        const QString name = entry.value(QStringLiteral("key")).toString().section('/', -1);
        const QByteArray bytes = contents(torrents + QLatin1Char('/') + name);
        hashes << TorrentMaker::infoHashV1(bytes);
        http.serve(QStringLiteral("/torrents/") + name, bytes);
    }
    // Compares the whole file, so an extra line, another order or a missing line end at the close
    // fails. For two mods it is the first hash, a line end, the second hash and a line end.
    QCOMPARE(QString::fromLatin1(contents(tracker.whitelistPath())),
             hashes.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    // The file has changed under a running tracker, which is told to read it again before the
    // seeder and the player need it.
    tracker.reload();
    // Seeding starts after the reload, so that the tracker already has the new list when the
    // seeder turns to it.
    for (const QString &name : QDir(torrents).entryList(QDir::Files))
        QVERIFY(seeder.seed(contents(torrents + QLatin1Char('/') + name), mods));

    const QString playerProgram = sandbox.makeDir(QStringLiteral("player"));
    sandbox.writeFile(QStringLiteral("player/settings/repositories.json"), contents(file));
    {
        // As in the test above, the block makes sure that the setting is on disk before the player
        // starts.
        QSettings ini(playerProgram + QStringLiteral("/settings/Quorvel/Quorvel.ini"),
                      QSettings::IniFormat);
        ini.setValue(QStringLiteral("bindAddress"), QStringLiteral("127.0.0.5"));
    }
    ProgramCopy player(playerProgram, kProgramName);
    const QString playerMods = sandbox.makeDir(QStringLiteral("player-mods"));
    const auto sync = player.run({"--sync", playerMods, "--timeout", "240", "--port",
                                  QString::number(TestSupport::freePort())},
                                 sandbox.workDir());
    QVERIFY2(sync.exitCode == 0, sync.shown().constData());
    for (const QString &name : {QStringLiteral("@cba_a3"), QStringLiteral("@ace")})
        QVERIFY2(TorrentMaker::sameContent(mods + QLatin1Char('/') + name,
                                           playerMods + QLatin1Char('/') + name),
                 qPrintable(name));
}

// After a change to a mod, --dry-run leaves every file as it was and
// reports per mod what players get: the files added, changed and removed
// and what a player with the previous version downloads; the normal run
// prints the same report. The checks warn and name their folder.
void TestCliPublish::dryRunReportsChangesAndWritesNothing()
{
    TestSupport::Sandbox sandbox;
    const QString admin = sandbox.makeDir(QStringLiteral("admin"));
    const QString mods = sandbox.makeDir(QStringLiteral("admin/mods"));
    // The add-on has its .bisign beside it, so the first run has nothing to warn about. The three
    // files come to 300000 + 500 + 400 = 300900 bytes, the figure expected in the report.
    TorrentMaker::writeModFolder(mods, QStringLiteral("@ace"),
                                 {{"addons/ace_common.pbo", 300000},
                                  {"addons/ace_common.pbo.ace.bisign", 500},
                                  {"keys/ace.bikey", 400}},
                                 61);
    TorrentMaker::writeModFolder(
        mods, QStringLiteral("@cba_a3"),
        {{"addons/cba_main.pbo", 100000}, {"addons/cba_main.pbo.cba.bisign", 500}}, 62);
    const QString torrents = sandbox.makeDir(QStringLiteral("admin/torrents"));
    const QJsonObject original{
        {"repositories",
         QJsonArray{QJsonObject{{"name", "Main"},
                                {"mods", QJsonArray{QJsonObject{{"name", "@ace"}},
                                                    QJsonObject{{"name", "@cba_a3"}}}}}}}};
    const QString file = sandbox.writeFile(QStringLiteral("admin/repositories.json"),
                                           QJsonDocument(original).toJson());
    // The file does not exist yet; the first run creates it. It lies in the admin folder so that
    // the snapshots below cover it.
    const QString whitelist = admin + QStringLiteral("/whitelist");
    ProgramCopy program(sandbox.programDir(), kProgramName);
    // No server is started for these URLs. Publishing writes them into its files, and this test
    // has no player that would follow them.
    const QStringList publish = {"--publish",   file,
                                 "--mods",      mods,
                                 "--torrents",  torrents,
                                 "--base-url",  "http://127.0.0.1:1/torrents/",
                                 "--tracker",   "http://127.0.0.1:1/announce",
                                 "--whitelist", whitelist};
    const auto first = program.run(publish, sandbox.workDir());
    QVERIFY2(first.exitCode == 0, first.shown().constData());
    QVERIFY2(first.outLines().contains(QStringLiteral("  new: 3 files, 300900 bytes for a player "
                                                      "to download")),
             first.shown().constData());
    // Sets the baseline: warnings found later come from the changes made to the folders, not from
    // the community as it was first set up.
    QVERIFY2(!first.err.contains("Warning"), first.shown().constData());

    // The next version of @ace: its add-on rebuilt, a new unsigned one, the
    // key gone; and a folder nobody listed.
    const QString ace = mods + QStringLiteral("/@ace");
    // ace_common.pbo keeps its size of 300000 bytes and gets other content, so a comparison by
    // size alone would miss it. Its old .bisign stays in place, while ace_medical.pbo gets none
    // and must draw the warning.
    const QList<TorrentMaker::File> next = {{"addons/ace_common.pbo", 300000},
                                            {"addons/ace_medical.pbo", 70000}};
    for (const TorrentMaker::File &changed : next) {
        // The files are overwritten in place, so the rest of the mod stays from the first version.
        // The object closes its file at the end of each pass, which puts the bytes on disk before
        // the program reads them.
        QFile out(ace + QLatin1Char('/') + changed.relativePath);
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(TorrentMaker::fileContent(changed.relativePath, changed.size, 63));
    }
    QVERIFY(QFile::remove(ace + QStringLiteral("/keys/ace.bikey")));
    TorrentMaker::writeModFolder(mods, QStringLiteral("@extra"), {{"mod.cpp", 10}}, 65);

    // Taken after the changes to the mods and before the dry run. It covers the mods, the
    // torrents, the repositories file and the whitelist together.
    const QMap<QString, QByteArray> before = snapshot(admin);
    // The arguments are copied before --dry-run is added, so the list used for the normal run
    // below stays without it.
    const auto dry = program.run(QStringList(publish) << "--dry-run", sandbox.workDir());
    QVERIFY2(dry.exitCode == 0, dry.shown().constData());
    QCOMPARE(snapshot(admin), before);
    const QStringList report = dry.outLines();
    // Covers one line for each kind of change, the two files that would be written and the closing
    // line. Each must match a whole line of the output, down to the sizes and the spaces in front.
    for (const QString &line : {QStringLiteral("    added    addons/ace_medical.pbo (70000 bytes)"),
                                QStringLiteral("    changed  addons/ace_common.pbo"),
                                QStringLiteral("    removed  keys/ace.bikey"),
                                QStringLiteral("Tracker whitelist updated: ") + whitelist +
                                    QStringLiteral(" (dry run: not written)"),
                                QStringLiteral("Repositories file updated: ") + file +
                                    QStringLiteral(" (dry run: not written)"),
                                QStringLiteral("Dry run: nothing was written.")})
        QVERIFY2(report.contains(line), qPrintable(line + "\n" + dry.shown()));
    const QStringList oldAce = QDir(torrents).entryList({QStringLiteral("@ace-*")});
    // One torrent of @ace means that the dry run left none for the new version, and it makes sure
    // that first() below has an entry to return.
    QCOMPARE(oldAce.size(), 1);
    QString summary;
    for (const QString &line : report)
        if (line.startsWith(QStringLiteral("  changed from ") + oldAce.first()))
            summary = line;
    // One file is added (ace_medical.pbo), one changed (ace_common.pbo) and one removed
    // (ace.bikey). The size of the download after these words is left open.
    QVERIFY2(summary.contains(QStringLiteral(": 1 file added, 1 changed, ")),
             qPrintable(dry.shown()));
    QVERIFY2(summary.contains(QStringLiteral("1 removed; a player with the previous version "
                                             "downloads ")),
             qPrintable(dry.shown()));
    QVERIFY2(report.contains(QStringLiteral("@cba_a3  unchanged  ") +
                             QDir(torrents).entryList({QStringLiteral("@cba_a3-*")}).first()),
             qPrintable(dry.shown()));
    // The warnings are looked for on the error output and must name the full path, so that an
    // admin with many mods can find the folder or file meant.
    for (const QString &warning :
         {QStringLiteral("Warning: The folder ") + mods +
              QStringLiteral("/@extra is not listed in the repositories file"),
          QStringLiteral("Warning: ") + ace +
              QStringLiteral("/addons/ace_medical.pbo has no .bisign beside it")})
        QVERIFY2(dry.err.contains(warning.toUtf8()), qPrintable(warning + "\n" + dry.shown()));

    // With --strict the same warnings stop the run.
    const auto strict = program.run(QStringList(publish) << "--strict", sandbox.workDir());
    // The run ends with code 2, and the snapshot must still be the one taken before the dry run,
    // so the warnings stop it before the first write.
    QCOMPARE(strict.exitCode, 2);
    QCOMPARE(snapshot(admin), before);

    // The normal run writes and prints the same report.
    const auto real = program.run(publish, sandbox.workDir());
    QVERIFY2(real.exitCode == 0, real.shown().constData());
    // Compares the lines that describe the files and the change. The lines marked as a dry run are
    // left out, since the normal run words them differently.
    for (const QString &line : report) {
        if (line.startsWith(QLatin1String("    ")) || line.startsWith(QLatin1String("  changed")))
            QVERIFY2(real.outLines().contains(line), qPrintable(line + "\n" + real.shown()));
    }
    // Guards the checks above: if a normal run wrote nothing either, an unchanged snapshot after
    // the dry run would prove nothing.
    QVERIFY(snapshot(admin) != before);
}

// --make-key writes a key file only its owner reads and prints the public
// key; --publish --sign names that key in the file and signs its exact bytes
// beside it, and signs again only when the bytes change.
void TestCliPublish::signedPublishAndKeyFile()
{
    TestSupport::Sandbox sandbox;
    const QString admin = sandbox.makeDir(QStringLiteral("admin"));
    const QString mods = sandbox.makeDir(QStringLiteral("admin/mods"));
    TorrentMaker::writeModFolder(mods, QStringLiteral("@ace"), {{"addons/ace.pbo", 50000}}, 71);
    const QString torrents = sandbox.makeDir(QStringLiteral("admin/torrents"));
    const QString file = sandbox.writeFile(
        QStringLiteral("admin/repositories.json"),
        QJsonDocument(QJsonObject{{"repositories",
                                   QJsonArray{QJsonObject{
                                       {"name", "Main"},
                                       {"mods", QJsonArray{QJsonObject{{"name", "@ace"}}}}}}}})
            .toJson());
    ProgramCopy program(sandbox.programDir(), kProgramName);

    // The key is kept outside the admin folder, so it is not among the files that the snapshots
    // compare.
    const QString keyFile = sandbox.root() + QStringLiteral("/admin.key");
    const auto made = program.run({"--make-key", keyFile}, sandbox.workDir());
    QVERIFY2(made.exitCode == 0, made.shown().constData());
    // Qt reports the rights of the current user in bits of their own besides those of the owner.
    // These are masked out, and what remains must be read and write for the owner, with nothing
    // for the group, for others or for running it.
    QCOMPARE(QFileInfo(keyFile).permissions() & ~(QFileDevice::ReadUser | QFileDevice::WriteUser),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QString keyLine = made.outLines().last();
    QVERIFY2(keyLine.startsWith(QLatin1String("Public key: ")), made.shown().constData());
    // "Public key: " is 12 characters long, so the rest of the line is the key itself. It must
    // parse, which parsePublicKey shows by a result that is not empty.
    const QString publicKey = keyLine.mid(12);
    QVERIFY(!Signature::parsePublicKey(publicKey).isEmpty());
    // The secret key is in the file only: not printed, not logged.
    QString reason;
    const QByteArray secret = Signature::readSecretKeyFile(keyFile, &reason);
    QVERIFY2(!secret.isEmpty(), qPrintable(reason));
    // Ties the two halves together: the public key worked out from the secret in the file must be
    // the one that was printed.
    QCOMPARE(Signature::publicKeyText(Signature::publicKeyOf(secret)), publicKey);
    // The secret is searched for in its base64 form, on both output channels.
    QVERIFY(!made.out.contains(secret.toBase64()) && !made.err.contains(secret.toBase64()));

    const QStringList publish = {"--publish",  file,
                                 "--mods",     mods,
                                 "--torrents", torrents,
                                 "--base-url", "http://127.0.0.1:1/torrents/",
                                 "--tracker",  "http://127.0.0.1:1/announce",
                                 "--sign",     keyFile};
    const auto first = program.run(publish, sandbox.workDir());
    QVERIFY2(first.exitCode == 0, first.shown().constData());
    // The same check for the signing run, which has read the secret key.
    QVERIFY(!first.out.contains(secret.toBase64()) && !first.err.contains(secret.toBase64()));
    const QString sigFile = file + QStringLiteral(".sig");
    // The signature covers the exact bytes of the file, and the key's name is part of them. It
    // therefore has to be in the file before signing, or the check of the signature below would
    // fail.
    QCOMPARE(readJson(file).value(QStringLiteral("publicKey")).toString(), publicKey);
    QVERIFY2(Signature::verify(contents(file), contents(sigFile),
                               Signature::parsePublicKey(publicKey), &reason),
             qPrintable(reason));
    QVERIFY2(first.outLines().contains(QStringLiteral("Signature updated: ") + sigFile +
                                       QStringLiteral("  public key ") + publicKey),
             first.shown().constData());

    // Includes the signature file. A second run on the same content has to report the signature as
    // unchanged and leave each of these files with the same bytes.
    const QMap<QString, QByteArray> site = snapshot(admin);
    const auto again = program.run(publish, sandbox.workDir());
    QVERIFY2(again.exitCode == 0, again.shown().constData());
    QVERIFY2(again.outLines().contains(QStringLiteral("Signature unchanged: ") + sigFile +
                                       QStringLiteral("  public key ") + publicKey),
             again.shown().constData());
    QCOMPARE(snapshot(admin), site);
}

// A mirror, whose file names the admin's key, takes the next published file
// from the update URL only with its signature: with one byte changed on the
// way it keeps its file and logs why; the file as published it takes.
void TestCliPublish::mirrorTakesOnlyTheSignedFile()
{
    TestSupport::Sandbox sandbox;
    TestSupport::HttpServer http;
    const QString mods = sandbox.makeDir(QStringLiteral("admin/mods"));
    TorrentMaker::writeModFolder(mods, QStringLiteral("@ace"), {{"addons/ace.pbo", 50000}}, 81);
    const QString torrents = sandbox.makeDir(QStringLiteral("admin/torrents"));
    const QString url = http.url(QStringLiteral("/repositories.json"));
    // The message is the part that varies, as it gives the file new bytes without touching a mod.
    // The update URL is the one the mirror will ask.
    auto document = [&](const QString &motd) {
        return QJsonDocument(
                   QJsonObject{
                       {"updateUrl", url},
                       {"motd", motd},
                       {"repositories", QJsonArray{QJsonObject{
                                            {"name", "Main"},
                                            {"mods", QJsonArray{QJsonObject{{"name", "@ace"}}}}}}}})
            .toJson();
    };
    const QString file = sandbox.writeFile(QStringLiteral("admin/repositories.json"),
                                           document(QStringLiteral("first")));
    ProgramCopy admin(sandbox.makeDir(QStringLiteral("admin/program")), kProgramName);
    const QString keyFile = sandbox.root() + QStringLiteral("/admin.key");
    QCOMPARE(admin.run({"--make-key", keyFile}, sandbox.workDir()).exitCode, 0);
    const QStringList publish = {"--publish",  file,
                                 "--mods",     mods,
                                 "--torrents", torrents,
                                 "--base-url", http.url(QStringLiteral("/torrents")),
                                 "--tracker",  "http://127.0.0.1:1/announce",
                                 "--sign",     keyFile};
    // Besides the torrents this run writes the public key into the file, and the copy taken below
    // carries it to the mirror.
    const auto first = admin.run(publish, sandbox.workDir());
    QVERIFY2(first.exitCode == 0, first.shown().constData());
    // The version the mirror starts with. It names the admin's key, so the mirror can judge the
    // next version by a key it already has.
    const QByteArray held = contents(file);

    // The next version of the file, published and signed as the admin does.
    QJsonObject next = readJson(file);
    // Starts from the published file, so the mod's key, its size and the public key stay in place
    // and the message is the one field changed by hand.
    next.insert(QStringLiteral("motd"), QStringLiteral("second"));
    FileUtils::writeFile(QJsonDocument(next).toJson(), file + QStringLiteral(".next"));
    // QFile::rename does not replace an existing file, so the old one has to be removed first.
    QVERIFY(QFile::remove(file));
    QVERIFY(QFile::rename(file + QStringLiteral(".next"), file));
    // The mod has not changed, but the file's bytes have, so this run has to sign anew. The
    // signature served further down is the one for these bytes.
    const auto second = admin.run(publish, sandbox.workDir());
    QVERIFY2(second.exitCode == 0, second.shown().constData());
    const QByteArray published = contents(file);
    // The two versions must differ, or the later comparisons could not tell a refused update from
    // one that was taken.
    QVERIFY(published != held);

    const QString programDir = sandbox.makeDir(QStringLiteral("mirror"));
    sandbox.writeFile(QStringLiteral("mirror/settings/repositories.json"), held);
    {
        QSettings ini(programDir + QStringLiteral("/settings/Quorvel/Quorvel.ini"),
                      QSettings::IniFormat);
        ini.setValue(QStringLiteral("bindAddress"), QStringLiteral("127.0.0.5"));
    }
    ProgramCopy mirrorProgram(programDir, kProgramName);
    const QString mirrorDir = sandbox.makeDir(QStringLiteral("mirror-mods"));
    const QString heldPath = programDir + QStringLiteral("/settings/repositories.json");
    // Runs the mirror until a condition holds or a minute has passed, then stops it, and returns
    // whether the condition was met. A mirror keeps running on its own, so waiting for it to
    // finish by itself would not work.
    auto runMirror = [&](const QString &log, const std::function<bool()> &done) {
        TestSupport::ChildProcess mirror;
        ProcessGuard guard{mirror};
        // The error output joins the normal output and both go to the log file, which the
        // condition can read while the mirror is still running.
        mirror.setProcessChannelMode(QProcess::MergedChannels);
        mirror.setStandardOutputFile(log);
        mirror.start(mirrorProgram.path(),
                     {"--mirror", mirrorDir, "--port", QString::number(TestSupport::freePort())});
        if (!mirror.waitForStarted(10000))
            return false;
        // Tests the condition again and again, and returns early once it holds. The result is kept
        // before the process is stopped, so what the mirror does while ending cannot alter it.
        const bool reached = QTest::qWaitFor(done, 60000);
        ::kill(static_cast<pid_t>(mirror.processId()), SIGTERM);
        // The mirror gets up to a minute to end after the signal. Callers look at its files
        // afterwards, when it should no longer be writing to them.
        mirror.waitForFinished(60000);
        return reached;
    };

    // A separate copy, as the untouched bytes are served and compared later on.
    QByteArray tampered = published;
    // Turns "second" into "sEcond". The length stays the same and the text is still valid JSON, so
    // the signature is what is left to tell the two files apart.
    tampered[tampered.indexOf("second") + 1] = 'E';
    http.serve(QStringLiteral("/repositories.json"), tampered, "application/json");
    // The genuine signature for the published bytes, served unchanged in both runs. It does not
    // fit the altered file and does fit the one served afterwards.
    http.serve(QStringLiteral("/repositories.json.sig"), contents(file + QStringLiteral(".sig")),
               "text/plain");
    const QString refusedLog = sandbox.root() + QStringLiteral("/refused.log");
    const QString refusal = QStringLiteral("Repositories file update from ") + url +
                            QStringLiteral(" refused: the signature does not match the file and "
                                           "the key held");
    // The refusal in the log ends the wait, which shows that the mirror really fetched and judged
    // the file. Without that, an unchanged file below could simply mean that it had not asked yet.
    QVERIFY2(runMirror(refusedLog, [&] { return contents(refusedLog).contains(refusal.toUtf8()); }),
             contents(refusedLog).right(4000).constData());
    // Read after the mirror has been stopped: its file must be the first version, byte for byte.
    QCOMPARE(contents(heldPath), held);

    // The same URL now gives the published bytes. The mirror starts again from the settings left
    // by the refused update, so the refusal must not keep it from taking a good file later.
    http.serve(QStringLiteral("/repositories.json"), published, "application/json");
    const QString takenLog = sandbox.root() + QStringLiteral("/taken.log");
    QVERIFY2(runMirror(takenLog, [&] { return contents(heldPath) == published; }),
             contents(takenLog).right(4000).constData());
    // A log of its own for this run keeps the earlier refusal out of this search.
    QVERIFY(!contents(takenLog).contains("refused"));
}

// Placeholders: {mod} a mod folder, {mods} the folder of the mods, {file}
// the repositories file, {broken} a file that is not JSON, {gone} a
// repositories file that lists a mod the mods folder lacks, {torrents} the
// torrents folder, {patches} a patches folder, {out} a .torrent to write,
// {missing} a path that does not exist, {ro} a read-only folder,
// {rofile} a repositories file on a read-only mount.
void TestCliPublish::badInputChangesNothing_data()
{
    // May hold placeholders in braces, which the test replaces with real paths once its sandbox
    // exists. The rows are built before that, so they cannot name the paths themselves.
    QTest::addColumn<QStringList>("arguments");
    // In these rows 1 goes with a command line that is wrong in itself, such as a missing option
    // or a URL of the wrong kind, and 2 with a failure met at the files and folders it names.
    QTest::addColumn<int>("exitCode");
    // A part of the error output, so a row can give the telling words without the whole message.
    // Placeholders are replaced here too.
    QTest::addColumn<QString>("message");
    // The whole normal output, compared exactly. An empty text means that the run must print
    // nothing there, not even progress.
    QTest::addColumn<QString>("output");

    // Lacks --output on purpose: most rows add it, and the row for a missing output uses the list
    // as it is.
    const QStringList make = {"--make-torrent", "{mod}", "--tracker",
                              "http://127.0.0.1:1/announce"};
    // Lacks --base-url in the same way, so that a row can give a bad one or none.
    const QStringList publish = {
        "--publish",  "{file}",     "--mods",    "{mods}",
        "--torrents", "{torrents}", "--tracker", "http://127.0.0.1:1/announce"};
    const QStringList base = {"--base-url", "http://127.0.0.1:1/torrents/"};

    // A URL with a scheme that is not supported. The tracker in the shared list is fine, so this
    // row spells out its arguments.
    QTest::newRow("make: tracker not http(s) or udp")
        << QStringList{"--make-torrent",           "{mod}",    "--tracker",
                       "ftp://127.0.0.1/announce", "--output", "{out}"}
        << 1 << R"(--tracker "ftp://127.0.0.1/announce" is not an http, https or udp URL.)"
        << "";
    // A udp address is good for a tracker but not for a web seed, so the two options need separate
    // checks.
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
    // The folder above the output does not exist either, and the snapshot at the end shows that
    // the program did not create it.
    QTest::newRow("make: output folder missing")
        << make + QStringList{"--output", "{missing}/x.torrent"} << 2 << "does not exist."
        << "";
    // The folder exists and can be read, so this failure comes up at writing, not when the path is
    // looked at.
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
    // --timeout is an option of the sync job. An option that has no effect on the chosen job is
    // refused instead of being ignored.
    QTest::newRow("make: an option of another job")
        << make + QStringList{"--output", "{out}", "--timeout", "5"} << 1
        << "--timeout cannot be used with --make-torrent."
        << "";

    // The torrents folder is on the normal disk and could be written. The final snapshot therefore
    // also shows that no new torrent was left behind when the repositories file could not be
    // saved.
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
    // The file holds the start of a document that breaks off inside its list.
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
    // @ace is there and could be published, but one missing mod stops the whole run. The missing
    // mod is named on the normal output, which is why this row expects some.
    QTest::newRow("publish: a listed mod missing")
        << QStringList{"--publish",  "{gone}",     "--mods",    "{mods}",
                       "--torrents", "{torrents}", "--tracker", "http://127.0.0.1:1/announce"} +
               base
        << 2 << "Nothing written: not below"
        << "@gone  missing\n";
    // {mod} is a real folder, so it is the name alone, @ace, that is refused.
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
    QTest::newRow("make: a file, not a folder")
        << QStringList{"--make-torrent", "{file}", "--tracker", "http://127.0.0.1:1/announce",
                       "--output",       "{out}"}
        << 2 << "repositories.json is a file, not a folder."
        << "";
    // The message has a placeholder as well, so the row checks that the path shown is the one that
    // was given.
    QTest::newRow("publish: --mods a file")
        << QStringList{"--publish",  "{file}",     "--mods",    "{file}",
                       "--torrents", "{torrents}", "--tracker", "http://127.0.0.1:1/announce"} +
               base
        << 2 << "The --mods folder {file} is a file, not a folder."
        << "";
    // The doubled backslash puts a plain \xe9 into the expected message: the byte that cannot be
    // read as text is shown as an escape, so the admin can still find the file.
    QTest::newRow("make: a name that is not UTF-8")
        << QStringList{"--make-torrent", "{badmods}/@ace",
                       "--tracker",      "http://127.0.0.1:1/announce",
                       "--output",       "{out}"}
        << 2 << "The name of {badmods}/@ace/addons/caf\\xe9.pbo is not valid UTF-8"
        << "";
    QTest::newRow("publish: a name that is not UTF-8")
        << QStringList{"--publish",  "{file}",     "--mods",    "{badmods}",
                       "--torrents", "{torrents}", "--tracker", "http://127.0.0.1:1/announce"} +
               base
        << 2 << "The name of {badmods}/@ace/addons/caf\\xe9.pbo is not valid UTF-8"
        << "";
    QTest::newRow("make: a link leading outside")
        << QStringList{"--make-torrent", "{linkmods}/@ace",
                       "--tracker",      "http://127.0.0.1:1/announce",
                       "--output",       "{out}"}
        << 2 << "The link {linkmods}/@ace/link-out leads outside the folder"
        << "";
    QTest::newRow("publish: a link leading outside")
        << QStringList{"--publish",  "{file}",     "--mods",    "{linkmods}",
                       "--torrents", "{torrents}", "--tracker", "http://127.0.0.1:1/announce"} +
               base
        << 2 << "The link {linkmods}/@ace/link-out leads outside the folder"
        << "";
    QTest::newRow("publish: base URL with a query")
        << publish + QStringList{"--base-url", "http://127.0.0.1:1/t?x=1"} << 1
        << R"(--base-url "http://127.0.0.1:1/t?x=1" has a query or a fragment)"
        << "";
    // The same holds for a fragment, since what follows the # would not be part of the path.
    QTest::newRow("publish: base URL with a fragment")
        << publish + QStringList{"--base-url", "http://127.0.0.1:1/t/#top"} << 1
        << R"(--base-url "http://127.0.0.1:1/t/#top" has a query or a fragment)"
        << "";
    // Valid JSON with an update URL but without the list, as opposed to the file that does not
    // parse.
    QTest::newRow("publish: no repositories list")
        << QStringList{"--publish",  "{norepos}",  "--mods",    "{mods}",
                       "--torrents", "{torrents}", "--tracker", "http://127.0.0.1:1/announce"} +
               base
        << 2 << R"(has no "repositories" list)"
        << "";
    // The only add-on has no .bisign: a warning, which --strict makes an error.
    QTest::newRow("publish: --strict with a warning")
        << publish + base + QStringList{"--strict"} << 2
        << "Error: {mods}/@ace/addons/ace.pbo has no .bisign beside it"
        << "";
    // 48 lies within the range but is not a power of two; the next piece size row has the opposite
    // case.
    QTest::newRow("make: piece size not a power of two")
        << make + QStringList{"--output", "{out}", "--piece-size", "48"} << 1
        << R"(--piece-size needs a power of two from 16 to 16384 (KiB), not "48".)"
        << "";
    // 8 is a power of two but below the smallest size allowed, 16.
    QTest::newRow("publish: piece size too small")
        << publish + base + QStringList{"--piece-size", "8"} << 1
        << "--piece-size needs a power of two"
        << "";
    QTest::newRow("publish: whitelist folder missing")
        << publish + base + QStringList{"--whitelist", "{missing}/whitelist"} << 2
        << "does not exist."
        << "";
    QTest::newRow("publish: signing key missing")
        << publish + base + QStringList{"--sign", "{missing}"} << 2 << "Cannot sign with"
        << "";
    // Uses the repositories file as the key: it can be read, but its content is not that of a key
    // file.
    QTest::newRow("publish: signing key not a key")
        << publish + base + QStringList{"--sign", "{file}"} << 2
        << "not a Quorvel key file (made with --make-key)"
        << "";
    // Replacing a key would lose the old one for good, so an existing file is refused whatever it
    // holds. The snapshot confirms that its bytes are still there.
    QTest::newRow("make-key: over an existing file")
        << QStringList{"--make-key", "{file}"} << 2
        << "exists already; a new key is not written over it."
        << "";
    QTest::newRow("make-key: with an option of another job")
        << QStringList{"--make-key", "{out}", "--mods", "{mods}"} << 1
        << "--mods cannot be used with --make-key."
        << "";
    // The file can be read and its mod is present, so the run gets as far as writing. The torrents
    // folder can be written, and the snapshot shows that it is still empty afterwards.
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
    // 50000 bytes make four pieces of 16384 bytes: three full ones are 49152 bytes, and the last
    // holds the other 848. The row with the full disk expects this count in its progress lines.
    const QString mod =
        TorrentMaker::writeModFolder(mods, QStringLiteral("@ace"), {{"addons/ace.pbo", 50000}}, 41);
    const QByteArray document =
        QJsonDocument(QJsonObject{{"repositories",
                                   QJsonArray{QJsonObject{
                                       {"name", "Main"},
                                       {"mods", QJsonArray{QJsonObject{{"name", "@ace"}}}}}}}})
            .toJson();
    // Lists @ace, which exists, before @gone, which does not, so the run meets a good mod first.
    const QByteArray gone =
        QJsonDocument(QJsonObject{{"repositories",
                                   QJsonArray{QJsonObject{
                                       {"name", "Main"},
                                       {"mods", QJsonArray{QJsonObject{{"name", "@ace"}},
                                                           QJsonObject{{"name", "@gone"}}}}}}}})
            .toJson();
    // The braces are part of the keys, so "{mod}" does not match inside "{mods}", nor "{ro}"
    // inside "{rofile}". Besides those described above there are {full} and {fullfile} on a small
    // disk without room, {norepos} without a list, and {badmods} and {linkmods} with a file name
    // or a link that is refused. Entries with a bare path are created further down, or not at all.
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
        {"{norepos}", sandbox.writeFile(QStringLiteral("admin/norepos.json"),
                                        R"({"updateUrl": "http://127.0.0.1:1/r.json"})")},
        {"{badmods}", admin + QStringLiteral("/badmods")},
        {"{linkmods}", admin + QStringLiteral("/linkmods")},
    };
    // A mod with a file whose name is not UTF-8, written through the raw
    // name; and one with a link to a file outside the mods.
    if (arguments.join(' ').contains(QLatin1String("{badmods}"))) {
        // Also creates the addons folder that the file below is put into, so it has to come first.
        TorrentMaker::writeModFolder(places.value("{badmods}"), QStringLiteral("@ace"),
                                     {{"addons/ace.pbo", 50000}}, 41);
        // The byte 0xE9 would have to start a sequence of three in UTF-8, and a dot follows it
        // here, so the name is not valid. It is joined as raw bytes because a QString holds text,
        // not such a byte. The dot also ends the escape in the literal, as it is not a hexadecimal
        // digit.
        const QByteArray raw =
            QFile::encodeName(places.value("{badmods}")) + "/@ace/addons/caf\xe9.pbo";
        FILE *file = std::fopen(raw.constData(), "w");
        QVERIFY(file);
        std::fputs("cafe!", file);
        std::fclose(file);
    }
    if (arguments.join(' ').contains(QLatin1String("{linkmods}"))) {
        TorrentMaker::writeModFolder(places.value("{linkmods}"), QStringLiteral("@ace"),
                                     {{"addons/ace.pbo", 50000}}, 41);
        // The target lies in a folder beside the admin folder, outside the mod. Following the link
        // would put the content of a foreign file into a torrent for everyone.
        QVERIFY(QFile::link(sandbox.writeFile(QStringLiteral("outside/passwd"), "root:x:0:0"),
                            places.value("{linkmods}") + QStringLiteral("/@ace/link-out")));
    }
    // Declared after the sandbox, so it is destroyed before the sandbox that has the mount inside
    // it. It stays empty in the rows that do not use it.
    std::unique_ptr<TestSupport::ReadOnlyMount> readOnly;
    // The missing closing brace is intended: "{ro" finds both {ro} and {rofile}. These checks have
    // to come before the placeholders are replaced, as there is nothing left to find afterwards.
    if (arguments.join(' ').contains(QLatin1String("{ro"))) {
        // The file is handed over with the mount, since nothing could be written there later.
        readOnly = std::make_unique<TestSupport::ReadOnlyMount>(
            places.value("{ro}"), QMap<QString, QByteArray>{{"repositories.json", document}});
        // Where the system does not allow the mount, this row is skipped with the reason. The rows
        // that need no mount still run.
        if (!readOnly->mounted())
            QSKIP(qPrintable(readOnly->error()));
    }
    std::unique_ptr<TestSupport::TmpfsMount> full;
    if (arguments.join(' ').contains(QLatin1String("{full"))) {
        // 64 KiB is enough for the two small files below and less than the filler wants.
        full = std::make_unique<TestSupport::TmpfsMount>(places.value("{full}"), 64 * 1024);
        if (!full->mounted())
            QSKIP(qPrintable(full->error()));
        // Both files must be written while there is still room. They are the content that a failed
        // write has to leave as it was.
        QVERIFY(FileUtils::writeFile(document, places.value("{fullfile}")));
        QVERIFY(FileUtils::writeFile("old", places.value("{full}") + QStringLiteral("/x.torrent")));
        QFile filler(places.value("{full}") + QStringLiteral("/filler"));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        // Asks for 128 KiB on a disk of 64 KiB, so the write is expected to stop when the space
        // runs out and its result is not checked. The object closes its file at the end of this
        // block, before the program runs.
        filler.write(QByteArray(128 * 1024, 'f'));
    }
    // An argument may have a placeholder with more text behind it, such as "{missing}/x.torrent",
    // so the replacement works inside the text and not on whole arguments.
    for (QString &argument : arguments)
        for (auto it = places.cbegin(); it != places.cend(); ++it)
            argument.replace(it.key(), it.value());
    // Messages that name a path get the same replacement, so the expected text holds the real
    // paths of this run.
    for (auto it = places.cbegin(); it != places.cend(); ++it)
        message.replace(it.key(), it.value());

    // Taken after the setup is complete and right before the run. The mounts are inside the admin
    // folder too, so their files are compared along with the rest.
    const QMap<QString, QByteArray> before = snapshot(admin);
    ProgramCopy program(sandbox.programDir(), kProgramName);
    const auto run = program.run(arguments, sandbox.workDir());
    QVERIFY2(run.exitCode == exitCode, run.shown().constData());
    QVERIFY2(run.err.contains(message), run.shown().constData());
    // Progress is printed in steps of ten per cent, rounded down: one of four pieces is 25 and
    // shows as 20%, three of four are 75 and show as 70%.
    QCOMPARE(run.out, output);
    // Fails if the run altered, removed or added a file, so it also catches a half-written {out}
    // or a temporary file left beside its target.
    QCOMPARE(snapshot(admin), before);
}

// Gives the tests a core application without a display, which is enough for processes, sockets and
// the waiting done with the event loop. The moc file is included after it because the class with
// Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestCliPublish)
#include "tst_cli_publish.moc"
