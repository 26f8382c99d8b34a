#pragma once

#include <QString>

// What a row's progress cell shows: the progress text and, from the same byte
// counts, the share done for a bar (0 to 1; negative when no bar is drawn:
// the amounts are not known, or the item is in error).
struct SyncProgress
{
    QString text;
    double fraction = -1;
};

// One row of the repository tree: a repository or a mod.
class ISyncItem
{
public:
    virtual ~ISyncItem() = default;

    virtual QString name() const = 0;
    virtual QString statusStr() = 0;
    virtual QString etaStr() const = 0;
    virtual QString sizeStr() const = 0;
    virtual bool optional() = 0;
    virtual bool ticked() = 0;
    virtual void checkboxClicked() = 0;
    virtual void check() = 0;
    virtual bool active() = 0;
    virtual QString progressStr() = 0;

    // progressStr() with the share done, read together so text and bar agree.
    virtual SyncProgress progress() { return {progressStr(), -1}; }
    // While the item downloads: how much is left and about how long at its
    // present rate, and that rate ("1.2 GB left, about 2 min at 8.5 MB/s");
    // otherwise empty.
    virtual QString timeLeftStr() { return QString(); }
    // What the trackers said when they refused the item's torrent or failed
    // ("Requested download is not authorized for use with this tracker.");
    // empty while they take its announces.
    virtual QString trackerErrorStr() { return QString(); }
};
