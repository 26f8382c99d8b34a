#pragma once

// A mod a swarm on loopback has ready: a folder of generated files, a v1
// torrent of it that announces to a tracker of its own (its hash on the
// tracker's whitelist), and seeders of that folder, each on a loopback
// address of its own. Seeders and tracker end with the object.
//
//   TestSupport::SeededMod mod(sandbox.makeDir("source"), "@Ace", files, 7);
//   QVERIFY(mod.isReady());
//   QVERIFY(mod.startSeeder());                       // 127.0.0.2, full speed
//   const QString key = mod.serve(http, "/mods/@Ace.torrent");
//   ...
//   QVERIFY(TorrentMaker::sameContent(mod.folder(), mods + "/@Ace"));

#include <map>
#include <memory>

#include <QByteArray>
#include <QList>
#include <QString>

#include "seeder.h"
#include "torrentmaker.h"
#include "tracker.h"

namespace TestSupport {

class HttpServer;

class SeededMod
{
public:
    enum class TrackerMode
    {
        Own,
        // The torrent announces to a tracker that is not there; peers meet
        // only when a test connects them (Seeder::connectPeer).
        None
    };

    SeededMod(const QString &parentDir, const QString &modName,
              const QList<TorrentMaker::File> &files, quint32 seed, int pieceSize = 0,
              TrackerMode trackerMode = TrackerMode::Own);
    ~SeededMod();
    SeededMod(const SeededMod &) = delete;
    SeededMod &operator=(const SeededMod &) = delete;

    // The torrent is made and, with a tracker of its own, the tracker runs.
    bool isReady() const;
    QString name() const { return name_; }
    QString parentDir() const { return parentDir_; }
    QString folder() const { return parentDir_ + QLatin1Char('/') + name_; }
    const QByteArray &torrent() const { return torrent_; }
    QString infoHash() const { return hash_; }
    // Null with TrackerMode::None.
    Tracker *tracker() { return tracker_.get(); }

    // A seeder of the folder on address, uploading at most bytesPerSecond
    // (0: no limit); null when it does not seed. The files are trusted
    // without a check.
    Seeder *startSeeder(const QString &address = QStringLiteral("127.0.0.2"),
                        int bytesPerSecond = 0);
    // Ends the seeder on address at once, its connections with it.
    void stopSeeder(const QString &address = QStringLiteral("127.0.0.2"));
    Seeder *seeder(const QString &address = QStringLiteral("127.0.0.2")) const;

    // Serves the torrent on http at path; returns its URL, the mod's key.
    QString serve(HttpServer &http, const QString &path) const;

private:
    QString parentDir_;
    QString name_;
    QByteArray torrent_;
    QString hash_;
    std::unique_ptr<Tracker> tracker_;
    std::map<QString, std::unique_ptr<Seeder>> seeders_;
};

} // namespace TestSupport
