/*
 * Runs Console against real child programs such as sh, cat, sleep and timeout, and checks the
 * results, the log records and the life of the children. A test declares its Sandbox first, so
 * that it is destroyed last, after the Console that started children in it. Output is not read
 * from the process: it is taken from the captured log through outputRecords(). Slots ending in
 * _data fill the rows that QtTest feeds to the slot of the same name without the suffix.
 */
#include <cerrno>
#include <memory>

#include <signal.h>
#include <sys/types.h>

#include <QtTest>

#include "delta/console.h"
#include "logcapture.h"
#include "platform/platform.h"
#include "sandbox.h"

namespace {

// Has to match the start of an output record exactly, blanks at both ends included. If the logged
// signature changes, outputRecords() returns an empty list and the output comparisons fail.
const QString kOutputSignature = QStringLiteral(" void Console::printOutput() ");

// The tool output records, in order.
QStringList outputRecords(const TestSupport::LogCapture &log)
{
    // Records are kept apart, not joined, so a test can see where one read ended and the next
    // began. Only the prefix is cut; line breaks in the output stay.
    QStringList out;
    for (const auto &record : log.records())
        if (record.message.startsWith(kOutputSignature))
            out.append(record.message.mid(kOutputSignature.size()));
    return out;
}

} // namespace

class TestConsole : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void exitCode_data();
    void exitCode();
    void outputIsLoggedPerRead();
    void standardErrorIsNotLogged();
    void argumentsReachTheToolUnchanged_data();
    void argumentsReachTheToolUnchanged();
    void programThatCannotStartFails();
    void toolThatReadsItsInputGetsNoAnswer_data();
    void toolThatReadsItsInputGetsNoAnswer();
    void terminateWithoutRunningChildLogsNothing();
    void terminateEndsRunningChild();
    void destroyingConsoleKillsChild();
    void archiveAsyncPacksAndDeletesFile();
};

void TestConsole::exitCode_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<bool>("result");
    QTest::newRow("exit 0") << "exit 0" << true;
    QTest::newRow("exit 3") << "exit 3" << false;
    // $$ is the shell's own process id, so sh ends by SIGKILL and not by an exit code. That has to
    // count as failure too.
    QTest::newRow("killed") << "kill -9 $$" << false;
}

void TestConsole::exitCode()
{
    QFETCH(QString, script);
    QFETCH(bool, result);
    TestSupport::Sandbox sandbox;
    TestSupport::LogCapture log;
    Console console;
    QCOMPARE(console.runCmd(QStringLiteral("sh"), {QStringLiteral("-c"), script}), result);
    // The script holds a blank, so the logged command line shows it in quotes: sh -c "exit 3",
    // with -c left bare.
    QVERIFY(log.contains(QStringLiteral("Running command: sh -c \"") + script + "\"", "info"));
}

void TestConsole::outputIsLoggedPerRead()
{
    TestSupport::Sandbox sandbox;
    TestSupport::LogCapture log;
    Console console;
    // The child writes its second burst only after the first one is logged.
    const QString script = QStringLiteral("printf 'first %s\\n' burst; while [ ! -e go ]; do sleep "
                                          "0.05; done; printf 'second %s' burst");
    QProcess *process = console.runCmdAsync(QStringLiteral("sh"), {QStringLiteral("-c"), script});
    QVERIFY(process);
    // The text can only come from the child's output: the logged command line has 'first %s\n'
    // burst, which does not contain "first burst".
    QVERIFY(log.waitFor(QStringLiteral("first burst"), 30000));
    // An empty file is enough, since the loop only tests that it exists. The script names it as
    // plain "go", so the child has to run in the sandbox's work folder.
    sandbox.writeFile(QStringLiteral("work/go"), QByteArray());
    QVERIFY(process->waitForFinished(30000));
    // The second burst has no line break and must still be logged by the time waitForFinished()
    // returns.
    QCOMPARE(outputRecords(log),
             QStringList({QStringLiteral("first burst\n"), QStringLiteral("second burst")}));
}

