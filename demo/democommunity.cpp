/*
 * Sets up a whole mod community on the local machine and checks that a player's window brings its
 * mods up to date from a mirror. prepare() comes first: it makes the folder, starts the tracker
 * and the web server, installs two copies of the program, and generates and publishes the mods.
 * The mirror is started and awaited next, then the window, and stop() ends both. The list mods_
 * ties the steps together: generation fills it, publishing adds addresses and info hashes, and the
 * waits go through it. A failing step leaves its message in error_ and returns false.
 */
#include "democommunity.h"

#include <csignal>

#include <sys/types.h>

#include <libtorrent/bdecode.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTcpSocket>
#include <QThread>

#include "httpserver.h"
#include "sandbox.h"
#include "torrentmaker.h"
#include "tracker.h"

using TestSupport::TorrentMaker;

const QString DemoCommunity::kMirrorName = QStringLiteral("Quorvel-demo-mirror");
// Written into every demo folder by makeFolder(), which clears a folder with content only if it
// finds this file. Under another name, folders left by earlier runs would no longer be recognised.
const QString DemoCommunity::kMarkerFile = QStringLiteral(".quorvel-demo");

namespace {

const QString kMainRepository = QStringLiteral("Quorvel Demo Main");
const QString kTrainingRepository = QStringLiteral("Quorvel Demo Training");
const QString kSharedMod = QStringLiteral("@demo_shared");
const QString kOptionalMod = QStringLiteral("@demo_optional");
const QString kUserconfigMod = QStringLiteral("@demo_userconfig");
const QString kPatchesFolder = QStringLiteral("quorvel_patches");
// The mirror gets a loopback address of its own: libtorrent keeps one peer
// per IP address, so a mirror and a window both on 127.0.0.1 might never
// connect.
const QString kMirrorAddress = QStringLiteral("127.0.0.2");
// How long a process may take to end after SIGTERM before stopProcess() kills it.
constexpr int kStopWaitMs = 60000;
// The pause between two passes of the loops that wait for the mirror, the files and the log.
constexpr int kPollMs = 500;

// One number for each mod. Both versions of the shared mod are written with the same one.
constexpr quint32 kSeedShared = 11;
constexpr quint32 kSeedOptional = 12;
constexpr quint32 kSeedUserconfig = 13;

// The published (newer) version of the shared mod. The player starts with
// the older one, so the window has a patch to apply.
const QList<TorrentMaker::File> &sharedFiles()
{
    // The add-on grows from 11 to 12 MiB against the older list, and the vehicles file is new. The
    // four sizes add up to 13300698 bytes.
    static const QList<TorrentMaker::File> files = {
        {QStringLiteral("addons/demo_shared.pbo"), 12 * 1024 * 1024},
        {QStringLiteral("addons/demo_shared.pbo.demo.bisign"), 574},
        {QStringLiteral("addons/demo_shared_vehicles.pbo"), 700 * 1024},
        {QStringLiteral("mod.cpp"), 412}};
    return files;
}

// The older version: a shorter main add-on, no vehicles yet, and a file the
// newer version dropped (the window removes it once the mod is complete).
const QList<TorrentMaker::File> &sharedFilesBefore()
{
    // The main add-on and the legacy file differ from the published list; the names and sizes of
    // the signature and of mod.cpp are the same in both.
    static const QList<TorrentMaker::File> files = {
        {QStringLiteral("addons/demo_shared.pbo"), 11 * 1024 * 1024},
        {QStringLiteral("addons/demo_shared.pbo.demo.bisign"), 574},
        {QStringLiteral("addons/demo_shared_legacy.pbo"), 96 * 1024},
        {QStringLiteral("mod.cpp"), 412}};
    return files;
}

// A file that is missing or cannot be opened makes this false, which waitUntilComplete() takes as
// "not there yet". Sizes are compared first, so files of different length are never read.
bool sameFile(const QString &a, const QString &b)
{
    QFile fa(a);
    QFile fb(b);
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly))
        return false;
    return fa.size() == fb.size() && fa.readAll() == fb.readAll();
}

// Creates the parent folders as needed and replaces an existing file. The flush is part of the
// result because a full disk may show only when the buffered bytes are really written.
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size() && file.flush();
}

// The INI store the program reads: settings/Quorvel/Quorvel.ini in its
// program folder.
QString iniFile(const QString &programDir)
{
    return programDir + QStringLiteral("/settings/Quorvel/Quorvel.ini");
}

