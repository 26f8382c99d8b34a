#include "app/modfolderlock.h"

#include <QDir>

ModFolderLock::ModFolderLock(const QString &folder)
    : ProcessLock(lockFilePath(folder),
                  QStringLiteral("The mod folder ") + QDir::toNativeSeparators(folder) +
                      QStringLiteral(" is"),
                  QStringLiteral("Stop that Quorvel first, or give each program folder a mod "
                                 "folder of its own."))
{
}

QString ModFolderLock::lockFilePath(const QString &folder)
{
    // Hidden and not a mod's name: neither the inactive-mod list nor a mod's
    // extra-file deletion ever looks at it.
    return folder + QStringLiteral("/.quorvel.lock");
}
