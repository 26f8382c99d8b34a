// The Windows side of the platform layer against a real Windows API (Wine's):
// the registry of the test's Wine prefix, the process list, CreateProcess
// with Steam's arguments, minidumps, the cross-built 7za.exe and xdelta3.exe,
// and the path forms a Windows player's settings hold.

#include <memory>

// clang-format off
#include <windows.h>
// clang-format on

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include "common/gamecheck.h"
#include "common/globals.h"
#include "common/pathfinder.h"
#include "common/settingsmodel.h"
#include "delta/deltapatcher.h"
#include "logcapture.h"
#include "model/modadapter.h"
#include "model/repository.h"
#include "platform/platform.h"
#include "programcopy.h"
#include "recordingsync.h"
#include "sandbox.h"
#include "tst_delta_rig.h"
#include "tst_model_fixture.h"

using namespace ModelTest;

namespace {

// An upper limit, not a delay: a wait given this value returns as soon as its condition holds, so
// the full 60 seconds pass only when something has gone wrong.
constexpr int kWaitMs = 60000;

// Wow6432Node is where 64-bit Windows keeps the machine-wide settings of 32-bit programs. Writing
// it out makes the test reach that branch whether it is itself a 32-bit or a 64-bit program.
const QString kSteamKey = QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Valve\\Steam");
// Ends with a backslash because the name of the entry is appended directly, as in kUninstall +
// "Steam App 107410".
const QString kUninstall =
    QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\"
                   "CurrentVersion\\Uninstall\\");
const QString kArma3Key =
    QStringLiteral("HKEY_LOCAL_MACHINE\\SOFTWARE\\Wow6432Node\\Bohemia Interactive\\arma 3");
// Holds a command line rather than a folder, so the discovery has to take the program's folder out
// of it.
const QString kTs3CommandKey = QStringLiteral("HKEY_CLASSES_ROOT\\ts3file\\shell\\open\\command");

// Every key the install-folder discovery reads.
QStringList discoveryKeys()
{
    return {kSteamKey,
            kUninstall + QStringLiteral("Steam"),
            kArma3Key,
            kUninstall + QStringLiteral("Steam App 107410"),
            kUninstall + QStringLiteral("TeamSpeak 3 Client"),
            kTs3CommandKey};
}

// Empties the keys whatever they held before, so this must run only against a registry that can be
// thrown away. An empty name passed to remove() stands for everything in the opened key, and
// sync() completes the removal before other code reads the same key.
void clearDiscoveryKeys()
{
    for (const QString &key : discoveryKeys()) {
        QSettings registry(key, QSettings::NativeFormat);
        registry.remove(QString());
        registry.sync();
    }
}

// A copy of the stand-in program under the name of the program it plays.
QString standIn(const QString &folder, const QString &name)
{
    QDir().mkpath(folder);
    const QString target = folder + QLatin1Char('/') + name;
    // QFile::copy() does not overwrite, so a leftover of the same name has to go first. If that
    // file is still running, Windows refuses to delete it, the copy fails, and the caller gets an
    // empty string.
    QFile::remove(target);
    return QFile::copy(QStringLiteral(QUORVEL_STANDIN), target) ? target : QString();
}

// A stand-in that runs under an image name until the test ends.
class NamedProcess
{
public:
    // When the copy fails nothing is started, and started() then returns false at once, so a test
    // that checks started() needs no separate check of the copy.
    NamedProcess(const QString &folder, const QString &name)
    {
        const QString program = standIn(folder, name);
        if (!program.isEmpty())
            process_.start(program, {QStringLiteral("wait")});
    }
    ~NamedProcess() { stop(); }
    bool started() { return process_.waitForStarted(kWaitMs); }
    // QProcess gives 0 while nothing runs, and 0 is also what the tests pass to
    // Platform::processRunning when no process is to be left out. Ask for the id only between
    // started() and stop().
    quint64 pid() const { return quint64(process_.processId()); }
    void stop()
    {
        if (process_.state() == QProcess::NotRunning)
            return;
        // kill() needs no cooperation from the program, while terminate() on Windows only posts
        // WM_CLOSE, which a program without a window never handles. The wait that follows lets
        // QProcess collect the end, so a second stop() from the destructor finds NotRunning and
        // returns.
        process_.kill();
        process_.waitForFinished(kWaitMs);
    }

private:
    QProcess process_;
};

// Carries the wanted process id into the EnumWindows callback and the matching windows back out.
struct WindowSearch
{
    DWORD pid;
    QList<HWND> windows;
};

