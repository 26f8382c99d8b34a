/*
 * Tracks mods by key while patch archives bring them up to date, and passes each from downloading
 * to patching. patch() records the key and starts a one-second timer; update() hands a mod to the
 * patcher once its archives are down, and handlePatched() turns the patcher's result back into a
 * key and emits it. The patcher answers from its own thread, so results arrive late; two counters
 * per mod keep a dropped key's result from being taken for a newer one. When the last key is gone,
 * leftover archives are deleted and the timer stops.
 */
#include "delta/deltamanager.h"

#include <exception>
#include <memory>

#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <QDir>
#include <QFileInfo>
#include <QTimer>

#include "common/fileutils.h"
#include "common/log.h"
#include "common/settingsmodel.h"
#include "delta/deltadownloader.h"
#include "delta/deltapatcher.h"
#include "platform/platform.h"

namespace {

const QString kPatchesFolder = QStringLiteral("quorvel_patches");

} // namespace

DeltaManager::DeltaManager(const lt::torrent_handle &patchesTorrent, QObject *parent)
    : QObject(parent), downloader_(std::make_unique<DeltaDownloader>(patchesTorrent)),
      patcher_(std::make_unique<DeltaPatcher>(
          SettingsModel::modDownloadPath() + QLatin1Char('/') + kPatchesFolder, patchesTorrent)),
      patchesTorrent_(patchesTorrent), timer_(new QTimer(this))
{
    timer_->setInterval(1000);
    // The patcher emits from its own thread, so this connection is queued: a finished job's result
    // can still be waiting here when its key is dropped.
    connect(patcher_.get(), &DeltaPatcher::patched, this, &DeltaManager::handlePatched);
    connect(timer_, &QTimer::timeout, this, &DeltaManager::update);
}

DeltaManager::~DeltaManager()
{
    // The patcher's thread stops before anything it reports to goes away.
    patcher_.reset();
    downloader_.reset();
}

QString DeltaManager::modPath(const QString &modName) const
{
    return Platform::modFolder(SettingsModel::modDownloadPath(), modName);
}

bool DeltaManager::hasPatches(const QString &modName)
{
    downloader_->dropPatchIndexes(modName);
    return !downloader_->patchIndexes(modName).empty();
}

bool DeltaManager::patch(const QString &modName, const QString &key)
{
    if (!hasPatches(modName)) {
        LOG_WARNING << "No patches found for" << modName;
        return false;
    }
    modKeys_.insert(key, modName);
    timer_->start();
    pendingMods_.insert(modName);
    downloader_->downloadPatches(modName);
    return true;
}

bool DeltaManager::dropKey(const QString &key)
{
    const QString stored = storedKey(key);
    if (stored.isEmpty())
        return false;
    const QString modName = modKeys_.take(stored);
    pendingMods_.remove(modName);
    const QString lower = modName.toLower();
    // What the patcher already finished for it is on its way and is not
    // taken for the result of a later hand-over of the same mod.
    const int coming = dispatched_.value(lower) - patcher_->dropJobs(modName);
    // Example: one job dispatched and dropped just now leaves 1 - 1 = 0, so nothing is ignored;
    // one that had already finished gives 1 - 0 = 1, and the next result for the mod is swallowed.
    // The count is set, not added, because dispatched_ still includes results ignored by an
    // earlier drop.
    if (coming > 0) {
        dispatched_.insert(lower, coming);
        ignoredResults_.insert(lower, coming);
    } else {
        dispatched_.remove(lower);
    }
    LOG << "Delta patching of " << modName << " dropped. key = " << stored;
    downloader_->stopDownloadingPatches(modName);
    if (modKeys_.isEmpty())
        lastKeyHandled();
    return true;
}

// Called by dropKey() and handlePatched() once modKeys_ is empty; patch() starts the timer again
// for the next mod.
void DeltaManager::lastKeyHandled()
{
    deleteExtraFiles();
    timer_->stop();
}

