#include "common/settingsmodel.h"

#include <functional>
#include <memory>
#include <mutex>

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QMetaObject>
#include <QRecursiveMutex>
#include <QSettings>
#include <QTimer>

#include "common/enginesettings.h"
#include "common/globals.h"
#include "common/imodfiles.h"
#include "common/log.h"

namespace {

// Recursive because settingOr() and setPathSetting() hold it while they call storedValue() and
// storeValue(), which lock it again; a plain mutex would deadlock there.
QRecursiveMutex &storeMutex()
{
    static QRecursiveMutex mutex;
    return mutex;
}

// The first failed write of this run, as the user is told about it; empty
// while every write reached the file. Guarded by storeMutex().
QString &firstWriteError()
{
    static QString text;
    return text;
}

// Keys changed since the store was last written, and whether a write is on
// its way. Guarded by storeMutex().
struct Pending
{
    QStringList keys;
    bool scheduled = false;
};

Pending &pending()
{
    static Pending state;
    return state;
}

// The store for the current program folder; re-created when the program
// folder changes (each test gives itself one). Call with storeMutex() held.
// Written only when asked. A QSettings also writes itself whenever its
// thread's event loop comes round after a change, which for a change made on
// another thread is at once: a first sync of a few thousand mods rewrote the
// whole file once for nearly every mod, and every change waited for the
// write before it.
class ExplicitSettings final : public QSettings
{
public:
    using QSettings::QSettings;

protected:
    bool event(QEvent *event) override
    {
        if (event->type() == QEvent::UpdateRequest)
            return true;
        return QSettings::event(event);
    }
};

QSettings &store()
{
    static std::unique_ptr<QSettings> settings;
    static QString settingsFile;
    static std::once_flag namesSet;
    std::call_once(namesSet, [] {
        QCoreApplication::setOrganizationName(QStringLiteral("Quorvel"));
        QCoreApplication::setOrganizationDomain(QStringLiteral("quorvel.org"));
        QCoreApplication::setApplicationName(QStringLiteral("Quorvel"));
    });

    const QString file = SettingsModel::settingsDir() + QStringLiteral("/Quorvel/Quorvel.ini");
    if (!settings || file != settingsFile) {
        if (settings)
            settings->sync();
        pending().keys.clear();
        settings = std::make_unique<ExplicitSettings>(file, QSettings::IniFormat);
        settingsFile = file;
        firstWriteError().clear();
    }
    return *settings;
}

// Keeps the first reason for the user why settings cannot be saved. Call
// with storeMutex() held.
void noteWriteError(const QSettings &settings)
{
    if (!firstWriteError().isEmpty())
        return;
    firstWriteError() =
        QStringLiteral("Settings cannot be saved: the file \"%1\" cannot be written.\n\n"
                       "Changed settings last only until Quorvel closes. Make the folder "
                       "\"%2\" writable to keep them.")
            .arg(QDir::toNativeSeparators(settings.fileName()),
                 QDir::toNativeSeparators(QFileInfo(settings.fileName()).absolutePath()));
}

// Logs a change that cannot reach the settings file and keeps the first
// reason for the user. Call with storeMutex() held.
void reportWriteError(const QSettings &settings, const QString &key)
{
    // The store keeps the value for this run, but it is lost at the end.
    LOG_ERROR << "Unable to write the setting " << key << " to "
              << QDir::toNativeSeparators(settings.fileName())
              << ": the settings folder cannot be written";
    noteWriteError(settings);
}

// Whether a write of the settings file can succeed: the file is replaced
// through a new file beside it, so its folder (or, while that does not
// exist yet, the nearest folder above it) must be writable. A look, not a
// write: the change itself is written later, together with others.
bool storeWritable(const QSettings &settings)
{
    const QFileInfo file(settings.fileName());
    if (file.exists() && !file.isWritable())
        return false;
    QDir folder = file.absoluteDir();
    while (!folder.exists()) {
        if (!folder.cdUp())
            return false;
    }
    return QFileInfo(folder.absolutePath()).isWritable();
}

// Writes the pending changes a moment after the first of them, on the
// application's thread: a first sync of a few thousand mods changes
// thousands of keys, and writing the whole file for each was quadratic.
class Flusher : public QObject
{
public:
    Flusher()
    {
        timer_.setSingleShot(true);
        timer_.setInterval(kFlushDelayMs);
        QObject::connect(&timer_, &QTimer::timeout, [] { SettingsModel::flush(); });
    }

