/*
 * Checks the settings store from three sides: the values its static getters return, the ini file
 * it leaves on disk, and the calls it makes on the sync engine. A recorder stands in for the
 * engine behind two global pointers, so engine calls can be compared, in order, as a list of
 * strings. The init and cleanup slots wrap every test and data row with a fresh sandbox folder, a
 * fresh recorder and reset globals, so no test builds on another one's settings. Later tests cover
 * writers in several threads, the grouping of writes, and a folder that refuses them.
 */
#include <atomic>
#include <memory>

#include <sys/stat.h>

#include <QDir>
#include <QSettings>
#include <QThread>
#include <QtTest>

#include "common/globals.h"
#include "common/imodfiles.h"
#include "common/settingsmodel.h"
#include "logcapture.h"
#include "readonlymount.h"
#include "recordingsync.h"
#include "sandbox.h"

namespace {

// Stands in for a mod: records the moves it is asked for.
class MoveRecorder : public QObject, public IModFiles
{
    Q_OBJECT
public:
    int moves = 0;
    void moveFiles() override { ++moves; }
};

QString iniFile()
{
    // Built anew on every call because the settings folder changes with the sandbox; a cached path
    // would point into the folder of an earlier test.
    return SettingsModel::settingsDir() + QStringLiteral("/Quorvel/Quorvel.ini");
}

// The settings file as it is on disk (another QSettings of this process
// would see the store's changes before they are written).
QByteArray iniOnDisk()
{
    QFile file(iniFile());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Which file is at the path: each write of the settings file replaces it.
quint64 iniFileId()
{
    // The inode and the modification time in nanoseconds are mixed into one number. The sums may
    // wrap around in 64 bits, which does no harm since the ids are compared for equality alone. 0
    // stands for no file, so the file's first appearance also counts as a change.
    struct stat info
    {
    };
    // A new file's inode may be the one just freed; its time tells it apart.
    return ::stat(QFile::encodeName(iniFile()).constData(), &info) == 0
               ? quint64(info.st_ino) * 1000003u + quint64(info.st_mtim.tv_sec) * 1000000000u +
                     quint64(info.st_mtim.tv_nsec)
               : 0;
}

} // namespace

class TestSettingsModel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void freshStoreDefaults();
    void missingArma3FolderFallsBackToProgramFolder();
    void mirrorModeLogsNoMissingFolder();
    void arma3FolderFoundThroughSteamLibrary();
    void noLookupsWithoutThem();
    void storeFollowsProgramFolder();
    void setPortEnablesAndHandsOver();
    void limits_data();
    void limits();
    void deltaPatchingSwitch();
    void deltaPatchingWithoutEngine();
    void tickKeys_data();
    void tickKeys();
    void pathSetting();
    void modDownloadPathSameFolder();
    void modDownloadPathWithoutModel();
    void modDownloadPathQueuesMoves();
    void concurrentWriters();
    void changesAreWrittenTogether();
    void unwritableSettingsFolderIsReported();

private:
    std::unique_ptr<TestSupport::Sandbox> sandbox_;
    std::unique_ptr<TestSupport::RecordingSync> sync_;
};

void TestSettingsModel::init()
{
    sandbox_ = std::make_unique<TestSupport::Sandbox>();
    sync_ = std::make_unique<TestSupport::RecordingSync>();
    // Both globals lead to the same recorder, so calls through either of them land in one list in
    // the order they were made.
    globalSync = sync_.get();
    globalEngineSettings = sync_.get();
    treeModel = nullptr;
    mirrorMode = false;
}

// Qt Test also calls this after a failed check has ended a test early. That matters for
// noLookupsWithoutThem(), which turns the lookups off and would otherwise leave them off for the
// tests behind it.
void TestSettingsModel::cleanup()
{
    globalSync = nullptr;
    globalEngineSettings = nullptr;
    treeModel = nullptr;
    mirrorMode = false;
    PathFinder::setLookupsEnabled(true);
    Quorvel::setModListProvider(nullptr);
    sync_.reset();
    sandbox_.reset();
}