// A mod's tick inside one repository: the mod name, then the repository
// name with "/| " replaced, then "ticked".
QString modTickKey(const QString &mod, QString repository)
{
    // For @demo_optional in "Quorvel Demo Training" the key is "@demo_optional/Quorvel Demo
    // Trainingticked", with nothing between the name and "ticked". The repository is passed by
    // value because it is changed here.
    repository.replace(QStringLiteral("/| "), QStringLiteral("_"));
    return mod + QLatin1Char('/') + repository + QStringLiteral("ticked");
}

} // namespace

// Both paths are made absolute at once, because the child processes run in working directories of
// their own, where a relative path would point elsewhere.
DemoCommunity::DemoCommunity(const QString &executable, const QString &folder,
                             const QString &windowName)
    : executable_(QFileInfo(executable).absoluteFilePath()),
      folder_(QDir::cleanPath(QFileInfo(folder).absoluteFilePath())), windowName_(windowName)
{
}

// Ends whatever still runs before the process members are destroyed. The result is dropped here,
// so a caller who wants to know about a failed stop calls stop() first.
DemoCommunity::~DemoCommunity()
{
    stop();
}

// 0 before prepare() has created the tracker and again after stop() has removed it.
quint16 DemoCommunity::trackerPort() const
{
    return tracker_ ? tracker_->port() : 0;
}

// This one path serves twice: writeRepositoriesFile() puts the admin's version here, --publish is
// run on it, and publishCommunity() then reads the completed version back.
QString DemoCommunity::repositoriesFile() const
{
    return folder_ + QStringLiteral("/repositories.json");
}

// The published state of every mod. The mirror seeds from here, and waitUntilComplete() compares
// the player's mods with it.
QString DemoCommunity::mirrorModsDir() const
{
    return folder_ + QStringLiteral("/mirror/mods");
}

QString DemoCommunity::playerProgramDir() const
{
    return folder_ + QStringLiteral("/player");
}

QString DemoCommunity::playerModsDir() const
{
    return folder_ + QStringLiteral("/player/mods");
}

// The window's arma3Dir setting points here, and waitUntilComplete() looks for the installed
// userconfig files below it.
QString DemoCommunity::gameDir() const
{
    return folder_ + QStringLiteral("/player/game");
}

// The log that waitUntilReady() searches for completed mods. What the window prints is kept apart,
// in window-output.log beside it.
QString DemoCommunity::windowLog() const
{
    return playerProgramDir() + QStringLiteral("/quorvel.log");
}

QString DemoCommunity::mirrorLog() const
{
    return folder_ + QStringLiteral("/mirror/mirror.log");
}

// Always returns false, so that a step can store its message and give up in one return statement.
// A later failure replaces the message of an earlier one.
bool DemoCommunity::fail(const QString &message)
{
    error_ = message;
    return false;
}

bool DemoCommunity::prepare()
{
    // Checked before the folder is touched, so a wrong path to the executable leaves the last demo
    // as it was.
    if (!QFileInfo(executable_).isExecutable())
        return fail(QStringLiteral("No Quorvel executable at ") + executable_);
    if (!makeFolder())
        return false;

    // The tracker and the web server start before anything is published, because their addresses,
    // ports included, are handed to the --publish job.
    tracker_ = std::make_unique<TestSupport::Tracker>();
    if (!tracker_->isRunning())
        return fail(QStringLiteral("The tracker (opentracker) did not start."));
    http_ = std::make_unique<TestSupport::HttpServer>();
    if (http_->port() == 0)
        return fail(QStringLiteral("The web server did not start."));
    // The ports are only picked here; the mirror and the window take them much later. Two separate
    // picks may give the same number, hence the comparison.
    mirrorPort_ = TestSupport::freePort();
    windowPort_ = TestSupport::freePort();
    if (mirrorPort_ == 0 || windowPort_ == 0 || mirrorPort_ == windowPort_)
        return fail(QStringLiteral("No free ports."));

    // The community is made with the program's own jobs, as an admin makes
    // one: patch generation, then --publish for the torrents and the
    // repositories file.
    return installProgram(folder_ + QStringLiteral("/mirror"), kMirrorName, &mirrorProgram_) &&
           installProgram(playerProgramDir(), windowName_, &windowProgram_) &&
           writeMirrorSettings() && generateMods() && writeRepositoriesFile() &&
           publishCommunity() && writePlayerSettings();
}

