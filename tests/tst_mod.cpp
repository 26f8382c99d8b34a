/*
 * Runs a Mod, with its adapters and repositories, against a recording engine and compares the
 * status texts, the engine calls, the stored settings, the log and the files on disk. Most tests
 * start with an engine that is not ready, hand it a made-up folder state and then push the mod
 * through its updates by hand on the worker thread. The others start with a ready engine, let the
 * mod add its folder by itself, and wait for that. Checks that something did not happen come after
 * the worker thread has been drained, since queued work could still bring it about.
 */
#include <atomic>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSemaphore>
#include <QtTest>

#include "common/settingsmodel.h"
#include "logcapture.h"
#include "model/mod.h"
#include "model/modadapter.h"
#include "model/repository.h"
#include "recordingsync.h"
#include "tst_model_fixture.h"

using TestSupport::RecordingSync;
using namespace ModelTest;

namespace {
// The mixed case is deliberate: addFolder is expected with the key as given, while the later
// engine calls and the processed key in the settings use the lower-case form.
const QString kKey = QStringLiteral("http://127.0.0.1/Mods/@ACE.torrent");
const QString kLowerKey = kKey.toLower();

// An existing file is overwritten. QVERIFY returns from this helper only: a failed open marks the
// test as failed, but the caller still runs on.
void writeFile(const QString &path, const QByteArray &content = "x")
{
    // QFile::open() does not create missing directories, so the parent path has to be there first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// An engine whose start-up ends while the first mod asks whether it is
// ready: it turns ready and announces it, then gives the answer it is told
// (the one from before it turned ready, or the one from after).
class EngineReadyWhileAsked : public RecordingSync
{
public:
    explicit EngineReadyWhileAsked(bool answer) : answer_(answer) { setReady(false); }

    // Slots that run directly on initCompleted may call ready() again from inside the emit; they
    // get the base class's answer, so the call does not recurse.
    bool ready() override
    {
        // exchange() returns the previous value, so exactly one caller sees false and makes the
        // announcement, even if two threads ask at once.
        if (announced_.exchange(true))
            return RecordingSync::ready();
        // Ready is set before the signal goes out, so that a slot asking again finds the engine
        // ready.
        setReady(true);
        emit initCompleted();
        // With false the caller hears "not ready" although the signal has already gone out; with
        // true it learns of the readiness twice, by the signal and by the answer.
        return answer_;
    }

private:
    const bool answer_;
    std::atomic<bool> announced_{false};
};
} // namespace

// Qt Test runs the private slots as tests, with init() and cleanup() around each one, and around
// each row where a _data slot supplies rows. Every row therefore starts with its own environment,
// engine, repository and mod.
class TestMod : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<Environment> env_;
    // The test owns the engine and the repository and releases both in cleanup(). The mod is not
    // deleted here, because it goes away with its last adapter.
    RecordingSync *sync_ = nullptr;
    Repository *repository_ = nullptr;
    Mod *mod_ = nullptr;

    // One ticked repository "Alpha" listing the mod "@ace", mandatory unless
    // optional is set. With an engine that is not ready the mod never starts
    // on its own, so the test drives every step.
    void build(bool engineReady, bool optional = false)
    {
        sync_ = makeSync(engineReady);
        repository_ =
            new Repository(QStringLiteral("Alpha"), QStringLiteral("127.0.0.1"), 2302, QString());
        tickRepository(repository_, true);
        mod_ = new Mod(QStringLiteral("@ace"), kKey, sync_);
        // The adapter is what ties the mod to the repository. No pointer is kept, as it can be
        // reached through repository_->modAdapters().
        new ModAdapter(mod_, repository_, optional, 0);
        settle(mod_);
    }

    // The pointer is copied so that the lambda captures the mod and not the test object. Callers
    // compare results straight afterwards, so they rely on onWorker() returning only once the call
    // has run.
    void updateStatusOnWorker()
    {
        Mod *mod = mod_;
        onWorker([mod] { mod->updateStatus(); });
    }

private Q_SLOTS:
    // One worker thread serves all tests; engines and mods come and go on it.
    void initTestCase() { startWorkerThread(); }
    void cleanupTestCase() { stopWorkerThread(); }
    void init() { env_ = std::make_unique<Environment>(); }
    // Runs after a failed test too, so a pointer may still be null if the test stopped early. The
    // order matters: the repository and its mod go first because the mod holds a pointer to the
    // engine, then the engine on its own thread, and the environment last.
    void cleanup()
    {
        if (repository_ != nullptr)
            dispose(repository_);
        repository_ = nullptr;
        mod_ = nullptr;
        if (sync_ != nullptr)
            deleteOnWorker(sync_);
        sync_ = nullptr;
        env_.reset();
    }