// EnumWindows calls this once for each top-level window and goes on as long as it returns TRUE;
// returning FALSE after a match would lose the process's other windows. The parameter points at a
// local variable of windowsOf(), which is still alive because EnumWindows returns only after the
// last call.
BOOL CALLBACK collectWindow(HWND window, LPARAM parameter)
{
    auto *search = reinterpret_cast<WindowSearch *>(parameter);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    // Hidden windows, such as those a GUI toolkit keeps for its own messages, are skipped, so
    // WM_CLOSE goes only to windows that a user could close.
    if (pid == search->pid && IsWindowVisible(window))
        search->windows << window;
    return TRUE;
}

// The visible top-level windows of a process.
QList<HWND> windowsOf(qint64 pid)
{
    // QProcess reports the id as a 64-bit number, but Windows process ids are DWORDs, so the
    // narrowing loses nothing.
    WindowSearch search{DWORD(pid), {}};
    EnumWindows(collectWindow, reinterpret_cast<LPARAM>(&search));
    return search.windows;
}

// The program's windowed start when it refuses to run: a message box, closed
// as a user closes it; the exit code that follows. The program finds its
// platform plugin beside itself, as in the portable folder.
int refusedStartExitCode(const TestSupport::ProgramCopy &program, const QString &workDir)
{
    const QString platforms = program.programDir() + QStringLiteral("/platforms");
    QDir().mkpath(platforms);
    QFile::copy(QStringLiteral(QUORVEL_WINDOWS_PLUGINS "/platforms/qwindows.dll"),
                platforms + QStringLiteral("/qwindows.dll"));
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Overrides whatever platform the test itself was started with. Under a plugin such as
    // offscreen the message box would have no native window, and windowsOf() would find nothing to
    // close.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("windows"));
    process.setProcessEnvironment(environment);
    process.setWorkingDirectory(workDir);
    process.start(program.path(), QStringList());
    // Here and below, -1 stands for every outcome but a normal exit: not started, still running at
    // the deadline, or crashed. It cannot be mistaken for the codes 1 and 2 that the callers
    // expect.
    if (!process.waitForStarted(kWaitMs))
        return -1;
    QDeadlineTimer deadline(kWaitMs);
    // The wait doubles as the polling interval: every 200 ms without an exit leads to another
    // round of closing windows, about 300 rounds in 60 seconds. One round is not enough, as the
    // box may appear only after the first look.
    while (!process.waitForFinished(200) && !deadline.hasExpired()) {
        // Posting returns at once, while sending the message would block this test until the other
        // process had handled it.
        for (HWND window : windowsOf(process.processId()))
            PostMessageW(window, WM_CLOSE, 0, 0);
    }
    // The loop ends on an exit as well as on the deadline, so the state tells which one it was. A
    // program still running is killed here so that it does not disturb the next test.
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished();
        return -1;
    }
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}

// Returns bare file names, so a caller has to put the folder in front again. A folder that does
// not exist gives an empty list.
QStringList dumpsIn(const QString &folder)
{
    return QDir(folder).entryList({QStringLiteral("*.dmp")}, QDir::Files);
}

} // namespace

// Qt Test calls init() and cleanup() around every data row, so each row gets its own sandbox and
// empty discovery keys, while the worker thread serves the whole class. A _data function runs
// before init(), when sandbox_ is null, so rows cannot contain sandbox paths; they hold relative
// names or placeholders that the test function completes.
class TestPlatformWin : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void registryDiscovery_data();
    void registryDiscovery();
    void registryMissing();
    void gameCheckSeesRunningGame_data();
    void gameCheckSeesRunningGame();
    void secondInstanceIsRefused();
    void startRefusedWhileGameRuns();
    void steamReceivesArguments_data();
    void steamReceivesArguments();
    void crashWritesMinidump_data();
    void crashWritesMinidump();
    void deltaUpdateWithWindowsTools_data();
    void deltaUpdateWithWindowsTools();
    void pathForms_data();
    void pathForms();
    void wideCommandLine();

private:
    // Set by init() and reset by cleanup(), so test functions may use it without a null check.
    std::unique_ptr<TestSupport::Sandbox> sandbox_;
};

void TestPlatformWin::initTestCase()
{
    DeltaPatcher::setRetryIntervalForTests(50);
    // Started once and stopped in cleanupTestCase(), because the tests that build model objects
    // count on the worker thread being there.
    startWorkerThread();
}

void TestPlatformWin::cleanupTestCase()
{
    stopWorkerThread();
}

