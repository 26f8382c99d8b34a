#pragma once

// Persistent settings in one INI store below the program folder, with the
// defaults and side effects of every key. All operations are static and may
// be called from any thread. A change is seen by every read at once and
// reaches the file a moment later, together with the changes around it.

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include "common/pathfinder.h"

class SettingsModel
{
public:
    SettingsModel() = delete;

    static QString settingsDir(); // program folder + "/settings"
    static QString syncDir();     // settingsDir() + "/sync"

    static QString setting(const QString &key, const QString &defaultValue);
    static bool setPathSetting(const QString &key, const QString &path);

    // From now on nothing is stored: the values given and every later write
    // hold for this run only, and reads see them before the store. Used by
    // jobs that must leave a player's settings as they are.
    static void holdForThisRun(const QVariantMap &values);
    static bool heldForThisRun();

    // Changes are kept and written to the settings file together, a moment
    // after the first of them and when the application ends; flush() writes
    // what is pending now (each mode's teardown calls it).
    static void flush();

    // Generic access to the store (one lock around each access).
    static QVariant value(const QString &key, const QVariant &defaultValue = QVariant());
    static void setValue(const QString &key, const QVariant &value);

    static QString arma3Path();
    static void setArma3Path(const QString &path);
    static void resetArma3Path();

    static QString teamSpeak3Path();
    static void setTeamSpeak3Path(const QString &path);
    static void resetTeamSpeak3Path();

    static QString steamPath();
    static void setSteamPath(const QString &path);
    static void resetSteamPath();

    static QString modDownloadPath();
    static void setModDownloadPath(const QString &path);

    static QString launchParameters();
    static void setLaunchParameters(const QString &parameters);

    static QString port();
    static void setPort(const QString &port);
    static bool portEnabled();

    static QString maxUpload();
    static void setMaxUpload(const QString &limit);
    static bool maxUploadEnabled();
    static void setMaxUploadEnabled(bool enabled);

    static QString maxDownload();
    static void setMaxDownload(const QString &limit);
    static bool maxDownloadEnabled();
    static void setMaxDownloadEnabled(bool enabled);

    static void applyUploadLimit();
    static void applyDownloadLimit();

    // The largest speed limit in KiB/s whose byte count still fits an int.
    static constexpr int kMaxRateLimitKiB = 2097151;
    // A stored limit in KiB/s; text that is not a number, or a number outside
    // 0..kMaxRateLimitKiB, counts as 0 (unlimited).
    static int rateLimitKiB(const QString &text);
    // A limit in KiB/s as bytes per second for the engine; outside
    // 0..kMaxRateLimitKiB it is 0 (unlimited).
    static int rateLimitBytes(int kib);

    static bool deltaPatchingEnabled();
    static void setDeltaPatchingEnabled(bool enabled);

    // Address the engine listens on and sends from; empty means "0.0.0.0".
    static QString bindAddress();
    static void setBindAddress(const QString &address);

    static QString bugReportUrl();

    // Whether a repository that becomes ready is announced on the desktop.
    static bool notifyWhenReady();
    static void setNotifyWhenReady(bool enabled);

    // Why a setting could not be saved, from the first failed write of this
    // run; empty while every write reached the settings file.
    static QString writeError();
    // Whether the settings file's folder can be written now; when it
    // cannot, writeError() says so from here on, before any write fails.
    static bool checkWritable();

    static void setInstallDate(const QString &repositoryName, qint64 seconds);

    // Repository tick: tickedSetting("", repositoryName).
    // Mod tick in a repository: tickedSetting(modName, repositoryName).
    static bool tickedSetting(const QString &first, const QString &name);
    static void setTickedSetting(const QString &first, const QString &name, bool ticked);

    static QString processedKey(const QString &modName);
    static void setProcessedKey(const QString &modName, const QString &value);
};
