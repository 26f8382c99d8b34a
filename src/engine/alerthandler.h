#pragma once

// Logs the alerts the program cares about and turns storage-move results into
// signals. Every alert reaches it through LibTorrentApi::handleAlerts.

#include <libtorrent/fwd.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <QObject>

class AlertHandler : public QObject
{
    Q_OBJECT

public:
    explicit AlertHandler(QObject *parent = nullptr);

    void handleAlert(libtorrent::alert *alert);

signals:
    void storageMoved(libtorrent::torrent_handle handle);
    void storageMoveFailed(libtorrent::torrent_handle handle);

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
};

Q_DECLARE_METATYPE(libtorrent::torrent_handle)
