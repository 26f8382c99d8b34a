/*
 * Checks the log by writing records through the LOG macros and reading back the raw bytes of
 * quorvel.log, or the standard output of a child process. main() gives the one binary two roles:
 * with the child option it writes a single console record and exits, otherwise it runs the tests.
 * The tests of the file share one sandbox and one growing log, so each finds its records by a text
 * or signature of its own. The console sink is added only in the child, which keeps it out of the
 * test process.
 */
#include <cstring>
#include <memory>

#include <QtTest>

#include "app/startup.h"
#include "common/log.h"
#include "sandbox.h"

namespace {

const char *const kConsoleChildOption = "--console-log-child";
// Without anchors, so that it also fits into the middle of the console format below.
const QString kTimePattern = QStringLiteral("\\d\\d:\\d\\d:\\d\\d\\.\\d{6}");

// "14:22:01.123456": the time of day with microseconds.
constexpr int kTimeLength = 15;
// Looks at the first 15 bytes only. A shorter line such as "14:22:01.12" fails, because the
// pattern needs all six decimals.
bool isTimeStamp(const QByteArray &line)
{
    static const QRegularExpression time(QStringLiteral("^") + kTimePattern + QStringLiteral("$"));
    return time.match(QString::fromLatin1(line.left(kTimeLength))).hasMatch();
}

// The child writes one record to standard output through the console sink.
int consoleLogChild()
{
    addConsoleLog();
    // The record carries this function's signature, which the parent's pattern spells out: a new
    // name, return type or parameter here has to be repeated there.
    LOG << "record for standard output";
    return 0;
}

} // namespace

class TestLogging : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void logFileStartsEmpty();
    void valuesInMessages();
    void severities_data();
    void severities();
    void commandLineModeWritesToStandardOutput();

private:
    // The log file lines that contain marker, as raw bytes.
    QList<QByteArray> fileLines(const QByteArray &marker) const;

    // Made in initTestCase() and kept until the test object goes, so the log's folder outlasts
    // every test.
    std::unique_ptr<TestSupport::Sandbox> sandbox_;
};

void TestLogging::initTestCase()
{
    // The file sink lives as long as the process, so every test writes into
    // the one sandbox's log file. A log of an earlier run is already there.
    sandbox_ = std::make_unique<TestSupport::Sandbox>();
    // Has to be there before addLogFile(), or logFileStartsEmpty() would have nothing to see
    // removed.
    sandbox_->writeFile(QStringLiteral("work/quorvel.log"), "left over from an earlier run\n");
    addLogFile();
}

// Reads the file anew on each call, so a record must have reached it by the time its LOG statement
// ends. An empty marker matches every line, which serves to print the whole log on a failure. A
// file that cannot be opened gives an empty list, and the callers' size checks then fail.
QList<QByteArray> TestLogging::fileLines(const QByteArray &marker) const
{
    QFile file(sandbox_->workDir() + QStringLiteral("/quorvel.log"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> found;
    // Lines end in CR LF on Windows.
    for (const QByteArray &line : file.readAll().split('\n'))
        if (line.contains(marker))
            found.append(line.endsWith('\r') ? line.left(line.size() - 1) : line);
    return found;
}

void TestLogging::logFileStartsEmpty()
{
    LOG << "first record";
    QFile file(sandbox_->workDir() + QStringLiteral("/quorvel.log"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    QVERIFY(!content.contains("left over"));
    QVERIFY(content.contains("first record"));
}

void TestLogging::valuesInMessages()
{
    // Taken inside this function, because the macros put the signature of the function they stand
    // in into the record.
    const QString signature = QString::fromUtf8(Q_FUNC_INFO);
    LOG << "text " << QStringLiteral("Grüße aus Köln");
    LOG << "list" << QStringList{QStringLiteral("a"), QStringLiteral("b")};
    LOG << "empty list" << QStringList();
    LOG << "flags " << true << " " << false << " count " << 42;
    LOG_SIG;

    // Raw UTF-8 bytes. The first literal is split because "\x9fe" would be read as one longer hex
    // escape. A list brings its own space and brackets: "list" followed by a and b gives "list [a,
    // b]".
    const QList<QByteArray> expected = {
        "text Gr\xc3\xbc\xc3\x9f"
        "e aus K\xc3\xb6ln",
        "list [a, b]",
        "empty list []",
        "flags 1 0 count 42",
    };
    for (const QByteArray &text : expected) {
        const QList<QByteArray> lines = fileLines(" " + text);
        QVERIFY2(lines.size() == 1, fileLines("").join('\n').constData());
        QVERIFY2(isTimeStamp(lines.first()), lines.first().constData());
        // The rest of the line is compared whole: two spaces after the severity, then the
        // signature, one space and the text.
        QCOMPARE(lines.first().mid(kTimeLength), " [info]  " + signature.toUtf8() + " " + text);
    }
    // The signature alone.
    const QList<QByteArray> all = fileLines(signature.toUtf8());
    // Four texts and the LOG_SIG record make five. LOG_SIG came last, so its line is the last one.
    QCOMPARE(all.size(), expected.size() + 1);
    QVERIFY(isTimeStamp(all.last()));
    QCOMPARE(all.last().mid(kTimeLength), " [info]  " + signature.toUtf8());
}

void TestLogging::severities_data()
{
    QTest::addColumn<QString>("severity");
    QTest::newRow("info") << "info";
    QTest::newRow("warning") << "warning";
    QTest::newRow("error") << "error";
}

void TestLogging::severities()
{
    QFETCH(QString, severity);
    // The severity makes the text differ in each row, so one line is found although all rows write
    // to the same file.
    const QByteArray text = "severity record " + severity.toUtf8();
    if (severity == QLatin1String("info"))
        LOG << text;
    else if (severity == QLatin1String("warning"))
        LOG_WARNING << text;
    else
        LOG_ERROR << text;
    const QList<QByteArray> lines = fileLines(text);
    QCOMPARE(lines.size(), 1);
    QVERIFY(isTimeStamp(lines.first()));
    QCOMPARE(lines.first().mid(kTimeLength),
             " [" + severity.toUtf8() + "]  " + QByteArray(Q_FUNC_INFO) + " " + text);
}

void TestLogging::commandLineModeWritesToStandardOutput()
{
    TestSupport::Sandbox sandbox;
    QProcess child;
    child.setWorkingDirectory(sandbox.workDir());
    // Starts this same test program again.
    child.start(QCoreApplication::applicationFilePath(),
                {QString::fromLatin1(kConsoleChildOption)});
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitCode(), 0);

    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    // The console record has a date and a bracketed hex value that the file's lines lack.
    // "{anonymous}" is how GCC spells the unnamed namespace. The anchors leave no room for a
    // second record.
    const QRegularExpression format(
        QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\d ") + kTimePattern +
        QStringLiteral("\\] \\[[0-9a-fx]+\\] \\[info\\] int \\{anonymous\\}::consoleLogChild\\(\\) "
                       "record for standard output\\r?\\n$"));
    QVERIFY2(format.match(out).hasMatch(), qPrintable(out));
    QVERIFY(child.readAllStandardError().isEmpty());
    // The child ran in this folder, so a log file opened there would show up here.
    QVERIFY(!QFile::exists(sandbox.workDir() + QStringLiteral("/quorvel.log")));
}

int main(int argc, char *argv[])
{
    // Decided before QTest sees the arguments, as it would refuse an option it does not know.
    if (argc == 2 && std::strcmp(argv[1], kConsoleChildOption) == 0)
        return consoleLogChild();
    QCoreApplication app(argc, argv);
    TestLogging test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logging.moc"
