#include "common/pathfinder.h"

#include <atomic>
#include <functional>
#include <mutex>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QSet>
#include <QStandardPaths>

#include "common/globals.h"
#include "common/log.h"
#include "platform/platform.h"

namespace {

std::atomic<bool> lookups{true};

// A value that is not found is answered with the program folder, which then
// marks it as missing.
QString foundOrProgramDir(const QString &found)
{
    return found.isEmpty() ? QDir::fromNativeSeparators(Quorvel::programDir())
                           : QDir::fromNativeSeparators(found);
}

QString detected(const std::function<QString()> &lookup, const QString &name)
{
    if (!lookups.load())
        return QDir::toNativeSeparators(foundOrProgramDir(QString()));
    const QString found = lookup();
    const QString path = foundOrProgramDir(found);
    PathFinder::checkPath(path, name);
    return QDir::toNativeSeparators(path);
}

} // namespace

QString PathFinder::findArma3Path()
{
    return detected(&Platform::detectArma3Path, QStringLiteral("arma 3"));
}

QString PathFinder::findTeamSpeak3Path()
{
    return detected(&Platform::detectTeamSpeak3Path, QStringLiteral("TeamSpeak 3"));
}

QString PathFinder::findSteamPath()
{
    return detected(&Platform::detectSteamPath, QStringLiteral("Steam"));
}

QString PathFinder::findTeamSpeak3ConfigPath()
{
    const QString userFolder = lookups.load() ? Platform::teamSpeak3UserFolder() : QString();
    if (!userFolder.isEmpty())
        return QDir::toNativeSeparators(userFolder);

    // The per-user data folder is named after organisation and application.
    static std::once_flag namesSet;
    std::call_once(namesSet, [] {
        QCoreApplication::setOrganizationName(QStringLiteral("Quorvel"));
        QCoreApplication::setApplicationName(QStringLiteral("Quorvel"));
    });
    QString path = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    const QString clientFolder = QDir::cleanPath(path + QStringLiteral("/../../TS3Client"));
    if (lookups.load() && QFileInfo(clientFolder).isDir())
        path = clientFolder;
    return QDir::toNativeSeparators(path);
}

void PathFinder::checkPath(const QString &path, const QString &name)
{
    if (path != QDir::fromNativeSeparators(Quorvel::programDir()) || mirrorMode)
        return;
    // Once per folder and run: the mods ask for the download folder every
    // second, and a folder that was not found will not be found a second
    // later either.
    static QMutex mutex;
    static QSet<QString> told;
    {
        QMutexLocker lock(&mutex);
        if (told.contains(name + QLatin1Char('\n') + path))
            return;
        told.insert(name + QLatin1Char('\n') + path);
    }
    LOG_ERROR << "Unable to find path for " << name << " Using default: " << path;
}

void PathFinder::setLookupsEnabled(bool enabled)
{
    lookups.store(enabled);
}

bool PathFinder::lookupsEnabled()
{
    return lookups.load();
}
