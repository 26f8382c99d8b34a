#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// The settings as the settings view edits them.
class ISettings
{
public:
    virtual ~ISettings() = default;

    virtual QString arma3Path() = 0;
    virtual void resetArma3Path() = 0;
    virtual void setArma3Path(QString path) = 0;
    virtual QString teamSpeak3Path() = 0;
    virtual void resetTeamSpeak3Path() = 0;
    virtual void setTeamSpeak3Path(QString path) = 0;
    virtual QString steamPath() = 0;
    virtual void resetSteamPath() = 0;
    virtual void setSteamPath(QString path) = 0;
    virtual QString modDownloadPath() = 0;
    virtual void resetModDownloadPath() = 0;
    virtual void setModDownloadPath(QString path) = 0;
    virtual QString launchParameters() = 0;
    virtual void setLaunchParameters(QString parameters) = 0;
    virtual QString port() = 0;
    virtual void setPort(QString port) = 0;
    virtual QString maxDownload() = 0;
    virtual bool maxDownloadEnabled() = 0;
    virtual void setMaxDownloadEnabled(bool enabled) = 0;
    virtual void setMaxDownload(QString limit) = 0;
    virtual QString maxUpload() = 0;
    virtual bool maxUploadEnabled() = 0;
    virtual void setMaxUploadEnabled(bool enabled) = 0;
    virtual void setMaxUpload(QString limit) = 0;
    virtual bool deltaPatchingEnabled() = 0;
    virtual void setDeltaPatchingEnabled(bool enabled) = 0;
    // The address of the bug-report web form.
    virtual QString bugReportUrl() = 0;
    // Whether a repository that becomes ready is announced on the desktop.
    virtual bool notifyWhenReady() = 0;
    virtual void setNotifyWhenReady(bool enabled) = 0;
    // The folder "Reset Default" gives the mod download path.
    virtual QString defaultModDownloadPath() = 0;
    // Bytes the mods' folders take up in the mod download folder: what a
    // change of that folder moves.
    virtual qint64 modFilesSize() = 0;
    // Why settings could not be saved; empty while every write succeeded.
    virtual QString settingsWriteError() = 0;
    // Whether a mod download folder has been stored (the first start's
    // questions are asked until one is).
    virtual bool modDownloadPathChosen() = 0;
    // The game and Steam folders as stored or found on this machine; empty
    // when neither (never the program's own folder, which only stands in
    // for a folder not found).
    virtual QString suggestedArma3Path() = 0;
    virtual QString suggestedSteamPath() = 0;
    // Once no mod is moving to a new mod download folder any more: the files
    // the moves left in the old folders (the player's own, which belong to
    // no mod), each told once; empty otherwise.
    virtual QStringList takeMoveLeftovers() = 0;
};