    void statusRules_data();
    void statusRules();
    void sharedModRunsWhileOneActiveRepositoryTicksIt();
    void mandatoryModIsTickedRegardless();
    void pauseOfThePlayerHoldsUntilResumed();
    void completionRunsOncePerKey();
    void unchangedFolderCostsOneQuestion();
    void completionFollowsAMoveThatEndsBetweenUpdates();
    void deleteExtraFiles_data();
    void deleteExtraFiles();
    void initRunsOnceWhenTheEngineTurnsReadyWhileAsked_data();
    void initRunsOnceWhenTheEngineTurnsReadyWhileAsked();
    void readdingAnErroredFolderFinishesTheRemovalFirst();
    void removeConflicting_data();
    void removeConflicting();
    void conflictingFolderIsRemovedBeforeTheAdd();
    void lastAdapterGoneDeletesTheModOnTheWorkerThread();
};

// Each row gives the engine's flags, the status and processed state before one update, and what
// they must be after it. Rows that raise several flags at once pin down which flag wins: "moving",
// "queued" and "checking" together must give "Moving files...".
void TestMod::statusRules_data()
{
    QTest::addColumn<bool>("repositoryTicked");
    QTest::addColumn<bool>("known");
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("prior");
    QTest::addColumn<bool>("processedBefore");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("processedAfter");

    const QString starting = QStringLiteral("Starting...");
    // Inactivity beats the engine's state, and the download flag must not make the completion work
    // pending here, so the processed state stays true.
    QTest::newRow("repository inactive") << false << true << QStringList{"downloading"} << ""
                                         << starting << true << "Inactive" << true;
    // The engine has no folder for the key at all. The text equals that of "undetermined" below;
    // only the log line tells the two apart.
    QTest::newRow("unknown folder")
        << true << false << QStringList{} << "" << starting << true << "Error: " << true;
    QTest::newRow("moving wins") << true << true << QStringList{"moving", "queued", "checking"}
                                 << "" << starting << true << "Moving files..." << true;
    QTest::newRow("queued before checking") << true << true << QStringList{"queued", "checking"}
                                            << "" << starting << true << "Queued" << true;
    QTest::newRow("checking patches before checking")
        << true << true << QStringList{"checkingPatches", "checking"} << "" << starting << true
        << "Checking Patches..." << true;
    QTest::newRow("checking before downloading")
        << true << true << QStringList{"checking", "downloading"} << "" << starting << true
        << "Checking..." << true;
    QTest::newRow("patch download before download")
        << true << true << QStringList{"downloadingPatches", "downloading"} << "" << starting
        << true << "Downloading Patch..." << true;
    // New data means the completion work has to run again later, so the stored processed key must
    // no longer match: true before, false after.
    QTest::newRow("downloading marks processing pending")
        << true << true << QStringList{"downloading"} << "" << starting << true << "Downloading..."
        << false;
    QTest::newRow("downloading replaces ready") << true << true << QStringList{"downloading"} << ""
                                                << "Ready" << true << "Downloading..." << false;
    // Completion takes two updates. This row is the first: "Starting..." with a ready folder
    // becomes "Waiting..." and the work stays pending. The next row is the second, which does the
    // work, stores the key and ends at "Ready".
    QTest::newRow("complete turns waiting")
        << true << true << QStringList{"ready"} << "" << starting << false << "Waiting..." << false;
    QTest::newRow("waiting runs pending completion") << true << true << QStringList{"ready"} << ""
                                                     << "Waiting..." << false << "Ready" << true;
    // The same step with the key already stored: "Ready" is reached without the completion work
    // running.
    QTest::newRow("waiting without pending work") << true << true << QStringList{"ready"} << ""
                                                  << "Waiting..." << true << "Ready" << true;
    // The folder reports only "paused", not "ready", yet a mod that was already "Ready" must not
    // fall back to "Paused".
    QTest::newRow("ready stays when paused") << true << true << QStringList{"paused"} << ""
                                             << "Ready" << true << "Ready" << true;
    QTest::newRow("ready and paused stays")
        << true << true << QStringList{"paused"} << ""
        << "Ready and Paused" << true << "Ready and Paused" << true;
    // An error outranks the paused flag, so a folder that is both shows its error.
    QTest::newRow("engine error") << true << true << QStringList{"paused"} << "disk full"
                                  << starting << true << "Error: disk full" << true;
    QTest::newRow("paused") << true << true << QStringList{"paused", "noPeers"} << "" << starting
                            << true << "Paused" << true;
    QTest::newRow("extracting") << true << true << QStringList{"extractingPatch", "patching"} << ""
                                << starting << true << "Extracting Patch..." << true;
    QTest::newRow("patching") << true << true << QStringList{"patching", "noPeers"} << ""
                              << starting << true << "Patching..." << true;
    QTest::newRow("no peers") << true << true << QStringList{"noPeers"} << "" << starting << true
                              << "No Peers" << true;
    QTest::newRow("undetermined") << true << true << QStringList{} << "" << starting << true
                                  << "Error: " << true;
}

