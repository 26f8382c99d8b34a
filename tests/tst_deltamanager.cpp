// The delta manager and its downloader on a real patches torrent: which
// archives are wanted, the states a handed-over mod passes, and a download
// of only the needed archives from a seeding peer.

#include <cerrno>

#include <signal.h>
#include <sys/types.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <libtorrent/download_priority.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <QSignalSpy>
#include <QtTest>

#include "common/globals.h"
#include "common/settingsmodel.h"
#include "delta/deltadownloader.h"
#include "delta/deltamanager.h"
#include "delta/deltapatcher.h"
#include "logcapture.h"
#include "sandbox.h"
#include "tst_delta_rig.h"

using namespace DeltaRig;

namespace {
const QString kKey = QStringLiteral("http://127.0.0.1/mods/@mod.torrent");
const QString kOther = QStringLiteral("@other.0.ABCD.7z");
} // namespace

class TestDeltaManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { DeltaPatcher::setRetryIntervalForTests(50); }
    void init()
    {
        sandbox_ = std::make_unique<TestSupport::Sandbox>();
        log_ = std::make_unique<TestSupport::LogCapture>();
        mods_ = sandbox_->makeDir("mods");
        SettingsModel::setModDownloadPath(mods_);
        versions_ = makeVersions(sandbox_->root() + "/versions");
    }
    void cleanup()
    {
        mirrorMode = false;
        log_.reset();
        sandbox_.reset();
    }

    void handOverAndPatch()
    {
        const QStringList files = makeArchives(mods_);
        const auto info = makePatchesTorrent(mods_, files);
        // The other mod's archive is damaged at its end: complete only while
        // nobody wants it, and nobody has it.
        QFile other(mods_ + "/quorvel_patches/" + kOther);
        QVERIFY(other.open(QIODevice::ReadWrite));
        other.seek(other.size() - 20000);
        other.write(randomBytes(20000, 21));
        other.close();
        QVERIFY(copyTree(versions_.v0, mods_ + "/@mod"));
        writeFile(mods_ + "/quorvel_patches/stale.0.ZZZZ.7z", "old");

        auto session = makeSession("127.0.0.1");
        const lt::torrent_handle handle = addTorrent(*session, info, mods_);
        QVERIFY(waitForState(handle, lt::torrent_status::downloading));

        DeltaManager manager(handle);
        QSignalSpy spy(&manager, &DeltaManager::patched);
        QVERIFY(
            prioritiesBecome(handle, std::vector<lt::download_priority_t>(3, lt::dont_download)));

        QVERIFY(!manager.hasPatches("@nomod"));
        QVERIFY(!manager.patch("@nomod", "k0"));
        QVERIFY(log_->contains("No patches found for@nomod", "warning"));
        QVERIFY(!manager.containsKey("k0"));

        // Another mod wants the damaged archive: the torrent stays unfinished,
        // which holds no job but that mod's own.
        handle.file_priority(lt::file_index_t(2), lt::top_priority);
        QVERIFY(manager.patch("@mod", kKey));
        QVERIFY(prioritiesBecome(handle, {lt::low_priority, lt::low_priority, lt::top_priority}));
        QVERIFY(waitForState(handle, lt::torrent_status::downloading));
        QVERIFY(manager.containsKey(kKey));
        QCOMPARE(manager.modNameForKey(kKey), QStringLiteral("@mod"));
        QVERIFY(!manager.downloadingPatches(kKey));
        QVERIFY(manager.waitingForPatcher(kKey));

        QVERIFY(spy.wait(60000));
        QCOMPARE(state(handle), static_cast<int>(lt::torrent_status::downloading));
        QVERIFY(!log_->contains("Waiting for 10 s for patches torrent to finish."));
        QCOMPARE(spy.at(0).at(0).toString(), kKey);
        QCOMPARE(spy.at(0).at(1).toString(), QStringLiteral("@mod"));
        QCOMPARE(spy.at(0).at(2).toBool(), true);
        QCOMPARE(snapshot(mods_ + "/@mod"), expectedV2());

        // The last mod is done: what the torrent does not list goes.
        QVERIFY(!manager.containsKey(kKey));
        QCOMPARE(QDir(mods_ + "/quorvel_patches").entryList(QDir::Files, QDir::Name), files);
        QCOMPARE(manager.totalWantedDone(kKey), -1);
        QVERIFY(log_->contains("Key" + kKey + "not found.", "error"));
    }

    // A key given up while its job's tool is at work: the tool is killed,
    // nothing is reported for the key, its archives are no longer wanted, and
    // the mod that waited behind it is patched.
    void droppedKeyLeavesTheOthers()
    {
        const QString two = mods_ + "/@two";
        const QString fifo =
            makeBlockingPatch(two, mods_ + "/quorvel_patches", sandbox_->makeDir("stage"));
        QVERIFY(!fifo.isEmpty());
        const auto twoBefore = snapshot(two);
        QStringList files = makeArchives(mods_);
        files.append(QDir(mods_ + "/quorvel_patches").entryList({"@two.*"}, QDir::Files));
        QCOMPARE(files.size(), 4);
        QVERIFY(copyTree(versions_.v0, mods_ + "/@mod"));
        auto session = makeSession("127.0.0.1");
        const lt::torrent_handle handle =
            addTorrent(*session, makePatchesTorrent(mods_, files), mods_);
        QVERIFY(waitForState(handle, lt::torrent_status::seeding));

        DeltaManager manager(handle);
        QSignalSpy spy(&manager, &DeltaManager::patched);
        const QString twoKey = QStringLiteral("http://127.0.0.1/mods/@two.torrent");
        QVERIFY(manager.patch("@two", twoKey));
        qint64 pid = 0;
        QTRY_VERIFY_WITH_TIMEOUT((pid = xdelta3Reading(fifo)) > 0, 60000);
        QVERIFY(manager.patchingMod(twoKey));
        QVERIFY(!manager.extractingPatch(twoKey));
        QVERIFY(!manager.waitingForPatcher(twoKey));
        QVERIFY(manager.totalWanted(twoKey) > 0);
        QVERIFY(manager.totalWantedDone(twoKey) < manager.totalWanted(twoKey));

        // Its archives are complete, and it waits for the patcher.
        QVERIFY(manager.patch("@mod", kKey));
        QVERIFY(manager.waitingForPatcher(kKey));
        QVERIFY(!manager.patchingMod(kKey));

        QVERIFY(manager.dropKey(twoKey.toUpper()));
        QVERIFY(!manager.containsKey(twoKey));
        QVERIFY(!manager.patchingMod(twoKey));
        QVERIFY(!manager.dropKey(twoKey));
        QVERIFY(prioritiesBecome(
            handle, {lt::low_priority, lt::low_priority, lt::dont_download, lt::dont_download}));

        QVERIFY(spy.wait(60000));
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), kKey);
        QCOMPARE(spy.at(0).at(2).toBool(), true);
        QCOMPARE(snapshot(mods_ + "/@mod"), expectedV2());
        const bool gone = ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
        if (!gone)
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        QVERIFY(gone);
        QCOMPARE(snapshot(two), twoBefore);
    }

    void mirrorKeepsEveryArchive()
    {
        mirrorMode = true;
        const QStringList files = makeArchives(mods_);
        auto session = makeSession("127.0.0.1");
        const lt::torrent_handle handle =
            addTorrent(*session, makePatchesTorrent(mods_, files), mods_);
        QVERIFY(waitForState(handle, lt::torrent_status::seeding));
        DeltaManager manager(handle);
        // Nothing is changed, so nothing is pending either.
        QCOMPARE(handle.get_file_priorities(),
                 std::vector<lt::download_priority_t>(3, lt::default_priority));
        QCOMPARE(manager.downloader()->filePaths(),
                 (QStringList{"quorvel_patches/" + files.at(0), "quorvel_patches/" + files.at(1),
                              "quorvel_patches/" + kOther}));
    }

    // A second session on its own loopback address seeds the whole patches
    // folder; the manager downloads only the chain of the mod and patches it.
    void downloadsOnlyTheChain()
    {
        // Inside the mod download folder, where the program may clean up.
        const QString seedDir = sandbox_->makeDir("mods/seed");
        const QStringList files = makeArchives(seedDir);
        const auto info = makePatchesTorrent(seedDir, files);
        auto seeder = makeSession("127.0.0.2");
        const lt::torrent_handle seeding = addTorrent(*seeder, info, seedDir);
        QVERIFY(waitForState(seeding, lt::torrent_status::seeding));
        const int seederPort = listenPort(*seeder);
        QVERIFY(seederPort > 0);

        QVERIFY(copyTree(versions_.v0, mods_ + "/@mod"));
        auto session = makeSession("127.0.0.1");
        const lt::torrent_handle handle = addTorrent(*session, info, mods_);
        QVERIFY(waitForState(handle, lt::torrent_status::downloading));

        DeltaManager manager(handle);
        QSignalSpy spy(&manager, &DeltaManager::patched);
        QVERIFY(manager.patch("@mod", kKey));
        QVERIFY(manager.downloadingPatches(kKey));
        handle.connect_peer(lt::tcp::endpoint(boost::asio::ip::make_address("127.0.0.2"),
                                              static_cast<unsigned short>(seederPort)));

        QVERIFY(spy.wait(120000));
        QCOMPARE(spy.at(0).at(2).toBool(), true);
        QCOMPARE(snapshot(mods_ + "/@mod"), expectedV2());

        const std::vector<std::int64_t> progress =
            handle.file_progress(lt::torrent_handle::piece_granularity);
        QCOMPARE(progress.at(0), info->files().file_size(lt::file_index_t(0)));
        QCOMPARE(progress.at(1), info->files().file_size(lt::file_index_t(1)));
        // At most the piece it shares with the last archive of the chain.
        QVERIFY(progress.at(2) <= info->piece_length());
        QVERIFY(!QFileInfo::exists(mods_ + "/quorvel_patches/" + kOther));
    }

