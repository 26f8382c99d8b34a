/*
 * Turns a folder into a .torrent held in memory, and compares two torrents to tell what a player
 * who has the earlier one must fetch. Creation goes from a sorted walk of the folder through a
 * file list and the hashing of the pieces to encoded bytes, which are parsed again for the
 * info-hash. The comparison matches pieces by the file parts they cover and reads the disk only
 * where pieces do not line up, so the folder given to it must hold the current torrent's files.
 * Failures come back as error text, to be tested before the rest of a result is used.
 */
#include "engine/torrentcreator.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <iterator>
#include <thread>
#include <vector>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/hasher.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QTextCodec>

#ifndef Q_OS_WIN
#include <dirent.h>
#include <sys/stat.h>
#endif

#include "common/globals.h"
#include "common/log.h"

namespace {

struct FolderFile
{
    QString relativePath;
    qint64 size = 0;
};

#ifndef Q_OS_WIN
// The name with every byte outside printable ASCII written as \xNN.
QString escapedName(const QByteArray &name)
{
    QString shown;
    for (const char c : name) {
        // char may be signed, so the byte is made unsigned before the range test. The letters caf
        // followed by byte 0xE9 come out as caf\xe9.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7f)
            shown += QLatin1Char(c);
        else
            shown += QStringLiteral("\\x%1").arg(byte, 2, 16, QLatin1Char('0'));
    }
    return shown;
}

// The first name below dir that is not valid UTF-8, as a path relative to
// the walk's root; empty when every name decodes. The names come straight
// from the directory: decoded first, a bad one would no longer name its file
// and would silently drop out. Hidden entries and links to folders are not
// entered, as in the walk.
QString undecodableName(const QByteArray &dir, const QString &shownDir)
{
    DIR *handle = ::opendir(dir.constData());
    if (!handle)
        return QString();
    QString found;
    QTextCodec *utf8 = QTextCodec::codecForName("UTF-8");
    while (const dirent *entry = ::readdir(handle)) {
        const QByteArray name(entry->d_name);
        if (name.startsWith('.'))
            continue;
        QTextCodec::ConverterState state;
        const QString decoded = utf8->toUnicode(name.constData(), name.size(), &state);
        if (state.invalidChars > 0) {
            found = shownDir + escapedName(name);
            break;
        }
        const QByteArray path = dir + '/' + name;
        struct stat info;
        // lstat looks at the link itself, so a link to a folder is not S_ISDIR, and a link back to
        // a parent cannot make the recursion endless.
        if (::lstat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode)) {
            found = undecodableName(path, shownDir + decoded + QLatin1Char('/'));
            if (!found.isEmpty())
                break;
        }
    }
    ::closedir(handle);
    return found;
}
#endif

// The same walk as the delta hash: files only, hidden files and folders not
// seen, links to folders not followed. A link that leads outside the folder
// is an error, so nothing outside it is published by mistake.
QList<FolderFile> walk(const QString &folder, QString *error)
{
    // error must not be null. It is written only on failure and not cleared here, so the caller
    // passes an empty string and tests it afterwards: an empty list may also mean a folder without
    // visible files.
    QList<FolderFile> files;
    const QDir root(folder);
#ifndef Q_OS_WIN
    const QString badName = undecodableName(QFile::encodeName(folder), QString());
    if (!badName.isEmpty()) {
        *error = QStringLiteral("The name of ") +
                 QDir::toNativeSeparators(folder + QLatin1Char('/') + badName) +
                 QStringLiteral(" is not valid UTF-8; rename it.");
        return {};
    }
#endif
    // The closing slash keeps siblings out: with the root /mods/ab/, a target /mods/abc/x does not
    // pass as inside.
    const QString canonicalRoot = QFileInfo(folder).canonicalFilePath() + QLatin1Char('/');
    // Dirs is in the filter so that links to folders are listed and tested too; descending into
    // real folders does not depend on it.
    QDirIterator it(folder, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink()) {
            const QString target = info.canonicalFilePath();
            if (!target.isEmpty() && !target.startsWith(canonicalRoot)) {
                *error = QStringLiteral("The link ") + QDir::toNativeSeparators(it.filePath()) +
                         QStringLiteral(" leads outside the folder, to ") +
                         QDir::toNativeSeparators(target) +
                         QStringLiteral("; replace it with the file itself or remove it.");
                return {};
            }
        }
        // A link whose target is gone drops out here. isFile() and size() look through a link, so
        // one to a file inside the folder is listed under its own path with the target's size.
        if (!info.isFile())
            continue;
        files.append({root.relativeFilePath(it.filePath()), info.size()});
    }
    // Sorted by path, so the order does not depend on the file system.
    std::sort(files.begin(), files.end(), [](const FolderFile &a, const FolderFile &b) {
        // The order fixes where each file falls in the pieces, so another order would give the
        // same folder another info-hash.
        return a.relativePath < b.relativePath;
    });
    return files;
}

} // namespace