void TestMod::statusRules()
{
    QFETCH(bool, repositoryTicked);
    QFETCH(bool, known);
    QFETCH(QStringList, flags);
    QFETCH(QString, error);
    QFETCH(QString, prior);
    QFETCH(bool, processedBefore);
    QFETCH(QString, expected);
    QFETCH(bool, processedAfter);

    build(false);
    // build() has ticked the repository, so a row that wants it inactive has to change that here.
    tickRepository(repository_, repositoryTicked);
    if (known) {
        RecordingSync::Folder folder;
        folder.movingFiles = flags.contains("moving");
        folder.queued = flags.contains("queued");
        folder.checking = flags.contains("checking");
        folder.checkingPatches = flags.contains("checkingPatches");
        folder.downloading = flags.contains("downloading");
        folder.downloadingPatches = flags.contains("downloadingPatches");
        folder.ready = flags.contains("ready");
        folder.paused = flags.contains("paused");
        folder.extractingPatch = flags.contains("extractingPatch");
        folder.patching = flags.contains("patching");
        folder.noPeers = flags.contains("noPeers");
        folder.error = error;
        sync_->setFolder(kLowerKey, folder);
    }
    // The processed key is how the mod knows that completion is done: a match with the current key
    // means nothing is pending.
    SettingsModel::setProcessedKey(QStringLiteral("@ace"), processedBefore ? kLowerKey : QString());
    // Setting the earlier status directly lets a single update exercise a single transition.
    mod_->setStatus(prior);

    // Capturing starts after the set-up, so the log checks below see only what this update writes.
    TestSupport::LogCapture log;
    updateStatusOnWorker();

    QCOMPARE(mod_->statusStr(), expected);
    QCOMPARE(SettingsModel::processedKey(QStringLiteral("@ace")) == kLowerKey, processedAfter);
    // The completion work ran exactly when pending work met "Waiting...".
    const bool completionRan = prior == QLatin1String("Waiting...") && !processedBefore;
    // The folders in these rows list no files, so the completion work ends at this message, which
    // makes it the mark that the work ran.
    QCOMPARE(
        log.contains(QStringLiteral("Not deleting extra files because torrent contains 0 files.")),
        completionRan);
    // Only the row without any flag may log this; the comparison also fails if another row does.
    QCOMPARE(log.contains(QStringLiteral("ERROR: Unable to determine mod state. name = @ace")),
             QTest::currentDataTag() == QByteArray("undetermined"));
}

