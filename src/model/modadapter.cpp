/*
 * Answers for one repository's listing of a mod: the optional flag and the tick are decided here,
 * while status, progress, rates and pausing are passed straight to the Mod that several
 * repositories may share. Construction enters the adapter in the repository and then in the mod;
 * destruction undoes this in the opposite order. When many adapters go at once, releaseFromMods
 * does the mod's half beforehand, and released_ tells the destructor to skip it.
 */
#include "model/modadapter.h"

#include <QHash>
#include <QMetaObject>
#include <QThread>

#include "common/log.h"
#include "common/settingsmodel.h"
#include "model/mod.h"
#include "model/repository.h"
#include "model/threading.h"

ModAdapter::ModAdapter(Mod *mod, Repository *repository, bool optional, int position)
    : SyncItem(mod->name()), mod_(mod), repository_(repository), optional_(optional),
      key_(mod->key())
{
    size_ = mod->size();
    // insertModAdapter adds up the adapters' sizes, so size_ must be set before this call.
    repository_->insertModAdapter(this, position);
    mod_->appendModAdapter(this);
}

ModAdapter::~ModAdapter()
{
    // The mod lets go of the adapter first: until then it may still read this
    // adapter's repository on the worker thread, and leaving the repository
    // can destroy it.
    if (!released_) {
        Mod *mod = mod_;
        QMetaObject::invokeMethod(
            mod, [mod, this] { mod->removeModAdapter(this); }, Quorvel::blockingConnectionTo(mod));
    }
    // This call may delete the repository when its last adapter leaves, so repository_ must not be
    // used after it.
    repository_->removeModAdapter(this);
}

void ModAdapter::releaseFromMods(const QList<ModAdapter *> &adapters)
{
    QHash<QThread *, QList<ModAdapter *>> byThread;
    for (ModAdapter *adapter : adapters) {
        if (!adapter->released_)
            byThread[adapter->mod_->thread()].append(adapter);
    }
    for (auto it = byThread.cbegin(); it != byThread.cend(); ++it) {
        const QList<ModAdapter *> group = it.value();
        // A group exists only once an adapter was put in it, so first() has an element.
        Mod *first = group.first()->mod_;
        QMetaObject::invokeMethod(
            first,
            [group] {
                for (ModAdapter *adapter : group)
                    adapter->mod_->removeModAdapter(adapter);
            },
            Quorvel::blockingConnectionTo(first));
        // Set after the call, when the mods have let go; the destructor then makes no call of its
        // own.
        for (ModAdapter *adapter : group)
            adapter->released_ = true;
    }
}

QString ModAdapter::statusStr()
{
    return mod_->statusStr();
}

QString ModAdapter::etaStr() const
{
    return mod_->etaStr();
}

QString ModAdapter::progressStr()
{
    return mod_->progressStr();
}

SyncProgress ModAdapter::progress()
{
    return mod_->progress();
}

QString ModAdapter::timeLeftStr()
{
    return mod_->timeLeftStr();
}

QString ModAdapter::trackerErrorStr()
{
    return mod_->trackerErrorStr();
}

qint64 ModAdapter::bytesLeft()
{
    return mod_->bytesLeft();
}

qint64 ModAdapter::downloadRate()
{
    return mod_->downloadRate();
}

bool ModAdapter::pausedByUser()
{
    return mod_->pausedByUser();
}

void ModAdapter::setPausedByUser(bool paused)
{
    mod_->setPausedByUser(paused);
}

QString ModAdapter::folder()
{
    return mod_->folder();
}

QString ModAdapter::peersText()
{
    return mod_->peersText();
}

void ModAdapter::check()
{
    mod_->check();
}

bool ModAdapter::optional()
{
    return optional_;
}

bool ModAdapter::ticked()
{
    if (!optional_)
        return true;
    return SettingsModel::tickedSetting(name(), repository_->name());
}

void ModAdapter::checkboxClicked()
{
    setTicked(!ticked());
    mod_->checkboxClicked();
}

bool ModAdapter::wanted()
{
    // A mod ticked here is still not wanted while its repository is unticked.
    return ticked() && repository_->ticked();
}

QString ModAdapter::checkText()
{
    if (!optional_)
        return QStringLiteral("disabled");
    return SyncItem::checkText();
}

void ModAdapter::processCompletion()
{
    mod_->processCompletion();
}

int ModAdapter::eta() const
{
    return mod_->eta();
}

void ModAdapter::setTicked(bool ticked)
{
    if (!optional_) {
        LOG_ERROR << "Tried to set checked for non optional mod " << name();
        return;
    }
    // Stored first, so that the mod finds the new tick when it asks its adapters.
    SettingsModel::setTickedSetting(name(), repository_->name(), ticked);
    mod_->checkboxClicked();
}
