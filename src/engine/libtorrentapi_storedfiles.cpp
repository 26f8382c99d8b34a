// LibTorrentApi: stored files.

#include "engine/libtorrentapi.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <set>
#include <string>
#include <thread>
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

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include "common/fileutils.h"
#include "common/settingsmodel.h"
#include "delta/deltamanager.h"
#include "engine/libtorrentapi_p.h"
#include "engine/storedfilewriter.h"
#include "engine/torrentdownload.h"

using namespace LibTorrentApiDetail;

void LibTorrentApi::cleanUnusedFolders(const QSet<QString> &keys)
{
    // Queued rather than waited for: the caller needs no answer, and the queue
    // keeps it behind the start-up step queued before it.
    if (offWorkerThread()) {
        queueOnWorker([this, keys] { cleanUnusedFolders(keys); });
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
    QStringList unused;
    for (const auto &entry : folders_) {
        if (entry.second->storedParams && !wanted.contains(entry.first) && entry.first != deltaKey)
            unused << entry.first;
    }
    for (const QString &key : qAsConst(unused)) {
        Folder &record = *folders_.at(key);
        LOG << "Removing stored files of " << key;
        removeStoredFiles(record.storedHash);
        record.storedParams.reset();
        record.torrentStored = false;
        if (!record.added() && !deltaHandles(key))
            eraseFolder(key);
    }
}

// Through the writer, behind whatever it still has to write for the hash.
void LibTorrentApi::removeStoredFiles(const QString &hash)
{
    if (hash.isEmpty() || !writer_)
        return;
    const QString base = SettingsModel::syncDir() + QLatin1Char('/') + hash;
    QStringList paths;
    for (const char *suffix : {".link", ".torrent", ".fastresume"})
        paths << base + QLatin1String(suffix);
    writer_->remove(paths);
}

namespace {

// One stored torrent as read from its files, with what reading it has to
// say, said later in the order of the files.
struct StoredTorrent
{
    QString path;
    QString base;
    std::shared_ptr<lt::torrent_info> info;
    lt::add_torrent_params params;
    QString key;
    QString loadError;      // why the .torrent could not be read as one
    QStringList unreadable; // files that could not be read
    bool resumeUnusable = false;
};

QByteArray readQuietly(const QString &path, QStringList &unreadable)
{
    QFile file(path);
    if (file.open(QIODevice::ReadOnly) && file.isReadable())
        return file.readAll();
    unreadable << path;
    return QByteArray();
}

// The torrent in the bytes of the .torrent file at native, or null and why
// not.
std::shared_ptr<lt::torrent_info> parseTorrentFile(const QByteArray &bytes, const QString &native,
                                                   QString &error)
{
    lt::error_code ec;
    std::shared_ptr<lt::torrent_info> info;
    if (bytes.size() > TorrentDownload::kMaxTorrentSize) {
        ec = lt::errors::make_error_code(lt::errors::metadata_too_large);
    } else {
        info = std::make_shared<lt::torrent_info>(
            lt::span<char const>(bytes.constData(), bytes.size()), ec, lt::from_span);
    }
    if (!ec)
        return info;
    error = QStringLiteral("Cannot load .torrent file: %1 path = %2")
                .arg(QString::fromStdString(ec.message()), native);
    return nullptr;
}

void readStoredTorrent(StoredTorrent &stored, const lt::add_torrent_params &defaults)
{
    stored.base = stored.path.left(stored.path.size() - int(qstrlen(".torrent")));
    const QString native = QDir::toNativeSeparators(stored.base + QStringLiteral(".torrent"));
    stored.info =
        parseTorrentFile(readQuietly(native, stored.unreadable), native, stored.loadError);
    stored.params = defaults;
    lt::error_code ec;
    const QByteArray resume =
        readQuietly(stored.base + QStringLiteral(".fastresume"), stored.unreadable);
    if (!resume.isEmpty() && stored.info) {
        lt::add_torrent_params fromResume =
            lt::read_resume_data(lt::span<char const>(resume.constData(), resume.size()), ec);
        // Resume data of another torrent would be worse than none.
        if (!ec && fromResume.info_hashes == stored.info->info_hashes())
            stored.params = std::move(fromResume);
        else
            stored.resumeUnusable = true;
    }
    stored.key = QString::fromLocal8Bit(
                     readQuietly(stored.base + QStringLiteral(".link"), stored.unreadable))
                     .toLower();
}

// Reads every stored torrent on a few threads: parsing thousands of them one
// after the other was most of a restart's own time.
void readStoredTorrents(std::vector<StoredTorrent> &stored, const lt::add_torrent_params &defaults)
{
    constexpr std::size_t kPerThread = 64;
    const std::size_t threads = std::min<std::size_t>(
        std::max(1, QThread::idealThreadCount()), (stored.size() + kPerThread - 1) / kPerThread);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < stored.size(); i = next++)
            readStoredTorrent(stored[i], defaults);
    };
    std::vector<std::thread> pool;
    for (std::size_t t = 1; t < threads; ++t)
        pool.emplace_back(work);
    work();
    for (std::thread &thread : pool)
        thread.join();
}

} // namespace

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
    std::vector<StoredTorrent> stored;
    QDirIterator it(dir.absolutePath(), QDir::Files);
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith(QLatin1String(".torrent"))) {
            stored.emplace_back();
            stored.back().path = path;
        }
    }
    readStoredTorrents(stored, defaultParams());
    for (StoredTorrent &entry : stored) {
        LOG << "Processing: " << entry.path;
        for (const QString &path : qAsConst(entry.unreadable))
            LOG_WARNING << "Unable to read file: " << path;
        if (!entry.loadError.isEmpty())
            LOG << entry.loadError;
        if (entry.resumeUnusable)
            LOG_WARNING << "Ignoring unusable resume data " << entry.base << ".fastresume";
        lt::add_torrent_params &params = entry.params;
        const std::shared_ptr<lt::torrent_info> &info = entry.info;
        // What the stored resume data holds, before the engine's own values
        // replace what reading it set (flags, save path).
        const int storedPieces = params.have_pieces.empty() ? -1 : int(params.have_pieces.count());
        const QString storedPath =
            QDir::fromNativeSeparators(QString::fromStdString(params.save_path));
        params.ti = info;
        params.save_path = savePath.toStdString();
        params.flags = defaultParams().flags;
        params.storage_mode = lt::storage_mode_sparse;
        const QString &key = entry.key;
        if (info && !key.isEmpty() && info->is_valid()) {
            LOG << "Appending " << info->name();
            Folder &record = folderFor(key);
            record.storedHash = QFileInfo(entry.base).fileName();
            record.storedParams = std::move(params);
            record.info = info;
            record.torrentStored = true;
            record.savedPieces = storedPieces;
            record.savedPath = storedPath;
        } else {
            LOG_ERROR << "Loading torrent " << entry.base << " url = " << key;
        }
    }
}