void TestMod::sharedModRunsWhileOneActiveRepositoryTicksIt()
{
    sync_ = makeSync(true);
    repository_ = new Repository(QStringLiteral("Alpha"), QString(), 0, QString());
    auto *beta = new Repository(QStringLiteral("Beta"), QString(), 0, QString());
    // The mod is optional in both repositories, so each needs two ticks: one for the repository
    // and one for the mod within it.
    for (Repository *repository : {repository_, beta}) {
        SettingsModel::setTickedSetting(QStringLiteral("@ace"), repository->name(), true);
        tickRepository(repository, true);
    }
    mod_ = new Mod(QStringLiteral("@ace"), kKey, sync_);
    new ModAdapter(mod_, repository_, true, 0);
    new ModAdapter(mod_, beta, true, 0);
    QTRY_COMPARE(sync_->count(QStringLiteral("addFolder")), 1);
    QVERIFY(sync_->calls().contains(QStringLiteral("addFolder(%1,@ace)").arg(kKey)));
    QTRY_COMPARE(mod_->statusStr(), QStringLiteral("Downloading..."));

    const QString pause = QStringLiteral("setFolderPaused(%1,1)").arg(kLowerKey);
    repository_->checkboxClicked(); // Alpha off, Beta still ticks the mod
    QCOMPARE(repository_->statusStr(), QStringLiteral("Inactive"));
    // Waiting cannot prove that a pause never comes, so the worker's queue is emptied before
    // looking for it.
    drainWorker();
    QVERIFY(!sync_->calls().contains(pause));
    QVERIFY(mod_->ticked());

    beta->checkboxClicked(); // every repository inactive now
    QTRY_VERIFY(sync_->calls().contains(pause));
    QTRY_COMPARE(mod_->statusStr(), QStringLiteral("Inactive"));

    // Ticked again in Beta alone, with the mod unticked there: it stays stopped.
    SettingsModel::setTickedSetting(QStringLiteral("@ace"), QStringLiteral("Beta"), false);
    SettingsModel::setTickedSetting(QStringLiteral("@ace"), QStringLiteral("Alpha"), false);
    // The ticks above were written straight to the settings, so the mod has to be told before Beta
    // is switched on again.
    mod_->checkboxClicked();
    beta->checkboxClicked();
    drainWorker();
    QVERIFY(!mod_->ticked());
    // Counts over the whole test. A second unpause would mean that Beta's return had started a mod
    // that no repository ticks.
    QCOMPARE(sync_->calls().count(QStringLiteral("setFolderPaused(%1,0)").arg(kLowerKey)), 1);
    QCOMPARE(mod_->statusStr(), QStringLiteral("Inactive"));

    // QPointer turns null when the mod is destroyed, so it can be checked without touching a
    // deleted object.
    QPointer<Mod> mod(mod_);
    beta->deleteModAdapters();
    QVERIFY(!mod.isNull()); // Alpha still lists it
}

void TestMod::mandatoryModIsTickedRegardless()
{
    build(false);
    ModAdapter *adapter = repository_->modAdapters().first();
    // The stored tick is false, so the true from the adapter comes from the mod being mandatory
    // and not from the settings.
    QVERIFY(!SettingsModel::tickedSetting(QStringLiteral("@ace"), QStringLiteral("Alpha")));
    QVERIFY(adapter->ticked());
    QCOMPARE(adapter->checkText(), QStringLiteral("disabled"));
    QVERIFY(mod_->ticked());
    QVERIFY(!mod_->optional());

    TestSupport::LogCapture log;
    // The attempt must leave an error in the log and change nothing.
    adapter->setTicked(false);
    QVERIFY(
        log.contains(QStringLiteral("Tried to set checked for non optional mod @ace"), "error"));
    QVERIFY(adapter->ticked());
}

// The player's pause is not undone by what starts a mod otherwise (its
// repositories changing, the engine's start-up); a complete mod stays usable
// while paused, one still downloading keeps its repository from "Ready".
void TestMod::pauseOfThePlayerHoldsUntilResumed()
{
    build(true);
    QTRY_COMPARE(mod_->statusStr(), QStringLiteral("Downloading..."));
    const QString pause = QStringLiteral("setFolderPaused(%1,1)").arg(kLowerKey);
    const QString resume = QStringLiteral("setFolderPaused(%1,0)").arg(kLowerKey);
    // Drops the calls made while starting, so that the pause below can be compared as the only
    // one.
    sync_->clearCalls();

    mod_->setPausedByUser(true);
    drainWorker();
    QVERIFY(mod_->pausedByUser());
    QCOMPARE(sync_->calls().filter(QStringLiteral("setFolderPaused")), QStringList{pause});
    QCOMPARE(mod_->statusStr(), QStringLiteral("Paused"));
    // A repository change normally starts a ticked mod; the player's pause has to survive it.
    invokeOnMod(mod_, "repositoryChanged");
    QVERIFY(!sync_->calls().contains(resume));
    repository_->updateStatus();
    QCOMPARE(repository_->statusStr(), QStringLiteral("Waiting..."));

    mod_->setPausedByUser(false);
    drainWorker();
    QVERIFY(!mod_->pausedByUser());
    QVERIFY(sync_->calls().contains(resume));

    // Complete: "Ready and Paused", which leaves the repository ready.
    RecordingSync::Folder complete;
    complete.ready = true;
    sync_->setFolder(kLowerKey, complete);
    // Two updates are needed: the first gives "Waiting...", the second runs the completion and
    // gives "Ready".
    invokeOnMod(mod_, "update");
    invokeOnMod(mod_, "update");
    QCOMPARE(mod_->statusStr(), QStringLiteral("Ready"));
    mod_->setPausedByUser(true);
    drainWorker();
    QCOMPARE(mod_->statusStr(), QStringLiteral("Ready and Paused"));
    repository_->updateStatus();
    QCOMPARE(repository_->statusStr(), QStringLiteral("Ready"));
    mod_->setPausedByUser(false);
    drainWorker();
    QCOMPARE(mod_->statusStr(), QStringLiteral("Ready"));
}