void TestSettingsModel::freshStoreDefaults()
{
    QCOMPARE(SettingsModel::port(), QStringLiteral("41000"));
    QCOMPARE(SettingsModel::portEnabled(), false);
    QCOMPARE(SettingsModel::launchParameters(),
             QStringLiteral("-noSplash -world=empty -skipIntro"));
    QCOMPARE(SettingsModel::maxUpload(), QString());
    QCOMPARE(SettingsModel::maxDownloadEnabled(), false);
    QCOMPARE(SettingsModel::deltaPatchingEnabled(), false);
    QCOMPARE(SettingsModel::bindAddress(), QString());
    QCOMPARE(SettingsModel::bugReportUrl(), QStringLiteral(QUORVEL_BUG_REPORT_URL));
    QCOMPARE(SettingsModel::notifyWhenReady(), false);
    QCOMPARE(SettingsModel::tickedSetting(QString(), QStringLiteral("Repo")), false);
    QCOMPARE(SettingsModel::syncDir(), sandbox_->programDir() + QStringLiteral("/settings/sync"));
    // Reading defaults writes nothing.
    QVERIFY(!QFileInfo::exists(iniFile()));
}

void TestSettingsModel::missingArma3FolderFallsBackToProgramFolder()
{
    TestSupport::LogCapture log;
    const QString programDir = sandbox_->programDir();

    QCOMPARE(SettingsModel::arma3Path(), QDir::toNativeSeparators(programDir));
    QVERIFY(
        log.contains(QStringLiteral("Unable to find path for arma 3 Using default: ") + programDir,
                     QStringLiteral("error")));
    QVERIFY(log.contains(QStringLiteral("Setting default value ") + programDir +
                             QStringLiteral(" for arma3Dir"),
                         QStringLiteral("info")));

    // The mod download folder is not stored: each read looks for the game
    // again (the mods read it every second), and the missing folder is told
    // once a run, not once a read.
    for (int read = 0; read < 3; ++read)
        QCOMPARE(SettingsModel::modDownloadPath(), QDir::toNativeSeparators(programDir));
    QCOMPARE(log.count(QStringLiteral("Unable to find path for arma 3")), 1);

    // A second QSettings on the same file shares its data inside one process, so this checks the
    // key and the stored form of the value, not the moment of writing; iniOnDisk() is for that.
    QSettings onDisk(iniFile(), QSettings::IniFormat);
    QCOMPARE(onDisk.value(QStringLiteral("arma3Dir")).toString(), programDir);

    // Once stored, the folder is not looked for again.
    log.clear();
    QCOMPARE(SettingsModel::arma3Path(), QDir::toNativeSeparators(programDir));
    QVERIFY(!log.contains(QStringLiteral("Unable to find path for")));
}

void TestSettingsModel::mirrorModeLogsNoMissingFolder()
{
    mirrorMode = true;
    TestSupport::LogCapture log;
    QCOMPARE(SettingsModel::teamSpeak3Path(), QDir::toNativeSeparators(sandbox_->programDir()));
    QCOMPARE(SettingsModel::steamPath(), QDir::toNativeSeparators(sandbox_->programDir()));
    QVERIFY(!log.contains(QStringLiteral("Unable to find path for")));
}

void TestSettingsModel::arma3FolderFoundThroughSteamLibrary()
{
    const QString library = sandbox_->makeDir(QStringLiteral("library"));
    sandbox_->writeFile(QStringLiteral("home/.local/share/Steam/steamapps/libraryfolders.vdf"),
                        "\"libraryfolders\"\n{\n\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" +
                            library.toUtf8() + "\"\n\t}\n}\n");
    // The game exists in the extra library alone and not below the Steam folder in home, so it can
    // be found just by following the path entry of libraryfolders.vdf.
    const QString game = sandbox_->makeDir(QStringLiteral("library/steamapps/common/Arma 3"));

    TestSupport::LogCapture log;
    QCOMPARE(SettingsModel::arma3Path(), game);
    QCOMPARE(SettingsModel::modDownloadPath(), game);
    QCOMPARE(SettingsModel::steamPath(),
             sandbox_->homeDir() + QStringLiteral("/.local/share/Steam"));
    QVERIFY(!log.contains(QStringLiteral("Unable to find path for arma 3")));
    QVERIFY(!log.contains(QStringLiteral("Unable to find path for Steam")));
}

