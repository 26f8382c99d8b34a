#pragma once

#include <QString>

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
};
