/*
 * Generates mod folders, makes a torrent of each and seeds them from loopback addresses. The
 * announce URL is settled in the constructor because addMod() writes it into each torrent, and
 * addMod() also allows the hash on the tracker when there is one. startSeeder() loads the mods
 * known at that moment, so a mod added later needs the seeder started again.
 */
#include "seededmod.h"

#include "httpserver.h"

namespace TestSupport {

SeededMod::SeededMod(const QString &parentDir, TrackerMode trackerMode) : parentDir_(parentDir)
{
    announceUrl_ = QStringLiteral("http://127.0.0.1:1/announce");
    if (trackerMode == TrackerMode::Own) {
        tracker_ = std::make_unique<Tracker>();
        announceUrl_ = tracker_->announceUrl();
    }
}

SeededMod::SeededMod(const QString &parentDir, const QString &modName,
                     const QList<TorrentMaker::File> &files, quint32 seed, int pieceSize,
                     TrackerMode trackerMode)
    : SeededMod(parentDir, trackerMode)
{
    // The result is not looked at here; a failure stays in failed_ and shows in isReady().
    addMod(modName, files, seed, pieceSize);
}

// Seeders first: each says goodbye to the tracker while it still runs.
SeededMod::~SeededMod()
{
    seeders_.clear();
    tracker_.reset();
}

QByteArray SeededMod::addMod(const QString &modName, const QList<TorrentMaker::File> &files,
                             quint32 seed, int pieceSize)
{
    const QString path = TorrentMaker::writeModFolder(parentDir_, modName, files, seed);
    const QByteArray torrent = TorrentMaker::makeTorrent(path, announceUrl_, pieceSize);
    const QString hash = TorrentMaker::infoHashV1(torrent);
    if (torrent.isEmpty() || hash.isEmpty()) {
        // Nothing resets this flag, so one failed mod keeps isReady() false even if later ones
        // succeed.
        failed_ = true;
        return QByteArray();
    }
    if (tracker_)
        tracker_->allow(hash);
    names_.append(modName);
    torrents_[modName] = torrent;
    return torrent;
}

bool SeededMod::isReady() const
{
    return !failed_ && !names_.isEmpty() && (!tracker_ || tracker_->isRunning());
}

QString SeededMod::nameOrFirst(const QString &modName) const
{
    // With no mods an empty name stays empty, and torrent() then finds nothing and returns an
    // empty array.
    return modName.isEmpty() && !names_.isEmpty() ? names_.first() : modName;
}

QString SeededMod::folder(const QString &modName) const
{
    return parentDir_ + QLatin1Char('/') + nameOrFirst(modName);
}

QByteArray SeededMod::torrent(const QString &modName) const
{
    const auto it = torrents_.find(nameOrFirst(modName));
    return it == torrents_.end() ? QByteArray() : it->second;
}

QString SeededMod::infoHash(const QString &modName) const
{
    return TorrentMaker::infoHashV1(torrent(modName));
}

Seeder *SeededMod::startSeeder(const QString &address, int bytesPerSecond)
{
    // An earlier seeder on this address is ended before the new one is created, so the two never
    // share it. If seeding then fails, the address is left without a seeder.
    stopSeeder(address);
    auto seeder = std::make_unique<Seeder>(address);
    if (bytesPerSecond > 0)
        seeder->setUploadRateLimit(bytesPerSecond);
    for (const QString &name : qAsConst(names_)) {
        if (!seeder->seed(torrent(name), parentDir_))
            return nullptr;
    }
    // The pointer is taken before the move empties the local variable. seeders_ owns the object,
    // so the pointer is valid until stopSeeder() or another startSeeder() for this address, or
    // until this SeededMod is destroyed.
    Seeder *result = seeder.get();
    seeders_[address] = std::move(seeder);
    return result;
}

void SeededMod::stopSeeder(const QString &address)
{
    seeders_.erase(address);
}

Seeder *SeededMod::seeder(const QString &address) const
{
    const auto it = seeders_.find(address);
    return it == seeders_.end() ? nullptr : it->second.get();
}

QString SeededMod::serve(HttpServer &http, const QString &path, const QString &modName) const
{
    http.serve(path, torrent(modName));
    return http.url(path);
}

} // namespace TestSupport
