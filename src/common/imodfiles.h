#pragma once

// What the settings model asks of a mod when the mod download folder
// changes. The mods belong to the model, a layer above; each implements this
// and the settings model queues the call on the mod's own thread.

class IModFiles
{
public:
    virtual ~IModFiles() = default;

    // Moves the mod's files to the mod download folder now set; runs on the
    // mod's thread.
    virtual void moveFiles() = 0;
};
