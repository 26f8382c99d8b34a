#include "engine/libtorrentapi.h"

#include <algorithm>
#include <exception>
#include <vector>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/session_stats.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <QDirIterator>
#include <QFileInfo>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QSemaphore>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include "common/fileutils.h"
#include "common/globals.h"
#include "common/log.h"
#include "common/settingsmodel.h"
#include "delta/deltamanager.h"
#include "engine/alerthandler.h"
#include "engine/storagemovemanager.h"
#include "engine/torrentdownload.h"

namespace {

constexpr int kAlertIntervalMs = 1000;
constexpr int kDefaultFetchDelayMs = 30000;
constexpr int kMaxFetchDelayMs = 5 * 60 * 1000;
constexpr int kBlockingFetchMs = 10000;
// A call from another thread waits this long for the worker thread; longer
// than the worker's own longest blocking wait (the 10 s metadata wait).
constexpr int kCrossThreadWaitMs = 30000;
constexpr int kShutdownWaitMs = 180000;

std::atomic<int> firstFetchRetryMs{kDefaultFetchDelayMs};
std::atomic<int> fetchTimeoutMs{kDefaultFetchDelayMs};

QString hexOf(const lt::info_hash_t &hashes)
{
    const lt::sha1_hash hash = hashes.has_v1() ? hashes.v1 : hashes.get_best();
    return QString::fromLatin1(QByteArray(hash.data(), static_cast<int>(hash.size())).toHex());
}

QByteArray toBytes(const std::vector<char> &buffer)
{
    return QByteArray(buffer.data(), static_cast<int>(buffer.size()));
}

bool isCheckingState(int state)
{
    return state == lt::torrent_status::checking_files || state == 6 ||
           state == lt::torrent_status::checking_resume_data;
}

} // namespace

LibTorrentApi::LibTorrentApi(const QString &deltaUpdatesKey)
    : QObject(nullptr), deltaUpdatesKey_(deltaUpdatesKey)
{
    ready_.store(false);
    settingsFile_ = SettingsModel::syncDir() + QStringLiteral("/libtorrent.dat");
    if (workerThread)
        moveToThread(workerThread);
}

LibTorrentApi::~LibTorrentApi()
{
    if (offWorkerThread())
        onWorkerThread(
            [this] {
                shutdown();
                return true;
            },
            false, kShutdownWaitMs);
    else
        shutdown();
}

// ---------------------------------------------------------------------------
// Threads

bool LibTorrentApi::offWorkerThread() const
{
    QThread *own = thread();
    return own && QThread::currentThread() != own && own->isRunning();
}

// Runs call on the worker thread and waits for its answer. The call is queued
// rather than invoked with a blocking connection so that a worker thread that
// no longer runs its event loop (it is being shut down) cannot hang the
// caller: after the wait the neutral answer is given.
template <typename T, typename F> T LibTorrentApi::onWorkerThread(F &&call, T neutral, int waitMs)
{
    struct Answer
    {
        QSemaphore done;
        T value;
    };
    auto answer = std::make_shared<Answer>();
    answer->value = neutral;
    QMetaObject::invokeMethod(
        this,
        [answer, call]() mutable {
            answer->value = call();
            answer->done.release();
        },
        Qt::QueuedConnection);
    if (!answer->done.tryAcquire(1, waitMs)) {
        LOG_ERROR << "The engine thread did not answer in time.";
        return neutral;
    }
    return answer->value;
}

#define QV_ON_WORKER(neutral, expression)                                                          \
    do {                                                                                           \
        if (offWorkerThread())                                                                     \
            return onWorkerThread([=] { return expression; }, neutral, kCrossThreadWaitMs);        \
    } while (false)

#define QV_ON_WORKER_VOID(statement)                                                               \
    do {                                                                                           \
        if (offWorkerThread()) {                                                                   \
            onWorkerThread(                                                                        \
                [=] {                                                                              \
                    statement;                                                                     \
                    return true;                                                                   \
                },                                                                                 \
                false, kCrossThreadWaitMs);                                                        \
            return;                                                                                \
        }                                                                                          \
    } while (false)

// ---------------------------------------------------------------------------
// Start-up, session, shutdown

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
    alertHandler_ = new AlertHandler(this);
    network_ = new QNetworkAccessManager(this);
    alertTimer_ = new QTimer(this);
    connect(alertTimer_, &QTimer::timeout, this, &LibTorrentApi::handleAlerts);
    connect(alertTimer_, &QTimer::timeout, storageMoveManager_.get(), &StorageMoveManager::update);
    alertTimer_->setInterval(kAlertIntervalMs);
    alertTimer_->start();
    statsClock_.start();
    ready_.store(true);
    if (deferredCleanKeys_) {
        const QSet<QString> keys = *deferredCleanKeys_;
        deferredCleanKeys_.reset();
        cleanUnusedFoldersNow(keys);
    }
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
    const QString port =
        SettingsModel::portEnabled() ? SettingsModel::port() : QStringLiteral("41000");
    pack.set_str(lt::settings_pack::listen_interfaces, listenInterfaces(port).toStdString());
    pack.set_str(lt::settings_pack::outgoing_interfaces,
                 SettingsModel::bindAddress().trimmed().toStdString());
    const QString maxUpload = SettingsModel::maxUpload();
    if (!maxUpload.isEmpty())
        pack.set_int(lt::settings_pack::upload_rate_limit, maxUpload.toInt() * 1024);
    const QString maxDownload = SettingsModel::maxDownload();
    if (!maxDownload.isEmpty())
        pack.set_int(lt::settings_pack::download_rate_limit, maxDownload.toInt() * 1024);
    // The default mask is errors only; most of the alerts the engine handles
    // are status, storage and port-mapping alerts.
    pack.set_int(lt::settings_pack::alert_mask,
                 lt::alert_category::error | lt::alert_category::status |
                     lt::alert_category::storage | lt::alert_category::port_mapping);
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
    session_ = std::make_unique<lt::session>(std::move(params));
    loadTorrentFiles(QDir(SettingsModel::syncDir()));
    return loaded;
}

