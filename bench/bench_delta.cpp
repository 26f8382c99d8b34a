// A changed 1 GiB mod brought up to date twice in one run: by delta patching
// (only the patch archive is downloaded, applied with 7za and xdelta3, then
// the mod's own torrent verifies the folder), and by a full download of the
// new version into an empty folder. Prints the payload bytes the program
// received in each and the time from ticking the repository to the mod's
// "Ready". The bytes are read from the engine's torrents (the patches torrent
// and the mod's torrent as it is after patching): the library's all-time and
// session counters take in a torrent's bytes on its next second tick, and
// miss a burst after which the torrent goes idle within that second, as the
// archives of a small patch do.
//
//   build-x/bench/bench_delta [mod MiB, default 1024]

#include <QCoreApplication>
#include <QTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTest>
#include <QTextStream>
#include <QThread>

#include "bench_common.h"
#include "common/globals.h"
#include "common/settingsmodel.h"
#include "delta/deltapatcher.h"
#include "engine/isync.h"
#include "engine/libtorrentapi.h"
#include "httpserver.h"
#include "logcapture.h"
#include "model/mod.h"
#include "model/modadapter.h"
#include "model/repository.h"
#include "model/treemodel.h"
#include "sandbox.h"
#include "seeder.h"
#include "torrentmaker.h"
#include "tracker.h"

using namespace TestSupport;

