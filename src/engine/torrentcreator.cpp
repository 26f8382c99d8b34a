/*
 * Turns a folder into the bytes of a .torrent file. create lists the files with walk, adds them to
 * a libtorrent file storage under the folder's own name, lets pieceSizeFor choose the piece size,
 * hashes the data from disk and parses the finished bytes once more for the info-hash. A step that
 * reports a failure ends the run early with a text in the result's error. files uses the same
 * walk, so its list has the entries and order create works with.
 */
#include "engine/torrentcreator.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include <libtorrent/create_torrent.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include "common/globals.h"
#include "common/log.h"

namespace {

struct FolderFile
{
    QString relativePath;
    qint64 size = 0;
};

// The same walk as the delta hash: files only, hidden files and folders not
// seen, links to folders not followed.
QList<FolderFile> walk(const QString &folder)
{
    QList<FolderFile> files;
    const QDir root(folder);
    // What is left out depends on flags that are absent here: no QDir::Hidden in the filter and no
    // FollowSymlinks for the iterator. Adding either would change the torrent of an unchanged
    // folder.
    QDirIterator it(folder, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        files.append({root.relativeFilePath(it.filePath()), it.fileInfo().size()});
    }
    // Sorted by path, so the order does not depend on the file system.
    std::sort(files.begin(), files.end(), [](const FolderFile &a, const FolderFile &b) {
        // QString compares code units, not by the user's locale, so "B.txt" sorts before "a.txt"
        // on every machine.
        return a.relativePath < b.relativePath;
    });
    return files;
}

} // namespace

QString TorrentCreator::creator()
{
    return QStringLiteral("Quorvel ") + QLatin1String(Quorvel::kVersion);
}

// Doubles the size until the piece count, rounded up, is no more than kMostPieces. 100 MiB would
// be 6400 pieces of 16 KiB or 3200 of 32 KiB, so it gets 64 KiB and 1600 pieces. At the maximum
// size the doubling stops even if the count is still higher.
int TorrentCreator::pieceSizeFor(qint64 totalSize)
{
    qint64 size = kMinimumPieceSize;
    while (size < kMaximumPieceSize && (totalSize + size - 1) / size > kMostPieces)
        size *= 2;
    return static_cast<int>(size);
}

QStringList TorrentCreator::files(const QString &folder)
{
    QStringList paths;
    for (const FolderFile &file : walk(folder))
        paths << file.relativePath;
    return paths;
}

TorrentCreator::Result TorrentCreator::create(const QString &folder, const QStringList &trackers,
                                              const QStringList &webSeeds, const Progress &progress)
{
    Result result;
    // cleanPath drops a trailing slash; with it, fileName() below would be empty and the torrent
    // would have no root name.
    const QString path = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    const QFileInfo info(path);
    if (!info.isDir()) {
        result.error = QStringLiteral("The folder ") + QDir::toNativeSeparators(path) +
                       QStringLiteral(" does not exist.");
        return result;
    }
    const QString rootName = info.fileName();
    const QList<FolderFile> files = walk(path);

    lt::file_storage storage;
    for (const FolderFile &file : files) {
        lt::error_code ec;
        // Paths start with the root folder's name, which is why the hashing below is given the
        // parent folder to read from.
        storage.add_file(ec, (rootName + QLatin1Char('/') + file.relativePath).toStdString(),
                         file.size);
        if (ec) {
            result.error = QStringLiteral("Cannot add ") + file.relativePath +
                           QStringLiteral(": ") + QString::fromStdString(ec.message());
            return result;
        }
        result.totalSize += file.size;
    }
    // Testing the bytes rather than the number of files also catches a folder with nothing but
    // empty files.
    if (result.totalSize == 0) {
        result.error = QStringLiteral("The folder ") + QDir::toNativeSeparators(path) +
                       QStringLiteral(" holds no data to share (no files, or only empty or "
                                      "hidden ones).");
        return result;
    }
    result.fileCount = files.size();
    result.pieceSize = pieceSizeFor(result.totalSize);

    try {
        lt::create_torrent torrent(storage, result.pieceSize, lt::create_torrent::v1_only);
        result.pieceCount = torrent.num_pieces();
        torrent.set_creator(creator().toStdString().c_str());
        // Without a creation date the same folder gives the same file.
        torrent.set_creation_date(0);
        int tier = 0;
        // Each tracker gets a tier of its own, so the order of the list is an order of preference.
        for (const QString &tracker : trackers)
            torrent.add_tracker(tracker.toStdString(), tier++);
        for (const QString &seed : webSeeds)
            torrent.add_url_seed(seed.toStdString());

        // Reading and hashing on every core: the hashing threads each take
        // whole pieces, the disk threads keep them fed.
        const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        lt::settings_pack settings;
        settings.set_int(lt::settings_pack::hashing_threads, cores);
        // With 16 cores this gives 16 hashing threads but only 8 disk threads; a core count
        // reported as 0 was raised to 1 above.
        settings.set_int(lt::settings_pack::aio_threads, std::min(cores, 8));
        std::atomic<int> done{0};
        const int pieces = result.pieceCount;
        lt::error_code ec;
        lt::set_piece_hashes(
            torrent, QFile::encodeName(info.absolutePath()).toStdString(), settings,
            [&](lt::piece_index_t) {
                // The value of the atomic increment is used, not a second read of done, so no two
                // calls report the same count.
                const int count = ++done;
                if (progress)
                    progress(count, pieces);
            },
            ec);
        if (ec) {
            result.error = QStringLiteral("Reading the files of ") +
                           QDir::toNativeSeparators(path) + QStringLiteral(" failed: ") +
                           QString::fromStdString(ec.message());
            return result;
        }
        const std::vector<char> bytes = torrent.generate_buf();
        result.torrent = QByteArray(bytes.data(), static_cast<int>(bytes.size()));
        // Reading the info-hash back from the generated bytes ties it to exactly what is returned,
        // and bytes that libtorrent cannot load end in the catch below.
        const lt::torrent_info parsed(lt::span<char const>(bytes.data(), bytes.size()),
                                      lt::from_span);
        const lt::sha1_hash hash = parsed.info_hashes().v1;
        result.infoHash =
            QString::fromLatin1(QByteArray(hash.data(), static_cast<int>(hash.size())).toHex());
    } catch (const std::exception &e) {
        result.error = QStringLiteral("Making the torrent of ") + QDir::toNativeSeparators(path) +
                       QStringLiteral(" failed: ") + QString::fromUtf8(e.what());
        // The bytes may already be stored when the parse throws; clearing them keeps a failed
        // result from carrying a torrent. The sizes and counts filled in so far stay.
        result.torrent.clear();
        return result;
    }
    LOG << "Torrent of " << path << ": " << result.fileCount << " files, " << result.totalSize
        << " bytes, " << result.pieceCount << " pieces of " << result.pieceSize << ", info-hash "
        << result.infoHash;
    return result;
}
