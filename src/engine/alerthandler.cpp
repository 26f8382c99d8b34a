/*
 * Sorts each libtorrent alert by its type and passes it to a small handler, which logs it, emits a
 * signal, or does both. Types without a case are dropped silently. The handlers keep no state, so
 * alerts can be handled in whatever order they come. Some signals carry the alert itself or a
 * reference into it, others only handles and converted strings.
 */
#include "alerthandler.h"

#include <exception>

#include <libtorrent/alert_types.hpp>

#include "common/log.h"

namespace {
// The torrent's name as the alert carries it: asking the torrent itself
// would wait for the library's thread once for every alert.
QString nameOf(const lt::torrent_alert *alert)
{
    return QString::fromUtf8(alert->torrent_name());
}
} // namespace

AlertHandler::AlertHandler(QObject *parent) : QObject(parent)
{
    // The type is registered under the full namespace name because the signals are declared with
    // that spelling, and Qt looks up the argument types of a queued connection by name.
    qRegisterMetaType<lt::torrent_handle>("libtorrent::torrent_handle");
}

// The try block also covers slots connected directly, as they run inside the emit. An exception
// from one ends the work on this alert only; it is logged and the caller can go on with the next
// alert.
void AlertHandler::handleAlert(lt::alert *alert)
{
    try {
        switch (alert->type()) {
        case lt::state_update_alert::alert_type:
            // alert_cast gives null when the type does not match exactly. The case label has
            // already settled the type, so the pointers passed on here and below are not null; a
            // new case must name the same type in the label and in the cast.
            emit stateUpdate(lt::alert_cast<lt::state_update_alert>(alert));
            break;
        case lt::session_stats_alert::alert_type:
            emit sessionStats(lt::alert_cast<lt::session_stats_alert>(alert));
            break;
        case lt::add_torrent_alert::alert_type:
            handleAddTorrentAlert(lt::alert_cast<lt::add_torrent_alert>(alert));
            break;
        case lt::torrent_removed_alert::alert_type:
            handleTorrentRemovedAlert(lt::alert_cast<lt::torrent_removed_alert>(alert));
            break;
        case lt::file_renamed_alert::alert_type:
            handleFileRenamedAlert(lt::alert_cast<lt::file_renamed_alert>(alert));
            break;
        case lt::torrent_finished_alert::alert_type:
            handleTorrentFinishedAlert(lt::alert_cast<lt::torrent_finished_alert>(alert));
            break;
        case lt::storage_moved_alert::alert_type:
            handleStorageMovedAlert(lt::alert_cast<lt::storage_moved_alert>(alert));
            break;
        case lt::storage_moved_failed_alert::alert_type:
            handleStorageMoveFailedAlert(lt::alert_cast<lt::storage_moved_failed_alert>(alert));
            break;
        case lt::torrent_checked_alert::alert_type:
            handleTorrentCheckAlert(lt::alert_cast<lt::torrent_checked_alert>(alert));
            break;
        case lt::listen_succeeded_alert::alert_type:
            handleListenSucceededAlert(lt::alert_cast<lt::listen_succeeded_alert>(alert));
            break;
        case lt::listen_failed_alert::alert_type:
            handleListenFailedAlert(lt::alert_cast<lt::listen_failed_alert>(alert));
            break;
        case lt::metadata_failed_alert::alert_type:
            handleMetadataFailedAlert(lt::alert_cast<lt::metadata_failed_alert>(alert));
            break;
        case lt::metadata_received_alert::alert_type:
            handleMetadataReceivedAlert(lt::alert_cast<lt::metadata_received_alert>(alert));
            break;
        case lt::portmap_error_alert::alert_type:
            handlePortmapErrorAlert(lt::alert_cast<lt::portmap_error_alert>(alert));
            break;
        case lt::portmap_alert::alert_type:
            handlePortmapAlert(lt::alert_cast<lt::portmap_alert>(alert));
            break;
        case lt::fastresume_rejected_alert::alert_type:
            handleFastresumeRejectedAlert(lt::alert_cast<lt::fastresume_rejected_alert>(alert));
            break;
        case lt::save_resume_data_alert::alert_type:
            handleSaveResumeDataAlert(lt::alert_cast<lt::save_resume_data_alert>(alert));
            break;
        case lt::save_resume_data_failed_alert::alert_type:
            handleSaveResumeDataFailedAlert(
                lt::alert_cast<lt::save_resume_data_failed_alert>(alert));
            break;
        case lt::file_error_alert::alert_type:
            handleFileErrorAlert(lt::alert_cast<lt::file_error_alert>(alert));
            break;
        case lt::tracker_error_alert::alert_type:
            handleTrackerErrorAlert(lt::alert_cast<lt::tracker_error_alert>(alert));
            break;
        case lt::tracker_reply_alert::alert_type:
            handleTrackerReplyAlert(lt::alert_cast<lt::tracker_reply_alert>(alert));
            break;
        default:
            break;
        }
    } catch (const std::exception &e) {
        LOG << "Caught exception in: " << e.what();
    }
}

void AlertHandler::handleTorrentFinishedAlert(const lt::torrent_finished_alert *alert)
{
    LOG << "Torrent " << nameOf(alert) << " has finished.";
    emit torrentFinished(alert->handle);
}

void AlertHandler::handleStorageMovedAlert(const lt::storage_moved_alert *alert)
{
    LOG << "Received storage moved alert: "
        << "storage_moved_alert";
    // The path is taken from the alert, so the receiver learns the new folder without asking the
    // torrent.
    emit storageMoved(alert->handle, QString::fromUtf8(alert->storage_path()));
}