    void schedule()
    {
        QMetaObject::invokeMethod(
            this, [this] { timer_.start(); }, Qt::QueuedConnection);
    }

    static constexpr int kFlushDelayMs = 1000;

private:
    QTimer timer_{this};
};

// Called with storeMutex() held.
void scheduleFlush()
{
    Pending &state = pending();
    if (state.scheduled)
        return;
    QCoreApplication *application = QCoreApplication::instance();
    if (application == nullptr) {
        // No event loop to write later: written at once.
        SettingsModel::flush();
        return;
    }
    static Flusher *flusher = nullptr;
    if (flusher == nullptr) {
        flusher = new Flusher;
        flusher->moveToThread(application->thread());
        // The last changes are written when the application ends, whatever
        // mode it ran in.
        qAddPostRoutine([] { SettingsModel::flush(); });
    }
    state.scheduled = true;
    flusher->schedule();
}

// Values that hold for this run only. While the layer is on, reads see its
// values first and every write stays in it, so the stored settings are left
// exactly as they were. Call with storeMutex() held.
struct RunOnlyLayer
{
    bool on = false;
    QVariantMap values;
};

RunOnlyLayer &runOnlyLayer()
{
    static RunOnlyLayer layer;
    return layer;
}

// A key in the layer hides the stored one even when its value there is empty; a key the layer
// lacks still comes from the file. The default is only handed back, not stored.
QVariant storedValue(const QString &key, const QVariant &defaultValue = QVariant())
{
    QMutexLocker lock(&storeMutex());
    const RunOnlyLayer &layer = runOnlyLayer();
    if (layer.on && layer.values.contains(key))
        return layer.values.value(key);
    return store().value(key, defaultValue);
}

void storeValue(const QString &key, const QVariant &value)
{
    QMutexLocker lock(&storeMutex());
    RunOnlyLayer &layer = runOnlyLayer();
    if (layer.on) {
        layer.values.insert(key, value);
        return;
    }
    QSettings &settings = store();
    settings.setValue(key, value);
    if (!storeWritable(settings)) {
        reportWriteError(settings, key);
        return;
    }
    pending().keys.append(key);
    scheduleFlush();
}

// The stored string; when missing or empty the default is made (only then,
// since finding an install folder logs when it fails), stored and returned.
QString settingOr(const QString &key, const std::function<QString()> &makeDefault)
{
    // Held from the read to the write, so that two threads cannot both find the key empty and both
    // make a default. Other threads wait for their settings while makeDefault() runs.
    QMutexLocker lock(&storeMutex());
    const QString stored = storedValue(key).toString();
    if (!stored.isEmpty())
        return stored;
    const QString defaultValue = makeDefault();
    LOG << "Setting default value " << defaultValue << " for " << key;
    // If the default itself is empty, the next call finds an empty string again and makes the
    // default anew. While the layer is on, the default goes into the layer, not into the file.
    storeValue(key, defaultValue);
    return defaultValue;
}

// An install folder's setting: as settingOr, except that a process that
// does not look for install folders neither stores the stand-in it gets nor
// logs about it, so a later windowed start still finds the real folder.
QString detectedSetting(const QString &key, const std::function<QString()> &find)
{
    QMutexLocker lock(&storeMutex());
    if (!PathFinder::lookupsEnabled()) {
        const QString stored = storedValue(key).toString();
        return stored.isEmpty() ? find() : stored;
    }
    return settingOr(key, find);
}

// The whole text must be a number that fits an int: "41000" gives 41000, while "41000x", "" and
// "3000000000" give 0.
int decimalOrZero(const QString &text)
{
    bool ok = false;
    const int number = text.toInt(&ok);
    return ok ? number : 0;
}

// Builds the key under which a tick is stored: an empty first and the name "main" give
// "main/checked", while "modA" and "main" give "modA/mainticked". A changed format would no longer
// find ticks that are already saved.
QString tickKey(const QString &first, const QString &name)
{
    if (first.isEmpty())
        return name + QStringLiteral("/checked");
    QString repository = name;
    repository.replace(QStringLiteral("/| "), QStringLiteral("_"));
    return first + QLatin1Char('/') + repository + QStringLiteral("ticked");
}

} // namespace