// The command-line jobs: an Arma 3 and a Steam folder that are there are
// not looked for, nothing is said about them, and nothing is stored that a
// later windowed start would take for the found folders.
void TestSettingsModel::noLookupsWithoutThem()
{
    // All three folders exist where a search would find them. Getting the program folder back
    // below therefore proves that no search was made, not that one failed.
    const QString steam = sandbox_->makeDir(QStringLiteral("home/.local/share/Steam"));
    sandbox_->makeDir(QStringLiteral("home/.local/share/Steam/steamapps/common/Arma 3"));
    sandbox_->makeDir(QStringLiteral("home/.ts3client"));
    const QString programDir = QDir::toNativeSeparators(sandbox_->programDir());

    // Has to come before the first read: with lookups on, arma3Path() would store a folder and so
    // create the ini file that must not exist further down.
    PathFinder::setLookupsEnabled(false);
    TestSupport::LogCapture log;
    QCOMPARE(SettingsModel::arma3Path(), programDir);
    QCOMPARE(SettingsModel::teamSpeak3Path(), programDir);
    QCOMPARE(SettingsModel::steamPath(), programDir);
    QCOMPARE(SettingsModel::modDownloadPath(), programDir);
    QVERIFY(!PathFinder::findTeamSpeak3ConfigPath().contains(QStringLiteral(".ts3client")));
    QVERIFY2(!log.contains(QStringLiteral("Unable to find path for")),
             qPrintable(log.lines().join('\n')));
    QVERIFY(!log.contains(QStringLiteral("Setting default value")));
    QVERIFY(!QFileInfo::exists(iniFile()));

    // A folder stored before is what the job gets.
    SettingsModel::setValue(QStringLiteral("arma3Dir"), steam);
    // The Steam folder serves as the stored value because neither the fallback nor a search for
    // the game would give it, so the answer can come from the store alone.
    QCOMPARE(SettingsModel::arma3Path(), steam);

    // The window looks again, and finds them.
    PathFinder::setLookupsEnabled(true);
    QCOMPARE(SettingsModel::steamPath(), steam);
    QVERIFY(PathFinder::findTeamSpeak3ConfigPath().endsWith(QStringLiteral(".ts3client")));
}

void TestSettingsModel::storeFollowsProgramFolder()
{
    SettingsModel::setLaunchParameters(QStringLiteral("-first"));
    {
        // Creating a second sandbox moves the program folder, and the store must answer from there
        // instead of with the values it already holds for the first one.
        TestSupport::Sandbox other;
        QCOMPARE(SettingsModel::launchParameters(),
                 QStringLiteral("-noSplash -world=empty -skipIntro"));
    }
    Quorvel::setProgramDirForTests(sandbox_->programDir());
    QCOMPARE(SettingsModel::launchParameters(), QStringLiteral("-first"));
}

void TestSettingsModel::setPortEnablesAndHandsOver()
{
    SettingsModel::setPort(QStringLiteral("42000"));
    // Setting the port switches it on as a side effect: portEnabled() starts as false and nothing
    // else here changes it. The engine gets exactly one call.
    QCOMPARE(sync_->calls(), QStringList{QStringLiteral("setPort(42000)")});
    QCOMPARE(SettingsModel::port(), QStringLiteral("42000"));
    QCOMPARE(SettingsModel::portEnabled(), true);
}

// The reads column is what the getter returns, handedOver what the engine receives. They part ways
// when a limit is switched off: 100 stays stored for later, but the engine is told 0, which means
// unlimited.
void TestSettingsModel::limits_data()
{
    QTest::addColumn<bool>("upload");
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("limit");
    QTest::addColumn<QString>("reads");
    QTest::addColumn<QString>("handedOver");

    QTest::newRow("upload enabled") << true << true << "100"
                                    << "100"
                                    << "setMaxUpload(100)";
    QTest::newRow("upload disabled") << true << false << "100"
                                     << "100"
                                     << "setMaxUpload(0)";
    // Text that is no number is returned as it was stored and just the engine sees 0, unlike a
    // number out of range, which already reads back as 0.
    QTest::newRow("upload not a number") << true << true << "fast"
                                         << "fast"
                                         << "setMaxUpload(0)";
    QTest::newRow("download enabled") << false << true << "250"
                                      << "250"
                                      << "setMaxDownload(250)";
    QTest::newRow("download disabled") << false << false << "250"
                                       << "250"
                                       << "setMaxDownload(0)";
    QTest::newRow("download empty") << false << true << ""
                                    << ""
                                    << "setMaxDownload(0)";
    // A limit outside 0..2097151 KiB/s counts as unlimited: its byte count
    // would be negative or not fit the engine's int.
    QTest::newRow("upload negative") << true << true << "-100"
                                     << "0"
                                     << "setMaxUpload(0)";
    // The largest value that still fits: 2097151 * 1024 = 2147482624 bytes, below the int maximum
    // of 2147483647. One more gives 2147483648, which does not fit, so the next row expects 0.
    QTest::newRow("upload top of the range") << true << true << "2097151"
                                             << "2097151"
                                             << "setMaxUpload(2097151)";
    QTest::newRow("download one above the range") << false << true << "2097152"
                                                  << "0"
                                                  << "setMaxDownload(0)";
    QTest::newRow("download beyond int") << false << true << "99999999999"
                                         << "0"
                                         << "setMaxDownload(0)";
}

