// LibTorrentApi: start-up, session, shutdown.

#include "engine/libtorrentapi.h"

#include <algorithm>
#include <exception>
#include <vector>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/address.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QThread>
#include <QTime>
#include <QTimer>

#include "common/fileutils.h"
#include "common/globals.h"
#include "common/settingsmodel.h"
#include "engine/alerthandler.h"
#include "engine/diskio.h"
#include "engine/libtorrentapi_p.h"
#include "engine/storagemovemanager.h"
#include "engine/storedfilewriter.h"
#include "platform/platform.h"

using namespace LibTorrentApiDetail;

// Ready once everything of the start-up is done and published: a query from
// another thread that sees the engine ready sees the patches torrent too.
void LibTorrentApi::init()
{
    startUp();
    publishChanged();
    ready_.store(true);
    emit initCompleted();
}

void LibTorrentApi::initDelta()
{
    startUp();
    enableDeltaUpdatesSlot();
    publishChanged();
    ready_.store(true);
    emit initCompleted();
}

void LibTorrentApi::startUp()
{
    writer_ = std::make_unique<StoredFileWriter>();
    createSession();
    storageMoveManager_ = std::make_unique<StorageMoveManager>();
    connect(storageMoveManager_.get(), &StorageMoveManager::moveFinished, this,
            &LibTorrentApi::storageMoveFinished);
    alertHandler_ = new AlertHandler(this);
    connectAlertHandler();
    network_ = new QNetworkAccessManager(this);
    alertTimer_ = new QTimer(this);
    connect(alertTimer_, &QTimer::timeout, this, &LibTorrentApi::handleAlerts);
    alertTimer_->setInterval(alertIntervalMs.load());
    alertTimer_->start();
    // Runs only while new torrents wait for their turn to start.
    startTimer_ = new QTimer(this);
    startTimer_->setInterval(kStartSliceMs);
    connect(startTimer_, &QTimer::timeout, this, &LibTorrentApi::startWaitingAdds);
    if (!startQueue_.isEmpty())
        startTimer_->start();
    // A crash or a power loss then costs at most one period of resume data.
    resumeTimer_ = new QTimer(this);
    connect(resumeTimer_, &QTimer::timeout, this, &LibTorrentApi::saveChangedResumeData);
    resumeTimer_->setInterval(resumeSaveIntervalMs.load());
    resumeTimer_->start();
    statsClock_.start();
    // The first state update comes with the first tick.
    if (session_) {
        session_->post_torrent_updates(kStatusFlags);
        ++updatesPosted_;
    }
    if (deferredCleanKeys_) {
        const QSet<QString> keys = *deferredCleanKeys_;
        deferredCleanKeys_.reset();
        cleanUnusedFoldersNow(keys);
    }
}

// Direct connections: the alert behind each signal is gone after the batch.
void LibTorrentApi::connectAlertHandler()
{
    const auto direct = Qt::DirectConnection;
    AlertHandler *handler = alertHandler_;
    connect(
        handler, &AlertHandler::stateUpdate, this,
        [this](const lt::state_update_alert *alert) { takeStateUpdate(alert->status); }, direct);
    connect(handler, &AlertHandler::sessionStats, this, &LibTorrentApi::updateRates, direct);
    connect(handler, &AlertHandler::torrentAdded, this, &LibTorrentApi::torrentAdded, direct);
    connect(handler, &AlertHandler::torrentRemoved, this, &LibTorrentApi::torrentRemoved, direct);
    connect(handler, &AlertHandler::torrentChecked, this, &LibTorrentApi::torrentChecked, direct);
    connect(handler, &AlertHandler::fileRenamed, this, &LibTorrentApi::resumeDataChanged, direct);
    connect(handler, &AlertHandler::fastresumeRejected, this, &LibTorrentApi::resumeDataChanged,
            direct);
    connect(
        handler, &AlertHandler::storageMoved, this,
        [this](const lt::torrent_handle &handle, const QString &storagePath) {
            if (Folder *record = folderOf(handle)) {
                record->resumeDirty = true;
                refresh(*record);
            }
            if (storageMoveManager_)
                storageMoveManager_->moved(handle, storagePath);
        },
        direct);
    connect(
        handler, &AlertHandler::storageMoveFailed, this,
        [this](const lt::torrent_handle &handle) {
            if (storageMoveManager_)
                storageMoveManager_->moveFailed(handle);
            if (Folder *record = folderOf(handle))
                refresh(*record);
        },
        direct);
    connect(handler, &AlertHandler::torrentFinished, this, &LibTorrentApi::torrentFinished, direct);
    connect(handler, &AlertHandler::trackerAnswered, this, &LibTorrentApi::trackerAnswered, direct);
    connect(handler, &AlertHandler::metadataReceived, this, &LibTorrentApi::metadataReceived,
            direct);
    connect(handler, &AlertHandler::resumeDataSaved, this, &LibTorrentApi::storeResumeData, direct);
    connect(handler, &AlertHandler::resumeDataFailed, this, &LibTorrentApi::resumeDataFailed,
            direct);
    connect(handler, &AlertHandler::fileError, this, &LibTorrentApi::fileError, direct);
    connect(handler, &AlertHandler::listening, this, &LibTorrentApi::checkListenPort, direct);
}

