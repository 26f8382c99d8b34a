#pragma once

#include <QList>
#include <QMetaType>
#include <QString>

#include "model/imod.h"
#include "model/syncitem.h"

class Mod;
class Repository;

// A mod as one repository lists it: whether it is optional there and whether
// the user ticked it there. The transfer work is the shared Mod's. Lives on
// the GUI thread.
class ModAdapter : public SyncItem, public virtual IMod
{
public:
    ModAdapter(Mod *mod, Repository *repository, bool optional, int position);
    ~ModAdapter() override;

    // Has the mods of adapters about to be deleted let go of them, in one
    // call for each thread the mods live on instead of one per adapter.
    static void releaseFromMods(const QList<ModAdapter *> &adapters);

    Mod *mod() const { return mod_; }
    Repository *repository() const { return repository_; }
    QString key() const { return key_; }

    QString statusStr() override;
    QString etaStr() const override;
    QString progressStr() override;
    SyncProgress progress() override;
    QString timeLeftStr() override;
    QString trackerErrorStr() override;
    qint64 bytesLeft() override;
    qint64 downloadRate() override;
    bool pausedByUser() override;
    void setPausedByUser(bool paused) override;
    QString folder() override;
    QString peersText() override;
    void check() override;
    bool optional() override;
    bool ticked() override;
    void checkboxClicked() override;
    bool wanted() override;

    QString checkText() override;
    void processCompletion() override;
    int eta() const override;
    virtual void setTicked(bool ticked);

private:
    Mod *const mod_;
    Repository *const repository_;
    const bool optional_;
    const QString key_;
    bool released_ = false; // the mod let go of it already
};

Q_DECLARE_METATYPE(ModAdapter *)