void TestSettingsModel::limits()
{
    QFETCH(bool, upload);
    QFETCH(bool, enabled);
    QFETCH(QString, limit);
    QFETCH(QString, reads);
    QFETCH(QString, handedOver);

    if (upload) {
        SettingsModel::setMaxUpload(limit);
        SettingsModel::setMaxUploadEnabled(enabled);
        sync_->clearCalls();
        SettingsModel::applyUploadLimit();
        QCOMPARE(SettingsModel::maxUpload(), reads);
    } else {
        SettingsModel::setMaxDownload(limit);
        SettingsModel::setMaxDownloadEnabled(enabled);
        sync_->clearCalls();
        SettingsModel::applyDownloadLimit();
        QCOMPARE(SettingsModel::maxDownload(), reads);
    }
    QCOMPARE(sync_->calls(), QStringList{handedOver});
}

void TestSettingsModel::deltaPatchingSwitch()
{
    SettingsModel::setDeltaPatchingEnabled(true);
    QCOMPARE(SettingsModel::deltaPatchingEnabled(), true);
    SettingsModel::setDeltaPatchingEnabled(false);
    QCOMPARE(SettingsModel::deltaPatchingEnabled(), false);
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // comma in the list would split the macro's arguments.
    QCOMPARE(sync_->calls(), (QStringList{QStringLiteral("enableDeltaUpdates()"),
                                          QStringLiteral("disableDeltaUpdates()")}));
}

void TestSettingsModel::deltaPatchingWithoutEngine()
{
    // Undoes what init() set up, as when no engine is running. Both values written below differ
    // from their defaults (false and 41000), so reading them back proves that they were stored.
    globalSync = nullptr;
    globalEngineSettings = nullptr;
    SettingsModel::setDeltaPatchingEnabled(true);
    SettingsModel::setPort(QStringLiteral("41001"));
    SettingsModel::applyUploadLimit();
    QCOMPARE(SettingsModel::deltaPatchingEnabled(), true);
    QCOMPARE(SettingsModel::port(), QStringLiteral("41001"));
    QVERIFY(sync_->calls().isEmpty());
}

// A repository's tick is stored as name/checked and a mod's as mod/repositoryticked, with nothing
// between the name and the suffix. These keys are the file format: another spelling would leave
// the ticks in existing files unread.
void TestSettingsModel::tickKeys_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("iniKey");

    QTest::newRow("repository") << ""
                                << "Main Server"
                                << "Main Server/checked";
    QTest::newRow("mod") << "@cba_a3"
                         << "Main Server"
                         << "@cba_a3/Main Serverticked";
    // The three characters slash, bar and blank become one underscore: EU/| Public turns into
    // EU_Public. Left in, the slash would add another level to the key.
    QTest::newRow("slash bar blank") << "@ace"
                                     << "EU/| Public"
                                     << "@ace/EU_Publicticked";
    QTest::newRow("twice") << "@ace"
                           << "a/| b/| c"
                           << "@ace/a_b_cticked";
}

void TestSettingsModel::tickKeys()
{
    QFETCH(QString, first);
    QFETCH(QString, name);
    QFETCH(QString, iniKey);

    SettingsModel::setTickedSetting(first, name, true);
    QCOMPARE(SettingsModel::tickedSetting(first, name), true);

    QSettings onDisk(iniFile(), QSettings::IniFormat);
    // Comparing all keys, not just looking up the expected one, also shows that a tick writes
    // nothing else. QSettings decodes the escaped characters of the file, so the keys appear here
    // in plain form.
    QCOMPARE(onDisk.allKeys(), QStringList{iniKey});
    QCOMPARE(onDisk.value(iniKey).toBool(), true);
}