std::shared_ptr<lt::torrent_info> LibTorrentApi::loadFromFile(const QString &path)
{
    const QString native = QDir::toNativeSeparators(path);
    QString error;
    std::shared_ptr<lt::torrent_info> info =
        parseTorrentFile(FileUtils::readFile(native), native, error);
    if (!info)
        LOG << error;
    return info;
}

// The .torrent and the .link go to the writer together; the .link is
// written only once the .torrent is there. True when both are on their way.
bool LibTorrentApi::saveTorrentFile(const lt::torrent_handle &handle)
{
    Folder *record = folderOf(handle);
    if (!record || !writer_)
        return false;
    const QString hash = getHashString(handle);
    if (hash.isEmpty())
        return false;
    const QString base = SettingsModel::syncDir() + QLatin1Char('/') + hash;
    std::shared_ptr<const lt::torrent_info> info = record->info;
    try {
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
    record->info = info;
    QByteArray data;
    // A torrent loaded from a .torrent file keeps its trackers in the handle,
    // not in its metadata: without them a restarted download would find no
    // peers. v2 piece layers are not in the metadata either; the resume data
    // carries them (see requestResumeData).
    try {
        lt::add_torrent_params params;
        if (record->lastResume && record->lastResume->ti)
            params = *record->lastResume;
        else
            params.ti = std::const_pointer_cast<lt::torrent_info>(info);
        params.trackers.clear();
        params.tracker_tiers.clear();
        if (record->trackers) {
            for (const auto &tracker : *record->trackers) {
                params.trackers.push_back(tracker.first);
                params.tracker_tiers.push_back(tracker.second);
            }
            params.url_seeds = record->urlSeeds;
        } else {
            for (const lt::announce_entry &tracker : handle.trackers()) {
                params.trackers.push_back(tracker.url);
                params.tracker_tiers.push_back(tracker.tier);
            }
            const std::set<std::string> seeds = handle.url_seeds();
            params.url_seeds.assign(seeds.begin(), seeds.end());
        }
        data =
            toBytes(lt::write_torrent_file_buf(params, lt::write_flags::allow_missing_piece_layer));
    } catch (const std::exception &) {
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
    writer_->write({{base + QStringLiteral(".torrent"), data},
                    {base + QStringLiteral(".link"), linkOf(*record).toLocal8Bit()}});
    // Complete unless v2 piece layers are missing, which resume data brings.
    record->torrentStored = !info->v2() || (record->lastResume && record->lastResume->ti);
    return true;
}

// The patches torrent's .link names it as the repositories file spells it.
QString LibTorrentApi::linkOf(const Folder &record) const
{
    return record.role == Folder::Role::Patches && !deltaTorrentKey_.isEmpty() ? deltaTorrentKey_
                                                                               : record.key;
}

QString LibTorrentApi::keyOf(const lt::torrent_handle &handle) const
{
    const Folder *record = folderOf(handle);
    return record ? linkOf(*record) : QString();
}

void LibTorrentApi::storeTorrentFiles(Folder &record)
{
    // Added from its stored files: they are there already.
    if (record.torrentStored || !record.handle.is_valid())
        return;
    if (!record.info) {
        try {
            record.info = record.handle.torrent_file();
        } catch (const std::exception &) {
        }
    }
    if (record.info)
        saveTorrentFile(record.handle);
}

// Resume data holds the pieces a torrent has and where it is; the library
// also marks a seeding torrent changed after every upload, which a restart
// does not need to know.
bool LibTorrentApi::resumeDataOutdated(const Folder &record) const
{
    const lt::torrent_status &status = record.status;
    if (!record.handle.is_valid() || record.adding || record.resumePending ||
        !status.has_metadata || isCheckingState(status.state))
        return false;
    return record.resumeDirty || status.num_pieces != record.savedPieces ||
           QDir::cleanPath(record.savePath()) != QDir::cleanPath(record.savedPath);
}

bool LibTorrentApi::requestResumeData(Folder &record)
{
    try {
        if (!record.handle.is_valid())
            return false;
        lt::resume_data_flags_t flags{};
        // A torrent whose .torrent could not be stored whole has the info
        // dictionary ride along, so the .torrent written at shutdown is
        // regenerated with everything the torrent had.
        if (!record.torrentStored)
            flags |= lt::torrent_handle::save_info_dict;
        record.handle.save_resume_data(flags);
    } catch (const std::exception &) {
        return false;
    }
    record.resumeDirty = false;
    record.resumePending = true;
    ++resumeInFlight_;
    return true;
}

void LibTorrentApi::saveChangedResumeData()
{
    if (!session_)
        return;
    // A torrent that finished in the last moments: the update may show it
    // still checking.
    saveFinishedResumeData(true);
    int requested = 0;
    for (auto &entry : folders_) {
        Folder &record = *entry.second;
        if (resumeDataOutdated(record) && requestResumeData(record))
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
    Folder *record = folderOf(handle);
    if (!record || !writer_)
        return;
    record->resumePending = false;
    const QString hash = hexOf(params.info_hashes);
    // Written as every stored file is: a crash or a full disk leaves the
    // previous file, never a truncated one.
    lt::add_torrent_params stored = params;
    stored.ti.reset();
    writer_->write(
        {{SettingsModel::syncDir() + QLatin1Char('/') + hash + QStringLiteral(".fastresume"),
          toBytes(lt::write_resume_data_buf(stored))}});
    record->savedPieces = int(params.have_pieces.count());
    record->savedPath = QDir::fromNativeSeparators(QString::fromStdString(params.save_path));
    if (params.ti)
        record->lastResume = params;
    LOG << "Resume data generated for " << name;
}

void LibTorrentApi::resumeDataFailed(const lt::torrent_handle &handle, const QString &message)
{
    if (resumeInFlight_ > 0)
        --resumeInFlight_;
    if (Folder *record = folderOf(handle)) {
        record->resumePending = false;
        record->resumeDirty = true;
    }
    LOG << "Failure in saving resume data: " << message;
}

// Once, in one batch: the session is paused, the records are brought up to
// date with one more state update, and resume data is asked for every
// torrent whose stored resume data no longer holds what it has.
void LibTorrentApi::generateResumeData()
{
    LOG_SIG;
    if (!session_)
        return;
    session_->pause();
    session_->post_torrent_updates(kStatusFlags);
    const quint64 last = ++updatesPosted_;
    for (int round = 0; round < 100 && updatesReceived_ < last; ++round) {
        if (!session_->wait_for_alert(lt::milliseconds(100)))
            continue;
        std::vector<lt::alert *> alerts;
        session_->pop_alerts(&alerts);
        dispatchAlerts(alerts);
    }
    // A torrent that finished in the last moments: the update may show it
    // still checking.
    const int before = resumeInFlight_;
    saveFinishedResumeData(true);
    for (auto &entry : folders_) {
        Folder &record = *entry.second;
        if (resumeDataOutdated(record))
            requestResumeData(record);
    }
    LOG << "Asked for the resume data of " << resumeInFlight_ - before << " torrents";
    // Requests made while running are counted too: their answers may still
    // be on the way and are written like the others. The wait is bounded as
    // a whole: a library that stops answering costs a restart one check of
    // the torrents concerned, not a program that never ends.
    QDeadlineTimer deadline(kResumeShutdownWaitMs);
    while (resumeInFlight_ > 0 && !deadline.hasExpired()) {
        const qint64 left = std::min<qint64>(deadline.remainingTime(), 10000);
        if (!session_->wait_for_alert(lt::milliseconds(left)))
            break;
        std::vector<lt::alert *> alerts;
        session_->pop_alerts(&alerts);
        dispatchAlerts(alerts);
        // One that finishes meanwhile (its check ended) is asked for too.
        saveFinishedResumeData(true);
    }
    if (resumeInFlight_ > 0)
        LOG_WARNING << "No resume data came for " << resumeInFlight_ << " torrents";
}