void TestMod::completionRunsOncePerKey()
{
    build(false);
    const QString modDir = env_->folders.mods + QStringLiteral("/@ace");
    writeFile(modDir + QStringLiteral("/addons/a.pbo"));
    RecordingSync::Folder folder;
    folder.ready = true;
    // The engine lists its files as full paths in upper case. With a.pbo listed, the file on disk
    // is not an extra one.
    folder.filesUpper = {(modDir + QStringLiteral("/addons/a.pbo")).toUpper()};
    sync_->setFolder(kLowerKey, folder);

    TestSupport::LogCapture log;
    const QString completed = QStringLiteral("Completed name = @ace");
    // The second update completes the mod; the third and fourth are there to show that the work is
    // not repeated.
    for (int tick = 0; tick < 4; ++tick)
        invokeOnMod(mod_, "update");
    QCOMPARE(mod_->statusStr(), QStringLiteral("Ready"));
    QCOMPARE(log.count(completed), 1);
    QCOMPARE(SettingsModel::processedKey(QStringLiteral("@ace")), kLowerKey);

    // An explicit check makes it pending again: the engine re-checks, then completes.
    mod_->check();
    QVERIFY(sync_->calls().contains(QStringLiteral("checkFolder(%1)").arg(kLowerKey)));
    // Plays the engine's side of the check: first checking, then ready. The mod thus leaves
    // "Ready", passes "Checking..." and "Waiting...", and completes a second time.
    folder.ready = false;
    folder.checking = true;
    sync_->setFolder(kLowerKey, folder);
    invokeOnMod(mod_, "update");
    QCOMPARE(mod_->statusStr(), QStringLiteral("Checking..."));
    folder.checking = false;
    folder.ready = true;
    sync_->setFolder(kLowerKey, folder);
    for (int tick = 0; tick < 4; ++tick)
        invokeOnMod(mod_, "update");
    QCOMPARE(mod_->statusStr(), QStringLiteral("Ready"));
    QCOMPARE(log.count(completed), 2);
}

// A mod whose folder the engine has nothing new about asks only whether
// anything changed; its status and amounts stay as they were, and a change
// is seen at the next update.
void TestMod::unchangedFolderCostsOneQuestion()
{
    build(false);
    RecordingSync::Folder folder;
    folder.ready = true;
    folder.totalWanted = 1000;
    folder.totalWantedDone = 1000;
    sync_->setFolder(kLowerKey, folder);
    for (int tick = 0; tick < 2; ++tick)
        invokeOnMod(mod_, "update");
    QCOMPARE(mod_->statusStr(), QStringLiteral("Ready"));
    QCOMPARE(mod_->totalWantedDone(), qint64(1000));

    // Taken once the mod has settled at "Ready", as the updates up to there do query the engine.
    const int asked = sync_->queries();
    TestSupport::LogCapture log;
    for (int tick = 0; tick < 5; ++tick)
        invokeOnMod(mod_, "update");
    // Five updates must leave the count exactly as it was, so the question whether anything
    // changed is not itself part of queries().
    QCOMPARE(sync_->queries(), asked);
    QCOMPARE(mod_->statusStr(), QStringLiteral("Ready"));
    QCOMPARE(mod_->totalWantedDone(), qint64(1000));
    QVERIFY(log.lines().isEmpty());

    folder.ready = false;
    folder.downloading = true;
    folder.totalWantedDone = 10;
    sync_->setFolder(kLowerKey, folder);
    invokeOnMod(mod_, "update");
    QCOMPARE(mod_->statusStr(), QStringLiteral("Downloading..."));
    QCOMPARE(mod_->totalWantedDone(), qint64(10));
    QVERIFY(sync_->queries() > asked);
}

