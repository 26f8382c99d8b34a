#pragma once

// What the settings model asks of the transfer engine when a setting that
// the running session uses is committed. The engine's interface extends it,
// so the settings model reaches the engine without depending on it.

class IEngineSettings
{
public:
    virtual ~IEngineSettings() = default;

    virtual void setPort(int port) = 0;
    virtual void setMaxUpload(int limit) = 0;
    virtual void setMaxDownload(int limit) = 0;
    virtual void enableDeltaUpdates() = 0;
    virtual bool disableDeltaUpdates() = 0;
};
