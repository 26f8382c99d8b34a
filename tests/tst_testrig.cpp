// The rig's promise that nothing a test starts outlives it: a test that is
// killed half-way (as a test runner kills one at its time-out) takes along
// every process it started, also those that left its process group and
// session, and the tools that the code under test ran itself.

#include <csignal>

#include <sys/types.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QNetworkInterface>
#include <QProcess>
#include <QSet>
#include <QTcpServer>
#include <QTimer>
#include <QUuid>
#include <QtTest>

#include "childprocess.h"
#include "pidnamespace.h"
#include "sandbox.h"

namespace {

const char *const kChildMode = "--rig-child";
const QString kMarkVariable = QStringLiteral("QUORVEL_RIG_MARK");

// The killed test: it starts a child of the rig (its own process group and
// the parent-death signal), a plain child as the code under test starts its
// tools, and a shell that leaves a process behind in a session of its own;
// then it prints the first one's process id and waits to be killed.
int runChild(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    auto *guarded = new TestSupport::ChildProcess(&app);
    guarded->start(QStringLiteral("sleep"), {QStringLiteral("600")});
    auto *plain = new QProcess(&app);
    plain->start(QStringLiteral("sleep"), {QStringLiteral("600")});
    auto *escaping = new QProcess(&app);
    escaping->start(QStringLiteral("sh"),
                    {QStringLiteral("-c"), QStringLiteral("setsid sleep 600 & exec sleep 600")});
    for (QProcess *process : {static_cast<QProcess *>(guarded), plain, escaping}) {
        if (!process->waitForStarted(30000))
            return 3;
    }
    QFile out;
    out.open(stdout, QIODevice::WriteOnly);
    out.write("ready " + QByteArray::number(guarded->processId()) + '\n');
    out.flush();
    return app.exec();
}

QByteArray environmentOf(const QString &pid)
{
    QFile file(QStringLiteral("/proc/") + pid + QStringLiteral("/environ"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Live processes whose environment carries the mark; a process that has
// ended and waits to be reaped shows none.
QStringList marked(const QString &mark)
{
    const QByteArray entry = '\0' + (kMarkVariable + QLatin1Char('=') + mark).toUtf8() + '\0';
    QStringList found;
    const QStringList entries =
        QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entryName : entries) {
        bool isPid = false;
        entryName.toLongLong(&isPid);
        if (isPid && ('\0' + environmentOf(entryName)).contains(entry))
            found.append(entryName);
    }
    return found;
}

// Waits until at least expected marked processes show on a few reads in a
// row and gives the last read: a shell that forks for a moment can make one
// read count a process that the next one no longer sees.
QStringList waitForMarked(const QString &mark, int expected)
{
    QDeadlineTimer deadline(120000);
    QStringList found;
    int readsInARow = 0;
    while (readsInARow < 3 && !deadline.hasExpired()) {
        found = marked(mark);
        readsInARow = found.size() >= expected ? readsInARow + 1 : 0;
        if (readsInARow < 3)
            QTest::qWait(50);
    }
    return found;
}

void killMarked(const QString &mark)
{
    for (const QString &pid : marked(mark))
        ::kill(static_cast<pid_t>(pid.toLongLong()), SIGKILL);
}

} // namespace

class TestTestRig : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void killedTestLeavesNothingRunning_data();
    void killedTestLeavesNothingRunning();
    void portsAreTheTestsOwn();
};

void TestTestRig::killedTestLeavesNothingRunning_data()
{
    QTest::addColumn<bool>("reaper");
    QTest::addColumn<bool>("ownNamespace");
    // Each guard alone: the reaper catches every process; the process group
    // with the parent-death signal catches the rig's own children; the
    // namespace ends everything inside it.
    QTest::newRow("reaper") << true << false;
    QTest::newRow("rig child alone") << false << false;
    QTest::newRow("PID namespace") << false << true;
}

void TestTestRig::killedTestLeavesNothingRunning()
{
    QFETCH(bool, reaper);
    QFETCH(bool, ownNamespace);
    QString why;
    if (ownNamespace && !TestSupport::PidNamespace::available(&why))
        QSKIP(qPrintable(why));

    const QString mark = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kMarkVariable, mark);
    environment.insert(QStringLiteral("QUORVEL_TEST_NO_REAPER"),
                       reaper ? QStringLiteral("0") : QStringLiteral("1"));
    QProcess test;
    test.setProcessEnvironment(environment);
    QStringList command = {QCoreApplication::applicationFilePath(), QLatin1String(kChildMode)};
    if (ownNamespace)
        command.prepend(TestSupport::PidNamespace::launcher());
    test.start(command.takeFirst(), command);
    QVERIFY(test.waitForStarted(30000));
    // Whatever a failed check leaves, this test does not leave it either.
    auto cleanUp = qScopeGuard([&mark] { killMarked(mark); });

