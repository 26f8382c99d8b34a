#pragma once

// Mods a swarm on loopback has ready: folders of generated files below one
// parent folder, v1 torrents of them that announce to a tracker of their own
// (every hash on the tracker's whitelist), and seeders of those folders,
// each on a loopback address of its own. Seeders and tracker end with the
// object.
//
//   TestSupport::SeededMod mod(sandbox.makeDir("source"), "@Ace", files, 7);
//   QVERIFY(mod.isReady());
//   QVERIFY(mod.startSeeder());                       // 127.0.0.2, full speed
//   const QString key = mod.serve(http, "/mods/@Ace.torrent");
//   ...
//   QVERIFY(TorrentMaker::sameContent(mod.folder(), mods + "/@Ace"));
//
// More mods share the tracker and the seeders started after them:
//   mod.addMod("@Cba", otherFiles, 8);  mod.torrent("@Cba")

#include <map>
#include <memory>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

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
        // The torrents announce to a tracker that is not there; peers meet
        // only when a test connects them (Seeder::connectPeer).
        None
    };

    // No mod yet; addMod() adds them.
    explicit SeededMod(const QString &parentDir, TrackerMode trackerMode = TrackerMode::Own);
    // One mod at once.
    SeededMod(const QString &parentDir, const QString &modName,
              const QList<TorrentMaker::File> &files, quint32 seed, int pieceSize = 0,
              TrackerMode trackerMode = TrackerMode::Own);
    ~SeededMod();
    SeededMod(const SeededMod &) = delete;
    SeededMod &operator=(const SeededMod &) = delete;

    // Writes parentDir/modName, makes its torrent (pieceSize 0: libtorrent
    // chooses) and puts it on the whitelist; returns the torrent, empty when
    // something failed.
    QByteArray addMod(const QString &modName, const QList<TorrentMaker::File> &files, quint32 seed,
                      int pieceSize = 0);

    // Every torrent is made and, with a tracker of its own, the tracker runs.
    bool isReady() const;
    QStringList names() const { return names_; }
    QString parentDir() const { return parentDir_; }
    // The mod's folder, torrent and info-hash; an empty name means the first mod.
    QString folder(const QString &modName = QString()) const;
    QByteArray torrent(const QString &modName = QString()) const;
    QString infoHash(const QString &modName = QString()) const;
    // Null with TrackerMode::None.
    Tracker *tracker() { return tracker_.get(); }

    // A seeder on address of every mod added so far, uploading at most
    // bytesPerSecond (0: no limit); null when it does not seed. The files
    // are trusted without a check.
    Seeder *startSeeder(const QString &address = QStringLiteral("127.0.0.2"),
                        int bytesPerSecond = 0);
    // Ends the seeder on address at once, its connections with it.
    void stopSeeder(const QString &address = QStringLiteral("127.0.0.2"));
    Seeder *seeder(const QString &address = QStringLiteral("127.0.0.2")) const;

    // Serves the mod's torrent on http at path; returns its URL, the mod's key.
    QString serve(HttpServer &http, const QString &path, const QString &modName = QString()) const;

private:
    QString nameOrFirst(const QString &modName) const;

    QString parentDir_;
    QString announceUrl_;
    QStringList names_;
    std::map<QString, QByteArray> torrents_;
    bool failed_ = false;
    std::unique_ptr<Tracker> tracker_;
    std::map<QString, std::unique_ptr<Seeder>> seeders_;
};

} // namespace TestSupport
