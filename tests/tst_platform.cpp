/*
 * Checks the Platform functions against real processes, signals and folder trees: process look-up
 * by name, the search for Steam and its games, mod folder spelling, tool look-up, quit signals and
 * crash dumps. Each test works in a fresh sandbox whose home and work folders stand in for the
 * user's. Tests that need a dying process fork one or start this same binary again with a marker
 * argument; main() sends such a run to overflowChild() before any Qt application object exists.
 * The parent then judges the child by its wait status and by the dump files left in the work
 * folder.
 */
#include <memory>

#include <csignal>
#include <cstring>
#include <fstream>
#include <limits>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/stacktrace.hpp>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>
#include <QUuid>
#include <QtTest>

#include "childprocess.h"
#include "platform/platform.h"
#include "sandbox.h"

namespace {

// Shared by both sides: stackOverflowWritesDump() passes it as the first argument and main()
// compares against it.
const char *const kOverflowChild = "--overflow-child";
// The child's answer when a thread without a crash stack has one after all.
constexpr int kHasStackExitCode = 77;

// Deeper than any thread's stack; the frame is used after the call, so the
// recursion cannot become a loop.
std::size_t recurse(std::size_t depth)
{
    // At 4096 bytes a call, an 8 MiB stack is used up before 2048 calls. Being volatile, the array
    // has to be written and read, so it keeps its place in the frame.
    volatile char frame[4096];
    frame[0] = static_cast<char>(depth);
    // The stack ends long before depth gets here; the branch only gives the recursion a formal
    // end.
    if (depth == std::numeric_limits<std::size_t>::max())
        return 0;
    return recurse(depth + 1) + std::size_t(frame[0]);
}

// The child overflows the stack of its main thread ("main"), of a thread
// given its crash stack ("thread") or of a thread without one ("bare").
int overflowChild(const char *where)
{
    // Soft and hard limit are both 0, which asks the kernel for no core file from a crash made on
    // purpose.
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    Platform::installCrashHandler();
    // No giveCrashStack() on this path: the "main" row expects a dump with installCrashHandler()
    // alone.
    if (std::strcmp(where, "main") == 0)
        return int(recurse(0));
    QThread thread;
    const bool given = std::strcmp(where, "thread") == 0;
    if (given)
        Platform::giveCrashStack(thread);
    // The direct connection makes the lambda run in the new thread, which emits started. The
    // QThread object itself belongs to the main thread, so an automatic connection would queue the
    // call there, where wait() blocks: nothing would overflow and the child would hang until the
    // parent's time limit.
    QObject::connect(
        &thread, &QThread::started, &thread,
        [given] {
            // A sanitizer runtime gives every thread a signal stack of its own.
            stack_t current;
            // With a null first argument sigaltstack() changes nothing and only reports the
            // calling thread's signal stack; SS_DISABLE means there is none. Only the "bare" case
            // asks, because a stack found there makes its expected result, no dump, meaningless.
            if (!given && sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
                ::_exit(kHasStackExitCode);
            recurse(0);
        },
        Qt::DirectConnection);
    thread.start();
    thread.wait();
    // Reached only if the overflow did not kill the process; the parent then sees a normal exit
    // and its CrashExit comparison fails.
    return 0;
}

} // namespace

// QtTest calls init() and cleanup() around every test function and every data row, so no row sees
// files of another.
class TestPlatform : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void childProcessIsFound_data();
    void childProcessIsFound();
    void ownProcessIsExcluded();
    void unknownNameIsNotFound();
    void zombieIsNotCounted();
    void steamFolder_data();
    void steamFolder();
    void arma3InSecondLibrary();
    void arma3InSteamFolderFirst();
    void modFolder_data();
    void modFolder();
    void modFolderFollowsChanges();
    void toolPreferredFromWorkingDir();
    void quitSignalEndsEventLoop();
    void crashWritesDump();
    void stackOverflowWritesDump_data();
    void stackOverflowWritesDump();

private:
    std::unique_ptr<TestSupport::Sandbox> sandbox_;
};

