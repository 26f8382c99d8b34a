#pragma once

// Keeps two Quorvel processes from using the same engine files: a lock file
// in the program folder's settings folder, held while the window or a
// headless job runs.

#include <QString>

#include "app/processlock.h"

class EngineLock : public ProcessLock
{
public:
    EngineLock();

    // Creates the settings folder first.
    bool acquire();

    static QString lockFilePath();
};