void TestPlatformWin::init()
{
    // Needed although cleanup() does the same: a run that was killed never reached its cleanup and
    // may have left values behind.
    clearDiscoveryKeys();
    sandbox_ = std::make_unique<TestSupport::Sandbox>();
}

void TestPlatformWin::cleanup()
{
    // By now the test function has returned and its locals are gone, so the NamedProcess programs
    // started from sandbox folders have been stopped before the sandbox is destroyed.
    sandbox_.reset();
    clearDiscoveryKeys();
}

// The first three columns say what is written to the registry, the last two which finder is asked
// and what it must return. With the keys emptied before each row, the one written value is the
// only source the finder has among them.
void TestPlatformWin::registryDiscovery_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("valueName");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("folder"); // "steam", "arma3" or "teamspeak3"
    QTest::addColumn<QString>("expected");

    const QString steam = QStringLiteral("C:\\Program Files (x86)\\Steam");
    QTest::newRow("Steam's own key") << kSteamKey << "InstallPath" << steam << "steam" << steam;
    QTest::newRow("Steam's uninstall entry") << kUninstall + "Steam"
                                             << "InstallLocation" << steam << "steam" << steam;
    QTest::newRow("trailing backslash") << kSteamKey << "InstallPath" << steam + "\\"
                                        << "steam" << steam;
    // Without the C++ escapes the value is "D:\Games\Steam\" including the quotes. Both the quotes
    // and the backslash at the end have to go, which leaves D:\Games\Steam.
    QTest::newRow("in quotes") << kSteamKey << "InstallPath"
                               << "\"D:\\Games\\Steam\\\""
                               << "steam"
                               << "D:\\Games\\Steam";
    QTest::newRow("user folder with non-ASCII letters")
        << kSteamKey << "InstallPath" << QString::fromUtf8("C:\\Users\\Jürgen\\Steam") << "steam"
        << QString::fromUtf8("C:\\Users\\Jürgen\\Steam");
    QTest::newRow("drive root") << kSteamKey << "InstallPath"
                                << "E:\\"
                                << "steam"
                                << "E:\\";

    const QString arma3 = QStringLiteral("D:\\SteamLibrary\\steamapps\\common\\Arma 3");
    QTest::newRow("Arma 3's own key") << kArma3Key << "main" << arma3 << "arma3" << arma3;
    QTest::newRow("Arma 3 through Steam's uninstall entry")
        << kUninstall + "Steam App 107410"
        << "InstallLocation" << arma3 << "arma3" << arma3;

    const QString ts3 = QStringLiteral("C:\\Program Files\\TeamSpeak 3 Client");
    QTest::newRow("TeamSpeak 3's uninstall entry")
        << kUninstall + "TeamSpeak 3 Client"
        << "InstallLocation" << ts3 << "teamspeak3" << ts3;
    // QSettings uses the name Default for a key's unnamed value. The command line reads
    // "C:\Program Files\TeamSpeak 3 Client\ts3client_win64.exe" "%1", and the expected result is
    // the folder of the quoted program, without the program's name or the argument.
    QTest::newRow("TeamSpeak 3's file association") << kTs3CommandKey << "Default"
                                                    << "\"" + ts3 + "\\ts3client_win64.exe\" \"%1\""
                                                    << "teamspeak3" << ts3;
}

void TestPlatformWin::registryDiscovery()
{
    QFETCH(QString, key);
    QFETCH(QString, valueName);
    QFETCH(QString, value);
    QFETCH(QString, folder);
    QFETCH(QString, expected);

    {
        // The inner block destroys this object before the finder opens the key itself. Writing
        // below HKEY_LOCAL_MACHINE can be refused for lack of rights, and the status check reports
        // that here instead of as a wrong folder later.
        QSettings registry(key, QSettings::NativeFormat);
        registry.setValue(valueName, value);
        registry.sync();
        QCOMPARE(registry.status(), QSettings::NoError);
    }
    TestSupport::LogCapture log;
    QString found;
    if (folder == QLatin1String("steam"))
        found = PathFinder::findSteamPath();
    else if (folder == QLatin1String("arma3"))
        found = PathFinder::findArma3Path();
    else
        found = PathFinder::findTeamSpeak3Path();
    QCOMPARE(found, expected);
    // Rules out the fallback to the program's own folder, which registryMissing() shows is logged
    // with this text.
    QVERIFY(!log.contains(QStringLiteral("Unable to find path for")));
}