void TestSettingsModel::pathSetting()
{
    const QString folder = sandbox_->makeDir(QStringLiteral("folder"));
    // The result tells whether the setting changed: false for a folder that does not exist, true
    // for a new one, and false again for the folder that is already set.
    QVERIFY(!SettingsModel::setPathSetting(QStringLiteral("arma3Dir"),
                                           folder + QStringLiteral("/missing")));
    QVERIFY(SettingsModel::setPathSetting(QStringLiteral("arma3Dir"), folder));
    QVERIFY(!SettingsModel::setPathSetting(QStringLiteral("arma3Dir"), folder));
    QCOMPARE(SettingsModel::arma3Path(), folder);
}

void TestSettingsModel::modDownloadPathSameFolder()
{
    const QString folder = sandbox_->makeDir(QStringLiteral("mods"));
    SettingsModel::setModDownloadPath(folder);
    QCOMPARE(SettingsModel::modDownloadPath(), folder);

    TestSupport::LogCapture log;
    SettingsModel::setModDownloadPath(folder);
    QVERIFY(log.contains(QStringLiteral("Failed to set mod download path. modDownloadPath() = ") +
                             folder + QStringLiteral(" path = ") + folder,
                         QStringLiteral("warning")));
}

void TestSettingsModel::modDownloadPathWithoutModel()
{
    const QString folder = sandbox_->makeDir(QStringLiteral("mods"));
    TestSupport::LogCapture log;
    SettingsModel::setModDownloadPath(folder);
    QVERIFY(log.contains(QStringLiteral("model == nullptr"), QStringLiteral("error")));
    QCOMPARE(SettingsModel::modDownloadPath(), folder);
}

void TestSettingsModel::modDownloadPathQueuesMoves()
{
    MoveRecorder first;
    MoveRecorder second;
    // The provider hands out plain QObject pointers, so whoever asks has to get to IModFiles from
    // there; MoveRecorder derives from both. The recorders must outlive the queued calls, which
    // the waits at the end see to.
    Quorvel::setModListProvider([&] { return QList<QObject *>{&first, &second}; });
    // Only its presence is looked at.
    treeModel = reinterpret_cast<TreeModel *>(&first);

    SettingsModel::setModDownloadPath(sandbox_->makeDir(QStringLiteral("mods")));
    QCOMPARE(first.moves, 0); // queued, not called in place
    QTRY_COMPARE(first.moves, 1);
    QTRY_COMPARE(second.moves, 1);
}

void TestSettingsModel::concurrentWriters()
{
    constexpr int kThreads = 8;
    constexpr int kKeys = 40;
    QList<QThread *> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads << QThread::create([t] {
            for (int k = 0; k < kKeys; ++k) {
                const QString mod = QStringLiteral("@mod%1_%2").arg(t).arg(k);
                // Each thread writes its own mods and each value is unique, for example 3007 for
                // thread 3 and key 7, so a lost or mixed-up write can be told from the value found
                // later.
                SettingsModel::setProcessedKey(mod, QString::number(t * 1000 + k));
                SettingsModel::setTickedSetting(mod, QStringLiteral("Repo"), true);
                SettingsModel::port();
            }
        });
        threads.last()->start();
    }
    for (QThread *thread : qAsConst(threads)) {
        // The time limit turns a deadlock into a failed check. The thread must have ended before
        // the delete, because destroying a running QThread aborts the program.
        QVERIFY(thread->wait(60000));
        delete thread;
    }

    QSettings onDisk(iniFile(), QSettings::IniFormat);
    for (int t = 0; t < kThreads; ++t) {
        for (int k = 0; k < kKeys; ++k) {
            const QString mod = QStringLiteral("@mod%1_%2").arg(t).arg(k);
            QCOMPARE(onDisk.value(mod + QStringLiteral("/processed")).toString(),
                     QString::number(t * 1000 + k));
            QCOMPARE(onDisk.value(mod + QStringLiteral("/Repoticked")).toBool(), true);
        }
    }
}

