/*
 * Guards the settings folder's engine files with a QLockFile that lives as long as its EngineLock.
 * A failed acquire() turns the lock's error into a message and keeps no lock object.
 */
#include "app/enginelock.h"

#include <QDir>
#include <QLockFile>

#include "common/log.h"
#include "common/settingsmodel.h"

// Constructor and destructor are defined here because the header only forward-declares QLockFile,
// and unique_ptr needs the full type to delete it.
EngineLock::EngineLock() = default;

EngineLock::~EngineLock() = default;

QString EngineLock::lockFilePath()
{
    return SettingsModel::settingsDir() + QStringLiteral("/quorvel.lock");
}

bool EngineLock::acquire()
{
    const QString path = lockFilePath();
    // QLockFile does not create missing folders. A failure here shows up as an error of tryLock().
    QDir().mkpath(SettingsModel::settingsDir());
    file_ = std::make_unique<QLockFile>(path);
    // A job may run for days: only a lock whose process is gone is stale,
    // never one that is merely old.
    file_->setStaleLockTime(0);
    // Zero means one attempt without waiting.
    if (file_->tryLock(0)) {
        LOG << "Holding " << path;
        return true;
    }
    switch (file_->error()) {
    case QLockFile::LockFailedError: {
        qint64 pid = 0;
        QString host;
        QString application;
        QString holder = QStringLiteral("another Quorvel");
        // When the holder cannot be read, the message simply goes without the process number.
        if (file_->getLockInfo(&pid, &host, &application))
            holder += QStringLiteral(" (process %1)").arg(pid);
        error_ = QStringLiteral("The engine files of this program folder are in use by ") + holder +
                 QStringLiteral(": the lock file ") + QDir::toNativeSeparators(path) +
                 QStringLiteral(" is held. Stop that Quorvel first.");
        break;
    }
    case QLockFile::PermissionError:
        error_ = QStringLiteral("Cannot create the lock file ") + QDir::toNativeSeparators(path) +
                 QStringLiteral(": the settings folder is not writable.");
        break;
    default:
        error_ = QStringLiteral("Cannot create the lock file ") + QDir::toNativeSeparators(path) +
                 QLatin1Char('.');
        break;
    }
    file_.reset();
    return false;
}
