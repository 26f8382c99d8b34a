/*
 * Runs the FileUtils operations on real files in a sandbox and checks what is left on disk as well
 * as what was logged. init() builds a new sandbox for each test and points the configured folders
 * into it, so the delete guard behind pathIsSafe() works with known roots. Files below "Games/Arma
 * 3", "ts3" and "program" then count as inside, while "outside", "elsewhere" and "source" lie
 * beyond the roots. Slots ending in _data() supply the rows that the slot of the same name
 * fetches. Two tests make writes fail for real, one through a file size limit and one through a
 * full tmpfs.
 */
#include <filesystem>
#include <memory>

#include <sys/resource.h>
#include <csignal>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include "common/fileutils.h"
#include "common/globals.h"
#include "common/settingsmodel.h"
#include "logcapture.h"
#include "sandbox.h"
#include "tmpfsmount.h"

namespace {

// An unreadable file yields the marker "<missing>" rather than an empty array, so a comparison can
// tell a lost file from an empty one.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

// Qt Test finds the tests through the meta-object: private slots run in the order they are
// declared, except init(), cleanup() and the _data() slots, which it calls around them.
class TestFileUtils : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void deleteGuard_data();
    void deleteGuard();
    void refusalIsLogged();
    void removeOutsideRootsKeepsFile();
    void copyOverExisting_data();
    void copyOverExisting();
    void moveOverExisting_data();
    void moveOverExisting();
    void moveLeavesFoldersThatRemoveEmptyDirsRemoves();
    void folderLinksAreNotFollowed_data();
    void folderLinksAreNotFollowed();
    void removeEmptyDirsKeepsFoldersWithHiddenFiles();
    void casedPath();
    void casedPathNotFound();
    void casedPathThroughHiddenFolders();
    void safeRemoveCased();
    void dirSize();
    void readMissingFile();
    void writeFileCreatesFolders();
    void writeFileKeepsOldContentWhenWriteFails();
    void writeFileKeepsOldContentOnFullDisk();
    void writeFileRefusesToReplaceOutsideRoots();
    void writeFileIntoAFileFails();

private:
    // Valid only between init() and cleanup(), as it dereferences sandbox_. The parts are joined
    // as plain text, so a ".." in the argument reaches the tested function unresolved.
    QString root(const QString &relative) const { return sandbox_->root() + '/' + relative; }
    std::unique_ptr<TestSupport::Sandbox> sandbox_;
};

// Called before each test and before each data row, so no row sees the files or settings paths of
// the one before. The sandbox has to come first because root() reads it.
void TestFileUtils::init()
{
    sandbox_ = std::make_unique<TestSupport::Sandbox>();
    // The TeamSpeak and Arma 3 folders are the program folder unless set.
    SettingsModel::setValue(QStringLiteral("modDownloadPath"),
                            root(QStringLiteral("Games/Arma 3")));
    // This is the same folder as modDownloadPath. A test that changes modDownloadPath therefore
    // still has "Games/Arma 3" as a root.
    SettingsModel::setValue(QStringLiteral("arma3Dir"), root(QStringLiteral("Games/Arma 3")));
    SettingsModel::setValue(QStringLiteral("teamSpeak3Path"), root(QStringLiteral("ts3")));
}

// Qt Test calls this after a failed or skipped test too, so the old sandbox is gone before init()
// makes the next one.
void TestFileUtils::cleanup()
{
    sandbox_.reset();
}