// The engine may finish a move before the mod's next update ever sees it
// moving; the extra files of the new folder still go once it is there.
void TestMod::completionFollowsAMoveThatEndsBetweenUpdates()
{
    build(false);
    const QString newMods = env_->sandbox.makeDir(QStringLiteral("new-mods"));
    const QString kept = newMods + QStringLiteral("/@ace/addons/a.pbo");
    const QString extra = newMods + QStringLiteral("/@ace/old.pbo");
    writeFile(kept);
    writeFile(extra);
    RecordingSync::Folder folder;
    folder.ready = true;
    // The files already lie in the new folder and are listed there, as if the engine had moved
    // them in an instant.
    folder.filesUpper = {kept.toUpper()};
    sync_->setFolder(kLowerKey, folder);
    // This first completion deletes nothing: the download path is still the old one, and the
    // torrent's files are not below it.
    for (int tick = 0; tick < 2; ++tick)
        invokeOnMod(mod_, "update");
    QCOMPARE(mod_->statusStr(), QStringLiteral("Ready"));

    // moveFilesSlot takes its target from this setting, so it has to be changed before the call.
    SettingsModel::setValue(QStringLiteral("modDownloadPath"), newMods);
    invokeOnMod(mod_, "moveFilesSlot");
    QVERIFY(sync_->calls().contains(QStringLiteral("moveFolder(%1,%2)").arg(kLowerKey, newMods)));
    QVERIFY(QFileInfo::exists(extra)); // not before the move has ended
    // The folder never shows as moving, only as ready. The extra file can go only if the move
    // request itself made the completion pending again.
    for (int tick = 0; tick < 2; ++tick)
        invokeOnMod(mod_, "update");
    QCOMPARE(mod_->statusStr(), QStringLiteral("Ready"));
    QVERIFY(!QFileInfo::exists(extra));
    QVERIFY(QFileInfo::exists(kept));
}

void TestMod::deleteExtraFiles_data()
{
    QTest::addColumn<QString>("torrentRoot"); // where the engine keeps the files, "" for none
    QTest::addColumn<bool>("repositoryTicked");
    QTest::addColumn<bool>("extraDeleted");
    QTest::addColumn<QString>("message");

    QTest::newRow("extra file deleted") << "mods/@ACE" << true << true << "Completed name = @ace";
    // Without a file list every file on disk would look like an extra one, so nothing may be
    // deleted.
    QTest::newRow("no files listed")
        << "" << true << false << "Not deleting extra files because torrent contains 0 files.";
    // A list that points to another place says nothing about the files in the mod folder;
    // comparing against it would delete all of them.
    QTest::newRow("torrent kept elsewhere")
        << "elsewhere/@ACE" << true << false
        << "Not deleting extra files because the torrent's files are not in ";
    QTest::newRow("inactive mod") << "mods/@ACE" << false << false
                                  << "Mod @ace is inactive, doing nothing.";
}

void TestMod::deleteExtraFiles()
{
    QFETCH(QString, torrentRoot);
    QFETCH(bool, repositoryTicked);
    QFETCH(bool, extraDeleted);
    QFETCH(QString, message);

    // The mod has to be optional, as the tick of a mandatory one cannot be taken away.
    build(false, true);
    // Despite its name the column sets the mod's own tick within Alpha; the repository itself
    // stays ticked in all rows.
    SettingsModel::setTickedSetting(QStringLiteral("@ace"), QStringLiteral("Alpha"),
                                    repositoryTicked);
    mod_->checkboxClicked();
    drainWorker();

    // The torrent's root folder is spelled "@ACE" on disk, the mod "@ace".
    const QString modDir = env_->folders.mods + QStringLiteral("/@ACE");
    const QString kept = modDir + QStringLiteral("/addons/a.pbo");
    const QString extra = modDir + QStringLiteral("/old/stale.pbo");
    writeFile(kept);
    writeFile(extra);
    RecordingSync::Folder folder;
    folder.ready = true;
    if (!torrentRoot.isEmpty()) {
        const QString root = env_->sandbox.root() + QLatin1Char('/') + torrentRoot;
        // The engine's paths may come with doubled separators; they name the same files.
        folder.filesUpper = {(root + QStringLiteral("//addons/a.pbo")).toUpper()};
    }
    sync_->setFolder(kLowerKey, folder);

    TestSupport::LogCapture log;
    Mod *mod = mod_;
    // Called directly rather than through updates, so the rows test the deletion rules without the
    // status steps before them.
    onWorker([mod] { mod->deleteExtraFiles(); });

    QVERIFY2(log.contains(message), qPrintable(log.lines().join('\n')));
    QVERIFY(QFileInfo::exists(kept));
    QCOMPARE(QFileInfo::exists(extra), !extraDeleted);
    // A folder left empty by the deletion goes too: "old" held nothing but stale.pbo.
    QCOMPARE(QFileInfo::exists(modDir + QStringLiteral("/old")), !extraDeleted);
}