// Leaves a fresh folder that holds the marker and the subfolders, or fails without removing
// anything when a folder with content has no marker.
bool DemoCommunity::makeFolder()
{
    QDir dir(folder_);
    if (dir.exists()) {
        // Hidden entries count too, so a folder that holds nothing but dot files is not taken for
        // an empty one.
        const bool empty =
            dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty();
        // Only a folder an earlier demo made is cleared; anything else might
        // be someone's files.
        if (!empty && !QFileInfo::exists(folder_ + QLatin1Char('/') + kMarkerFile))
            return fail(QStringLiteral("The folder ") + folder_ +
                        QStringLiteral(" exists and was not made by the demo; it is left "
                                       "alone. Remove it or choose another folder."));
        if (!dir.removeRecursively())
            return fail(QStringLiteral("Cannot clear the demo folder ") + folder_);
    }
    // The marker is the first thing written. A run that breaks off later therefore still leaves a
    // folder that the next run may clear.
    if (!QDir().mkpath(folder_) ||
        !writeBytes(folder_ + QLatin1Char('/') + kMarkerFile,
                    "Made by the Quorvel demo; removed when the demo starts again.\n"))
        return fail(QStringLiteral("Cannot create the demo folder ") + folder_);
    for (const char *sub : {"mirror/mods", "mirror/game", "player/mods", "player/game",
                            "player/teamspeak", "player/steam", "generated"})
        QDir().mkpath(folder_ + QLatin1Char('/') + QLatin1String(sub));
    return true;
}

// Writes the published mods for the mirror, makes the patch between the two versions of the shared
// mod with the program itself, and gives the player the older version. It needs the mirror's copy
// of the program, so installProgram() has to come before it.
bool DemoCommunity::generateMods()
{
    const QString mods = mirrorModsDir();
    const QString older = folder_ + QStringLiteral("/generated/before");

    // Only the name, the repositories and the optional flag are set here. The torrent address, the
    // size and the info hash stay open until publishCommunity() reads them from the published
    // file.
    Mod shared;
    shared.name = kSharedMod;
    shared.repositories = QStringList{kMainRepository, kTrainingRepository};
    const QString sharedNew =
        TorrentMaker::writeModFolder(mods, kSharedMod, sharedFiles(), kSeedShared);
    // The older version lies below generated/before and so outside the folder that is published
    // and seeded. Its folder carries the same mod name as the new one.
    const QString sharedOld =
        TorrentMaker::writeModFolder(older, kSharedMod, sharedFilesBefore(), kSeedShared);

    Mod optional;
    optional.name = kOptionalMod;
    optional.repositories = QStringList{kTrainingRepository};
    // writePlayerSettings() ticks every optional mod for the player. Without the tick the window
    // would have no order to fetch it, while waitUntilComplete() expects every mod.
    optional.optional = true;
    const QString optionalDir = TorrentMaker::writeModFolder(
        mods, kOptionalMod,
        {{QStringLiteral("addons/demo_optional_terrain.pbo"), 5 * 1024 * 1024},
         {QStringLiteral("addons/demo_optional_terrain.pbo.demo.bisign"), 574},
         {QStringLiteral("mod.cpp"), 380}},
        kSeedOptional);

    // Carries a file below userconfig/, which has to arrive twice: in the player's mods folder
    // and, installed, in the game folder.
    Mod userconfig;
    userconfig.name = kUserconfigMod;
    userconfig.repositories = QStringList{kMainRepository};
    const QString userconfigDir = TorrentMaker::writeModFolder(
        mods, kUserconfigMod,
        {{QStringLiteral("addons/demo_userconfig.pbo"), 2 * 1024 * 1024},
         {QStringLiteral("userconfig/demo_userconfig/demo_settings.hpp"), 1800},
         {QStringLiteral("mod.cpp"), 300}},
        kSeedUserconfig);

    // An empty path is how a folder that could not be written shows.
    if (sharedNew.isEmpty() || sharedOld.isEmpty() || optionalDir.isEmpty() ||
        userconfigDir.isEmpty())
        return fail(QStringLiteral("Cannot write the demo mods below ") + folder_);

    // The patch that takes the older shared mod to the published one, in
    // the patches folder the mirror seeds.
    const QString patches = mods + QLatin1Char('/') + kPatchesFolder;
    QDir().mkpath(patches);
    if (!runJob({QStringLiteral("--old-path"), sharedOld, QStringLiteral("--new-path"), sharedNew,
                 QStringLiteral("--output-path"), patches},
                QStringLiteral("Making the patch archive of ") + kSharedMod +
                    QStringLiteral(" (7za and xdelta3 are needed)")))
        return false;
    // Exit code 0 alone does not prove that there is a patch, so the folder is searched for an
    // archive as well.
    if (QDir(patches).entryList({QStringLiteral("*.7z")}, QDir::Files).isEmpty())
        return fail(QStringLiteral("No patch archive in ") + patches);

    mods_ = {shared, optional, userconfig};

    // The player had the older version of the shared mod.
    const QString playerShared =
        TorrentMaker::writeModFolder(playerModsDir(), kSharedMod, sharedFilesBefore(), kSeedShared);
    if (playerShared.isEmpty())
        return fail(QStringLiteral("Cannot write the player's mods."));
    return true;
}

