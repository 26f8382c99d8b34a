// LibTorrentApi: alerts and rates.

#include "engine/libtorrentapi.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_stats.hpp>
#include <libtorrent/torrent_status.hpp>

#include <QDir>
#include <QFileInfo>
#include <QStorageInfo>

#include "common/settingsmodel.h"
#include "engine/alerthandler.h"
#include "engine/libtorrentapi_p.h"
#include "engine/storagemovemanager.h"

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
    for (lt::alert *alert : alerts)
        dispatchAlert(alert);
    session_->post_session_stats();
    watchDownloadFolder();
    watchFinishedFolders();
}

void LibTorrentApi::watchDownloadFolder()
{
    const QString folder = QDir::cleanPath(QDir::fromNativeSeparators(saveDir(false)));
    const QFileInfo info(folder);
    const QString root = info.isDir() ? QStorageInfo(folder).rootPath() : QString();
    if (folder != watchedFolder_) {
        // A new folder (the setting changed): watched from now on.
        watchedFolder_ = folder;
        watchedRoot_ = root;
        lostRoot_.clear();
    } else if (watchedRoot_.isEmpty() || (!lostRoot_.isEmpty() && root == lostRoot_)) {
        // Missing until now, or an empty mount point until the drive came
        // back: watched again. The mods it stopped wait for a recheck.
        watchedRoot_ = root;
        if (!root.isEmpty() && root == lostRoot_)
            lostRoot_.clear();
    } else if (root != watchedRoot_) {
        lostRoot_ = watchedRoot_;
        watchedRoot_ = root;
        stopForLostFolder(folder,
                          root.isEmpty()
                              ? QString::fromLocal8Bit(std::strerror(ENOENT))
                              : QStringLiteral("the drive it was on is no longer mounted there"));
    }
    // libtorrent leaves upload mode by itself after a while; these stay put.
    for (const QString &key : qAsConst(folderLost_)) {
        const lt::torrent_handle handle = torrents_.value(key);
        try {
            if (handle.is_valid() && !(handle.flags() & lt::torrent_flags::upload_mode))
                handle.set_flags(lt::torrent_flags::upload_mode);
        } catch (const std::exception &) {
        }
    }
}

// A finished mod reads its files only when a peer asks for a piece, so a mod
// folder deleted by hand would go on showing "Ready" and the game would start
// without it. A finished mod whose folder is gone from the mod download
// folder (still there, on the same drive) is checked again, which fetches it
// anew. A mod in a folder that is not there at all, paused, moving or being
// patched is left to what handles those.
void LibTorrentApi::watchFinishedFolders()
{
    constexpr int kFoldersPerTick = 50;
    if (torrents_.isEmpty() || watchedRoot_.isEmpty() || !lostRoot_.isEmpty())
        return;
    const QStringList keys = torrents_.keys();
    if (finishedWatchCursor_ >= keys.size())
        finishedWatchCursor_ = 0;
    const int count = std::min<int>(kFoldersPerTick, keys.size());
    for (int i = 0; i < count; ++i) {
        const QString &key = keys.at((finishedWatchCursor_ + i) % keys.size());
        if (folderLost_.contains(key) || deltaHandles(key) ||
            (storageMoveManager_ && storageMoveManager_->contains(key)))
            continue;
        // The usual case, a folder that is where it was last seen, asks the
        // library nothing.
        const auto known = modFolders_.constFind(key);
        if (known != modFolders_.cend() && QFileInfo::exists(known.value())) {
            rechecksForMissingFolder_.remove(key);
            continue;
        }
        const lt::torrent_handle handle = torrents_.value(key);
        try {
            if (!handle.is_valid())
                continue;
            const lt::torrent_status status =
                handle.status(lt::torrent_handle::query_save_path | lt::torrent_handle::query_name);
            if (status.name.empty())
                continue;
            const QString savePath = QDir::cleanPath(
                QDir::fromNativeSeparators(QString::fromStdString(status.save_path)));
            const QString folder =
                savePath + QLatin1Char('/') + QString::fromStdString(status.name);
            modFolders_.insert(key, folder);
            if (!status.is_finished || status.state == lt::torrent_status::checking_files ||
                status.state == lt::torrent_status::checking_resume_data) {
                rechecksForMissingFolder_.remove(key);
                continue;
            }
            if ((status.flags & lt::torrent_flags::paused) ||
                rechecksForMissingFolder_.contains(key) || savePath != watchedFolder_ ||
                QFileInfo::exists(folder))
                continue;
            LOG_WARNING << "Mod folder " << folder << " is missing; checking it again.";
            rechecksForMissingFolder_.insert(key);
            handle.force_recheck();
            rechecks_.insert(hexOf(handle.info_hashes()));
        } catch (const std::exception &) {
        }
    }
    finishedWatchCursor_ = (finishedWatchCursor_ + count) % keys.size();
}

