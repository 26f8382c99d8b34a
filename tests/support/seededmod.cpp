#include "seededmod.h"

#include "httpserver.h"

namespace TestSupport {

SeededMod::SeededMod(const QString &parentDir, const QString &modName,
                     const QList<TorrentMaker::File> &files, quint32 seed, int pieceSize,
                     TrackerMode trackerMode)
    : parentDir_(parentDir), name_(modName)
{
    QString announce = QStringLiteral("http://127.0.0.1:1/announce");
    if (trackerMode == TrackerMode::Own) {
        tracker_ = std::make_unique<Tracker>();
        if (!tracker_->isRunning())
            return;
        announce = tracker_->announceUrl();
    }
    const QString path = TorrentMaker::writeModFolder(parentDir, modName, files, seed);
    torrent_ = TorrentMaker::makeTorrent(path, announce, pieceSize);
    hash_ = TorrentMaker::infoHashV1(torrent_);
    if (tracker_ && !hash_.isEmpty())
        tracker_->allow(hash_);
}

// Seeders first: each says goodbye to the tracker while it still runs.
SeededMod::~SeededMod()
{
    seeders_.clear();
    tracker_.reset();
}

bool SeededMod::isReady() const
{
    return !torrent_.isEmpty() && !hash_.isEmpty() && (!tracker_ || tracker_->isRunning());
}

Seeder *SeededMod::startSeeder(const QString &address, int bytesPerSecond)
{
    stopSeeder(address);
    auto seeder = std::make_unique<Seeder>(address);
    if (bytesPerSecond > 0)
        seeder->setUploadRateLimit(bytesPerSecond);
    if (!seeder->seed(torrent_, parentDir_))
        return nullptr;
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

QString SeededMod::serve(HttpServer &http, const QString &path) const
{
    http.serve(path, torrent_);
    return http.url(path);
}

} // namespace TestSupport
