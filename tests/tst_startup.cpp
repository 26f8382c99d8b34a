/*
 * Runs real processes to check when a start is refused and what a start leaves behind. Some tests
 * call the refusal functions directly, with NamedProcess supplying a process of a chosen name. The
 * others copy the built executable into a sandbox, start it and poll its log for a known line,
 * then signal it and look at exit code, log, archives or dumps. A start that stops at a message
 * box writes no line to wait for, so VncKeyboard answers the box instead. Exit code 2 stands for a
 * running game or an unusable repositories file, 1 for another instance or locked engine files.
 */
#include <csignal>

#include <signal.h>
#include <unistd.h>

#include <QLockFile>
#include <QtTest>

#include "app/startup.h"
#include "childprocess.h"
#include "pidnamespace.h"
#include "platform/platform.h"
#include "readonlymount.h"
#include "sandbox.h"

namespace {

const QString kLogFile = QStringLiteral("quorvel.log");
const QString kGameMessage = QStringLiteral("Quorvel cannot be started while Arma 3 is running.");
const QString kInstanceMessage = QStringLiteral("Quorvel process is already running.");
// The limit of a single wait, not of a whole test. The waits return as soon as their condition
// holds, so the full minute is spent on failures.
constexpr int kWaitMs = 60000;

// A file that is missing or cannot be opened reads as empty, so a log can be polled before the
// program has created it. A check that a text is absent therefore passes for a missing file too.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Waits, running the event loop, until the file contains text.
bool waitForFileText(const QString &path, const QByteArray &text)
{
    // The whole file is read again on each turn, so a line caught half written is found on a later
    // one. The text is looked for before the clock, so a match at the deadline still counts.
    QDeadlineTimer deadline(kWaitMs);
    while (!readAll(path).contains(text)) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(50);
    }
    return true;
}