// Since init() has emptied the keys, all three finders must fall back to the program's folder and
// log one error each. The folder appears in two forms: the results have backslashes, the messages
// forward slashes.
void TestPlatformWin::registryMissing()
{
    TestSupport::LogCapture log;
    const QString programDir =
        QDir::toNativeSeparators(QDir::fromNativeSeparators(Quorvel::programDir()));
    QCOMPARE(PathFinder::findSteamPath(), programDir);
    QCOMPARE(PathFinder::findArma3Path(), programDir);
    QCOMPARE(PathFinder::findTeamSpeak3Path(), programDir);
    const QString shown = QDir::fromNativeSeparators(Quorvel::programDir());
    QVERIFY(log.contains(QStringLiteral("Unable to find path for Steam Using default: ") + shown,
                         "error"));
    QVERIFY(log.contains(QStringLiteral("Unable to find path for arma 3 Using default: ") + shown,
                         "error"));
    QVERIFY(log.contains(
        QStringLiteral("Unable to find path for TeamSpeak 3 Using default: ") + shown, "error"));
}

void TestPlatformWin::gameCheckSeesRunningGame_data()
{
    QTest::addColumn<QString>("image");
    QTest::newRow("the game") << "arma3.exe";
    QTest::newRow("the 64-bit game") << "arma3_x64.exe";
    QTest::newRow("through BattlEye") << "arma3battleye.exe";
    QTest::newRow("the launcher") << "arma3launcher.exe";
}

void TestPlatformWin::gameCheckSeesRunningGame()
{
    QFETCH(QString, image);
    // With a game image already running, the check after the start would prove nothing.
    QVERIFY(!arma3Running());
    NamedProcess game(sandbox_->root() + QStringLiteral("/game"), image);
    QVERIFY(game.started());
    // Asked repeatedly because the new process need not be in the process list the moment it is
    // started; the check after stop() allows for the same delay at the end.
    QTRY_VERIFY_WITH_TIMEOUT(arma3Running(), kWaitMs);
    QVERIFY(Platform::processRunning(image, 0));
    // The process with the given id is not counted.
    QVERIFY(!Platform::processRunning(image, game.pid()));
    // Image names are compared as they are.
    QVERIFY(!Platform::processRunning(image.toUpper(), 0));
    game.stop();
    QTRY_VERIFY_WITH_TIMEOUT(!arma3Running(), kWaitMs);
}

// The first process lies in another folder and shares only the image name, so the refusal has to
// come from the name and not from the path. The refused start must exit with 1 and leave no log in
// the working directory.
void TestPlatformWin::secondInstanceIsRefused()
{
    NamedProcess first(sandbox_->root() + QStringLiteral("/first"), Platform::ownImageName());
    QVERIFY(first.started());
    TestSupport::ProgramCopy program(sandbox_->programDir(), Platform::ownImageName());
    QCOMPARE(refusedStartExitCode(program, sandbox_->workDir()), 1);
    QVERIFY(!QFile::exists(sandbox_->workDir() + QStringLiteral("/quorvel.log")));
}

void TestPlatformWin::startRefusedWhileGameRuns()
{
    NamedProcess game(sandbox_->root() + QStringLiteral("/game"), QStringLiteral("arma3.exe"));
    QVERIFY(game.started());
    TestSupport::ProgramCopy program(sandbox_->programDir(), Platform::ownImageName());
    // The game gives exit code 2 where a second instance gives 1, so the two refusals can be told
    // apart.
    QCOMPARE(refusedStartExitCode(program, sandbox_->workDir()), 2);
    QVERIFY(!QFile::exists(sandbox_->workDir() + QStringLiteral("/quorvel.log")));
}

// With Steam, the mods travel in a file named by -par= and the list starts with -applaunch;
// without it, the launcher gets -mod= directly. MODS is a placeholder because the real path lies
// in a sandbox that does not exist yet when the rows are made.
void TestPlatformWin::steamReceivesArguments_data()
{
    QTest::addColumn<bool>("steam");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QStringList>("expected"); // "MODS" stands for the -mod= argument

    // The same three parameters, in the same order, that the test function stores as launch
    // parameters; they are expected after the generated ones.
    const QStringList defaults = {"-noSplash", "-world=empty", "-skipIntro"};
    QTest::newRow("Steam, with password")
        << true << "s3cret"
        << (QStringList{"-applaunch", "107410", "-par=quorvelParameters.txt", "-noLauncher",
                        "-useBe", "-connect=10.0.0.7", "-port=2302", "-password=s3cret"} +
            defaults);
    // An empty password must leave out the -password= argument altogether, not pass it without a
    // value.
    QTest::newRow("Steam, no password")
        << true << ""
        << (QStringList{"-applaunch", "107410", "-par=quorvelParameters.txt", "-noLauncher",
                        "-useBe", "-connect=10.0.0.7", "-port=2302"} +
            defaults);
    QTest::newRow("launcher without Steam")
        << false << "pw"
        << (QStringList{"MODS", "-noLauncher", "-useBe", "-connect=10.0.0.7", "-port=2302",
                        "-password=pw"} +
            defaults);
}

