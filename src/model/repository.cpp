/*
 * Gathers what the mods of one server report into a single status, size and progress, and builds
 * the command line that starts the game with them. Ticks are read from the settings when needed
 * rather than kept here, so a change must be stored before the mods or updateStatus are told of
 * it. Starting the mods' updates is queued on their thread, stopping them waits for it. Adapters
 * enter and leave the list through insertModAdapter and removeModAdapter, called from their own
 * constructor and destructor; during disposal the last one to leave deletes the repository.
 */
#include "model/repository.h"

#include <algorithm>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMetaObject>
#include <QProcess>

#include "common/fileutils.h"
#include "common/log.h"
#include "common/settingsmodel.h"
#include "model/mod.h"
#include "model/modadapter.h"
#include "model/threading.h"
#include "platform/platform.h"

namespace {

const QString kParameterFile = QStringLiteral("quorvelParameters.txt");
const QString kSteamAppId = QStringLiteral("107410");
// Shared by joinParameters, which writes the argument, and maskedArguments, which looks for it, so
// that the two cannot drift apart.
const QString kPasswordArgument = QStringLiteral("-password=");

} // namespace

Repository::Repository(const QString &name, const QString &serverAddress, unsigned int port,
                       const QString &password)
    : SyncItem(name), serverAddress_(serverAddress), port_(port), password_(password)
{
    LOG << "Created repo name = " << name;
    // No adapter is listed yet, so a ticked repository begins as READY and an unticked one as
    // INACTIVE.
    updateStatus();
    if (ticked())
        startUpdates();
}

Repository::~Repository()
{
    LOG << "name = " << name();
}

bool Repository::optional()
{
    return true;
}

bool Repository::ticked()
{
    return SettingsModel::tickedSetting(QString(), name());
}

void Repository::setTicked(bool ticked)
{
    SettingsModel::setTickedSetting(QString(), name(), ticked);
    updateStatus();
}

void Repository::checkboxClicked()
{
    setTicked(!ticked());
    setStatus(SyncStatus::PROCESSING);
    updateStatus();
    // Queued, so the GUI thread does not wait; the tick is already stored, and the slot runs with
    // the new value in the settings.
    for (ModAdapter *adapter : qAsConst(adapters_))
        QMetaObject::invokeMethod(adapter->mod(), &Mod::repositoryChanged, Qt::QueuedConnection);
    if (ticked())
        startUpdates();
}

void Repository::check()
{
    for (ModAdapter *adapter : qAsConst(adapters_))
        adapter->mod()->check();
}

QString Repository::progressStr()
{
    qint64 total = 0;
    qint64 done = 0;
    if (!progressSums(&total, &done))
        return QStringLiteral("???");
    return progressText(total, done);
}

SyncProgress Repository::progress()
{
    qint64 total = 0;
    qint64 done = 0;
    if (!progressSums(&total, &done))
        return {QStringLiteral("???"), -1};
    // A ticked repository with no ticked mods reads "0 / 0" with a fraction of -1, since
    // progressFraction gives no share of an empty total.
    return {progressText(total, done), progressFraction(total, done)};
}

// Adds to the two counts instead of setting them, so callers pass zeros; on false both are
// untouched.
bool Repository::progressSums(qint64 *total, qint64 *done)
{
    if (!ticked())
        return false;
    bool patchesCounted = false;
    for (ModAdapter *adapter : qAsConst(adapters_)) {
        if (!adapter->ticked())
            continue;
        Mod *mod = adapter->mod();
        // Mods checking patches share one patch download: count it once.
        if (mod->statusStr() == SyncStatus::CHECKING_PATCHES) {
            if (patchesCounted)
                continue;
            patchesCounted = true;
        }
        *total += mod->totalWanted();
        *done += mod->totalWantedDone();
    }
    return true;
}

QList<IMod *> Repository::mods() const
{
    // These are the adapters themselves, not copies: the pointers dangle once a mod is removed
    // from the repository.
    QList<IMod *> result;
    for (ModAdapter *adapter : adapters_)
        result.append(adapter);
    return result;
}

void Repository::start()
{
    generalLaunch(QStringList());
}

void Repository::join()
{
    generalLaunch(joinParameters());
}

void Repository::processCompletion()
{
    for (ModAdapter *adapter : qAsConst(adapters_)) {
        if (adapter->ticked())
            adapter->mod()->processCompletion();
    }
    SettingsModel::setInstallDate(name(), QDateTime::currentSecsSinceEpoch());
}

