// LibTorrentApi: alerts and rates.

#include "engine/libtorrentapi.h"

#include <exception>
#include <vector>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_stats.hpp>
#include <libtorrent/torrent_status.hpp>

#include "common/settingsmodel.h"
#include "engine/alerthandler.h"
#include "engine/libtorrentapi_p.h"

using namespace LibTorrentApiDetail;

void LibTorrentApi::handleAlerts()
{
    if (!session_) {
        LOG << "ERROR: session is null.";
        return;
    }
    takeAllAdded();
    std::vector<lt::alert *> alerts;
    session_->pop_alerts(&alerts);
    for (lt::alert *alert : alerts) {
        if (auto *stats = lt::alert_cast<lt::session_stats_alert>(alert)) {
            updateRates(stats);
            continue;
        }
        if (auto *checked = lt::alert_cast<lt::torrent_checked_alert>(alert))
            askForPeersAfterRecheck(checked->handle);
        if (alertHandler_)
            alertHandler_->handleAlert(alert);
    }
    session_->post_session_stats();
}

// A forced recheck disconnects every peer, and a torrent that was complete
// had dropped its seeders before that as redundant connections (both sides
// only uploaded). The library dials such a peer again only after its
// reconnect delay, and while the torrent was complete it no longer counted
// seeders as peers worth dialling at all; the tracker's answer to the
// announce after the check names the same peers and changes nothing. So a
// recheck that finds data missing replaces the stale peer list with a fresh
// answer from the tracker and the DHT, whose peers are dialled at once, and
// the damage is repaired from the swarm right away.
void LibTorrentApi::askForPeersAfterRecheck(lt::torrent_handle handle)
{
    try {
        if (!handle.is_valid() || !rechecks_.remove(hexOf(handle.info_hashes())))
            return;
        const lt::torrent_status status = handle.status(lt::torrent_handle::query_name);
        if (status.is_finished)
            return;
        LOG << "Recheck of " << status.name << " found data missing; asking the swarm for peers";
        handle.clear_peers();
        handle.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
        handle.force_dht_announce();
    } catch (const std::exception &) {
    }
}

void LibTorrentApi::updateRates(const lt::session_stats_alert *alert)
{
    if (recvIdx_ < 0) {
        recvIdx_ = lt::find_metric_idx("net.recv_payload_bytes");
        sentIdx_ = lt::find_metric_idx("net.sent_payload_bytes");
    }
    if (recvIdx_ < 0 || sentIdx_ < 0)
        return;
    const auto counters = alert->counters();
    const qint64 recv = counters[recvIdx_];
    const qint64 sent = counters[sentIdx_];
    const qint64 elapsed = statsClock_.restart();
    if (lastRecv_ >= 0 && elapsed > 0) {
        downloadRate_.store(static_cast<int>(qMax<qint64>(0, recv - lastRecv_) * 1000 / elapsed));
        uploadRate_.store(static_cast<int>(qMax<qint64>(0, sent - lastSent_) * 1000 / elapsed));
    }
    lastRecv_ = recv;
    lastSent_ = sent;
}

int LibTorrentApi::downloadRate()
{
    return session_ ? downloadRate_.load() : 0;
}

int LibTorrentApi::uploadRate()
{
    return session_ ? uploadRate_.load() : 0;
}

bool LibTorrentApi::ready()
{
    return ready_.load();
}

lt::settings_pack LibTorrentApi::sessionSettings() const
{
    return session_ ? session_->get_settings() : lt::settings_pack();
}

bool LibTorrentApi::folderAutoManaged(const QString &key)
{
    QV_ON_WORKER(false, folderAutoManaged(key));
    lt::torrent_status status;
    return statusOf(key, status, false) && (status.flags & lt::torrent_flags::auto_managed);
}

qint64 LibTorrentApi::receivedPayloadBytes() const
{
    qint64 total = 0;
    if (!session_)
        return total;
    for (const lt::torrent_handle &handle : session_->get_torrents()) {
        try {
            total += handle.status({}).total_payload_download;
        } catch (const std::exception &) {
        }
    }
    return total;
}

void LibTorrentApi::setTorrentFetchTimingForTests(int firstRetryDelayMs, int timeoutMs)
{
    firstFetchRetryMs.store(firstRetryDelayMs > 0 ? firstRetryDelayMs : kDefaultFetchDelayMs);
    fetchTimeoutMs.store(timeoutMs > 0 ? timeoutMs : kDefaultFetchDelayMs);
}

void LibTorrentApi::setMaxUpload(int limit)
{
    QMetaObject::invokeMethod(this, "setMaxUploadSlot", Qt::QueuedConnection, Q_ARG(int, limit));
}

void LibTorrentApi::setMaxDownload(int limit)
{
    QMetaObject::invokeMethod(this, "setMaxDownloadSlot", Qt::QueuedConnection, Q_ARG(int, limit));
}

void LibTorrentApi::setPort(int port)
{
    QMetaObject::invokeMethod(this, "setPortSlot", Qt::QueuedConnection, Q_ARG(int, port));
}

void LibTorrentApi::setMaxUploadSlot(int limit)
{
    if (!session_)
        return;
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::upload_rate_limit, SettingsModel::rateLimitBytes(limit));
    session_->apply_settings(std::move(pack));
}

void LibTorrentApi::setMaxDownloadSlot(int limit)
{
    if (!session_)
        return;
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::download_rate_limit, SettingsModel::rateLimitBytes(limit));
    session_->apply_settings(std::move(pack));
}

void LibTorrentApi::setPortSlot(int port)
{
    if (!session_) {
        LOG_ERROR << "session is null";
        return;
    }
    LOG << "port = " << port;
    if (port < 0) {
        LOG << "Incorrect port " << port << " given";
        return;
    }
    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::listen_interfaces,
                 listenInterfaces(QString::number(port)).toStdString());
    session_->apply_settings(std::move(pack));
}