// A copy of an executable under a name of its own (a link would keep the
// original's name in /proc).
QString copyProgram(const QString &source, const QString &folder, const QString &name)
{
    // mkpath also succeeds for a folder that exists. QFile::copy does not overwrite, so a second
    // copy under the same name in the same folder gives an empty string, which callers can test
    // for.
    QDir().mkpath(folder);
    const QString target = folder + QLatin1Char('/') + name;
    if (!QFile::copy(source, target))
        return QString();
    // This replaces the whole permission set: the owner can run the copy, while group and others
    // lose what the source allowed them. NamedProcess adds rights back when another user must run
    // it.
    QFile::setPermissions(target,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return target;
}

// A stand-in process with the given image name: /bin/sleep under that name,
// which runs with an argument, as a headless job does. As a window, which
// runs without arguments: /bin/cat reading its open standard input; with a
// user id, as that user (through setpriv).
class NamedProcess
{
public:
    enum Kind
    {
        WithArguments,
        Window
    };

    // A negative userId means the current user. The start is asynchronous, so a test has to check
    // started() before it relies on the name or the pid.
    NamedProcess(const TestSupport::Sandbox &sandbox, const QString &name,
                 Kind kind = WithArguments, int userId = -1)
    {
        const QString folder = sandbox.root() + QStringLiteral("/fake");
        program_ =
            copyProgram(kind == Window ? QStringLiteral("/bin/cat") : QStringLiteral("/bin/sleep"),
                        folder, name);
        // 600 seconds is ten times kWaitMs, so the sleeper does not end by itself during a wait.
        // cat gets no argument and lasts as long as its input stays open.
        const QStringList arguments =
            kind == Window ? QStringList() : QStringList{QStringLiteral("600")};
        if (userId < 0) {
            process_.start(program_, arguments);
            return;
        }
        // The other user must reach the copy.
        for (const QString &dir : {sandbox.root(), folder})
            QFile::setPermissions(dir, QFile::permissions(dir) | QFileDevice::ExeOther |
                                           QFileDevice::ReadOther);
        // copyProgram left owner rights only, so read and execute for others are added to what is
        // there. The folders above need the same, or the path to the copy stays closed.
        QFile::setPermissions(program_, QFile::permissions(program_) | QFileDevice::ExeOther |
                                            QFileDevice::ReadOther);
        const QString id = QString::number(userId);
        // setpriv changes the ids and then executes the program in its own place, so pid() stays
        // right. Until then the process still has setpriv's name. It accepts a new group id only
        // together with a choice about supplementary groups, hence --clear-groups.
        process_.start(QStringLiteral("setpriv"),
                       QStringList{QStringLiteral("--reuid=") + id, QStringLiteral("--regid=") + id,
                                   QStringLiteral("--clear-groups"), program_} +
                           arguments);
    }
    QString program() const { return program_; }
    // Waiting after the kill makes sure the name has left the process list before the next check.
    // Tests declare the sandbox first, so this runs before the sandbox with the executable is
    // destroyed.
    ~NamedProcess()
    {
        process_.kill();
        process_.waitForFinished();
    }
    // True once the started file is executing, so a directly started copy has its name by then.
    // With a user id it speaks of setpriv, and the test must still wait for the name.
    bool started() { return process_.waitForStarted(kWaitMs); }
    qint64 pid() const { return process_.processId(); }

private:
    QString program_;
    TestSupport::ChildProcess process_;
};

// A user at the program's screen: the program runs on Qt's VNC platform and
// this client presses Enter until the program ends. Enough of the RFB 3.3
// handshake to send key events.
class VncKeyboard
{
public:
    // The program opens its port some time after its start, so a refused connection is tried again
    // until the deadline. Once connected, the handshake gets one attempt and its result is final.
    bool connectTo(quint16 port)
    {
        QDeadlineTimer deadline(kWaitMs);
        while (!deadline.hasExpired()) {
            socket_.connectToHost(QHostAddress::LocalHost, port);
            if (socket_.waitForConnected(1000))
                return handshake();
            // Puts the socket back into the unconnected state, which the next connectToHost needs.
            socket_.abort();
            QTest::qWait(100);
        }
        return false;
    }
    void pressEnter()
    {
        // RFB names keys by X11 keysyms, and this is the one for Return.
        const quint32 returnKey = 0xff0d;
        // Press first, then release; the two events together make one key stroke.
        for (const char down : {char(1), char(0)}) {
            // Layout: type, down flag, two padding bytes, then the keysym in big-endian order. The
            // press goes out as 04 01 00 00 00 00 ff 0d, the release with 00 as its second byte.
            QByteArray event(8, '\0');
            event[0] = 4; // key event
            event[1] = down;
            qToBigEndian(returnKey, event.data() + 4);
            socket_.write(event);
        }
        // Callers go on to block in waitForFinished on the process, which does not run this
        // socket's events, so the bytes are pushed out here. Write results are not looked at: the
        // program may already have closed the connection, and callers judge by its exit.
        socket_.flush();
    }

private:
    // Succeeds only with the full size in hand, however the bytes were split on the way. The time
    // limit starts anew with each arrival. Size 0 succeeds at once, which an empty desktop name
    // needs, and on failure out keeps its old value.
    bool read(int size, QByteArray *out)
    {
        while (socket_.bytesAvailable() < size)
            if (!socket_.waitForReadyRead(kWaitMs))
                return false;
        *out = socket_.read(size);
        return true;
    }
    // The messages have no common framing, so each step must consume exactly its own bytes or the
    // next one reads from the wrong place.
    bool handshake()
    {
        QByteArray data;
        if (!read(12, &data) || !data.startsWith("RFB "))
            return false;
        // Answering 3.3 makes the server pick the security type by itself and send it as one
        // 32-bit number. Later versions send a list, which the next read would misread.
        socket_.write("RFB 003.003\n");
        if (!read(4, &data) || qFromBigEndian<quint32>(data.constData()) != 1) // no security
            return false;
        socket_.write(QByteArray(1, '\1')); // shared session
        if (!read(24, &data))
            return false;
        // The 24 bytes are width (2), height (2), pixel format (16) and name length (4), so the
        // length starts at 2 + 2 + 16 = 20. The name follows and is read to finish the message.
        const quint32 nameLength = qFromBigEndian<quint32>(data.constData() + 20);
        return read(int(nameLength), &data);
    }

    QTcpSocket socket_;
};

} // namespace

