/*
 * Controls which files of one torrent are fetched, so that only the patch archives a mod needs are
 * downloaded. The constructor lists the torrent's files and, outside mirror mode, marks them all
 * as unwanted. patchIndexes() then turns a mod name into file indexes, which the other methods use
 * to raise or drop priorities and to add up sizes. Those indexes are cached per mod and depend on
 * what the mod's folder holds, so the cache has to be dropped when the folder changes. Exceptions
 * from libtorrent calls are caught here and become a log entry, false or 0.
 */
#include "delta/deltadownloader.h"

#include <exception>
#include <memory>

#include <libtorrent/download_priority.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <QDir>

#include "common/globals.h"
#include "common/log.h"
#include "common/settingsmodel.h"
#include "delta/deltapatcher.h"
#include "platform/platform.h"

namespace {

// Makes the cache ignore case: "@Mod" and "@mod" share one entry.
QString cacheKey(const QString &modName)
{
    return modName.toLower();
}

} // namespace

DeltaDownloader::DeltaDownloader(const lt::torrent_handle &handle) : handle_(handle)
{
    try {
        const std::shared_ptr<const lt::torrent_info> info =
            handle_.is_valid() ? handle_.torrent_file() : nullptr;
        // Without usable metadata the object stays empty: filePaths() returns an empty list and
        // the torrent's flags are left alone.
        if (!info || !info->is_valid() || info->piece_length() <= 0) {
            LOG_ERROR << "Torrent is invalid.";
            return;
        }

        // An auto-managed torrent is paused and resumed by libtorrent's own queue, which would
        // undo the explicit pause() and resume() calls here.
        handle_.unset_flags(lt::torrent_flags::auto_managed);
        // Paused until the priorities are set, so that files nobody asked for do not start to
        // download in between.
        handle_.pause();
        files_ = info->files();
        createFilePaths();
        handle_.set_flags(lt::torrent_flags::sequential_download);
        // Nobody wants every archive; a mirror keeps them all.
        if (!mirrorMode) {
            handle_.prioritize_files(std::vector<lt::download_priority_t>(
                static_cast<std::size_t>(files_.num_files()), lt::dont_download));
        }
        handle_.resume();
    } catch (const std::exception &error) {
        LOG_ERROR << "Torrent is invalid. " << QString::fromUtf8(error.what());
        // The exception may come after createFilePaths() has run, so the list is emptied to match
        // a torrent that could not be set up.
        filePaths_.clear();
    }
}

void DeltaDownloader::createFilePaths()
{
    filePaths_.clear();
    // Each file is appended, wanted or not, because a path's position in filePaths_ must equal its
    // torrent file index; patchIndexes() relies on that.
    for (const lt::file_index_t index : files_.file_range()) {
        const QString path =
            QDir::fromNativeSeparators(QString::fromStdString(files_.file_path(index)));
        LOG << "Appending " << path;
        filePaths_.append(path);
    }
}

// The first call for a mod reads its folder through filterPatches(); later calls return the cached
// result, even an empty one, until dropPatchIndexes() is called.
std::vector<int> DeltaDownloader::patchIndexes(const QString &modName)
{
    const auto cached = indexCache_.constFind(cacheKey(modName));
    if (cached != indexCache_.constEnd())
        return cached.value();

    const QString modPath = Platform::modFolder(SettingsModel::modDownloadPath(), modName);
    std::vector<int> indexes;
    // The position of the archive's path in filePaths_ is its torrent index, and the order of
    // filterPatches() is kept.
    for (const QString &archive : DeltaPatcher::filterPatches(modPath, filePaths_))
        indexes.push_back(filePaths_.indexOf(archive));
    indexCache_.insert(cacheKey(modName), indexes);
    return indexes;
}

void DeltaDownloader::dropPatchIndexes(const QString &modName)
{
    indexCache_.remove(cacheKey(modName));
}