// Each row gives an optional root, a path and the verdict expected of the guard. "<top>" and
// "<root>" are placeholders that deleteGuard() replaces, since the sandbox's path is known only at
// run time.
void TestFileUtils::deleteGuard_data()
{
    QTest::addColumn<QString>("setting"); // an extra mod download folder; empty: as in init
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("safe");

    QTest::newRow("inside a root") << ""
                                   << "Games/Arma 3/@mod/addons/a.pbo" << true;
    QTest::newRow("the root itself") << ""
                                     << "Games/Arma 3" << true;
    // Letter case must not matter: the root is spelled "Games/Arma 3" and the path "games/ARMA 3".
    QTest::newRow("other letter case") << ""
                                       << "games/ARMA 3/mods/a.pbo" << true;
    // As text, "Games/Arma 3 Tools/x" begins with the root "Games/Arma 3". A plain prefix
    // comparison would accept it, so the match has to end at a folder boundary.
    QTest::newRow("sibling sharing the prefix") << ""
                                                << "Games/Arma 3 Tools/x" << false;
    QTest::newRow("parent of a root") << ""
                                      << "Games/x" << false;
    // Also begins with a root as text, but resolves to "Games/secret". The guard has to resolve
    // ".." before it compares.
    QTest::newRow("dot-dot out of a root") << ""
                                           << "Games/Arma 3/../secret" << false;
    QTest::newRow("outside every root") << ""
                                        << "elsewhere/a" << false;
    // No setting in init() names this folder; it counts as a root all the same.
    QTest::newRow("program folder") << ""
                                    << "program/settings/Quorvel/Quorvel.ini" << true;
    // Relative paths are judged from the working directory, which is a root itself:
    // refusalIsLogged() expects "." at the end of the list.
    QTest::newRow("relative inside the working dir") << ""
                                                     << "@relative/x" << true;
    QTest::newRow("relative out of the working dir") << ""
                                                     << "../elsewhere/x" << false;
    // Taken literally, "/" would contain every path and switch the guard off. A root this short
    // must not make anything deletable.
    QTest::newRow("root \"/\"") << "/"
                                << "elsewhere/a" << false;
    QTest::newRow("root one folder below /") << "<top>"
                                             << "elsewhere/a" << false;
    // The counterpart of the two rows above: two folders deep is enough to be accepted as a root.
    // The row needs a sandbox that does not sit directly below "/", or it would contradict the
    // "<top>" row.
    QTest::newRow("root two folders below /") << "<root>"
                                              << "elsewhere/a" << true;
}

void TestFileUtils::deleteGuard()
{
    QFETCH(QString, setting);
    QFETCH(QString, path);
    QFETCH(bool, safe);

    if (setting == QLatin1String("<root>"))
        setting = sandbox_->root();
    // Splitting "/tmp/a/b" without empty parts gives "tmp", "a", "b"; the first part with a slash
    // in front is "/tmp".
    if (setting == QLatin1String("<top>")) // the first folder of the sandbox's path, like "/tmp"
        setting = QLatin1Char('/') + sandbox_->root().split('/', Qt::SkipEmptyParts).first();
    // Rows with an empty setting keep the download folder from init().
    if (!setting.isEmpty())
        SettingsModel::setValue(QStringLiteral("modDownloadPath"), setting);
    // Relative paths resolve against the working directory.
    const QString target =
        path.startsWith(QLatin1String("@")) || path.startsWith(QLatin1String("..")) ? path
                                                                                    : root(path);
    QCOMPARE(FileUtils::pathIsSafe(target), safe);
}

void TestFileUtils::refusalIsLogged()
{
    TestSupport::LogCapture log;
    // The path goes in with "elsewhere/../" in it, while the message below is expected to name
    // "outside/a": the log shows the resolved path.
    QVERIFY(!FileUtils::pathIsSafe(root(QStringLiteral("elsewhere/../outside/a"))));
    // The roots are asked for at run time, and the log has to show the same list in the same
    // order, joined by ", ".
    const QStringList roots = FileUtils::safeRoots();
    QCOMPARE(roots.last(), QStringLiteral("."));
    QVERIFY(log.contains(
        root(QStringLiteral("outside/a")) + QStringLiteral(" not in safe subpaths  [") +
            roots.join(QStringLiteral(", ")) + QStringLiteral("]. Operation aborted!"),
        QStringLiteral("error")));
}

// Covers both removers with a refused path, then safeRemove() with an allowed one, so that a guard
// refusing everything would fail as well.
void TestFileUtils::removeOutsideRootsKeepsFile()
{
    const QString outside = sandbox_->writeFile(QStringLiteral("outside/keep.txt"), "x");
    const QString inside = sandbox_->writeFile(QStringLiteral("Games/Arma 3/extra.txt"), "x");
    TestSupport::LogCapture log;
    QVERIFY(!FileUtils::safeRemove(outside));
    QVERIFY(QFileInfo::exists(outside));
    QDir outsideDir(root(QStringLiteral("outside")));
    // The recursive remover has to obey the same guard. One surviving file shows that the folder
    // was not partly emptied.
    QVERIFY(!FileUtils::safeRemoveRecursively(outsideDir));
    QVERIFY(QFileInfo::exists(outside));

    QVERIFY(FileUtils::safeRemove(inside));
    QVERIFY(!QFileInfo::exists(inside));
    QVERIFY(log.contains(QStringLiteral("Removed ") + inside, QStringLiteral("info")));
}

