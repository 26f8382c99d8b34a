#pragma once

#include "model/isyncitem.h"

class IMod : public virtual ISyncItem
{
public:
    // Whether the mod should be transferred.
    virtual bool wanted() = 0;

    // Bytes still to download while the mod downloads or waits to (0 when it
    // is complete, not ticked or its amounts are not known yet), and its
    // present download rate in bytes per second. Every listing of one mod
    // reports the same transfer.
    virtual qint64 bytesLeft() { return 0; }
    virtual qint64 downloadRate() { return 0; }

    // The player's own pause of the mod's transfer, for this run: while it
    // holds, nothing starts the transfer again. Every listing of one mod
    // shares it.
    virtual bool pausedByUser() { return false; }
    virtual void setPausedByUser(bool paused) { (void)paused; }
    // The mod's folder below the mod download folder.
    virtual QString folder() { return QString(); }
    // While its transfer runs: whom the torrent is in touch with ("Peers: 3
    // (2 seeding), web seeds: 1" and the tracker's last answer on a second
    // line); otherwise empty.
    virtual QString peersText() { return QString(); }
};