void TestPlatform::init()
{
    sandbox_ = std::make_unique<TestSupport::Sandbox>();
}

void TestPlatform::cleanup()
{
    // Runs after a failed or skipped row as well, so the sandbox is gone before init() makes the
    // next one.
    sandbox_.reset();
}

void TestPlatform::childProcessIsFound_data()
{
    QTest::addColumn<bool>("wineStyle");
    QTest::newRow("executable named so") << false;
    QTest::newRow("first argument a Windows path") << true;
}

void TestPlatform::childProcessIsFound()
{
    QFETCH(bool, wineStyle);
    const QString sleep = QStandardPaths::findExecutable(QStringLiteral("sleep"));
    QVERIFY(!sleep.isEmpty());

    TestSupport::ChildProcess child;
    if (wineStyle) {
        // The executable is "sleep"; only its first argument names the game,
        // as under Wine/Proton.
        const QString bash = QStandardPaths::findExecutable(QStringLiteral("bash"));
        if (bash.isEmpty())
            QSKIP("bash is needed to set a process's first argument");
        // exec -a sets only the first argument. The look-up has to take the last part of a path
        // with backslashes: C:\Games\Arma 3\arma3_x64.exe must answer to arma3_x64.exe.
        child.start(bash, {QStringLiteral("-c"),
                           QStringLiteral("exec -a 'C:\\Games\\Arma 3\\arma3_x64.exe' sleep 60")});
    } else {
        const QString copy = sandbox_->root() + QStringLiteral("/arma3_x64.exe");
        QVERIFY(QFile::copy(sleep, copy));
        child.start(copy, {QStringLiteral("60")});
    }
    QVERIFY(child.waitForStarted());
    // bash replaces itself with sleep; wait until the new image is in place.
    QTRY_VERIFY(Platform::processRunning(QStringLiteral("arma3_x64.exe"), 0));
    // The second argument is a process id to leave out. With the child left out no match may
    // remain, so the test needs a machine where no other process has this name.
    QVERIFY(!Platform::processRunning(QStringLiteral("arma3_x64.exe"), quint64(child.processId())));
    child.kill();
    // Waiting reaps the child, so the next row cannot find this one.
    child.waitForFinished();
}

void TestPlatform::ownProcessIsExcluded()
{
    const QString ownName = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    QVERIFY(Platform::processRunning(ownName, 0));
    // Fails if a second copy of this test binary runs at the same time, since only one id is left
    // out.
    QVERIFY(!Platform::processRunning(ownName, Platform::currentProcessId()));
    QCOMPARE(Platform::currentProcessId(), quint64(QCoreApplication::applicationPid()));
}

void TestPlatform::unknownNameIsNotFound()
{
    const QString name = QStringLiteral("no-such-") + QUuid::createUuid().toString(QUuid::Id128);
    QVERIFY(!Platform::processRunning(name, 0));
    // An empty name must match no process, not all of them.
    QVERIFY(!Platform::processRunning(QString(), 0));
}