void TestPlatformWin::steamReceivesArguments()
{
    QFETCH(bool, steam);
    QFETCH(QString, password);
    QFETCH(QStringList, expected);

    // Install folders as a player's settings hold them: drive letters,
    // backslashes, a user folder with non-ASCII letters.
    const QString user = sandbox_->makeDir(QString::fromUtf8("Users/Jürgen"));
    const QString mods = sandbox_->makeDir(QString::fromUtf8("Users/Jürgen/Arma 3 Mods"));
    const QString arma3 = sandbox_->makeDir(QString::fromUtf8("Users/Jürgen/Arma 3"));
    const QString steamDir = user + QStringLiteral("/Steam");
    QDir().mkpath(steamDir);
    // On disk the folder is @ACE while the mod below is called @ace, so the expected -mod=
    // argument can only come from looking at the disk.
    QDir().mkpath(mods + QStringLiteral("/@ACE"));
    SettingsModel::setValue(QStringLiteral("modDownloadPath"), QDir::toNativeSeparators(mods));
    SettingsModel::setValue(QStringLiteral("arma3Dir"), QDir::toNativeSeparators(arma3));
    SettingsModel::setValue(QStringLiteral("steamPath"), QDir::toNativeSeparators(steamDir));
    SettingsModel::setValue(QStringLiteral("teamSpeak3Path"), QDir::toNativeSeparators(user));
    SettingsModel::setLaunchParameters(QStringLiteral("-noSplash -world=empty -skipIntro"));
    // The Steam folder exists and is in the settings for every row; only the presence of Steam.exe
    // in it differs between the two ways to launch.
    if (steam)
        QVERIFY(!standIn(steamDir, QStringLiteral("Steam.exe")).isEmpty());
    QVERIFY(!standIn(arma3, QStringLiteral("arma3launcher.exe")).isEmpty());

    auto *sync = makeSync(false);
    auto *repository =
        new Repository(QStringLiteral("Alpha"), QStringLiteral("10.0.0.7"), 2302, password);
    tickRepository(repository, true);
    auto *mod =
        new Mod(QStringLiteral("@ace"), QStringLiteral("http://127.0.0.1/mods/@ace.torrent"), sync);
    new ModAdapter(mod, repository, false, 0);
    settle(mod);
    drainWorker();

    // Capturing starts after the setup, so the log check at the end covers join() and what follows
    // it.
    TestSupport::LogCapture log;
    repository->join();
    const QString record = steam ? steamDir + QStringLiteral("/Steam.arguments")
                                 : arma3 + QStringLiteral("/arma3launcher.arguments");
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(record), kWaitMs);
    QCOMPARE(repository->launchError(), QString());

    // The game gets absolute Windows paths, named as the folder is on disk.
    const QString modArgument =
        QStringLiteral("-mod=") + QDir::toNativeSeparators(mods + QStringLiteral("/@ACE"));
    // The last entry is the working directory, marked cwd=, and is taken off so that the rest
    // compares directly with the expected arguments. takeLast() needs a list that is not empty,
    // hence the check before it.
    QStringList recorded = recordedArguments(record);
    QVERIFY(!recorded.isEmpty());
    const QString cwd = recorded.takeLast();
    QVERIFY2(cwd.startsWith(QStringLiteral("cwd=")), qPrintable(cwd));
    // The anchors limit the replacement to an element that is exactly MODS. The Steam rows have
    // none and stay as they are.
    expected.replaceInStrings(QRegularExpression(QStringLiteral("^MODS$")), modArgument);
    QCOMPARE(recorded, expected);

    // The file has to be there in both cases and hold the -mod= argument and nothing else, not
    // even a line end. Only the log line about using it depends on Steam.
    QFile parameters(arma3 + QStringLiteral("/quorvelParameters.txt"));
    QVERIFY(parameters.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(parameters.readAll()), modArgument);
    QCOMPARE(log.contains(QStringLiteral("Using params file")), steam);

    dispose(repository);
    // Deleted last, because the mod was given a pointer to it.
    deleteOnWorker(sync);
}

void TestPlatformWin::crashWritesMinidump_data()
{
    QTest::addColumn<QString>("mode");
    QTest::newRow("access violation") << "crash";
    QTest::newRow("stack overflow") << "overflow";
}

