/*
 * Passes the settings view's reads and writes on to the static operations of SettingsModel,
 * without checking or changing the values on the way. A few operations do more: the suggested
 * folders weigh a stored path against one found by PathFinder, and the size of the mod files is
 * added up from the mods of the model. The leftovers of moves come from the engine through
 * globalSync; they gather in moveLeftovers_ over several calls and are handed out once, when no
 * folder is moving files.
 */
#include "ui/settingsuimodel.h"

#include <QDir>
#include <QFileInfo>

#include "common/fileutils.h"
#include "common/globals.h"
#include "common/pathfinder.h"
#include "common/settingsmodel.h"
#include "engine/isync.h"
#include "model/mod.h"
#include "platform/platform.h"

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

bool SettingsUiModel::notifyWhenReady()
{
    return SettingsModel::notifyWhenReady();
}
void SettingsUiModel::setNotifyWhenReady(bool enabled)
{
    SettingsModel::setNotifyWhenReady(enabled);
}

// The folder that resetModDownloadPath() sets, but written with the platform's own separators.
// Asking for it changes no setting.
QString SettingsUiModel::defaultModDownloadPath()
{
    return QDir::toNativeSeparators(PathFinder::findArma3Path());
}

// Each mod's folder is counted once, however many repositories list it; the
// names are fixed when a mod is made, so reading them here is safe.
qint64 SettingsUiModel::modFilesSize()
{
    const QString downloadDir = QDir::fromNativeSeparators(SettingsModel::modDownloadPath());
    QSet<QString> folders;
    const QList<QObject *> mods = Quorvel::modsOfModel();
    for (QObject *object : mods) {
        // Objects of the model that are not a Mod are passed over.
        if (auto *mod = qobject_cast<Mod *>(object)) {
            const QString folder = Platform::modFolder(downloadDir, mod->name());
            // A mod whose folder does not exist on disk adds nothing to the sum.
            if (QFileInfo(folder).isDir())
                folders.insert(QDir::cleanPath(folder));
        }
    }
    qint64 bytes = 0;
    for (const QString &folder : qAsConst(folders))
        bytes += FileUtils::dirSize(folder);
    return bytes;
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

QString SettingsUiModel::settingsWriteError()
{
    return SettingsModel::writeError();
}

bool SettingsUiModel::modDownloadPathChosen()
{
    // Reads the stored entry itself instead of calling modDownloadPath(), so the answer depends
    // only on whether that entry holds text.
    return !SettingsModel::value(QStringLiteral("modDownloadPath")).toString().isEmpty();
}

namespace {

// A stored folder, else one found on this machine; the program folder, which
// stands in for one not found, is none.
QString storedOrFound(const QString &key, const QString &found)
{
    // Both sides of the comparison below get forward slashes and lose trailing or doubled ones;
    // otherwise "/opt/app/" would not be recognised as the program folder "/opt/app".
    const QString programDir = QDir::cleanPath(QDir::fromNativeSeparators(Quorvel::programDir()));
    // The order decides: the stored folder wins over the found one. With the program folder stored
    // and "/games/arma3" found, the first is passed over and the second returned; if neither
    // qualifies, the result is an empty string.
    for (const QString &candidate : {SettingsModel::value(key).toString(), found}) {
        const QString folder = QDir::cleanPath(QDir::fromNativeSeparators(candidate));
        if (!candidate.isEmpty() && folder != programDir)
            return QDir::toNativeSeparators(folder);
    }
    return QString();
}

} // namespace

QString SettingsUiModel::suggestedArma3Path()
{
    return storedOrFound(QStringLiteral("arma3Dir"), PathFinder::findArma3Path());
}

QString SettingsUiModel::suggestedSteamPath()
{
    return storedOrFound(QStringLiteral("steamPath"), PathFinder::findSteamPath());
}

// Told in one message when every move has ended. Asked every second, it
// looks at the moves only once there is something to tell.
QStringList SettingsUiModel::takeMoveLeftovers()
{
    if (!globalSync)
        return QStringList();
    // Appended, not assigned: entries taken in an earlier call may still be waiting here for a
    // move to end.
    moveLeftovers_ += globalSync->takeMoveLeftovers();
    if (moveLeftovers_.isEmpty())
        return QStringList();
    const QStringList keys = globalSync->folderKeys();
    for (const QString &key : keys) {
        // One folder that is still moving files holds back the whole list, which stays in
        // moveLeftovers_ for a later call.
        if (globalSync->folderMovingFiles(key))
            return QStringList();
    }
    QStringList taken;
    // The swap hands the list over and empties the member in one step, so the next call does not
    // report the same entries again.
    taken.swap(moveLeftovers_);
    return taken;
}