// Qt Test runs the slots in the order of declaration, each _data slot supplying the rows for the
// test of the same name, with init before each row. Tests share no members: each builds its own
// sandbox and processes.
class TestStartup : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void gameCheck_data();
    void gameCheck();
    void ownProcessIsNotCounted();
    void otherProcessesDoNotCount_data();
    void otherProcessesDoNotCount();
    void startWritesLog_data();
    void startWritesLog();
    void startRotatesPreviousLog();
    void startInReadOnlyWorkingDir_data();
    void startInReadOnlyWorkingDir();
    void startOneFolderBelowRootKeepsPreviousLog();
    void startWithoutRepositoriesFileExits_data();
    void startWithoutRepositoriesFileExits();
    void startRefusedWhileGameRuns();
    void secondInstanceIsRefused();
    void engineFilesInUseAreRefused();
    void readOnlySettingsFolderStillOpensTheWindow();

private:
    // The built program copied into the sandbox's program folder.
    QString installProgram(const TestSupport::Sandbox &sandbox, const QString &name) const;
    // Starts the copy with no arguments in workDir.
    void startProgram(QProcess &process, const QString &program, const QString &workDir,
                      const QString &platform = QStringLiteral("offscreen")) const;
    // Sends the signal; true when the program then ends normally (exitCode).
    static bool stopProgram(QProcess &process, int signalNumber, int *exitCode);
};

// Returns an empty string when the copy fails. The given name becomes the image name of the
// running copy, so it decides how checks by process name see it.
QString TestStartup::installProgram(const TestSupport::Sandbox &sandbox, const QString &name) const
{
    // A community file without repositories: enough for the program to run.
    sandbox.writeFile(QStringLiteral("program/settings/repositories.json"),
                      QByteArrayLiteral("{\"repositories\": []}"));
    return copyProgram(TestSupport::quorvelExecutable(), sandbox.programDir(), name);
}

// Returns without waiting; callers wait for a log line, a connection or the end. The log is
// expected in workDir, so runs whose logs must be told apart need different folders.
void TestStartup::startProgram(QProcess &process, const QString &program, const QString &workDir,
                               const QString &platform) const
{
    // setProcessEnvironment replaces the whole environment, so it starts from a copy of this
    // process's. The platform alone is changed; offscreen needs no display.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), platform);
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(workDir);
    process.start(program, QStringList());
}

// A program that dies of the signal is reported as CrashExit and gives false, so true shows that
// it handled the signal and left by itself. exitCode is written only then. The process must be
// running: processId() is 0 otherwise, and kill with 0 signals the test's own process group.
bool TestStartup::stopProgram(QProcess &process, int signalNumber, int *exitCode)
{
    ::kill(static_cast<pid_t>(process.processId()), signalNumber);
    if (!process.waitForFinished(kWaitMs) || process.exitStatus() != QProcess::NormalExit)
        return false;
    *exitCode = process.exitCode();
    return true;
}

// Every check here counts processes by name: another Quorvel of this user in
// view would be taken for a second instance.
void TestStartup::init()
{
    // Skips instead of failing, since the obstacle lies in the surroundings and not in the
    // program.
    QString why;
    if (TestSupport::PidNamespace::windowWouldBeRefused(&why))
        QSKIP(qPrintable(why));
}

void TestStartup::gameCheck_data()
{
    QTest::addColumn<QString>("image");
    QTest::newRow("game") << "arma3.exe";
    QTest::newRow("BattlEye") << "arma3battleye.exe";
    QTest::newRow("launcher") << "arma3launcher.exe";
    QTest::newRow("64-bit game") << "arma3_x64.exe";
}