// The crash happens in a child process, as it would otherwise end the test program itself. The
// dump folder has a non-ASCII letter in its path, so that path must survive the command line and
// the creation of the file.
void TestPlatformWin::crashWritesMinidump()
{
    QFETCH(QString, mode);
    const QString folder = sandbox_->makeDir(QString::fromUtf8("Users/Jürgen/Quorvel"));
    const QString program =
        standIn(sandbox_->root() + QStringLiteral("/bin"), QStringLiteral("crasher.exe"));
    QVERIFY(!program.isEmpty());
    QProcess child;
    child.start(program, {mode, QDir::toNativeSeparators(folder)});
    QVERIFY(child.waitForFinished(kWaitMs));
    // An exception code ends it; Qt takes codes of 0x80000000 and up for a
    // crash. (Wine ends a process whose stack overflowed with code 0.)
    if (mode == QLatin1String("crash"))
        QVERIFY(child.exitStatus() == QProcess::CrashExit || child.exitCode() != 0);

    const QStringList dumps = dumpsIn(folder);
    // Exactly one: a handler that ran twice for the same crash would leave two.
    QCOMPARE(dumps.size(), 1);
    // The name is a lower-case GUID without braces, hex digits in groups of 8, 4, 4, 4 and 12,
    // followed by .dmp. Being static, the expression is built once for both rows.
    static const QRegularExpression guid(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\.dmp$"));
    QVERIFY2(guid.match(dumps.first()).hasMatch(), qPrintable(dumps.first()));
    QFile dump(folder + QLatin1Char('/') + dumps.first());
    QVERIFY(dump.open(QIODevice::ReadOnly));
    // A minidump: its signature, and more than the header.
    QCOMPARE(dump.read(4), QByteArray("MDMP"));
    QVERIFY(dump.size() > 1024);
}

void TestPlatformWin::deltaUpdateWithWindowsTools_data()
{
    QTest::addColumn<bool>("sevenZipThere");
    QTest::newRow("bin\\7za.exe and bin\\xdelta3.exe") << true;
    QTest::newRow("bin\\7za.exe missing") << false;
}

void TestPlatformWin::deltaUpdateWithWindowsTools()
{
    QFETCH(bool, sevenZipThere);
    using namespace DeltaRig;
    // The tools where the program runs them: bin\ in the working directory.
    const QString bin = sandbox_->makeDir(QStringLiteral("work/bin"));
    for (const QString &tool : {QStringLiteral("7za.exe"), QStringLiteral("xdelta3.exe")})
        QVERIFY(QFile::copy(QStringLiteral(QUORVEL_WINDOWS_TOOLS "/") + tool,
                            bin + QLatin1Char('/') + tool));
    const QString mods = sandbox_->makeDir(QStringLiteral("mods"));
    SettingsModel::setModDownloadPath(mods);
    const QString patches = mods + QStringLiteral("/quorvel_patches");
    QDir().mkpath(patches);
    const QString modPath = mods + QStringLiteral("/@mod");

    const ModVersions versions = makeVersions(sandbox_->root() + QStringLiteral("/versions"));
    {
        // Making a patch needs no torrent here, so the generator gets an empty handle. The block
        // ends its life before the patcher under test is created on the same folder.
        DeltaPatcher generator(patches, lt::torrent_handle());
        QVERIFY(generator.delta(versions.v0, versions.v1));
    }
    QCOMPARE(QDir(patches).entryList(QDir::Files).size(), 1);
    QVERIFY(copyTree(versions.v0, modPath));
    // Removed only now, so that the patch above was still made with both tools in place and the
    // failure concerns applying it alone.
    if (!sevenZipThere)
        QVERIFY(QFile::remove(bin + QStringLiteral("/7za.exe")));

    TestSupport::LogCapture log;
    // The torrent is made from the patches already in the mods folder, so the session finds its
    // data complete and reaches the seeding state without any other peer.
    auto session = makeSession(QStringLiteral("127.0.0.1"));
    const lt::torrent_handle handle = addTorrent(*session, makePatchesTorrent(mods), mods);
    QVERIFY(waitForState(handle, lt::torrent_status::seeding));
    DeltaPatcher patcher(patches, handle);
    // Connected before the call is queued, so the signal cannot be missed however soon the
    // patching ends.
    QSignalSpy spy(&patcher, &DeltaPatcher::patched);
    QMetaObject::invokeMethod(&patcher, "patchDirSync", Qt::QueuedConnection,
                              Q_ARG(QString, modPath));
    QVERIFY(spy.wait(kWaitMs));
    QCOMPARE(spy.at(0).at(0).toString(), modPath);
    // The second argument of the signal is the success flag. With 7za.exe gone the signal must
    // still arrive, carrying false, or whoever waits for it would wait forever.
    QCOMPARE(spy.at(0).at(1).toBool(), sevenZipThere);

    if (sevenZipThere) {
        // Every changed file is the new version's; a change that keeps the
        // size is left to the torrent's check.
        QMap<QString, QByteArray> expected = snapshot(versions.v1);
        expected[QStringLiteral("same.txt")] =
            snapshot(versions.v0).value(QStringLiteral("same.txt"));
        QCOMPARE(snapshot(modPath), expected);
    } else {
        // Nothing lost: the mod is as it was, and the log says why.
        QCOMPARE(snapshot(modPath), snapshot(versions.v0));
        // The error names the program it could not start, by its full path.
        const QString program = QDir::toNativeSeparators(bin + QStringLiteral("/7za.exe"));
        // One single error record has to name both the failed step and the program. Letter case is
        // ignored because Windows paths may be written either way.
        bool named = false;
        for (const TestSupport::LogCapture::Record &record : log.records())
            named = named || (record.severity == QLatin1String("error") &&
                              record.message.contains(QStringLiteral("Unable to list archive ")) &&
                              record.message.contains(QStringLiteral("cannot start ") + program,
                                                      Qt::CaseInsensitive));
        QVERIFY2(named && log.contains(QStringLiteral("Process failed to start")),
                 qPrintable(log.lines().join('\n')));
    }
    // The patches are still there for the next try or the next player.
    QCOMPARE(QDir(patches).entryList(QDir::Files).size(), 1);
}

void TestPlatformWin::pathForms_data()
{
    QTest::addColumn<QString>("downloadDir"); // below the sandbox's root
    QTest::addColumn<QString>("onDisk");      // the mod folder as it is on disk; empty: none
    QTest::addColumn<QString>("modName");     // as the repositories file names it
    QTest::addColumn<bool>("backslashes");    // the setting holds the native form

    QTest::newRow("same letter case") << "mods"
                                      << "@ace"
                                      << "@ace" << true;
    QTest::newRow("other letter case") << "mods"
                                       << "@CBA_A3"
                                       << "@cba_a3" << true;
    QTest::newRow("forward slashes in the setting") << "mods"
                                                    << "@CBA_A3"
                                                    << "@cba_a3" << false;
    QTest::newRow("not downloaded yet") << "mods"
                                        << ""
                                        << "@new" << true;
    // The names differ in G and H only; the ü and ö have to come through the look-up unchanged.
    QTest::newRow("user folder with non-ASCII letters")
        << QString::fromUtf8("Users/Jürgen/Arma 3 Mods") << QString::fromUtf8("@Grüne Hölle")
        << QString::fromUtf8("@grüne hölle") << true;
    // The three parts and two slashes make 100 + 1 + 100 + 1 + 60 = 262 characters, more than the
    // classic Windows path limit of 260 even before the sandbox's root is added. Each single
    // folder name stays well below the 255 characters a file system allows.
    const QString deep = QString(100, QLatin1Char('d')) + QLatin1Char('/') +
                         QString(100, QLatin1Char('e')) + QLatin1Char('/') +
                         QString(60, QLatin1Char('f'));
    QTest::newRow("path longer than 260 characters") << deep << "@Long_Mod"
                                                     << "@long_mod" << true;
}

void TestPlatformWin::pathForms()
{
    QFETCH(QString, downloadDir);
    QFETCH(QString, onDisk);
    QFETCH(QString, modName);
    QFETCH(bool, backslashes);

    const QString dir = sandbox_->root() + QLatin1Char('/') + downloadDir;
    QVERIFY(QDir().mkpath(dir));
    // The file object lives only in this block, so it is closed and its 4096 bytes are written out
    // before the folder is read below.
    if (!onDisk.isEmpty()) {
        QVERIFY(QDir().mkpath(dir + QLatin1Char('/') + onDisk + QStringLiteral("/addons")));
        QFile file(dir + QLatin1Char('/') + onDisk + QStringLiteral("/addons/data.pbo"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(QByteArray(4096, 'x')), qint64(4096));
    }
    const QString setting = backslashes ? QDir::toNativeSeparators(dir) : dir;
    // A drive letter shows that the setting is an absolute Windows path, the form these checks are
    // about.
    QVERIFY(setting.contains(QLatin1Char(':')));
    SettingsModel::setValue(QStringLiteral("modDownloadPath"), setting);
    // Read back through the settings rather than taken from dir, so that whatever the settings do
    // to the path is part of the test.
    const QString stored = QDir::fromNativeSeparators(SettingsModel::modDownloadPath());

    const QString folder = Platform::modFolder(stored, modName);
    // A folder on disk wins with its own spelling: asked for @cba_a3, the result is @CBA_A3. With
    // no such folder the requested name is kept, so @new stays @new.
    const QString expectedName = onDisk.isEmpty() ? modName : onDisk;
    QCOMPARE(QFileInfo(folder).fileName(), expectedName);
    QCOMPARE(QDir::cleanPath(folder), QDir::cleanPath(dir + QLatin1Char('/') + expectedName));
    QCOMPARE(Platform::gamePath(folder),
             QDir::toNativeSeparators(QDir::cleanPath(dir + QLatin1Char('/') + expectedName)));
    QVERIFY(!Platform::gamePath(folder).contains(QLatin1Char('/')));
    QCOMPARE(QFileInfo(folder).isDir(), !onDisk.isEmpty());
    // The folder's file system is the sandbox's, at any depth; none while
    // the folder is not there.
    QCOMPARE(Platform::fileSystemOf(folder),
             onDisk.isEmpty() ? QString() : Platform::fileSystemOf(sandbox_->root()));
    if (onDisk.isEmpty())
        return;
    // Two empty strings would also have passed the comparison above; this shows that a file system
    // was really identified.
    QVERIFY(Platform::fileSystemOf(folder).contains(QLatin1Char('|')));
    // Only the deep row gets here, with its 262 characters. The check makes sure that the long
    // path was in fact used and not shortened on the way.
    if (downloadDir.size() > 200)
        QVERIFY(folder.size() > 260);

    // The add-on folders inside are found the same way, and the files read.
    const QString addons = Platform::subFolder(folder, QStringLiteral("ADDONS"));
    QCOMPARE(QFileInfo(addons).fileName(), QStringLiteral("addons"));
    QFile data(addons + QStringLiteral("/data.pbo"));
    QVERIFY(data.open(QIODevice::ReadOnly));
    QCOMPARE(data.readAll(), QByteArray(4096, 'x'));
    // The delta hash reads the whole folder.
    const QString copy = sandbox_->root() + QStringLiteral("/copy/") + expectedName;
    // The copy has the same contents in another place, so equal hashes mean that the hash does not
    // depend on where the folder lies. The last check is needed because two empty hashes would be
    // equal as well.
    QVERIFY(DeltaRig::copyTree(folder, copy));
    QCOMPARE(DeltaPatcher::deltaHash(folder), DeltaPatcher::deltaHash(copy));
    QVERIFY(!DeltaPatcher::deltaHash(folder).isEmpty());
}

// No common single-byte code page holds the whole name: Windows-1252 has the ü but no Greek
// letters, and Windows-1253 has Greek letters but no ü. The spaces and the apostrophe also test
// the quoting of the argument.
void TestPlatformWin::wideCommandLine()
{
    // A folder name the ANSI code page may not hold: the program still gets
    // it, from the wide command line.
    const QString name = QString::fromUtf8("@Jürgen's Mod Ωμέγα");
    const QString folder = sandbox_->makeDir(QStringLiteral("mods/") + name);
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/addons")));
    QFile file(folder + QStringLiteral("/addons/a.pbo"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("addon");
    // Closed before the program starts, because another process sees the bytes only once they have
    // left this object's buffer.
    file.close();

    TestSupport::ProgramCopy program(sandbox_->programDir(),
                                     QStringLiteral("Quorvel-tst_platform_win.exe"));
    const auto run = program.run({QStringLiteral("--delta-hash"), QDir::toNativeSeparators(folder)},
                                 sandbox_->workDir(), kWaitMs * 2);
    QVERIFY2(run.exitCode == 0, run.shown().constData());
    // Computed in this process by the same function, so a match means that the program opened the
    // very same folder. Its output must also show the path with every letter intact.
    const QString hash = DeltaPatcher::deltaHash(folder);
    QVERIFY(!hash.isEmpty());
    QVERIFY2(run.out.contains(QStringLiteral("Hash for ") + QDir::toNativeSeparators(folder) +
                              QStringLiteral(" is ") + hash),
             run.shown().constData());
}

// Creates the application object whose event loop the signal spies and queued calls rely on. The
// moc file is included below because the Q_OBJECT class is defined in this source file and not in
// a header.
QTEST_MAIN(TestPlatformWin)
#include "tst_platform_win.moc"