QString LibTorrentApi::portSetting()
{
    return SettingsModel::portEnabled() ? SettingsModel::port() : QStringLiteral("41000");
}

QString LibTorrentApi::listenInterfaces(const QString &port) const
{
    QString address = SettingsModel::bindAddress().trimmed();
    if (address.isEmpty())
        address = QStringLiteral("0.0.0.0");
    else if (QHostAddress(address).protocol() == QAbstractSocket::IPv6Protocol)
        address = QLatin1Char('[') + address + QLatin1Char(']');
    return address + QLatin1Char(':') + port;
}

// A mirror serves a community's players, a torrent per mod for each of them,
// and takes more connections than the library's default of 200 a player
// keeps: a player's own connections beyond the 200 a seeder of the library's
// defaults takes would only be turned away by it, and a peer that turned a
// torrent away is tried again a minute later (200 mods of 5 MiB from one
// such seeder took 64 s at 500 connections, 16 s at 200). A few are kept
// back for the files the session has open.
int LibTorrentApi::connectionLimit()
{
    static const int openFiles = Platform::raiseOpenFileLimit();
    const int wanted = mirrorMode ? 1000 : 200;
    return openFiles > 0 ? std::max(50, std::min(wanted, openFiles - 200)) : wanted;
}

void LibTorrentApi::applySessionSettings(lt::settings_pack &pack) const
{
    pack.set_int(lt::settings_pack::allowed_enc_level, lt::settings_pack::pe_plaintext);
    pack.set_int(lt::settings_pack::in_enc_policy, lt::settings_pack::pe_disabled);
    pack.set_int(lt::settings_pack::out_enc_policy, lt::settings_pack::pe_disabled);
    pack.set_bool(lt::settings_pack::enable_incoming_tcp, true);
    pack.set_bool(lt::settings_pack::enable_outgoing_tcp, true);
    pack.set_bool(lt::settings_pack::enable_incoming_utp, false);
    pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
    pack.set_int(lt::settings_pack::unchoke_slots_limit, 100);
    pack.set_int(lt::settings_pack::connections_limit, connectionLimit());
    // Connections arrive in bursts (a community's players after an update,
    // the mods of a first sync at once). With the library's backlog of 5 the
    // system left those beyond the first few of a burst unaccepted; they ran
    // out their handshake time, and their torrents then waited two minutes
    // before trying the peer again: a first sync of 2000 mods took 140 s
    // instead of 10 in about one run in three.
    pack.set_int(lt::settings_pack::listen_queue_size, kListenBacklog);
    // A peer that turned a torrent away is tried again after this many
    // seconds times its failures so far plus one: with the library's minute,
    // a mod whose only seeder was busy for a moment waited a minute with
    // nothing to do. After three failures the peer is dropped as before.
    pack.set_int(lt::settings_pack::min_reconnect_time, kReconnectSeconds);
    // Each torrent dials its first peers at once when the tracker first
    // answers, and the library books every such dial against the outgoing
    // connections of the seconds after it: with its 30 a second, the 4000
    // dials of a first sync of 2000 mods left no connection to any peer for
    // 130 s, so a mod whose only seeder missed the handshake waited that long
    // instead of the reconnect delay. The number actually dialled a second
    // stays bounded by the library's smoothing, half the free connections.
    pack.set_int(lt::settings_pack::connection_speed, kConnectionSpeed);
    QString agent = QString::fromLatin1(mirrorMode ? "Quorvel_Mirror" : "Quorvel");
    if (mirrorMode) {
        pack.set_int(lt::settings_pack::seed_choking_algorithm, lt::settings_pack::fastest_upload);
    }
    agent += QLatin1Char('/') + QString::fromLatin1(Quorvel::kVersion);
    pack.set_str(lt::settings_pack::user_agent, agent.toStdString());
    pack.set_str(lt::settings_pack::listen_interfaces,
                 listenInterfaces(portSetting()).toStdString());
    pack.set_str(lt::settings_pack::outgoing_interfaces,
                 SettingsModel::bindAddress().trimmed().toStdString());
    const QString maxUpload = SettingsModel::maxUpload();
    if (!maxUpload.isEmpty())
        pack.set_int(lt::settings_pack::upload_rate_limit,
                     SettingsModel::rateLimitKiB(maxUpload) * 1024);
    const QString maxDownload = SettingsModel::maxDownload();
    if (!maxDownload.isEmpty())
        pack.set_int(lt::settings_pack::download_rate_limit,
                     SettingsModel::rateLimitKiB(maxDownload) * 1024);
    applyQueueSettings(pack);
    // Alerts are taken once a second; a mirror of a few thousand mods makes
    // more of them in a second than the library keeps by default, and an
    // alert dropped is a check, a move or a resume file nobody hears about.
    pack.set_int(lt::settings_pack::alert_queue_size, 100000);
    // The default mask is errors only; most of the alerts the engine handles
    // are status, storage and port-mapping alerts, and the trackers' answers
    // tell the player why a mod finds no peers.
    pack.set_int(lt::settings_pack::alert_mask,
                 lt::alert_category::error | lt::alert_category::status |
                     lt::alert_category::storage | lt::alert_category::port_mapping |
                     lt::alert_category::tracker);
}

