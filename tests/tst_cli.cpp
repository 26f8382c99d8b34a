// The command-line mode, run as a user runs it: the built program in a
// program folder of its own, its exit code, standard output and settings.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QSettings>
#include <QtTest>

#include "childprocess.h"
#include "delta/deltapatcher.h"
#include "sandbox.h"
#include "tst_delta_rig.h"

namespace {

// Runs a private copy of the program in a sandbox and checks what it leaves behind. runProgram
// copies the executable through installProgram, starts it and returns exit code and both output
// streams in one Run. The table-driven test feeds it argument lists and then looks into the
// settings file for values that must not be there. The patch test builds one archive through the
// program and one by calling DeltaPatcher directly, then compares file names and 7-Zip listings.
struct Run
{
    // Stays -1 when the program fails to start, crashes or times out. The table expects codes 0 to
    // 3, so such a run cannot pass for a normal one.
    int exitCode = -1;
    QString out;
    QString err;
};

// The program as a copy of its own in the sandbox's program folder.
QString installProgram(const TestSupport::Sandbox &sandbox)
{
    const QString copy = sandbox.programDir() + QStringLiteral("/Quorvel-tst_cli");
    // A second run in the same sandbox reuses the copy; QFile::copy would not overwrite it anyway.
    if (!QFileInfo::exists(copy)) {
        QFile::copy(TestSupport::quorvelExecutable(), copy);
        QFile::setPermissions(copy, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                        QFileDevice::ExeOwner);
    }
    return copy;
}

Run runProgram(const TestSupport::Sandbox &sandbox, const QStringList &arguments)
{
    TestSupport::ChildProcess process;
    // Relative arguments resolve from here, which is how the plain "mod" of the first table row
    // finds its folder.
    process.setWorkingDirectory(sandbox.workDir());
    process.start(installProgram(sandbox), arguments);
    Run run;
    // False after two minutes, but also when the program could not be started.
    if (!process.waitForFinished(120000)) {
        process.kill();
        // Waits for the killed process to be gone before its QProcess object is destroyed.
        process.waitForFinished();
        return run;
    }
    // exitCode() means something only after a normal exit, so a crash is mapped to -1.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    return run;
}

QString iniPath(const TestSupport::Sandbox &sandbox)
{
    return sandbox.programDir() + QStringLiteral("/settings/Quorvel/Quorvel.ini");
}

// Path and size of every entry of an archive, as 7-Zip lists them.
QMap<QString, QString> archiveListing(const QString &archive)
{
    QProcess lister;
    lister.start(QStringLiteral("7za"), {QStringLiteral("l"), QStringLiteral("-slt"), archive});
    lister.waitForFinished(-1);
    QMap<QString, QString> entries;
    // The archive's own properties come before the dashed line and include a Path line too; the
    // flag keeps them from being taken for an entry.
    bool inEntries = false;
    QString path;
    for (const QString &line : QString::fromUtf8(lister.readAllStandardOutput()).split('\n')) {
        // Trimming also drops a carriage return. A blank size becomes "Size =", which no longer
        // matches the prefix, so that entry is left out.
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(QLatin1String("----------")))
            inEntries = true;
        else if (inEntries && trimmed.startsWith(QLatin1String("Path = ")))
            path = trimmed.mid(7);
        else if (inEntries && trimmed.startsWith(QLatin1String("Size = ")))
            entries.insert(path, trimmed.mid(7));
    }
    return entries;
}

} // namespace

class TestCli : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Qt Test pairs this slot with the test by its _data suffix and runs the test once per row.
    void exitCodesAndOutput_data();
    void exitCodesAndOutput();
    void patchGenerationMatchesInProcess();
};

// Placeholders in arguments and texts: {mod} a mod folder (1000 + 234 bytes,
// delta hash 1234 in base 36: "00YA"), {file} a plain file, {missing} a path
// that does not exist.
void TestCli::exitCodesAndOutput_data()
{
    // Column names and types must match the QFETCH lines of the test.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("outputContains");
    QTest::addColumn<QStringList>("outputLacks");

    const QString usage = QStringLiteral("Usage:");
    const QString fail = QStringLiteral("Fail ");
    // 1234 is 34 * 36 + 10, so its base 36 digits are Y and A, padded to four characters.
    QTest::newRow("delta hash, relative folder")
        << QStringList{"--delta-hash", "mod"} << 0 << QStringList{"Hash for mod is 00YA"}
        << QStringList{usage, fail};
    QTest::newRow("delta hash wins over mirror")
        << QStringList{"--mirror", "{mod}", "--delta-hash", "{mod}"} << 0
        << QStringList{"Hash for {mod} is 00YA"}
        << QStringList{usage, fail, "Setting mod download path"};
    QTest::newRow("old and new path without output path")
        << QStringList{"--old-path", "{mod}", "--new-path", "{mod}"} << 1
        << QStringList{usage, "--output-path <output-path>"} << QStringList{fail};
    QTest::newRow("port alone") << QStringList{"--port", "1234"} << 3
                                << QStringList{"Fail 3  [old-path, new-path, output-path]", usage}
                                << QStringList{"Setting mod download path"};
    QTest::newRow("mirror on a file")
        << QStringList{"--mirror", "{file}"} << 2 << QStringList{"Invalid path:{file}"}
        << QStringList{usage, "Setting mod download path"};
    // With a port given as well, the settings check at the end of the test also shows that a
    // refused mirror leaves the port unstored.
    QTest::newRow("mirror on a missing folder")
        << QStringList{"--mirror", "{missing}", "--port", "1234"} << 2
        << QStringList{"Invalid path:{missing}"} << QStringList{usage, "Setting mod download path"};
    QTest::newRow("help")
        << QStringList{"--help"} << 0
        << QStringList{usage,
                       "Mirror all files into <directory>. Current value:",
                       "External Port. Current value: 41000",
                       "Prints delta hash for the mod. Used for debugging",
                       "Delta patch generation: Defines path to old version",
                       "Delta patch generation: Defines path to new version",
                       "Delta patch generation: Defines path to patches directory"}
        << QStringList{fail};
    QTest::newRow("version") << QStringList{"--version"} << 0 << QStringList{"v0.46"}
                             << QStringList{usage, fail};
}

