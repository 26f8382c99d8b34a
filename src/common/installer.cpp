#include "common/installer.h"

#include <QDir>

#include "common/fileutils.h"
#include "common/globals.h"
#include "common/log.h"
#include "common/settingsmodel.h"
#include "platform/platform.h"

void Installer::install(const QDir &source, const QDir &destination)
{
    if (!source.exists()) {
        LOG << "Nothing to install from " << source.path();
        return;
    }
    if (!destination.exists()) {
        LOG_WARNING << "Destination directory: " << destination.path() << " does not exist.";
        return;
    }
    LOG << "Installing " << source.path() << " to " << destination.path();
    FileUtils::copy(source.path(), destination.path());
}

void Installer::installAddons(const QString &modName)
{
    if (!addonInstallEnabled) {
        LOG << "Add-ons of " << modName << " are not installed in this run";
        return;
    }
    // Add-on folders are found ignoring letter case, as the mod folder is: a
    // mod made on Windows may ship "Userconfig" or "TeamSpeak 3 Client".
    const QString modDir =
        Platform::modFolder(QDir::fromNativeSeparators(SettingsModel::modDownloadPath()), modName);
    const QDir teamSpeakSource(Platform::subFolder(modDir, QStringLiteral("teamspeak 3 client")));

    install(teamSpeakSource, QDir(QDir::fromNativeSeparators(SettingsModel::teamSpeak3Path())));
    install(teamSpeakSource,
            QDir(QDir::fromNativeSeparators(PathFinder::findTeamSpeak3ConfigPath())));

    // A game folder that already has a "UserConfig" keeps using it; a second
    // folder differing only in case would leave the game to pick one.
    const QString arma3Dir = QDir::fromNativeSeparators(SettingsModel::arma3Path());
    const QString userconfig = Platform::subFolder(arma3Dir, QStringLiteral("userconfig"));
    if (!QDir(userconfig).exists())
        QDir(arma3Dir).mkdir(QStringLiteral("userconfig"));

    install(QDir(Platform::subFolder(modDir, QStringLiteral("userconfig"))), QDir(userconfig));
    install(QDir(Platform::subFolder(modDir, QStringLiteral("store/userconfig"))),
            QDir(userconfig));
}