// False means either that the chain is empty or that a libtorrent call failed; only the failure is
// logged.
bool DeltaDownloader::downloadPatches(const QString &modName)
{
    const std::vector<int> indexes = patchIndexes(modName);
    try {
        // While it wants nothing the torrent counts as finished: the library
        // drops every seeder as a redundant connection (both sides only
        // upload) and dials a dropped peer again only after its reconnect
        // delay, a minute by default. So when archives become wanted again,
        // the stale peer list is replaced by a fresh tracker answer at once,
        // whose peers are dialled without delay. A plain reannounce would
        // wait for the tracker's minimum interval.
        const bool wasFinished = handle_.status({}).is_finished;
        // Read before the loop changes them, since the old priorities show whether an archive was
        // unwanted until now.
        const std::vector<lt::download_priority_t> priorities = handle_.get_file_priorities();
        bool newlyWanted = false;
        for (const int index : indexes) {
            const auto position = static_cast<std::size_t>(index);
            if (position < priorities.size() && priorities[position] == lt::dont_download)
                newlyWanted = true;
            // Low priority still means wanted; only dont_download keeps a file from being fetched.
            handle_.file_priority(lt::file_index_t(index), lt::low_priority);
        }
        handle_.resume();
        // Both conditions are needed: a torrent still busy with another mod's archives keeps its
        // working peers, and a repeated request for archives already wanted causes no new
        // announce.
        if (wasFinished && newlyWanted) {
            handle_.clear_peers();
            handle_.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
            handle_.force_dht_announce();
        }
    } catch (const std::exception &error) {
        LOG_ERROR << "Unable to download patches of " << modName << ": "
                  << QString::fromUtf8(error.what());
        return false;
    }
    return !indexes.empty();
}

void DeltaDownloader::stopDownloadingPatches(const QString &modName)
{
    // Taken before the cache is dropped, so that the archives given up are the ones that were
    // selected, even if the mod's folder has changed since.
    const std::vector<int> indexes = patchIndexes(modName);
    dropPatchIndexes(modName);
    if (mirrorMode || indexes.empty())
        return;
    try {
        for (const int index : indexes)
            handle_.file_priority(lt::file_index_t(index), lt::dont_download);
    } catch (const std::exception &error) {
        LOG_ERROR << "Unable to stop the patches of " << modName << ": "
                  << QString::fromUtf8(error.what());
    }
}

// Uses the sizes in the torrent's metadata, so it works without asking the handle.
qint64 DeltaDownloader::chainSize(const QString &modName)
{
    qint64 total = 0;
    for (const int index : patchIndexes(modName))
        total += files_.file_size(lt::file_index_t(index));
    return total;
}

qint64 DeltaDownloader::chainDone(const QString &modName)
{
    const std::vector<int> indexes = patchIndexes(modName);
    if (indexes.empty())
        return 0;
    try {
        // Only complete pieces count: a file is done when it can be read.
        const std::vector<std::int64_t> progress =
            handle_.file_progress(lt::torrent_handle::piece_granularity);
        qint64 done = 0;
        for (const int index : indexes) {
            if (index >= 0 && static_cast<std::size_t>(index) < progress.size())
                done += progress[static_cast<std::size_t>(index)];
        }
        return done;
    } catch (const std::exception &) {
        return 0;
    }
}

// With archives of 300 and 200 bytes, 300 complete bytes give false and 500 give true. An empty
// chain gives true, as 0 >= 0. If the progress cannot be read, chainDone() is 0 and a chain with
// any bytes counts as not downloaded.
bool DeltaDownloader::patchesDownloaded(const QString &modName)
{
    return chainDone(modName) >= chainSize(modName);
}

// An invalid handle or a failed query counts as not checking, so the callers fall back to the
// figures of the mod's chain.
bool DeltaDownloader::checking() const
{
    try {
        if (!handle_.is_valid())
            return false;
        const auto state = handle_.status({}).state;
        return state == lt::torrent_status::checking_files ||
               state == lt::torrent_status::checking_resume_data;
    } catch (const std::exception &) {
        return false;
    }
}

qint64 DeltaDownloader::totalWanted(const QString &modName)
{
    if (checking()) {
        try {
            return handle_.status({}).total_wanted;
        } catch (const std::exception &) {
            return 0;
        }
    }
    return chainSize(modName);
}

// Branches on checking() just as totalWanted() does, so the two figures cover the same bytes as
// long as the state does not change between the calls.
qint64 DeltaDownloader::totalWantedDone(const QString &modName)
{
    if (checking()) {
        try {
            return handle_.status({}).total_wanted_done;
        } catch (const std::exception &) {
            return 0;
        }
    }
    return chainDone(modName);
}