namespace {

// The path of a file of the torrent below its root folder.
QString relativePath(const lt::file_storage &files, lt::file_index_t index)
{
    // libtorrent joins the parts with the system's separator.
    const QString path = QDir::fromNativeSeparators(QString::fromStdString(files.file_path(index)));
    // MyMod/data/a.pak becomes data/a.pak, so torrents whose root folders differ in name still
    // match file by file. A path without a slash is kept whole.
    const int slash = path.indexOf(QLatin1Char('/'));
    return slash >= 0 ? path.mid(slash + 1) : path;
}

// Which parts of which files a piece covers, as text, so two torrents'
// pieces can be matched.
QString pieceLayout(const lt::file_storage &files, lt::piece_index_t piece)
{
    // A piece with the last 100 bytes of a 1000-byte a.pak and the first 50 of b.pak gives a.pak
    // with 900:100 and b.pak with 0:50. Offsets count within the file, not the torrent, so a piece
    // that only moved along keeps its text. NUL cannot occur in a file name, so it parts path and
    // numbers without doubt.
    QString layout;
    for (const lt::file_slice &slice : files.map_block(piece, 0, files.piece_size(piece))) {
        if (files.pad_file_at(slice.file_index))
            continue;
        layout += relativePath(files, slice.file_index) + QLatin1Char('\0') +
                  QString::number(slice.offset) + QLatin1Char(':') + QString::number(slice.size) +
                  QLatin1Char('\n');
    }
    return layout;
}

} // namespace

