/*
 * Checks a mod's folder against its torrent without changing anything on disk. torrentFor() finds
 * the metadata in the engine's stored files, in a local file or by download, and a verifier is
 * built from it. run() then hashes the pieces in order and looks for files the torrent does not
 * list, and complete() and verdict() turn the counts into an answer. The counts are added to and
 * not reset, so a verifier is meant for one run.
 */
#include "engine/folderverifier.h"

#include <exception>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/torrent_info.hpp>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include "common/fileutils.h"
#include "common/log.h"
#include "common/settingsmodel.h"
#include "engine/torrentdownload.h"
#include "platform/platform.h"

namespace {

constexpr int kFetchTimeoutMs = 30000;

std::shared_ptr<const lt::torrent_info> loadTorrentFile(const QString &path, QString *error)
{
    const QByteArray bytes = FileUtils::readFile(path);
    // Tested before parsing, so an oversized file never reaches the parser. The error pointer is
    // written without a check and must not be null.
    if (bytes.isEmpty() || bytes.size() > TorrentDownload::kMaxTorrentSize) {
        *error = QStringLiteral("Cannot load .torrent file ") + QDir::toNativeSeparators(path);
        return nullptr;
    }
    lt::error_code ec;
    // With an error code passed in, a malformed file is reported through ec instead of an
    // exception.
    auto info = std::make_shared<lt::torrent_info>(
        lt::span<char const>(bytes.constData(), bytes.size()), ec, lt::from_span);
    if (ec || !info->is_valid()) {
        *error = QStringLiteral("Cannot load .torrent file ") + QDir::toNativeSeparators(path) +
                 QStringLiteral(": ") + QString::fromStdString(ec.message());
        return nullptr;
    }
    return info;
}

// The hash that names the engine's stored files of key, from their links.
QString storedHash(const QString &key)
{
    // Each .link file holds a key and is named by the hash. The whole text must match apart from
    // letter case, the first match wins, and an empty result means that nothing is stored for the
    // key.
    const QString wanted = key.toLower();
    QDirIterator it(SettingsModel::syncDir(), {QStringLiteral("*.link")}, QDir::Files);
    while (it.hasNext()) {
        const QString path = it.next();
        if (QString::fromLocal8Bit(FileUtils::readFile(path)).toLower() == wanted)
            return it.fileInfo().completeBaseName();
    }
    return QString();
}

} // namespace

FolderVerifier::FolderVerifier(std::shared_ptr<const lt::torrent_info> torrent,
                               const QString &folder)
    : torrent_(std::move(torrent)), folder_(QDir::cleanPath(folder))
{
    // Uses the member, since the parameter has been moved from by now. The torrent must not be
    // null.
    modFolder_ = Platform::modFolder(folder_, QString::fromStdString(torrent_->name()));
    total_ = torrent_->total_size();
}

FolderVerifier::~FolderVerifier() = default;

int FolderVerifier::pieceCount() const
{
    return torrent_->num_pieces();
}

// For a torrent named "@Mod" found on disk as "@mod", "@Mod/addons/a.pbo" loses its first 4
// characters and the rest is put after modFolder_. A single-file torrent has no root folder in its
// path, so its file lies directly in folder_.
QString FolderVerifier::pathOf(int fileIndex) const
{
    const QString inTorrent =
        QString::fromStdString(torrent_->files().file_path(lt::file_index_t(fileIndex)));
    const QString root = QString::fromStdString(torrent_->name());
    // The root as it is on disk, which may differ in letter case.
    if (inTorrent.startsWith(root + QLatin1Char('/')))
        return modFolder_ + inTorrent.mid(root.size());
    return folder_ + QLatin1Char('/') + inTorrent;
}

void FolderVerifier::run(const std::atomic<bool> &cancel)
{
    // Without v1 piece hashes every piece would count as damaged.
    if (!torrent_->info_hashes().has_v1()) {
        finished_ = true;
        return;
    }
    const lt::file_storage &files = torrent_->files();
    QFile file;
    int openIndex = -1;
    std::vector<char> buffer;
    for (const lt::piece_index_t piece : files.piece_range()) {
        // Looked at once per piece. A cancelled run leaves finished_ unset, so its partial counts
        // are never taken for a result.
        if (cancel.load())
            return;
        const int size = files.piece_size(piece);
        // The zeros matter: the buffer is reused, and pad files are skipped without writing. In a
        // 16384-byte piece with 10000 bytes of file and 6384 of padding, the last 6384 must be
        // zero for the hash to match.
        buffer.assign(std::size_t(size), 0);
        bool readable = true;
        qint64 at = 0;
        for (const lt::file_slice &slice : files.map_block(piece, 0, size)) {
            const int index = static_cast<int>(slice.file_index);
            // Pad files are zeros that are never on disk.
            if (!files.pad_file_at(slice.file_index)) {
                // The file stays open from one slice and piece to the next, as neighbouring pieces
                // are mostly in the same file.
                if (index != openIndex) {
                    file.close();
                    file.setFileName(pathOf(index));
                    openIndex = index;
                    if (!file.open(QIODevice::ReadOnly))
                        openIndex = -1;
                }
                // A missing file, a failed seek and a file that ends too early all make the piece
                // bad, even if its other files are whole.
                if (openIndex < 0 || !file.seek(slice.offset) ||
                    file.read(buffer.data() + at, slice.size) != slice.size) {
                    readable = false;
                    break;
                }
            }
            // Moves on over pad files too, so that the next file's bytes land at their right place
            // in the piece.
            at += slice.size;
        }
        // An unreadable piece is not hashed, as its buffer is only partly filled.
        const bool matches =
            readable && lt::hasher(buffer.data(), size).final() == torrent_->hash_for_piece(piece);
        if (matches)
            matching_ += size;
        else
            ++badPieces_;
        // Counts bad pieces as well, so it reaches the torrent's total size at the end of a full
        // run.
        checked_ += size;
    }
    file.close();
    findExtraFiles();
    // Set last, once the extra files are known as well.
    finished_ = true;
}