void TestCli::exitCodesAndOutput()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QStringList, outputContains);
    QFETCH(QStringList, outputLacks);

    // A new sandbox for each row, so settings left by one run cannot reach the next.
    TestSupport::Sandbox sandbox;
    const QString mod = sandbox.workDir() + QStringLiteral("/mod");
    DeltaRig::writeFile(mod + QStringLiteral("/a.bin"), DeltaRig::bytes(1000, 'a'));
    DeltaRig::writeFile(mod + QStringLiteral("/sub/b.txt"), DeltaRig::bytes(234, 'b'));
    const QString file = sandbox.writeFile(QStringLiteral("work/plain.txt"), "not a folder");
    const QString missing = sandbox.workDir() + QStringLiteral("/no-such-folder");
    // Takes its text by value because replace() changes it in place. Expected texts go through it
    // as well, since the program prints the real paths.
    auto expand = [&](QString text) {
        return text.replace(QLatin1String("{mod}"), mod)
            .replace(QLatin1String("{file}"), file)
            .replace(QLatin1String("{missing}"), missing);
    };
    QStringList expanded;
    for (const QString &argument : arguments)
        expanded << expand(argument);

    const Run run = runProgram(sandbox, expanded);
    // Help wraps its lines: compare with whitespace runs made single spaces.
    const QString out = run.out.simplified();
    // Unlike the text checks, which read standard output alone, failure messages show standard
    // error too, with the original line breaks.
    const QByteArray shown = (run.out + run.err).toUtf8();
    QVERIFY2(run.exitCode == exitCode,
             qPrintable(QStringLiteral("exit code %1\n").arg(run.exitCode) + shown));
    // The expected text is simplified like the output, or the two spaces in "Fail 3  [old-path"
    // would never match.
    for (const QString &text : outputContains)
        QVERIFY2(out.contains(expand(text).simplified()), shown.constData());
    // Not simplified here: that would strip the trailing space of "Fail " and make it match words
    // such as "Failure".
    for (const QString &text : outputLacks)
        QVERIFY2(!out.contains(expand(text)), shown.constData());

    // None of these runs changes a setting a mirror would store.
    QSettings ini(iniPath(sandbox), QSettings::IniFormat);
    // A settings file that was never created reads as empty and passes too.
    for (const char *key : {"modDownloadPath", "port", "portEnabled", "deltaPatchingEnabled"})
        QVERIFY2(!ini.contains(QLatin1String(key)), key);
}

void TestCli::patchGenerationMatchesInProcess()
{
    TestSupport::Sandbox sandbox;
    // Patches folders below the working directory, which the delete guard
    // accepts for the build folder's clean-up.
    const QString work = sandbox.workDir();
    // Separate copies of the versions keep the two builds from touching each other's folders. The
    // archive names must still come out equal, so they may not depend on where the versions lie.
    const DeltaRig::ModVersions cliVersions = DeltaRig::makeVersions(work + QStringLiteral("/cli"));
    const DeltaRig::ModVersions ownVersions = DeltaRig::makeVersions(work + QStringLiteral("/own"));
    const QString cliPatches = work + QStringLiteral("/cli-patches");
    const QString ownPatches = work + QStringLiteral("/own-patches");

    const Run run = runProgram(sandbox, {"--old-path", cliVersions.v0, "--new-path", cliVersions.v1,
                                         "--output-path", cliPatches});
    QVERIFY2(run.exitCode == 0, qPrintable(run.out + run.err));
    {
        // A default torrent_handle refers to no torrent. The block destroys the patcher before its
        // folder is inspected.
        DeltaPatcher patcher(ownPatches, lt::torrent_handle());
        QVERIFY(patcher.delta(ownVersions.v0, ownVersions.v1));
    }

    const QStringList cliFiles = QDir(cliPatches).entryList(QDir::Files);
    const QStringList ownFiles = QDir(ownPatches).entryList(QDir::Files);
    // Together with the next comparison this ensures both lists hold one name, which the first()
    // calls below need.
    QCOMPARE(ownFiles.size(), 1);
    QCOMPARE(cliFiles, ownFiles);
    // Nothing of the build folder is left beside the archive.
    QCOMPARE(QDir(cliPatches).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), cliFiles);

    const QMap<QString, QString> cliListing = archiveListing(cliPatches + '/' + cliFiles.first());
    const QMap<QString, QString> ownListing = archiveListing(ownPatches + '/' + ownFiles.first());
    // Two empty listings would compare equal, for instance if 7za did not run; a known entry rules
    // that out.
    QVERIFY(ownListing.contains(QStringLiteral("delta_patch/sub/new.txt")));
    // Compares paths and unpacked sizes, not the bytes of the archives.
    QCOMPARE(cliListing, ownListing);
}

// Creates a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
