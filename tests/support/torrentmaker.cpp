/*
 * Builds reproducible test folders and turns them into torrents. fileContent() derives
 * pseudo-random bytes, writeModFolder() puts them on disk, and makeTorrent() hashes the folder
 * into bencoded data that infoHashV1() and torrentName() parse back. The functions share no state;
 * a failure to open, hash or parse comes back as an empty value or false.
 */
#include "torrentmaker.h"

#include <random>
#include <vector>

#include <libtorrent/create_torrent.hpp>
#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_info.hpp>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace TestSupport {

QByteArray TorrentMaker::fileContent(const QString &relativePath, qint64 size, quint32 seed)
{
    // The first four SHA-1 bytes of the path join the seed, so files of equal size under one seed
    // still differ. The C++ standard fixes the output of seed_seq and mt19937_64, so the numbers
    // repeat from run to run.
    const QByteArray digest =
        QCryptographicHash::hash(relativePath.toUtf8(), QCryptographicHash::Sha1);
    std::seed_seq seq{seed, static_cast<quint32>(static_cast<uchar>(digest[0]) << 24 |
                                                 static_cast<uchar>(digest[1]) << 16 |
                                                 static_cast<uchar>(digest[2]) << 8 |
                                                 static_cast<uchar>(digest[3]))};
    std::mt19937_64 engine(seq);
    QByteArray data(static_cast<int>(size), Qt::Uninitialized);
    char *out = data.data();
    qint64 i = 0;
    for (; i + 8 <= size; i += 8) {
        const quint64 value = engine();
        memcpy(out + i, &value, 8);
    }
    // One more value fills the last 0 to 7 bytes, lowest byte first. For size 20 the loop above
    // writes bytes 0 to 15, and this one writes 16 to 19 with shifts of 0, 8, 16 and 24.
    const quint64 tail = engine();
    for (qint64 j = 0; i < size; ++i, ++j)
        out[i] = static_cast<char>(tail >> (8 * j));
    return data;
}

QString TorrentMaker::writeModFolder(const QString &parentDir, const QString &modName,
                                     const QList<File> &files, quint32 seed)
{
    const QString root = parentDir + QLatin1Char('/') + modName;
    for (const File &f : files) {
        const QString path = root + QLatin1Char('/') + f.relativePath;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return QString();
        // Large files are written in slices so memory stays small.
        constexpr qint64 kSlice = 16 * 1024 * 1024;
        if (f.size <= kSlice) {
            out.write(fileContent(f.relativePath, f.size, seed));
        } else {
            // Each slice is generated like a file of its own named path#part: 40 MiB becomes #0
            // and #1 of 16 MiB and #2 of 8 MiB. The bytes therefore differ from those of a single
            // fileContent() call for the full size.
            for (qint64 done = 0, part = 0; done < f.size; done += kSlice, ++part) {
                const qint64 n = qMin(kSlice, f.size - done);
                out.write(fileContent(f.relativePath + QLatin1Char('#') + QString::number(part), n,
                                      seed));
            }
        }
    }
    return root;
}

QByteArray TorrentMaker::makeTorrent(const QString &folderPath, const QString &announceUrl,
                                     int pieceSize)
{
    lt::file_storage fs;
    const QFileInfo info(folderPath);
    lt::add_files(fs, QDir::toNativeSeparators(info.absoluteFilePath()).toStdString());
    if (fs.num_files() == 0)
        return QByteArray();
    lt::create_torrent maker(fs, pieceSize, lt::create_torrent::v1_only);
    if (!announceUrl.isEmpty())
        maker.add_tracker(announceUrl.toStdString());
    lt::error_code ec;
    // The stored file paths begin with the folder's own name, so hashing starts from its parent;
    // given the folder itself, libtorrent would look for the name twice in a row.
    lt::set_piece_hashes(maker, QDir::toNativeSeparators(info.absolutePath()).toStdString(), ec);
    if (ec)
        return QByteArray();
    std::vector<char> out;
    lt::bencode(std::back_inserter(out), maker.generate());
    return QByteArray(out.data(), static_cast<int>(out.size()));
}

QString TorrentMaker::infoHashV1(const QByteArray &torrent)
{
    lt::error_code ec;
    lt::torrent_info ti(lt::span<char const>(torrent.constData(), torrent.size()), ec,
                        lt::from_span);
    if (ec)
        return QString();
    const lt::sha1_hash hash = ti.info_hashes().v1;
    return QString::fromLatin1(QByteArray(hash.data(), static_cast<int>(hash.size())).toHex());
}

QString TorrentMaker::torrentName(const QByteArray &torrent)
{
    lt::error_code ec;
    lt::torrent_info ti(lt::span<char const>(torrent.constData(), torrent.size()), ec,
                        lt::from_span);
    return ec ? QString() : QString::fromStdString(ti.name());
}

bool TorrentMaker::sameContent(const QString &folderA, const QString &folderB)
{
    auto listing = [](const QString &root) {
        QStringList files;
        QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            files << QDir(root).relativeFilePath(it.next());
        // QDirIterator promises no order, so both listings are sorted before they are compared.
        files.sort();
        return files;
    };
    const QStringList a = listing(folderA);
    // An empty first listing counts as a mismatch, so two missing or empty folders are not
    // reported as equal.
    if (a.isEmpty() || a != listing(folderB))
        return false;
    for (const QString &rel : a) {
        QFile fa(folderA + QLatin1Char('/') + rel);
        QFile fb(folderB + QLatin1Char('/') + rel);
        if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly))
            return false;
        // The loop below stops at the end of fa, so without this check a longer fb with the same
        // beginning would pass.
        if (fa.size() != fb.size())
            return false;
        while (!fa.atEnd()) {
            if (fa.read(1 << 20) != fb.read(1 << 20))
                return false;
        }
    }
    return true;
}

} // namespace TestSupport
