#pragma once

// Everything that differs between Windows and Linux, behind small functions.
// platform_linux.cpp and platform_win.cpp implement them.

#include <QList>
#include <QString>
#include <QStringList>

class QThread;

namespace Platform {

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
// while the folder stays on that file system: its mount point on Linux,
// found from the folder and its parents themselves (not from a mount table,
// whose paths are not this process's in a chroot or a container), and the
// volume's mount point and serial number on Windows. Empty when path is not
// an existing folder.
QString fileSystemOf(const QString &path);

// An absolute path in the form the game expects on its command line.
QString gamePath(const QString &absolutePath);

// The shell command that deletes folders named after it ("rm -r").
QString inactiveModDeleteCommand();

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

} // namespace Platform
