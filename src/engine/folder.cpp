#include "engine/folder.h"

#include <libtorrent/torrent_info.hpp>

#include <QDir>
#include <QStringList>

bool FolderAnswers::operator==(const FolderAnswers &other) const
{
    return exists == other.exists && noPeers == other.noPeers && movingFiles == other.movingFiles &&
           ready == other.ready && queued == other.queued && checking == other.checking &&
           downloading == other.downloading && paused == other.paused &&
           patching == other.patching && downloadingPatches == other.downloadingPatches &&
           extractingPatch == other.extractingPatch && checkingPatches == other.checkingPatches &&
           error == other.error && errorPermanent == other.errorPermanent && path == other.path &&
           totalWanted == other.totalWanted && totalWantedDone == other.totalWantedDone;
}

FolderState Folder::state(bool patching) const
{
    if (patching)
        return FolderState::Patching;
    if (fetch) {
        if (fetch->download)
            return FolderState::Fetching;
        return fetch->waitingForSlot ? FolderState::FetchQueued : FolderState::FetchFailed;
    }
    if (adding)
        return waitingAdd ? FolderState::StartQueued : FolderState::Adding;
    if (!handle.is_valid())
        return FolderState::Stored;
    if (stoppedByError())
        return FolderState::Stopped;
    if (recheckWaiting)
        return FolderState::CheckingFiles;
    switch (status.state) {
    case libtorrent::torrent_status::checking_files:
        return FolderState::CheckingFiles;
    case libtorrent::torrent_status::downloading_metadata:
        return FolderState::DownloadingMetadata;
    case libtorrent::torrent_status::downloading:
        return FolderState::Downloading;
    case libtorrent::torrent_status::finished:
        return FolderState::Finished;
    case libtorrent::torrent_status::seeding:
        return FolderState::Seeding;
    case libtorrent::torrent_status::checking_resume_data:
    default:
        return FolderState::CheckingResumeData;
    }
}

// libtorrent pauses a torrent with an error when a file fails; when a write
// fails for want of space or rights it keeps the torrent seeding in upload
// mode instead, with no error of its own. Either way it downloads no more
// until the user has seen to it (or libtorrent retries, much later).
bool Folder::stoppedByError() const
{
    return status.errc || folderLost ||
           ((status.flags & libtorrent::torrent_flags::upload_mode) && !fileError.isEmpty());
}

QString Folder::errorText() const
{
    // What first went wrong with a file says more than what ended the
    // torrent: a full disk ends a mapped write with "Bad address".
    if (!fileError.isEmpty())
        return fileError;
    QString text = QString::fromStdString(status.errc.message());
    if (static_cast<int>(status.error_file) >= 0 && info) {
        const libtorrent::file_storage &files = info->files();
        if (static_cast<int>(status.error_file) < files.num_files())
            text += QStringLiteral(" (%1)").arg(
                QString::fromStdString(files.file_path(status.error_file)));
    }
    return text;
}

QString Folder::savePath() const
{
    return QDir::fromNativeSeparators(QString::fromStdString(status.save_path));
}

QString Folder::name() const
{
    return QString::fromStdString(status.name);
}

QString Folder::rootName() const
{
    return diskRoot.isEmpty() ? name() : diskRoot;
}

QString Folder::folderPath() const
{
    return savePath() + QLatin1Char('/') + rootName();
}

QString Folder::trackerError() const
{
    QStringList ownWords;
    QStringList failures;
    for (const auto &tracker : trackerAnswers) {
        QStringList words;
        QStringList failed;
        bool taken = false;
        for (const auto &endpoint : tracker.second) {
            const TrackerAnswer &answer = endpoint.second;
            taken = taken || answer.refusal.isEmpty();
            (answer.byTracker ? words : failed) << answer.refusal;
        }
        if (taken)
            continue;
        ownWords += words;
        failures += failed;
    }
    QStringList texts = ownWords + failures;
    texts.removeDuplicates();
    return texts.join(QStringLiteral("; "));
}

void Folder::takeStatus(const libtorrent::torrent_status &fresh)
{
    const std::string name = status.name;
    const std::string savePath = status.save_path;
    status = fresh;
    // The name and save path are asked for with every status; a torrent
    // without metadata has no name yet, and keeps the one it had.
    if (status.name.empty())
        status.name = name;
    if (status.save_path.empty())
        status.save_path = savePath;
    if (!status.errc && !folderLost && !(status.flags & libtorrent::torrent_flags::upload_mode))
        fileError.clear();
}

void Folder::expectAdd(const libtorrent::add_torrent_params &params, bool pausedWhenAdded)
{
    adding = true;
    pauseWhenAdded = pausedWhenAdded;
    status = libtorrent::torrent_status();
    status.state = libtorrent::torrent_status::checking_resume_data;
    status.flags = params.flags;
    if (pausedWhenAdded)
        status.flags |= libtorrent::torrent_flags::paused;
    status.has_metadata = params.ti != nullptr;
    status.save_path = params.save_path;
    if (params.ti) {
        info = params.ti;
        status.name = params.ti->name();
        status.total_wanted = params.ti->total_size();
        status.total = params.ti->total_size();
        status.info_hashes = params.ti->info_hashes();
    } else {
        status.name = params.name;
        status.info_hashes = params.info_hashes;
    }
}
