#pragma once

// Keeps two program folders from syncing into one mod folder at once: each
// would delete the files the other is still writing. A lock file in the mod
// folder, held as the engine lock is held.

#include <QString>

#include "app/processlock.h"

class ModFolderLock : public ProcessLock
{
public:
    explicit ModFolderLock(const QString &folder);

    static QString lockFilePath(const QString &folder);
};
