/*
 * Points ProcessLock at one lock file in the settings folder, and creates that folder before
 * locking because the file cannot be made without it.
 */
#include "app/enginelock.h"

#include <QDir>

#include "common/settingsmodel.h"

EngineLock::EngineLock()
    : ProcessLock(lockFilePath(), QStringLiteral("The engine files of this program folder are"),
                  QStringLiteral("Stop that Quorvel first."))
{
}

QString EngineLock::lockFilePath()
{
    return SettingsModel::settingsDir() + QStringLiteral("/quorvel.lock");
}

bool EngineLock::acquire()
{
    QDir().mkpath(SettingsModel::settingsDir());
    return ProcessLock::acquire();
}