// Runs the mirror's copy of the program to its end and takes only a normal exit with code 0 as
// success. The call blocks for up to five minutes.
bool DemoCommunity::runJob(const QStringList &arguments, const QString &what)
{
    QProcess job;
    job.setWorkingDirectory(folder_ + QStringLiteral("/mirror"));
    job.start(mirrorProgram_, arguments);
    // False both when the time runs out and when the program could not be started at all. The
    // output is read after that in either case, for the message.
    const bool finished = job.waitForFinished(300000);
    const QString output = QString::fromUtf8(job.readAllStandardOutput());
    const QString errors = QString::fromUtf8(job.readAllStandardError());
    // Standard output goes into the message whole, the error output only with its last 3000
    // characters, where the cause of a failure tends to be.
    if (!finished || job.exitStatus() != QProcess::NormalExit || job.exitCode() != 0)
        return fail(what + QStringLiteral(" failed (exit code %1):\n").arg(job.exitCode()) +
                    output + errors.right(3000));
    // The output of successful jobs is collected one after the other: first that of the patch job,
    // then that of --publish.
    jobOutput_ += output;
    return true;
}

// Turns the handwritten repositories file into a working community: --publish makes the torrents,
// the web server and the tracker learn of each one, and both programs get the finished file. It
// relies on mods_ and on the file from writeRepositoriesFile().
bool DemoCommunity::publishCommunity()
{
    const QString torrents = folder_ + QStringLiteral("/torrents");
    QDir().mkpath(torrents);
    if (!runJob({QStringLiteral("--publish"), repositoriesFile(), QStringLiteral("--mods"),
                 mirrorModsDir(), QStringLiteral("--torrents"), torrents,
                 QStringLiteral("--base-url"), http_->url(QStringLiteral("/mods")),
                 QStringLiteral("--tracker"), tracker_->announceUrl(), QStringLiteral("--patches"),
                 mirrorModsDir() + QLatin1Char('/') + kPatchesFolder},
                QStringLiteral("Publishing the demo community")))
        return false;

    // The web server serves the torrents folder; the tracker knows each
    // torrent the repositories file names.
    const QByteArray published = [this] {
        // A file that cannot be read gives empty bytes and so an empty JSON object, in which every
        // lookup below finds an empty value.
        QFile file(repositoriesFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    const QJsonObject document = QJsonDocument::fromJson(published).object();
    // Makes one torrent available and hands back its info hash through the pointer. The file is
    // looked up by the last part of its address: one that ends in /mods/x.torrent is read from
    // torrents/x.torrent and served as /mods/x.torrent.
    auto serve = [this, &torrents](const QString &url, QString *infoHash) {
        const QString name = url.section(QLatin1Char('/'), -1);
        QFile file(torrents + QLatin1Char('/') + name);
        const QByteArray torrent = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        *infoHash = TorrentMaker::infoHashV1(torrent);
        // Without an info hash there is no usable torrent, so neither the tracker nor the web
        // server hears of it.
        if (infoHash->isEmpty())
            return false;
        tracker_->allow(*infoHash);
        http_->serve(QStringLiteral("/mods/") + name, torrent);
        return true;
    };
    patchesUrl_ = document.value(QStringLiteral("deltaUpdates")).toString();
    if (!serve(patchesUrl_, &patchesInfoHash_))
        return fail(QStringLiteral("No patches torrent at ") + patchesUrl_);
    // The mods are matched by name across all repositories. @demo_shared is listed in both, so its
    // address and size are set twice and the later entry stays.
    for (Mod &mod : mods_) {
        for (const QJsonValue &repository :
             document.value(QStringLiteral("repositories")).toArray())
            for (const QJsonValue &value :
                 repository.toObject().value(QStringLiteral("mods")).toArray()) {
                const QJsonObject entry = value.toObject();
                if (entry.value(QStringLiteral("name")).toString() != mod.name)
                    continue;
                mod.torrentUrl = entry.value(QStringLiteral("key")).toString();
                // The detour through a variant gives a 64-bit number; toInt() on the JSON value
                // would give 0 for a size beyond the range of int.
                mod.size = entry.value(QStringLiteral("fileSize")).toVariant().toLongLong();
            }
        if (mod.torrentUrl.isEmpty() || !serve(mod.torrentUrl, &mod.infoHash))
            return fail(QStringLiteral("The published repositories file has no torrent for ") +
                        mod.name);
    }
    // The mirror and the player get the very bytes that were published, so both work from the same
    // keys and torrents.
    if (!writeBytes(folder_ + QStringLiteral("/mirror/settings/repositories.json"), published) ||
        !writeBytes(playerProgramDir() + QStringLiteral("/settings/repositories.json"), published))
        return fail(QStringLiteral("Cannot write the repositories file."));
    return true;
}

// Has to run after generateMods(), which fills mods_, and before publishCommunity(), which passes
// this file to --publish.
bool DemoCommunity::writeRepositoriesFile()
{
    // What an admin writes by hand: the servers and which mods they need.
    // Keys, sizes and the patches torrent are --publish's part.
    QJsonArray repositories;
    const QList<QPair<QString, int>> servers = {{kMainRepository, 2302},
                                                {kTrainingRepository, 2402}};
    for (const auto &server : servers) {
        QJsonArray mods;
        for (const Mod &mod : qAsConst(mods_)) {
            // The main server ends up with @demo_shared and @demo_userconfig, the training server
            // with @demo_shared and @demo_optional.
            if (!mod.repositories.contains(server.first))
                continue;
            mods.append(QJsonObject{{QStringLiteral("name"), mod.name},
                                    {QStringLiteral("optional"), mod.optional}});
        }
        repositories.append(
            QJsonObject{{QStringLiteral("name"), server.first},
                        {QStringLiteral("serverAddress"), QStringLiteral("127.0.0.1")},
                        {QStringLiteral("serverPort"), server.second},
                        {QStringLiteral("password"), QString()},
                        {QStringLiteral("battlEyeEnabled"), true},
                        {QStringLiteral("mods"), mods}});
    }
    const QJsonObject document{{QStringLiteral("repositories"), repositories}};
    if (!writeBytes(repositoriesFile(), QJsonDocument(document).toJson()))
        return fail(QStringLiteral("Cannot write the repositories file."));
    return true;
}

// Sets the path only when the copy is complete and executable; after a failure the caller's
// variable is unchanged.
bool DemoCommunity::installProgram(const QString &programDir, const QString &name, QString *path)
{
    // A copy, not a link: the program folder is taken from the real
    // executable's place.
    QDir().mkpath(programDir + QStringLiteral("/settings"));
    const QString target = programDir + QLatin1Char('/') + name;
    // QFile::copy() does not overwrite, so a file that already has this name must go first.
    QFile::remove(target);
    if (!QFile::copy(executable_, target) ||
        !QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                           QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                           QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                           QFileDevice::ExeOther))
        return fail(QStringLiteral("Cannot copy ") + executable_ + QStringLiteral(" to ") + target);
    *path = target;
    return true;
}

bool DemoCommunity::writeMirrorSettings()
{
    const QString programDir = folder_ + QStringLiteral("/mirror");
    const QString game = programDir + QStringLiteral("/game");
    // QSettings works on the INI file inside the program folder, so the user's own settings are
    // not touched.
    QSettings ini(iniFile(programDir), QSettings::IniFormat);
    ini.setValue(QStringLiteral("bindAddress"), kMirrorAddress);
    // Keeps the add-on installation of the mirror inside the demo folder.
    ini.setValue(QStringLiteral("arma3Dir"), game);
    ini.setValue(QStringLiteral("teamSpeak3Path"), game);
    ini.setValue(QStringLiteral("steamPath"), game);
    // Writes the file now and not at destruction, because status() can report a failed write only
    // after the attempt.
    ini.sync();
    return ini.status() == QSettings::NoError
               ? true
               : fail(QStringLiteral("Cannot write ") + iniFile(programDir));
}

// Prepares the player so that the window can start fetching without a click: folders, port,
// patching and ticks are all set beforehand. It reads mods_ for the optional mods.
bool DemoCommunity::writePlayerSettings()
{
    const QString programDir = playerProgramDir();
    QSettings ini(iniFile(programDir), QSettings::IniFormat);
    ini.setValue(QStringLiteral("modDownloadPath"), playerModsDir());
    ini.setValue(QStringLiteral("port"), QString::number(windowPort_));
    ini.setValue(QStringLiteral("portEnabled"), true);
    ini.setValue(QStringLiteral("deltaPatchingEnabled"), true);
    ini.setValue(QStringLiteral("arma3Dir"), gameDir());
    ini.setValue(QStringLiteral("teamSpeak3Path"), programDir + QStringLiteral("/teamspeak"));
    ini.setValue(QStringLiteral("steamPath"), programDir + QStringLiteral("/steam"));
    // Both repositories are ticked, since each has a mod that the other lacks.
    for (const QString &repository : {kMainRepository, kTrainingRepository})
        ini.setValue(repository + QStringLiteral("/checked"), true);
    // An optional mod has a tick for every repository that lists it. Here that makes one key, for
    // @demo_optional in the training repository.
    for (const Mod &mod : qAsConst(mods_))
        if (mod.optional)
            for (const QString &repository : mod.repositories)
                ini.setValue(modTickKey(mod.name, repository), true);
    ini.sync();
    return ini.status() == QSettings::NoError
               ? true
               : fail(QStringLiteral("Cannot write ") + iniFile(programDir));
}

// Needs prepare() to have installed the mirror and picked its port. It returns as soon as the
// process runs; whether it seeds is for waitForMirror() to find out.
bool DemoCommunity::startMirror()
{
    mirror_.setWorkingDirectory(folder_ + QStringLiteral("/mirror"));
    mirror_.setProcessChannelMode(QProcess::MergedChannels);
    // Goes to a file so that tail() can quote it in a message, even after the mirror has ended.
    mirror_.setStandardOutputFile(mirrorLog());
    mirror_.start(mirrorProgram_, {QStringLiteral("--mirror"), mirrorModsDir(),
                                   QStringLiteral("--port"), QString::number(mirrorPort_)});
    if (!mirror_.waitForStarted(10000))
        return fail(QStringLiteral("The mirror did not start: ") + mirror_.errorString());
    // Kept because QProcess reports 0 once the process has ended. In stop() a value other than 0
    // tells that the mirror was started at all.
    mirrorPid_ = mirror_.processId();
    return true;
}

// Returns once the tracker has counted at least one seeder for every torrent, so that a window
// started afterwards finds a source for each. It polls one torrent after the other, which blocks
// the calling thread.
bool DemoCommunity::waitForMirror(int timeoutMs)
{
    // Four torrents are awaited: the patches folder and the three mods.
    QStringList hashes = {patchesInfoHash_};
    for (const Mod &mod : qAsConst(mods_))
        hashes.append(mod.infoHash);
    QElapsedTimer timer;
    timer.start();
    while (!hashes.isEmpty()) {
        if (!mirrorRunning())
            return fail(
                QStringLiteral("The mirror stopped (exit code %1):\n").arg(mirror_.exitCode()) +
                tail(mirrorLog()));
        // A torrent leaves the list as soon as it has a seeder and is not asked about again.
        // erase() already returns the next position. The -1 of a tracker that gave no usable
        // answer counts as not yet seeded.
        for (auto it = hashes.begin(); it != hashes.end();)
            it = seeders(*it) > 0 ? hashes.erase(it) : it + 1;
        if (hashes.isEmpty())
            break;
        // Tested after a full pass, so each torrent is asked about at least once even with a
        // timeout of 0.
        if (timer.elapsed() > timeoutMs) {
            QStringList counts;
            for (const QString &hash : qAsConst(hashes))
                counts.append(hash + QStringLiteral(": %1 seeders").arg(seeders(hash)));
            return fail(QStringLiteral("The tracker does not count the mirror as a seeder of ") +
                        counts.join(QStringLiteral(", ")) + QStringLiteral(". Its log:\n") +
                        tail(mirrorLog()));
        }
        // QProcess learns through the event loop that its process has ended. Without this call
        // mirrorRunning() would go on saying yes.
        QCoreApplication::processEvents();
        QThread::msleep(kPollMs);
    }
    return true;
}

bool DemoCommunity::startWindow(const QProcessEnvironment &environment)
{
    window_.setWorkingDirectory(playerProgramDir());
    // Replaces the whole environment of the window and does not add to it, so the caller passes
    // everything the window needs, the display settings included.
    window_.setProcessEnvironment(environment);
    window_.setProcessChannelMode(QProcess::MergedChannels);
    window_.setStandardOutputFile(playerProgramDir() + QStringLiteral("/window-output.log"));
    window_.start(windowProgram_, QStringList());
    if (!window_.waitForStarted(10000))
        return fail(QStringLiteral("The window did not start: ") + window_.errorString());
    // Kept for stop(), which uses it to tell a window that has ended from one that was never
    // started.
    windowPid_ = window_.processId();
    return true;
}

// Paths relative to the mod's userconfig folder, such as demo_userconfig/demo_settings.hpp, so
// that the same path can be appended to the shipped and to the installed folder.
QStringList DemoCommunity::userconfigFiles() const
{
    QStringList files;
    const QString source =
        mirrorModsDir() + QLatin1Char('/') + kUserconfigMod + QStringLiteral("/userconfig");
    QDirIterator it(source, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(QDir(source).relativeFilePath(it.next()));
    return files;
}

// Judges by the files alone: every mod folder has to match the mirror's, and every userconfig file
// has to be in the game folder with the same bytes. Each pass compares everything again.
bool DemoCommunity::waitUntilComplete(int timeoutMs)
{
    const QString installed = gameDir() + QStringLiteral("/userconfig/");
    const QString shipped =
        mirrorModsDir() + QLatin1Char('/') + kUserconfigMod + QStringLiteral("/userconfig/");
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        QStringList missing;
        for (const Mod &mod : qAsConst(mods_))
            if (!TorrentMaker::sameContent(mirrorModsDir() + QLatin1Char('/') + mod.name,
                                           playerModsDir() + QLatin1Char('/') + mod.name))
                missing.append(mod.name);
        for (const QString &file : userconfigFiles())
            if (!sameFile(shipped + file, installed + file))
                missing.append(QStringLiteral("userconfig/") + file);
        // Tested before the processes are looked at, so a window that ended just after the last
        // file arrived still counts as a success.
        if (missing.isEmpty())
            return true;
        if (!windowRunning())
            return fail(QStringLiteral("The window stopped (exit code %1) before %2 arrived. "
                                       "Its log:\n")
                            .arg(window_.exitCode())
                            .arg(missing.join(QStringLiteral(", "))) +
                        tail(windowLog()));
        if (!mirrorRunning())
            return fail(
                QStringLiteral("The mirror stopped (exit code %1):\n").arg(mirror_.exitCode()) +
                tail(mirrorLog()));
        if (timer.elapsed() > timeoutMs)
            return fail(QStringLiteral("Not complete in the player's folder: ") +
                        missing.join(QStringLiteral(", ")) +
                        QStringLiteral("\nThe window's log:\n") + tail(windowLog()));
        QCoreApplication::processEvents();
        QThread::msleep(kPollMs);
    }
}

// Waits for the window's own word that each mod is done. Matching files alone do not show this, as
// the window may still be working on a mod whose content is already complete.
bool DemoCommunity::waitUntilReady(int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        // The log is opened and read from its start in every pass, so no position has to be kept.
        // While there is no log yet, every mod simply stays pending.
        QFile log(windowLog());
        QStringList pending;
        for (const Mod &mod : qAsConst(mods_))
            pending.append(QStringLiteral("Completed name = ") + mod.name);
        if (log.open(QIODevice::ReadOnly)) {
            while (!log.atEnd() && !pending.isEmpty()) {
                // trimmed() takes off the line end, which would spoil the comparison below.
                // Because only the end of the line is compared, whatever the log puts before the
                // text does not matter.
                const QString line = QString::fromUtf8(log.readLine()).trimmed();
                for (auto it = pending.begin(); it != pending.end(); ++it) {
                    if (line.endsWith(*it)) {
                        // Erasing makes the iterator invalid, so the search through the list has
                        // to stop here. One line settles one mod.
                        pending.erase(it);
                        break;
                    }
                }
            }
        }
        if (pending.isEmpty())
            return true;
        if (!windowRunning())
            return fail(QStringLiteral("The window stopped before every mod was ready."));
        if (timer.elapsed() > timeoutMs)
            return fail(QStringLiteral("The window's log does not show every mod processed: ") +
                        pending.join(QStringLiteral(", ")));
        QCoreApplication::processEvents();
        QThread::msleep(kPollMs);
    }
}