void FolderVerifier::findExtraFiles()
{
    // As a sync's clean-up sees the folder: files below it, hidden ones left
    // alone, compared ignoring letter case.
    QSet<QString> listed;
    const lt::file_storage &files = torrent_->files();
    for (const lt::file_index_t index : files.file_range()) {
        if (!files.pad_file_at(index))
            listed.insert(QDir::cleanPath(pathOf(static_cast<int>(index))).toUpper());
    }
    // If the mod's folder is the download folder itself, a scan would report everything else
    // stored there as extra.
    if (!QFileInfo(modFolder_).isDir() || modFolder_ == folder_)
        return;
    QDirIterator it(modFolder_, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = QDir::cleanPath(it.next());
        if (!listed.contains(path.toUpper()))
            extraFiles_ << path;
    }
    // The iterator promises no order; sorting gives the same list each time.
    extraFiles_.sort();
}

bool FolderVerifier::complete() const
{
    // The v1 test is needed here: for a torrent without v1 hashes run() finishes at once with no
    // bad pieces, which would otherwise pass as complete.
    return finished() && torrent_->info_hashes().has_v1() && badPieces_ == 0 &&
           extraFiles_.isEmpty();
}

QString FolderVerifier::verdict() const
{
    if (!finished())
        return QStringLiteral("Checking...");
    if (!torrent_->info_hashes().has_v1())
        return QStringLiteral("Error: a torrent without v1 piece hashes cannot be checked");
    if (complete())
        return QStringLiteral("Ready");
    // Asked before the pieces are listed: with the folder gone, "Missing" says more than a count
    // of bad pieces.
    if (!QFileInfo(modFolder_).exists())
        return QStringLiteral("Missing");
    // At least one problem is always found here, since complete() was false for a finished v1
    // check. A result may read "Not ready: 3 of 120 pieces missing or damaged, 1 file that does
    // not belong to it".
    QStringList problems;
    if (badPieces_ > 0)
        problems << QStringLiteral("%1 of %2 pieces missing or damaged")
                        .arg(badPieces_)
                        .arg(pieceCount());
    if (extraFiles_.size() == 1)
        problems << QStringLiteral("1 file that does not belong to it");
    else if (!extraFiles_.isEmpty())
        problems << QStringLiteral("%1 files that do not belong to it").arg(extraFiles_.size());
    return QStringLiteral("Not ready: ") + problems.join(QStringLiteral(", "));
}

std::shared_ptr<const lt::torrent_info> FolderVerifier::torrentFor(const QString &key,
                                                                   QString *error)
{
    if (key.isEmpty()) {
        *error = QStringLiteral("The repositories file gives this mod no key.");
        return nullptr;
    }
    const QString hash = storedHash(key);
    if (!hash.isEmpty()) {
        // Kept apart from the caller's error: a bad stored file is only logged, and the key itself
        // is tried next.
        QString storedError;
        auto stored = loadTorrentFile(SettingsModel::syncDir() + QLatin1Char('/') + hash +
                                          QStringLiteral(".torrent"),
                                      &storedError);
        if (stored)
            return stored;
        LOG_WARNING << storedError << ": the torrent is downloaded from its key instead";
    }
    // A key that is a local file settles the matter: if it does not load, nothing is downloaded.
    if (QFileInfo(key).isFile())
        return loadTorrentFile(key, error);
    lt::add_torrent_params params;
    // Blocks the calling thread, with 30 seconds given as the limit. An empty failure text is not
    // enough for success: without params.ti there are no hashes to check against.
    const QString failure = TorrentDownload::fetchBlocking(key, kFetchTimeoutMs, params);
    if (!failure.isEmpty() || !params.ti) {
        *error = QStringLiteral("Downloading torrent file failed: ") + failure;
        return nullptr;
    }
    return params.ti;
}