void TestConsole::standardErrorIsNotLogged()
{
    TestSupport::Sandbox sandbox;
    TestSupport::LogCapture log;
    Console console;
    QVERIFY(console.runCmd(QStringLiteral("sh"),
                           {QStringLiteral("-c"),
                            QStringLiteral("printf 'to %s' stdout; printf 'to %s' stderr >&2")}));
    QCOMPARE(outputRecords(log), QStringList{QStringLiteral("to stdout")});
    // Looks through the whole log, the command line included. That line spells the text as 'to %s'
    // stderr, so it cannot trip the check.
    for (const QString &line : log.lines())
        QVERIFY2(!line.contains(QStringLiteral("to stderr")), qPrintable(line));
}

void TestConsole::argumentsReachTheToolUnchanged_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("shown");
    QTest::newRow("blank") << "with blank.txt"
                           << "cat \"with blank.txt\"";
    // Inside a quoted argument, a quote is shown as three quotes: quote" -x.txt becomes "quote"""
    // -x.txt".
    QTest::newRow("quote and option") << "quote\" -x.txt"
                                      << "cat \"quote\"\"\" -x.txt\"";
    QTest::newRow("plain") << "plain.txt"
                           << "cat plain.txt";
}

void TestConsole::argumentsReachTheToolUnchanged()
{
    QFETCH(QString, fileName);
    QFETCH(QString, shown);
    TestSupport::Sandbox sandbox;
    sandbox.writeFile(QStringLiteral("work/") + fileName, "content of the odd file");
    TestSupport::LogCapture log;
    Console console;
    // Split at blanks, the name would hand cat an option "-x" and a missing
    // file; as one argument it is the file's name and nothing else.
    QVERIFY(console.runCmd(QStringLiteral("cat"), {fileName}));
    QCOMPARE(outputRecords(log), QStringList{QStringLiteral("content of the odd file")});
    QVERIFY(log.contains(QStringLiteral("Running command: ") + shown));
}

void TestConsole::programThatCannotStartFails()
{
    TestSupport::Sandbox sandbox;
    TestSupport::LogCapture log;
    Console console;
    QVERIFY(!console.runCmd(sandbox.root() + QStringLiteral("/no-such-tool"), {}));
    QVERIFY(log.contains(QStringLiteral("no-such-tool"), QStringLiteral("error")));
}

void TestConsole::toolThatReadsItsInputGetsNoAnswer_data()
{
    QTest::addColumn<bool>("async");
    QTest::newRow("runCmd") << false;
    QTest::newRow("runCmdAsync") << true;
}

void TestConsole::toolThatReadsItsInputGetsNoAnswer()
{
    QFETCH(bool, async);
    TestSupport::Sandbox sandbox;
    TestSupport::LogCapture log;
    Console console;
    // A tool that stops to ask a question. Its input is closed, so it reads
    // the end at once; with the input left open it would wait until the
    // watchdog ends it with exit code 124.
    const QStringList arguments = {
        QStringLiteral("120"), QStringLiteral("sh"), QStringLiteral("-c"),
        QStringLiteral("if read answer; then echo \"answer $answer\"; else echo 'no answer'; fi")};
    if (async) {
        QProcess *process = console.runCmdAsync(QStringLiteral("timeout"), arguments);
        // No limit is needed here: timeout ends the shell after 120 seconds at the latest.
        QVERIFY(process->waitForFinished(-1));
        QCOMPARE(process->exitCode(), 0);
    } else {
        QVERIFY(console.runCmd(QStringLiteral("timeout"), arguments));
    }
    // Also rules out an empty answer: had read succeeded on an empty line, the record would be
    // "answer \n".
    QCOMPARE(outputRecords(log), QStringList{QStringLiteral("no answer\n")});
}