// Works in passes that build on each other: the sizes on both sides, the bytes the old pieces
// prove, the unchanged files found from that proof, the download size, then the lists. Unchanged
// files appear in none of the lists. If either torrent does not parse, only error is filled in.
TorrentCreator::Difference TorrentCreator::difference(const QByteArray &previous,
                                                      const QByteArray &current,
                                                      const QString &folder)
{
    Difference result;
    std::unique_ptr<lt::torrent_info> before;
    std::unique_ptr<lt::torrent_info> after;
    lt::error_code ec;
    before = std::make_unique<lt::torrent_info>(
        lt::span<char const>(previous.constData(), previous.size()), ec, lt::from_span);
    // The second torrent is parsed only when the first succeeded, so the one test of ec below
    // covers both, and past it both pointers are set.
    if (!ec)
        after = std::make_unique<lt::torrent_info>(
            lt::span<char const>(current.constData(), current.size()), ec, lt::from_span);
    if (ec) {
        result.error = QString::fromStdString(ec.message());
        return result;
    }
    const lt::file_storage &oldFiles = before->files();
    const lt::file_storage &newFiles = after->files();
    auto hashOf = [](const lt::torrent_info &info, lt::piece_index_t piece) {
        const lt::sha1_hash hash = info.hash_for_piece(piece);
        return QByteArray(hash.data(), int(hash.size()));
    };

    QHash<QString, qint64> oldSizes;
    for (const lt::file_index_t index : oldFiles.file_range()) {
        if (!oldFiles.pad_file_at(index))
            oldSizes.insert(relativePath(oldFiles, index), oldFiles.file_size(index));
    }
    QHash<QString, qint64> newSizes;
    for (const lt::file_index_t index : newFiles.file_range()) {
        if (!newFiles.pad_file_at(index))
            newSizes.insert(relativePath(newFiles, index), newFiles.file_size(index));
    }
    QHash<QString, QByteArray> newPieces; // layout -> hash
    for (const lt::piece_index_t piece : newFiles.piece_range())
        newPieces.insert(pieceLayout(newFiles, piece), hashOf(*after, piece));

    // Which bytes of each file the previous pieces prove the same: a piece
    // whose layout the current torrent has too is compared by hash, any
    // other is hashed on the current files.
    QHash<QString, qint64> provenBytes;
    QSet<QString> changedWithin;
    const QString root = QDir::cleanPath(folder) + QLatin1Char('/');
    for (const lt::piece_index_t piece : oldFiles.piece_range()) {
        const QString layout = pieceLayout(oldFiles, piece);
        const std::vector<lt::file_slice> slices =
            oldFiles.map_block(piece, 0, oldFiles.piece_size(piece));
        bool same = false;
        if (newPieces.contains(layout)) {
            same = newPieces.value(layout) == hashOf(*before, piece);
        } else {
            // Old offsets fit the current files only if every real file in the piece kept its
            // size; a file no longer in the torrent gives -1 and rules the piece out too. A
            // changed piece size is one way to get here: 0:32768 of a file does not match 0:65536.
            bool comparable = true;
            for (const lt::file_slice &slice : slices) {
                const QString path = relativePath(oldFiles, slice.file_index);
                if (!oldFiles.pad_file_at(slice.file_index) &&
                    newSizes.value(path, -1) != oldFiles.file_size(slice.file_index))
                    comparable = false;
            }
            if (comparable) {
                lt::hasher hasher;
                for (const lt::file_slice &slice : slices) {
                    QByteArray bytes;
                    if (oldFiles.pad_file_at(slice.file_index)) {
                        bytes = QByteArray(int(slice.size), '\0');
                    } else {
                        QFile file(root + relativePath(oldFiles, slice.file_index));
                        if (file.open(QIODevice::ReadOnly) && file.seek(slice.offset))
                            bytes = file.read(slice.size);
                    }
                    // A file that does not open or ends early gives fewer bytes than the slice
                    // asks for; the piece then counts as not proven.
                    if (bytes.size() != slice.size) {
                        comparable = false;
                        break;
                    }
                    hasher.update(bytes.constData(), bytes.size());
                }
                const lt::sha1_hash hash = hasher.final();
                same = comparable &&
                       QByteArray(hash.data(), int(hash.size())) == hashOf(*before, piece);
            }
        }
        // A piece within a single file puts that file down as changed. One that spans several does
        // not tell which of them differs, so none is named and their bytes here stay unproven.
        if (!same) {
            if (slices.size() == 1 &&
                newSizes.contains(relativePath(oldFiles, slices[0].file_index)))
                changedWithin.insert(relativePath(oldFiles, slices[0].file_index));
            continue;
        }
        for (const lt::file_slice &slice : slices)
            provenBytes[relativePath(oldFiles, slice.file_index)] += slice.size;
    }
    QSet<QString> unchanged;
    for (auto it = newSizes.cbegin(); it != newSizes.cend(); ++it) {
        // A 100-byte file split 60 and 40 over two pieces, with only the first proven, has 60 of
        // 100 and is left out. An empty file needs no proof, as 0 equals the default 0; the -1
        // keeps a newly added empty file from matching an old one that never was.
        if (oldSizes.value(it.key(), -1) == it.value() && provenBytes.value(it.key()) == it.value())
            unchanged.insert(it.key());
    }

    // A piece the player has: the previous torrent's over the same parts of
    // the same files with the same hash, or one made only of unchanged files.
    QHash<QString, QByteArray> oldPieces;
    for (const lt::piece_index_t piece : oldFiles.piece_range())
        oldPieces.insert(pieceLayout(oldFiles, piece), hashOf(*before, piece));
    for (const lt::piece_index_t piece : newFiles.piece_range()) {
        // An unknown layout gives an empty array, which cannot equal a 20-byte hash, so no
        // contains() is needed.
        if (oldPieces.value(pieceLayout(newFiles, piece)) == hashOf(*after, piece))
            continue;
        bool had = true;
        for (const lt::file_slice &slice :
             newFiles.map_block(piece, 0, newFiles.piece_size(piece))) {
            if (!newFiles.pad_file_at(slice.file_index) &&
                !unchanged.contains(relativePath(newFiles, slice.file_index)))
                had = false;
        }
        // The piece counts whole, since it is verified as a unit: 60 bytes of an unchanged file
        // and 40 of a new one add 100.
        if (!had)
            result.downloadBytes += newFiles.piece_size(piece);
    }

    for (auto it = newSizes.cbegin(); it != newSizes.cend(); ++it) {
        // The first match decides. A 10-byte file that shares its only piece with a changed
        // neighbour keeps its size and has no failed piece of its own, so it ends up in unsure
        // rather than changed.
        if (!oldSizes.contains(it.key())) {
            result.added << it.key();
            result.sizes.insert(it.key(), it.value());
        } else if (oldSizes.value(it.key()) != it.value() || changedWithin.contains(it.key())) {
            result.changed << it.key();
        } else if (!unchanged.contains(it.key())) {
            result.unsure << it.key();
        }
    }
    for (auto it = oldSizes.cbegin(); it != oldSizes.cend(); ++it) {
        if (!newSizes.contains(it.key()))
            result.removed << it.key();
    }
    result.added.sort();
    result.changed.sort();
    result.unsure.sort();
    result.removed.sort();
    return result;
}

