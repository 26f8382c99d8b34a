#pragma once

// One folder of the engine: a mod's torrent, or the patches torrent of delta
// updates. Everything the engine knows of it lives in this record: the
// torrent's handle and the library's last status of it, what the stored files
// hold, the .torrent download, and the facts the library does not keep (a
// folder that went away, the first file error, a pause asked for while the
// mod was patched, a recheck under way, where the folder was last seen).
// state() derives what the folder is doing from them.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_status.hpp>

#include <QString>

class QTimer;
class TorrentDownload;

enum class FolderState
{
    // Known from its stored files only; nobody asked for it in this run.
    Stored,
    // Its .torrent waits for a free download slot.
    FetchQueued,
    // Its .torrent is being downloaded.
    Fetching,
    // The download of its .torrent failed (or the location is not one the
    // engine can fetch); it is tried again unless it is paused.
    FetchFailed,
    // Waits for its turn to start (see LibTorrentApi::startWaitingAdds).
    StartQueued,
    // Handed to the library, which has not handed the torrent back yet.
    Adding,
    // The delta manager patches the mod; it has no torrent of its own meanwhile.
    Patching,
    // Stopped by an error, or its folder went away: it waits for the user.
    Stopped,
    CheckingResumeData,
    CheckingFiles,
    DownloadingMetadata,
    Downloading,
    Finished,
    Seeding,
};

// What the folder queries of ISync answer for one key.
struct FolderAnswers
{
    bool exists = false;
    bool noPeers = true;
    bool movingFiles = false;
    bool ready = false;
    bool queued = false;
    bool checking = false;
    bool downloading = false;
    bool paused = false;
    bool patching = false;
    bool downloadingPatches = false;
    bool extractingPatch = false;
    bool checkingPatches = false;
    QString error;
    // The error is one a retry does not mend (see ISync::folderErrorPermanent).
    bool errorPermanent = false;
    QString path;
    qint64 totalWanted = -1;
    qint64 totalWantedDone = -1;

    bool operator==(const FolderAnswers &other) const;
    bool operator!=(const FolderAnswers &other) const { return !(*this == other); }
};

// A .torrent download the engine runs for a key (libtorrent 2.0 no longer
// fetches them itself).
struct TorrentFetch
{
    QString url; // the key as the caller spelled it
    TorrentDownload *download = nullptr;
    QTimer *retryTimer = nullptr;
    int nextRetryMs = 0;
    QString error;
    // The last download failed in a way a retry does not mend: the server
    // answered 4xx, or sent something that is no torrent; or the key is no
    // location at all.
    bool permanent = false;
    bool waitingForSlot = false;
    bool retries = true;
};

class Folder
{
public:
    enum class Role
    {
        Mod,
        // The delta updates' patches torrent: never a mod of its own, and
        // known to the queries only while delta updates are on.
        Patches
    };

    explicit Folder(const QString &lowerKey) : key(lowerKey) {}
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;

    // What the folder is doing; patching when the delta manager has the key.
    FolderState state(bool patching) const;
    // Known to the queries as a folder of this run (not only stored).
    bool added() const { return handle.is_valid() || adding || fetch.has_value(); }
    bool fetching() const { return fetch.has_value(); }
    bool stoppedByError() const;
    // The reason a stopped torrent gives (the first file error when there was one).
    QString errorText() const;
    // Save path + "/" + the folder on disk, with forward slashes.
    QString folderPath() const;
    QString savePath() const;
    QString name() const;
    // The folder below the save path that holds the torrent's files: its
    // root, or the folder in other letter case it was renamed to.
    QString rootName() const;
    // What the trackers that take no announce at all say, as one text (their
    // own words first); empty while every tracker takes the torrent from at
    // least one endpoint.
    QString trackerError() const;

