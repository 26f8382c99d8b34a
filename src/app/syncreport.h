#pragma once

// What a sync or a check tells about its mods: the progress line of
// standard output and the status file for monitoring, both made from one
// list of the mods' states.

#include <QList>
#include <QString>

struct ModState
{
    QString name;   // as the repositories file names it
    QString folder; // the mod's folder on disk, relative to the sync folder
    QString status; // the mod's status text
    bool ready = false;
    // It cannot succeed in this run (its .torrent answers 4xx, it has no key).
    bool failed = false;
    // Shown in the progress line (an error, a check's verdict).
    bool notable = false;
    qint64 bytesDone = 0;
    qint64 bytesTotal = 0;
    // Bytes still to come at the rate below (to download, or to hash); the
    // time left is reckoned on them. -1: bytesTotal - bytesDone.
    qint64 bytesToCome = -1;
    qint64 rate = 0; // bytes per second
    int peers = -1;  // -1: not known
    int seeds = -1;
    QString trackerError; // the trackers' refusal, while it lasts
    QString lastError;    // the latest error of this run, kept after it clears
    // Shown in the next progress line only ("tracker: ..." when it changed).
    QString news;
};

class SyncReport
{
public:
    enum class State
    {
        Running,
        Ready,    // every mod is ready
        NotReady, // a check found mods that are not
        Failed,   // a mod cannot succeed
        TimedOut,
        Stopped // SIGINT or SIGTERM
    };

    // "1/2 mods ready  2.1/6.4 GB  48 MB/s  about 2 min left  @ace: Error: ...",
    // then the news of each mod ("@ace: tracker: ...").
    static QString progressLine(const QList<ModState> &mods, qint64 rate);

    // The status file's JSON document. exitCode < 0 while running.
    static QByteArray statusDocument(const QString &job, const QString &folder, State state,
                                     int exitCode, const QList<ModState> &mods, qint64 rate);
    // Replaces the file as a whole, so a reader never sees half of it.
    static bool writeStatusFile(const QString &path, const QByteArray &document, QString *error);

    static QString stateName(State state);
};