bool LibTorrentApi::loadLtSettings(lt::session_params &params)
{
    LOG_SIG;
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
    LOG << "Alert timer stopped";
    // .torrent downloads in flight are abandoned: the folder is fetched again
    // on the next start.
    const QStringList fetching = fetches_.keys();
    for (const QString &key : fetching)
        cancelFetch(key);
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

// ---------------------------------------------------------------------------
// Alerts and rates

void LibTorrentApi::handleAlerts()
{
    if (!session_) {
        LOG << "ERROR: session is null.";
        return;
    }
    std::vector<lt::alert *> alerts;
    session_->pop_alerts(&alerts);
    for (lt::alert *alert : alerts) {
        if (auto *stats = lt::alert_cast<lt::session_stats_alert>(alert))
            updateRates(stats);
        else if (alertHandler_)
            alertHandler_->handleAlert(alert);
    }
    session_->post_session_stats();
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
    pack.set_int(lt::settings_pack::upload_rate_limit, limit * 1024);
    session_->apply_settings(std::move(pack));
}

void LibTorrentApi::setMaxDownloadSlot(int limit)
{
    if (!session_)
        return;
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::download_rate_limit, limit * 1024);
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

// ---------------------------------------------------------------------------
// Look-ups

lt::torrent_handle LibTorrentApi::getHandle(const QString &key, bool log)
{
    lt::torrent_handle handle = torrents_.value(key.toLower());
    if (!handle.is_valid())
        handle = deltaHandle(key);
    if (!handle.is_valid() && log)
        LOG << "ERROR: not found. key = " << key;
    return handle;
}

bool LibTorrentApi::statusOf(const QString &key, lt::torrent_status &status, bool log)
{
    const lt::torrent_handle handle = getHandle(key, log);
    if (!handle.is_valid())
        return false;
    try {
        status = handle.status();
    } catch (const std::exception &) {
        return false;
    }
    return true;
}

QString LibTorrentApi::getHashString(const lt::torrent_handle &handle)
{
    try {
        const lt::torrent_status status = handle.status(lt::torrent_handle::query_name);
        const QString hash = hexOf(status.info_hashes);
        LOG << "hash = " << hash << " name = " << status.name;
        return hash;
    } catch (const std::exception &) {
        return QString();
    }
}

const LibTorrentApi::TorrentFetch *LibTorrentApi::fetchFor(const QString &key) const
{
    auto it = fetches_.constFind(key.toLower());
    return it == fetches_.cend() ? nullptr : &it.value();
}

bool LibTorrentApi::isUrl(const QString &key)
{
    const QString scheme = QUrl(key, QUrl::TolerantMode).scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

bool LibTorrentApi::isMagnet(const QString &key)
{
    return key.startsWith(QLatin1String("magnet:"), Qt::CaseInsensitive);
}

lt::add_torrent_params LibTorrentApi::defaultParams() const
{
    lt::add_torrent_params params;
    params.flags = lt::torrent_flags::default_flags | lt::torrent_flags::paused |
                   lt::torrent_flags::auto_managed;
    params.storage_mode = lt::storage_mode_sparse;
    return params;
}

QString LibTorrentApi::saveDir(bool create, bool *readable) const
{
    const QString path = QDir(SettingsModel::modDownloadPath()).absolutePath();
    if (create)
        QDir().mkpath(path);
    if (readable) {
        const QFileInfo info(path);
        *readable = info.isDir() && info.isReadable();
    }
    return QDir::toNativeSeparators(path);
}

// ---------------------------------------------------------------------------
// Adding and removing folders

bool LibTorrentApi::addFolder(const QString &key, const QString &name)
{
    QV_ON_WORKER(false, addFolderInternal(key, name, true));
    return addFolderInternal(key, name, true);
}

bool LibTorrentApi::addFolderInternal(const QString &key, const QString &modName,
                                      bool patchingAllowed)
{
    if (patchingAllowed && deltaTakesOver(key, modName))
        return true;
    const QString lower = key.toLower();
    // A folder that is already there keeps its torrent; adding it again only
    // resumes it, so the running torrent is never lost from the table.
    const lt::torrent_handle existing = torrents_.value(lower);
    if (existing.is_valid()) {
        LOG_ERROR << "Torrent already added.";
        try {
            existing.resume();
        } catch (const std::exception &) {
        }
        return true;
    }
    auto fetch = fetches_.find(lower);
    if (fetch != fetches_.end()) {
        fetch->paused = false;
        if (!fetch->download && fetch->retries)
            startFetch(lower);
        return true;
    }
    const lt::torrent_handle handle = addFolderGenericAsync(key);
    if (fetches_.contains(lower))
        return true; // added when its .torrent has arrived
    torrents_.insert(lower, handle);
    try {
        if (handle.is_valid())
            handle.resume();
    } catch (const std::exception &) {
    }
    return true;
}

lt::torrent_handle LibTorrentApi::addTorrentParams(const QString &key,
                                                   lt::add_torrent_params params)
{
    Q_UNUSED(key)
    lt::error_code ec;
    lt::torrent_handle handle = session_->add_torrent(std::move(params), ec);
    if (ec) {
        LOG_ERROR << "Adding torrent failed: " << ec.message();
        return lt::torrent_handle();
    }
    return handle;
}

lt::torrent_handle LibTorrentApi::addFolderGenericAsync(const QString &key)
{
    lt::torrent_handle fromParams = addFolderFromParams(key);
    if (fromParams.is_valid())
        return fromParams;
    if (!session_) {
        LOG << "ERROR: session is null.";
        return lt::torrent_handle();
    }
    bool readable = false;
    const QString savePath = saveDir(true, &readable);
    if (!readable) {
        LOG_ERROR << "Parent dir " << QDir(savePath).absolutePath() << " is not readable.";
        return lt::torrent_handle();
    }
    if (folderExists(key)) {
        LOG_ERROR << "Torrent already added.";
        return lt::torrent_handle();
    }
    const QString lower = key.toLower();
    lt::add_torrent_params params = defaultParams();
    QString url;
    if (QFileInfo(key).isFile()) {
        params.ti = loadFromFile(key);
        if (!params.ti)
            return lt::torrent_handle();
    } else if (isMagnet(key)) {
        lt::error_code ec;
        lt::parse_magnet_uri(key.toStdString(), params, ec);
        if (ec) {
            LOG_ERROR << "Adding torrent failed: " << ec.message();
            return lt::torrent_handle();
        }
        url = key;
    } else if (isUrl(key)) {
        // The .torrent is downloaded first; the folder is known meanwhile.
        TorrentFetch fetch;
        fetch.url = key;
        fetch.nextRetryMs = firstFetchRetryMs.load();
        fetches_.insert(lower, fetch);
        LOG << "url = " << key << " save_path = " << savePath;
        LOG << "Adding " << key << " to sync";
        startFetch(lower);
        return lt::torrent_handle();
    } else {
        TorrentFetch unsupported;
        unsupported.url = key;
        unsupported.error = QStringLiteral("Unsupported torrent location");
        unsupported.retries = false;
        fetches_.insert(lower, unsupported);
        LOG_ERROR << "Unsupported torrent location: " << key;
        return lt::torrent_handle();
    }
    params.save_path = savePath.toStdString();
    params.flags |= lt::torrent_flags::paused;
    LOG << "url = " << url << " save_path = " << savePath;
    LOG << "Adding " << key << " to sync";
    return addTorrentParams(key, std::move(params));
}

lt::torrent_handle LibTorrentApi::addFolderFromParams(const QString &key)
{
    const QString lower = key.toLower();
    auto it = pendingParams_.constFind(lower);
    if (it == pendingParams_.cend() || !session_)
        return lt::torrent_handle();
    LOG << "Adding " << key << " to sync";
    const lt::torrent_handle handle = addTorrentParams(key, it.value());
    if (handle.is_valid() && lower != deltaUpdatesKey_.toLower())
        torrents_.insert(lower, handle);
    return handle;
}

lt::torrent_handle LibTorrentApi::addFolderGeneric(const QString &key)
{
    lt::torrent_handle handle = addFolderFromParams(key);
    if (!handle.is_valid() && isUrl(key) && !QFileInfo(key).isFile()) {
        if (!session_) {
            LOG << "ERROR: session is null.";
            return lt::torrent_handle();
        }
        // This caller waits for the torrent, and its thread runs no event loop
        // meanwhile, so the download runs on a helper thread of its own.
        lt::add_torrent_params params;
        const QString error = TorrentDownload::fetchBlocking(key, kBlockingFetchMs, params);
        if (!error.isEmpty()) {
            LOG_ERROR << "Failure downloading torrent from " << key << ":" << error;
            return lt::torrent_handle();
        }
        const lt::add_torrent_params defaults = defaultParams();
        params.flags = defaults.flags;
        params.storage_mode = defaults.storage_mode;
        params.save_path = saveDir(true).toStdString();
        LOG << "Adding " << key << " to sync";
        handle = addTorrentParams(key, std::move(params));
    } else if (!handle.is_valid()) {
        handle = addFolderGenericAsync(key);
    }
    if (!handle.is_valid())
        return handle;
    try {
        for (int i = 0;
             i < 100 && handle.status().state == lt::torrent_status::downloading_metadata; ++i)
            QThread::msleep(100);
        const lt::torrent_status status = handle.status();
        if (status.state == lt::torrent_status::downloading_metadata) {
            LOG_ERROR << "Failure downloading torrent from " << key << ":"
                      << (status.errc ? status.errc.message() : std::string());
            return lt::torrent_handle();
        }
    } catch (const std::exception &) {
        return lt::torrent_handle();
    }
    return handle;
}

void LibTorrentApi::startFetch(const QString &lowerKey)
{
    auto it = fetches_.find(lowerKey);
    if (it == fetches_.end() || !network_)
        return;
    it->error.clear();
    if (it->retryTimer)
        it->retryTimer->stop();
    it->download = new TorrentDownload(
        network_, it->url, fetchTimeoutMs.load(),
        [this, lowerKey](const lt::add_torrent_params &params, const QString &error) {
            fetchFinished(lowerKey, params, error);
        },
        this);
    it->download->start();
}

void LibTorrentApi::fetchFinished(const QString &lowerKey, const lt::add_torrent_params &params,
                                  const QString &error)
{
    auto it = fetches_.find(lowerKey);
    if (it == fetches_.end())
        return;
    if (it->download) {
        it->download->deleteLater();
        it->download = nullptr;
    }
    QString reason = error;
    lt::torrent_handle handle;
    if (reason.isEmpty() && !session_)
        reason = QStringLiteral("the engine has no session");
    if (reason.isEmpty()) {
        lt::add_torrent_params add = params;
        const lt::add_torrent_params defaults = defaultParams();
        add.flags = defaults.flags;
        add.storage_mode = defaults.storage_mode;
        add.save_path = saveDir(true).toStdString();
        lt::error_code ec;
        handle = session_->add_torrent(std::move(add), ec);
        if (ec)
            reason = QString::fromStdString(ec.message());
    }
    if (!reason.isEmpty()) {
        it->error = QStringLiteral("Downloading torrent file failed: ") + reason;
        LOG_WARNING << it->error << " url = " << it->url;
        if (!it->paused && it->retries)
            scheduleRetry(lowerKey);
        return;
    }
    const bool paused = it->paused;
    const QString url = it->url;
    if (it->retryTimer)
        it->retryTimer->deleteLater();
    fetches_.erase(it);
    torrents_.insert(lowerKey, handle);
    LOG << "Torrent file downloaded from " << url;
    try {
        if (paused)
            handle.unset_flags(lt::torrent_flags::auto_managed);
        else
            handle.resume();
    } catch (const std::exception &) {
    }
}

void LibTorrentApi::scheduleRetry(const QString &lowerKey)
{
    auto it = fetches_.find(lowerKey);
    if (it == fetches_.end())
        return;
    if (!it->retryTimer) {
        it->retryTimer = new QTimer(this);
        it->retryTimer->setSingleShot(true);
        connect(it->retryTimer, &QTimer::timeout, this, [this, lowerKey] {
            auto entry = fetches_.find(lowerKey);
            if (entry != fetches_.end() && !entry->paused && !entry->download)
                startFetch(lowerKey);
        });
    }
    it->retryTimer->start(it->nextRetryMs);
    it->nextRetryMs = std::min(it->nextRetryMs * 2, kMaxFetchDelayMs);
}

void LibTorrentApi::cancelFetch(const QString &lowerKey)
{
    auto it = fetches_.find(lowerKey);
    if (it == fetches_.end())
        return;
    if (it->download) {
        it->download->cancel();
        it->download->deleteLater();
    }
    if (it->retryTimer)
        it->retryTimer->deleteLater();
    fetches_.erase(it);
}

bool LibTorrentApi::removeFolder(const QString &key)
{
    return QMetaObject::invokeMethod(this, "removeFolderSlot", Qt::QueuedConnection,
                                     Q_ARG(QString, key));
}

bool LibTorrentApi::removeFolderSlot(QString key)
{
    LOG << "key = " << key;
    if (!session_)
        return false;
    const QString lower = key.toLower();
    if (fetches_.contains(lower)) {
        LOG << "Removing " << key << " from sync";
        cancelFetch(lower);
        return true;
    }
    const lt::torrent_handle handle = getHandle(key);
    if (!handle.is_valid())
        return false;
    QString hash;
    try {
        hash = getHashString(handle);
        LOG << "Removing " << key << " from sync";
        session_->remove_torrent(handle);
    } catch (const std::exception &e) {
        LOG_ERROR << "Torrent is in invalid state. error = " << e.what() << " state = " << -1;
        return false;
    }
    removeStoredFiles(hash);
    torrents_.remove(lower);
    // Its stored files are gone; a later add starts from the key again.
    pendingParams_.remove(lower);
    for (int round = 0; round < 50; ++round) {
        session_->wait_for_alert(lt::milliseconds(100));
        std::vector<lt::alert *> alerts;
        session_->pop_alerts(&alerts);
        for (lt::alert *alert : alerts) {
            if (lt::alert_cast<lt::torrent_removed_alert>(alert)) {
                LOG << "Removed alert received. Returning...";
                return true;
            }
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Folder control

void LibTorrentApi::setFolderPaused(const QString &key, bool paused)
{
    QV_ON_WORKER_VOID(setFolderPaused(key, paused));
    const QString lower = key.toLower();
    auto fetch = fetches_.find(lower);
    if (fetch != fetches_.end()) {
        LOG << (paused ? "Pausing torrent " : "Starting torrent ") << key;
        fetch->paused = paused;
        if (paused) {
            if (fetch->retryTimer)
                fetch->retryTimer->stop();
        } else if (!fetch->download && fetch->retries) {
            startFetch(lower);
        }
        return;
    }
    if (deltaHandles(key)) {
        pauseDeltaHandled(key, paused);
        return;
    }
    const lt::torrent_handle handle = getHandle(key);
    if (!handle.is_valid())
        return;
    try {
        const QString name =
            QString::fromStdString(handle.status(lt::torrent_handle::query_name).name);
        if (paused) {
            LOG << "Pausing torrent " << name;
            // Out of queue management, or the queue would start it again.
            handle.unset_flags(lt::torrent_flags::auto_managed);
            handle.pause();
            LOG << bool(handle.status().flags & lt::torrent_flags::paused);
        } else {
            LOG << "Starting torrent " << name;
            handle.resume();
            if (mirrorMode) {
                handle.unset_flags(lt::torrent_flags::auto_managed);
                LOG << "Auto management disabled for " << name << " in mirror mode.";
            } else {
                handle.set_flags(lt::torrent_flags::auto_managed);
            }
        }
    } catch (const std::exception &) {
    }
}

// The patches torrent serves every mod in delta patching, so one mod's pause
// must not stall the others' archives; the mod is marked stopped instead and
// its own torrent comes back paused. The patches torrent stays out of queue
// management, so the queue never stops the download of the archives.
void LibTorrentApi::pauseDeltaHandled(const QString &key, bool paused)
{
    if (paused) {
        LOG << "Pausing " << key << " once it is patched";
        deltaPaused_.insert(key.toLower());
        return;
    }
    LOG << "Starting torrent " << key << " (delta patching)";
    deltaPaused_.remove(key.toLower());
    try {
        const lt::torrent_handle patches = deltaHandle(key);
        if (patches.is_valid())
            patches.resume();
    } catch (const std::exception &) {
    }
}

void LibTorrentApi::checkFolder(const QString &key)
{
    QV_ON_WORKER_VOID(checkFolder(key));
    LOG << "Checking torrent with key " << key;
    if (deltaHandles(key)) {
        LOG_ERROR << "Torrent is being delta patched. Recheck refused.";
        return;
    }
    if (fetchFor(key))
        return;
    const lt::torrent_handle handle = getHandle(key);
    try {
        if (handle.is_valid())
            handle.force_recheck();
    } catch (const std::exception &) {
    }
}

void LibTorrentApi::forceStartFolder(const QString &key)
{
    QV_ON_WORKER_VOID(forceStartFolder(key));
    if (fetchFor(key))
        return;
    const lt::torrent_handle handle = getHandle(key);
    try {
        if (handle.is_valid()) {
            handle.queue_position_top();
            handle.unset_flags(lt::torrent_flags::auto_managed);
            handle.resume();
        }
    } catch (const std::exception &) {
    }
}

void LibTorrentApi::moveFolder(const QString &key, const QString &path)
{
    QV_ON_WORKER_VOID(moveFolder(key, path));
    if (fetchFor(key) || !storageMoveManager_)
        return;
    const lt::torrent_handle handle = getHandle(key);
    if (!handle.is_valid())
        return;
    try {
        const lt::torrent_status status =
            handle.status(lt::torrent_handle::query_name | lt::torrent_handle::query_save_path);
        const QString name = QString::fromStdString(status.name);
        const QString from = QDir::fromNativeSeparators(QString::fromStdString(status.save_path));
        const QString to = QDir(path).absolutePath();
        storageMoveManager_->addMove(key, from + QLatin1Char('/') + name,
                                     to + QLatin1Char('/') + name);
        handle.move_storage(QDir::toNativeSeparators(to).toStdString(),
                            lt::move_flags_t::always_replace_files);
    } catch (const std::exception &) {
    }
}

// ---------------------------------------------------------------------------
// Queries

QStringList LibTorrentApi::folderKeys()
{
    QV_ON_WORKER(QStringList(), folderKeys());
    QStringList keys = torrents_.keys();
    for (auto it = fetches_.cbegin(); it != fetches_.cend(); ++it) {
        if (!keys.contains(it.key()))
            keys << it.key();
    }
    return keys + deltaKeys();
}

bool LibTorrentApi::folderNoPeers(const QString &key)
{
    QV_ON_WORKER(true, folderNoPeers(key));
    if (fetchFor(key))
        return true;
    lt::torrent_status status;
    if (!statusOf(key, status))
        return true;
    return status.num_peers == 0 && (status.state == lt::torrent_status::downloading_metadata ||
                                     status.state == lt::torrent_status::downloading);
}

bool LibTorrentApi::folderMovingFiles(const QString &key)
{
    QV_ON_WORKER(false, folderMovingFiles(key));
    return storageMoveManager_ && storageMoveManager_->contains(key);
}

bool LibTorrentApi::folderReady(const QString &key)
{
    QV_ON_WORKER(false, folderReady(key));
    if (deltaHandles(key) || fetchFor(key))
        return false;
    lt::torrent_status status;
    if (!statusOf(key, status))
        return false;
    return status.progress == 1.0f;
}

bool LibTorrentApi::folderQueued(const QString &key)
{
    QV_ON_WORKER(false, folderQueued(key));
    if (deltaHandles(key))
        return deltaState(DeltaState::Queued, key);
    const lt::torrent_handle handle = torrents_.value(key.toLower());
    if (!handle.is_valid())
        return false;
    try {
        const lt::torrent_status status = handle.status();
        const int state = status.state;
        return (status.flags & lt::torrent_flags::auto_managed) && !status.is_finished &&
               (status.flags & lt::torrent_flags::paused) &&
               (state == 0 || state == 1 || state == 3 || state == 6 || state == 7);
    } catch (const std::exception &) {
        return false;
    }
}

bool LibTorrentApi::folderChecking(const QString &key)
{
    QV_ON_WORKER(false, folderChecking(key));
    if (fetchFor(key))
        return false;
    lt::torrent_status status;
    return statusOf(key, status) && isCheckingState(status.state);
}

bool LibTorrentApi::folderDownloading(const QString &key)
{
    QV_ON_WORKER(false, folderDownloading(key));
    if (const TorrentFetch *fetch = fetchFor(key))
        return fetch->download != nullptr;
    lt::torrent_status status;
    return statusOf(key, status) && (status.state == lt::torrent_status::downloading_metadata ||
                                     status.state == lt::torrent_status::downloading);
}

int LibTorrentApi::folderEta(const QString &key)
{
    Q_UNUSED(key)
    LOG_ERROR << "ERROR: folderEta() called while being deprecated";
    return -1;
}

bool LibTorrentApi::folderPatching(const QString &key)
{
    QV_ON_WORKER(false, folderPatching(key));
    return deltaState(DeltaState::Patching, key);
}

bool LibTorrentApi::folderDownloadingPatches(const QString &key)
{
    QV_ON_WORKER(false, folderDownloadingPatches(key));
    return deltaState(DeltaState::DownloadingPatches, key);
}

bool LibTorrentApi::folderExtractingPatch(const QString &key)
{
    QV_ON_WORKER(false, folderExtractingPatch(key));
    return deltaState(DeltaState::ExtractingPatch, key);
}

bool LibTorrentApi::folderCheckingPatches(const QString &key)
{
    QV_ON_WORKER(false, folderCheckingPatches(key));
    if (!deltaHandles(key))
        return false;
    try {
        const lt::torrent_handle patches = deltaHandle(key);
        return patches.is_valid() && isCheckingState(patches.status().state);
    } catch (const std::exception &) {
        return false;
    }
}

QSet<QString> LibTorrentApi::folderFilesUpper(const QString &key)
{
    QV_ON_WORKER(QSet<QString>(), folderFilesUpper(key));
    LOG << "key = " << key;
    QSet<QString> files;
    if (fetchFor(key))
        return files;
    const lt::torrent_handle handle = getHandle(key);
    if (!handle.is_valid())
        return files;
    try {
        std::shared_ptr<const lt::torrent_info> info = handle.torrent_file();
        for (int retry = 0; !info && retry < 5; ++retry) {
            QThread::msleep(1000);
            info = handle.torrent_file();
        }
        if (!info) {
            LOG_ERROR << "torrent_file is null";
            return files;
        }
        const QString savePath = QDir::fromNativeSeparators(
            QString::fromStdString(handle.status(lt::torrent_handle::query_save_path).save_path));
        const lt::file_storage &storage = info->files();
        for (const lt::file_index_t index : storage.file_range()) {
            // Padding files of hybrid torrents never exist on disk.
            if (storage.pad_file_at(index))
                continue;
            const QString path =
                savePath + QLatin1Char('/') +
                QDir::fromNativeSeparators(QString::fromStdString(storage.file_path(index)));
            files.insert(QFileInfo(path).absoluteFilePath().toUpper());
        }
    } catch (const std::exception &) {
        return QSet<QString>();
    }
    return files;
}

bool LibTorrentApi::folderExists(const QString &key)
{
    QV_ON_WORKER(false, folderExists(key));
    return fetchFor(key) || getHandle(key, false).is_valid();
}

bool LibTorrentApi::folderPaused(const QString &key)
{
    QV_ON_WORKER(false, folderPaused(key));
    if (const TorrentFetch *fetch = fetchFor(key))
        return fetch->paused;
    if (deltaHandles(key))
        return deltaPaused_.contains(key.toLower());
    lt::torrent_status status;
    return statusOf(key, status) && (status.flags & lt::torrent_flags::paused);
}

QString LibTorrentApi::folderError(const QString &key)
{
    QV_ON_WORKER(QString(), folderError(key));
    if (const TorrentFetch *fetch = fetchFor(key))
        return fetch->error;
    lt::torrent_status status;
    if (!statusOf(key, status) || !status.errc)
        return QString();
    QString text = QString::fromStdString(status.errc.message());
    if (static_cast<int>(status.error_file) >= 0) {
        if (const auto info = status.torrent_file.lock())
            text += QStringLiteral(" (%1)").arg(
                QString::fromStdString(info->files().file_path(status.error_file)));
    }
    return text;
}

QString LibTorrentApi::folderPath(const QString &key)
{
    QV_ON_WORKER(QString(), folderPath(key));
    if (fetchFor(key))
        return QString();
    lt::torrent_status status;
    if (!statusOf(key, status))
        return QString();
    const QString name =
        deltaHandles(key) ? deltaModName(key) : QString::fromStdString(status.name);
    return QDir::fromNativeSeparators(QString::fromStdString(status.save_path)) + QLatin1Char('/') +
           name;
}

qint64 LibTorrentApi::folderTotalWanted(const QString &key)
{
    QV_ON_WORKER(qint64(-1), folderTotalWanted(key));
    if (storageMoveManager_ && storageMoveManager_->contains(key))
        return storageMoveManager_->moveInfo(key).total;
    if (deltaHandles(key))
        return deltaTotal(key, false);
    if (fetchFor(key))
        return -1;
    lt::torrent_status status;
    if (!statusOf(key, status) || status.state == lt::torrent_status::downloading_metadata)
        return -1;
    return status.total_wanted;
}

qint64 LibTorrentApi::folderTotalWantedDone(const QString &key)
{
    QV_ON_WORKER(qint64(-1), folderTotalWantedDone(key));
    if (storageMoveManager_ && storageMoveManager_->contains(key))
        return storageMoveManager_->moveInfo(key).moved;
    if (deltaHandles(key))
        return deltaTotal(key, true);
    if (fetchFor(key))
        return -1;
    lt::torrent_status status;
    if (!statusOf(key, status) || status.state == lt::torrent_status::downloading_metadata)
        return -1;
    return status.total_wanted_done;
}

// ---------------------------------------------------------------------------
// Stored files

void LibTorrentApi::cleanUnusedFolders(const QSet<QString> &keys)
{
    // Queued rather than waited for: the caller needs no answer, and the queue
    // keeps it behind the start-up step queued before it.
    if (offWorkerThread()) {
        QMetaObject::invokeMethod(
            this, [this, keys] { cleanUnusedFolders(keys); }, Qt::QueuedConnection);
        return;
    }
    if (!ready_.load()) {
        // The start-up scan has not filled the pending parameters yet; clean
        // right after it, or nothing would be found to clean.
        deferredCleanKeys_ = keys;
        return;
    }
    cleanUnusedFoldersNow(keys);
}

void LibTorrentApi::cleanUnusedFoldersNow(const QSet<QString> &keys)
{
    QSet<QString> wanted;
    for (const QString &key : keys)
        wanted.insert(key.toLower());
    const QString deltaKey = deltaUpdatesKey_.toLower();
    const QStringList pending = pendingParams_.keys();
    for (const QString &key : pending) {
        if (wanted.contains(key) || key == deltaKey)
            continue;
        LOG << "Removing stored files of " << key;
        removeStoredFiles(storedHashes_.value(key));
        pendingParams_.remove(key);
    }
}

void LibTorrentApi::removeStoredFiles(const QString &hash)
{
    if (hash.isEmpty())
        return;
    const QString base = SettingsModel::syncDir() + QLatin1Char('/') + hash;
    for (const char *suffix : {".link", ".torrent", ".fastresume"}) {
        const QString path = base + QLatin1String(suffix);
        if (QFileInfo::exists(path))
            FileUtils::safeRemove(path);
    }
}

void LibTorrentApi::loadTorrentFiles(const QDir &dir)
{
    if (!dir.exists() || !QFileInfo(dir.absolutePath()).isReadable()) {
        LOG_WARNING << "Directory " << dir.absolutePath() << " is not readable.";
        return;
    }
    const QString savePath = saveDir(false);
    QDirIterator it(dir.absolutePath(), QDir::Files);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!path.endsWith(QLatin1String(".torrent")))
            continue;
        LOG << "Processing: " << path;
        const QString base = path.left(path.size() - int(qstrlen(".torrent")));
        const std::shared_ptr<lt::torrent_info> info =
            loadFromFile(base + QStringLiteral(".torrent"));
        lt::add_torrent_params params = defaultParams();
        const QByteArray resume = FileUtils::readFile(base + QStringLiteral(".fastresume"));
        if (!resume.isEmpty() && info) {
            lt::error_code ec;
            lt::add_torrent_params fromResume =
                lt::read_resume_data(lt::span<char const>(resume.constData(), resume.size()), ec);
            // Resume data of another torrent would be worse than none.
            if (!ec && fromResume.info_hashes == info->info_hashes()) {
                params = std::move(fromResume);
            } else {
                LOG_WARNING << "Ignoring unusable resume data " << base << ".fastresume";
            }
        }
        // Reading resume data sets flags and save path; the engine's own win.
        params.ti = info;
        params.save_path = savePath.toStdString();
        params.flags = defaultParams().flags;
        params.storage_mode = lt::storage_mode_sparse;
        const QString key =
            QString::fromLocal8Bit(FileUtils::readFile(base + QStringLiteral(".link"))).toLower();
        storedHashes_.insert(key, QFileInfo(base).fileName());
        if (info && !key.isEmpty() && info->is_valid()) {
            LOG << "Appending " << info->name();
            pendingParams_.insert(key, params);
        } else {
            LOG_ERROR << "Loading torrent " << base << " url = " << key;
        }
    }
}

std::shared_ptr<lt::torrent_info> LibTorrentApi::loadFromFile(const QString &path)
{
    const QString native = QDir::toNativeSeparators(path);
    const QByteArray bytes = FileUtils::readFile(native);
    lt::error_code ec;
    std::shared_ptr<lt::torrent_info> info;
    if (bytes.size() > TorrentDownload::kMaxTorrentSize) {
        ec = lt::errors::make_error_code(lt::errors::metadata_too_large);
    } else {
        info = std::make_shared<lt::torrent_info>(
            lt::span<char const>(bytes.constData(), bytes.size()), ec, lt::from_span);
    }
    if (ec) {
        LOG << "Cannot load .torrent file: " << ec.message() << " path = " << native;
        return nullptr;
    }
    return info;
}

bool LibTorrentApi::saveTorrentFile(const lt::torrent_handle &handle)
{
    if (!handle.is_valid())
        return false;
    const QString hash = getHashString(handle);
    if (hash.isEmpty())
        return false;
    const QString base = SettingsModel::syncDir() + QLatin1Char('/') + hash;
    std::shared_ptr<const lt::torrent_info> info;
    try {
        info = handle.torrent_file();
        for (int retry = 0; !info && retry < 5; ++retry) {
            QThread::msleep(1000);
            info = handle.torrent_file();
        }
    } catch (const std::exception &) {
    }
    LOG << "name = " << (info ? info->name() : std::string());
    if (!info) {
        LOG_ERROR << "Unable to save torrent file. It is null.";
        return false;
    }
    if (!info->is_valid()) {
        LOG_ERROR << "Unable to save torrent file. It is invalid.";
        return false;
    }
    QByteArray data;
    // The resume data of this shutdown carries the whole torrent (v2 piece
    // layers too); regenerating it from the metadata alone is the fallback.
    auto saved = savedParams_.constFind(hash);
    if (saved != savedParams_.cend() && saved->ti) {
        try {
            data = toBytes(lt::write_torrent_file_buf(*saved, lt::write_torrent_flags_t{}));
        } catch (const std::exception &) {
        }
    }
    if (data.isEmpty()) {
        try {
            lt::create_torrent creator(*info);
            std::vector<char> buffer;
            lt::bencode(std::back_inserter(buffer), creator.generate());
            data = toBytes(buffer);
        } catch (const std::exception &e) {
            LOG_ERROR << "Unable to save torrent file. It is invalid. " << e.what();
            return false;
        }
    }
    QString link;
    for (auto it = torrents_.cbegin(); it != torrents_.cend(); ++it) {
        if (it.value() == handle) {
            link = it.key();
            break;
        }
    }
    if (deltaManager_ && deltaHandle(deltaUpdatesKey_) == handle)
        link = deltaUpdatesKey_;
    QDir().mkpath(SettingsModel::syncDir());
    if (!FileUtils::writeFile(data, base + QStringLiteral(".torrent")))
        return false;
    return FileUtils::writeFile(link.toLocal8Bit(), base + QStringLiteral(".link"));
}

void LibTorrentApi::generateResumeData()
{
    LOG_SIG;
    if (!session_)
        return;
    const std::vector<lt::torrent_handle> handles = session_->get_torrents();
    session_->pause();
    int outstanding = 0;
    for (const lt::torrent_handle &handle : handles) {
        try {
            if (!handle.is_valid())
                continue;
            const lt::torrent_status status = handle.status();
            if (status.has_metadata && status.need_save_resume) {
                handle.save_resume_data(lt::torrent_handle::save_info_dict);
                ++outstanding;
            }
        } catch (const std::exception &) {
        }
    }
    QDir().mkpath(SettingsModel::syncDir());
    while (outstanding > 0) {
        if (!session_->wait_for_alert(lt::seconds(10)))
            break;
        std::vector<lt::alert *> alerts;
        session_->pop_alerts(&alerts);
        for (lt::alert *alert : alerts) {
            if (auto *failed = lt::alert_cast<lt::save_resume_data_failed_alert>(alert)) {
                LOG << "Failure in saving resume data: " << failed->message();
                --outstanding;
            } else if (auto *done = lt::alert_cast<lt::save_resume_data_alert>(alert)) {
                const QString hash = hexOf(done->params.info_hashes);
                FileUtils::writeFile(toBytes(lt::write_resume_data_buf(done->params)),
                                     SettingsModel::syncDir() + QLatin1Char('/') + hash +
                                         QStringLiteral(".fastresume"));
                savedParams_.insert(hash, done->params);
                --outstanding;
                LOG << "Resume data generated for " << done->torrent_name();
            }
        }
        LOG << "Deleting alerts";
    }
}

// ---------------------------------------------------------------------------
// Delta updates

void LibTorrentApi::setDeltaUpdatesKey(const QString &key)
{
    QV_ON_WORKER_VOID(setDeltaUpdatesKey(key));
    disableDeltaUpdatesNoTorrents();
    deltaUpdatesKey_ = key;
}

QString LibTorrentApi::deltaUpdatesKey()
{
    QV_ON_WORKER(QString(), deltaUpdatesKey());
    return deltaUpdatesKey_;
}

void LibTorrentApi::enableDeltaUpdates()
{
    QMetaObject::invokeMethod(this, "enableDeltaUpdatesSlot", Qt::QueuedConnection);
}

void LibTorrentApi::enableDeltaUpdatesSlot()
{
    LOG_SIG;
    if (deltaUpdatesKey_.isEmpty()) {
        LOG_ERROR << "Unable to enable delta updates: deltaUpdatesKey_ is empty.";
        return;
    }
    if (deltaManager_) {
        LOG << "Delta updates already active, doing nothing.";
        return;
    }
    lt::torrent_handle handle;
    // Switched off earlier in this run: the patches torrent is still in the
    // session, and adding it again would be refused as a duplicate.
    if (deltaTorrent_.is_valid() &&
        deltaTorrentKey_.compare(deltaUpdatesKey_, Qt::CaseInsensitive) == 0)
        handle = deltaTorrent_;
    if (!handle.is_valid())
        handle = addFolderFromParams(deltaUpdatesKey_);
    if (!handle.is_valid())
        handle = addFolderGeneric(deltaUpdatesKey_);
    if (handle.is_valid())
        createDeltaManager(handle, deltaUpdatesKey_);
    else
        LOG_WARNING << "Torrent is invalid. Delta patching disabled.";
}

bool LibTorrentApi::disableDeltaUpdates()
{
    QV_ON_WORKER(false, disableDeltaUpdates());
    if (!deltaManager_)
        return false;
    const QHash<QString, QString> modNames = deltaManager_->modKeys();
    disableDeltaUpdatesNoTorrents();
    for (auto it = modNames.cbegin(); it != modNames.cend(); ++it)
        takeBackFromDelta(it.key(), it.value(), true);
    return true;
}

void LibTorrentApi::handlePatched(QString key, QString modName, bool success)
{
    LOG << "Patching done. Readding mod. " << key << " " << modName << " " << success;
    if (key.isEmpty()) {
        // Nothing to add: the manager no longer knew the mod.
        LOG_ERROR << "No key for the patched mod " << modName;
        return;
    }
    takeBackFromDelta(key, modName, false);
}

// The mod's own torrent takes over again: it verifies what patching made and
// downloads whatever still differs. A mod stopped meanwhile stays stopped.
void LibTorrentApi::takeBackFromDelta(const QString &key, const QString &modName,
                                      bool patchingAllowed)
{
    addFolderInternal(key, modName, patchingAllowed);
    if (deltaPaused_.remove(key.toLower()) && !deltaHandles(key))
        setFolderPaused(key, true);
}

bool LibTorrentApi::deltaHandles(const QString &key) const
{
    return deltaManager_ && deltaManager_->containsKey(key);
}

lt::torrent_handle LibTorrentApi::deltaHandle(const QString &key) const
{
    if (!deltaManager_)
        return lt::torrent_handle();
    if (key.compare(deltaUpdatesKey_, Qt::CaseInsensitive) == 0 || deltaManager_->containsKey(key))
        return deltaManager_->patchesTorrent();
    return lt::torrent_handle();
}

QStringList LibTorrentApi::deltaKeys() const
{
    return deltaManager_ ? deltaManager_->modKeys().keys() : QStringList();
}

QString LibTorrentApi::deltaModName(const QString &key) const
{
    return deltaManager_ ? deltaManager_->modNameForKey(key) : QString();
}

bool LibTorrentApi::deltaState(DeltaState which, const QString &key) const
{
    if (!deltaManager_)
        return false;
    switch (which) {
    case DeltaState::Queued:
        return deltaManager_->waitingForPatcher(key);
    case DeltaState::DownloadingPatches:
        return deltaManager_->downloadingPatches(key);
    case DeltaState::ExtractingPatch:
        return deltaManager_->extractingPatch(key);
    case DeltaState::Patching:
        return deltaManager_->patchingMod(key);
    }
    return false;
}

qint64 LibTorrentApi::deltaTotal(const QString &key, bool done) const
{
    if (!deltaManager_)
        return -1;
    const lt::torrent_handle patches = deltaManager_->patchesTorrent();
    try {
        if (patches.is_valid()) {
            const lt::torrent_status status = patches.status();
            if (isCheckingState(status.state)) {
                if (done)
                    return status.total_done;
                const auto info = status.torrent_file.lock();
                return info ? info->total_size() : status.total_wanted;
            }
        }
    } catch (const std::exception &) {
    }
    return done ? deltaManager_->totalWantedDone(key) : deltaManager_->totalWanted(key);
}

bool LibTorrentApi::deltaTakesOver(const QString &key, const QString &modName)
{
    if (!deltaManager_ || !SettingsModel::deltaPatchingEnabled())
        return false;
    // Already in hand: a second job on the same folder would patch it twice.
    if (deltaManager_->containsKey(key))
        return true;
    if (!deltaManager_->hasPatches(modName))
        return false;
    return deltaManager_->patch(modName, key);
}

void LibTorrentApi::saveDeltaTorrent()
{
    if (!deltaManager_)
        return;
    saveTorrentFile(deltaHandle(deltaUpdatesKey_));
    disableDeltaUpdatesNoTorrents();
    deltaTorrent_ = lt::torrent_handle();
    LOG << "Delta Download torrent saved.";
}

bool LibTorrentApi::createDeltaManager(const lt::torrent_handle &handle, const QString &key)
{
    deltaManager_ = new DeltaManager(handle, this);
    deltaUpdatesKey_ = key;
    deltaTorrent_ = handle;
    deltaTorrentKey_ = key;
    connect(deltaManager_, &DeltaManager::patched, this, &LibTorrentApi::handlePatched);
    return true;
}

bool LibTorrentApi::disableDeltaUpdatesNoTorrents()
{
    LOG_SIG;
    if (!deltaManager_)
        return false;
    // Jobs in flight are abandoned; the patcher's thread ends with it.
    delete deltaManager_;
    deltaManager_ = nullptr;
    return true;
}