// Worked out on each call, which is how store() notices that the program folder has changed.
QString SettingsModel::settingsDir()
{
    return Quorvel::programDir() + QStringLiteral("/settings");
}

QString SettingsModel::syncDir()
{
    return settingsDir() + QStringLiteral("/sync");
}

// An empty stored string counts as missing here, so the default replaces it and is stored.
QString SettingsModel::setting(const QString &key, const QString &defaultValue)
{
    return settingOr(key, [&defaultValue] { return defaultValue; });
}

// Returns true only when the path was handed to the store. False covers three cases: the path
// equals the stored one, it is not an existing folder, or the folder is not writable. The
// comparison is by text, so the same folder written with other separators counts as a change.
bool SettingsModel::setPathSetting(const QString &key, const QString &path)
{
    QMutexLocker lock(&storeMutex());
    const QFileInfo folder(path);
    if (storedValue(key).toString() == path || !folder.isDir() || !folder.isWritable())
        return false;
    storeValue(key, path);
    return true;
}

// An empty map also turns the layer on. Repeated calls add up: a key given again takes the later
// value, and the other held keys stay.
void SettingsModel::holdForThisRun(const QVariantMap &values)
{
    QMutexLocker lock(&storeMutex());
    RunOnlyLayer &layer = runOnlyLayer();
    layer.on = true;
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        layer.values.insert(it.key(), it.value());
}

bool SettingsModel::heldForThisRun()
{
    QMutexLocker lock(&storeMutex());
    return runOnlyLayer().on;
}

QVariant SettingsModel::value(const QString &key, const QVariant &defaultValue)
{
    return storedValue(key, defaultValue);
}

void SettingsModel::setValue(const QString &key, const QVariant &value)
{
    storeValue(key, value);
}

QString SettingsModel::arma3Path()
{
    return QDir::toNativeSeparators(
        detectedSetting(QStringLiteral("arma3Dir"), [] { return PathFinder::findArma3Path(); }));
}

void SettingsModel::setArma3Path(const QString &path)
{
    setPathSetting(QStringLiteral("arma3Dir"), path);
}

// Searches again and stores the result without the folder checks that setArma3Path() applies.
void SettingsModel::resetArma3Path()
{
    storeValue(QStringLiteral("arma3Dir"), PathFinder::findArma3Path());
}

QString SettingsModel::teamSpeak3Path()
{
    return QDir::toNativeSeparators(detectedSetting(
        QStringLiteral("teamSpeak3Path"), [] { return PathFinder::findTeamSpeak3Path(); }));
}

void SettingsModel::setTeamSpeak3Path(const QString &path)
{
    setPathSetting(QStringLiteral("teamSpeak3Path"), path);
}

void SettingsModel::resetTeamSpeak3Path()
{
    storeValue(QStringLiteral("teamSpeak3Path"), PathFinder::findTeamSpeak3Path());
}

// Unlike arma3Path(), a folder found by searching is not stored, so the search is repeated on each
// call until a path is set.
QString SettingsModel::steamPath()
{
    LOG_SIG;
    const QString stored = storedValue(QStringLiteral("steamPath")).toString();
    return QDir::toNativeSeparators(stored.isEmpty() ? PathFinder::findSteamPath() : stored);
}

// Stored without a check; an empty path makes steamPath() search again.
void SettingsModel::setSteamPath(const QString &path)
{
    storeValue(QStringLiteral("steamPath"), path);
}

void SettingsModel::resetSteamPath()
{
    LOG_SIG;
    storeValue(QStringLiteral("steamPath"), PathFinder::findSteamPath());
}

// Without a stored path this returns the result of a new search for the game folder, not the
// arma3Dir setting, and stores nothing.
QString SettingsModel::modDownloadPath()
{
    const QString stored = storedValue(QStringLiteral("modDownloadPath")).toString();
    return QDir::toNativeSeparators(stored.isEmpty() ? PathFinder::findArma3Path() : stored);
}