void TestFileUtils::copyOverExisting_data()
{
    QTest::addColumn<QString>("destination");
    QTest::addColumn<bool>("copied");
    QTest::newRow("inside a root") << "Games/Arma 3/a.txt" << true;
    QTest::newRow("outside the roots") << "outside/a.txt" << false;
}

// Overwriting means deleting the old destination, so the guard's verdict on the destination
// decides. The source lies outside the roots in both rows, which must not matter because a copy
// only reads it.
void TestFileUtils::copyOverExisting()
{
    QFETCH(QString, destination);
    QFETCH(bool, copied);

    const QString src = sandbox_->writeFile(QStringLiteral("source/a.txt"), "new");
    const QString dst = sandbox_->writeFile(destination, "old");
    TestSupport::LogCapture log;
    QCOMPARE(FileUtils::copy(src, dst), copied);
    // A refused copy must leave the old content whole, neither emptied nor half replaced.
    QCOMPARE(contentOf(dst), copied ? QByteArray("new") : QByteArray("old"));
    QCOMPARE(contentOf(src), QByteArray("new"));
    // Comparing with !copied checks both directions: the messages appear on refusal and stay away
    // on success.
    QCOMPARE(log.contains(QStringLiteral("Cannot overwrite file ") + dst), !copied);
    QCOMPARE(log.contains(QStringLiteral(" not in safe subpaths "), QStringLiteral("error")),
             !copied);
}

// The "logged" text is looked at only in rows where the move is expected to fail.
void TestFileUtils::moveOverExisting_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("destination");
    QTest::addColumn<bool>("moved");
    QTest::addColumn<QString>("logged");
    QTest::newRow("inside a root") << "Games/Arma 3/src.txt"
                                   << "Games/Arma 3/dst.txt" << true << "";
    QTest::newRow("onto a file outside") << "Games/Arma 3/src.txt"
                                         << "outside/dst.txt" << false << "Cannot overwrite file ";
    // A move also deletes its source, so a source outside the roots makes it fail although the
    // destination is allowed.
    QTest::newRow("from outside") << "outside/src.txt"
                                  << "Games/Arma 3/dst.txt" << false << "Failure to copy ";
}

void TestFileUtils::moveOverExisting()
{
    QFETCH(QString, source);
    QFETCH(QString, destination);
    QFETCH(bool, moved);
    QFETCH(QString, logged);

    const QString src = sandbox_->writeFile(source, "new");
    const QString dst = sandbox_->writeFile(destination, "old");
    TestSupport::LogCapture log;
    QCOMPARE(FileUtils::move(src, dst), moved);
    // The source must be gone after a successful move and still there after a failed one. What the
    // destination holds after a failure is not checked, only the log is.
    QCOMPARE(QFileInfo::exists(src), !moved);
    if (moved)
        QCOMPARE(contentOf(dst), QByteArray("new"));
    else
        QVERIFY(log.contains(logged));
}

