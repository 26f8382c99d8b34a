/*
 * Logs the folder's delta hash; the log is its only output.
 */
#include "app/deltahashjob.h"

#include "common/log.h"
#include "delta/deltapatcher.h"

int DeltaHashJob::run(const QString &folder)
{
    LOG << "Hash for " << folder << " is " << DeltaPatcher::deltaHash(folder);
    return 0;
}