void SettingsModel::setModDownloadPath(const QString &path)
{
    LOG << "path = " << path;
    const QString newPath = QDir::fromNativeSeparators(path);
    if (!setPathSetting(QStringLiteral("modDownloadPath"), newPath)) {
        LOG_WARNING << "Failed to set mod download path. modDownloadPath() = " << modDownloadPath()
                    << " path = " << newPath;
        return;
    }
    storeValue(QStringLiteral("modDownloadPath"), newPath);

    if (treeModel == nullptr) {
        LOG_ERROR << "model == nullptr";
        return;
    }
    // Each mod moves its own files on its own thread.
    const QList<QObject *> mods = Quorvel::modsOfModel();
    for (QObject *mod : mods) {
        if (auto *files = dynamic_cast<IModFiles *>(mod))
            QMetaObject::invokeMethod(
                mod, [files] { files->moveFiles(); }, Qt::QueuedConnection);
    }
}

// The default applies only while the key is missing: parameters that were cleared on purpose stay
// empty, unlike in settingOr().
QString SettingsModel::launchParameters()
{
    return storedValue(QStringLiteral("launchParameters"),
                       QStringLiteral("-noSplash -world=empty -skipIntro"))
        .toString();
}

void SettingsModel::setLaunchParameters(const QString &parameters)
{
    storeValue(QStringLiteral("launchParameters"), parameters);
}

QString SettingsModel::port()
{
    return storedValue(QStringLiteral("port"), QStringLiteral("41000")).toString();
}

// The text is stored as given, but the engine gets a number: "41000" arrives as 41000 and "abc" as
// 0. Setting a port also marks it as enabled.
void SettingsModel::setPort(const QString &port)
{
    storeValue(QStringLiteral("port"), port);
    storeValue(QStringLiteral("portEnabled"), true);
    if (globalEngineSettings)
        globalEngineSettings->setPort(decimalOrZero(port));
}

bool SettingsModel::portEnabled()
{
    return storedValue(QStringLiteral("portEnabled"), false).toBool();
}

namespace {

// A number outside the range reads as "0", so the pane shows what the engine
// gets; other text is shown as it was stored.
QString storedLimit(const QString &key)
{
    const QString stored = storedValue(key, QString()).toString();
    bool ok = false;
    const qlonglong number = stored.trimmed().toLongLong(&ok);
    if (ok && (number < 0 || number > SettingsModel::kMaxRateLimitKiB))
        return QStringLiteral("0");
    return stored;
}

} // namespace

// Parsed as 64 bits so that a number too large for an int is still read and then turned down by
// the range test: "500" gives 500, "3000000000" gives 0.
int SettingsModel::rateLimitKiB(const QString &text)
{
    bool ok = false;
    const qlonglong number = text.trimmed().toLongLong(&ok);
    return ok && number >= 0 && number <= kMaxRateLimitKiB ? int(number) : 0;
}

// The range test comes before the multiplication, which could otherwise overflow: 2097151 * 1024
// is 2147482624 and fits an int, while 2097152 * 1024 is 2147483648, one more than an int holds.
int SettingsModel::rateLimitBytes(int kib)
{
    return kib >= 0 && kib <= kMaxRateLimitKiB ? kib * 1024 : 0;
}

QString SettingsModel::maxUpload()
{
    return storedLimit(QStringLiteral("maxUpload"));
}

void SettingsModel::setMaxUpload(const QString &limit)
{
    // Must come before applyUploadLimit(), which reads the limit back from the settings.
    storeValue(QStringLiteral("maxUpload"), limit);
    applyUploadLimit();
}

bool SettingsModel::maxUploadEnabled()
{
    return storedValue(QStringLiteral("maxUploadEnabled"), false).toBool();
}

void SettingsModel::setMaxUploadEnabled(bool enabled)
{
    storeValue(QStringLiteral("maxUploadEnabled"), enabled);
    applyUploadLimit();
}

QString SettingsModel::maxDownload()
{
    return storedLimit(QStringLiteral("maxDownload"));
}

void SettingsModel::setMaxDownload(const QString &limit)
{
    storeValue(QStringLiteral("maxDownload"), limit);
    applyDownloadLimit();
}

