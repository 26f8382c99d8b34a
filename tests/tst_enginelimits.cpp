#include <algorithm>

#include <libtorrent/settings_pack.hpp>

#include <QElapsedTimer>
#include <QtTest>

#include "httpserver.h"
#include "seeder.h"
#include "torrentmaker.h"
#include "tracker.h"
#include "tst_engine_fixture.h"

namespace lt = libtorrent;

// The speed limits as the running session gets them: a stored or handed-over
// limit that is negative or whose byte count does not fit an int is no limit
// at all, never a negative or wrapped-around one; and a limit holds for peers
// on the local network too.
class TestEngineLimits : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A mirror on the LAN, here a seeder on loopback, which the library
    // exempts from rate limits unless told otherwise: 4 MiB at a limit of
    // 256 KiB/s take some 16 s, and unlimited on loopback well under one. The
    // average rate is compared with the limit, with room for the limiter's
    // first burst; a slow machine only makes the download slower.
    void downloadLimitHoldsForALocalPeer()
    {
        TestSupport::Sandbox sandbox;
        prepareEngineSettings(sandbox);
        const int limitKiB = 256;
        SettingsModel::setValue(QStringLiteral("maxDownload"), QString::number(limitKiB));
        SettingsModel::setValue(QStringLiteral("maxDownloadEnabled"), true);
        TestSupport::Tracker tracker;
        QVERIFY(tracker.isRunning());
        const QString source = sandbox.makeDir(QStringLiteral("source"));
        const qint64 size = 4 * 1024 * 1024;
        const QString mod = TestSupport::TorrentMaker::writeModFolder(
            source, QStringLiteral("@lan"), {{QStringLiteral("addons/lan.pbo"), size}}, 7);
        const QByteArray torrent =
            TestSupport::TorrentMaker::makeTorrent(mod, tracker.announceUrl(), 16384);
        tracker.allow(TestSupport::TorrentMaker::infoHashV1(torrent));
        TestSupport::HttpServer http;
        http.serve(QStringLiteral("/mods/@lan.torrent"), torrent);
        const QString key = http.url(QStringLiteral("/mods/@lan.torrent"));
        TestSupport::Seeder seeder;
        QVERIFY(seeder.seed(torrent, source));

        EngineRun run;
        QVERIFY(run.start());
        LibTorrentApi *api = run.api;
        QCOMPARE(api->sessionSettings().get_int(lt::settings_pack::download_rate_limit),
                 limitKiB * 1024);
        // Timed from the add: what comes before the first byte only makes
        // the rate lower.
        QElapsedTimer clock;
        clock.start();
        QVERIFY(api->addFolder(key, QStringLiteral("@lan")));
        QTRY_VERIFY_WITH_TIMEOUT(api->folderReady(key), 180000);
        const qint64 rate = size * 1000 / std::max<qint64>(1, clock.elapsed());
        QVERIFY2(rate <= 2 * limitKiB * 1024,
                 qPrintable(
                     QStringLiteral("%1 B/s against a limit of %2 KiB/s").arg(rate).arg(limitKiB)));
    }

    void limitsReachTheSessionInRange_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("storedBytes");
        QTest::addColumn<int>("handedOver");
        QTest::addColumn<int>("handedOverBytes");
        QTest::newRow("in range") << "50" << 50 * 1024 << 100 << 100 * 1024;
        QTest::newRow("top of the range")
            << "2097151" << 2097151 * 1024 << 2097151 << 2097151 * 1024;
        QTest::newRow("negative") << "-100" << 0 << -100 << 0;
        QTest::newRow("one above the range") << "2097152" << 0 << 2097152 << 0;
        QTest::newRow("beyond int") << "99999999999" << 0 << 2147483647 << 0;
    }
    void limitsReachTheSessionInRange()
    {
        QFETCH(QString, stored);
        QFETCH(int, storedBytes);
        QFETCH(int, handedOver);
        QFETCH(int, handedOverBytes);

        TestSupport::Sandbox sandbox;
        prepareEngineSettings(sandbox);
        SettingsModel::setValue(QStringLiteral("bindAddress"), QStringLiteral("127.0.0.1"));
        SettingsModel::setValue(QStringLiteral("maxUpload"), stored);
        SettingsModel::setValue(QStringLiteral("maxDownload"), stored);
        EngineRun run;
        QVERIFY(run.start());
        LibTorrentApi *api = run.api;
        lt::settings_pack s = api->sessionSettings();
        QCOMPARE(s.get_int(lt::settings_pack::upload_rate_limit), storedBytes);
        QCOMPARE(s.get_int(lt::settings_pack::download_rate_limit), storedBytes);

        // A limit set first makes the one under test visible when it lands.
        api->setMaxUpload(7);
        api->setMaxDownload(7);
        QTRY_COMPARE(api->sessionSettings().get_int(lt::settings_pack::download_rate_limit),
                     7 * 1024);
        api->setMaxUpload(handedOver);
        api->setMaxDownload(handedOver);
        QTRY_COMPARE(api->sessionSettings().get_int(lt::settings_pack::download_rate_limit),
                     handedOverBytes);
        QCOMPARE(api->sessionSettings().get_int(lt::settings_pack::upload_rate_limit),
                 handedOverBytes);
    }
};

QTEST_GUILESS_MAIN(TestEngineLimits)
#include "tst_enginelimits.moc"
