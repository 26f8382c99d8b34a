/*
 * Answers the ISync interface from values a test sets beforehand and logs the commands it receives
 * as text. Folder queries go through asked(), which counts them and copies one entry out of
 * folders_; commands go through record(), and a few of them also change folders_ and raise
 * revision_. Keys are lower-cased on every access to folders_, while the log keeps the caller's
 * spelling. mutex_ guards all of this except the atomic query counter, and it is not recursive, so
 * methods call record() or folder() before they take the lock themselves.
 */
#include "recordingsync.h"

#include <QMetaObject>
#include <QMutexLocker>
#include <QThread>

namespace TestSupport {

RecordingSync::RecordingSync(QObject *parent) : QObject(parent) {}

QStringList RecordingSync::calls() const
{
    QMutexLocker l(&mutex_);
    return calls_;
}

// The opening bracket is part of the match, so count("removeFolder") takes in "removeFolder(k)"
// but not "removeFolderSlot(k)".
int RecordingSync::count(const QString &operation) const
{
    QMutexLocker l(&mutex_);
    int n = 0;
    for (const QString &c : calls_)
        if (c.startsWith(operation + QLatin1Char('(')))
            ++n;
    return n;
}

void RecordingSync::clearCalls()
{
    QMutexLocker l(&mutex_);
    calls_.clear();
}

void RecordingSync::record(const QString &call)
{
    QMutexLocker l(&mutex_);
    calls_.append(call);
}

// Replaces the whole entry, so fields the test leaves alone fall back to the defaults of Folder.
// The revision rises even when the new values equal the old ones.
void RecordingSync::setFolder(const QString &key, const Folder &folder)
{
    QMutexLocker l(&mutex_);
    folders_[key.toLower()] = folder;
    ++revision_;
}

void RecordingSync::forgetFolder(const QString &key)
{
    QMutexLocker l(&mutex_);
    folders_.remove(key.toLower());
    ++revision_;
}

// Returns a copy made under the lock, so the caller can read it while another thread changes the
// entry. It does not count as a query, which lets tests and addFolder() look without altering
// queries().
RecordingSync::Folder RecordingSync::folder(const QString &key) const
{
    QMutexLocker l(&mutex_);
    auto it = folders_.constFind(key.toLower());
    if (it != folders_.cend())
        return *it;
    // An unknown key answers as the real engine does for it.
    Folder unknown;
    unknown.exists = false;
    unknown.noPeers = true;
    return unknown;
}

// The counter is atomic because it is raised outside mutex_, which folder() then takes for itself.
RecordingSync::Folder RecordingSync::asked(const QString &key) const
{
    ++queries_;
    return folder(key);
}

int RecordingSync::queries() const
{
    return queries_.load();
}

void RecordingSync::setReady(bool ready)
{
    QMutexLocker l(&mutex_);
    ready_ = ready;
}

void RecordingSync::setRates(int download, int upload)
{
    QMutexLocker l(&mutex_);
    downloadRate_ = download;
    uploadRate_ = upload;
}

void RecordingSync::setDeltaUpdatesKey(const QString &key)
{
    record(QStringLiteral("setDeltaUpdatesKey(%1)").arg(key));
    QMutexLocker l(&mutex_);
    deltaKey_ = key;
}

QString RecordingSync::deltaUpdatesKey()
{
    QMutexLocker l(&mutex_);
    return deltaKey_;
}

// Only logs: deltaKey_ keeps its value and the answer is false whatever it holds.
bool RecordingSync::disableDeltaUpdates()
{
    record(QStringLiteral("disableDeltaUpdates()"));
    return false;
}

void RecordingSync::enableDeltaUpdates()
{
    record(QStringLiteral("enableDeltaUpdates()"));
}

void RecordingSync::checkFolder(const QString &key)
{
    record(QStringLiteral("checkFolder(%1)").arg(key));
}

// The keys come back lower-cased and in no particular order, and entries set with exists = false
// are left out.
QStringList RecordingSync::folderKeys()
{
    QMutexLocker l(&mutex_);
    QStringList keys;
    for (auto it = folders_.cbegin(); it != folders_.cend(); ++it)
        if (it->exists)
            keys << it.key();
    return keys;
}

bool RecordingSync::folderNoPeers(const QString &key)
{
    return asked(key).noPeers;
}

bool RecordingSync::folderMovingFiles(const QString &key)
{
    return asked(key).movingFiles;
}

bool RecordingSync::folderReady(const QString &key)
{
    return asked(key).ready;
}

bool RecordingSync::folderQueued(const QString &key)
{
    return asked(key).queued;
}

bool RecordingSync::folderChecking(const QString &key)
{
    return asked(key).checking;
}

bool RecordingSync::folderDownloading(const QString &key)
{
    return asked(key).downloading;
}

// Only logs. The path in the entry stays as it was until the test changes it with setFolder().
void RecordingSync::moveFolder(const QString &key, const QString &path)
{
    record(QStringLiteral("moveFolder(%1,%2)").arg(key, path));
}

void RecordingSync::setFolderPaused(const QString &key, bool paused)
{
    record(QStringLiteral("setFolderPaused(%1,%2)").arg(key).arg(int(paused)));
    QMutexLocker l(&mutex_);
    // Without this check operator[] would insert a default entry for an unknown key, and its
    // exists = true would make the folder appear out of nowhere.
    if (folders_.contains(key.toLower()))
        folders_[key.toLower()].paused = paused;
    ++revision_;
}

// Bypasses asked(), so this call does not raise queries().
int RecordingSync::folderEta(const QString &)
{
    return -1;
}

bool RecordingSync::folderPatching(const QString &key)
{
    return asked(key).patching;
}

bool RecordingSync::folderDownloadingPatches(const QString &key)
{
    return asked(key).downloadingPatches;
}

bool RecordingSync::folderExtractingPatch(const QString &key)
{
    return asked(key).extractingPatch;
}

// With engineOrdering the folder stays known until the event loop of this object's thread runs the
// queued call, and the log then holds "removeFolder(k)" followed by "removeFolderSlot(k)".
// Otherwise the folder is gone on return and only the first entry is logged.
bool RecordingSync::removeFolder(const QString &key)
{
    record(QStringLiteral("removeFolder(%1)").arg(key));
    if (engineOrdering) {
        // The lambda holds its own copy of key, since the caller's reference may be gone by the
        // time it runs. Passing this as context drops the call if the object is destroyed first.
        QMetaObject::invokeMethod(
            this, [this, key] { removeFolderSlot(key); }, Qt::QueuedConnection);
        return true;
    }
    forgetFolder(key);
    return true;
}

bool RecordingSync::removeFolderSlot(QString key)
{
    record(QStringLiteral("removeFolderSlot(%1)").arg(key));
    forgetFolder(key);
    return true;
}

QSet<QString> RecordingSync::folderFilesUpper(const QString &key)
{
    return asked(key).filesUpper;
}

bool RecordingSync::folderExists(const QString &key)
{
    return asked(key).exists;
}

bool RecordingSync::folderPaused(const QString &key)
{
    return asked(key).paused;
}

QString RecordingSync::folderError(const QString &key)
{
    return asked(key).error;
}

QString RecordingSync::folderPath(const QString &key)
{
    return asked(key).path;
}

bool RecordingSync::folderErrorPermanent(const QString &key)
{
    return asked(key).errorPermanent;
}

FolderTransfer RecordingSync::folderTransfer(const QString &key)
{
    return asked(key).transfer;
}

int RecordingSync::downloadRate()
{
    QMutexLocker l(&mutex_);
    return downloadRate_;
}

int RecordingSync::uploadRate()
{
    QMutexLocker l(&mutex_);
    return uploadRate_;
}

void RecordingSync::setMaxUpload(int limit)
{
    record(QStringLiteral("setMaxUpload(%1)").arg(limit));
}

void RecordingSync::setMaxDownload(int limit)
{
    record(QStringLiteral("setMaxDownload(%1)").arg(limit));
}

bool RecordingSync::ready()
{
    QMutexLocker l(&mutex_);
    return ready_;
}

void RecordingSync::setPort(int port)
{
    record(QStringLiteral("setPort(%1)").arg(port));
}

bool RecordingSync::addFolder(const QString &key, const QString &name)
{
    record(QStringLiteral("addFolder(%1,%2)").arg(key, name));
    // A removal that is still queued leaves exists true, so adding the same key again before the
    // events are handled is refused here. The attempt is in the log all the same.
    if (engineOrdering && folder(key).exists)
        return false;
    // Without engineOrdering an existing entry is overwritten, which resets its paused flag, error
    // and path to the defaults.
    if (addCreatesFolder) {
        QMutexLocker l(&mutex_);
        Folder f;
        f.downloading = true;
        folders_[key.toLower()] = f;
        ++revision_;
    }
    return true;
}

void RecordingSync::forceStartFolder(const QString &key)
{
    record(QStringLiteral("forceStartFolder(%1)").arg(key));
}

qint64 RecordingSync::folderTotalWanted(const QString &key)
{
    return asked(key).totalWanted;
}

qint64 RecordingSync::folderTotalWantedDone(const QString &key)
{
    return asked(key).totalWantedDone;
}

// A QSet has no fixed order, so the keys are sorted to give one predictable text: {b, a} is logged
// as "cleanUnusedFolders(a,b)". No folder is removed.
void RecordingSync::cleanUnusedFolders(const QSet<QString> &keys)
{
    QStringList sorted = keys.values();
    sorted.sort();
    record(QStringLiteral("cleanUnusedFolders(%1)").arg(sorted.join(QLatin1Char(','))));
}

bool RecordingSync::folderCheckingPatches(const QString &key)
{
    return asked(key).checkingPatches;
}

// One counter serves all keys, so a change to one folder also shows as a new revision for the
// others.
quint64 RecordingSync::folderRevision(const QString &)
{
    QMutexLocker l(&mutex_);
    return revision_;
}

// On the object's own thread the slot is called directly, even with engineOrdering, and the log
// shows only "removeFolderSlot(k)".
bool RecordingSync::removeFolderNow(const QString &key)
{
    if (QThread::currentThread() == thread())
        return removeFolderSlot(key);
    return removeFolder(key);
}

QStringList RecordingSync::takeMoveLeftovers()
{
    record(QStringLiteral("takeMoveLeftovers()"));
    QMutexLocker l(&mutex_);
    // Swapping empties leftovers_ in the same locked step, so each file is handed out once and a
    // second call returns an empty list.
    QStringList taken;
    taken.swap(leftovers_);
    return taken;
}

void RecordingSync::leaveAfterMove(const QStringList &files)
{
    QMutexLocker l(&mutex_);
    leftovers_ += files;
}

} // namespace TestSupport