void TestStartup::gameCheck()
{
    QFETCH(QString, image);
    TestSupport::Sandbox sandbox;
    // The starting point must be clean, or the positive check further down would prove nothing. A
    // refusal with exit code 0 means that the start may go on.
    QVERIFY(!arma3Running());
    QCOMPARE(startRefusal().exitCode, 0);
    {
        // A similar name is not the game.
        NamedProcess other(sandbox, QStringLiteral("x") + image);
        // For the first row this is xarma3.exe, which a match on the end of the name would accept.
        // The block kills it before the real name starts, so the two cannot be confused.
        QVERIFY(other.started());
        QVERIFY(!arma3Running());
    }
    NamedProcess game(sandbox, image);
    QVERIFY(game.started());
    QVERIFY(arma3Running());
    const StartRefusal refusal = startRefusal();
    QCOMPARE(refusal.exitCode, 2);
    QCOMPARE(refusal.message, kGameMessage);
}

void TestStartup::ownProcessIsNotCounted()
{
    TestSupport::Sandbox sandbox;
    // Started as a window because a process with arguments is not taken for an instance.
    NamedProcess instance(sandbox, Platform::ownImageName(), NamedProcess::Window);
    QVERIFY(instance.started());
    const StartRefusal refusal = startRefusal();
    QCOMPARE(refusal.exitCode, 1);
    // The other window is named, so the user can find it.
    QVERIFY2(refusal.message.startsWith(kInstanceMessage), qPrintable(refusal.message));
    QVERIFY2(refusal.message.contains(QStringLiteral("process %1, ").arg(instance.pid()) +
                                      instance.program()),
             qPrintable(refusal.message));
    // Seen from that process itself, no other instance runs.
    QVERIFY(!processRunning(Platform::ownImageName(), static_cast<unsigned int>(instance.pid())));
}

void TestStartup::otherProcessesDoNotCount_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("userId");
    // A mirror or a server's sync of another program folder.
    QTest::newRow("headless job") << int(NamedProcess::WithArguments) << -1;
    // Any id other than that of the running user would do. The row is skipped without root, which
    // is needed to change ids.
    QTest::newRow("another user's window") << int(NamedProcess::Window) << 65534;
}

void TestStartup::otherProcessesDoNotCount()
{
    QFETCH(int, kind);
    QFETCH(int, userId);
    if (userId >= 0 && ::geteuid() != 0)
        QSKIP("starting a process as another user needs root");
    TestSupport::Sandbox sandbox;
    NamedProcess other(sandbox, Platform::ownImageName(), NamedProcess::Kind(kind), userId);
    QVERIFY(other.started());
    // The stand-in runs under its name (setpriv has replaced itself by then).
    QVERIFY(QTest::qWaitFor([] {
        return processRunning(Platform::ownImageName(),
                              static_cast<unsigned int>(Platform::currentProcessId()));
    }));
    // processRunning has just found the name, so 0 cannot come from the process being absent:
    // instanceRefusal tells it apart by its arguments or its user.
    QCOMPARE(instanceRefusal().exitCode, 0);
    QCOMPARE(instanceRefusal().message, QString());
}

