#pragma once

// Everything that differs between Windows and Linux, behind small functions.
// platform_linux.cpp and platform_win.cpp implement them.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

class QThread;

namespace Platform {

// The process entry: runs mode (the windowed or the command-line mode) with
// the program's arguments and returns its exit code. On Windows the
// arguments come from the wide command line, converted to the ANSI code
// page; -1 when it cannot be split.
int processEntry(int argc, char *argv[], int (*mode)(int, char **));
// The arguments as text; on Windows from the wide command line, so letters
// outside the ANSI code page survive. Call it once the application exists.
QStringList commandLineArguments(int argc, char *argv[]);

// True when a process with this image name runs; the process with id
// excludePid is not counted when excludePid is not 0.
bool processRunning(const QString &imageName, quint64 excludePid);
quint64 currentProcessId();

// A running process, as a message names it.
struct ProcessInfo
{
    quint64 pid = 0;
    // The executable's path; empty when the system does not tell it.
    QString executable;
    // Started with arguments besides the program path: a headless job.
    // False where the system does not tell another process's arguments.
    bool withArguments = false;
};
// The processes of the current user with this image name (matched as
// processRunning matches it); the process with id excludePid is not counted
// when excludePid is not 0.
QList<ProcessInfo> userProcesses(const QString &imageName, quint64 excludePid);

// The program's own image name ("Quorvel" here, "Quorvel.exe" on Windows).
QString ownImageName();

// Install folders found on this machine; empty when not found.
QString detectSteamPath();
QString detectArma3Path();
QString detectTeamSpeak3Path();
// The TeamSpeak 3 client's per-user folder when it exists; empty otherwise.
QString teamSpeak3UserFolder();

// External tools: the program to start.
QString sevenZipProgram();
QString xdelta3Program();

QString steamExecutable(const QString &steamPath);
QString launcherExecutable(const QString &arma3Dir);

// The folder of a mod below the mod download folder: the existing folder
// whose name equals modName ignoring letter case, else downloadDir/modName.
QString modFolder(const QString &downloadDir, const QString &modName);
// A folder below base ("store/userconfig") resolved as modFolder resolves a
// mod: component by component, ignoring letter case where the exact name is
// not there.
QString subFolder(const QString &base, const QString &relativePath);

// Which file system the folder at path is on, as a text that stays the same
// while the folder stays on that file system: its mount point on Linux (a
// bind mount is one, also of a folder on the same device), found from the
// folder and its parents themselves (not from a mount table, whose paths are
// not this process's in a chroot or a container), and the volume's mount
// point and serial number on Windows. Empty when path is not an existing
// folder.
QString fileSystemOf(const QString &path);

// An absolute path in the form the game expects on its command line.
QString gamePath(const QString &absolutePath);

// The shell command that deletes folders named after it ("rm -r").
QString inactiveModDeleteCommand();
// The shell that command is for, which decides how a name is quoted in it.
enum class CommandShell
{
    Posix, // sh, bash, zsh
    Cmd    // the Windows command prompt
};
CommandShell commandShell();

// Writes the stack to <GUID>.dmp in folder (the working directory unless the
// log went elsewhere) on a crash.
void installCrashHandler(const QString &folder = QStringLiteral("."));

// Gives the calling thread a signal stack of its own, so that a stack
// overflow on it still reaches the crash handler and writes a dump (the stack
// installCrashHandler sets up serves only the thread that calls it). Freed
// when the thread ends; a thread that has one already keeps it.
void installThreadCrashStack();
// Makes thread call installThreadCrashStack() as soon as it starts; call it
// before QThread::start().
void giveCrashStack(QThread &thread);

// SIGINT and SIGTERM make the application leave its event loop with code 0.
// Needs a QCoreApplication; the handler itself only writes to a socket pair.
void installQuitSignalHandlers();

// A reader of standard output that goes away (a pipe closed early) must not
// end the process half-way through its teardown: writes then only fail.
void ignoreBrokenPipe();

// Lets the process have as many files and sockets open as the system allows
// it (the soft limit raised to the hard one); a session with many hundreds of
// connections needs more than the usual soft limit of 1024. Returns the limit
// in force, or -1 where the system sets none per process.
int raiseOpenFileLimit();

// An exclusive lock on a file, held through the open file: the operating
// system ends it with the process however the process ends (a crash, a
// SIGKILL, a container stopped), so a lock left behind by a dead holder is
// never taken for a live one, whatever process id the file names. The file
// holds a line about the holder for the messages of whoever is refused.
class FileLock
{
public:
    enum class Result
    {
        Locked,      // this object holds the lock now
        HeldByOther, // another open file holds it: holder() says who
        Failed       // the file cannot be created or locked: errorString()
    };

    explicit FileLock(const QString &path);
    ~FileLock(); // unlock()
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    // Never waits. On Locked the file holds holderText.
    Result tryLock(const QByteArray &holderText);
    // Releases the lock; on Linux the file goes too.
    void unlock();
    bool isLocked() const;

    QString path() const { return path_; }
    // After HeldByOther: the holder's text (empty while it is being written).
    QByteArray holder() const { return holder_; }
    // After Failed: why.
    QString errorString() const { return error_; }

private:
    QString path_;
    QByteArray holder_;
    QString error_;
    qintptr handle_ = -1;
};

} // namespace Platform