void TestMod::initRunsOnceWhenTheEngineTurnsReadyWhileAsked_data()
{
    QTest::addColumn<bool>("answer");
    QTest::newRow("answers not ready") << false;
    QTest::newRow("answers ready") << true;
}

void TestMod::initRunsOnceWhenTheEngineTurnsReadyWhileAsked()
{
    QFETCH(bool, answer);
    auto *engine = new EngineReadyWhileAsked(answer);
    // Done before the mod exists, so that calls queued to the engine run on the worker thread;
    // cleanup() deletes it there as well.
    engine->moveToThread(workerThread);
    sync_ = engine;
    repository_ = new Repository(QStringLiteral("Alpha"), QString(), 0, QString());
    tickRepository(repository_, true);

    // The worker thread is busy, as with the engine's start-up, while the
    // mod gets its first adapter; nothing of the mod has run there yet.
    QSemaphore entered;
    QSemaphore release;
    // The lambda holds both semaphores by reference, so the test must not leave this function
    // before the worker has passed them.
    QMetaObject::invokeMethod(
        engine,
        [&entered, &release] {
            entered.release();
            release.acquire();
        },
        Qt::QueuedConnection);
    // Without this wait the worker might not be blocked yet, and the mod's first step could slip
    // in ahead of the set-up.
    entered.acquire();
    TestSupport::LogCapture log;
    mod_ = new Mod(QStringLiteral("@ace"), kKey, sync_);
    new ModAdapter(mod_, repository_, false, 0);
    release.release();

    // First waits for one add, then empties the queue to give a second one the chance to show up,
    // and only then checks that it is still one.
    QTRY_COMPARE(sync_->count(QStringLiteral("addFolder")), 1);
    drainWorker();
    QCOMPARE(sync_->count(QStringLiteral("addFolder")), 1);
    QCOMPARE(log.count(QStringLiteral("name = @ace key = %1 Completed").arg(kLowerKey)), 1);
}

void TestMod::readdingAnErroredFolderFinishesTheRemovalFirst()
{
    sync_ = makeSync(true);
    sync_->engineOrdering = true;
    RecordingSync::Folder broken;
    broken.paused = true;
    broken.error = QStringLiteral("file too short");
    sync_->setFolder(kLowerKey, broken);
    // Marks the broken folder as processed, so that the test can show the mark being dropped when
    // the folder is added anew.
    SettingsModel::setProcessedKey(QStringLiteral("@ace"), kLowerKey);

    repository_ = new Repository(QStringLiteral("Alpha"), QString(), 0, QString());
    tickRepository(repository_, true);
    mod_ = new Mod(QStringLiteral("@ace"), kKey, sync_);
    new ModAdapter(mod_, repository_, false, 0);
    QTRY_COMPARE(sync_->count(QStringLiteral("addFolder")), 1);
    drainWorker();

    const QStringList calls = sync_->calls();
    const int removed = calls.indexOf(QStringLiteral("removeFolderSlot(%1)").arg(kLowerKey));
    const int added = calls.indexOf(QStringLiteral("addFolder(%1,@ace)").arg(kKey));
    // indexOf() gives -1 for a call that was never made, so a missing removal fails the first half
    // and a missing add fails the second.
    QVERIFY2(removed >= 0 && removed < added, qPrintable(calls.join(' ')));
    QVERIFY(sync_->folder(kLowerKey).error.isEmpty());
    QCOMPARE(SettingsModel::processedKey(QStringLiteral("@ace")), QString());
    invokeOnMod(mod_, "update");
    QCOMPARE(mod_->statusStr(), QStringLiteral("Downloading..."));
}