    // Takes a status from the library, and with it what changes the stored
    // facts (a torrent that no longer stops on an error forgets the error).
    void takeStatus(const libtorrent::torrent_status &fresh);
    // What the library will report while it checks the resume data of a
    // torrent it has not handed back yet.
    void expectAdd(const libtorrent::add_torrent_params &params, bool pausedWhenAdded);

    const QString key; // lower case
    Role role = Role::Mod;

    // From the stored files found at start-up: the parameters a restart adds
    // the torrent with (kept after use) and the info-hash naming the files.
    std::optional<libtorrent::add_torrent_params> storedParams;
    QString storedHash;
    // Its .torrent and .link are on disk as this run would write them.
    bool torrentStored = false;

    libtorrent::torrent_handle handle;
    libtorrent::torrent_status status;
    std::shared_ptr<const libtorrent::torrent_info> info;
    // Handed to the library with async_add_torrent, not back yet; or, while
    // waitingAdd holds its parameters, waiting for its turn to be handed.
    bool adding = false;
    std::optional<libtorrent::add_torrent_params> waitingAdd;
    // A pause asked for before the library had the torrent (its .torrent
    // still downloading, or the add under way); applied when it arrives.
    bool pauseWhenAdded = false;
    std::optional<TorrentFetch> fetch;
    // The trackers and web seeds the torrent was added with, for its .torrent
    // (libtorrent keeps them with the torrent, not in its metadata).
    std::optional<std::vector<std::pair<std::string, int>>> trackers;
    std::vector<std::string> urlSeeds;
    // The folder in other letter case on disk that the torrent's root was
    // renamed to when it was added; empty when the root is used as it is.
    QString diskRoot;
    // Each tracker's last answer to each of the session's endpoints, by
    // announce URL and endpoint: empty when it took the announce, else why not.
    struct TrackerAnswer
    {
        QString refusal;
        bool byTracker = false; // the tracker's own words, not a failure to reach it
    };
    std::map<QString, std::map<QString, TrackerAnswer>> trackerAnswers;

    // The tracker's last answer and when it came, for the peers query.
    QString trackerAnswer;

    // Stopped because its folder went away; it stays stopped until a recheck.
    bool folderLost = false;
    // The first file error of a torrent that stopped on one: the torrent
    // itself then reports only what ended it, which for a full disk is not
    // the reason.
    QString fileError;
    // Stopped while it was being patched: the torrent comes back paused.
    bool deltaPaused = false;
    // A forced recheck that has not ended yet.
    bool recheckRequested = false;
    // A forced check of a large mod that waits for one of the few running at
    // once to end; the folder answers as checking meanwhile.
    bool recheckWaiting = false;
    // Taken out of queue management for its forced check, which then starts
    // at once instead of at the queue's next round; handed back at its end.
    bool autoManageAfterCheck = false;
    // Checked again once because its folder was gone while it was finished;
    // not again until the folder is back or the torrent is seen unfinished.
    bool recheckedForMissingFolder = false;

    // What the last stored resume data holds: pieces and save path. Resume
    // data is saved again only when they differ (the library marks a
    // seeding torrent changed after every upload), or when something else
    // that resume data holds changed (resumeDirty).
    int savedPieces = -1;
    QString savedPath;
    bool resumeDirty = false;
    // Asked for and not answered yet.
    bool resumePending = false;
    // Finished since its resume data was last looked at: once the record
    // shows it finished, resume data is saved if it no longer holds what the
    // torrent has (a mod that comes back complete from its stored files
    // finishes too, and needs none).
    bool finishedUnsaved = false;
    // The last resume data with the info dictionary, for a .torrent that
    // needs it to be whole (v2 piece layers).
    std::optional<libtorrent::add_torrent_params> lastResume;

    // Which add the library's answer must belong to.
    quint64 addTicket = 0;

    // The number of the state update after which the record was last read
    // from the library itself; updates made before that are older.
    quint64 refreshedAfterUpdate = 0;

    // The answers last given and the revision they carry.
    FolderAnswers answers;
    quint64 revision = 0;
};