// Every mod the model starts transfers at once: the library's queue (3
// downloads, 5 seeds, 15 torrents in all, re-evaluated every 30 s) would
// leave most of a community's mods waiting with an idle line, and a mirror
// seeding only a few of its mods. Announces are not rationed either, or a
// mirror of a few thousand mods would never tell the tracker about some.
// Checking reads and hashes on every core, and every mod waiting for its
// check starts at once: the library starts a queued check only on its next
// round, about a second later, so a recheck of many small mods was bound by
// those rounds rather than by the disk. Files are mapped into memory, so a
// check in progress holds no buffers of its own.
void LibTorrentApi::applyQueueSettings(lt::settings_pack &pack)
{
    for (const int limit :
         {lt::settings_pack::active_downloads, lt::settings_pack::active_seeds,
          lt::settings_pack::active_checking, lt::settings_pack::active_limit,
          lt::settings_pack::active_tracker_limit, lt::settings_pack::active_dht_limit,
          lt::settings_pack::active_lsd_limit})
        pack.set_int(limit, -1);
    pack.set_int(lt::settings_pack::hashing_threads, std::max(1, QThread::idealThreadCount()));
}

bool LibTorrentApi::createSession()
{
    LOG_SIG;
    if (session_) {
        LOG_ERROR << "Session is not null.";
        session_.reset();
    }
    // The stored state comes first and the engine's own settings are laid over
    // it, so a stored user agent, listen address or alert mask never wins.
    lt::session_params params;
    const bool loaded = loadLtSettings(params);
    applySessionSettings(params.settings);
    bool numeric = false;
    const int port = portSetting().trimmed().toInt(&numeric);
    configuredPort_ = numeric ? port : -1;
    params.disk_io_constructor = makeDiskIo;
    session_ = std::make_unique<lt::session>(std::move(params));
    limitLocalPeers();
    loadTorrentFiles(QDir(SettingsModel::syncDir()));
    return loaded;
}

// The library puts peers on local networks and loopback into a peer class
// of their own that no rate limit holds, so a mirror on the LAN sent at full
// speed whatever limit the player had set. Those peers are in the global
// class too, whose limits are the ones set, and stay known as local (always
// unchoked, a larger connection share).
void LibTorrentApi::limitLocalPeers()
{
    const std::uint32_t global = 1u
                                 << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
    const std::uint32_t local = 1u << static_cast<std::uint32_t>(lt::session::local_peer_class_id);
    const std::pair<const char *, const char *> localRanges[] = {
        {"10.0.0.0", "10.255.255.255"},
        {"172.16.0.0", "172.31.255.255"},
        {"192.168.0.0", "192.168.255.255"},
        {"169.254.0.0", "169.254.255.255"},
        {"127.0.0.0", "127.255.255.255"},
        {"fe80::", "febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {"::1", "::1"},
    };
    lt::ip_filter classes;
    classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"), global);
    classes.add_rule(lt::make_address("::"),
                     lt::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), global);
    for (const auto &range : localRanges)
        classes.add_rule(lt::make_address(range.first), lt::make_address(range.second),
                         global | local);
    session_->set_peer_class_filter(classes);
}