// Many changes in a row reach the settings file together: a first sync of a
// few thousand mods stores a key for each, and writing the whole file for
// every one of them made the writes grow with the square of the mods.
void TestSettingsModel::changesAreWrittenTogether()
{
    SettingsModel::setLaunchParameters(QStringLiteral("-first"));
    SettingsModel::flush();
    QVERIFY(iniOnDisk().contains("-first"));

    QSet<quint64> files;
    for (int k = 0; k < 200; ++k) {
        SettingsModel::setProcessedKey(QStringLiteral("@mod%1").arg(k), QStringLiteral("key"));
        // The id is sampled after every change and the set keeps the distinct ones. This loop does
        // not return to the event loop, so two ids, the starting file and one replacement, are the
        // most that is accepted.
        files.insert(iniFileId());
    }
    QVERIFY2(files.size() <= 2, qPrintable(QString::number(files.size())));
    QCOMPARE(SettingsModel::processedKey(QStringLiteral("@mod199")), QStringLiteral("key"));
    // Written a moment later without being asked.
    QTRY_VERIFY(iniOnDisk().contains("mod199"));

    // The same from the engine's thread while this one's event loop runs,
    // as in every mode: each change then gave the file's own object a turn
    // to write itself.
    files.clear();
    files.insert(iniFileId());
    std::atomic<bool> done{false};
    QThread *writer = QThread::create([&] {
        for (int k = 0; k < 200; ++k) {
            SettingsModel::setProcessedKey(QStringLiteral("@other%1").arg(k),
                                           QStringLiteral("key"));
            QThread::usleep(200);
        }
        done.store(true);
    });
    writer->start();
    while (!done.load()) {
        // Runs whatever has been posted to this thread; without it, a deferred write that needs
        // this event loop could not happen and the count would prove little.
        QCoreApplication::processEvents();
        files.insert(iniFileId());
    }
    // The flag is set from inside the thread, which may still be finishing, so the wait is needed
    // before the delete.
    writer->wait();
    delete writer;
    QVERIFY2(files.size() <= 3, qPrintable(QString::number(files.size())));
    // This check and the one for mod199 leave out the @ of the mod's name, since the ini format
    // writes that character as an escape in keys.
    QTRY_VERIFY(iniOnDisk().contains("other199"));

    // And at once when asked, as each mode's teardown does.
    SettingsModel::setLaunchParameters(QStringLiteral("-last"));
    SettingsModel::flush();
    QVERIFY(iniOnDisk().contains("-last"));
}

// Root ignores permission bits: the folder that cannot be written is a
// read-only mount.
void TestSettingsModel::unwritableSettingsFolderIsReported()
{
    TestSupport::LogCapture log;
    SettingsModel::setLaunchParameters(QStringLiteral("-before"));
    QVERIFY(!log.contains(QStringLiteral("Unable to write")));
    QCOMPARE(SettingsModel::writeError(), QString());

    // Being a local, the mount is destroyed when the test returns or skips, before cleanup()
    // removes the sandbox folder beneath it.
    TestSupport::ReadOnlyMount mount(SettingsModel::settingsDir());
    if (!mount.mounted())
        QSKIP(qPrintable(mount.error()));
    const QString file = QDir::toNativeSeparators(iniFile());
    // The error is checked as soon as the setter returns, so a write that cannot succeed must be
    // noticed at once, although good ones may be held back for a moment.
    SettingsModel::setLaunchParameters(QStringLiteral("-first"));
    QVERIFY(log.contains(QStringLiteral("Unable to write the setting launchParameters to ") + file,
                         QStringLiteral("error")));
    const QString error = SettingsModel::writeError();
    QVERIFY2(error.contains(file), qPrintable(error));
    // The value holds for this run, though it cannot be kept.
    QCOMPARE(SettingsModel::launchParameters(), QStringLiteral("-first"));
    QVERIFY(!QFileInfo::exists(iniFile()));

    // Every failed write is logged; the message for the user stays the first.
    log.clear();
    SettingsModel::setTickedSetting(QString(), QStringLiteral("Main EU"), true);
    QVERIFY(log.contains(QStringLiteral("Unable to write the setting Main EU/checked to ") + file,
                         QStringLiteral("error")));
    QCOMPARE(SettingsModel::writeError(), error);
}

QTEST_GUILESS_MAIN(TestSettingsModel)
#include "tst_settingsmodel.moc"
