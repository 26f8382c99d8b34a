/*
 * Lets callers read upload and download figures as display text.
 */
#pragma once

#include <QString>

class IBandwidthMeter
{
public:
    virtual ~IBandwidthMeter() = default;

    virtual QString uploadStr() = 0;
    virtual QString downloadStr() = 0;
};