// The mods live on the worker thread: one wait for that thread, not one for
// each mod, each of them behind whatever the worker had queued (a mirror of
// a few thousand mods took a quarter of a second and more to stop).
void Repository::stopUpdates()
{
    QHash<QThread *, QList<Mod *>> modsByThread;
    for (ModAdapter *adapter : qAsConst(adapters_))
        modsByThread[adapter->mod()->thread()].append(adapter->mod());
    for (auto it = modsByThread.cbegin(); it != modsByThread.cend(); ++it) {
        const QList<Mod *> mods = it.value();
        Mod *first = mods.first();
        // Sent to the first mod but run for the whole group, which shares its thread. The lambda
        // holds its own copy of the list.
        QMetaObject::invokeMethod(
            first,
            [mods] {
                for (Mod *mod : mods)
                    mod->stopUpdates();
            },
            Quorvel::blockingConnectionTo(first));
    }
}

void Repository::startUpdates()
{
    // Only queued on each mod, unlike stopUpdates, so updates may not have begun when this
    // returns.
    for (ModAdapter *adapter : qAsConst(adapters_))
        adapter->mod()->startUpdates();
}

QSet<QString> Repository::modKeys() const
{
    QSet<QString> keys;
    for (ModAdapter *adapter : adapters_)
        keys.insert(adapter->key());
    return keys;
}

bool Repository::hasMod(const QString &key) const
{
    for (ModAdapter *adapter : adapters_) {
        if (adapter->key() == key)
            return true;
    }
    return false;
}

void Repository::setModSize(const QString &key, qint64 size)
{
    for (ModAdapter *adapter : qAsConst(adapters_)) {
        if (adapter->key() == key) {
            // Other repositories' adapters of the same mod keep the size they had; only the shared
            // mod and this listing change.
            adapter->setSize(size);
            adapter->mod()->setSize(size);
        }
    }
    recomputeSize();
}

void Repository::removeModsExcept(const QSet<QString> &keys)
{
    // Deleting an adapter takes it out of adapters_, so the loop walks a copy. The repository
    // itself stays, even with no mods left, because disposing_ is not set.
    const QList<ModAdapter *> adapters = adapters_;
    for (ModAdapter *adapter : adapters) {
        if (!keys.contains(adapter->key()))
            delete adapter;
    }
}

void Repository::orderModAdapters(const QStringList &keys)
{
    // A key missing from keys ranks as keys.size(), after all listed ones, and the stable sort
    // leaves such adapters in their present order. With keys b, a the adapters a, x, b, y become
    // b, a, x, y.
    std::stable_sort(adapters_.begin(), adapters_.end(), [&keys](ModAdapter *a, ModAdapter *b) {
        const int ia = keys.indexOf(a->key());
        const int ib = keys.indexOf(b->key());
        return (ia < 0 ? keys.size() : ia) < (ib < 0 ? keys.size() : ib);
    });
}

void Repository::deleteModAdapters()
{
    // Must be set before the adapters go: removeModAdapter deletes the repository only with this
    // flag.
    disposing_ = true;
    if (adapters_.isEmpty()) {
        delete this;
        return;
    }
    // The last adapter to go takes the repository with it.
    const QList<ModAdapter *> adapters = adapters_;
    // One wait per thread for the whole list; the deletes below then need no call to the worker.
    // After the last of them this object is gone, so the loop uses nothing but the local copy.
    ModAdapter::releaseFromMods(adapters);
    for (ModAdapter *adapter : adapters)
        delete adapter;
}

void Repository::insertModAdapter(ModAdapter *adapter, int position)
{
    // The position is clamped to the list: with three adapters, 9 appends and -2 inserts at the
    // front.
    adapters_.insert(qBound(0, position, adapters_.size()), adapter);
    recomputeSize();
}

void Repository::removeModAdapter(ModAdapter *adapter)
{
    // Called from the adapter's destructor, while the adapter can still be used; taken out first,
    // it no longer counts in the new total.
    adapters_.removeAll(adapter);
    recomputeSize();
    // Only a repository being disposed of goes with its last adapter: one
    // that a re-read left without mods is still in the model's list.
    if (adapters_.isEmpty() && disposing_)
        delete this;
}

void Repository::recomputeSize()
{
    qint64 total = 0;
    for (ModAdapter *adapter : qAsConst(adapters_))
        total += adapter->size();
    size_ = total;
}

