#pragma once

// Knows the files of the patches torrent: selects, downloads and measures the
// patch archives of one mod. Lives on the engine's worker thread.

#include <vector>

#include <libtorrent/file_storage.hpp>
#include <libtorrent/torrent_handle.hpp>

#include <QHash>
#include <QString>
#include <QStringList>

class DeltaDownloader
{
public:
    // Downloads nothing of the patches torrent until a mod asks for its
    // chain (in mirror mode the whole torrent is kept).
    explicit DeltaDownloader(const lt::torrent_handle &handle);

    // Relative path of every file of the torrent, in torrent order, with "/"
    // separators; the first component is the torrent's root folder.
    QStringList filePaths() const { return filePaths_; }

    // Torrent file indexes of the mod's patch chain for its present state.
    std::vector<int> patchIndexes(const QString &modName);
    // Forgets the cached chain, so that the next query reads the folder again.
    void dropPatchIndexes(const QString &modName);
    bool downloadPatches(const QString &modName);
    // The mod's archives are no longer wanted (a mirror keeps them all).
    void stopDownloadingPatches(const QString &modName);
    bool patchesDownloaded(const QString &modName);
    // While the torrent checks: the whole torrent's wanted (done) bytes.
    // Otherwise the bytes of the mod's archives.
    qint64 totalWanted(const QString &modName);
    qint64 totalWantedDone(const QString &modName);

private:
    void createFilePaths();
    bool checking() const;
    qint64 chainSize(const QString &modName);
    qint64 chainDone(const QString &modName);

    lt::torrent_handle handle_;
    lt::file_storage files_;
    QStringList filePaths_;
    QHash<QString, std::vector<int>> indexCache_;
};
