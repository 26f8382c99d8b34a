#pragma once

#include <QMutex>
#include <QSet>
#include <QString>
#include <QStringList>

#include "model/isyncitem.h"

// The fixed vocabulary of status texts. "Error: " keeps its trailing space.
namespace SyncStatus {
inline const QString NO_SYNC_CONNECTION = QStringLiteral("No Sync Connection.");
inline const QString STARTING = QStringLiteral("Starting...");
inline const QString INACTIVE = QStringLiteral("Inactive");
inline const QString ERRORED = QStringLiteral("Error: ");
inline const QString MOVING_FILES = QStringLiteral("Moving files...");
inline const QString QUEUED = QStringLiteral("Queued");
inline const QString CHECKING_PATCHES = QStringLiteral("Checking Patches...");
inline const QString CHECKING = QStringLiteral("Checking...");
inline const QString DOWNLOADING_PATCHES = QStringLiteral("Downloading Patch...");
inline const QString DOWNLOADING = QStringLiteral("Downloading...");
inline const QString WAITING = QStringLiteral("Waiting...");
inline const QString READY = QStringLiteral("Ready");
inline const QString READY_PAUSED = QStringLiteral("Ready and Paused");
inline const QString PAUSED = QStringLiteral("Paused");
inline const QString EXTRACTING_PATCH = QStringLiteral("Extracting Patch...");
inline const QString PATCHING = QStringLiteral("Patching...");
inline const QString NO_PEERS = QStringLiteral("No Peers");
inline const QString PROCESSING = QStringLiteral("Processing new mods...");

// The statuses in which an item counts as active().
const QSet<QString> &workingSet();
// Every text above, in the order listed.
const QStringList &allTexts();
} // namespace SyncStatus

// Shared base of repositories, mods and mod adapters: name, status text
// (guarded, since mods write it on the worker thread while the view reads it
// on the GUI thread), size and time left.
class SyncItem : public virtual ISyncItem
{
public:
    explicit SyncItem(const QString &name);

    virtual QString checkText();
    QString name() const override;
    virtual void processCompletion() = 0;
    virtual int eta() const;
    virtual void setEta(int seconds);

    QString statusStr() override;
    QString etaStr() const override;
    QString sizeStr() const override;
    bool active() override;

    void setStatus(const QString &text);
    qint64 size() const { return size_; }
    void setSize(qint64 size) { size_ = size; }

    // Display formats, shared with the model's other classes.
    static QString sizeText(qint64 bytes);
    static QString etaText(int seconds);
    static QString progressText(qint64 total, qint64 done);
    // The share done for a progress bar, 0 to 1; negative when either count
    // is unknown or there is nothing to transfer.
    static double progressFraction(qint64 total, qint64 done);
    // "1.2 GB left, about 2 min"; without the time when nothing arrives; empty
    // when nothing is left.
    static QString timeLeftText(qint64 bytesLeft, qint64 bytesPerSecond);
    // A transfer rate as the speed line shows it: "999 kB/s" up to 1000000
    // bytes per second, then "2.5 MB/s".
    static QString rateText(qint64 bytesPerSecond);
    // "45 s", "12 min", "3 h 5 min", "2 d 4 h": rounded to the smaller unit
    // shown, so that a time never reads as "60 min".
    static QString durationText(qint64 seconds);

protected:
    const QString name_;
    qint64 size_ = 0;
    int eta_ = 0;

private:
    QString status_;
    mutable QMutex mutex_;
};