void Repository::setServer(const QString &serverAddress, unsigned int port, const QString &password)
{
    serverAddress_ = serverAddress;
    port_ = port;
    password_ = password;
}

void Repository::updateStatus()
{
    if (!ticked()) {
        setStatus(SyncStatus::INACTIVE);
        return;
    }
    // A mod this repository wants that still reads "Inactive" has not had its
    // own update since it became wanted (a tick, a new listing): nothing is
    // known of its files yet, so it is not settled. Taken for settled, the
    // repository would read "Ready", and Start Game and Join Server would
    // start the game without it, until the mod's first update.
    QSet<QString> statuses;
    bool notYetUpdated = false;
    for (ModAdapter *adapter : qAsConst(adapters_)) {
        const QString status = adapter->statusStr();
        // The repository is ticked at this point, so a ticked adapter is a wanted one. An INACTIVE
        // mod that is not ticked joins the set and counts as settled.
        if (status == SyncStatus::INACTIVE && adapter->ticked())
            notYetUpdated = true;
        else
            statuses.insert(status);
    }

    const QSet<QString> settled = {SyncStatus::READY, SyncStatus::INACTIVE,
                                   SyncStatus::READY_PAUSED};
    // An empty set is settled too, so a ticked repository without mods reads READY.
    if ((statuses - settled).isEmpty() && !notYetUpdated) {
        setStatus(SyncStatus::READY);
        return;
    }
    // The first that matches wins; patch states show as their plain kind.
    const QList<QPair<QString, QString>> rules = {
        {SyncStatus::DOWNLOADING, SyncStatus::DOWNLOADING},
        {SyncStatus::DOWNLOADING_PATCHES, SyncStatus::DOWNLOADING},
        {SyncStatus::PATCHING, SyncStatus::PATCHING},
        {SyncStatus::CHECKING, SyncStatus::CHECKING},
        {SyncStatus::CHECKING_PATCHES, SyncStatus::CHECKING},
        {SyncStatus::MOVING_FILES, SyncStatus::MOVING_FILES},
    };
    // With one mod PATCHING and another DOWNLOADING_PATCHES, the second rule matches before the
    // third and the repository shows DOWNLOADING.
    for (const auto &rule : rules) {
        if (statuses.contains(rule.first)) {
            setStatus(rule.second);
            return;
        }
    }
    // Only mods that are done or have not started yet: the change is still
    // being taken up.
    if (notYetUpdated && (statuses - settled).isEmpty()) {
        // One mod READY and one just ticked gives PROCESSING; a third that is QUEUED makes it
        // WAITING instead.
        setStatus(SyncStatus::PROCESSING);
        return;
    }
    // What is left are states without a rule, such as QUEUED, NO_PEERS, PAUSED or ERRORED, with no
    // mod in a state listed above.
    setStatus(SyncStatus::WAITING);
}

QString Repository::modParameter() const
{
    if (adapters_.isEmpty())
        return QString();
    const QString downloadDir = QDir::fromNativeSeparators(SettingsModel::modDownloadPath());
    QString parameter = QStringLiteral("-mod=");
    for (ModAdapter *adapter : adapters_) {
        if (!adapter->ticked())
            continue;
        const QString folder = Platform::modFolder(downloadDir, adapter->name());
        const QString absolute = QDir::cleanPath(QFileInfo(folder).absoluteFilePath());
        parameter += Platform::gamePath(absolute) + QLatin1Char(';');
    }
    // Two mods give "-mod=first;second". With none ticked nothing is cut and the bare "-mod=" is
    // returned.
    if (parameter.endsWith(QLatin1Char(';')))
        parameter.chop(1);
    return parameter;
}

QStringList Repository::joinParameters() const
{
    QStringList parameters;
    parameters << QStringLiteral("-connect=") + serverAddress_
               << QStringLiteral("-port=") + QString::number(port_);
    if (!password_.isEmpty())
        parameters << kPasswordArgument + password_;
    return parameters;
}

QString Repository::createParFile(const QString &modParameter) const
{
    const QString path =
        QDir::fromNativeSeparators(SettingsModel::arma3Path()) + QLatin1Char('/') + kParameterFile;
    LOG << path;
    // Replaced as a whole: the game never finds a half-written list.
    FileUtils::writeFile(modParameter.toUtf8(), path);
    // The bare name, not the path just written, is what goes behind -par=.
    return kParameterFile;
}

