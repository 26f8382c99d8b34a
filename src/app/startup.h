#pragma once

// The frame both modes share: the worker thread, the process checks and the
// windowed mode's diagnostics.

#include <iosfwd>

#include <QString>
#include <QStringList>

#include "common/gamecheck.h"

class Console;
class QObject;
class TreeModel;

// Starts the worker thread and builds the sync model with the given parent.
TreeModel *generalInit(QObject *parent);
// Stops the worker thread: quit, wait at most 20000 ms, terminate.
void stopWorkerThread();

bool processRunning(const QString &imageName, unsigned int processId);

// Windowed mode: crash dumps, rotation of the previous log, the log file.
// The caller owns the returned console (it runs the background archiving).
Console *initLogging();
// Where the log and crash dumps go: "." (the working directory) when the
// program can write there, else its per-user data folder, else nowhere
// (empty). Anything but "." is told on standard error.
QString diagnosticsFolder();
// Registers the "quorvel.log" sink in folder: emptied first, or appended to.
void addLogFile(const QString &folder = QStringLiteral("."), bool append = false);
// Command-line mode: records go to standard output, or to the stream given
// (the jobs whose standard output carries only what they print use
// standard error), all of them or only warnings and errors.
enum class ConsoleLog
{
    Everything,
    WarningsAndErrors
};
void addConsoleLog();
void addConsoleLog(std::ostream &stream, ConsoleLog shown = ConsoleLog::Everything);

// Why the windowed mode must not start: the message to show and the exit
// code. exitCode 0 means it may start.
struct StartRefusal
{
    int exitCode = 0;
    QString message;
};
// The single-instance check (this process not counted), then the game check.
StartRefusal startRefusal();
// The single-instance check alone: another windowed Quorvel of this user.
StartRefusal instanceRefusal();