QString DeltaManager::storedKey(const QString &key) const
{
    // The exact spelling is a hash lookup; a miss costs a scan over the table. An empty result
    // means the key is unknown.
    if (modKeys_.contains(key))
        return key;
    for (auto it = modKeys_.constBegin(); it != modKeys_.constEnd(); ++it) {
        if (it.key().compare(key, Qt::CaseInsensitive) == 0)
            return it.key();
    }
    return QString();
}

bool DeltaManager::containsKey(const QString &key) const
{
    return !storedKey(key).isEmpty();
}

QString DeltaManager::modNameForKey(const QString &key) const
{
    const QString stored = storedKey(key);
    return stored.isEmpty() ? QString() : modKeys_.value(stored);
}

bool DeltaManager::patcherWorksOn(const QString &modName) const
{
    // The patcher knows the mod by its folder name as spelled on disk.
    const QString current = patcher_->currentMod();
    return !current.isEmpty() && current.compare(modName, Qt::CaseInsensitive) == 0;
}

// Gives -1 for an unknown key and also while a fully downloaded mod waits for the patcher, when
// there is no total to show; totalWantedDone() gives 0 during that wait.
qint64 DeltaManager::totalWanted(const QString &key)
{
    if (!containsKey(key)) {
        LOG_ERROR << "Key " << key << " not found.";
        return -1;
    }
    const QString modName = modNameForKey(key);
    if (downloader_->patchesDownloaded(modName))
        return patcherWorksOn(modName) ? patcher_->chainBytesTotal() : -1;
    return downloader_->totalWanted(modName);
}

qint64 DeltaManager::totalWantedDone(const QString &key)
{
    if (!containsKey(key)) {
        LOG_ERROR << "Key" << key << "not found.";
        return -1;
    }
    const QString modName = modNameForKey(key);
    if (downloader_->patchesDownloaded(modName))
        return patcherWorksOn(modName) ? patcher_->chainBytesDone() : 0;
    return downloader_->totalWantedDone(modName);
}

bool DeltaManager::downloadingPatches(const QString &key)
{
    const QString modName = modNameForKey(key);
    if (modName.isEmpty())
        return false;
    // A total below 1 does not count as downloading, so a negative answer is harmless here.
    const qint64 wanted = downloader_->totalWanted(modName);
    return wanted >= 1 && downloader_->totalWantedDone(modName) < wanted;
}

bool DeltaManager::waitingForPatcher(const QString &key)
{
    const QString modName = modNameForKey(key);
    return !modName.isEmpty() && downloader_->patchesDownloaded(modName) &&
           !patcherWorksOn(modName) && !patchesTorrentChecking();
}

bool DeltaManager::extractingPatch(const QString &key)
{
    const QString modName = modNameForKey(key);
    return !modName.isEmpty() && patcherWorksOn(modName) && patcher_->extracting();
}

bool DeltaManager::patchingMod(const QString &key)
{
    const QString modName = modNameForKey(key);
    return !modName.isEmpty() && patcherWorksOn(modName);
}

bool DeltaManager::patchesTorrentChecking() const
{
    try {
        if (!patchesTorrent_.is_valid())
            return false;
        // State 0 counts as checking as well. status({}) asks for none of the optional fields, as
        // the state comes without them.
        const int state = static_cast<int>(patchesTorrent_.status({}).state);
        return state == 0 || state == static_cast<int>(lt::torrent_status::checking_files) ||
               state == static_cast<int>(lt::torrent_status::checking_resume_data);
    } catch (const std::exception &) {
        return false;
    }
}