void TestStartup::startWritesLog_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void TestStartup::startWritesLog()
{
    QFETCH(int, signalNumber);
    TestSupport::Sandbox sandbox;
    const QString program = installProgram(sandbox, QStringLiteral("Quorvel-tst_startup"));
    QVERIFY(!program.isEmpty());
    TestSupport::ChildProcess process;
    startProgram(process, program, sandbox.workDir());
    const QString log = sandbox.workDir() + QLatin1Char('/') + kLogFile;
    // Signalling waits for this line, so that the signal meets a program that has got through its
    // start.
    QVERIFY(waitForFileText(log, "Worker thread started"));

    int exitCode = -1;
    QVERIFY(stopProgram(process, signalNumber, &exitCode));
    QCOMPARE(exitCode, 0);

    const QString content = QString::fromUtf8(readAll(log));
    QVERIFY(content.contains(QStringLiteral("Version: v0.46")));
    // The loose pattern picks the lines that begin with a time, the strict one then checks their
    // full form. "12:00:00.000000 [info]  text" passes; one space after the bracket or three
    // digits after the dot would fail. Lines without a time are passed over.
    const QRegularExpression recordStart(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d"));
    const QRegularExpression record(
        QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{6} \\[(info|warning|error)\\]  \\S.*$"));
    int records = 0;
    for (const QString &line : content.split(QLatin1Char('\n'))) {
        if (!recordStart.match(line).hasMatch())
            continue;
        ++records;
        QVERIFY2(record.match(line).hasMatch(), qPrintable(line));
    }
    // Without a minimum, a log with no timed line at all would pass the loop unchecked.
    QVERIFY(records >= 2);
}

void TestStartup::startWithoutRepositoriesFileExits_data()
{
    QTest::addColumn<QByteArray>("content");
    // A null array means that no file is written at all, unlike an empty one. The next two rows
    // are valid JSON without a repositories list, the last is cut off in the middle.
    QTest::newRow("missing") << QByteArray();
    QTest::newRow("empty object") << QByteArrayLiteral("{}");
    QTest::newRow("array") << QByteArrayLiteral("[]");
    QTest::newRow("not json") << QByteArrayLiteral("{\"repositories\": [");
}

void TestStartup::startWithoutRepositoriesFileExits()
{
    QFETCH(QByteArray, content);
    TestSupport::Sandbox sandbox;
    const QString program = installProgram(sandbox, QStringLiteral("Quorvel-tst_startup"));
    QVERIFY(!program.isEmpty());
    const QString file = sandbox.programDir() + QStringLiteral("/settings/repositories.json");
    // installProgram has just written a usable file, so it has to go first; otherwise the row
    // "missing" would start normally.
    QFile::remove(file);
    if (!content.isNull())
        sandbox.writeFile(QStringLiteral("program/settings/repositories.json"), content);

    TestSupport::ChildProcess process;
    startProgram(process, program, sandbox.workDir());
    QVERIFY(process.waitForFinished(kWaitMs));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 2);
    // Exit code 2 also stands for a running game, so the log text is what shows the cause.
    const QString log = QString::fromUtf8(readAll(sandbox.workDir() + QLatin1Char('/') + kLogFile));
    QVERIFY2(log.contains(QStringLiteral("[error]  ")) &&
                 log.contains(QStringLiteral("Json file parse failure. Exiting...")),
             qPrintable(log));
}

void TestStartup::startRotatesPreviousLog()
{
    TestSupport::Sandbox sandbox;
    const QByteArray previous = "12:00:00.000000 [info]  the previous run\n";
    sandbox.writeFile(QStringLiteral("work/quorvel.log"), previous);
    // The fields of the time have fixed widths, so sorting by name is sorting by age. The checks
    // below depend on that.
    const QStringList old = {
        QStringLiteral("quorvel.log_2020.01.01.10.00.00.7z"),
        QStringLiteral("quorvel.log_2020.01.02.10.00.00.7z"),
        QStringLiteral("quorvel.log_2020.01.03.10.00.00.7z"),
        QStringLiteral("quorvel.log_2020.01.04.10.00.00.7z"),
        QStringLiteral("quorvel.log_2020.01.05.10.00.00.7z"),
    };
    for (const QString &name : old)
        sandbox.writeFile(QStringLiteral("work/") + name, "an older archive");

    const QString program = installProgram(sandbox, QStringLiteral("Quorvel-tst_startup"));
    TestSupport::ChildProcess process;
    startProgram(process, program, sandbox.workDir());
    QVERIFY(
        waitForFileText(sandbox.workDir() + QLatin1Char('/') + kLogFile, "Worker thread started"));

    // The archiver deletes the moved log once it is packed.
    QDir work(sandbox.workDir());
    const QRegularExpression newName(
        QStringLiteral("^quorvel\\.log_\\d{4}\\.\\d\\d\\.\\d\\d\\.\\d\\d\\.\\d\\d\\.\\d\\d\\."));
    // Stopping the program while the moved log is still there could cut the packing short, so the
    // signal waits until no such file is left.
    QDeadlineTimer deadline(kWaitMs);
    while (!work.entryList({QStringLiteral("quorvel.log_*.log")}, QDir::Files).isEmpty() &&
           !deadline.hasExpired())
        QTest::qWait(50);
    int exitCode = -1;
    QVERIFY(stopProgram(process, SIGTERM, &exitCode));
    QCOMPARE(exitCode, 0);

    QStringList archives =
        work.entryList({QStringLiteral("quorvel.log_*")}, QDir::Files, QDir::Name);
    // Five old archives and the new one make six, and the three oldest must go. old.mid(3) is the
    // pair from 4 and 5 January; the new one has a later year and sorts last, at index 2.
    QCOMPARE(archives.size(), 3);
    QCOMPARE(archives.mid(0, 2), old.mid(3));
    const QString made = archives.at(2);
    QVERIFY2(newName.match(made).hasMatch() && made.endsWith(QStringLiteral(".7z")),
             qPrintable(made));

    QProcess extract;
    // With -so the content goes to standard output, so it can be compared byte for byte without
    // unpacking a file. 7za must be on the path.
    extract.start(QStringLiteral("7za"),
                  {QStringLiteral("x"), QStringLiteral("-so"), work.absoluteFilePath(made)});
    QVERIFY(extract.waitForFinished(kWaitMs));
    QCOMPARE(extract.exitCode(), 0);
    QCOMPARE(extract.readAllStandardOutput(), previous);
    // The new run must begin a fresh log here, not append to the old one.
    QVERIFY(!readAll(work.absoluteFilePath(kLogFile)).contains("the previous run"));
}

void TestStartup::startInReadOnlyWorkingDir_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("closed") << int(SIGTERM);
    QTest::newRow("crashed") << int(SIGSEGV);
}

