// The content hash of a mod folder and the choice of the patch chain.

#include <libtorrent/torrent_handle.hpp>

#include "threadsignalspy.h"
#include <QtTest>

#include "common/settingsmodel.h"
#include "delta/deltapatcher.h"
#include "logcapture.h"
#include "sandbox.h"
#include "tst_delta_rig.h"

using namespace DeltaRig;

// Checks how a folder's file sizes become a four-digit base-36 hash, and how that hash selects a
// run of patch archives named mod.version.hash.7z. The table tests call the static functions of
// DeltaPatcher directly; the last two tests send a whole job through a patcher and wait for its
// patched signal. Every test builds its folders in the sandbox that init() makes anew, and the job
// tests also read the captured log. The archives here are names or one-byte dummies, so nothing
// can be unpacked: only the choice of the chain is under test.
class TestDeltaHash : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs before each data row too, so no row sees the folders or log records of an earlier one.
    void init()
    {
        sandbox_ = std::make_unique<TestSupport::Sandbox>();
        log_ = std::make_unique<TestSupport::LogCapture>();
    }
    void cleanup()
    {
        // Torn down in the reverse order of init(). A patcher is a local of its test and is
        // already gone by now.
        log_.reset();
        sandbox_.reset();
    }

    void hash_data()
    {
        QTest::addColumn<QList<qint64>>("sizes");
        QTest::addColumn<QString>("hash");
        QTest::newRow("empty folder") << QList<qint64>{} << "0000";
        QTest::newRow("35 bytes") << QList<qint64>{35} << "000Z";
        QTest::newRow("36 bytes") << QList<qint64>{36} << "0010";
        // The sizes add up to 1 679 615, and the hash is the total modulo that number, not modulo
        // 36^4. This folder therefore hashes like an empty one, and one byte more gives 0001.
        QTest::newRow("36^4 - 1 bytes in three files")
            << QList<qint64>{1000000, 600000, 79615} << "0000";
        QTest::newRow("36^4 bytes") << QList<qint64>{1679616} << "0001";
        // 1 679 614 is the largest remainder, so ZZZZ is never expected for a folder.
        QTest::newRow("largest hash") << QList<qint64>{1679614} << "ZZZY";
    }
    void hash()
    {
        QFETCH(QList<qint64>, sizes);
        QFETCH(QString, hash);
        const QString folder = sandbox_->makeDir("mod");
        // Both %1 take the same i, giving d0/f0, d1/f1 and so on: sizes must be summed across
        // subfolders.
        for (int i = 0; i < sizes.size(); ++i)
            writeFile(folder + QStringLiteral("/d%1/f%1").arg(i), bytes(sizes.at(i), 'x'));
        QCOMPARE(DeltaPatcher::deltaHash(folder), hash);
    }

    void hashIgnoresHiddenAndMissing()
    {
        const QString folder = sandbox_->makeDir("mod");
        writeFile(folder + "/visible", bytes(35, 'x'));
        writeFile(folder + "/.hidden", bytes(7, 'x'));
        writeFile(folder + "/.git/objects", bytes(9, 'x'));
        // Only the 35 visible bytes count. With the 7 and 9 hidden ones the total would be 51, or
        // 001F.
        QCOMPARE(DeltaPatcher::deltaHash(folder), QStringLiteral("000Z"));
        QCOMPARE(DeltaPatcher::deltaHash(sandbox_->root() + "/missing"), QStringLiteral("0000"));
    }

    void chain_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<qint64>("folderSize");
        QTest::addColumn<QStringList>("chain");

        // 15 598 bytes hash to "BBBB" (11 * 36^3 + 11 * 36^2 + 11 * 36 + 11).
        const qint64 bbbb = 11 * 46656 + 11 * 1296 + 11 * 36 + 11;
        // The folder holds 513 216 + 14 256 + 396 + 11 = 527 879 bytes. The chain starts at the
        // archive whose hash equals the folder's, so version 0 is left out.
        QTest::newRow("from the middle") << QStringList{"m.0.AAAA.7z", "m.1.BBBB.7z", "m.2.CCCC.7z"}
                                         << bbbb << QStringList{"m.1.BBBB.7z", "m.2.CCCC.7z"};
        QTest::newRow("paths in the torrent")
            << QStringList{"quorvel_patches/m.0.AAAA.7z", "quorvel_patches/m.1.BBBB.7z",
                           "quorvel_patches/m.2.CCCC.7z"}
            << bbbb << QStringList{"quorvel_patches/m.1.BBBB.7z", "quorvel_patches/m.2.CCCC.7z"};

        // Versions 10 and 11 must follow 9, where sorting as text would put them before 2. Version
        // 11 repeats the hash of version 1 (H1XX), which must not disturb a chain that starts at
        // 000Z.
        QStringList twelve;
        QStringList shuffled;
        for (int version = 0; version < 12; ++version)
            twelve.append(QStringLiteral("m.%1.%2.7z")
                              .arg(version)
                              .arg(version == 0 ? QStringLiteral("000Z")
                                                : QStringLiteral("H%1XX").arg(version % 10)));
        // Reversed input shows that the order of the result does not come from the order of the
        // list.
        shuffled = twelve;
        std::reverse(shuffled.begin(), shuffled.end());
        QTest::newRow("versions 0 to 11") << shuffled << qint64(35) << twelve;

        QTest::newRow("other mods with the name as a prefix are not this mod's")
            << QStringList{"m.0.000Z.7z", "m.1.AAAA.7z", "mx.2.BBBB.7z", "am.2.CCCC.7z"}
            << qint64(35) << QStringList{"m.0.000Z.7z", "m.1.AAAA.7z"};
        // No archive carries the folder's hash 000Z, so there is no starting point and the chain
        // is empty.
        QTest::newRow("newest version already")
            << QStringList{"m.0.AAAA.7z", "m.1.BBBB.7z"} << qint64(35) << QStringList{};
        QTest::newRow("no archive of the mod")
            << QStringList{"x.0.000Z.7z"} << qint64(35) << QStringList{};
        // Version 0 matches the folder, yet without version 1 the result is empty, not the part
        // before the gap.
        QTest::newRow("gap in the versions")
            << QStringList{"m.0.000Z.7z", "m.2.BBBB.7z"} << qint64(35) << QStringList{};
    }
    void chain()
    {
        QFETCH(QStringList, files);
        QFETCH(qint64, folderSize);
        QFETCH(QStringList, chain);
        // The folder's own name, m, selects the mod's archives.
        const QString folder = sandbox_->makeDir("m");
        writeFile(folder + "/data", bytes(folderSize, 'x'));
        QCOMPARE(DeltaPatcher::filterPatches(folder, files), chain);
    }

    // Two archives of one version: the chain is refused, and a patch job
    // for the folder fails at once with the patcher idle again.
    void duplicateVersion()
    {
        const QString mods = sandbox_->makeDir("mods");
        SettingsModel::setModDownloadPath(mods);
        const QString folder = mods + "/m";
        writeFile(folder + "/data", bytes(35, 'x'));
        const QString patches = mods + "/quorvel_patches";
        for (const char *name : {"m.0.000Z.7z", "m.1.AAAA.7z", "m.2.BBBB.7z", "m.2.CCCC.7z"})
            writeFile(patches + "/" + name, "x");
        const QStringList files = QDir(patches).entryList(QDir::Files);
        QVERIFY(DeltaPatcher::filterPatches(folder, files).isEmpty());
        QVERIFY(log_->contains("Incorrect number (2) of suitable patches. Aborting...2", "error"));

        DeltaPatcher patcher(patches, lt::torrent_handle());
        TestSupport::ThreadSignalSpy<QString, bool> spy(&patcher, &DeltaPatcher::patched);
        // The queued call returns before the job has run, hence the timed wait below. The slot is
        // looked up by name at run time, so renaming it would not break the build.
        QMetaObject::invokeMethod(&patcher, "patchDirSync", Qt::QueuedConnection,
                                  Q_ARG(QString, folder));
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 10000);
        QCOMPARE(spy.at(0).at(0).toString(), folder);
        QCOMPARE(spy.at(0).at(1).toBool(), false);
        QVERIFY(!patcher.isPatchingMod("m"));
        QVERIFY(log_->contains("no patches found form", "error"));
    }

    void noArchiveForPresentHash()
    {
        const QString mods = sandbox_->makeDir("mods");
        SettingsModel::setModDownloadPath(mods);
        const QString folder = mods + "/m";
        // 36 bytes hash to 0010, while the only archive starts from 000Z.
        writeFile(folder + "/data", bytes(36, 'x'));
        const QString patches = mods + "/quorvel_patches";
        writeFile(patches + "/m.0.000Z.7z", "x");

        DeltaPatcher patcher(patches, lt::torrent_handle());
        TestSupport::ThreadSignalSpy<QString, bool> spy(&patcher, &DeltaPatcher::patched);
        QMetaObject::invokeMethod(&patcher, "patchDirSync", Qt::QueuedConnection,
                                  Q_ARG(QString, folder));
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 10000);
        QCOMPARE(spy.at(0).at(1).toBool(), false);
        QVERIFY(patcher.currentMod().isEmpty());
        QCOMPARE(patcher.bytesPatched(), 0);
        // Severity, text and the hash at the end must all match within one and the same record.
        const auto records = log_->records();
        const bool found = std::any_of(records.cbegin(), records.cend(), [](const auto &r) {
            return r.severity == "error" && r.message.contains("no patches found form") &&
                   r.message.endsWith("hash =0010");
        });
        QVERIFY(found);
    }

private:
    std::unique_ptr<TestSupport::Sandbox> sandbox_;
    std::unique_ptr<TestSupport::LogCapture> log_;
};

// Supplies an event loop without a display, which the queued calls and timed waits need.
QTEST_GUILESS_MAIN(TestDeltaHash)
#include "tst_deltahash.moc"
