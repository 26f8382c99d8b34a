#pragma once

// A seeding libtorrent session on a loopback address of its own (127.0.0.2,
// 127.0.0.3, ...), with DHT, local peer discovery, UPnP and NAT-PMP off. Its
// own address matters: libtorrent keeps one peer per IP, so a seeder on the
// program's 127.0.0.1 might never be connected.
//
//   TestSupport::Seeder seeder(QStringLiteral("127.0.0.2"));
//   QVERIFY(seeder.seed(torrentBytes, parentDirOfModFolder));  // waits until seeding
//   seeder.uploadedBytes()

#include <memory>

#include <QByteArray>
#include <QList>
#include <QString>

namespace libtorrent {
class session;
}

namespace TestSupport {

class Seeder
{
public:
    explicit Seeder(const QString &address = QStringLiteral("127.0.0.2"));
    ~Seeder();
    Seeder(const Seeder &) = delete;
    Seeder &operator=(const Seeder &) = delete;

    QString address() const;
    int listenPort() const;

    // Adds the torrent with savePath as its save path (the folder that holds
    // the torrent's root folder) and waits until it seeds. seedMode trusts the
    // files without hashing them; otherwise they are checked first.
    bool seed(const QByteArray &torrent, const QString &savePath, bool seedMode = true,
              int timeoutMs = 120000);
    // Has every torrent connect to the peer at address:port, for a swarm
    // without a tracker.
    void connectPeer(const QString &address, int port);
    // The same for many torrents in seed mode: all are added, then it waits
    // until every one seeds.
    bool seedAll(const QList<QByteArray> &torrents, const QString &savePath,
                 int timeoutMs = 120000);
    // Payload bytes uploaded by all its torrents so far.
    qint64 uploadedBytes() const;
    // Limits the whole session's upload to bytesPerSecond (0: unlimited).
    // Loopback peers are put into the global peer class, so the limit holds
    // for them too (libtorrent exempts local peers by default); a download
    // from this seeder then lasts long enough to be looked at.
    void setUploadRateLimit(int bytesPerSecond);
    // Turns away every connection from address, incoming or outgoing, as a
    // seeder too busy to answer does; false takes them again.
    void refusePeersFrom(const QString &address, bool refuse);

private:
    QString address_;
    std::unique_ptr<libtorrent::session> session_;
};

} // namespace TestSupport
