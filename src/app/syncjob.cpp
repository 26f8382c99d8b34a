#include "app/syncjob.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QVariantList>
#include <QVariantMap>

#include "app/enginelock.h"
#include "app/joboutput.h"
#include "app/startup.h"
#include "common/fileutils.h"
#include "common/globals.h"
#include "common/log.h"
#include "common/settingsmodel.h"
#include "engine/isync.h"
#include "model/jsonreader.h"
#include "model/mod.h"
#include "model/modadapter.h"
#include "model/repository.h"
#include "model/syncitem.h"
#include "model/treemodel.h"
#include "platform/platform.h"

namespace {

constexpr int kTickMs = 1000;
constexpr int kProgressEveryTicks = 5;
// The rate shown is the mean of the engine's last few one-second rates.
constexpr int kRateSamples = 5;
// Below this many folders under "/" the delete guard refuses every deletion,
// so the files that do not belong to a mod could never be removed.
constexpr int kMinimumFolderDepth = 2;

QString amount(double bytes, double unit, const char *name)
{
    return QString::number(bytes / unit, 'f', 1) + QLatin1Char(' ') + QLatin1String(name);
}

// "3.2/18.0 GB": both in the unit the total reads best in.
QString doneOfTotal(qint64 done, qint64 total)
{
    double unit = 1e3;
    const char *name = "kB";
    if (total >= 1000000000) {
        unit = 1e9;
        name = "GB";
    } else if (total >= 1000000) {
        unit = 1e6;
        name = "MB";
    }
    return QString::number(done / unit, 'f', 1) + QLatin1Char('/') + amount(total, unit, name);
}

QString rateText(qint64 bytesPerSecond)
{
    if (bytesPerSecond >= 10000000)
        return QString::number(bytesPerSecond / 1000000) + QStringLiteral(" MB/s");
    if (bytesPerSecond >= 1000000)
        return QString::number(bytesPerSecond / 1e6, 'f', 1) + QStringLiteral(" MB/s");
    return QString::number(bytesPerSecond / 1000) + QStringLiteral(" kB/s");
}

QStringList repositoryNames(const QVariantMap &document)
{
    QStringList names;
    const QVariantList repositories = document.value(QStringLiteral("repositories")).toList();
    for (const QVariant &repository : repositories)
        names << repository.toMap().value(QStringLiteral("name")).toString();
    return names;
}

QStringList unknownNames(const QStringList &wanted, const QStringList &known)
{
    QStringList unknown;
    for (const QString &name : wanted) {
        if (!known.contains(name) && !unknown.contains(name))
            unknown << name;
    }
    return unknown;
}

QString unknownRepositoriesMessage(const QStringList &unknown, const QStringList &known)
{
    QStringList quoted;
    for (const QString &name : known)
        quoted << QLatin1Char('"') + name + QLatin1Char('"');
    return QStringLiteral("The repositories file has no repository named \"") +
           unknown.join(QStringLiteral("\", \"")) + QStringLiteral("\". It has: ") +
           (quoted.isEmpty() ? QStringLiteral("none") : quoted.join(QStringLiteral(", "))) +
           QLatin1Char('.');
}

} // namespace

SyncJob::SyncJob(const SyncOptions &options) : options_(options)
{
    folder_ = QDir::cleanPath(QFileInfo(options.folder).absoluteFilePath());
    ticker_.setInterval(kTickMs);
    connect(&ticker_, &QTimer::timeout, this, &SyncJob::tick);
}

SyncJob::~SyncJob() = default;

bool SyncJob::folderUsable(QString *error) const
{
    const QFileInfo info(folder_);
    if (!info.isDir()) {
        *error = QStringLiteral("The folder ") + QDir::toNativeSeparators(folder_) +
                 QStringLiteral(" does not exist.");
        return false;
    }
    if (folder_.split(QLatin1Char('/'), Qt::SkipEmptyParts).size() < kMinimumFolderDepth) {
        *error = QStringLiteral("The folder ") + QDir::toNativeSeparators(folder_) +
                 QStringLiteral(" lies too close to \"/\": files that do not belong to a mod "
                                "could never be removed there. Use a folder at least two "
                                "folders below \"/\".");
        return false;
    }
    if (!info.isWritable()) {
        *error = QStringLiteral("The folder ") + QDir::toNativeSeparators(folder_) +
                 QStringLiteral(" is not writable.");
        return false;
    }
    return true;
}

