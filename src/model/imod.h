#pragma once

#include "model/isyncitem.h"

class IMod : public virtual ISyncItem
{
public:
    // Whether the mod should be transferred.
    virtual bool wanted() = 0;
};