void TestStartup::startInReadOnlyWorkingDir()
{
    QFETCH(int, signalNumber);
    TestSupport::Sandbox sandbox;
    const QString program = installProgram(sandbox, QStringLiteral("Quorvel-tst_startup"));
    QVERIFY(!program.isEmpty());
    const QString workDir = sandbox.root() + QStringLiteral("/read-only");
    // Declared before the process, so the process, whose working folder this is, is destroyed
    // first.
    TestSupport::ReadOnlyMount mount(workDir);
    if (!mount.mounted())
        QSKIP(qPrintable(QStringLiteral("cannot mount a read-only tmpfs: ") + mount.error()));

    TestSupport::ChildProcess process;
    startProgram(process, program, workDir);
    // The log goes to the program's per-user data folder, and the window opens.
    const QString fallback = sandbox.homeDir() + QStringLiteral("/.local/share/Quorvel/Quorvel");
    QVERIFY(waitForFileText(fallback + QLatin1Char('/') + kLogFile, "Worker thread started"));
    QCOMPARE(process.state(), QProcess::Running);

    ::kill(static_cast<pid_t>(process.processId()), signalNumber);
    // stopProgram does not fit here, since it reports the crash row as a failure.
    QVERIFY(process.waitForFinished(kWaitMs));
    const QString told = QString::fromLocal8Bit(process.readAllStandardError());
    QVERIFY2(
        told.contains(QStringLiteral("Cannot write quorvel.log in ") + workDir +
                      QStringLiteral(": Read-only file system. The log and crash dumps go to ") +
                      fallback + QLatin1Char('.')),
        qPrintable(told));
    const QStringList dumps = QDir(fallback).entryList({QStringLiteral("*.dmp")}, QDir::Files);
    if (signalNumber == SIGTERM) {
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QVERIFY(dumps.isEmpty());
    } else {
        // The crash must leave a dump and still end the process as a crash, so whoever started it
        // can see that.
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        QCOMPARE(dumps.size(), 1);
        QVERIFY(QFileInfo(fallback + QLatin1Char('/') + dumps.first()).size() > 0);
    }
}