int SyncJob::run(QCoreApplication &app)
{
    QString error;
    if (!folderUsable(&error)) {
        JobOutput::error(error);
        return 2;
    }
    EngineLock lock;
    if (!lock.acquire()) {
        JobOutput::error(lock.error());
        return 2;
    }

    // The local file decides what can be checked before anything starts; the
    // model reads it again and may replace it from its update URL.
    const QVariantMap local = JsonReader::parse(FileUtils::readFile(JsonReader::filePath()));
    if (local.isEmpty()) {
        JobOutput::error(QStringLiteral("The repositories file ") +
                         QDir::toNativeSeparators(JsonReader::filePath()) +
                         QStringLiteral(" is missing or not a usable JSON document."));
        return 2;
    }
    const QStringList localNames = repositoryNames(local);
    const QStringList unknownLocally = unknownNames(options_.repositories, localNames);
    if (!unknownLocally.isEmpty() &&
        local.value(QStringLiteral("updateUrl")).toString().isEmpty()) {
        JobOutput::error(unknownRepositoriesMessage(unknownLocally, localNames));
        return 1;
    }

    // The download folder, the port and every tick hold for this run only,
    // so a player's settings in this program folder stay as they are. Every
    // repository starts unticked: nothing transfers before the names are
    // known to be right.
    QVariantMap runOnly{{QStringLiteral("modDownloadPath"), folder_}};
    if (!options_.port.isEmpty()) {
        runOnly.insert(QStringLiteral("port"), options_.port);
        runOnly.insert(QStringLiteral("portEnabled"), true);
    }
    SettingsModel::holdForThisRun(runOnly);
    for (const QString &name : localNames)
        SettingsModel::setTickedSetting(QString(), name, false);
    addonInstallEnabled = false;
    Platform::ignoreBrokenPipe();
    LOG << "Syncing into " << folder_;

    model_ = generalInit(nullptr);
    if (!selectRepositories(&error)) {
        JobOutput::error(error);
        tearDown();
        return 1;
    }

    if (options_.timeoutSeconds > 0)
        deadline_.setRemainingTime(qint64(options_.timeoutSeconds) * 1000);
    else
        deadline_ = QDeadlineTimer(QDeadlineTimer::Forever);
    ticker_.start();
    app.exec();
    ticker_.stop();

    switch (outcome_) {
    case Outcome::Ready: {
        JobOutput::line(progressLine());
        const QString argument = modArgument();
        tearDown();
        JobOutput::line(argument);
        return 0;
    }
    case Outcome::TimedOut:
        printNotReady(QStringLiteral("Not ready after %1 s:").arg(options_.timeoutSeconds));
        break;
    case Outcome::Running:
        // SIGINT or SIGTERM ended the event loop.
        printNotReady(QStringLiteral("Stopped before every mod was ready:"));
        break;
    }
    tearDown();
    return kNotReady;
}

bool SyncJob::selectRepositories(QString *error)
{
    QStringList known;
    for (Repository *repository : model_->repositoryObjects())
        known << repository->name();
    const QStringList unknown = unknownNames(options_.repositories, known);
    if (!unknown.isEmpty()) {
        *error = unknownRepositoriesMessage(unknown, known);
        return false;
    }

    for (Repository *repository : model_->repositoryObjects()) {
        const bool selected =
            options_.repositories.isEmpty() || options_.repositories.contains(repository->name());
        repository->setTicked(selected);
        for (ModAdapter *adapter : repository->modAdapters()) {
            if (adapter->optional())
                adapter->setTicked(selected && options_.optional);
        }
    }
    // The engine may have finished its start-up while every repository was
    // still unticked; its mods then decided to stay idle. Tell each one, as
    // a click on its check box does.
    for (Repository *repository : selectedRepositories()) {
        repository->startUpdates();
        for (ModAdapter *adapter : repository->modAdapters())
            adapter->mod()->checkboxClicked();
    }
    LOG << "Selected " << options_.repositories << " optional mods " << options_.optional;
    return true;
}