// Asks a running process to end and takes only exit code 0 as success. The exit code is stored
// only after a normal exit; after a crash or a kill the caller's value stays as it was.
bool DemoCommunity::stopProcess(QProcess &process, const QString &what, int *exitCode)
{
    // Nothing to do for a process that has ended or never ran. stop() looks at the exit code of
    // one that ended by itself before it calls this.
    if (process.state() == QProcess::NotRunning)
        return true;
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    if (process.waitForFinished(kStopWaitMs) && process.exitStatus() == QProcess::NormalExit) {
        *exitCode = process.exitCode();
        return *exitCode == 0
                   ? true
                   : fail(what + QStringLiteral(" ended with exit code %1").arg(*exitCode));
    }
    // Still running means that the wait timed out. A process that is no longer running at this
    // point ended abnormally, which is the case reported last.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(5000);
        return fail(what + QStringLiteral(" did not stop on SIGTERM and was killed."));
    }
    return fail(what + QStringLiteral(" crashed while stopping."));
}

// Ends the window first, then the mirror, then the two servers. It can be called again, as the
// destructor does: an exit code of 0 or more that is already stored is not judged a second time.
bool DemoCommunity::stop()
{
    bool clean = true;
    // A window the user closed has already ended; its exit code counts too.
    if (window_.state() == QProcess::NotRunning && windowPid_ != 0 && windowExitCode_ < 0) {
        windowExitCode_ = window_.exitStatus() == QProcess::NormalExit ? window_.exitCode() : -1;
        if (windowExitCode_ != 0)
            clean = fail(QStringLiteral("The window ended with exit code %1. Its output:\n")
                             .arg(windowExitCode_) +
                         tail(playerProgramDir() + QStringLiteral("/window-output.log")));
    }
    // The call stands before "&& clean", so that the process is stopped even when something has
    // already failed. The other way round, a failure would leave it running.
    clean = stopProcess(window_, QStringLiteral("The window"), &windowExitCode_) && clean;
    if (mirror_.state() == QProcess::NotRunning && mirrorPid_ != 0 && mirrorExitCode_ < 0) {
        mirrorExitCode_ = mirror_.exitStatus() == QProcess::NormalExit ? mirror_.exitCode() : -1;
        if (mirrorExitCode_ != 0)
            clean = fail(QStringLiteral("The mirror ended with exit code %1").arg(mirrorExitCode_));
    }
    clean = stopProcess(mirror_, QStringLiteral("The mirror"), &mirrorExitCode_) && clean;
    // The servers go last, since both programs may still talk to them while they shut down.
    tracker_.reset();
    http_.reset();
    return clean;
}

