#include "ui/settingsuimodel.h"

#include "common/pathfinder.h"
#include "common/settingsmodel.h"

QString SettingsUiModel::arma3Path()
{
    return SettingsModel::arma3Path();
}
void SettingsUiModel::resetArma3Path()
{
    SettingsModel::resetArma3Path();
}
void SettingsUiModel::setArma3Path(QString path)
{
    SettingsModel::setArma3Path(path);
}

QString SettingsUiModel::teamSpeak3Path()
{
    return SettingsModel::teamSpeak3Path();
}
void SettingsUiModel::resetTeamSpeak3Path()
{
    SettingsModel::resetTeamSpeak3Path();
}
void SettingsUiModel::setTeamSpeak3Path(QString path)
{
    SettingsModel::setTeamSpeak3Path(path);
}

QString SettingsUiModel::steamPath()
{
    return SettingsModel::steamPath();
}
void SettingsUiModel::resetSteamPath()
{
    SettingsModel::resetSteamPath();
}
void SettingsUiModel::setSteamPath(QString path)
{
    SettingsModel::setSteamPath(path);
}

QString SettingsUiModel::modDownloadPath()
{
    return SettingsModel::modDownloadPath();
}

// A reset goes through the same path-change handling as a folder the user
// chose, so the mods follow the new download folder.
void SettingsUiModel::resetModDownloadPath()
{
    SettingsModel::setModDownloadPath(PathFinder::findArma3Path());
}

void SettingsUiModel::setModDownloadPath(QString path)
{
    SettingsModel::setModDownloadPath(path);
}

QString SettingsUiModel::launchParameters()
{
    return SettingsModel::launchParameters();
}
void SettingsUiModel::setLaunchParameters(QString parameters)
{
    SettingsModel::setLaunchParameters(parameters);
}

QString SettingsUiModel::port()
{
    return SettingsModel::port();
}
void SettingsUiModel::setPort(QString port)
{
    SettingsModel::setPort(port);
}

QString SettingsUiModel::maxDownload()
{
    return SettingsModel::maxDownload();
}
bool SettingsUiModel::maxDownloadEnabled()
{
    return SettingsModel::maxDownloadEnabled();
}
void SettingsUiModel::setMaxDownloadEnabled(bool enabled)
{
    SettingsModel::setMaxDownloadEnabled(enabled);
}
void SettingsUiModel::setMaxDownload(QString limit)
{
    SettingsModel::setMaxDownload(limit);
}

QString SettingsUiModel::maxUpload()
{
    return SettingsModel::maxUpload();
}
bool SettingsUiModel::maxUploadEnabled()
{
    return SettingsModel::maxUploadEnabled();
}
void SettingsUiModel::setMaxUploadEnabled(bool enabled)
{
    SettingsModel::setMaxUploadEnabled(enabled);
}
void SettingsUiModel::setMaxUpload(QString limit)
{
    SettingsModel::setMaxUpload(limit);
}

bool SettingsUiModel::deltaPatchingEnabled()
{
    return SettingsModel::deltaPatchingEnabled();
}
void SettingsUiModel::setDeltaPatchingEnabled(bool enabled)
{
    SettingsModel::setDeltaPatchingEnabled(enabled);
}

QString SettingsUiModel::bugReportUrl()
{
    return SettingsModel::bugReportUrl();
}