void TestPlatform::zombieIsNotCounted()
{
    // A child that has ended and is not reaped yet: its comm still names it.
    const QString name =
        QStringLiteral("zombie-") + QUuid::createUuid().toString(QUuid::Id128).left(8);
    const QString program = sandbox_->root() + QLatin1Char('/') + name;
    QVERIFY(QFile::copy(QStandardPaths::findExecutable(QStringLiteral("true")), program));
    // Encoded before the fork, so that the child has nothing left to do but execl() and, should
    // that fail, _exit().
    const QByteArray path = QFile::encodeName(program);
    const pid_t pid = ::fork();
    QVERIFY(pid >= 0);
    if (pid == 0) {
        ::execl(path.constData(), path.constData(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    const QString proc = QStringLiteral("/proc/") + QString::number(pid);
    auto read = [](const QString &file) {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    };
    // In stat the state letter follows the name in parentheses, as in "4321 (zombie-1a2b3c4d) Z
    // 4300". The child stays in state Z until the waitpid() below, so the look-up in between
    // surely meets a zombie.
    QTRY_VERIFY_WITH_TIMEOUT(read(proc + QStringLiteral("/stat")).contains(") Z "), 60000);
    // "zombie-" and 8 digits make 15 characters, the most that comm holds; a longer name would be
    // cut and the comparison would fail.
    QCOMPARE(read(proc + QStringLiteral("/comm")).trimmed(), name.toUtf8());
    // Only stored here and checked last, so that the child is reaped even when the answer is
    // wrong.
    const bool counted = Platform::processRunning(name, 0);
    int status = 0;
    QCOMPARE(::waitpid(pid, &status, 0), pid);
    // Exit code 0 shows that the copied program really ran; a failed execl() would give 127.
    QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    QVERIFY(!counted);
}

void TestPlatform::steamFolder_data()
{
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QString>("expected");

    const QString local = QStringLiteral(".local/share/Steam");
    const QString dotSteam = QStringLiteral(".steam/steam");
    const QString flatpak = QStringLiteral(".var/app/com.valvesoftware.Steam/.local/share/Steam");
    QTest::newRow("none") << QStringList() << QString();
    QTest::newRow("local share") << QStringList{local} << local;
    QTest::newRow(".steam") << QStringList{dotSteam} << dotSteam;
    QTest::newRow("flatpak") << QStringList{flatpak} << flatpak;
    // The folders are made in the reverse order, with the winner last, so the order of creation
    // cannot explain the result.
    QTest::newRow("first wins") << QStringList{flatpak, dotSteam, local} << local;
}

void TestPlatform::steamFolder()
{
    QFETCH(QStringList, existing);
    QFETCH(QString, expected);
    for (const QString &folder : existing)
        sandbox_->makeDir(QStringLiteral("home/") + folder);
    const QString want = expected.isEmpty() ? QString() : sandbox_->homeDir() + '/' + expected;
    QCOMPARE(Platform::detectSteamPath(), want);
    // A bare Steam folder without the game in it must not be taken for an installation.
    QCOMPARE(Platform::detectArma3Path(), QString());
    QCOMPARE(Platform::detectTeamSpeak3Path(), QString());
}

void TestPlatform::arma3InSecondLibrary()
{
    const QString library = sandbox_->makeDir(QStringLiteral("Second Library"));
    const QString game =
        sandbox_->makeDir(QStringLiteral("Second Library/steamapps/common/Arma 3"));
    // Library 0 is the Steam folder itself, with a nested "apps" block the reader has to get past;
    // library 1 has the game, under a path with a space in it.
    sandbox_->writeFile(
        QStringLiteral("home/.steam/steam/steamapps/libraryfolders.vdf"),
        "\"libraryfolders\"\n{\n"
        "\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" +
            sandbox_->homeDir().toUtf8() +
            "/.steam/steam\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"228980\"\t\t\"1\"\n\t\t}\n\t}\n"
            "\t\"1\"\n\t{\n\t\t\"path\"\t\t\"" +
            library.toUtf8() + "\"\n\t\t\"label\"\t\t\"\"\n\t}\n}\n");
    QCOMPARE(Platform::detectArma3Path(), game);
}

void TestPlatform::arma3InSteamFolderFirst()
{
    // There is no libraryfolders.vdf here: the Steam folder has to be searched without being
    // listed.
    const QString game =
        sandbox_->makeDir(QStringLiteral("home/.local/share/Steam/steamapps/common/Arma 3"));
    QCOMPARE(Platform::detectArma3Path(), game);
}

void TestPlatform::modFolder_data()
{
    QTest::addColumn<QString>("onDisk");
    QTest::addColumn<QString>("modName");
    QTest::addColumn<QString>("expected");
    QTest::newRow("same spelling") << "@ace"
                                   << "@ace"
                                   << "@ace";
    QTest::newRow("other letter case") << "@CBA_A3"
                                       << "@cba_a3"
                                       << "@CBA_A3";
    QTest::newRow("not there yet") << "@other"
                                   << "@new_mod"
                                   << "@new_mod";
    // An empty onDisk makes modFolder() write a plain file @CBA_A3. Its spelling must not be taken
    // over, so the requested one comes back.
    QTest::newRow("a file is no folder") << ""
                                         << "@cba_a3"
                                         << "@cba_a3";
}

void TestPlatform::modFolder()
{
    QFETCH(QString, onDisk);
    QFETCH(QString, modName);
    QFETCH(QString, expected);
    const QString downloads = sandbox_->makeDir(QStringLiteral("mods"));
    if (onDisk.isEmpty())
        sandbox_->writeFile(QStringLiteral("mods/@CBA_A3"), "x");
    else
        sandbox_->makeDir(QStringLiteral("mods/") + onDisk);
    QCOMPARE(Platform::modFolder(downloads, modName), downloads + '/' + expected);
}

// A look-up may remember a download folder it read; a folder made, renamed
// or removed there afterwards is still seen at once.
void TestPlatform::modFolderFollowsChanges()
{
    const QString downloads = sandbox_->makeDir(QStringLiteral("mods"));
    QCOMPARE(Platform::modFolder(downloads, "@cba_a3"), downloads + "/@cba_a3");
    // Made right after a look-up that found nothing, so a remembered empty listing would show up
    // as the old answer.
    QVERIFY(QDir(downloads).mkdir("@CBA_A3"));
    QCOMPARE(Platform::modFolder(downloads, "@cba_a3"), downloads + "/@CBA_A3");
    // A folder left alone for a moment is one whose listing is kept (a few
    // seconds where the file system keeps whole seconds only).
    QTest::qWait(3500);
    QCOMPARE(Platform::modFolder(downloads, "@cba_a3"), downloads + "/@CBA_A3");
    QVERIFY(QDir(downloads).rename("@CBA_A3", "@Cba_A3"));
    QCOMPARE(Platform::modFolder(downloads, "@cba_a3"), downloads + "/@Cba_A3");
    // Two variants: the first in name order, however the folder lists them.
    QVERIFY(QDir(downloads).mkdir("@CBA_a3"));
    // Capitals sort before small letters: @CBA_a3 and @Cba_A3 first differ at B against b, so
    // @CBA_a3 wins. This needs a file system that tells letter case apart.
    QCOMPARE(Platform::modFolder(downloads, "@cba_a3"), downloads + "/@CBA_a3");
    QVERIFY(QDir(downloads).rmdir("@CBA_a3"));
    QVERIFY(QDir(downloads).rmdir("@Cba_A3"));
    // With both variants gone the answer falls back to the spelling asked for.
    QCOMPARE(Platform::modFolder(downloads, "@cba_a3"), downloads + "/@cba_a3");
}

void TestPlatform::toolPreferredFromWorkingDir()
{
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("7za"));
    // Without a local copy the result is the full path found on PATH, or the bare name if there is
    // none.
    QCOMPARE(Platform::sevenZipProgram(), onPath.isEmpty() ? QStringLiteral("7za") : onPath);

    const QString local = sandbox_->writeFile(QStringLiteral("work/bin/7za"), "#!/bin/sh\n");
    QCOMPARE(Platform::sevenZipProgram(), local);
    // work/bin exists now but holds no xdelta3, so the folder alone must not produce a local path.
    QVERIFY(Platform::xdelta3Program() != sandbox_->workDir() + QStringLiteral("/bin/xdelta3"));
}

void TestPlatform::quitSignalEndsEventLoop()
{
    Platform::installQuitSignalHandlers();
    // Installing twice must do no harm: the signals below still have to end the loop with code 0.
    Platform::installQuitSignalHandlers();
    QTimer::singleShot(0, [] { ::raise(SIGTERM); });
    // Guard against a hang only; the signal ends the loop long before.
    QTimer guard;
    guard.setSingleShot(true);
    // Code 1 tells a timeout from a quit by signal, which gives 0. The timer is not restarted, so
    // its 60 s cover both loops.
    connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    guard.start(60000);
    QCOMPARE(QCoreApplication::exec(), 0);

    // A second signal works as well.
    QTimer::singleShot(0, [] { ::raise(SIGINT); });
    QCOMPARE(QCoreApplication::exec(), 0);
}

void TestPlatform::crashWritesDump()
{
    const pid_t pid = ::fork();
    QVERIFY(pid >= 0);
    if (pid == 0) {
        Platform::installCrashHandler();
        ::abort();
    }
    int status = 0;
    QCOMPARE(::waitpid(pid, &status, 0), pid);
    // The handler must not swallow the signal: after the dump the process still has to die of
    // SIGABRT, not exit.
    QVERIFY(WIFSIGNALED(status));
    QCOMPARE(WTERMSIG(status), SIGABRT);

    const QFileInfoList dumps =
        QDir(sandbox_->workDir()).entryInfoList({QStringLiteral("*.dmp")}, QDir::Files);
    QCOMPARE(dumps.size(), 1);
    std::ifstream dump(dumps.first().absoluteFilePath().toStdString(), std::ios::binary);
    QVERIFY(boost::stacktrace::stacktrace::from_dump(dump).size() > 0);
    // fromString() gives a null id for text that is no UUID, so this checks that the file name is
    // one.
    QVERIFY(!QUuid::fromString(dumps.first().completeBaseName()).isNull());
}

void TestPlatform::stackOverflowWritesDump_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("dumped");
    QTest::newRow("main thread") << "main" << true;
    QTest::newRow("thread given its crash stack") << "thread" << true;
    // Without a signal stack of its own the handler has no room to run.
    QTest::newRow("thread without one") << "bare" << false;
}

void TestPlatform::stackOverflowWritesDump()
{
    QFETCH(QString, where);
    QFETCH(bool, dumped);
    QProcess child;
    child.setWorkingDirectory(sandbox_->workDir());
    // A new process rather than a bare fork: the overflow runs from a fresh main(), without the
    // test's application object and threads.
    child.start(QCoreApplication::applicationFilePath(),
                {QString::fromLatin1(kOverflowChild), where});
    QVERIFY(child.waitForFinished(60000));
    // Comes before the crash check, because the child that reports a signal stack exits normally
    // with 77 and would fail there.
    if (child.exitStatus() == QProcess::NormalExit && child.exitCode() == kHasStackExitCode)
        QSKIP("every thread has a signal stack here (a sanitizer build)");
    // Holds for the "bare" row too: the overflow kills that process as well, only without a dump.
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);

    const QFileInfoList dumps =
        QDir(sandbox_->workDir()).entryInfoList({QStringLiteral("*.dmp")}, QDir::Files);
    QCOMPARE(dumps.size(), dumped ? 1 : 0);
    if (dumped) {
        std::ifstream dump(dumps.first().absoluteFilePath().toStdString(), std::ios::binary);
        QVERIFY(boost::stacktrace::stacktrace::from_dump(dump).size() > 0);
    }
}

int main(int argc, char *argv[])
{
    // Has to come before QTest::qExec(), which would reject the marker as an unknown option. The
    // three arguments are the program, the marker and the kind of thread.
    if (argc == 3 && std::strcmp(argv[1], kOverflowChild) == 0)
        return overflowChild(argv[2]);
    QCoreApplication app(argc, argv);
    TestPlatform test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_platform.moc"