QString TorrentCreator::creator()
{
    return QStringLiteral("Quorvel ") + QLatin1String(Quorvel::kVersion);
}

int TorrentCreator::pieceSizeFor(qint64 totalSize)
{
    // Doubles until the piece count, rounded up, is within kMostPieces: 100 bytes in pieces of 16
    // are (100 + 15) / 16 = 7. Once the size reaches kMaximumPieceSize the doubling stops, even if
    // the count is still above that.
    qint64 size = kMinimumPieceSize;
    while (size < kMaximumPieceSize && (totalSize + size - 1) / size > kMostPieces)
        size *= 2;
    return static_cast<int>(size);
}

bool TorrentCreator::usablePieceSize(qint64 bytes)
{
    // A power of two has a single bit set, so it shares none with the number below it: 64 & 63 is
    // 0, while 48 & 47 is 32.
    return bytes >= kMinimumPieceSize && bytes <= kMaximumPieceSize && (bytes & (bytes - 1)) == 0;
}

QStringList TorrentCreator::files(const QString &folder, QString *error)
{
    // walk() writes through its error pointer, so a caller that passes null gets a throwaway
    // string and sees a failure only as an empty list.
    QString ignored;
    QStringList paths;
    for (const FolderFile &file : walk(folder, error ? error : &ignored))
        paths << file.relativePath;
    return paths;
}

TorrentCreator::Result TorrentCreator::create(const QString &folder, const QStringList &trackers,
                                              const QStringList &webSeeds, const Progress &progress)
{
    return create(folder, trackers, webSeeds, Options(), progress);
}

