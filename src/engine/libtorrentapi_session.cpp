// LibTorrentApi: start-up, session, shutdown.

#include "engine/libtorrentapi.h"

#include <algorithm>
#include <exception>
#include <vector>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>

#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QThread>
#include <QTimer>

#include "common/fileutils.h"
#include "common/globals.h"
#include "common/settingsmodel.h"
#include "engine/alerthandler.h"
#include "engine/libtorrentapi_p.h"
#include "engine/storagemovemanager.h"

using namespace LibTorrentApiDetail;

void LibTorrentApi::init()
{
    startUp();
    emit initCompleted();
}

void LibTorrentApi::initDelta()
{
    startUp();
    enableDeltaUpdatesSlot();
    emit initCompleted();
}

void LibTorrentApi::startUp()
{
    createSession();
    storageMoveManager_ = std::make_unique<StorageMoveManager>();
    connect(storageMoveManager_.get(), &StorageMoveManager::moveFinished, this,
            &LibTorrentApi::storageMoveFinished);
    alertHandler_ = new AlertHandler(this);
    connectAlertHandler();
    network_ = new QNetworkAccessManager(this);
    alertTimer_ = new QTimer(this);
    connect(alertTimer_, &QTimer::timeout, this, &LibTorrentApi::handleAlerts);
    connect(alertTimer_, &QTimer::timeout, storageMoveManager_.get(), &StorageMoveManager::update);
    alertTimer_->setInterval(kAlertIntervalMs);
    alertTimer_->start();
    // A crash or a power loss then costs at most one period of resume data.
    resumeTimer_ = new QTimer(this);
    connect(resumeTimer_, &QTimer::timeout, this, &LibTorrentApi::saveChangedResumeData);
    resumeTimer_->setInterval(resumeSaveIntervalMs.load());
    resumeTimer_->start();
    statsClock_.start();
    ready_.store(true);
    if (deferredCleanKeys_) {
        const QSet<QString> keys = *deferredCleanKeys_;
        deferredCleanKeys_.reset();
        cleanUnusedFoldersNow(keys);
    }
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
    QString agent = QString::fromLatin1(mirrorMode ? "Quorvel_Mirror" : "Quorvel");
    if (mirrorMode) {
        pack.set_int(lt::settings_pack::connections_limit, 1000);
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
    // are status, storage and port-mapping alerts.
    pack.set_int(lt::settings_pack::alert_mask,
                 lt::alert_category::error | lt::alert_category::status |
                     lt::alert_category::storage | lt::alert_category::port_mapping);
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
    session_ = std::make_unique<lt::session>(std::move(params));
    loadTorrentFiles(QDir(SettingsModel::syncDir()));
    return loaded;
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

void LibTorrentApi::shutdown()
{
    if (shutDown_)
        return;
    shutDown_ = true;
    if (alertTimer_ && alertTimer_->isActive())
        alertTimer_->stop();
    if (resumeTimer_)
        resumeTimer_->stop();
    LOG << "Alert timer stopped";
    // .torrent downloads in flight are abandoned: the folder is fetched again
    // on the next start.
    const QStringList fetching = fetches_.keys();
    for (const QString &key : fetching)
        cancelFetch(key);
    takeAllAdded();
    saveSettings();
    generateResumeData();

    bool keepSession = false;
    for (auto it = torrents_.cbegin(); it != torrents_.cend(); ++it) {
        const QString &key = it.key();
        if (folderExists(key)) {
            saveTorrentFile(getHandle(key, false));
        } else {
            LOG_ERROR << key
                      << " does not exist. Not deleting the session, since deleting it would hang.";
            keepSession = true;
        }
        LOG << "Removing " << key << " from sync";
        try {
            if (session_ && it.value().is_valid())
                session_->remove_torrent(it.value());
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
