// A restart on complete mods: the program's model and engine are started
// once on a folder holding every mod of a generated set (the engine checks
// them and stores its files), stopped, and started again. Measured on the
// second start: the time from creating the model to every mod "Ready", and
// the bytes the process read meanwhile (a re-hash would read every mod).
// qbittorrent-nox restarts on the same torrents and files beside it: the
// time from its start to every torrent seeding, and its bytes read.
//
//   build-x/bench/bench_restart [mods, default 200]

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "bench_common.h"
#include "common/settingsmodel.h"
#include "engine/isync.h"
#include "model/mod.h"
#include "model/modadapter.h"
#include "model/repository.h"
#include "model/treemodel.h"

using namespace Bench;

namespace {

bool allReady(TreeModel *model)
{
    for (Repository *repository : model->repositoryObjects()) {
        for (ModAdapter *adapter : repository->modAdapters()) {
            if (adapter->mod()->statusStr() != QLatin1String("Ready"))
                return false;
        }
    }
    return true;
}

bool allSeeding(TreeModel *model)
{
    for (Repository *repository : model->repositoryObjects()) {
        for (ModAdapter *adapter : repository->modAdapters()) {
            if (!globalSync->folderReady(adapter->mod()->key()))
                return false;
        }
    }
    return true;
}

// One start of the model until every mod is "Ready" (the mod shows it one
// update after its torrent is complete); -1 when that never came. seedingMs:
// when the engine had every torrent complete and seeding.
qint64 runModel(bool tick, qint64 *readBytes, qint64 *seedingMs = nullptr)
{
    const qint64 readBefore = readChars();
    QElapsedTimer clock;
    clock.start();
    auto *model = new TreeModel(nullptr);
    if (tick)
        model->repositoryObjects().at(0)->checkboxClicked();
    if (seedingMs) {
        *seedingMs = QTest::qWaitFor([model] { return globalSync->ready() && allSeeding(model); },
                                     30 * 60 * 1000)
                         ? clock.elapsed()
                         : -1;
    }
    const bool ready = QTest::qWaitFor([model] { return allReady(model); }, 30 * 60 * 1000);
    const qint64 elapsed = clock.elapsed();
    if (readBytes)
        *readBytes = readChars() - readBefore;
    delete model;
    return ready ? elapsed : -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? QByteArray(argv[1]).toInt() : 200;

    TestSupport::Sandbox sandbox;
    Worker worker;
    const QString mods = sandbox.makeDir(QStringLiteral("mods"));
    const ModSet set =
        makeModSet(mods, sandbox.makeDir(QStringLiteral("torrents")), count, 2,
                   qint64(count) * 512 * 1024, QStringLiteral("http://127.0.0.1:9/announce"));
    SettingsModel::setValue(QStringLiteral("modDownloadPath"), mods);
    SettingsModel::setValue(QStringLiteral("port"), QString::number(TestSupport::freePort()));
    SettingsModel::setValue(QStringLiteral("portEnabled"), true);
    SettingsModel::setValue(QStringLiteral("bindAddress"), QStringLiteral("127.0.0.1"));
    for (const char *name : {"arma3Dir", "teamSpeak3Path", "steamPath"})
        SettingsModel::setValue(QString::fromLatin1(name),
                                sandbox.makeDir(QString::fromLatin1(name)));
    QJsonArray list;
    for (int m = 0; m < count; ++m)
        list.append(QJsonObject{{"key", set.torrentPaths.at(m)},
                                {"name", set.names.at(m)},
                                {"optional", false},
                                {"fileSize", 1}});
    sandbox.writeFile(
        QStringLiteral("program/settings/repositories.json"),
        QJsonDocument(
            QJsonObject{{"repositories", QJsonArray{QJsonObject{{"name", "Restart"},
                                                                {"serverAddress", "127.0.0.1"},
                                                                {"serverPort", 2302},
                                                                {"mods", list}}}}})
            .toJson());

    out() << "Generated " << count << " mods, " << set.bytes / kMiB << " MiB\n";
    const qint64 firstMs = runModel(true, nullptr);
    out() << "Quorvel first start (checks every mod): " << seconds(firstMs) << " s\n";
    qint64 quorvelRead = -1;
    qint64 seedingMs = -1;
    const qint64 restartMs = runModel(false, &quorvelRead, &seedingMs);
    out() << "Quorvel restart: every torrent seeding after " << seconds(seedingMs)
          << " s, every mod Ready after " << seconds(restartMs) << " s, " << quorvelRead
          << " bytes read (the mods hold " << set.bytes << ")\n";
    out().flush();

    QString qbtMs = QStringLiteral("n/a");
    QString qbtRead = QStringLiteral("n/a");
    if (Qbittorrent::installed()) {
        const QString profile = sandbox.makeDir(QStringLiteral("qbt"));
        {
            Qbittorrent qbt(profile, QStringLiteral("127.0.0.4"));
            if (qbt.start() && qbt.add(set.torrentPaths, mods))
                (void)QTest::qWaitFor([&] { return qbt.count(qbtSeedingStates()) == count; },
                                      30 * 60 * 1000);
            qbt.stop();
        }
        Qbittorrent qbt(profile, QStringLiteral("127.0.0.4"));
        QElapsedTimer clock;
        clock.start();
        if (qbt.start() && QTest::qWaitFor([&] { return qbt.count(qbtSeedingStates()) == count; },
                                           30 * 60 * 1000)) {
            qbtMs = seconds(clock.elapsed());
            qbtRead = QString::number(readChars(qbt.pid()));
        }
        out() << "qbittorrent-nox restart: every torrent seeding after " << qbtMs << " s, "
              << qbtRead << " bytes read\n";
        qbt.stop();
    }
    result({{"mods", QString::number(count)},
            {"mod_bytes", QString::number(set.bytes)},
            {"quorvel_s", seconds(seedingMs)},
            {"quorvel_ready_s", seconds(restartMs)},
            {"quorvel_read", QString::number(quorvelRead)},
            {"qbt_s", qbtMs},
            {"qbt_read", qbtRead}});
    return restartMs >= 0 ? 0 : 1;
}