bool LibTorrentApi::loadLtSettings(lt::session_params &params)
{
    LOG_SIG;
    // A first start has no state yet; that is no failure to read one.
    if (!QFileInfo::exists(settingsFile_))
        return false;
    const QByteArray bytes = FileUtils::readFile(settingsFile_);
    if (bytes.isEmpty())
        return false;
    LOG << bytes.size() << " bytes read.";
    lt::error_code ec;
    const lt::bdecode_node node = lt::bdecode(lt::span<char const>(bytes.constData(), bytes.size()),
                                              ec, nullptr, 100, 1000000);
    if (ec || node.type() != lt::bdecode_node::dict_t) {
        LOG << "Failure";
        return false;
    }
    try {
        params = lt::read_session_params(node);
    } catch (const std::exception &) {
        LOG << "Failure";
        params = lt::session_params();
        return false;
    }
    LOG << "Data loaded";
    return true;
}

void LibTorrentApi::saveSettings()
{
    if (!session_)
        return;
    const QByteArray bytes = toBytes(lt::write_session_params_buf(session_->session_state()));
    QDir().mkpath(SettingsModel::syncDir());
    FileUtils::writeFile(bytes, settingsFile_);
    LOG << "Data saved. " << bytes.size() << " bytes written.";
}

// The run-time settings: the limits and the port. They reach the session on
// its own thread.
void LibTorrentApi::setMaxUpload(int limit)
{
    queueOnWorker([this, limit] { setMaxUploadSlot(limit); });
}

void LibTorrentApi::setMaxDownload(int limit)
{
    queueOnWorker([this, limit] { setMaxDownloadSlot(limit); });
}

void LibTorrentApi::setPort(int port)
{
    queueOnWorker([this, port] { setPortSlot(port); });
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

void LibTorrentApi::shutdown()
{
    if (shutDown_)
        return;
    shutDown_ = true;
    if (alertTimer_ && alertTimer_->isActive())
        alertTimer_->stop();
    if (startTimer_)
        startTimer_->stop();
    if (resumeTimer_)
        resumeTimer_->stop();
    LOG << "Alert timer stopped";
    // .torrent downloads in flight are abandoned: the folder is fetched again
    // on the next start.
    for (auto &entry : folders_)
        cancelFetch(*entry.second);
    fetchQueue_.clear();
    saveSettings();
    generateResumeData();

    bool keepSession = false;
    for (auto &entry : folders_) {
        Folder &record = *entry.second;
        // One still waiting for its start was never handed to the library.
        if (record.role != Folder::Role::Mod || (!record.handle.is_valid() && !record.adding) ||
            record.waitingAdd)
            continue;
        const QString &key = entry.first;
        if (record.handle.is_valid()) {
            // A .torrent already stored holds everything a restart needs.
            if (!record.torrentStored)
                saveTorrentFile(record.handle);
        } else {
            LOG_ERROR << key
                      << " does not exist. Not deleting the session, since deleting it would hang.";
            keepSession = true;
        }
        LOG << "Removing " << key << " from sync";
        try {
            if (session_ && record.handle.is_valid())
                session_->remove_torrent(record.handle);
        } catch (const std::exception &) {
        }
    }
    saveDeltaTorrent();
    LOG << "Settings saved";
    if (storageMoveManager_ && storageMoveManager_->count() > 0)
        keepSession = true;
    storageMoveManager_.reset();
    delete alertTimer_;
    alertTimer_ = nullptr;
    delete network_;
    network_ = nullptr;
    downloadRate_.store(0);
    uploadRate_.store(0);
    // Everything stored is on disk before the engine says it is done.
    if (writer_) {
        writer_->flush();
        writer_.reset();
    }
    if (session_ && !keepSession) {
        session_.reset();
        LOG << "Session deleted";
    } else if (session_) {
        // Deliberately left alive: a session with an unfinished move or a lost
        // torrent is not worth a hang at exit.
        (void)session_.release();
    }
    LOG << "Shutdown completed.";
    emit shutdownCompleted();
}