void TestStartup::startOneFolderBelowRootKeepsPreviousLog()
{
    // "/root" and "/srv" are folders the delete guard does not accept, so the
    // previous log cannot be moved aside there.
    QTemporaryDir workDir(QStringLiteral("/quorvel-test-XXXXXX"));
    if (!workDir.isValid())
        QSKIP("cannot make a folder directly below /");
    TestSupport::Sandbox sandbox;
    const QByteArray previous = "12:00:00.000000 [info]  the previous run\n";
    QFile old(workDir.path() + QLatin1Char('/') + kLogFile);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write(previous);
    // Closing writes the buffered bytes out before the program opens the same file.
    old.close();

    const QString program = installProgram(sandbox, QStringLiteral("Quorvel-tst_startup"));
    TestSupport::ChildProcess process;
    startProgram(process, program, workDir.path());
    // The old content does not hold this text, so a match comes from the new run.
    QVERIFY(waitForFileText(old.fileName(), "Worker thread started"));
    int exitCode = -1;
    QVERIFY(stopProgram(process, SIGTERM, &exitCode));
    QCOMPARE(exitCode, 0);

    const QByteArray content = readAll(old.fileName());
    // Old text first and the new version line after it: the log was continued, not overwritten.
    QVERIFY2(content.startsWith(previous), content.constData());
    QVERIFY(content.contains("Version: v0.46"));
}

void TestStartup::startRefusedWhileGameRuns()
{
    TestSupport::Sandbox sandbox;
    NamedProcess game(sandbox, QStringLiteral("arma3_x64.exe"));
    QVERIFY(game.started());

    const QString program = installProgram(sandbox, QStringLiteral("Quorvel-tst_startup"));
    const quint16 port = TestSupport::freePort();
    TestSupport::ChildProcess process;
    startProgram(process, program, sandbox.workDir(),
                 QStringLiteral("vnc:size=640x480:port=") + QString::number(port));
    VncKeyboard keyboard;
    QVERIFY(keyboard.connectTo(port));
    // The message box waits for its OK; nothing else may end the process.
    QDeadlineTimer deadline(kWaitMs);
    // The box may not be up when the first key arrives, so Enter is repeated about every 200 ms.
    // On timeout the loop just ends and the state check below fails.
    while (!process.waitForFinished(200) && !deadline.hasExpired())
        keyboard.pressEnter();
    QCOMPARE(process.state(), QProcess::NotRunning);
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 2);
    // The refusal comes before the log is opened, so a refused start leaves none behind.
    QVERIFY(!QFile::exists(sandbox.workDir() + QLatin1Char('/') + kLogFile));
}

void TestStartup::secondInstanceIsRefused()
{
    TestSupport::Sandbox sandbox;
    const QString program = installProgram(sandbox, Platform::ownImageName());
    QVERIFY(!program.isEmpty());
    // Separate working folders make it possible to see that the second start wrote no log.
    const QString firstDir = sandbox.makeDir(QStringLiteral("first"));
    TestSupport::ChildProcess first;
    startProgram(first, program, firstDir);
    QVERIFY(waitForFileText(firstDir + QLatin1Char('/') + kLogFile, "Worker thread started"));

    const QString secondDir = sandbox.makeDir(QStringLiteral("second"));
    const quint16 port = TestSupport::freePort();
    TestSupport::ChildProcess second;
    startProgram(second, program, secondDir,
                 QStringLiteral("vnc:size=640x480:port=") + QString::number(port));
    VncKeyboard keyboard;
    QVERIFY(keyboard.connectTo(port));
    QDeadlineTimer deadline(kWaitMs);
    while (!second.waitForFinished(200) && !deadline.hasExpired())
        keyboard.pressEnter();
    QCOMPARE(second.state(), QProcess::NotRunning);
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 1);
    QVERIFY(!QFile::exists(secondDir + QLatin1Char('/') + kLogFile));

    // The first instance is untouched.
    QCOMPARE(first.state(), QProcess::Running);
    int exitCode = -1;
    QVERIFY(stopProgram(first, SIGTERM, &exitCode));
    QCOMPARE(exitCode, 0);
}