void TestConsole::terminateWithoutRunningChildLogsNothing()
{
    TestSupport::Sandbox sandbox;
    Console console;
    {
        TestSupport::LogCapture log;
        console.terminate(); // never started
        QCOMPARE(log.records().size(), 0);
    }
    QVERIFY(console.runCmd(QStringLiteral("true"), {}));
    // Created after runCmd(), so that the records of that run are not counted. The first capture
    // sits in its own block for the same reason.
    TestSupport::LogCapture log;
    console.terminate(); // finished
    QCOMPARE(log.records().size(), 0);
}

void TestConsole::terminateEndsRunningChild()
{
    TestSupport::Sandbox sandbox;
    TestSupport::LogCapture log;
    Console console;
    QProcess *process = console.runCmdAsync(QStringLiteral("sleep"), {QStringLiteral("60")});
    QVERIFY(process->waitForStarted(30000));
    console.terminate();
    // The wait is shorter than the 60 seconds of sleep, so a finish within it cannot be the
    // child's normal end.
    QVERIFY(process->waitForFinished(30000));
    QVERIFY(log.contains(QStringLiteral("Terminating process sleep"), QStringLiteral("info")));
}

void TestConsole::destroyingConsoleKillsChild()
{
    TestSupport::Sandbox sandbox;
    auto console = std::make_unique<Console>();
    QProcess *process = console->runCmdAsync(QStringLiteral("sleep"), {QStringLiteral("60")});
    QVERIFY(process->waitForStarted(30000));
    // Read while the child runs, because QProcess reports 0 when there is no running process.
    const qint64 pid = process->processId();
    // Guards the calls below: kill() with id 0 addresses the caller's own process group and would
    // succeed without a child.
    QVERIFY(pid > 0);
    // Signal 0 delivers nothing and only checks that the process exists.
    QCOMPARE(::kill(static_cast<pid_t>(pid), 0), 0);
    console.reset();
    // The child has been killed and reaped: its id names no process now.
    QCOMPARE(::kill(static_cast<pid_t>(pid), 0), -1);
    // -1 alone is not enough: EPERM would mean the process still exists. A killed child that was
    // not reaped would keep its id, and kill() would return 0.
    QCOMPARE(errno, ESRCH);
}

void TestConsole::archiveAsyncPacksAndDeletesFile()
{
    TestSupport::Sandbox sandbox;
    const QByteArray content = "line one\nline two\n";
    const QString file = sandbox.writeFile(QStringLiteral("work/sub/old.log"), content);
    const QString archive = sandbox.workDir() + QStringLiteral("/old.7z");
    TestSupport::LogCapture log;
    Console console;
    QProcess *process = console.archiveAsync(file, archive);
    QVERIFY(process->waitForFinished(60000));
    QCOMPARE(process->exitCode(), 0);
    QVERIFY(!QFile::exists(file));
    QVERIFY(QFile::exists(archive));
    // The -sdel switch is what removes the source file once it is packed. Both paths are expected
    // without quotes, so this matches only while the sandbox path holds no blank.
    QVERIFY(
        log.contains(QStringLiteral("Running command: ") + Platform::sevenZipProgram() +
                     QStringLiteral(" a -r -y -t7z -m0=lzma2 -mx=9 -mfb=64 -md=32m -ms=on -sdel ") +
                     archive + QLatin1Char(' ') + file));

    QProcess extract;
    // With -so the unpacked data goes to standard output, so it can be compared byte for byte
    // without writing a file.
    extract.start(QStringLiteral("7za"), {QStringLiteral("x"), QStringLiteral("-so"), archive});
    QVERIFY(extract.waitForFinished(60000));
    QCOMPARE(extract.exitCode(), 0);
    QCOMPARE(extract.readAllStandardOutput(), content);
}

// Runs on QCoreApplication, so no display is needed. The moc include must follow, as the Q_OBJECT
// class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestConsole)
#include "tst_console.moc"
