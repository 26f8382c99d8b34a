#pragma once

// --delta-hash: logs the delta hash of one mod folder.

#include <QString>

class DeltaHashJob
{
public:
    DeltaHashJob() = delete;

    // Always 0: a missing folder hashes to "0000".
    static int run(const QString &folder);
};
