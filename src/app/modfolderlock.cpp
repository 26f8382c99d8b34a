#include "app/modfolderlock.h"

#include <QDir>

#include "app/enginelock.h"
#include "common/log.h"

ModFolderLock::ModFolderLock(const QString &folder) : folder_(folder), file_(lockFilePath(folder))
{
}

QString ModFolderLock::lockFilePath(const QString &folder)
{
    // Hidden and not a mod's name: neither the inactive-mod list nor a mod's
    // extra-file deletion ever looks at it.
    return folder + QStringLiteral("/.quorvel.lock");
}

bool ModFolderLock::acquire()
{
    const QString path = QDir::toNativeSeparators(file_.path());
    const QString folder = QDir::toNativeSeparators(folder_);
    heldByOther_ = false;
    error_.clear();
    switch (file_.tryLock(LockHolder::text())) {
    case Platform::FileLock::Result::Locked:
        LOG << "Holding " << path;
        return true;
    case Platform::FileLock::Result::HeldByOther: {
        heldByOther_ = true;
        const QString holder = LockHolder::describe(file_.holder());
        error_ = QStringLiteral("The mod folder ") + folder +
                 QStringLiteral(" is in use by another Quorvel") +
                 (holder.isEmpty() ? QString() : QStringLiteral(" (") + holder + QLatin1Char(')')) +
                 QStringLiteral(": the lock file ") + path +
                 QStringLiteral(" is held. Stop that Quorvel first, or give each program folder a "
                                "mod folder of its own.");
        return false;
    }
    case Platform::FileLock::Result::Failed:
        break;
    }
    error_ = QStringLiteral("Cannot create the lock file ") + path + QStringLiteral(": ") +
             file_.errorString() + QLatin1Char('.');
    return false;
}