QStringList Repository::maskedArguments(const QStringList &arguments)
{
    QStringList masked;
    for (const QString &argument : arguments) {
        // Turns -password=abc into -password=***, the same three stars for any length; a bare
        // -password= has nothing to hide and stays.
        if (argument.startsWith(kPasswordArgument) && argument.size() > kPasswordArgument.size())
            masked << kPasswordArgument + QStringLiteral("***");
        else
            masked << argument;
    }
    return masked;
}

void Repository::generalLaunch(const QStringList &extraArguments)
{
    launchError_.clear();
    const QString arma3Dir = QDir::fromNativeSeparators(SettingsModel::arma3Path());
    const QString steamDir = QDir::fromNativeSeparators(SettingsModel::steamPath());
    const QString launcher = Platform::launcherExecutable(arma3Dir);
    const QString steam = steamDir.isEmpty() ? QString() : Platform::steamExecutable(steamDir);

    const QString mods = modParameter();
    const QString parFile = createParFile(mods);

    QString executable;
    QStringList arguments;
    const bool throughSteam = !steam.isEmpty() && QFileInfo::exists(steam);
    if (throughSteam) {
        LOG << "Using params file";
        executable = steam;
        arguments << QStringLiteral("-applaunch") << kSteamAppId
                  << QStringLiteral("-par=") + parFile;
    } else {
        // The record below names the parameter file; the reason is Steam.
        LOG_WARNING << "Steam was not found: "
                    << (steam.isEmpty()
                            ? QStringLiteral("no Steam folder is set")
                            : QStringLiteral("there is no ") + QDir::toNativeSeparators(steam))
                    << "; the game's launcher " << QDir::toNativeSeparators(launcher)
                    << " starts the game instead";
        // Without Steam the mod list goes directly on the command line instead of through the
        // parameter file.
        executable = launcher;
        if (!mods.isEmpty()) {
            LOG << "Failsafe activated because parameter file path is incorrect. paramsFile = "
                << parFile;
            arguments << mods;
        }
    }
    arguments << QStringLiteral("-noLauncher");
    if (battlEyeEnabled_)
        arguments << QStringLiteral("-useBe");
    arguments << extraArguments;
    // The user's own parameters come last, after those for the server.
    const QString launchParameters = SettingsModel::launchParameters();
    // Split as a command line is: a quoted value with a space stays one
    // argument, and runs of spaces give no empty ones.
    if (!launchParameters.isEmpty())
        arguments << QProcess::splitCommand(launchParameters);

    LOG << "name() = " << name() << " executable = " << executable
        << " arguments = " << maskedArguments(arguments);

    // The player sees why nothing happens instead of clicking again and again.
    const QString steamShown = QDir::toNativeSeparators(steamDir);
    const QString launcherShown = QDir::toNativeSeparators(launcher);
    // The launcher's existence matters only on this route; for Steam, throughSteam already
    // includes that test.
    if (!throughSteam && !QFileInfo::exists(launcher)) {
        launchError_ =
            QStringLiteral("The game cannot be started: Steam was not found (there is no %1 in "
                           "the Steam folder \"%2\"), and the game's launcher \"%3\" does not "
                           "exist either.\n\nSet the \"Steam\" folder in Settings to the folder "
                           "of your Steam installation, or the \"Arma 3\" folder to the game's "
                           "folder.")
                .arg(QFileInfo(Platform::steamExecutable(steamDir)).fileName(), steamShown,
                     launcherShown);
    } else if (!QProcess::startDetached(executable, arguments)) {
        // startDetached tells whether the process was started, not whether the game came up, so a
        // later failure inside Steam sets no error.
        launchError_ =
            throughSteam
                ? QStringLiteral("Steam could not be started (\"%1\").\n\nCheck the \"Steam\" "
                                 "folder in Settings.")
                      .arg(QDir::toNativeSeparators(steam))
                : QStringLiteral("The game's launcher \"%1\" could not be started, and Steam "
                                 "was not found in \"%2\".\n\nSet the \"Steam\" folder in "
                                 "Settings to the folder of your Steam installation, or the "
                                 "\"Arma 3\" folder to the game's folder.")
                      .arg(launcherShown, steamShown);
    }
    // Flattened on a copy to keep the log entry on one line; launchError_ keeps its line breaks
    // for display.
    if (!launchError_.isEmpty())
        LOG_WARNING << QString(launchError_).replace(QLatin1Char('\n'), QLatin1Char(' '));
}