// Pins down how two functions share the work: move() on a folder transfers the files and leaves
// the emptied folders behind, and removeEmptyDirs() clears those afterwards.
void TestFileUtils::moveLeavesFoldersThatRemoveEmptyDirsRemoves()
{
    sandbox_->writeFile(QStringLiteral("Games/Arma 3/old/@mod/addons/a.pbo"), "a");
    sandbox_->writeFile(QStringLiteral("Games/Arma 3/old/@mod/keys/deep/k.bikey"), "k");
    const QString src = root(QStringLiteral("Games/Arma 3/old/@mod"));
    const QString dst = root(QStringLiteral("Games/Arma 3/new/@mod"));

    QVERIFY(FileUtils::move(src, dst));
    QCOMPARE(contentOf(dst + QStringLiteral("/addons/a.pbo")), QByteArray("a"));
    QCOMPARE(contentOf(dst + QStringLiteral("/keys/deep/k.bikey")), QByteArray("k"));
    // k.bikey has moved away, yet the folder that held it remains.
    QVERIFY(QFileInfo(src + QStringLiteral("/keys/deep")).isDir());
    QVERIFY(!QFileInfo::exists(src + QStringLiteral("/addons/a.pbo")));

    FileUtils::removeEmptyDirs(src);
    // Only folders below the given one are removed; the given folder stays, now empty.
    QVERIFY(QFileInfo(src).isDir());
    QVERIFY(QDir(src).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
}

// Four link targets, each tried with copy and with move, make eight rows. A relative target counts
// from the folder holding the link, so ".." is "@mod" and "." is "userconfig" itself; following
// either one would lead back into the same tree again and again.
void TestFileUtils::folderLinksAreNotFollowed_data()
{
    QTest::addColumn<bool>("move");
    QTest::addColumn<QString>(
        "target"); // of the link "userconfig/link"; <outside>: a folder outside
    for (const bool move : {false, true}) {
        const char *how = move ? "move, " : "copy, ";
        QTest::newRow(QByteArray(how) + "loop to its parent") << move << "..";
        QTest::newRow(QByteArray(how) + "loop to itself") << move << ".";
        QTest::newRow(QByteArray(how) + "folder outside") << move << "<outside>";
        QTest::newRow(QByteArray(how) + "dangling") << move << "missing";
    }
}

void TestFileUtils::folderLinksAreNotFollowed()
{
    QFETCH(bool, move);
    QFETCH(QString, target);
    const QString outsideFile = sandbox_->writeFile(QStringLiteral("outside/keep.txt"), "outside");
    // The placeholder becomes an absolute path, so this row also covers links that are not
    // relative.
    if (target == QLatin1String("<outside>"))
        target = QFileInfo(outsideFile).absolutePath();
    const QString src = root(QStringLiteral("Games/Arma 3/@mod/userconfig"));
    sandbox_->writeFile(QStringLiteral("Games/Arma 3/@mod/userconfig/cba/settings.hpp"), "cba");
    // The first argument is the text stored in the link and the second is the link to create. The
    // target need not exist, which the dangling row relies on.
    QVERIFY(QFile::link(target, src + QStringLiteral("/link")));
    const QString dst = root(QStringLiteral("Games/Arma 3/userconfig"));

    QVERIFY(move ? FileUtils::move(src, dst) : FileUtils::copy(src, dst));
    QCOMPARE(contentOf(dst + QStringLiteral("/cba/settings.hpp")), QByteArray("cba"));
    // The link arrives as a link to the same place, and nothing was copied through it.
    const QString link = dst + QStringLiteral("/link");
    QVERIFY(QFileInfo(link).isSymLink());
    // read_symlink() gives the stored text unresolved, so ".." has to arrive as "..". QFileInfo
    // would return an absolute path and hide a rewritten target.
    QCOMPARE(QString::fromStdString(std::filesystem::read_symlink(link.toStdString()).string()),
             target);
    // Without QDir::System, Qt leaves dangling links out of the listing and the "missing" rows
    // would fail.
    QCOMPARE(QDir(dst).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
             (QStringList{QStringLiteral("cba"), QStringLiteral("link")}));
    // exists() follows the link and is false for a dangling one, so isSymLink() is needed to see
    // that the link itself is still there. A copy keeps it, a move takes it away.
    QCOMPARE(QFileInfo::exists(src + QStringLiteral("/link")) ||
                 QFileInfo(src + QStringLiteral("/link")).isSymLink(),
             !move);
    // A move that went through the link would have taken this file along.
    QCOMPARE(contentOf(outsideFile), QByteArray("outside"));
}

// Folder "a" holds nothing but a hidden file of zero bytes and must still count as in use; "b" is
// really empty and has to go.
void TestFileUtils::removeEmptyDirsKeepsFoldersWithHiddenFiles()
{
    const QString hidden = sandbox_->writeFile(QStringLiteral("Games/Arma 3/@mod/a/.keep"), "");
    sandbox_->makeDir(QStringLiteral("Games/Arma 3/@mod/b"));
    FileUtils::removeEmptyDirs(root(QStringLiteral("Games/Arma 3/@mod")));
    QVERIFY(QFileInfo::exists(hidden));
    QVERIFY(!QFileInfo::exists(root(QStringLiteral("Games/Arma 3/@mod/b"))));
}

// Every part below "Games/Arma 3" is asked for in the wrong letter case. The result must be the
// spelling on disk, as returned by writeFile().
void TestFileUtils::casedPath()
{
    const QString file =
        sandbox_->writeFile(QStringLiteral("Games/Arma 3/@CBA_A3/Addons/CBA_Main.pbo"), "x");
    TestSupport::LogCapture log;
    QCOMPARE(FileUtils::casedPath(root(QStringLiteral("Games/Arma 3/@cba_a3/ADDONS/cba_main.PBO"))),
             file);
    QVERIFY(log.contains(QStringLiteral("Output: ") + file, QStringLiteral("info")));
}

void TestFileUtils::casedPathNotFound()
{
    sandbox_->makeDir(QStringLiteral("Games/Arma 3/@CBA_A3"));
    const QString missing = root(QStringLiteral("Games/Arma 3/@cba_a3/missing.pbo"));
    TestSupport::LogCapture log;
    // "@cba_a3" can be matched and "missing.pbo" cannot. The result is then empty, not the part of
    // the path found so far.
    QCOMPARE(FileUtils::casedPath(missing), QString());
    QVERIFY(log.contains(QStringLiteral("Unable to construct case sensitive path from ") + missing,
                         QStringLiteral("error")));
    // The remover passes the failed lookup on as false.
    QVERIFY(!FileUtils::safeRemoveCased(missing));
}

void TestFileUtils::casedPathThroughHiddenFolders()
{
    // Steam's default library below the home folder's hidden folders.
    const QString steam = QStringLiteral("home/.local/share/Steam/steamapps/common/Arma 3/");
    // Makes the folder a root so that the removal below is allowed. This value ends in "/", unlike
    // the ones in init().
    SettingsModel::setValue(QStringLiteral("modDownloadPath"), root(steam));
    const QString file =
        sandbox_->writeFile(steam + QStringLiteral("@CBA_A3/Addons/.Extra.pbo"), "x");
    TestSupport::LogCapture log;
    // toUpper() changes the whole path, the sandbox's own folders included, so the lookup has to
    // match every part from the top, among them the hidden ".local" and ".Extra.pbo".
    QCOMPARE(FileUtils::casedPath(file.toUpper()), file);
    QVERIFY(!log.contains(QStringLiteral("Unable to construct case sensitive path")));
    QVERIFY(FileUtils::safeRemoveCased(file.toUpper()));
    QVERIFY(!QFileInfo::exists(file));
}

void TestFileUtils::safeRemoveCased()
{
    const QString file = sandbox_->writeFile(QStringLiteral("Games/Arma 3/@Mod/File.PBO"), "x");
    const QString outside = sandbox_->writeFile(QStringLiteral("outside/File.PBO"), "x");
    QVERIFY(FileUtils::safeRemoveCased(root(QStringLiteral("GAMES/ARMA 3/@MOD/FILE.PBO"))));
    QVERIFY(!QFileInfo::exists(file));
    // The file does exist under another spelling, so this refusal comes from the roots and not
    // from a failed lookup as in casedPathNotFound().
    QVERIFY(!FileUtils::safeRemoveCased(root(QStringLiteral("OUTSIDE/FILE.PBO"))));
    QVERIFY(QFileInfo::exists(outside));
}

void TestFileUtils::dirSize()
{
    sandbox_->writeFile(QStringLiteral("tree/a"), "1");
    sandbox_->writeFile(QStringLiteral("tree/sub/b"), "22");
    sandbox_->writeFile(QStringLiteral("tree/sub/deeper/c"), "333");
    sandbox_->writeFile(QStringLiteral("tree/.hidden"), "4444");
    sandbox_->writeFile(QStringLiteral("tree/.git/objects/d"), "55555");
    // The visible files add up to 1 + 2 + 3 = 6. The hidden file (4) and the one below the hidden
    // folder (5) are left out; with them it would be 15.
    QCOMPARE(FileUtils::dirSize(root(QStringLiteral("tree"))), qint64(6));
    // A missing folder counts as zero, not as an error value.
    QCOMPARE(FileUtils::dirSize(root(QStringLiteral("missing"))), qint64(0));
}

void TestFileUtils::readMissingFile()
{
    const QString missing = root(QStringLiteral("missing.txt"));
    TestSupport::LogCapture log;
    // An empty result looks the same as that of an empty file; the warning in the log is what
    // tells them apart.
    QCOMPARE(FileUtils::readFile(missing), QByteArray());
    QVERIFY(
        log.contains(QStringLiteral("Unable to read file: ") + missing, QStringLiteral("warning")));
}

// No makeDir() comes first, so the first write has to create the folders itself. The second must
// replace the content: appending would give "firstsecond".
void TestFileUtils::writeFileCreatesFolders()
{
    const QString path = root(QStringLiteral("program/settings/sync/new/a.torrent"));
    QVERIFY(FileUtils::writeFile("first", path));
    QVERIFY(FileUtils::writeFile("second", path));
    QCOMPARE(FileUtils::readFile(path), QByteArray("second"));
}

void TestFileUtils::writeFileKeepsOldContentWhenWriteFails()
{
    const QString path =
        sandbox_->writeFile(QStringLiteral("program/settings/libtorrent.dat"), "good");

    // A file size limit makes the write fail part-way, as a full disk does.
    std::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, writing past the limit returns an error; by default the signal would
    // end the test program.
    rlimit previous{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit limited = previous;
    // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
    // again afterwards.
    limited.rlim_cur = 1024;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
    // 262144 bytes against a limit of 1024, so the write breaks off after it has begun.
    const bool written = FileUtils::writeFile(QByteArray(256 * 1024, 'x'), path);
    // Restored before any check, because a failing QVERIFY returns at once and would leave the
    // limit in force for the rest of the process.
    setrlimit(RLIMIT_FSIZE, &previous);

    QVERIFY(!written);
    QCOMPARE(contentOf(path), QByteArray("good"));
    // No temporary file is left behind.
    QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("libtorrent.dat")});
}