void TestMod::removeConflicting_data()
{
    QTest::addColumn<QString>("otherPath"); // below the sandbox root
    QTest::addColumn<bool>("removed");

    QTest::newRow("same folder") << "mods/@ace" << true;
    QTest::newRow("letter case") << "mods/@ACE" << true;
    QTest::newRow("doubled and trailing separators") << "mods//@ace/" << true;
    // Starts with the mod's full folder name, so a comparison by prefix alone would wrongly remove
    // it.
    QTest::newRow("other folder") << "mods/@ace2" << false;
    // The same folder name below another directory is no conflict; the whole path counts.
    QTest::newRow("other download folder") << "old/@ace" << false;
}

void TestMod::removeConflicting()
{
    QFETCH(QString, otherPath);
    QFETCH(bool, removed);

    build(false);
    const QString otherKey = QStringLiteral("http://127.0.0.1/old/@ace.torrent");
    RecordingSync::Folder other;
    other.path = env_->sandbox.root() + QLatin1Char('/') + otherPath;
    sync_->setFolder(otherKey, other);
    // The mod's own folder has the conflicting path too. It has to be told apart by its key, or
    // the mod would remove itself.
    RecordingSync::Folder own;
    own.path = env_->folders.mods + QStringLiteral("/@ace");
    sync_->setFolder(kLowerKey, own);

    Mod *mod = mod_;
    onWorker([mod] { mod->removeConflicting(); });
    QCOMPARE(sync_->calls().contains(QStringLiteral("removeFolderSlot(%1)").arg(otherKey)),
             removed);
    QVERIFY(!sync_->calls().contains(QStringLiteral("removeFolderSlot(%1)").arg(kLowerKey)));
    QCOMPARE(sync_->folder(otherKey).exists, !removed);
}

void TestMod::conflictingFolderIsRemovedBeforeTheAdd()
{
    sync_ = makeSync(true);
    sync_->engineOrdering = true;
    const QString otherKey = QStringLiteral("http://127.0.0.1/old/@ace.torrent");
    RecordingSync::Folder other;
    // The same folder on disk under a different key: two torrents would write to one place if the
    // old one stayed.
    other.path = env_->folders.mods + QStringLiteral("/@ace");
    sync_->setFolder(otherKey, other);

    repository_ = new Repository(QStringLiteral("Alpha"), QString(), 0, QString());
    tickRepository(repository_, true);
    mod_ = new Mod(QStringLiteral("@ace"), kKey, sync_);
    new ModAdapter(mod_, repository_, false, 0);
    // Unlike in removeConflicting(), nothing is called by hand here; the mod's own start has to
    // remove the other folder before its add.
    QTRY_COMPARE(sync_->count(QStringLiteral("addFolder")), 1);
    drainWorker();

    const QStringList calls = sync_->calls();
    const int removed = calls.indexOf(QStringLiteral("removeFolderSlot(%1)").arg(otherKey));
    const int added = calls.indexOf(QStringLiteral("addFolder(%1,@ace)").arg(kKey));
    QVERIFY2(removed >= 0 && removed < added, qPrintable(calls.join(' ')));
    QVERIFY(!sync_->folder(otherKey).exists);
}

void TestMod::lastAdapterGoneDeletesTheModOnTheWorkerThread()
{
    build(false);
    TestSupport::LogCapture log;
    QPointer<Mod> mod(mod_);
    repository_->deleteModAdapters();
    // The pointer must not be used after this, and null makes cleanup() skip dispose().
    repository_ = nullptr;
    // The deletion is carried out on the worker thread, so the mod may still exist when
    // deleteModAdapters() returns.
    QTRY_VERIFY(mod.isNull());
    // The destruction is logged with the name of the thread it ran on, which is how the test knows
    // that it was the worker.
    QVERIFY(log.contains(QStringLiteral("name = @ace Thread: Quorvel worker thread")));
    QVERIFY(log.contains(QStringLiteral("name = Alpha")));
}

// Creates a QCoreApplication, which is enough for queued calls between threads and needs no
// display.
QTEST_GUILESS_MAIN(TestMod)
#include "tst_mod.moc"
