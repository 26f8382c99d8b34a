// LibTorrentApi: look-ups.

#include "engine/libtorrentapi.h"

#include <exception>

#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include "common/settingsmodel.h"
#include "engine/libtorrentapi_p.h"

using namespace LibTorrentApiDetail;

// Turns a folder key into its torrent, or into what is known of it before the torrent exists. Keys
// are lower-cased, then sought among adds still in flight, in the torrent table and last with the
// delta manager. Asking for a handle first settles a pending add, which can wait on the library,
// while asking for a status answers from the stored parameters. The remaining helpers sort keys by
// kind and supply the flags and save path that the add paths share.
lt::torrent_handle LibTorrentApi::getHandle(const QString &key, bool log)
{
    if (addingFor(key))
        takeAdded(key.toLower());
    lt::torrent_handle handle = torrents_.value(key.toLower());
    if (!handle.is_valid())
        handle = deltaHandle(key);
    if (!handle.is_valid() && log)
        LOG << "ERROR: not found. key = " << key;
    return handle;
}

bool LibTorrentApi::statusOf(const QString &key, lt::torrent_status &status, bool log)
{
    // Must come before getHandle, which would settle the add and wait for the library.
    if (const lt::add_torrent_params *params = addingFor(key)) {
        // What the torrent will report while it checks its resume data.
        status = lt::torrent_status();
        status.state = lt::torrent_status::checking_resume_data;
        status.flags = params->flags;
        // A stop requested during the add is kept beside the parameters, whose own paused flag
        // addStoredAsync cleared.
        if (adding_.value(key.toLower()).paused)
            status.flags |= lt::torrent_flags::paused;
        status.has_metadata = true;
        status.save_path = params->save_path;
        if (params->ti) {
            status.name = params->ti->name();
            status.total_wanted = params->ti->total_size();
            status.info_hashes = params->ti->info_hashes();
        }
        return true;
    }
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

// The pointer leads into fetches_, so use it before that table changes.
const LibTorrentApi::TorrentFetch *LibTorrentApi::fetchFor(const QString &key) const
{
    auto it = fetches_.constFind(key.toLower());
    return it == fetches_.cend() ? nullptr : &it.value();
}

bool LibTorrentApi::isUrl(const QString &key)
{
    // A Windows path such as C:\a.torrent has no http scheme and so is not taken for a URL.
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
    // The queue may resume a paused torrent while auto_managed is set, so keeping one stopped
    // means clearing that flag too.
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
    // Tested after mkpath, so a folder that could not be created reports as unreadable.
    if (readable) {
        const QFileInfo info(path);
        *readable = info.isDir() && info.isReadable();
    }
    return QDir::toNativeSeparators(path);
}