private:
    // File priorities reach the handle's answer once the disk thread has
    // taken them.
    static bool prioritiesBecome(const lt::torrent_handle &handle,
                                 const std::vector<lt::download_priority_t> &expected)
    {
        return QTest::qWaitFor([&] { return handle.get_file_priorities() == expected; }, 10000);
    }

    // The two archives of "@mod" and one large archive of another mod,
    // in the patches folder below parent; returns their names.
    QStringList makeArchives(const QString &parent)
    {
        const QString patches = parent + "/quorvel_patches";
        QDir().mkpath(patches);
        DeltaPatcher generator(patches, lt::torrent_handle());
        if (!generator.delta(versions_.v0, versions_.v1) ||
            !generator.delta(versions_.v1, versions_.v2))
            return {};
        writeFile(patches + "/" + kOther, randomBytes(300000, 20));
        QStringList names = QDir(patches).entryList({"@mod.*"}, QDir::Files, QDir::Name);
        names.append(kOther);
        return names;
    }

    QMap<QString, QByteArray> expectedV2() const
    {
        QMap<QString, QByteArray> expected = snapshot(versions_.v2);
        expected["same.txt"] = "hello";
        return expected;
    }

    std::unique_ptr<TestSupport::Sandbox> sandbox_;
    std::unique_ptr<TestSupport::LogCapture> log_;
    QString mods_;
    ModVersions versions_;
};

QTEST_GUILESS_MAIN(TestDeltaManager)
#include "tst_deltamanager.moc"