namespace {

constexpr qint64 kMiB = 1024 * 1024;
constexpr int kFiles = 64;
const QString kModName = QStringLiteral("@bench");

QByteArray randomBytes(qint64 size, quint32 seed)
{
    QByteArray data(static_cast<int>(size), '\0');
    QRandomGenerator generator(seed);
    generator.generate(reinterpret_cast<quint32 *>(data.data()),
                       reinterpret_cast<quint32 *>(data.data()) + size / 4);
    return data;
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

bool copyFolder(const QString &from, const QString &to)
{
    for (const QFileInfo &entry :
         QDir(from).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString target = to + QLatin1Char('/') + entry.fileName();
        if (entry.isDir()) {
            if (!copyFolder(entry.filePath(), target))
                return false;
        } else {
            QDir().mkpath(to);
            if (!QFile::copy(entry.filePath(), target))
                return false;
        }
    }
    return true;
}

// The patch applied by hand, as an admin would: 7za extracts the archive,
// xdelta3 decodes every .vcdiff against the old file, new files are copied.
// The milliseconds the tools took, -1 when one failed.
qint64 applyByHand(const QString &archive, const QString &oldMod, const QString &work)
{
    QDir(work).removeRecursively();
    QDir().mkpath(work);
    const QString target = work + QStringLiteral("/mod");
    if (!copyFolder(oldMod, target))
        return -1;
    QElapsedTimer clock;
    clock.start();
    if (QProcess::execute(QStringLiteral("7za"), {QStringLiteral("x"), QStringLiteral("-y"),
                                                  archive, QStringLiteral("-o") + work}) != 0)
        return -1;
    const QString extracted = work + QStringLiteral("/delta_patch");
    QDirIterator it(extracted, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QString relative = path.mid(extracted.size() + 1);
        if (relative.endsWith(QLatin1String(".vcdiff"))) {
            relative.chop(int(qstrlen(".vcdiff")));
            const QString old = target + QLatin1Char('/') + relative;
            if (QProcess::execute(QStringLiteral("xdelta3"),
                                  {QStringLiteral("-d"), QStringLiteral("-f"), QStringLiteral("-s"),
                                   old, path, old + QStringLiteral(".new")}) != 0 ||
                !QFile::remove(old) || !QFile::rename(old + QStringLiteral(".new"), old))
                return -1;
        } else {
            const QString to = target + QLatin1Char('/') + relative;
            QDir().mkpath(QFileInfo(to).absolutePath());
            QFile::remove(to);
            if (!QFile::rename(path, to))
                return -1;
        }
    }
    return clock.elapsed();
}

struct Result
{
    qint64 bytes = 0;
    qint64 readyMs = -1;
    // The patcher's own time, from its first record about the job to
    // "Delta patching successful!".
    qint64 applyMs = -1;
    QStringList states;
};

// One repository with the one mod; the model and its engine as the program
// runs them. Ticks the repository and waits for "Ready".
Result bringUpToDate(const Sandbox &sandbox, const QJsonObject &document)
{
    Result result;
    sandbox.writeFile(QStringLiteral("program/settings/repositories.json"),
                      QJsonDocument(document).toJson());

    auto *model = new TreeModel(nullptr);
    if (!QTest::qWaitFor([] { return globalSync->ready(); }, 60000)) {
        delete model;
        return result;
    }
    Repository *repository = model->repositoryObjects().at(0);
    Mod *mod = repository->modAdapters().at(0)->mod();
    // Delta updates are on (or off) before the mod is handed to the engine.
    const QString deltaKey = document.value(QStringLiteral("deltaUpdates")).toString();
    if (!deltaKey.isEmpty())
        (void)QTest::qWaitFor([&] { return globalSync->folderExists(deltaKey); }, 60000);

    QElapsedTimer clock;
    clock.start();
    repository->checkboxClicked();
    QString last;
    TestSupport::LogCapture log;
    while (clock.elapsed() < 30 * 60 * 1000) {
        const QString status = mod->statusStr();
        if (status != last) {
            result.states
                << QStringLiteral("%1 s %2").arg(clock.elapsed() / 1000.0, 0, 'f', 1).arg(status);
            last = status;
        }
        if (status == QLatin1String("Ready")) {
            result.readyMs = clock.elapsed();
            break;
        }
        QTest::qWait(20);
    }
    if (auto *engine = dynamic_cast<LibTorrentApi *>(globalSync))
        result.bytes = engine->receivedPayloadBytes();
    auto stamp = [](const QString &line) {
        return QTime::fromString(line.left(12), QStringLiteral("HH:mm:ss.zzz"));
    };
    const QStringList lines = log.lines();
    const QStringList started = lines.filter(QStringLiteral("DeltaPatcher::patch("));
    const QStringList done = lines.filter(QStringLiteral("Delta patching successful!"));
    if (!started.isEmpty() && !done.isEmpty())
        result.applyMs = stamp(started.first()).msecsTo(stamp(done.last()));
    delete model;
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    const qint64 modMiB = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    const qint64 fileSize = modMiB * kMiB / kFiles;

    Sandbox sandbox;
    QThread worker;
    worker.setObjectName(QStringLiteral("Quorvel worker thread"));
    worker.start();
    workerThread = &worker;
    Tracker tracker;
    HttpServer http;
    if (!tracker.isRunning()) {
        out << "opentracker did not start\n";
        return 1;
    }
    const QString mods = sandbox.makeDir(QStringLiteral("mods"));
    SettingsModel::setValue(QStringLiteral("modDownloadPath"), mods);
    SettingsModel::setValue(QStringLiteral("port"), QString::number(freePort()));
    SettingsModel::setValue(QStringLiteral("portEnabled"), true);
    SettingsModel::setValue(QStringLiteral("bindAddress"), QStringLiteral("127.0.0.4"));
    for (const char *name : {"arma3Dir", "teamSpeak3Path", "steamPath"})
        SettingsModel::setValue(QString::fromLatin1(name),
                                sandbox.makeDir(QString::fromLatin1(name)));

    // The old and the new version. About 1 % of the bytes change: four files
    // get a region rewritten with a little more data than it had (so their
    // size changes and they go into the patch), one file grows at its end.
    QElapsedTimer clock;
    clock.start();
    const QString work = mods + QStringLiteral("/.bench");
    const QString oldMod = work + QStringLiteral("/old/") + kModName;
    const QString newMod = work + QStringLiteral("/new/") + kModName;
    qint64 changed = 0;
    for (int i = 0; i < kFiles; ++i) {
        const QString relative =
            QStringLiteral("addons/part%1.pbo").arg(i, 2, 10, QLatin1Char('0'));
        QByteArray content = randomBytes(fileSize, quint32(1000 + i));
        if (!writeFile(oldMod + QLatin1Char('/') + relative, content))
            return 1;
        if (i < 4) {
            const qint64 region = fileSize / 8;
            content.replace(int(fileSize / 4), int(region),
                            randomBytes(region + 64 * 1024, quint32(2000 + i)));
            changed += region + 64 * 1024;
        } else if (i == 4) {
            // Small mods: the rewritten regions may already exceed 1 %.
            const qint64 growth = qMax<qint64>(64 * 1024, modMiB * kMiB / 100 - changed);
            content.append(randomBytes(growth, 3000));
            changed += growth;
        }
        if (!writeFile(newMod + QLatin1Char('/') + relative, content))
            return 1;
    }
    out << "Generated " << modMiB << " MiB mod, " << changed / kMiB << " MiB changed ("
        << QString::number(100.0 * double(changed) / double(modMiB * kMiB), 'f', 2) << " %) in "
        << clock.elapsed() / 1000.0 << " s\n";
    out.flush();

    clock.restart();
    const QString patches = work + QStringLiteral("/quorvel_patches");
    QDir().mkpath(patches);
    {
        DeltaPatcher generator(patches, lt::torrent_handle());
        if (!generator.delta(oldMod, newMod)) {
            out << "patch generation failed\n";
            return 1;
        }
    }
    qint64 patchSize = 0;
    for (const QFileInfo &archive : QDir(patches).entryInfoList(QDir::Files))
        patchSize += archive.size();
    out << "Patch archive " << patchSize << " bytes, generated in " << clock.elapsed() / 1000.0
        << " s\n";

    const QByteArray modTorrent = TorrentMaker::makeTorrent(newMod, tracker.announceUrl());
    const QByteArray patchesTorrent = TorrentMaker::makeTorrent(patches, tracker.announceUrl());
    tracker.allow(TorrentMaker::infoHashV1(modTorrent));
    tracker.allow(TorrentMaker::infoHashV1(patchesTorrent));
    http.serve(QStringLiteral("/Mods/@bench.torrent"), modTorrent);
    http.serve(QStringLiteral("/Patches/quorvel_patches.torrent"), patchesTorrent);
    Seeder modSeeder(QStringLiteral("127.0.0.2"));
    Seeder patchesSeeder(QStringLiteral("127.0.0.3"));
    if (!modSeeder.seed(modTorrent, work + QStringLiteral("/new")) ||
        !patchesSeeder.seed(patchesTorrent, work)) {
        out << "seeding failed\n";
        return 1;
    }

    const QJsonObject mod{{"key", http.url(QStringLiteral("/Mods/@bench.torrent"))},
                          {"name", kModName},
                          {"optional", false},
                          {"fileSize", modMiB * kMiB}};
    auto repositories = [&mod](const QString &name) {
        return QJsonObject{{"repositories", QJsonArray{QJsonObject{{"name", name},
                                                                   {"serverAddress", "127.0.0.1"},
                                                                   {"serverPort", 2302},
                                                                   {"mods", QJsonArray{mod}}}}}};
    };

    // Delta patching: the player's folder holds the old version.
    if (!copyFolder(oldMod, mods + QLatin1Char('/') + kModName))
        return 1;
    QJsonObject withDelta = repositories(QStringLiteral("Bench delta"));
    withDelta.insert(QStringLiteral("deltaUpdates"),
                     http.url(QStringLiteral("/Patches/quorvel_patches.torrent")));
    SettingsModel::setValue(QStringLiteral("deltaPatchingEnabled"), true);
    const Result delta = bringUpToDate(sandbox, withDelta);
    const bool deltaSame = TorrentMaker::sameContent(newMod, mods + QLatin1Char('/') + kModName);

    // A full download of the new version into an empty folder, from a clean
    // engine state.
    QDir(SettingsModel::syncDir()).removeRecursively();
    const QString fullMods = sandbox.makeDir(QStringLiteral("mods-full"));
    SettingsModel::setValue(QStringLiteral("modDownloadPath"), fullMods);
    SettingsModel::setValue(QStringLiteral("deltaPatchingEnabled"), false);
    // A repository of its own, not ticked yet.
    const Result full = bringUpToDate(sandbox, repositories(QStringLiteral("Bench full")));
    const bool fullSame = TorrentMaker::sameContent(newMod, fullMods + QLatin1Char('/') + kModName);

    auto report = [&out](const char *what, const Result &result, bool same) {
        out << what << ": " << result.bytes << " bytes downloaded ("
            << QString::number(double(result.bytes) / double(kMiB), 'f', 2) << " MiB), Ready after "
            << (result.readyMs < 0 ? QStringLiteral("(never)")
                                   : QString::number(result.readyMs / 1000.0, 'f', 1) + " s")
            << (same ? ", folder identical to the new version" : ", FOLDER DIFFERS") << "\n";
        out << "  states: " << result.states.join(QStringLiteral(" -> ")) << "\n";
    };
    report("Delta patching", delta, deltaSame);
    report("Full download ", full, fullSame);
    if (full.bytes > 0 && full.readyMs > 0 && delta.readyMs >= 0)
        out << "Delta patching received "
            << QString::number(100.0 * double(delta.bytes) / double(full.bytes), 'f', 2)
            << " % of the full download's bytes and took "
            << QString::number(double(delta.readyMs) / double(full.readyMs), 'f', 2)
            << " times its time to \"Ready\"\n";
    const QStringList archives = QDir(patches).entryList(QDir::Files);
    const qint64 handMs = archives.size() == 1
                              ? applyByHand(patches + QLatin1Char('/') + archives.first(), oldMod,
                                            sandbox.root() + QStringLiteral("/by-hand"))
                              : -1;
    out << "Patch applied in " << (delta.applyMs < 0 ? -1 : delta.applyMs / 1000.0)
        << " s; 7za x and xdelta3 -d by hand: " << (handMs < 0 ? -1 : handMs / 1000.0) << " s\n";
    out.flush();
    Bench::result({{"mod_bytes", QString::number(modMiB * kMiB)},
                   {"patch_bytes", QString::number(patchSize)},
                   {"delta_bytes", QString::number(delta.bytes)},
                   {"full_bytes", QString::number(full.bytes)},
                   {"delta_s", Bench::seconds(delta.readyMs)},
                   {"full_s", Bench::seconds(full.readyMs)},
                   {"apply_s", Bench::seconds(delta.applyMs)},
                   {"hand_s", Bench::seconds(handMs)}});
    worker.quit();
    worker.wait();
    workerThread = nullptr;
    return delta.readyMs >= 0 && full.readyMs >= 0 && deltaSame && fullSame ? 0 : 1;
}
