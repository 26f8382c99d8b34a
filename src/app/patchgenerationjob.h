#pragma once

// --old-path A --new-path B --output-path P: the patch archive that takes a
// mod from version A to version B, written into the patches folder P.

#include <QString>

class PatchGenerationJob
{
public:
    PatchGenerationJob() = delete;

    // Always 0: a failed generation is told in the log.
    static int run(const QString &oldPath, const QString &newPath, const QString &patchesPath);
};
