#pragma once

#include "ui/isettings.h"

// The settings as the settings view sees them: every operation is one call
// of the settings store's static operations. Holds no state of its own.
class SettingsUiModel : public virtual ISettings
{
public:
    SettingsUiModel() = default;

    QString arma3Path() override;
    void resetArma3Path() override;
    void setArma3Path(QString path) override;
    QString teamSpeak3Path() override;
    void resetTeamSpeak3Path() override;
    void setTeamSpeak3Path(QString path) override;
    QString steamPath() override;
    void resetSteamPath() override;
    void setSteamPath(QString path) override;
    QString modDownloadPath() override;
    void resetModDownloadPath() override;
    void setModDownloadPath(QString path) override;
    QString launchParameters() override;
    void setLaunchParameters(QString parameters) override;
    QString port() override;
    void setPort(QString port) override;
    QString maxDownload() override;
    bool maxDownloadEnabled() override;
    void setMaxDownloadEnabled(bool enabled) override;
    void setMaxDownload(QString limit) override;
    QString maxUpload() override;
    bool maxUploadEnabled() override;
    void setMaxUploadEnabled(bool enabled) override;
    void setMaxUpload(QString limit) override;
    bool deltaPatchingEnabled() override;
    void setDeltaPatchingEnabled(bool enabled) override;
    QString bugReportUrl() override;
    bool notifyWhenReady() override;
    void setNotifyWhenReady(bool enabled) override;
    QString defaultModDownloadPath() override;
    qint64 modFilesSize() override;
    QString settingsWriteError() override;
    bool modDownloadPathChosen() override;
    QString suggestedArma3Path() override;
    QString suggestedSteamPath() override;
    QStringList takeMoveLeftovers() override;

private:
    // Taken from the engine while moves still ran, told when they have ended.
    QStringList moveLeftovers_;
};