    QVERIFY(test.waitForReadyRead(60000));
    const QList<QByteArray> ready = test.readLine().trimmed().split(' ');
    QCOMPARE(ready.size(), 2);
    QCOMPARE(ready.first(), QByteArray("ready"));
    const QString guarded = QString::fromLatin1(ready.last());
    // The test, its three children and the one the shell leaves in a session
    // of its own; the reaper's watcher, or the launcher and the namespace's
    // first process.
    // A process that forks for a moment may add one more.
    const int expected = 5 + (reaper ? 1 : 0) + (ownNamespace ? 2 : 0);
    const QStringList started = waitForMarked(mark, expected);
    QVERIFY2(started.size() >= expected, qPrintable(started.join(QLatin1Char(' '))));

    ::kill(static_cast<pid_t>(test.processId()), SIGKILL);
    QVERIFY(test.waitForFinished(30000));
    QCOMPARE(test.exitStatus(), QProcess::CrashExit);

    if (reaper || ownNamespace) {
        QTRY_VERIFY2_WITH_TIMEOUT(marked(mark).isEmpty(),
                                  qPrintable(marked(mark).join(QLatin1Char(' '))), 120000);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(!marked(mark).contains(guarded), 120000);
    }
}

// Ports a test picks are not taken before it listens on them: the system
// hands none of them to a connection, no two picks are the same, and under
// quorvel-test-pidns the network is the test's alone.
void TestTestRig::portsAreTheTestsOwn()
{
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    QVERIFY(range.open(QIODevice::ReadOnly));
    const int systemStart =
        QString::fromLatin1(range.readAll()).simplified().section(' ', 0, 0).toInt();
    // Only in a network of its own is a picked port sure to be still free
    // when the test listens on it.
    const bool ownNetwork = qgetenv("QUORVEL_OWN_NETWORK") == "1";
    QSet<quint16> picked;
    std::vector<std::unique_ptr<QTcpServer>> held;
    for (int i = 0; i < 20; ++i) {
        const quint16 port = TestSupport::freePort();
        QVERIFY2(port > 1024 && port < systemStart, qPrintable(QString::number(port)));
        QVERIFY(!picked.contains(port));
        picked.insert(port);
        if (ownNetwork) {
            held.push_back(std::make_unique<QTcpServer>());
            QVERIFY(held.back()->listen(QHostAddress::AnyIPv4, port));
        }
    }
    if (!ownNetwork)
        QSKIP("not run in a network namespace of its own (quorvel-test-pidns without the right)");
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    QCOMPARE(interfaces.size(), 1);
    QVERIFY(interfaces.first().flags() & QNetworkInterface::IsLoopBack);
    QVERIFY(interfaces.first().flags() & QNetworkInterface::IsUp);
}

int main(int argc, char **argv)
{
    if (argc > 1 && qstrcmp(argv[1], kChildMode) == 0)
        return runChild(argc, argv);
    QCoreApplication app(argc, argv);
    TestTestRig test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_testrig.moc"