QList<Repository *> SyncJob::selectedRepositories() const
{
    QList<Repository *> selected;
    for (Repository *repository : model_->repositoryObjects()) {
        if (repository->ticked())
            selected << repository;
    }
    return selected;
}

QList<Mod *> SyncJob::wantedMods() const
{
    QList<Mod *> mods;
    for (Repository *repository : selectedRepositories()) {
        for (ModAdapter *adapter : repository->modAdapters()) {
            if (adapter->wanted() && !mods.contains(adapter->mod()))
                mods << adapter->mod();
        }
    }
    return mods;
}

QString SyncJob::modArgument() const
{
    // Relative to the folder, which is the server's working directory: the
    // names as they are on disk, in the order the repositories file lists them.
    QStringList folders;
    QSet<QString> seen;
    for (Mod *mod : wantedMods()) {
        const QString name = QFileInfo(Platform::modFolder(folder_, mod->name())).fileName();
        if (seen.contains(name.toLower()))
            continue;
        seen.insert(name.toLower());
        folders << name;
    }
    return QStringLiteral("-mod=") + folders.join(QLatin1Char(';'));
}

QString SyncJob::progressLine()
{
    const QList<Mod *> mods = wantedMods();
    int ready = 0;
    qint64 done = 0;
    qint64 total = 0;
    QStringList errors;
    for (Mod *mod : mods) {
        const QString status = mod->statusStr();
        if (status == SyncStatus::READY)
            ++ready;
        else if (status.startsWith(SyncStatus::ERRORED))
            errors << mod->name() + QStringLiteral(": ") + status;
        // Until the engine knows a mod's torrent, the repositories file's
        // size stands in for it.
        const qint64 wanted = mod->totalWanted();
        total += wanted >= 0 ? wanted : mod->size();
        done += qMax<qint64>(0, mod->totalWantedDone());
    }
    done = qMin(done, total);

    qint64 rate = 0;
    for (int sample : qAsConst(rates_))
        rate += sample;
    if (!rates_.isEmpty())
        rate /= rates_.size();

    QString line = QStringLiteral("%1/%2 mods ready  ").arg(ready).arg(mods.size()) +
                   doneOfTotal(done, total) + QStringLiteral("  ") + rateText(rate);
    if (ready < mods.size() && rate > 0 && total > done)
        line +=
            QStringLiteral("  about %1 left").arg(SyncItem::durationText((total - done) / rate));
    for (const QString &text : qAsConst(errors))
        line += QStringLiteral("  ") + text;
    return line;
}

void SyncJob::tick()
{
    ++ticks_;
    rates_.append(model_->engine() ? model_->engine()->downloadRate() : 0);
    while (rates_.size() > kRateSamples)
        rates_.removeFirst();

    const QList<Mod *> mods = wantedMods();
    bool allReady = true;
    for (Mod *mod : mods) {
        if (mod->statusStr() != SyncStatus::READY) {
            allReady = false;
            break;
        }
    }
    if (allReady) {
        outcome_ = Outcome::Ready;
        QCoreApplication::exit(0);
        return;
    }
    if (deadline_.hasExpired()) {
        outcome_ = Outcome::TimedOut;
        QCoreApplication::exit(0);
        return;
    }
    if (ticks_ % kProgressEveryTicks == 0)
        JobOutput::line(progressLine());
}

void SyncJob::printNotReady(const QString &heading)
{
    JobOutput::line(progressLine());
    JobOutput::line(heading);
    for (Mod *mod : wantedMods()) {
        const QString status = mod->statusStr();
        if (status != SyncStatus::READY)
            JobOutput::line(QStringLiteral("  ") + mod->name() + QStringLiteral("  ") + status);
    }
}

void SyncJob::tearDown()
{
    if (model_ == nullptr)
        return;
    // In order, as the window does: the mods stop, the model waits for them
    // and for the engine, whose shutdown writes its stored files, so the
    // next run only verifies.
    model_->stopUpdates();
    delete model_;
    model_ = nullptr;
    treeModel = nullptr;
    stopWorkerThread();
}
