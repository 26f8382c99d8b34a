// LibTorrentApi: delta updates.

#include "engine/libtorrentapi.h"

#include <exception>

#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "common/settingsmodel.h"
#include "delta/deltamanager.h"
#include "engine/libtorrentapi_p.h"

using namespace LibTorrentApiDetail;

// Turns delta updates on and off and decides whether a mod is run by its own torrent or by the
// delta manager. Enabling finds or adds the patches torrent and builds a DeltaManager around it;
// deltaTakesOver then hands mods to that manager, and its patched signal brings them back through
// takeBackFromDelta. A null deltaManager_ means delta updates are off, and the queries then give
// neutral answers. deltaUpdatesKey_ is the configured key, while deltaTorrentKey_ names the
// torrent the last manager was built on and outlives that manager.
void LibTorrentApi::setDeltaUpdatesKey(const QString &key)
{
    QV_ON_WORKER_VOID(setDeltaUpdatesKey(key));
    // The running manager belongs to the old key, and removeDeltaKey and deltaHandle compare
    // against deltaUpdatesKey_, so it has to go before the key changes.
    disableDeltaUpdatesNoTorrents();
    deltaUpdatesKey_ = key;
}

QString LibTorrentApi::deltaUpdatesKey()
{
    QV_ON_WORKER(QString(), deltaUpdatesKey());
    return deltaUpdatesKey_;
}

void LibTorrentApi::enableDeltaUpdates()
{
    // Queued rather than awaited, because adding the patches torrent can block: addFolderGeneric
    // may fetch over HTTP and then poll up to 100 times 100 ms for metadata.
    queueOnWorker([this] { enableDeltaUpdatesSlot(); });
}

void LibTorrentApi::enableDeltaUpdatesSlot()
{
    LOG_SIG;
    if (deltaUpdatesKey_.isEmpty()) {
        LOG_ERROR << "Unable to enable delta updates: deltaUpdatesKey_ is empty.";
        return;
    }
    if (deltaManager_) {
        LOG << "Delta updates already active, doing nothing.";
        return;
    }
    lt::torrent_handle handle;
    // Switched off earlier in this run: the patches torrent is still in the
    // session, and adding it again would be refused as a duplicate.
    if (Folder *patches = patchesFolder();
        patches && deltaTorrentKey_.compare(deltaUpdatesKey_, Qt::CaseInsensitive) == 0)
        handle = patches->handle;
    if (!handle.is_valid())
        handle = addFolderFromParams(deltaUpdatesKey_);
    // Reached when there are no usable stored files: the key is then taken as a URL, a local
    // .torrent or a magnet link.
    if (!handle.is_valid())
        handle = addFolderGeneric(deltaUpdatesKey_);
    if (handle.is_valid()) {
        createDeltaManager(handle, deltaUpdatesKey_);
        // Works only after createDeltaManager, which sets the key and the role that patchesFolder
        // checks.
        if (Folder *patches = patchesFolder())
            storeTorrentFiles(*patches);
    } else
        LOG_WARNING << "Torrent is invalid. Delta patching disabled.";
}

bool LibTorrentApi::disableDeltaUpdates()
{
    QV_ON_WORKER(false, disableDeltaUpdates());
    if (!deltaManager_)
        return false;
    // Copied while the manager still exists; afterwards nothing would tell which mods have to be
    // taken back.
    const QHash<QString, QString> modNames = deltaManager_->modKeys();
    // Must precede the loop: with a live manager, deltaTakesOver would find each key still in hand
    // and no mod would get its own torrent back.
    disableDeltaUpdatesNoTorrents();
    for (auto it = modNames.cbegin(); it != modNames.cend(); ++it)
        takeBackFromDelta(it.key(), it.value(), true);
    return true;
}

void LibTorrentApi::handlePatched(QString key, QString modName, bool success)
{
    LOG << "Patching done. Readding mod. " << key << " " << modName << " " << success;
    if (key.isEmpty()) {
        // Nothing to add: the manager no longer knew the mod.
        LOG_ERROR << "No key for the patched mod " << modName;
        return;
    }
    // Success or failure takes the same path, since the mod's own torrent checks the files anyway.
    // Patching is not allowed here, so the add cannot start another patch job for the mod.
    takeBackFromDelta(key, modName, false);
}

// The mod's own torrent takes over again: it verifies what patching made and
// downloads whatever still differs. A mod stopped meanwhile stays stopped.
void LibTorrentApi::takeBackFromDelta(const QString &key, const QString &modName,
                                      bool patchingAllowed)
{
    Folder *record = folder(key);
    const bool paused = record && record->deltaPaused;
    if (record) {
        record->deltaPaused = false;
        markChanged(record->key);
    }
    // May erase the record or create one, so the pause was read beforehand and the record is
    // looked up again below.
    addFolderInternal(key, modName, patchingAllowed);
    // The pause goes to whoever runs the mod now: its own torrent is paused directly, while a mod
    // held by the manager keeps the wish in deltaPaused.
    if (!deltaHandles(key)) {
        if (paused)
            setFolderPaused(key, true);
    } else if (Folder *again = folder(key)) {
        again->deltaPaused = paused;
        markChanged(again->key);
    }
}