bool DemoCommunity::windowRunning() const
{
    return window_.state() == QProcess::Running;
}

bool DemoCommunity::mirrorRunning() const
{
    return mirror_.state() == QProcess::Running;
}

// Asks the tracker for one torrent by a scrape request. -1 means no usable answer, 0 that the
// tracker does not list the torrent or counts no seeder, and anything above that is the number of
// seeders.
int DemoCommunity::seeders(const QString &infoHashHex) const
{
    if (!tracker_)
        return -1;
    // The 40 hex digits become 20 raw bytes. The tracker expects these percent-encoded in the
    // request and uses them unencoded as the key in its answer.
    const QByteArray hash = QByteArray::fromHex(infoHashHex.toLatin1());
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), tracker_->port());
    if (!socket.waitForConnected(2000))
        return -1;
    // HTTP/1.0 without keep-alive lets the server close the connection after its answer, which
    // ends the read loop below. Otherwise the loop ends after two seconds without data.
    socket.write("GET /scrape?info_hash=" + hash.toPercentEncoding() +
                 " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray response;
    while (socket.waitForReadyRead(2000))
        response += socket.readAll();
    response += socket.readAll();
    const int bodyStart = response.indexOf("\r\n\r\n");
    if (bodyStart < 0)
        return -1;
    // Skips the four characters of the blank line after the headers. The decoded nodes point into
    // this buffer and do not copy it, so it has to live until the last lookup.
    const QByteArray body = response.mid(bodyStart + 4);
    lt::error_code ec;
    const lt::bdecode_node root =
        lt::bdecode(lt::span<char const>(body.constData(), body.size()), ec);
    if (ec || root.type() != lt::bdecode_node::dict_t)
        return -1;
    const lt::bdecode_node files = root.dict_find_dict("files");
    if (!files)
        return -1;
    // The length is passed explicitly because a raw hash may contain zero bytes, at which a plain
    // C string would end.
    const lt::bdecode_node entry =
        files.dict_find_dict(lt::string_view(hash.constData(), static_cast<size_t>(hash.size())));
    if (!entry)
        return 0;
    return static_cast<int>(entry.dict_find_int_value("complete", 0));
}

// The last lines of a log for use in an error message. A file that cannot be opened gives a short
// note instead, so the message that quotes it is still complete.
QString DemoCommunity::tail(const QString &file) const
{
    QFile log(file);
    if (!log.open(QIODevice::ReadOnly))
        return QStringLiteral("(no log at ") + file + QLatin1Char(')');
    const QByteArray bytes = log.readAll();
    const QList<QByteArray> lines = bytes.split('\n');
    // qMax() keeps the start at 0 for a short log. A log of 100 lines that ends in a line break
    // splits into 101 parts, so first is 71 and the result is 29 lines of text and an empty one.
    const int first = qMax(0, lines.size() - 30);
    QStringList out;
    for (int i = first; i < lines.size(); ++i)
        out.append(QString::fromUtf8(lines.at(i)));
    return out.join(QLatin1Char('\n'));
}