TorrentCreator::Result TorrentCreator::create(const QString &folder, const QStringList &trackers,
                                              const QStringList &webSeeds, const Options &options,
                                              const Progress &progress)
{
    Result result;
    // Cleaning drops a closing slash; left in, /mods/MyMod/ would give an empty fileName() below
    // and no name for the torrent's root folder.
    const QString path = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
    const QFileInfo info(path);
    if (!info.isDir()) {
        result.error = QStringLiteral("The folder ") + QDir::toNativeSeparators(path) +
                       QStringLiteral(" does not exist.");
        return result;
    }
    const QString rootName = info.fileName();
    const QList<FolderFile> files = walk(path, &result.error);
    if (!result.error.isEmpty())
        return result;

    lt::file_storage storage;
    for (const FolderFile &file : files) {
        lt::error_code ec;
        storage.add_file(ec, (rootName + QLatin1Char('/') + file.relativePath).toStdString(),
                         file.size);
        if (ec) {
            result.error = QStringLiteral("Cannot add ") + file.relativePath +
                           QStringLiteral(": ") + QString::fromStdString(ec.message());
            return result;
        }
        result.totalSize += file.size;
    }
    if (result.totalSize == 0) {
        result.error = QStringLiteral("The folder ") + QDir::toNativeSeparators(path) +
                       QStringLiteral(" holds no data to share (no files, or only empty or "
                                      "hidden ones).");
        return result;
    }
    // Each file is opened before the hashing, so a file that cannot be read
    // is named with the system's reason rather than failing the hashing
    // without either.
    for (const FolderFile &file : files) {
        QFile readable(path + QLatin1Char('/') + file.relativePath);
        if (!readable.open(QIODevice::ReadOnly)) {
            result.error = QStringLiteral("Cannot read ") +
                           QDir::toNativeSeparators(readable.fileName()) + QStringLiteral(": ") +
                           readable.errorString();
            return result;
        }
    }
    result.fileCount = files.size();
    // A positive options.pieceSize is taken as it stands; zero or less means a size picked from
    // the total.
    result.pieceSize = options.pieceSize > 0 ? options.pieceSize : pieceSizeFor(result.totalSize);

    try {
        lt::create_torrent torrent(storage, result.pieceSize, lt::create_torrent::v1_only);
        result.pieceCount = torrent.num_pieces();
        torrent.set_creator(creator().toStdString().c_str());
        // Without a creation date the same folder gives the same file.
        torrent.set_creation_date(0);
        if (!options.comment.isEmpty())
            torrent.set_comment(options.comment.toStdString().c_str());
        if (options.isPrivate)
            torrent.set_priv(true);
        // Each tracker gets a tier of its own, so clients go through them in the order given
        // instead of shuffling them within one tier.
        int tier = 0;
        for (const QString &tracker : trackers)
            torrent.add_tracker(tracker.toStdString(), tier++);
        for (const QString &seed : webSeeds)
            torrent.add_url_seed(seed.toStdString());

        // Reading and hashing on every core: the hashing threads each take
        // whole pieces, the disk threads keep them fed.
        const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
        lt::settings_pack settings;
        settings.set_int(lt::settings_pack::hashing_threads, cores);
        settings.set_int(lt::settings_pack::aio_threads, std::min(cores, 8));
        std::atomic<int> done{0};
        const int pieces = result.pieceCount;
        lt::error_code ec;
        // The base is the parent, /mods for /mods/MyMod, because the stored paths already begin
        // with MyMod.
        lt::set_piece_hashes(
            torrent, QFile::encodeName(info.absolutePath()).toStdString(), settings,
            [&](lt::piece_index_t) {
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
        std::vector<char> bytes;
        // An empty source adds no key. A set one changes the info-hash, so the same folder with
        // another source is a different torrent to clients and trackers.
        if (options.source.isEmpty()) {
            bytes = torrent.generate_buf();
        } else {
            // The creator has no setter for it: added to the info dictionary
            // before encoding, where it is hashed with the rest.
            lt::entry entry = torrent.generate();
            entry["info"]["source"] = options.source.toStdString();
            lt::bencode(std::back_inserter(bytes), entry);
        }
        result.torrent = QByteArray(bytes.data(), static_cast<int>(bytes.size()));
        // Reading the info-hash back from the finished bytes makes it cover the source key as
        // well. This constructor throws on data it cannot parse, which ends in the catch below.
        const lt::torrent_info parsed(lt::span<char const>(bytes.data(), bytes.size()),
                                      lt::from_span);
        const lt::sha1_hash hash = parsed.info_hashes().v1;
        result.infoHash =
            QString::fromLatin1(QByteArray(hash.data(), static_cast<int>(hash.size())).toHex());
    } catch (const std::exception &e) {
        result.error = QStringLiteral("Making the torrent of ") + QDir::toNativeSeparators(path) +
                       QStringLiteral(" failed: ") + QString::fromUtf8(e.what());
        // The parse can throw after result.torrent was set; clearing it means a result with an
        // error carries no torrent. Counts and sizes filled in so far stay.
        result.torrent.clear();
        return result;
    }
    LOG << "Torrent of " << path << ": " << result.fileCount << " files, " << result.totalSize
        << " bytes, " << result.pieceCount << " pieces of " << result.pieceSize << ", info-hash "
        << result.infoHash;
    return result;
}