// A mod in delta patching has no torrent of its own meanwhile: removing it
// takes it back from the delta manager, which ends its patch job. The patches
// torrent serves the other mods and leaves the session only when delta
// updates are switched off or at shutdown.
bool LibTorrentApi::removeDeltaKey(const QString &key, bool &removed)
{
    // The return value says whether the key was dealt with here, and removed says whether it went.
    // On false, removeFolderSlot carries on with the ordinary removal.
    if (!deltaManager_)
        return false;
    if (deltaManager_->containsKey(key)) {
        LOG << "Removing " << key << " from sync";
        deltaManager_->dropKey(key);
        if (Folder *record = folder(key))
            record->deltaPaused = false;
        markChanged(key.toLower());
        removed = true;
        return true;
    }
    if (key.compare(deltaUpdatesKey_, Qt::CaseInsensitive) == 0) {
        LOG_ERROR << "The patches torrent is not removed while delta updates are on: " << key;
        removed = false;
        // True with removed unset ends the removal in the caller, which would otherwise go on to
        // look for a torrent of this key.
        return true;
    }
    return false;
}

bool LibTorrentApi::deltaHandles(const QString &key) const
{
    return deltaManager_ && deltaManager_->containsKey(key);
}

// Does not depend on the manager, so the patches torrent is still found after delta updates are
// switched off.
Folder *LibTorrentApi::patchesFolder() const
{
    Folder *record = deltaTorrentKey_.isEmpty() ? nullptr : folder(deltaTorrentKey_);
    return record && record->role == Folder::Role::Patches ? record : nullptr;
}

lt::torrent_handle LibTorrentApi::deltaHandle(const QString &key) const
{
    if (!deltaManager_)
        return lt::torrent_handle();
    // All mods in patching share the one patches torrent, so their keys give the same handle as
    // the patches key itself.
    if (key.compare(deltaUpdatesKey_, Qt::CaseInsensitive) == 0 || deltaManager_->containsKey(key))
        return deltaManager_->patchesTorrent();
    return lt::torrent_handle();
}

QStringList LibTorrentApi::deltaKeys() const
{
    return deltaManager_ ? deltaManager_->modKeys().keys() : QStringList();
}

QString LibTorrentApi::deltaModName(const QString &key) const
{
    return deltaManager_ ? deltaManager_->modNameForKey(key) : QString();
}

bool LibTorrentApi::deltaState(DeltaState which, const QString &key) const
{
    if (!deltaManager_)
        return false;
    switch (which) {
    case DeltaState::Queued:
        return deltaManager_->waitingForPatcher(key);
    case DeltaState::DownloadingPatches:
        return deltaManager_->downloadingPatches(key);
    case DeltaState::ExtractingPatch:
        return deltaManager_->extractingPatch(key);
    case DeltaState::Patching:
        return deltaManager_->patchingMod(key);
    }
    return false;
}

qint64 LibTorrentApi::deltaTotal(const QString &key, bool done) const
{
    if (!deltaManager_)
        return -1;
    // While the patches torrent is being checked, the figures are those of the whole torrent, not
    // of this mod's patches.
    if (const Folder *patches = patchesFolder();
        patches && patches->handle.is_valid() && isCheckingState(patches->status.state)) {
        if (done)
            return patches->status.total_done;
        // Without metadata there is no total size yet, so the wanted amount stands in.
        return patches->info ? patches->info->total_size() : patches->status.total_wanted;
    }
    return done ? deltaManager_->totalWantedDone(key) : deltaManager_->totalWanted(key);
}

// More than a question: it may start the patch job. On true, addFolderInternal keeps only a record
// for the mod and adds no torrent.
bool LibTorrentApi::deltaTakesOver(const QString &key, const QString &modName)
{
    if (!deltaManager_ || !SettingsModel::deltaPatchingEnabled())
        return false;
    // Already in hand: a second job on the same folder would patch it twice.
    if (deltaManager_->containsKey(key))
        return true;
    if (!deltaManager_->hasPatches(modName))
        return false;
    return deltaManager_->patch(modName, key);
}

void LibTorrentApi::saveDeltaTorrent()
{
    if (!deltaManager_)
        return;
    if (Folder *patches = patchesFolder(); patches && !patches->torrentStored)
        saveTorrentFile(patches->handle);
    // Unlike disableDeltaUpdates, this hands no mods back to their own torrents.
    disableDeltaUpdatesNoTorrents();
    LOG << "Delta Download torrent saved.";
}

bool LibTorrentApi::createDeltaManager(const lt::torrent_handle &handle, const QString &key)
{
    // Expects no manager to be present, which enableDeltaUpdatesSlot has checked; the pointer is
    // simply overwritten.
    deltaManager_ = new DeltaManager(handle, this);
    deltaUpdatesKey_ = key;
    deltaTorrentKey_ = key;
    Folder &patches = folderFor(key);
    patches.role = Folder::Role::Patches;
    // A torrent just added through addFolderFromParams or addFolderGeneric is already bound to its
    // record, so this is skipped for it.
    if (patches.handle != handle) {
        patches.handle = handle;
        bindHash(patches, handle.info_hashes());
        refresh(patches);
    }
    connect(deltaManager_, &DeltaManager::patched, this, &LibTorrentApi::handlePatched);
    markChanged(patches.key);
    return true;
}

// Ends only the manager. The patches torrent stays in the session and deltaTorrentKey_ is kept,
// which lets a later enable reuse the handle.
bool LibTorrentApi::disableDeltaUpdatesNoTorrents()
{
    LOG_SIG;
    if (!deltaManager_)
        return false;
    // Jobs in flight are abandoned; the patcher's thread ends with it.
    delete deltaManager_;
    deltaManager_ = nullptr;
    // What a folder reports can depend on the manager, so every one is marked as changed.
    for (auto &entry : folders_)
        markChanged(entry.first);
    return true;
}