void LibTorrentApi::stopForLostFolder(const QString &folder, const QString &reason)
{
    const QString text =
        QStringLiteral("Mod download folder %1 is not available: %2").arg(folder, reason);
    LOG_ERROR << text;
    for (auto it = torrents_.cbegin(); it != torrents_.cend(); ++it) {
        try {
            const lt::torrent_status status =
                it.value().status(lt::torrent_handle::query_save_path);
            // Finished mods write nothing; they fail on their own when read.
            if (status.is_finished || QDir::cleanPath(QDir::fromNativeSeparators(
                                          QString::fromStdString(status.save_path))) != folder)
                continue;
            // In upload mode nothing is written, so nothing is created there.
            it.value().set_flags(lt::torrent_flags::upload_mode);
        } catch (const std::exception &) {
            continue;
        }
        folderLost_.insert(it.key());
        fileErrors_.insert(it.key(), text);
    }
}

void LibTorrentApi::dispatchAlert(lt::alert *alert)
{
    if (auto *stats = lt::alert_cast<lt::session_stats_alert>(alert)) {
        updateRates(stats);
        return;
    }
    if (auto *checked = lt::alert_cast<lt::torrent_checked_alert>(alert))
        askForPeersAfterRecheck(checked->handle);
    if (alertHandler_)
        alertHandler_->handleAlert(alert);
}

void LibTorrentApi::connectAlertHandler()
{
    // Direct connections: the alert behind each signal is gone after the batch.
    const auto direct = Qt::DirectConnection;
    connect(
        alertHandler_, &AlertHandler::storageMoved, this,
        [this](const lt::torrent_handle &handle) {
            if (storageMoveManager_)
                storageMoveManager_->moved(handle);
        },
        direct);
    connect(
        alertHandler_, &AlertHandler::storageMoveFailed, this,
        [this](const lt::torrent_handle &handle) {
            if (storageMoveManager_)
                storageMoveManager_->moveFailed(handle);
        },
        direct);
    connect(alertHandler_, &AlertHandler::torrentFinished, this, &LibTorrentApi::torrentFinished,
            direct);
    connect(alertHandler_, &AlertHandler::metadataReceived, this, &LibTorrentApi::storeTorrentFiles,
            direct);
    connect(alertHandler_, &AlertHandler::resumeDataSaved, this, &LibTorrentApi::storeResumeData,
            direct);
    connect(alertHandler_, &AlertHandler::resumeDataFailed, this, &LibTorrentApi::resumeDataFailed,
            direct);
    connect(alertHandler_, &AlertHandler::fileError, this, &LibTorrentApi::fileError, direct);
    connect(alertHandler_, &AlertHandler::listening, this, &LibTorrentApi::checkListenPort, direct);
}

// libtorrent moves to a port of the system's choosing when the configured one
// is taken, and says so only by listening there: a user who forwarded the
// configured port would never learn that nobody can reach it.
void LibTorrentApi::checkListenPort(int port)
{
    if (configuredPort_ <= 0 || port == configuredPort_)
        return;
    LOG_WARNING << "Received listen failed alert: "
                << "listen_failed_alert";
    LOG_WARNING << "Port " << configuredPort_ << " is not available; listening on port " << port
                << " instead.";
}

void LibTorrentApi::torrentFinished(const lt::torrent_handle &handle)
{
    // A finished mod must not be hashed again after a crash.
    if (!keyOf(handle).isEmpty())
        requestResumeData(handle, false);
}

void LibTorrentApi::fileError(const lt::torrent_handle &handle, const QString &reason,
                              const QString &file)
{
    const QString key = keyOf(handle).toLower();
    if (key.isEmpty() || fileErrors_.contains(key))
        return;
    QString shown = file;
    try {
        const QString savePath = QDir::fromNativeSeparators(
            QString::fromStdString(handle.status(lt::torrent_handle::query_save_path).save_path));
        const QString prefix = QDir::cleanPath(savePath) + QLatin1Char('/');
        const QString cleaned = QDir::cleanPath(QDir::fromNativeSeparators(file));
        if (cleaned.startsWith(prefix))
            shown = cleaned.mid(prefix.size());
    } catch (const std::exception &) {
    }
    fileErrors_.insert(
        key, shown.isEmpty() ? reason : reason + QStringLiteral(" (") + shown + QLatin1Char(')'));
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
        if (!handle.is_valid())
            return;
        const QString hash = hexOf(handle.info_hashes());
        if (!rechecks_.contains(hash))
            return;
        const lt::torrent_status status = handle.status(lt::torrent_handle::query_name);
        // The end of a check that was over before the recheck began (its
        // alert still waited in the queue): the recheck's own end comes later.
        if (isCheckingState(status.state))
            return;
        rechecks_.remove(hash);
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

// Called from the GUI thread: only the atomics are read, never the session
// pointer, which the worker thread sets and clears. They are 0 without a
// session.
int LibTorrentApi::downloadRate()
{
    return downloadRate_.load();
}

int LibTorrentApi::uploadRate()
{
    return uploadRate_.load();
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

void LibTorrentApi::setResumeSaveIntervalForTests(int intervalMs)
{
    resumeSaveIntervalMs.store(intervalMs > 0 ? intervalMs : kResumeSaveIntervalMs);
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
    configuredPort_ = port;
    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::listen_interfaces,
                 listenInterfaces(QString::number(port)).toStdString());
    session_->apply_settings(std::move(pack));
}
