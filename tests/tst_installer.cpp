/*
 * Installs add-ons from mods in a sandbox and checks which files arrive in the TeamSpeak,
 * TeamSpeak user and Arma 3 folders. init() creates all these folders empty. A test then writes a
 * mod below "mods", calls Installer::installAddons() with the mod's name and reads the
 * destinations and the log. Two tests first delete a destination to see what the installer does
 * without it.
 */
#include <memory>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include "common/installer.h"
#include "common/settingsmodel.h"
#include "logcapture.h"
#include "sandbox.h"

namespace {

// The marker keeps a file that was not installed apart from one installed empty, and it shows up
// in the failure message.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

} // namespace

class TestInstaller : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void modWithoutAddonsChangesNothing();
    void installsEveryAddon();
    void addonFoldersIgnoreLetterCase_data();
    void addonFoldersIgnoreLetterCase();
    void missingDestinationIsSkipped();
    void teamSpeakUserFolderFallsBackToOwnDataFolder();

private:
    QString path(const QString &relative) const { return sandbox_->root() + '/' + relative; }
    std::unique_ptr<TestSupport::Sandbox> sandbox_;
};

// Runs before each test and data row. The settings take the paths that makeDir() returns, so each
// configured folder really exists.
void TestInstaller::init()
{
    sandbox_ = std::make_unique<TestSupport::Sandbox>();
    SettingsModel::setTeamSpeak3Path(sandbox_->makeDir(QStringLiteral("ts3")));
    SettingsModel::setArma3Path(sandbox_->makeDir(QStringLiteral("arma3")));
    SettingsModel::setValue(QStringLiteral("modDownloadPath"),
                            sandbox_->makeDir(QStringLiteral("mods")));
    // The usual TeamSpeak user folder. While it exists the installer uses it;
    // teamSpeakUserFolderFallsBackToOwnDataFolder() deletes it to reach the alternatives.
    sandbox_->makeDir(QStringLiteral("home/.ts3client"));
}

void TestInstaller::cleanup()
{
    sandbox_.reset();
}

void TestInstaller::modWithoutAddonsChangesNothing()
{
    sandbox_->writeFile(QStringLiteral("mods/@plain/addons/a.pbo"), "a");
    TestSupport::LogCapture log;
    Installer::installAddons(QStringLiteral("@plain"));
    // The four lines match the four installs seen in installsEveryAddon(): the TeamSpeak files to
    // two destinations, "userconfig" and "store/userconfig".
    QCOMPARE(log.count(QStringLiteral("Nothing to install from ")), 4);
    QVERIFY(!log.contains(QStringLiteral("Installing ")));
    // Both folders were made empty by init(), so any entry would have come from the installer.
    QVERIFY(QDir(path(QStringLiteral("ts3"))).isEmpty());
    QVERIFY(QDir(path(QStringLiteral("home/.ts3client"))).isEmpty());
}

void TestInstaller::installsEveryAddon()
{
    // The torrent's folder is spelled differently from the mod's name.
    sandbox_->writeFile(QStringLiteral("mods/@CBA_A3/teamspeak 3 client/plugins/radio.so"),
                        "plugin");
    // settings.hpp is shipped twice, here and below "store", while only_mod.hpp is shipped once.
    // Together they show which copy wins and that the two folders are merged.
    sandbox_->writeFile(QStringLiteral("mods/@CBA_A3/userconfig/cba/settings.hpp"), "mod");
    sandbox_->writeFile(QStringLiteral("mods/@CBA_A3/userconfig/cba/only_mod.hpp"), "only");
    sandbox_->writeFile(QStringLiteral("mods/@CBA_A3/store/userconfig/cba/settings.hpp"), "store");
    // A file that was there before and does not belong to the mod; installing must not clear the
    // destination.
    const QString kept = sandbox_->writeFile(QStringLiteral("ts3/plugins/other.so"), "other");
    // A precondition: the installer has to create "arma3/userconfig" itself in this test.
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("arma3/userconfig"))));

    TestSupport::LogCapture log;
    Installer::installAddons(QStringLiteral("@cba_a3"));

    QCOMPARE(contentOf(path(QStringLiteral("ts3/plugins/radio.so"))), QByteArray("plugin"));
    QCOMPARE(contentOf(kept), QByteArray("other"));
    QCOMPARE(contentOf(path(QStringLiteral("home/.ts3client/plugins/radio.so"))),
             QByteArray("plugin"));
    // The copy from "store/userconfig" must win over the one from "userconfig".
    QCOMPARE(contentOf(path(QStringLiteral("arma3/userconfig/cba/settings.hpp"))),
             QByteArray("store"));
    QCOMPARE(contentOf(path(QStringLiteral("arma3/userconfig/cba/only_mod.hpp"))),
             QByteArray("only"));
    // The log is expected to name the folder as spelled on disk, "@CBA_A3", not as passed in.
    QVERIFY(log.contains(QStringLiteral("Installing ") +
                         path(QStringLiteral("mods/@CBA_A3/userconfig")) + QStringLiteral(" to ") +
                         path(QStringLiteral("arma3/userconfig"))));
}

