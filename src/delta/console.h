#pragma once

// Runs external tools (7-Zip, xdelta3) as child processes, one at a time, and
// logs what they write to standard output. A tool is always started as a
// program with an argument list, so no file name can add options; the log
// still shows the command line as one text. A tool's standard input is closed
// as soon as it starts: a tool that asks a question fails instead of waiting
// for an answer that never comes.

#include <atomic>

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

class Console : public QObject
{
    Q_OBJECT

public:
    explicit Console(QObject *parent = nullptr);
    ~Console() override;

    // Starts the tool and returns the Console's process at once; the Console
    // keeps ownership.
    QProcess *runCmdAsync(const QString &program, const QStringList &arguments,
                          const QString &shownCommand = QString());
    // Moves one file into a 7z archive (7-Zip deletes the file once packed).
    QProcess *archiveAsync(const QString &filePath, const QString &archivePath);

    // The command line as logged: the program, then the arguments separated
    // by blanks, an argument with blanks in double quotes.
    static QString commandLine(const QString &program, const QStringList &arguments);

    // Ends the command runCmd waits for: its child is killed and runCmd
    // returns false. Until clearStop() no further command starts. Any thread
    // may call these three.
    void stop();
    void clearStop();
    bool stopRequested() const { return stop_; }
    // Waits for a child of this thread to end, without a time limit; kills it
    // when a stop is requested first. True when it ended by itself.
    bool waitForExit(QProcess &process) const;

public Q_SLOTS:
    // Starts the tool, waits without a time limit, true when it exits with 0.
    // shownCommand replaces the logged command line when given.
    bool runCmd(const QString &program, const QStringList &arguments,
                const QString &shownCommand = QString()) const;
    void terminate();

private Q_SLOTS:
    void printOutput();

private:
    QProcess *process_;
    std::atomic<bool> stop_{false};
};
