/*
 * Generates one patch through a DeltaPatcher given an empty torrent handle, and returns without
 * looking at how the generation went.
 */
#include "app/patchgenerationjob.h"

#include <libtorrent/torrent_handle.hpp>

#include "delta/deltapatcher.h"

int PatchGenerationJob::run(const QString &oldPath, const QString &newPath,
                            const QString &patchesPath)
{
    // No patches torrent: the patcher only generates.
    DeltaPatcher patcher(patchesPath, lt::torrent_handle());
    patcher.delta(oldPath, newPath);
    return 0;
}