// Each row ships one file under an unusual spelling and names the place where it must arrive.
void TestInstaller::addonFoldersIgnoreLetterCase_data()
{
    QTest::addColumn<QString>("shipped");    // below the mod folder
    QTest::addColumn<QString>("gameFolder"); // a "userconfig" the game folder already has
    QTest::addColumn<QString>("installed");  // below the sandbox
    QTest::newRow("TeamSpeak plug-in") << "TeamSpeak 3 Client/plugins/radio.so"
                                       << ""
                                       << "ts3/plugins/radio.so";
    QTest::newRow("userconfig") << "Userconfig/cba/settings.hpp"
                                << ""
                                << "arma3/userconfig/cba/settings.hpp";
    QTest::newRow("store userconfig") << "Store/UserConfig/cba/settings.hpp"
                                      << ""
                                      << "arma3/userconfig/cba/settings.hpp";
    // The game folder already has "UserConfig", so that spelling has to be reused. A new
    // "userconfig" beside it would be a second folder on a file system that respects letter case.
    QTest::newRow("game folder's own spelling") << "UserConfig/cba/settings.hpp"
                                                << "UserConfig"
                                                << "arma3/UserConfig/cba/settings.hpp";
}

void TestInstaller::addonFoldersIgnoreLetterCase()
{
    QFETCH(QString, shipped);
    QFETCH(QString, gameFolder);
    QFETCH(QString, installed);
    sandbox_->writeFile(QStringLiteral("mods/@CBA_A3/") + shipped, "addon");
    if (!gameFolder.isEmpty())
        sandbox_->makeDir(QStringLiteral("arma3/") + gameFolder);

    Installer::installAddons(QStringLiteral("@cba_a3"));
    // The count after this check applies to every row, including the TeamSpeak one: a single
    // folder is expected in "arma3" even though that mod ships no userconfig.
    QCOMPARE(contentOf(path(installed)), QByteArray("addon"));
    // Exactly one userconfig folder in the game folder.
    QCOMPARE(
        QDir(path(QStringLiteral("arma3"))).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
}

void TestInstaller::missingDestinationIsSkipped()
{
    sandbox_->writeFile(QStringLiteral("mods/@radio/teamspeak 3 client/plugins/radio.so"),
                        "plugin");
    // The setting still points to the folder after it is gone.
    QDir(path(QStringLiteral("ts3"))).removeRecursively();

    TestSupport::LogCapture log;
    Installer::installAddons(QStringLiteral("@radio"));
    QVERIFY(log.contains(QStringLiteral("Destination directory: ") + path(QStringLiteral("ts3")) +
                             QStringLiteral(" does not exist."),
                         QStringLiteral("warning")));
    // A missing destination is reported and left missing; the installer must not create it.
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("ts3"))));
    // The other destination is still served.
    QCOMPARE(contentOf(path(QStringLiteral("home/.ts3client/plugins/radio.so"))),
             QByteArray("plugin"));
}

void TestInstaller::teamSpeakUserFolderFallsBackToOwnDataFolder()
{
    sandbox_->writeFile(QStringLiteral("mods/@radio/teamspeak 3 client/plugins/radio.so"),
                        "plugin");
    QDir(path(QStringLiteral("home/.ts3client"))).removeRecursively();
    // The last choice for the user folder. It does not exist either, so the warning that names it
    // shows which folder was picked.
    const QString ownData = path(QStringLiteral("home/.local/share/Quorvel/Quorvel"));

    TestSupport::LogCapture log;
    Installer::installAddons(QStringLiteral("@radio"));
    QVERIFY(log.contains(QStringLiteral("Destination directory: ") + ownData +
                             QStringLiteral(" does not exist."),
                         QStringLiteral("warning")));

    // The roaming folder's TS3Client beside this program's own folder wins when it exists.
    const QString client = sandbox_->makeDir(QStringLiteral("home/.local/share/TS3Client"));
    // The same call now finds TS3Client, so the folder has to be looked up on every install and
    // not remembered from the first one. Creating it any earlier would spoil the warning check
    // above.
    Installer::installAddons(QStringLiteral("@radio"));
    QCOMPARE(contentOf(client + QStringLiteral("/plugins/radio.so")), QByteArray("plugin"));
}

QTEST_GUILESS_MAIN(TestInstaller)
#include "tst_installer.moc"
