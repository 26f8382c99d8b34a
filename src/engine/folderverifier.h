#pragma once

// Whether a mod folder holds exactly its torrent, found out by reading
// only: every piece is hashed against the torrent, and every file below the
// folder that the torrent does not list is counted, as a sync would delete
// it. Nothing is written, created or removed, so a server's mod folder can
// be checked while its game server runs, or on a read-only mount.

#include <atomic>
#include <memory>

#include <libtorrent/fwd.hpp>

#include <QString>
#include <QStringList>

class FolderVerifier
{
public:
    // folder: the folder that holds the torrent's root folder (the sync's
    // mod folder). The root is looked for there ignoring letter case, as a
    // sync downloads into such a folder.
    FolderVerifier(std::shared_ptr<const libtorrent::torrent_info> torrent, const QString &folder);
    ~FolderVerifier();
    FolderVerifier(const FolderVerifier &) = delete;
    FolderVerifier &operator=(const FolderVerifier &) = delete;

    // Hashes every piece; returns early when cancel turns true. Call once,
    // on any thread; the getters below may be read meanwhile from another.
    void run(const std::atomic<bool> &cancel);

    // The mod's folder on disk (the torrent's root as it is found there).
    QString modFolder() const { return modFolder_; }
    qint64 totalBytes() const { return total_; }
    // Bytes hashed so far, and those of them in pieces that match.
    qint64 checkedBytes() const { return checked_.load(); }
    qint64 matchingBytes() const { return matching_.load(); }

    // After run():
    bool finished() const { return finished_.load(); }
    int badPieces() const { return badPieces_; }
    int pieceCount() const;
    QStringList extraFiles() const { return extraFiles_; }
    // Everything matches and nothing is extra.
    bool complete() const;
    // "Ready", or what keeps the folder from being ready.
    QString verdict() const;

    // The torrent of a mod's key: the engine's stored one in this program
    // folder, else the local .torrent file the key names, else downloaded
    // from the key (metadata only: it is not stored). Null with error set
    // when there is none.
    static std::shared_ptr<const libtorrent::torrent_info> torrentFor(const QString &key,
                                                                      QString *error);

private:
    QString pathOf(int fileIndex) const;
    void findExtraFiles();

    std::shared_ptr<const libtorrent::torrent_info> torrent_;
    QString folder_;
    QString modFolder_;
    qint64 total_ = 0;
    std::atomic<qint64> checked_{0};
    std::atomic<qint64> matching_{0};
    std::atomic<bool> finished_{false};
    int badPieces_ = 0;
    QStringList extraFiles_;
};