bool SettingsModel::maxDownloadEnabled()
{
    return storedValue(QStringLiteral("maxDownloadEnabled"), false).toBool();
}

void SettingsModel::setMaxDownloadEnabled(bool enabled)
{
    storeValue(QStringLiteral("maxDownloadEnabled"), enabled);
    applyDownloadLimit();
}

// Combines two settings into one number in KiB/s: with "500" stored the engine gets 500 while the
// limit is enabled and 0 while it is not. The stored number survives switching the limit off.
void SettingsModel::applyUploadLimit()
{
    const int limit = maxUploadEnabled() ? rateLimitKiB(maxUpload()) : 0;
    if (globalEngineSettings)
        globalEngineSettings->setMaxUpload(limit);
}

void SettingsModel::applyDownloadLimit()
{
    const int limit = maxDownloadEnabled() ? rateLimitKiB(maxDownload()) : 0;
    if (globalEngineSettings)
        globalEngineSettings->setMaxDownload(limit);
}

bool SettingsModel::deltaPatchingEnabled()
{
    return storedValue(QStringLiteral("deltaPatchingEnabled"), false).toBool();
}

void SettingsModel::setDeltaPatchingEnabled(bool enabled)
{
    // Stored even when there is no engine settings object; in that case nothing is switched here.
    storeValue(QStringLiteral("deltaPatchingEnabled"), enabled);
    if (!globalEngineSettings)
        return;
    if (enabled)
        globalEngineSettings->enableDeltaUpdates();
    else
        globalEngineSettings->disableDeltaUpdates();
}

QString SettingsModel::bindAddress()
{
    return storedValue(QStringLiteral("bindAddress"), QString()).toString();
}

void SettingsModel::setBindAddress(const QString &address)
{
    storeValue(QStringLiteral("bindAddress"), address);
}

void SettingsModel::flush()
{
    QMutexLocker lock(&storeMutex());
    Pending &state = pending();
    state.scheduled = false;
    if (state.keys.isEmpty())
        return;
    const QStringList keys = state.keys;
    state.keys.clear();
    QSettings &settings = store();
    settings.sync();
    if (settings.status() == QSettings::NoError)
        return;
    for (const QString &key : keys)
        reportWriteError(settings, key);
}

bool SettingsModel::checkWritable()
{
    QMutexLocker lock(&storeMutex());
    if (runOnlyLayer().on)
        return true;
    QSettings &settings = store();
    if (storeWritable(settings))
        return true;
    noteWriteError(settings);
    return false;
}

QString SettingsModel::writeError()
{
    QMutexLocker lock(&storeMutex());
    return firstWriteError();
}

// A stored address takes precedence; a missing or empty one gives the address built into the
// program.
QString SettingsModel::bugReportUrl()
{
    const QString stored = storedValue(QStringLiteral("bugReportUrl")).toString();
    return stored.isEmpty() ? QStringLiteral(QUORVEL_BUG_REPORT_URL) : stored;
}

bool SettingsModel::notifyWhenReady()
{
    // Off until the player asks for it: a desktop message is not for everyone.
    return storedValue(QStringLiteral("notifyWhenReady"), false).toBool();
}

void SettingsModel::setNotifyWhenReady(bool enabled)
{
    storeValue(QStringLiteral("notifyWhenReady"), enabled);
}

// The name follows "installDate" without a separator, so "main" is stored under "installDateMain"
// only if the name itself is written "Main"; case is kept as given.
void SettingsModel::setInstallDate(const QString &repositoryName, qint64 seconds)
{
    storeValue(QStringLiteral("installDate") + repositoryName, seconds);
}

bool SettingsModel::tickedSetting(const QString &first, const QString &name)
{
    return storedValue(tickKey(first, name), false).toBool();
}

void SettingsModel::setTickedSetting(const QString &first, const QString &name, bool ticked)
{
    storeValue(tickKey(first, name), ticked);
}

// QSettings treats "/" as a group separator, so each mod gets a group of its own in the INI file.
QString SettingsModel::processedKey(const QString &modName)
{
    return storedValue(modName + QStringLiteral("/processed"), QString()).toString();
}

void SettingsModel::setProcessedKey(const QString &modName, const QString &value)
{
    storeValue(modName + QStringLiteral("/processed"), value);
}
