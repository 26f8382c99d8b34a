#pragma once

// A local BitTorrent tracker: Debian's opentracker on a free loopback port,
// serving only the info-hashes it was told about.
//
//   TestSupport::Tracker tracker;            // starts it, QVERIFY(tracker.isRunning())
//   tracker.allow(TorrentMaker::infoHashV1(torrentBytes));
//   TorrentMaker::makeTorrent(folder, tracker.announceUrl());
//
// allow() rewrites the whitelist and makes the tracker re-read it (SIGHUP);
// call it before a session announces the torrent. A test may instead write
// the list itself at whitelistPath() and call reload().

#include <QString>
#include <QStringList>

#include "childprocess.h"

namespace TestSupport {

class Tracker
{
public:
    Tracker();
    ~Tracker();
    Tracker(const Tracker &) = delete;
    Tracker &operator=(const Tracker &) = delete;

    bool isRunning() const;
    quint16 port() const;
    // http://127.0.0.1:PORT/announce
    QString announceUrl() const;
    // Ends the tracker, as a tracker that goes down does: it answers nothing
    // until restart(), which starts it again on the same port with the same
    // whitelist (and, as after any restart, no peers).
    void stop();
    bool restart();
    // What the tracker's scrape says of the torrent: how many peers that
    // have all of it (complete) and how many that do not (incomplete) it
    // knows; -1 each when it does not answer.
    struct Counts
    {
        int complete = -1;
        int incomplete = -1;
    };
    Counts scrape(const QString &infoHashHex) const;
    // Adds a v1 info-hash (40 hex digits) to the whitelist.
    void allow(const QString &infoHashHex);
    // Adds many at once, with one re-read of the list.
    void allow(const QStringList &infoHashesHex);
    // The file the tracker reads its whitelist from (one 40-hex info-hash a
    // line), and the signal that makes it read the file again.
    QString whitelistPath() const;
    void reload();

private:
    bool startOn(quint16 port);
    void writeWhitelist();

    QString dir_; // readable by everyone: the tracker chroots here and drops root
    QStringList hashes_;
    quint16 port_ = 0;
    ChildProcess process_;
};

} // namespace TestSupport
