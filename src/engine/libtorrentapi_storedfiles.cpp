// LibTorrentApi: stored files.

#include "engine/libtorrentapi.h"

#include <exception>
#include <vector>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QThread>

#include "common/fileutils.h"
#include "common/settingsmodel.h"
#include "delta/deltamanager.h"
#include "engine/libtorrentapi_p.h"
#include "engine/torrentdownload.h"

using namespace LibTorrentApiDetail;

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
    // Before the first torrent is stored the folder is not there yet.
    if (!dir.exists())
        return;
    if (!QFileInfo(dir.absolutePath()).isReadable()) {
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
        // A torrent loaded from a .torrent file keeps its trackers in the
        // handle, not in its metadata: without them a restarted download
        // would find no peers.
        try {
            lt::add_torrent_params params;
            params.ti = std::const_pointer_cast<lt::torrent_info>(info);
            for (const lt::announce_entry &tracker : handle.trackers()) {
                params.trackers.push_back(tracker.url);
                params.tracker_tiers.push_back(tracker.tier);
            }
            for (const std::string &seed : handle.url_seeds())
                params.url_seeds.push_back(seed);
            data = toBytes(
                lt::write_torrent_file_buf(params, lt::write_flags::allow_missing_piece_layer));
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
    const QString link = keyOf(handle);
    QDir().mkpath(SettingsModel::syncDir());
    if (!FileUtils::writeFile(data, base + QStringLiteral(".torrent")))
        return false;
    return FileUtils::writeFile(link.toLocal8Bit(), base + QStringLiteral(".link"));
}

QString LibTorrentApi::keyOf(const lt::torrent_handle &handle) const
{
    if (!handle.is_valid())
        return QString();
    if (deltaManager_ && deltaHandle(deltaUpdatesKey_) == handle)
        return deltaUpdatesKey_;
    // Switched off during this run, the patches torrent is still the engine's.
    if (deltaTorrent_ == handle)
        return deltaTorrentKey_;
    for (auto it = torrents_.cbegin(); it != torrents_.cend(); ++it) {
        if (it.value() == handle)
            return it.key();
    }
    return QString();
}

void LibTorrentApi::storeTorrentFiles(const lt::torrent_handle &handle)
{
    try {
        if (keyOf(handle).isEmpty() || !handle.torrent_file())
            return;
        // Added from its stored files: they are there already.
        const QString base =
            SettingsModel::syncDir() + QLatin1Char('/') + hexOf(handle.info_hashes());
        if (QFileInfo::exists(base + QStringLiteral(".torrent")) &&
            QFileInfo::exists(base + QStringLiteral(".link")))
            return;
    } catch (const std::exception &) {
        return;
    }
    saveTorrentFile(handle);
}

bool LibTorrentApi::requestResumeData(const lt::torrent_handle &handle, bool onlyIfModified)
{
    try {
        if (!handle.is_valid())
            return false;
        // The info dictionary rides along, so the .torrent written at shutdown
        // can be regenerated from it with everything the torrent had.
        lt::resume_data_flags_t flags = lt::torrent_handle::save_info_dict;
        if (onlyIfModified)
            flags |= lt::torrent_handle::only_if_modified;
        handle.save_resume_data(flags);
    } catch (const std::exception &) {
        return false;
    }
    ++resumeInFlight_;
    return true;
}

void LibTorrentApi::saveChangedResumeData()
{
    if (!session_)
        return;
    int requested = 0;
    for (const lt::torrent_handle &handle : session_->get_torrents()) {
        try {
            const lt::torrent_status status = handle.status({});
            // Without metadata there is no .torrent, and resume data alone is
            // never read back.
            if (!status.has_metadata || !status.need_save_resume || keyOf(handle).isEmpty())
                continue;
        } catch (const std::exception &) {
            continue;
        }
        if (requestResumeData(handle, true))
            ++requested;
    }
    if (requested > 0)
        LOG << "Saving resume data of " << requested << " torrents";
}

void LibTorrentApi::storeResumeData(const lt::torrent_handle &handle,
                                    const lt::add_torrent_params &params, const QString &name)
{
    if (resumeInFlight_ > 0)
        --resumeInFlight_;
    // A torrent removed since the request has lost its stored files; its
    // resume data must not bring one of them back.
    if (keyOf(handle).isEmpty())
        return;
    const QString hash = hexOf(params.info_hashes);
    QDir().mkpath(SettingsModel::syncDir());
    // Written as every stored file is: a crash or a full disk leaves the
    // previous file, never a truncated one.
    if (!FileUtils::writeFile(toBytes(lt::write_resume_data_buf(params)),
                              SettingsModel::syncDir() + QLatin1Char('/') + hash +
                                  QStringLiteral(".fastresume")))
        return;
    if (params.ti)
        savedParams_.insert(hash, params);
    LOG << "Resume data generated for " << name;
}

void LibTorrentApi::resumeDataFailed(const lt::torrent_handle &handle, const QString &message)
{
    Q_UNUSED(handle)
    if (resumeInFlight_ > 0)
        --resumeInFlight_;
    LOG << "Failure in saving resume data: " << message;
}

void LibTorrentApi::generateResumeData()
{
    LOG_SIG;
    if (!session_)
        return;
    const std::vector<lt::torrent_handle> handles = session_->get_torrents();
    session_->pause();
    for (const lt::torrent_handle &handle : handles) {
        try {
            if (!handle.is_valid())
                continue;
            const lt::torrent_status status = handle.status();
            if (status.has_metadata && status.need_save_resume)
                requestResumeData(handle, false);
        } catch (const std::exception &) {
        }
    }
    // Requests made while running are counted too: their answers may still
    // be on the way and are written like the others.
    while (resumeInFlight_ > 0) {
        if (!session_->wait_for_alert(lt::seconds(10)))
            break;
        std::vector<lt::alert *> alerts;
        session_->pop_alerts(&alerts);
        for (lt::alert *alert : alerts) {
            if (lt::alert_cast<lt::save_resume_data_failed_alert>(alert) ||
                lt::alert_cast<lt::save_resume_data_alert>(alert))
                dispatchAlert(alert);
        }
        LOG << "Deleting alerts";
    }
}
