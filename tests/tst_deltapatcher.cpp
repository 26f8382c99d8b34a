// Making patch archives from mod versions and applying them with the real
// 7-Zip and xdelta3, against a real patches torrent.

#include <algorithm>
#include <cerrno>

#include <signal.h>
#include <sys/types.h>

#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "threadsignalspy.h"
#include <QtTest>

#include "common/settingsmodel.h"
#include "delta/deltapatcher.h"
#include "logcapture.h"
#include "sandbox.h"
#include "tst_delta_rig.h"

using namespace DeltaRig;

// Builds patch archives from folders of mod versions, applies them to an installed mod, and
// compares the resulting files with a snapshot. init() gives each test its own sandbox, log
// capture and paths, which cleanup() drops again. A job goes to the patcher through patchDirSync()
// and its result comes back through the patched signal, while captured log lines show how it got
// there. Where a torrent is used, the archives have to be on disk before the torrent is made from
// them, and the handle has to reach the wanted state before the job starts.
class TestDeltaPatcher : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The setting is static, so one call covers all tests here. The log text that the tests look
    // for still says 10 s, whatever interval is set.
    void initTestCase() { DeltaPatcher::setRetryIntervalForTests(50); }
    void init()
    {
        // The sandbox comes first because the paths below are made inside it. Assigning a new
        // object also frees any older one, so no test sees files or log lines of another.
        sandbox_ = std::make_unique<TestSupport::Sandbox>();
        log_ = std::make_unique<TestSupport::LogCapture>();
        mods_ = sandbox_->makeDir("mods");
        SettingsModel::setModDownloadPath(mods_);
        patches_ = mods_ + "/quorvel_patches";
        QDir().mkpath(patches_);
        // This is only a path so far. Tests that patch an installed mod fill the folder
        // themselves, because the archive name depends on what it holds.
        modPath_ = mods_ + "/@mod";
    }
    void cleanup()
    {
        // Released in the reverse order of init(). Qt Test also calls this after a failed test, so
        // nothing carries over to the next one.
        log_.reset();
        sandbox_.reset();
    }

    // Goes from v0 over v1 to v2 with two archives and then patches a copy of v0 in one job. The
    // final b.bin can only come from the second archive and sub/new.txt from the first, so
    // reaching v2 proves that both were applied in turn.
    void generateThenApply()
    {
        const ModVersions versions = makeVersions(sandbox_->root() + "/versions");
        // The name holds the mod, a running number and the hash of the version the patch starts
        // from, not of the one it leads to. Thus archive 0 carries the hash of v0 and archive 1
        // that of v1.
        const QString archive0 = "@mod.0." + DeltaPatcher::deltaHash(versions.v0) + ".7z";
        const QString archive1 = "@mod.1." + DeltaPatcher::deltaHash(versions.v1) + ".7z";
        {
            // Generating needs no torrent, so an empty handle will do. The block ends the
            // generator before another patcher works on the same folder.
            DeltaPatcher generator(patches_, lt::torrent_handle());
            QVERIFY(generator.delta(versions.v0, versions.v1));
            // A file whose content changed but whose size did not gets no delta. That skips just
            // this file: the call as a whole still succeeds.
            QVERIFY(log_->contains("/same.txt are (size) identical. Delta patch generation "
                                   "aborted."));
            QVERIFY(generator.delta(versions.v1, versions.v2));
            // The listing includes folders, so a build folder left behind would fail this as well
            // as a missing or extra archive.
            QCOMPARE(QDir(patches_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                     (QStringList{archive0, archive1}));
            // A changed file is stored as a .vcdiff delta, while a file that is new in v1 is
            // stored whole under its own name.
            QCOMPARE(archiveEntries(patches_ + "/" + archive0),
                     (QStringList{"delta_patch", "delta_patch/a.bin.vcdiff", "delta_patch/sub",
                                  "delta_patch/sub/new.txt"}));
            QCOMPARE(archiveEntries(patches_ + "/" + archive1),
                     (QStringList{"delta_patch", "delta_patch/a.bin.vcdiff",
                                  "delta_patch/b.bin.vcdiff"}));

            // Two archives exist, so the next number would be 2, but the hash of v0 is already
            // taken by archive 0. A second patch from the same starting version is refused even
            // though its full name would be new.
            QVERIFY(!generator.delta(versions.v0, versions.v1));
            QVERIFY(log_->contains("patch @mod.2." + DeltaPatcher::deltaHash(versions.v0) +
                                       ".7z collides with files: ",
                                   "error"));
            // The copy keeps the folder name @mod, so the equal content is all that can cause the
            // refusal.
            const QString copy = sandbox_->root() + "/copy/@mod";
            QVERIFY(copyTree(versions.v2, copy));
            QVERIFY(!generator.delta(versions.v2, copy));
            QVERIFY(log_->contains(" are identical. Patch generation aborted.", "error"));
            // Neither refused call may add an archive or leave a folder behind.
            QCOMPARE(QDir(patches_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                     (QStringList{archive0, archive1}));
        }

        QVERIFY(copyTree(versions.v0, modPath_));
        auto session = makeSession("127.0.0.1");
        // Made after the archives are final, so its hashes match the files on disk. The check at
        // the start then ends in seeding without any peer.
        const lt::torrent_handle handle = addTorrent(*session, makePatchesTorrent(mods_), mods_);
        QVERIFY(waitForState(handle, lt::torrent_status::seeding));

        DeltaPatcher patcher(patches_, handle);
        // Connected before the job is queued, so that even a very quick result is caught.
        TestSupport::ThreadSignalSpy<QString, bool> spy(&patcher, &DeltaPatcher::patched);
        // A queued call runs in the thread the patcher lives in, so the test thread stays free to
        // wait for the signal.
        QMetaObject::invokeMethod(&patcher, "patchDirSync", Qt::QueuedConnection,
                                  Q_ARG(QString, modPath_));
        QVERIFY(spy.wait(60000));
        QCOMPARE(spy.at(0).at(0).toString(), modPath_);
        QCOMPARE(spy.at(0).at(1).toBool(), true);

        // Every changed file is v2's; the same-size change was left out.
        QMap<QString, QByteArray> expected = snapshot(versions.v2);
        // The file still has its v0 content, because neither archive holds a delta for it.
        expected["same.txt"] = "hello";
        QCOMPARE(snapshot(modPath_), expected);
        QCOMPARE(QDir(patches_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 (QStringList{archive0, archive1}));
        QVERIFY(patcher.currentMod().isEmpty());
    }

    void generateIntoFolderOutsideTheRoots()
    {
        // An admin's patches folder need not lie below the mod download
        // folder: the build folder must still go, or it would end up in the
        // next archive and in the patches torrent made of the folder.
        const ModVersions versions = makeVersions(sandbox_->root() + "/versions");
        // A sibling of the mods folder, so it is not below the path given to SettingsModel.
        const QString elsewhere = sandbox_->makeDir("elsewhere/patches");
        DeltaPatcher generator(elsewhere, lt::torrent_handle());
        QVERIFY(generator.delta(versions.v0, versions.v1));
        // The second run is what exposes a leftover: a build folder kept from the first would
        // bring sub/new.txt into archive 1, where the list below does not have it.
        QVERIFY(generator.delta(versions.v1, versions.v2));
        const QString archive1 = "@mod.1." + DeltaPatcher::deltaHash(versions.v1) + ".7z";
        QCOMPARE(QDir(elsewhere).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 (QStringList{"@mod.0." + DeltaPatcher::deltaHash(versions.v0) + ".7z", archive1}));
        QCOMPARE(
            archiveEntries(elsewhere + "/" + archive1),
            (QStringList{"delta_patch", "delta_patch/a.bin.vcdiff", "delta_patch/b.bin.vcdiff"}));
        QVERIFY(!log_->contains("Operation aborted!"));
    }

    void failedArchive_data()
    {
        QTest::addColumn<QString>("kind");
        // Every row ends in a failed job. This column says whether the archive is also turned down
        // with a "Refusing archive" error, as opposed to failing without one.
        QTest::addColumn<bool>("refused");
        QTest::newRow("corrupt archive") << "corrupt" << false;
        QTest::newRow("delta of a missing file") << "missing" << false;
        QTest::newRow("parent folder entry") << "parent" << true;
        QTest::newRow("absolute entry") << "absolute" << true;
        QTest::newRow("symbolic link entry") << "link" << true;
        QTest::newRow("entry beside delta_patch") << "beside" << true;
    }
    // Each archive except the corrupt one also holds a harmless new.txt. If that file turned up in
    // the mod folder, the patcher would have applied part of an archive that failed as a whole.
    void failedArchive()
    {
        QFETCH(QString, kind);
        QFETCH(bool, refused);
        writeFile(modPath_ + "/a.bin", randomBytes(1000, 7));
        const auto before = snapshot(modPath_);
        // Taken after a.bin is written, since the hash has to describe the folder as the patcher
        // will find it. With another hash the archive would not belong to this mod's state.
        const QString archive = patches_ + "/@mod.0." + DeltaPatcher::deltaHash(modPath_) + ".7z";

        const QString stage = sandbox_->makeDir("stage");
        const QString outside = sandbox_->makeDir("outside");
        writeFile(stage + "/delta_patch/new.txt", "new");
        QStringList entries{"delta_patch/new.txt"};
        QStringList switches;
        if (kind == "corrupt") {
            // The right name with 700 random bytes inside, so the failure comes from the content
            // and not from the lookup.
            writeFile(archive, randomBytes(700, 8));
        } else if (kind == "missing") {
            // The delta itself is valid, but the mod folder has no gone.bin to apply it to, so the
            // archive unpacks and the failure comes later.
            writeFile(stage + "/old", randomBytes(100, 9));
            writeFile(stage + "/new", randomBytes(120, 9));
            QProcess::execute("xdelta3", {"-e", "-s", stage + "/old", stage + "/new",
                                          stage + "/delta_patch/gone.bin.vcdiff"});
            entries << "delta_patch/gone.bin.vcdiff";
        } else if (kind == "parent") {
            // From within delta_patch the entry leads one level up, to stage/evil. The -spf switch
            // makes 7-Zip keep the path as given, which the check of the entry list confirms
            // below.
            writeFile(stage + "/evil", "evil");
            entries << "delta_patch/../evil";
            switches << "-spf";
        } else if (kind == "beside") {
            // Extracted, it would lie among the archives of the patches folder.
            writeFile(stage + "/evil", "evil");
            entries << "evil";
        } else if (kind == "absolute") {
            writeFile(outside + "/evil", "evil");
            entries << outside + "/evil";
            switches << "-spf";
        } else {
            // The link points to a folder outside the mods folder, and -snl stores it as a link
            // instead of what it points to. Once unpacked, anything written through it would land
            // outside.
            QVERIFY(QFile::link(outside, stage + "/delta_patch/evil"));
            entries << "delta_patch/evil";
            switches << "-snl";
        }
        if (kind != "corrupt")
            QVERIFY(sevenZip(stage, QStringList{"a"} + switches + QStringList{archive} + entries));
        if (kind == "absolute") {
            QVERIFY(archiveEntries(archive).contains(outside + "/evil"));
            // The file had to exist to be packed. It is removed now so that finding it after the
            // job can only mean that it was extracted.
            QFile::remove(outside + "/evil");
        }
        if (kind == "parent")
            QVERIFY(archiveEntries(archive).contains("delta_patch/../evil"));

        auto session = makeSession("127.0.0.1");
        const lt::torrent_handle handle = addTorrent(*session, makePatchesTorrent(mods_), mods_);
        // The torrent is made from the bad archive itself, so it counts as complete. The job
        // therefore gets to the archive instead of waiting for a download.
        QVERIFY(waitForState(handle, lt::torrent_status::seeding));

        DeltaPatcher patcher(patches_, handle);
        TestSupport::ThreadSignalSpy<QString, bool> spy(&patcher, &DeltaPatcher::patched);
        QMetaObject::invokeMethod(&patcher, "patchDirSync", Qt::QueuedConnection,
                                  Q_ARG(QString, modPath_));
        QVERIFY(spy.wait(120000));
        QCOMPARE(spy.at(0).at(1).toBool(), false);

        // Eleven counted attempts, each after a recheck of the torrent.
        QCOMPARE(log_->count("Patching " + modPath_ + " with "), DeltaPatcher::kMaxAttempts + 1);
        QCOMPARE(log_->contains("Refusing archive " + archive, "error"), refused);
        QCOMPARE(snapshot(modPath_), before);
        QVERIFY(!QFileInfo::exists(outside + "/evil"));
        // The patches folder lies below mods_, so this covers what was unpacked there as well as
        // the mod. Hidden entries are listed too, and links are reported but not followed.
        QDirIterator it(mods_,
                        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo entry(it.next());
            QVERIFY2(!entry.isSymLink() && entry.fileName() != "evil" &&
                         entry.fileName() != "new.txt",
                     qPrintable(entry.filePath()));
        }
    }

    // Archives of a torrent that is still downloading are not touched; the
    // job waits and then applies them once the torrent is complete.
    void waitsForTorrent()
    {
        const ModVersions versions = makeVersions(sandbox_->root() + "/versions");
        {
            DeltaPatcher generator(patches_, lt::torrent_handle());
            QVERIFY(generator.delta(versions.v0, versions.v1));
        }
        QVERIFY(copyTree(versions.v0, modPath_));
        const QString archive =
            patches_ + "/@mod.0." + DeltaPatcher::deltaHash(versions.v0) + ".7z";
        // The order matters: the torrent takes its hashes from the good archive, which is
        // overwritten afterwards. Made later, it would accept the random bytes as complete.
        const auto info = makePatchesTorrent(mods_);
        QFile file(archive);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray good = file.readAll();
        file.close();
        // The size stays the same, so only the piece hashes can tell that the archive is not there
        // yet.
        writeFile(archive, randomBytes(good.size(), 11));

        auto session = makeSession("127.0.0.1");
        const lt::torrent_handle handle = addTorrent(*session, info, mods_);
        QVERIFY(waitForState(handle, lt::torrent_status::downloading));

        DeltaPatcher patcher(patches_, handle);
        TestSupport::ThreadSignalSpy<QString, bool> spy(&patcher, &DeltaPatcher::patched);
        QMetaObject::invokeMethod(&patcher, "patchDirSync", Qt::QueuedConnection,
                                  Q_ARG(QString, modPath_));
        QVERIFY(log_->waitFor(
            "Waiting for 10 s for patches torrent to finish. modPath = " + modPath_, 30000));
        // A job that is still waiting already counts as patching its mod, although no archive has
        // been tried.
        QVERIFY(patcher.isPatchingMod("@mod"));
        QCOMPARE(log_->count("Patching " + modPath_), 0);
        QVERIFY(spy.isEmpty());

        writeFile(archive, good);
        // libtorrent does not notice that a file changed on disk. The recheck hashes it again,
        // finds the pieces good and ends the download.
        handle.force_recheck();
        QVERIFY(spy.wait(60000));
        QCOMPARE(spy.at(0).at(1).toBool(), true);
        QMap<QString, QByteArray> expected = snapshot(versions.v1);
        expected["same.txt"] = "hello";
        QCOMPARE(snapshot(modPath_), expected);
    }

    // Two jobs started together, as the delta manager starts the mods whose
    // archives finished in the same second. The first waits for its archive;
    // the second waits its turn, and both end patched, one after the other.
    void jobsRunOneAfterAnother()
    {
        const ModVersions versions = makeVersions(sandbox_->root() + "/versions");
        // The same files as @mod under another folder name give the second mod its own archive and
        // the same expected result.
        const QString twoV0 = QFileInfo(versions.v0).path() + "/@two";
        const QString twoV1 = QFileInfo(versions.v1).path() + "/@two";
        QVERIFY(copyTree(versions.v0, twoV0));
        QVERIFY(copyTree(versions.v1, twoV1));
        {
            DeltaPatcher generator(patches_, lt::torrent_handle());
            QVERIFY(generator.delta(versions.v0, versions.v1));
            QVERIFY(generator.delta(twoV0, twoV1));
        }
        const QString two = mods_ + "/@two";
        QVERIFY(copyTree(versions.v0, modPath_));
        QVERIFY(copyTree(twoV0, two));
        const QString archive =
            patches_ + "/@mod.0." + DeltaPatcher::deltaHash(versions.v0) + ".7z";
        const auto info = makePatchesTorrent(mods_);
        QFile file(archive);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray good = file.readAll();
        file.close();
        // Only the archive of @mod is spoilt, yet that keeps the whole torrent in the downloading
        // state.
        writeFile(archive, randomBytes(good.size(), 12));

        auto session = makeSession("127.0.0.1");
        const lt::torrent_handle handle = addTorrent(*session, info, mods_);
        QVERIFY(waitForState(handle, lt::torrent_status::downloading));

        DeltaPatcher patcher(patches_, handle);
        TestSupport::ThreadSignalSpy<QString, bool> spy(&patcher, &DeltaPatcher::patched);
        for (const QString &mod : {modPath_, two})
            QMetaObject::invokeMethod(&patcher, "patchDirSync", Qt::QueuedConnection,
                                      Q_ARG(QString, mod));
        const QString waiting = "Waiting for 10 s for patches torrent to finish. modPath = ";
        // A second wait of the first job: the call that started the second
        // job was handled before the first retry came.
        QTRY_VERIFY_WITH_TIMEOUT(log_->count(waiting + modPath_) >= 2, 30000);
        QVERIFY(patcher.isPatchingMod("@mod"));
        // The log does not mention the second folder at all, so its job has not even begun to wait
        // for the torrent.
        QVERIFY(!log_->contains(two));
        QVERIFY(spy.isEmpty());

        writeFile(archive, good);
        handle.force_recheck();
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 2, 60000);
        // The signals come in the order in which the jobs were queued.
        QCOMPARE(spy.at(0).at(0).toString(), modPath_);
        QCOMPARE(spy.at(1).at(0).toString(), two);
        QCOMPARE(spy.at(0).at(1).toBool(), true);
        QCOMPARE(spy.at(1).at(1).toBool(), true);
        QMap<QString, QByteArray> expected = snapshot(versions.v1);
        expected["same.txt"] = "hello";
        QCOMPARE(snapshot(modPath_), expected);
        QCOMPARE(snapshot(two), expected);
        QVERIFY(patcher.currentMod().isEmpty());
    }

    // A job whose tool is at work when the patcher goes (delta patching
    // switched off) or when its mod is dropped: the tool is killed and waited
    // for, the mod folder stays as it was, and nothing is reported for it.
    // A dropped job leaves the patcher to the next one.
    void runningToolIsStopped_data()
    {
        QTest::addColumn<bool>("destroy");
        QTest::newRow("patcher destroyed") << true;
        QTest::newRow("job dropped") << false;
    }
    void runningToolIsStopped()
    {
        QFETCH(bool, destroy);
        // The patch makes xdelta3 block while reading a FIFO, so the tool stays at work until it
        // is killed. An empty path means that the setup failed.
        const QString fifo = makeBlockingPatch(modPath_, patches_, sandbox_->makeDir("stage"));
        QVERIFY(!fifo.isEmpty());
        const auto before = snapshot(modPath_);
        // A second mod, patched once the first one's job is gone.
        const QString two = mods_ + "/@two";
        QDir().mkpath(two);
        const QString stage = sandbox_->makeDir("stage two");
        writeFile(stage + "/delta_patch/two.txt", "two");
        // The hash is that of the still empty @two folder. Its archive brings a single whole file,
        // so the patched folder must hold two.txt and nothing else.
        QVERIFY(sevenZip(stage, {"a", patches_ + "/@two.0." + DeltaPatcher::deltaHash(two) + ".7z",
                                 "delta_patch"}));

        auto patcher = std::make_unique<DeltaPatcher>(patches_, lt::torrent_handle());
        TestSupport::ThreadSignalSpy<QString, bool> spy(patcher.get(), &DeltaPatcher::patched);
        for (const QString &mod : {modPath_, two})
            QMetaObject::invokeMethod(patcher.get(), "patchDirSync", Qt::QueuedConnection,
                                      Q_ARG(QString, mod));
        qint64 pid = 0;
        // Waits until xdelta3 really has the FIFO open. Stopping the job any earlier would not
        // test the killing of a running tool.
        QTRY_VERIFY_WITH_TIMEOUT((pid = xdelta3Reading(fifo)) > 0, 60000);
        QVERIFY(patcher->isPatchingMod("@mod"));

        if (destroy) {
            patcher.reset();
            QVERIFY(spy.isEmpty());
        } else {
            // The name matches regardless of case. The count of 1 covers the running job of @mod,
            // and the queued one of @two stays.
            QCOMPARE(patcher->dropJobs("@MOD"), 1);
            // One signal in total: it belongs to @two, as the dropped job reports nothing.
            QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 60000);
            QCOMPARE(spy.at(0).at(0).toString(), two);
            QCOMPARE(spy.at(0).at(1).toBool(), true);
            QCOMPARE(snapshot(two), (QMap<QString, QByteArray>{{"two.txt", "two"}}));
            QVERIFY(log_->contains("Patch job dropped: " + modPath_));
        }
        // Killed and reaped: its id names no process now.
        const bool gone = ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
        // QVERIFY leaves the function when it fails, so a surviving tool is killed first and does
        // not outlast the test.
        if (!gone)
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        QVERIFY(gone);
        // The job ended on the patcher thread and cleaned up after itself.
        QVERIFY(!QFileInfo::exists(patches_ + "/delta_patch"));
        QVERIFY(!QFileInfo::exists(patches_ + "/delta_patch_tmp"));
        QVERIFY(log_->contains("Killing process "));
        QCOMPARE(snapshot(modPath_), before);
    }

    // A complete archive that cannot be applied while another mod's archive
    // of the patches torrent still downloads: a recheck would drop every
    // peer of the torrent and stall that download, so the archive is tried
    // again without one. Once nothing else downloads, a failure rechecks.
    void failedArchiveRechecksOnlyWhenNothingElseDownloads_data()
    {
        QTest::addColumn<bool>("otherDownloading");
        QTest::newRow("other archive downloading") << true;
        QTest::newRow("nothing else wanted") << false;
    }
    void failedArchiveRechecksOnlyWhenNothingElseDownloads()
    {
        QFETCH(bool, otherDownloading);
        writeFile(modPath_ + "/a.bin", randomBytes(1000, 7));
        const QString archiveName = "@mod.0." + DeltaPatcher::deltaHash(modPath_) + ".7z";
        // A delta of a file the mod folder does not have: xdelta3 fails.
        const QString stage = sandbox_->makeDir("stage");
        writeFile(stage + "/delta_patch/new.txt", "new");
        writeFile(stage + "/old", randomBytes(100, 9));
        writeFile(stage + "/new", randomBytes(120, 9));
        QProcess::execute("xdelta3", {"-e", "-s", stage + "/old", stage + "/new",
                                      stage + "/delta_patch/gone.bin.vcdiff"});
        QVERIFY(sevenZip(stage, {"a", patches_ + "/" + archiveName, "delta_patch"}));
        // The other mod's archive fills whole pieces ahead of this one, so
        // this one is complete while the other is missing.
        const QString other = "@other.0.ABCD.7z";
        // These are 65536 bytes, a multiple of any power-of-two piece length up to 64 KiB. With
        // such a length no piece spans both files.
        writeFile(patches_ + "/" + other, randomBytes(4 * 16 * 1024, 10));
        // The order of the list gives the other archive file index 0, the one whose priority is
        // changed below. Its file is removed only after it has been hashed.
        const auto info = makePatchesTorrent(mods_, {other, archiveName});
        QVERIFY(QFile::remove(patches_ + "/" + other));

        auto session = makeSession("127.0.0.1");
        const lt::torrent_handle handle = addTorrent(*session, info, mods_);
        if (!otherDownloading)
            handle.file_priority(lt::file_index_t(0), lt::dont_download);
        // With file 0 unwanted, the torrent has all it wants but not all its pieces, so libtorrent
        // calls it finished and not seeding.
        QVERIFY(waitForState(handle, otherDownloading ? lt::torrent_status::downloading
                                                      : lt::torrent_status::finished));
        // Checks of the torrent that have ended so far, counted from its alerts.
        std::ptrdiff_t checks = 0;
        auto countChecks = [&] {
            std::vector<lt::alert *> alerts;
            // Each call empties the session's alert queue, so the count has to be kept in a
            // variable outside the lambda. The pointers stay valid until the next call.
            session->pop_alerts(&alerts);
            checks += std::count_if(alerts.begin(), alerts.end(), [](lt::alert *alert) {
                return lt::alert_cast<lt::torrent_checked_alert>(alert) != nullptr;
            });
            return checks;
        };
        // The check of the torrent's start.
        QTRY_VERIFY_WITH_TIMEOUT(countChecks() == 1, 30000);

        DeltaPatcher patcher(patches_, handle);
        TestSupport::ThreadSignalSpy<QString, bool> spy(&patcher, &DeltaPatcher::patched);
        patcher.patchDirSync(modPath_);
        QVERIFY(spy.wait(120000));
        QCOMPARE(spy.at(0).at(1).toBool(), false);
        // The number of attempts is the same in both rows; what differs is whether the torrent is
        // rechecked between them.
        QCOMPARE(log_->count("Patching " + modPath_ + " with " + archiveName),
                 DeltaPatcher::kMaxAttempts + 1);
        if (otherDownloading) {
            // Still just the check from the torrent's start, so none of the failed attempts caused
            // another.
            QCOMPARE(countChecks(), 1);
            QCOMPARE(handle.status({}).state, lt::torrent_status::downloading);
        } else {
            // A recheck runs in the background and its alert may come after the job's result, so
            // the count is polled.
            QTRY_VERIFY_WITH_TIMEOUT(countChecks() > 1, 30000);
        }
    }

private:
    std::unique_ptr<TestSupport::Sandbox> sandbox_;
    std::unique_ptr<TestSupport::LogCapture> log_;
    // Both the mod download folder and the save path of the torrents, which is why patches_ lies
    // below it.
    QString mods_;
    QString patches_;
    QString modPath_;
};

// Provides an event loop without a GUI, so no display is needed. The moc output is included below
// because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestDeltaPatcher)
#include "tst_deltapatcher.moc"