void DeltaManager::update()
{
    // Iterates over a copy because the loop removes from pendingMods_.
    const QSet<QString> pending = pendingMods_;
    for (const QString &modName : pending) {
        // A mod that fails one of these tests stays pending and is tried again at the next tick.
        // currentMod() turns non-empty only when the patcher thread takes a job, so one pass may
        // queue several mods; the patcher runs them one after the other.
        if (!patcher_->currentMod().isEmpty() || !downloader_->patchesDownloaded(modName) ||
            patchesTorrentChecking())
            continue;
        // Queued at once, so that dropping the key also finds this job.
        patcher_->patchDirSync(modPath(modName));
        dispatched_[modName.toLower()] += 1;
        pendingMods_.remove(modName);
    }
}

void DeltaManager::handlePatched(QString modPath, bool success)
{
    const QString folderName = QFileInfo(QDir::cleanPath(modPath)).fileName();
    const QString lower = folderName.toLower();
    // The result has arrived whether or not it is ignored, so the count goes down before that is
    // decided.
    if (dispatched_.value(lower) > 1)
        dispatched_[lower] -= 1;
    else
        dispatched_.remove(lower);
    if (ignoredResults_.value(lower) > 0) {
        if (--ignoredResults_[lower] == 0)
            ignoredResults_.remove(lower);
        LOG << "Result for " << modPath << " ignored: its key left delta patching";
        return;
    }
    // With no matching key the signal still goes out, with an empty key and the folder name as the
    // mod name.
    QString key;
    QString modName = folderName;
    for (auto it = modKeys_.constBegin(); it != modKeys_.constEnd(); ++it) {
        if (it.value().compare(folderName, Qt::CaseInsensitive) == 0) {
            key = it.key();
            modName = it.value();
            break;
        }
    }
    LOG << key << " " << modName;
    if (!modKeys_.isEmpty())
        modKeys_.remove(key);
    // The key is removed before the signal is emitted, so a receiver that asks for it no longer
    // finds it.
    if (modKeys_.isEmpty())
        lastKeyHandled();
    emit patched(key, modName, success);
}

QSet<QString> DeltaManager::torrentFilesUpper() const
{
    QSet<QString> files;
    try {
        if (!patchesTorrent_.is_valid())
            return files;
        const std::shared_ptr<const lt::torrent_info> info = patchesTorrent_.torrent_file();
        if (!info) {
            LOG_ERROR << "torrent_file is null";
            return files;
        }
        const QString savePath = QString::fromStdString(
            patchesTorrent_.status(lt::torrent_handle::query_save_path).save_path);
        const lt::file_storage &storage = info->files();
        for (const lt::file_index_t index : storage.file_range()) {
            const QString relative =
                QDir::fromNativeSeparators(QString::fromStdString(storage.file_path(index)));
            // Upper-casing makes the comparison in deleteExtraFiles() ignore letter case.
            files.insert(QDir::cleanPath(savePath + QLatin1Char('/') + relative).toUpper());
        }
    } catch (const std::exception &error) {
        LOG_ERROR << "Unable to read the patches torrent's files: "
                  << QString::fromUtf8(error.what());
        // A half-filled set would make listed archives look extra, so a failure returns an empty
        // one.
        files.clear();
    }
    return files;
}

void DeltaManager::deleteExtraFiles()
{
    QString savePath;
    try {
        if (!patchesTorrent_.is_valid())
            return;
        savePath = QString::fromStdString(
            patchesTorrent_.status(lt::torrent_handle::query_save_path).save_path);
    } catch (const std::exception &) {
        return;
    }
    const QSet<QString> torrentFiles = torrentFilesUpper();
    // Without the torrent's file list every archive would look extra.
    if (torrentFiles.isEmpty())
        return;
    const QString folder = QDir::cleanPath(savePath + QLatin1Char('/') + kPatchesFolder);
    // Looks at files directly in the patches folder; entryList() does not descend into subfolders.
    const QStringList names = QDir(folder).entryList(QDir::Files);
    for (const QString &name : names) {
        const QString upper = (folder + QLatin1Char('/') + name).toUpper();
        if (torrentFiles.contains(upper))
            continue;
        LOG << "Deleting " << upper;
        FileUtils::safeRemoveCased(upper);
    }
}