// A small file is written in one flush; on a full disk only that flush fails.
void TestFileUtils::writeFileKeepsOldContentOnFullDisk()
{
    // The mount point is below the program folder, so the guard lets writeFile() replace files
    // there.
    TestSupport::TmpfsMount disk(sandbox_->makeDir(QStringLiteral("program/disk")), 64 * 1024);
    // Mounting may not be possible where the tests run; the test is then skipped with the reason
    // instead of failing.
    if (!disk.mounted())
        QSKIP(qPrintable(disk.error()));
    const QString path = disk.path() + QStringLiteral("/a.fastresume");
    // Has to come before the filler, while the disk still has room.
    QVERIFY(FileUtils::writeFile("good", path));
    QFile filler(disk.path() + QStringLiteral("/filler"));
    QVERIFY(filler.open(QIODevice::WriteOnly));
    // 128 KiB cannot fit on a disk of 64 KiB. The result is not checked, since a short write is
    // what fills the disk.
    filler.write(QByteArray(128 * 1024, 'f'));
    filler.close();

    QVERIFY(!FileUtils::writeFile(QByteArray(3000, 'n'), path));
    QCOMPARE(contentOf(path), QByteArray("good"));
    // Only the two known files may be there: the failed write must clean up after itself on a full
    // disk too.
    QCOMPARE(QDir(disk.path()).entryList(QDir::Files | QDir::Hidden),
             QStringList({QStringLiteral("a.fastresume"), QStringLiteral("filler")}));
}