void AlertHandler::handleStorageMoveFailedAlert(const lt::storage_moved_failed_alert *alert)
{
    LOG << "Received storage move failed alert: "
        << "storage_moved_failed_alert";
    // The reason goes to the log only; the signal carries just the handle.
    LOG_ERROR << "Moving files failed: " << alert->message();
    emit storageMoveFailed(alert->handle);
}

void AlertHandler::handleTorrentCheckAlert(const lt::torrent_checked_alert *alert)
{
    LOG << "Torrent " << nameOf(alert) << " checked";
    emit torrentChecked(alert->handle);
}

void AlertHandler::handleListenSucceededAlert(const lt::listen_succeeded_alert *alert)
{
    LOG << "Received listen succeeded alert: "
        << "listen_succeeded_alert";
    // Sockets of other kinds, such as the UDP ones, report success through the same alert. Without
    // this test, listening would also be emitted for them, against its promise of a TCP port.
    if (alert->socket_type == lt::socket_type_t::tcp)
        emit listening(alert->port);
}

// Only logged: no signal is emitted, so the engine hears of open sockets but not of failed ones.
void AlertHandler::handleListenFailedAlert(const lt::listen_failed_alert *)
{
    LOG_WARNING << "Received listen failed alert: "
                << "listen_failed_alert";
}

// Logged without a signal, unlike the arrival of metadata below.
void AlertHandler::handleMetadataFailedAlert(const lt::metadata_failed_alert *alert)
{
    LOG << "Metadata failed for torrent: " << nameOf(alert);
}

void AlertHandler::handleMetadataReceivedAlert(const lt::metadata_received_alert *alert)
{
    LOG << "Metadata received for torrent: " << nameOf(alert);
    emit metadataReceived(alert->handle);
}

void AlertHandler::handlePortmapErrorAlert(const lt::portmap_error_alert *alert)
{
    // Port mapping, failed or successful, ends in the log and has no signal.
    LOG << "Port map error alert received: " << alert->message();
}

void AlertHandler::handlePortmapAlert(const lt::portmap_alert *alert)
{
    LOG << "Port map alert received. Port: " << alert->external_port;
}

void AlertHandler::handleFastresumeRejectedAlert(const lt::fastresume_rejected_alert *alert)
{
    LOG_WARNING << "Fast resume rejected for torrent: " << nameOf(alert);
    // The warning is for the reader of the log; the signal lets the engine react to the torrent
    // whose resume data was turned down.
    emit fastresumeRejected(alert->handle);
}

void AlertHandler::handleSaveResumeDataAlert(const lt::save_resume_data_alert *alert)
{
    // params is a reference into the alert, so a slot that needs the data later must copy it. The
    // name comes along so that the receiver need not query the handle for it.
    emit resumeDataSaved(alert->handle, alert->params, QString::fromUtf8(alert->torrent_name()));
}

void AlertHandler::handleSaveResumeDataFailedAlert(const lt::save_resume_data_failed_alert *alert)
{
    emit resumeDataFailed(alert->handle, QString::fromStdString(alert->message()));
}

void AlertHandler::handleFileErrorAlert(const lt::file_error_alert *alert)
{
    const QString reason = QString::fromStdString(alert->error.message());
    const QString file = QString::fromUtf8(alert->filename());
    LOG_ERROR << "File error in torrent " << nameOf(alert) << ": " << reason << " (" << file << ")";
    emit fileError(alert->handle, reason, file);
}

// The whole alert is passed on because libtorrent reports a failed add through this same type: the
// receiver has to look at its error before using the handle.
void AlertHandler::handleAddTorrentAlert(const lt::add_torrent_alert *alert)
{
    emit torrentAdded(alert);
}

// The torrent is gone by now and its handle no longer usable, so the info hashes are what
// identifies it to the receiver.
void AlertHandler::handleTorrentRemovedAlert(const lt::torrent_removed_alert *alert)
{
    emit torrentRemoved(alert->info_hashes);
}

void AlertHandler::handleFileRenamedAlert(const lt::file_renamed_alert *alert)
{
    // Neither the file's index nor its new name is passed on, only which torrent it belongs to.
    emit fileRenamed(alert->handle);
}

namespace {

// The session's own address and port from which the announce was made, not the tracker's. It tells
// apart the answers one tracker gives to several listen sockets. An IPv6 address gets no brackets:
// "::1" with port 6881 becomes "::1:6881".
QString endpointOf(const lt::tracker_alert *alert)
{
    const lt::tcp::endpoint &endpoint = alert->local_endpoint;
    return QString::fromStdString(endpoint.address().to_string()) + QLatin1Char(':') +
           QString::number(endpoint.port());
}

} // namespace

void AlertHandler::handleTrackerErrorAlert(const lt::tracker_error_alert *alert)
{
    // The tracker's own words when it gave a reason ("Requested download is
    // not authorized for use with this tracker."), else what went wrong.
    const QString reason = QString::fromUtf8(alert->failure_reason()).trimmed();
    // refusal and byTracker come from the same trimmed reason. A tracker that says "unregistered
    // torrent" gives that text and true; a timeout leaves the reason empty, so the error's message
    // is used with false. The peer count is -1, as no list came.
    const QString refusal =
        reason.isEmpty() ? QString::fromStdString(alert->error.message()) : reason;
    emit trackerAnswered(alert->handle, QString::fromUtf8(alert->tracker_url()), endpointOf(alert),
                         refusal, !reason.isEmpty(), -1);
}

void AlertHandler::handleTrackerReplyAlert(const lt::tracker_reply_alert *alert)
{
    // The empty refusal is what marks success, so the count after it is meaningful even when it is
    // 0.
    emit trackerAnswered(alert->handle, QString::fromUtf8(alert->tracker_url()), endpointOf(alert),
                         QString(), false, alert->num_peers);
}
