#pragma once

#include <QList>
#include <QString>

#include "model/imod.h"
#include "model/isyncitem.h"

class IRepository : public virtual ISyncItem
{
public:
    // The repository's mod adapters, in repository order.
    virtual QList<IMod *> mods() const = 0;
    // Launch the game with the repository's mods.
    virtual void start() = 0;
    // Launch the game and join the repository's server.
    virtual void join() = 0;
    // Why the last start or join did not start the game, as the user should
    // read it (what is missing and which setting to fix); empty when it did.
    virtual QString launchError() const = 0;
};
