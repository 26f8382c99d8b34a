#include <libtorrent/settings_pack.hpp>

#include <QtTest>

#include "tst_engine_fixture.h"

namespace lt = libtorrent;

// The speed limits as the running session gets them: a stored or handed-over
// limit that is negative or whose byte count does not fit an int is no limit
// at all, never a negative or wrapped-around one.
class TestEngineLimits : public QObject
{
    Q_OBJECT

private Q_SLOTS:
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
