#pragma once

// The one place alerts go through: one switch that logs the alerts the
// program cares about and turns the ones the engine acts on (state updates,
// session statistics, adds and removals, checks, storage moves, resume data,
// metadata, finished torrents, file errors, listen sockets, tracker answers)
// into signals.
// Every alert the engine takes from the session reaches it, whichever of the
// engine's waits took it. The signals are meant for direct connections: an
// alert lives only until the next batch is taken from the session.

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/fwd.hpp>
#include <libtorrent/info_hash.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <QObject>
#include <QString>

class AlertHandler : public QObject
{
    Q_OBJECT

public:
    explicit AlertHandler(QObject *parent = nullptr);

    void handleAlert(libtorrent::alert *alert);

signals:
    void stateUpdate(const libtorrent::state_update_alert *alert);
    void sessionStats(const libtorrent::session_stats_alert *alert);
    void torrentAdded(const libtorrent::add_torrent_alert *alert);
    void torrentRemoved(const libtorrent::info_hash_t &hashes);
    void torrentChecked(libtorrent::torrent_handle handle);
    void fileRenamed(libtorrent::torrent_handle handle);
    void fastresumeRejected(libtorrent::torrent_handle handle);
    // The torrent's files are in storagePath now.
    void storageMoved(libtorrent::torrent_handle handle, const QString &storagePath);
    void storageMoveFailed(libtorrent::torrent_handle handle);
    void torrentFinished(libtorrent::torrent_handle handle);
    void metadataReceived(libtorrent::torrent_handle handle);
    void resumeDataSaved(libtorrent::torrent_handle handle,
                         const libtorrent::add_torrent_params &params, const QString &name);
    void resumeDataFailed(libtorrent::torrent_handle handle, const QString &message);
    // A file of the torrent could not be read or written: the system's reason
    // and the file.
    void fileError(libtorrent::torrent_handle handle, const QString &reason, const QString &file);
    // A TCP listen socket is open on port.
    void listening(int port);
    // A tracker answered an announce made from one of the session's
    // endpoints: refusal is empty when it took it (peers is then the number
    // of peers it named), else why it did not; byTracker when the tracker
    // itself gave that reason.
    void trackerAnswered(libtorrent::torrent_handle handle, const QString &tracker,
                         const QString &endpoint, const QString &refusal, bool byTracker,
                         int peers);

private:
    void handleTorrentFinishedAlert(const libtorrent::torrent_finished_alert *alert);
    void handleStorageMovedAlert(const libtorrent::storage_moved_alert *alert);
    void handleStorageMoveFailedAlert(const libtorrent::storage_moved_failed_alert *alert);
    void handleTorrentCheckAlert(const libtorrent::torrent_checked_alert *alert);
    void handleListenSucceededAlert(const libtorrent::listen_succeeded_alert *alert);
    void handleListenFailedAlert(const libtorrent::listen_failed_alert *alert);
    void handleMetadataFailedAlert(const libtorrent::metadata_failed_alert *alert);
    void handleMetadataReceivedAlert(const libtorrent::metadata_received_alert *alert);
    void handlePortmapErrorAlert(const libtorrent::portmap_error_alert *alert);
    void handlePortmapAlert(const libtorrent::portmap_alert *alert);
    void handleFastresumeRejectedAlert(const libtorrent::fastresume_rejected_alert *alert);
    void handleSaveResumeDataAlert(const libtorrent::save_resume_data_alert *alert);
    void handleSaveResumeDataFailedAlert(const libtorrent::save_resume_data_failed_alert *alert);
    void handleFileErrorAlert(const libtorrent::file_error_alert *alert);
    void handleAddTorrentAlert(const libtorrent::add_torrent_alert *alert);
    void handleTorrentRemovedAlert(const libtorrent::torrent_removed_alert *alert);
    void handleFileRenamedAlert(const libtorrent::file_renamed_alert *alert);
    void handleTrackerErrorAlert(const libtorrent::tracker_error_alert *alert);
    void handleTrackerReplyAlert(const libtorrent::tracker_reply_alert *alert);
};

Q_DECLARE_METATYPE(libtorrent::torrent_handle)