// A headless job of the same program folder may run under another process
// name; its lock on the engine files keeps the window from starting, and a
// running window holds the same lock.
void TestStartup::engineFilesInUseAreRefused()
{
    TestSupport::Sandbox sandbox;
    const QString program = installProgram(sandbox, QStringLiteral("Quorvel-tst_startup"));
    const QString lockPath = sandbox.programDir() + QStringLiteral("/settings/quorvel.lock");
    {
        // The lock belongs to the test process and is released at the end of the block, before the
        // window starts below.
        QLockFile held(lockPath);
        QVERIFY(held.tryLock(0));
        const quint16 port = TestSupport::freePort();
        TestSupport::ChildProcess refused;
        startProgram(refused, program, sandbox.workDir(),
                     QStringLiteral("vnc:size=640x480:port=") + QString::number(port));
        VncKeyboard keyboard;
        QVERIFY(keyboard.connectTo(port));
        QDeadlineTimer deadline(kWaitMs);
        while (!refused.waitForFinished(200) && !deadline.hasExpired())
            keyboard.pressEnter();
        QCOMPARE(refused.state(), QProcess::NotRunning);
        QCOMPARE(refused.exitStatus(), QProcess::NormalExit);
        // The same code as for a second instance, although no other copy runs here: the lock alone
        // is enough.
        QCOMPARE(refused.exitCode(), 1);
    }

    TestSupport::ChildProcess window;
    startProgram(window, program, sandbox.workDir());
    QVERIFY(
        waitForFileText(sandbox.workDir() + QLatin1Char('/') + kLogFile, "Worker thread started"));
    QLockFile second(lockPath);
    // Zero turns off expiry by age. With the default, a lock file held for longer than the limit
    // could be judged stale and taken over.
    second.setStaleLockTime(0);
    QVERIFY(!second.tryLock(0));
    // Tells a lock held by someone else from one that could not be created, for example for lack
    // of permission.
    QCOMPARE(second.error(), QLockFile::LockFailedError);
    int exitCode = -1;
    QVERIFY(stopProgram(window, SIGTERM, &exitCode));
    QCOMPARE(exitCode, 0);
    // Once the window has ended, the same object gets the lock, so a normal exit leaves nothing
    // that blocks the next start.
    QVERIFY(second.tryLock(0));
}

// A settings folder nobody can write (a read-only mount: root ignores
// permission bits) holds no lock and keeps no setting, but the window opens
// and runs on the community's file there.
void TestStartup::readOnlySettingsFolderStillOpensTheWindow()
{
    TestSupport::Sandbox sandbox;
    const QString program = installProgram(sandbox, QStringLiteral("Quorvel-tst_startup"));
    // The mount hides the folder that installProgram filled, so the repositories file has to be
    // supplied again inside it.
    TestSupport::ReadOnlyMount mount(
        sandbox.programDir() + QStringLiteral("/settings"),
        {{QStringLiteral("repositories.json"), QByteArrayLiteral("{\"repositories\": []}")}});
    if (!mount.mounted())
        QSKIP(qPrintable(QStringLiteral("cannot mount a read-only tmpfs: ") + mount.error()));

    TestSupport::ChildProcess window;
    startProgram(window, program, sandbox.workDir());
    const QString log = sandbox.workDir() + QLatin1Char('/') + kLogFile;
    QVERIFY(waitForFileText(log, "Worker thread started"));
    // Both lines are needed: the start went through, and the log tells that something was left
    // out.
    QVERIFY(waitForFileText(log, "The window runs without it"));
    QCOMPARE(window.state(), QProcess::Running);
    int exitCode = -1;
    QVERIFY(stopProgram(window, SIGTERM, &exitCode));
    QCOMPARE(exitCode, 0);
}

// Processes and sockets need an event loop but no display; the windows belong to the started
// programs.
QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