// writeFile() comes under the delete guard only when it would replace a file, so the same folder
// gives a refusal for "a.txt" and a success for "b.txt".
void TestFileUtils::writeFileRefusesToReplaceOutsideRoots()
{
    const QString outside = sandbox_->writeFile(QStringLiteral("outside/a.txt"), "old");
    TestSupport::LogCapture log;
    QVERIFY(!FileUtils::writeFile("new", outside));
    QCOMPARE(contentOf(outside), QByteArray("old"));
    QVERIFY(log.contains(QStringLiteral(" not in safe subpaths "), QStringLiteral("error")));

    // A new file is no deletion.
    const QString fresh = root(QStringLiteral("outside/b.txt"));
    QVERIFY(FileUtils::writeFile("new", fresh));
    QCOMPARE(contentOf(fresh), QByteArray("new"));
}

void TestFileUtils::writeFileIntoAFileFails()
{
    // The folder that should hold the file is a file.
    sandbox_->writeFile(QStringLiteral("program/settings/sync"), "not a folder");
    const QString path = root(QStringLiteral("program/settings/sync/a.torrent"));
    TestSupport::LogCapture log;
    // Neither creating the folder nor opening the file can work here. The caller gets false, and
    // the log names the full path.
    QVERIFY(!FileUtils::writeFile("x", path));
    QVERIFY(log.contains(QStringLiteral("File ") + path + QStringLiteral(" is not writable."),
                         QStringLiteral("error")));
}

// Runs with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestFileUtils)
#include "tst_fileutils.moc"
