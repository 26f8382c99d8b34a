/*
 * Tests how a repository of mods sums up the state of its mods, builds the command line for the
 * game and reports a failed launch, and how a waiter notices that watched objects are gone. No
 * real transfer runs: the tests write folder states into a recording engine, run mod updates by
 * hand and then read the repository's texts. Launches do run real processes, but these are small
 * shell scripts that note down their arguments. The mods and the engine work on a worker thread,
 * so a test has to drain that thread or invoke an update before it can rely on a result. Each test
 * gets its own environment, engine and repository, while the worker thread is shared by the whole
 * run.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include "common/settingsmodel.h"
#include "logcapture.h"
#include "model/destructionwaiter.h"
#include "model/mod.h"
#include "model/modadapter.h"
#include "model/repository.h"
#include "recordingsync.h"
#include "tst_model_fixture.h"

using TestSupport::RecordingSync;
using namespace ModelTest;

namespace {

constexpr qint64 MiB = 1048576;

QString key(const QString &name)
{
    return QStringLiteral("http://127.0.0.1/mods/") + name + QStringLiteral(".torrent");
}

// A stand-in program that writes its arguments, one a line, to record.
void writeRecorder(const QString &path, const QString &record)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile script(path);
    QVERIFY(script.open(QIODevice::WriteOnly));
    // The script writes to a ".part" file and renames it at the end. The tests wait until the
    // record exists and read it at once, so without the rename they could read a half-written
    // list.
    script.write("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                 QFile::encodeName(record) + ".part\"\nmv \"" + QFile::encodeName(record) +
                 ".part\" \"" + QFile::encodeName(record) + "\"\n");
    // Closing writes out the buffered text. It must come before the launch, since Linux can refuse
    // to execute a file that is still open for writing.
    script.close();
    QVERIFY(script.setPermissions(script.permissions() | QFileDevice::ExeOwner));
}

} // namespace

// The Qt Test runner calls init() before and cleanup() after each test, and once more for each row
// of a data table, so no row sees the mods or ticks of the row before.
class TestRepository : public QObject
{
    Q_OBJECT

private:
    // Holds the folders and the sandbox that the tests write their scripts and mod folders into.
    std::unique_ptr<Environment> env_;
    // Created in init() and passed to each mod as a plain pointer; cleanup() has it deleted on the
    // worker thread.
    RecordingSync *sync_ = nullptr;
    Repository *repository_ = nullptr;

    // Creates a mod and attaches it to the repository through an adapter. The adapter's index is
    // the number of adapters so far, so mods get 0, 1, 2 in the order they are added, and
    // parameterFileListsTickedModsOnly() expects them in that order.
    Mod *addMod(const QString &name, bool optional)
    {
        auto *mod = new Mod(name, key(name), sync_);
        new ModAdapter(mod, repository_, optional, repository_->modAdapters().size());
        settle(mod);
        return mod;
    }

private Q_SLOTS:
    void initTestCase() { startWorkerThread(); }
    void cleanupTestCase() { stopWorkerThread(); }
    void init()
    {
        env_ = std::make_unique<Environment>();
        sync_ = makeSync(false); // the mods never start on their own
        repository_ =
            new Repository(QStringLiteral("Alpha"), QStringLiteral("10.0.0.7"), 2302, QString());
    }
    void cleanup()
    {
        // The order matters: the mods hold a pointer to the engine, so the repository goes first
        // and the engine after it. The environment goes last, because its folders are in use until
        // then.
        dispose(repository_);
        deleteOnWorker(sync_);
        env_.reset();
    }

    void aggregatedStatus_data();
    void aggregatedStatus();
    void tickedRepositoryIsReadyOnlyOnceItsModsAre();
    void progressCountsSharedPatchCheckOnce();
    void join_data();
    void join();
    void launchFailureIsReported_data();
    void launchFailureIsReported();
    void parameterFileListsTickedModsOnly();
    void destructionWaiterWakesWithTheLast();
};

// Together the rows fix a ranking for a ticked repository: downloading beats patching, patching
// beats checking, and checking beats moving files. The mods are listed in the opposite order in
// some rows, so that taking the first mod's status would fail.
void TestRepository::aggregatedStatus_data()
{
    QTest::addColumn<bool>("ticked");
    QTest::addColumn<QStringList>("statuses");
    QTest::addColumn<QString>("expected");
    // "unticked:" before a status: an optional mod this repository does not
    // tick; the others are mandatory.

    QTest::newRow("not ticked") << false << QStringList{"Downloading..."} << "Inactive";
    // With no mods there is nothing to wait for, so an empty list counts as complete.
    QTest::newRow("no mods") << true << QStringList{} << "Ready";
    // The optional mod reads "Inactive" and yet does not hold the repository back, because it is
    // not ticked here. The same status on a mandatory mod gives "Processing new mods..." in the
    // next row.
    QTest::newRow("settled only") << true
                                  << QStringList{"Ready", "Ready and Paused", "unticked:Inactive"}
                                  << "Ready";
    // A wanted mod that still reads "Inactive" has not had its update since
    // it was ticked: nothing is known of its files.
    QTest::newRow("wanted mod not yet updated")
        << true << QStringList{"Ready", "Inactive"} << "Processing new mods...";
    QTest::newRow("not yet updated beside a download")
        << true << QStringList{"Inactive", "Downloading..."} << "Downloading...";
    QTest::newRow("not yet updated beside an error")
        << true << QStringList{"Inactive", "Error: disk full"} << "Waiting...";
    // "Paused" alone is unfinished, unlike "Ready and Paused" above, which counts as settled.
    QTest::newRow("one paused") << true << QStringList{"Ready", "Paused"} << "Waiting...";
    QTest::newRow("downloading first")
        << true << QStringList{"Moving files...", "Checking...", "Patching...", "Downloading..."}
        << "Downloading...";
    QTest::newRow("patch download shows as download")
        << true << QStringList{"Checking...", "Downloading Patch..."} << "Downloading...";
    QTest::newRow("patching before checking")
        << true << QStringList{"Checking...", "Patching..."} << "Patching...";
    QTest::newRow("checking") << true << QStringList{"Moving files...", "Checking..."}
                              << "Checking...";
    QTest::newRow("patch check shows as checking")
        << true << QStringList{"Moving files...", "Checking Patches..."} << "Checking...";
    QTest::newRow("moving") << true << QStringList{"Ready", "Moving files..."} << "Moving files...";
    QTest::newRow("queued") << true << QStringList{"Queued", "Ready"} << "Waiting...";
    QTest::newRow("error") << true << QStringList{"Error: disk full"} << "Waiting...";
    QTest::newRow("starting") << true << QStringList{"Starting..."} << "Waiting...";
}

// Sets the mods' statuses directly instead of reaching them through engine states, so that the
// summary is tested by itself.
void TestRepository::aggregatedStatus()
{
    QFETCH(bool, ticked);
    QFETCH(QStringList, statuses);
    QFETCH(QString, expected);

    // The prefix does two jobs: it makes addMod() create an optional mod, and it is cut off again
    // before the status is set. "unticked:Inactive" thus becomes an optional mod with the status
    // "Inactive".
    const QString unticked = QStringLiteral("unticked:");
    QList<Mod *> mods;
    for (int i = 0; i < statuses.size(); ++i)
        mods << addMod(QStringLiteral("@m%1").arg(i), statuses.at(i).startsWith(unticked));
    // Lets the work queued by adding the mods finish first, so that it cannot overwrite the
    // statuses set below.
    drainWorker();
    for (int i = 0; i < statuses.size(); ++i)
        mods.at(i)->setStatus(QString(statuses.at(i)).remove(unticked));
    tickRepository(repository_, ticked);
    QCOMPARE(repository_->statusStr(), expected);
}

// A tick reaches the mods only through queued calls and their own updates:
// until each has looked at its folder, the repository must not read "Ready",
// or Start Game and Join Server would start the game without its mods.
void TestRepository::tickedRepositoryIsReadyOnlyOnceItsModsAre()
{
    const QList<Mod *> mods = {addMod(QStringLiteral("@ace"), false),
                               addMod(QStringLiteral("@cba_a3"), false)};
    // An update while the repository is not ticked must leave a mod "Inactive", which is the
    // starting point for the tick below.
    for (Mod *mod : mods)
        invokeOnMod(mod, "update");
    for (Mod *mod : mods)
        QCOMPARE(mod->statusStr(), QStringLiteral("Inactive"));
    QCOMPARE(repository_->statusStr(), QStringLiteral("Inactive"));
    sync_->setReady(true);

    // Read directly after the click, before the worker is drained: the mods still carry their old
    // "Inactive" status, and the repository must not take that for being finished.
    repository_->checkboxClicked();
    QCOMPARE(repository_->statusStr(), QStringLiteral("Processing new mods..."));
    // The mods start their transfers: the folders are not there yet.
    drainWorker();
    // One folder added for each mod shows that the tick has reached both of them.
    QCOMPARE(sync_->count(QStringLiteral("addFolder")), 2);
    for (Mod *mod : mods)
        mod->stopUpdates(); // from here on the test runs every update
    // The transfers have been started but no update has looked at the folders since, so the
    // summary must stay where it was.
    repository_->updateStatus();
    QCOMPARE(repository_->statusStr(), QStringLiteral("Processing new mods..."));

    for (Mod *mod : mods)
        invokeOnMod(mod, "update");
    repository_->updateStatus();
    QCOMPARE(repository_->statusStr(), QStringLiteral("Downloading..."));

    // One mod complete and processed, the other still missing.
    RecordingSync::Folder complete;
    complete.ready = true;
    sync_->setFolder(key(QStringLiteral("@ace")), complete);
    // Two updates are needed: the first sees that the folder is complete, the second brings the
    // mod to "Ready". The steps for the second mod below show the state in between, where the
    // repository reads "Waiting...".
    invokeOnMod(mods.at(0), "update");
    invokeOnMod(mods.at(0), "update");
    QCOMPARE(mods.at(0)->statusStr(), QStringLiteral("Ready"));
    repository_->updateStatus();
    QCOMPARE(repository_->statusStr(), QStringLiteral("Downloading..."));

    sync_->setFolder(key(QStringLiteral("@cba_a3")), complete);
    invokeOnMod(mods.at(1), "update");
    repository_->updateStatus();
    QCOMPARE(repository_->statusStr(), QStringLiteral("Waiting...")); // completion next
    invokeOnMod(mods.at(1), "update");
    repository_->updateStatus();
    QCOMPARE(repository_->statusStr(), QStringLiteral("Ready"));
}

// Two mods whose patches are being checked report the same totals, and these must enter the sum
// once. Adding up all three mods would give 18 of 40 MiB; counting the shared check once gives 4 +
// 10 = 14 of 10 + 20 = 30 MiB.
void TestRepository::progressCountsSharedPatchCheckOnce()
{
    tickRepository(repository_, true);
    const QList<Mod *> mods = {addMod(QStringLiteral("@a"), false),
                               addMod(QStringLiteral("@b"), false),
                               addMod(QStringLiteral("@c"), false)};
    drainWorker();
    RecordingSync::Folder patches;
    patches.checkingPatches = true;
    patches.totalWanted = 10 * MiB;
    patches.totalWantedDone = 4 * MiB;
    sync_->setFolder(key(QStringLiteral("@a")), patches);
    sync_->setFolder(key(QStringLiteral("@b")), patches);
    RecordingSync::Folder downloading;
    downloading.downloading = true;
    downloading.totalWanted = 20 * MiB;
    downloading.totalWantedDone = 10 * MiB;
    sync_->setFolder(key(QStringLiteral("@c")), downloading);

    QCOMPARE(repository_->progressStr(), QStringLiteral("???")); // nothing reported yet
    for (Mod *mod : mods)
        invokeOnMod(mod, "update");
    // The text shows one less than the MiB done: 10 done reads as 9 here, and 14 done reads as 13
    // for the repository.
    QCOMPARE(mods.at(2)->progressStr(), QStringLiteral("9 / 20"));
    // 30 MiB of which 14 MiB done: the two patch checks count as one.
    QCOMPARE(repository_->progressStr(), QStringLiteral("13 / 30"));
    // Unticking takes the numbers away again, although the mods still have theirs.
    tickRepository(repository_, false);
    QCOMPARE(repository_->progressStr(), QStringLiteral("???"));
}

// The expected lists are compared element by element, so they fix the order as well as the
// content: the program's own arguments first, then the server, the password if there is one, and
// the user's launch parameters last.
void TestRepository::join_data()
{
    QTest::addColumn<bool>("steam");
    QTest::addColumn<QString>("password");
    QTest::addColumn<bool>("battlEye");
    QTest::addColumn<QString>("launchParameters");
    QTest::addColumn<QStringList>("expected"); // "MODS" stands for the -mod= argument

    const QStringList defaults = {"-noSplash", "-world=empty", "-skipIntro"};
    QTest::newRow("steam with password")
        << true << "s3cret" << true << "-noSplash -world=empty -skipIntro"
        << (QStringList{"-applaunch", "107410", "-par=quorvelParameters.txt", "-noLauncher",
                        "-useBe", "-connect=10.0.0.7", "-port=2302", "-password=s3cret"} +
            defaults);
    QTest::newRow("steam without password")
        << true << "" << true << "-noSplash -world=empty -skipIntro"
        << (QStringList{"-applaunch", "107410", "-par=quorvelParameters.txt", "-noLauncher",
                        "-useBe", "-connect=10.0.0.7", "-port=2302"} +
            defaults);
    // Two spaces in a row must not produce an empty argument between the two parameters. With
    // BattlEye off, "-useBe" is absent.
    QTest::newRow("double space, no BattlEye") << true << "" << false << "-noSplash  -skipIntro"
                                               << QStringList{"-applaunch",
                                                              "107410",
                                                              "-par=quorvelParameters.txt",
                                                              "-noLauncher",
                                                              "-connect=10.0.0.7",
                                                              "-port=2302",
                                                              "-noSplash",
                                                              "-skipIntro"};
    // Quotes keep a value with a space in one argument and are themselves removed, while the
    // backslash in the path stays. Spaces at the start and the end add nothing.
    QTest::newRow("quoted value with a space")
        << true << "" << true << " -name=\"Player One\"   -profiles=\"C:\\My Profiles\" -skipIntro "
        << QStringList{"-applaunch",  "107410",           "-par=quorvelParameters.txt",
                       "-noLauncher", "-useBe",           "-connect=10.0.0.7",
                       "-port=2302",  "-name=Player One", "-profiles=C:\\My Profiles",
                       "-skipIntro"};
    // Without Steam the launcher gets the mod list directly as an argument, in place of the
    // "-par=" file, and "-applaunch" is left out.
    QTest::newRow("launcher without steam")
        << false << "pw" << true << "-skipIntro"
        << QStringList{"MODS",       "-noLauncher",  "-useBe",    "-connect=10.0.0.7",
                       "-port=2302", "-password=pw", "-skipIntro"};
}

void TestRepository::join()
{
    QFETCH(bool, steam);
    QFETCH(QString, password);
    QFETCH(bool, battlEye);
    QFETCH(QString, launchParameters);
    QFETCH(QStringList, expected);

    const QString record = env_->sandbox.root() + QStringLiteral("/arguments.txt");
    if (steam)
        writeRecorder(env_->folders.steam + QStringLiteral("/steam.sh"), record);
    // The launcher exists in every row, so the rows with Steam also show that Steam is preferred
    // when both can be run. Both scripts write to the same record, and the arguments tell which
    // one ran.
    writeRecorder(env_->folders.arma3 + QStringLiteral("/arma3launcher.exe"), record);
    SettingsModel::setLaunchParameters(launchParameters);
    repository_->setServer(QStringLiteral("10.0.0.7"), 2302, password);
    repository_->setBattlEyeEnabled(battlEye);
    tickRepository(repository_, true);
    addMod(QStringLiteral("@ace"), false);
    drainWorker();

    TestSupport::LogCapture log;
    repository_->join();
    // The game runs as a process of its own, so the record may appear some time after join() has
    // returned.
    QTRY_VERIFY(QFileInfo::exists(record));

    const QString mods = QStringLiteral("-mod=Z:") + env_->folders.mods + QStringLiteral("/@ace");
    // The anchors limit the replacement to an element that is exactly "MODS". The real path is
    // known only once the environment exists, so the table cannot hold it.
    expected.replaceInStrings(QRegularExpression("^MODS$"), mods);
    QCOMPARE(recordedArguments(record), expected);
    QCOMPARE(log.contains(QStringLiteral("Failsafe activated because parameter file path is "
                                         "incorrect. paramsFile = quorvelParameters.txt")),
             !steam);
    QCOMPARE(log.contains(QStringLiteral("Using params file")), steam);
    // Without Steam the log says so, not only that a failsafe was used.
    QCOMPARE(log.contains(QStringLiteral("Steam was not found: there is no ") +
                              env_->folders.steam + QStringLiteral("/steam.sh"),
                          QStringLiteral("warning")),
             !steam);
    QCOMPARE(repository_->launchError(), QString());
    QVERIFY(log.contains(QStringLiteral("name() = Alpha executable = ")));
    // The program receives the real password, as the recorded arguments have shown, but the log
    // may hold only the masked form. Rows with an empty password skip this, since every text
    // contains the empty string.
    if (!password.isEmpty()) {
        QVERIFY(log.contains(QStringLiteral("-password=***")));
        QVERIFY(!log.lines().join('\n').contains(password));
    }
}

// In the third column, STEAM and LAUNCHER are placeholders for the Steam folder and the launcher's
// full path, which the test fills in.
void TestRepository::launchFailureIsReported_data()
{
    QTest::addColumn<bool>("steamFile");
    QTest::addColumn<bool>("launcherFile");
    QTest::addColumn<QStringList>("named"); // what the error text must name
    // A file without execute permission cannot be run, not even by root.
    QTest::newRow("neither Steam nor the launcher")
        << false << false
        << QStringList{"steam.sh", "STEAM", "LAUNCHER", "\"Steam\" folder", "\"Arma 3\" folder"};
    QTest::newRow("launcher cannot run")
        << false << true << QStringList{"LAUNCHER", "could not be started", "\"Steam\" folder"};
    QTest::newRow("Steam cannot run")
        << true << false
        << QStringList{"STEAM/steam.sh", "could not be started", "\"Steam\" folder"};
}

void TestRepository::launchFailureIsReported()
{
    QFETCH(bool, steamFile);
    QFETCH(bool, launcherFile);
    QFETCH(QStringList, named);
    const QString steam = env_->folders.steam + QStringLiteral("/steam.sh");
    const QString launcher = env_->folders.arma3 + QStringLiteral("/arma3launcher.exe");
    if (steamFile)
        env_->sandbox.writeFile(QStringLiteral("steam/steam.sh"), "#!/bin/sh\n");
    if (launcherFile)
        env_->sandbox.writeFile(QStringLiteral("arma3/arma3launcher.exe"), "#!/bin/sh\n");
    tickRepository(repository_, true);

    TestSupport::LogCapture log;
    repository_->join();
    const QString error = repository_->launchError();
    for (QString part : qAsConst(named)) {
        // The replacement is case-sensitive, so it leaves "steam.sh" and "\"Steam\" folder" as
        // they are.
        part.replace(QStringLiteral("STEAM"), QDir::toNativeSeparators(env_->folders.steam));
        part.replace(QStringLiteral("LAUNCHER"), QDir::toNativeSeparators(launcher));
        QVERIFY2(error.contains(part), qPrintable(part + QStringLiteral(" not in: ") + error));
    }
    // The wording depends on the row, so either form of the warning will do.
    QVERIFY(log.contains(QStringLiteral("could"), QStringLiteral("warning")) ||
            log.contains(QStringLiteral("cannot be started"), QStringLiteral("warning")));

    // Each attempt tries again and says so again; a repaired setting starts.
    repository_->start();
    QCOMPARE(repository_->launchError(), error);
    const QString record = env_->sandbox.root() + QStringLiteral("/arguments.txt");
    // Clears away the file that cannot be run, so that the recorder starts as a new file. In rows
    // without a Steam file there is nothing to remove, and the result is ignored.
    QFile::remove(steam);
    writeRecorder(steam, record);
    repository_->start();
    // A start that succeeds must clear the error left by the attempts before it.
    QCOMPARE(repository_->launchError(), QString());
    QTRY_VERIFY(QFileInfo::exists(record));
}

// Covers the three cases a mod can be in: "@ace" is optional and ticked, "@cba_a3" is mandatory,
// and "@maps" is optional and not ticked. Only the first two may appear in the list.
void TestRepository::parameterFileListsTickedModsOnly()
{
    tickRepository(repository_, true);
    addMod(QStringLiteral("@ace"), true);
    addMod(QStringLiteral("@cba_a3"), false);
    addMod(QStringLiteral("@maps"), true);
    drainWorker();
    SettingsModel::setTickedSetting(QStringLiteral("@ace"), QStringLiteral("Alpha"), true);
    // The mod is named "@cba_a3" but its folder on disk is "@CBA_A3". The parameter must use the
    // folder's spelling, because paths on Linux are usually case-sensitive.
    QDir(env_->folders.mods).mkdir(QStringLiteral("@CBA_A3")); // the torrent's spelling

    const QString parameters = repository_->modParameter();
    QCOMPARE(parameters, QStringLiteral("-mod=Z:%1/@ace;Z:%1/@CBA_A3").arg(env_->folders.mods));
    QCOMPARE(repository_->createParFile(parameters), QStringLiteral("quorvelParameters.txt"));
    QFile file(env_->folders.arma3 + QStringLiteral("/quorvelParameters.txt"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), parameters.toUtf8());

    // Every optional mod unticked: the list is empty but still there.
    SettingsModel::setTickedSetting(QStringLiteral("@ace"), QStringLiteral("Alpha"), false);
    auto *onlyOptional = new Repository(QStringLiteral("Beta"), QString(), 0, QString());
    auto *mod = new Mod(QStringLiteral("@solo"), key(QStringLiteral("@solo")), sync_);
    new ModAdapter(mod, onlyOptional, true, 0);
    QCOMPARE(onlyOptional->modParameter(), QStringLiteral("-mod="));
    dispose(onlyOptional);
    // A repository without any mods gives an empty text, not the bare "-mod=" that one with only
    // unticked mods gives.
    auto *empty = new Repository(QStringLiteral("Gamma"), QString(), 0, QString());
    QCOMPARE(empty->modParameter(), QString());
    empty->deleteModAdapters();
}

// Supplies main() with a QCoreApplication, so these tests need no display.
QTEST_GUILESS_MAIN(TestRepository)
// A teardown waits for its mods and its engine, which go on the worker
// thread: the wait ends when the last of them is gone, not a second later,
// and ends with an error after its limit when one stays.
void TestRepository::destructionWaiterWakesWithTheLast()
{
    QThread thread;
    thread.start();
    QList<QObject *> objects;
    DestructionWaiter waiter;
    for (int i = 0; i < 3; ++i) {
        objects << new QObject;
        // An object must be deleted on the thread it lives on, so it is moved there first and then
        // deleted by a call queued to that thread.
        objects.last()->moveToThread(&thread);
        waiter.watch(objects.last());
    }
    QCOMPARE(waiter.remaining(), 3);
    QElapsedTimer clock;
    clock.start();
    for (QObject *object : qAsConst(objects))
        QMetaObject::invokeMethod(
            object,
            [object] {
                // The calls run one after another on the one thread, so the last object goes after
                // about 300 ms. The bound of 900 ms below leaves room for a slow machine and still
                // fails a wait that wakes a full second late.
                QThread::msleep(100);
                delete object;
            },
            Qt::QueuedConnection);
    waiter.wait(-1);
    QCOMPARE(waiter.remaining(), 0);
    QVERIFY2(clock.elapsed() < 900, qPrintable(QString::number(clock.elapsed())));

    TestSupport::LogCapture log;
    auto *stays = new QObject;
    DestructionWaiter limited;
    limited.watch(stays);
    // The object is still alive and the limit is zero, so the wait has to give up and log the
    // error.
    limited.wait(0);
    QCOMPARE(limited.remaining(), 1);
    QVERIFY(log.contains(QStringLiteral("ERROR: Timeout reached.")));
    delete stays;
    // The count still follows the object after the wait has timed out.
    QCOMPARE(limited.remaining(), 0);
    // The thread must have finished before its QThread object goes out of scope, since Qt aborts
    // the program when a running one is destroyed.
    thread.quit();
    thread.wait();
}

#include "tst_repository.moc"
