#pragma once

// Keeps two program folders from syncing into one mod folder at once: each
// would delete the files the other is still writing. A lock file in the mod
// folder, held as the engine lock is held.

#include <QString>

#include "platform/platform.h"

class ModFolderLock
{
public:
    explicit ModFolderLock(const QString &folder);
    ModFolderLock(const ModFolderLock &) = delete;
    ModFolderLock &operator=(const ModFolderLock &) = delete;

    // True when this process holds the lock now; otherwise error() says why,
    // naming the holder when there is one.
    bool acquire();
    bool heldByOther() const { return heldByOther_; }
    QString error() const { return error_; }

    static QString lockFilePath(const QString &folder);

private:
    QString folder_;
    Platform::FileLock file_;
    bool heldByOther_ = false;
    QString error_;
};
