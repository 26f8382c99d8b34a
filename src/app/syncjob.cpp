/*
 * Runs one headless job over a mod folder: a sync that downloads through the engine, or a check
 * that hashes what is there against the stored torrents. run() first writes a status, then tests
 * the folder and the local repositories file, and hands over to runSync() or runCheck(). Both
 * leave the work to other threads and sit in the event loop, where tick() gathers the mods' states
 * once a second, stores the verdict in outcome_ and ends the loop. The code after app.exec() turns
 * outcome_ into the printed lines, the status file and the exit code. An outcome_ still at Running
 * there means that something other than tick() ended the loop.
 */
#include "app/syncjob.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QThreadPool>
#include <QVariantList>

#include "app/enginelock.h"
#include "app/joboutput.h"
#include "app/modfolderlock.h"
#include "app/startup.h"
#include "common/fileutils.h"
#include "common/globals.h"
#include "common/log.h"
#include "common/settingsmodel.h"
#include "engine/folderverifier.h"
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
// Counted in ticks: 5 ticks of 1000 ms give a progress line and a status file every five seconds.
constexpr int kProgressEveryTicks = 5;
// A rate shown is the mean of the last few one-second rates.
constexpr int kRateSamples = 5;
// Below this many folders under "/" the delete guard refuses every deletion,
// so the files that do not belong to a mod could never be removed.
constexpr int kMinimumFolderDepth = 2;

// Keeps the order and any duplicates of the document. A missing list gives no names, and an entry
// without a name gives an empty string.
QStringList repositoryNames(const QVariantMap &document)
{
    QStringList names;
    const QVariantList repositories = document.value(QStringLiteral("repositories")).toList();
    for (const QVariant &repository : repositories)
        names << repository.toMap().value(QStringLiteral("name")).toString();
    return names;
}

// Compares case-sensitively and reports each unknown name once: wanted A, B, B against known A
// gives just B.
QStringList unknownNames(const QStringList &wanted, const QStringList &known)
{
    QStringList unknown;
    for (const QString &name : wanted) {
        if (!known.contains(name) && !unknown.contains(name))
            unknown << name;
    }
    return unknown;
}

// Unknown X and Y against known A reads: no repository named "X", "Y". It has: "A".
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

// A sliding window: the newest value goes to the end and the oldest ones fall off the front, so
// first() and last() span the time still covered.
void append(QList<qint64> &samples, qint64 value, int keep)
{
    samples.append(value);
    while (samples.size() > keep)
        samples.removeFirst();
}

} // namespace

// One mod of a check: its torrent found and its folder verified on a thread
// of the check's pool, while the job's timer reads how far it got.
class ModCheck
{
public:
    ModCheck(const JsonReader::ListedMod &mod, const QString &folder) : mod_(mod), folder_(folder)
    {
    }

    // Runs on a pool thread. A mod without a usable torrent ends here with error_ set, which
    // done() counts as finished, so it cannot keep the other mods' check waiting.
    void run(const std::atomic<bool> &cancel)
    {
        QString error;
        const auto torrent = FolderVerifier::torrentFor(mod_.key, &error);
        if (!torrent) {
            LOG_ERROR << mod_.name << ": " << error;
            QMutexLocker lock(&mutex_);
            error_ = error;
            return;
        }
        auto verifier = std::make_shared<FolderVerifier>(torrent, folder_);
        {
            // The verifier is published before it runs, so that state() can report progress
            // meanwhile. The lock ends with this block: held during the hashing, it would block
            // the timer's thread in done() and state() until the whole mod was read.
            QMutexLocker lock(&mutex_);
            verifier_ = verifier;
        }
        verifier->run(cancel);
        LOG << mod_.name << ": " << verifier->verdict() << " in " << verifier->modFolder();
        for (const QString &extra : verifier->extraFiles())
            LOG << mod_.name << ": not part of the mod: " << extra;
    }

    bool done() const
    {
        QMutexLocker lock(&mutex_);
        return !error_.isEmpty() || (verifier_ && verifier_->finished());
    }

    // checked: the bytes hashed so far, for the rate.
    ModState state(qint64 *checked) const
    {
        QMutexLocker lock(&mutex_);
        ModState state;
        state.name = mod_.name;
        // Before the verifier exists the folder name is derived from the mod's name; afterwards it
        // is the folder the verifier works on.
        state.folder =
            QFileInfo(verifier_ ? verifier_->modFolder() : Platform::modFolder(folder_, mod_.name))
                .fileName();
        state.bytesTotal = mod_.size;
        *checked = 0;
        if (!error_.isEmpty()) {
            state.status = SyncStatus::ERRORED + error_;
            state.lastError = error_;
            state.notable = true;
            return state;
        }
        if (!verifier_) {
            state.status = SyncStatus::STARTING;
            return state;
        }
        state.status = verifier_->verdict();
        state.ready = verifier_->complete();
        // An incomplete mod is worth a mention only once its verification is over; until then it
        // is merely unfinished.
        state.notable = verifier_->finished() && !state.ready;
        state.bytesDone = verifier_->matchingBytes();
        state.bytesTotal = verifier_->totalBytes();
        *checked = verifier_->checkedBytes();
        // What is left to hash, not what is left to match. With 100 bytes in total, 60 hashed and
        // 45 of them matching, bytesDone is 45 and bytesToCome is 40.
        state.bytesToCome = state.bytesTotal - *checked;
        return state;
    }

private:
    const JsonReader::ListedMod mod_;
    const QString folder_;
    // Guards verifier_ and error_, which run() sets on a pool thread while done() and state() read
    // them on the job's. It is mutable because those two are const; mod_ and folder_ never change
    // and need no lock.
    mutable QMutex mutex_;
    std::shared_ptr<FolderVerifier> verifier_;
    QString error_;
};

SyncJob::SyncJob(const SyncOptions &options) : options_(options)
{
    // Made absolute and cleaned once, since the depth test in folderUsable() counts the parts of
    // this path: "mods/" started from /srv becomes "/srv/mods".
    folder_ = QDir::cleanPath(QFileInfo(options.folder).absoluteFilePath());
    ticker_.setInterval(kTickMs);
    connect(&ticker_, &QTimer::timeout, this, &SyncJob::tick);
}

// The pool's tasks use raw ModCheck pointers and a reference to cancel_, all owned by this object,
// so they must be over before its members go. Cancelling first keeps the wait short.
SyncJob::~SyncJob()
{
    cancel_ = true;
    if (pool_)
        pool_->waitForDone();
}

bool SyncJob::folderUsable(QString *error) const
{
    const QFileInfo info(folder_);
    if (!info.isDir()) {
        *error = QStringLiteral("The folder ") + QDir::toNativeSeparators(folder_) +
                 QStringLiteral(" does not exist.");
        return false;
    }
    // A check only reads.
    if (options_.check)
        return true;
    // "/srv/mods" splits into two parts and passes; "/srv" gives one part and "/" none, and both
    // are refused.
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

// Sets error and exitCode only when it returns false: 2 for a file that cannot be used, 1 for a
// repository name it does not list. A sync whose file has an update URL passes with unknown names,
// because selectRepositories() tests them again against the model.
bool SyncJob::readLocalFile(QVariantMap *document, QString *error, int *exitCode) const
{
    // The local file decides what can be checked before anything starts; a
    // sync's model reads it again and may replace it from its update URL.
    *document = JsonReader::parse(FileUtils::readFile(JsonReader::filePath()));
    if (document->isEmpty()) {
        *error = QStringLiteral("The repositories file ") +
                 QDir::toNativeSeparators(JsonReader::filePath()) +
                 QStringLiteral(" is missing or not a usable JSON document.");
        *exitCode = 2;
        return false;
    }
    const QStringList names = repositoryNames(*document);
    const QStringList unknown = unknownNames(options_.repositories, names);
    // Only a sync reads the newer file from its update URL.
    if (!unknown.isEmpty() &&
        (options_.check || document->value(QStringLiteral("updateUrl")).toString().isEmpty())) {
        *error = unknownRepositoriesMessage(unknown, names);
        *exitCode = 1;
        return false;
    }
    return true;
}

// The status file is written before anything else, so a path that cannot be written ends the job
// before a lock is taken or an engine started. The exit code -1 in that document goes with the
// Running state.
int SyncJob::run(QCoreApplication &app)
{
    QString error;
    if (!options_.statusFile.isEmpty() &&
        !SyncReport::writeStatusFile(
            options_.statusFile,
            SyncReport::statusDocument(jobName(), folder_, SyncReport::State::Running, -1, {}, 0),
            &error)) {
        // Returns directly instead of through refuse(), which would try to write the same file
        // again.
        JobOutput::error(QStringLiteral("Cannot write the status file ") +
                         QDir::toNativeSeparators(options_.statusFile) + QStringLiteral(": ") +
                         error);
        return 2;
    }
    if (!folderUsable(&error))
        return refuse(error, 2);
    QVariantMap local;
    int exitCode = 0;
    if (!readLocalFile(&local, &error, &exitCode))
        return refuse(error, exitCode);
    Platform::ignoreBrokenPipe();
    return options_.check ? runCheck(app, local) : runSync(app, local);
}

// For a job that ends without mod states to report. The status file still gets Failed and the exit
// code, so it does not stay at Running.
int SyncJob::refuse(const QString &error, int exitCode)
{
    JobOutput::error(error);
    return finish(SyncReport::State::Failed, exitCode, {});
}

int SyncJob::finish(SyncReport::State state, int exitCode, const QList<ModState> &states)
{
    writeStatus(state, exitCode, states);
    return exitCode;
}

QString SyncJob::jobName() const
{
    return options_.check ? QStringLiteral("check") : QStringLiteral("sync");
}

int SyncJob::runSync(QCoreApplication &app, const QVariantMap &local)
{
    // Both locks are locals of this function and so outlive each tearDown() below. They have to,
    // as the engine still writes its stored files while it shuts down.
    EngineLock engineLock;
    if (!engineLock.acquire())
        return refuse(engineLock.error(), 2);
    ModFolderLock folderLock(folder_);
    if (!folderLock.acquire())
        return refuse(folderLock.error(), 2);

    // The download folder, the port and every tick hold for this run only,
    // so a player's settings in this program folder stay as they are. Every
    // repository starts unticked: nothing transfers before the names are
    // known to be right.
    QVariantMap runOnly{{QStringLiteral("modDownloadPath"), folder_}};
    if (!options_.port.isEmpty()) {
        runOnly.insert(QStringLiteral("port"), options_.port);
        runOnly.insert(QStringLiteral("portEnabled"), true);
    }
    // Must come before generalInit(), which builds the model and applies stored settings.
    SettingsModel::holdForThisRun(runOnly);
    for (const QString &name : repositoryNames(local))
        SettingsModel::setTickedSetting(QString(), name, false);
    addonInstallEnabled = false;
    LOG << "Syncing into " << folder_;

    // From here on every way out goes through tearDown(), which deletes the model and stops the
    // worker thread started here.
    model_ = generalInit(nullptr);
    QString error;
    if (!selectRepositories(&error)) {
        tearDown();
        return refuse(error, 1);
    }

    // Zero or less means no time limit. The product is taken in 64 bits, since 3000000 s would be
    // 3000000000 ms, more than an int holds.
    if (options_.timeoutSeconds > 0)
        deadline_.setRemainingTime(qint64(options_.timeoutSeconds) * 1000);
    else
        deadline_ = QDeadlineTimer(QDeadlineTimer::Forever);
    ticker_.start();
    app.exec();
    ticker_.stop();

    // Copied while the model still exists: after tearDown() wantedMods() finds no model and the
    // list would be empty.
    const QList<ModState> states = modStates();
    switch (outcome_) {
    case SyncReport::State::Ready: {
        JobOutput::line(SyncReport::progressLine(states, overallRate(states)));
        QStringList names;
        for (const ModState &state : states)
            names << state.folder;
        // The engine is shut down before the -mod line is printed, so whoever waits for that line
        // sees it only after the stored files have been dealt with.
        tearDown();
        JobOutput::line(modArgument(names));
        return finish(SyncReport::State::Ready, 0, states);
    }
    case SyncReport::State::Failed: {
        JobOutput::line(SyncReport::progressLine(states, overallRate(states)));
        JobOutput::line(QStringLiteral("Cannot succeed:"));
        for (const ModState &state : states) {
            if (state.failed)
                JobOutput::line(QStringLiteral("  ") + state.name + QStringLiteral("  ") +
                                state.status);
        }
        tearDown();
        return finish(outcome_, kCannotSucceed, states);
    }
    case SyncReport::State::TimedOut:
        printNotReady(QStringLiteral("Not ready after %1 s:").arg(options_.timeoutSeconds), states);
        break;
    default:
        // SIGINT or SIGTERM ended the event loop.
        outcome_ = SyncReport::State::Stopped;
        printNotReady(QStringLiteral("Stopped before every mod was ready:"), states);
        break;
    }
    tearDown();
    return finish(outcome_, kNotReady, states);
}

int SyncJob::runCheck(QCoreApplication &app, const QVariantMap &local)
{
    // No engine, no lock, no setting: the check reads the folder and the
    // engine's stored torrents, and writes nothing but its own output.
    Platform::installQuitSignalHandlers();
    LOG << "Checking " << folder_;
    // Keys are compared in lower case, so a mod listed by several repositories is hashed once.
    QSet<QString> keys;
    const QVariantList repositories = local.value(QStringLiteral("repositories")).toList();
    QSet<QString> seenRepositories;
    for (const QVariant &value : repositories) {
        const QVariantMap repository = value.toMap();
        const QString name = repository.value(QStringLiteral("name")).toString();
        // The first entry of a name is the repository, as the model reads it.
        if (seenRepositories.contains(name))
            continue;
        seenRepositories.insert(name);
        // An empty selection stands for every repository.
        if (!options_.repositories.isEmpty() && !options_.repositories.contains(name))
            continue;
        for (const JsonReader::ListedMod &mod : JsonReader::listedMods(repository)) {
            // A skipped optional mod does not enter keys, so the same key listed as required by a
            // later repository is still checked.
            if ((mod.optional && !options_.optional) || keys.contains(mod.key.toLower()))
                continue;
            keys.insert(mod.key.toLower());
            checks_.push_back(std::make_unique<ModCheck>(mod, folder_));
        }
    }

    pool_ = std::make_unique<QThreadPool>();
    // Started only after checks_ is complete. Each task keeps the plain pointer, which stays valid
    // because the unique_ptr in checks_ owns the object until the job is destroyed.
    for (const std::unique_ptr<ModCheck> &check : checks_) {
        ModCheck *mod = check.get();
        pool_->start([this, mod] { mod->run(cancel_); });
    }
    ticker_.start();
    // Takes the first byte sample at once instead of a second later. If everything is already
    // done, the exit() in this call has no effect because the event loop is not running yet; the
    // next timer tick comes to the same verdict and ends it.
    tick();
    app.exec();
    ticker_.stop();
    // After a signal the tasks may still be hashing. They are cancelled and waited for, so that
    // the states read next no longer change.
    cancel_ = true;
    pool_->waitForDone();

    const QList<ModState> states = modStates();
    if (outcome_ == SyncReport::State::Running) {
        outcome_ = SyncReport::State::Stopped;
        printNotReady(QStringLiteral("Stopped before every mod was checked:"), states);
        return finish(outcome_, kNotReady, states);
    }
    JobOutput::line(SyncReport::progressLine(states, overallRate(states)));
    if (outcome_ == SyncReport::State::Ready) {
        QStringList names;
        for (const ModState &state : states)
            names << state.folder;
        JobOutput::line(modArgument(names));
        return finish(outcome_, 0, states);
    }
    printNotReady(QStringLiteral("Not ready:"), states);
    return finish(outcome_, kCannotSucceed, states);
}

// Tests all names before it changes a tick, so a refusal leaves the repositories unticked. It asks
// the model, not the local file, because the model may have read a newer list.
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
        // Set both ways, so that the ticks match this run's options whatever they were before. For
        // the mods, only the optional ones have their tick set here.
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

// Repositories can share a Mod through adapters of their own; it is listed once, at its first
// place. The pointers belong to the model and must not be kept beyond tearDown().
QList<Mod *> SyncJob::wantedMods() const
{
    QList<Mod *> mods;
    if (!model_)
        return mods;
    for (Repository *repository : selectedRepositories()) {
        for (ModAdapter *adapter : repository->modAdapters()) {
            if (adapter->wanted() && !mods.contains(adapter->mod()))
                mods << adapter->mod();
        }
    }
    return mods;
}

QString SyncJob::modArgument(const QStringList &names) const
{
    // Relative to the folder, which is the server's working directory: the
    // names as they are on disk, in the order the repositories file lists them.
    QStringList folders;
    QSet<QString> seen;
    // Duplicates are found without regard to case and the first spelling is kept: "@a", "@A", "@b"
    // gives "-mod=@a;@b". No names at all gives a bare "-mod=".
    for (const QString &name : names) {
        if (seen.contains(name.toLower()))
            continue;
        seen.insert(name.toLower());
        folders << name;
    }
    return QStringLiteral("-mod=") + folders.join(QLatin1Char(';'));
}

QList<ModState> SyncJob::modStates()
{
    return options_.check ? checkStates() : syncStates();
}

// Not a plain reading: it also updates failed_ and lastErrors_, which carry a mod's failure and
// its latest error text from one call to the next.
QList<ModState> SyncJob::syncStates()
{
    QList<ModState> states;
    ISync *engine = model_ ? model_->engine() : nullptr;
    for (Mod *mod : wantedMods()) {
        ModState state;
        state.name = mod->name();
        state.folder = QFileInfo(Platform::modFolder(folder_, mod->name())).fileName();
        state.status = mod->statusStr();
        state.ready = state.status == SyncStatus::READY;
        // Once a mod is known not to succeed it stays so for this run, also
        // while the engine tries its .torrent again.
        if (!state.ready && engine && !failed_.contains(state.name) &&
            engine->folderErrorPermanent(mod->key()))
            failed_.insert(state.name, SyncStatus::ERRORED + engine->folderError(mod->key()));
        if (failed_.contains(state.name)) {
            state.failed = true;
            state.status = failed_.value(state.name);
        }
        if (state.status.startsWith(SyncStatus::ERRORED)) {
            state.notable = true;
            // The prefix is cut off, so lastErrors_ holds the bare text. A tracker's error below
            // replaces it, and either stays as lastError after the condition itself has passed.
            lastErrors_.insert(state.name, state.status.mid(SyncStatus::ERRORED.size()));
        }
        if (engine) {
            const FolderTransfer transfer = engine->folderTransfer(mod->key());
            state.peers = transfer.peers;
            state.seeds = transfer.seeds;
            state.rate = transfer.downloadRate;
            state.trackerError = transfer.trackerError;
            if (!state.trackerError.isEmpty())
                lastErrors_.insert(state.name, state.trackerError);
        }
        state.lastError = lastErrors_.value(state.name);
        // Until the engine knows a mod's torrent, the repositories file's
        // size stands in for it.
        const qint64 wanted = mod->totalWanted();
        // A negative totalWanted() means not known yet. With -1 wanted, -1 done and a listed size
        // of 500, the state shows 0 of 500 bytes.
        state.bytesTotal = wanted >= 0 ? wanted : mod->size();
        state.bytesDone = qBound<qint64>(0, mod->totalWantedDone(), state.bytesTotal);
        states << state;
    }
    return states;
}

QList<ModState> SyncJob::checkStates()
{
    QList<ModState> states;
    for (const std::unique_ptr<ModCheck> &check : checks_) {
        qint64 checked = 0;
        ModState state = check->state(&checked);
        state.rate = measuredRate(state.name);
        states << state;
    }
    return states;
}

qint64 SyncJob::measuredRate(const QString &name) const
{
    // The hashed byte counts are sampled once per tick.
    const QList<qint64> samples = modBytes_.value(name);
    // One sample spans no interval, and the division below would be by zero.
    if (samples.size() < 2)
        return 0;
    // The growth across the window divided by its length. Samples 0, 100, 300 span two intervals:
    // 300 * 1000 / (2 * 1000) = 150 bytes per second.
    return qMax<qint64>(0, (samples.last() - samples.first()) * 1000 /
                               (qint64(samples.size() - 1) * kTickMs));
}

// A sync averages the engine's total rates over time: 100, 200, 300 gives 200. A check adds up the
// mods' rates, each of which measuredRate() has averaged already.
qint64 SyncJob::overallRate(const QList<ModState> &states) const
{
    if (!options_.check) {
        qint64 rate = 0;
        for (qint64 sample : qAsConst(rates_))
            rate += sample;
        // rates_ is still empty when a signal ends the sync before its first tick.
        return rates_.isEmpty() ? 0 : rate / rates_.size();
    }
    qint64 rate = 0;
    for (const ModState &state : states)
        rate += state.rate;
    return rate;
}

// The samples are taken before modStates(), so the rates in the states include this tick. For a
// sync the order of the tests matters: mods that become ready on the tick at which the deadline
// passes count as ready, not as timed out.
void SyncJob::tick()
{
    ++ticks_;
    if (!options_.check)
        append(rates_, model_->engine() ? model_->engine()->downloadRate() : 0, kRateSamples);
    else
        sampleCheckedBytes();

    QList<ModState> states = modStates();
    // With no mods the loop leaves this true, so a job that has nothing to do ends as Ready.
    bool allReady = true;
    bool allSettled = true; // ready, or failed for good
    bool anyFailed = false;
    for (const ModState &state : qAsConst(states)) {
        allReady = allReady && state.ready;
        // One mod ready and one failed settles the job; with a third still downloading it goes on,
        // so that whatever can be completed is completed.
        allSettled = allSettled && (state.ready || state.failed);
        anyFailed = anyFailed || state.failed;
    }
    // A check waits for every mod, even when one is already known to be incomplete, so that its
    // report covers them all.
    if (options_.check) {
        bool allDone = true;
        for (const std::unique_ptr<ModCheck> &check : checks_)
            allDone = allDone && check->done();
        if (allDone) {
            outcome_ = allReady ? SyncReport::State::Ready : SyncReport::State::NotReady;
            QCoreApplication::exit(0);
            return;
        }
    } else if (allReady) {
        outcome_ = SyncReport::State::Ready;
        QCoreApplication::exit(0);
        return;
    } else if (allSettled && anyFailed) {
        // Nothing is left to wait for: what has not failed is ready.
        outcome_ = SyncReport::State::Failed;
        QCoreApplication::exit(0);
        return;
    } else if (deadline_.hasExpired()) {
        outcome_ = SyncReport::State::TimedOut;
        QCoreApplication::exit(0);
        return;
    }
    if (ticks_ % kProgressEveryTicks == 0) {
        // A tracker's refusal is told when it changes, not in every line.
        for (ModState &state : states) {
            // A mod without an entry compares as empty, so one that never had a tracker error says
            // nothing.
            if (state.trackerError == shownTrackerErrors_.value(state.name))
                continue;
            // An error that has gone is recorded too, as an empty text; if the same one comes
            // back, it is told again.
            shownTrackerErrors_.insert(state.name, state.trackerError);
            if (!state.trackerError.isEmpty())
                state.news = QStringLiteral("tracker: ") + state.trackerError;
        }
        writeStatus(SyncReport::State::Running, -1, states);
        JobOutput::line(SyncReport::progressLine(states, overallRate(states)));
    }
}

void SyncJob::sampleCheckedBytes()
{
    // A check's rate is that of its hashing.
    for (const std::unique_ptr<ModCheck> &check : checks_) {
        qint64 checked = 0;
        const ModState state = check->state(&checked);
        // One more than kRateSamples because these are running totals: six counts enclose five
        // one-second intervals.
        append(modBytes_[state.name], checked, kRateSamples + 1);
    }
}

void SyncJob::printNotReady(const QString &heading, const QList<ModState> &states)
{
    JobOutput::line(SyncReport::progressLine(states, overallRate(states)));
    JobOutput::line(heading);
    for (const ModState &state : states) {
        if (state.ready)
            continue;
        QString line = QStringLiteral("  ") + state.name + QStringLiteral("  ") + state.status;
        if (!state.trackerError.isEmpty())
            line += QStringLiteral("  tracker: ") + state.trackerError;
        JobOutput::line(line);
    }
}

// A failed write is only logged: the job goes on and its exit code stays the same.
void SyncJob::writeStatus(SyncReport::State state, int exitCode, const QList<ModState> &states)
{
    if (options_.statusFile.isEmpty())
        return;
    QString error;
    const QByteArray document = SyncReport::statusDocument(jobName(), folder_, state, exitCode,
                                                           states, overallRate(states));
    if (SyncReport::writeStatusFile(options_.statusFile, document, &error)) {
        // Forgotten after a success, so the same error is logged again if it returns later.
        statusError_.clear();
        return;
    }
    // Said once per failure, not every five seconds.
    if (error != statusError_)
        LOG_WARNING << "Cannot write the status file " << options_.statusFile << ": " << error;
    statusError_ = error;
}

// Does nothing without a model, so a second call is harmless.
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
    // The global set by generalInit() points at the object just deleted.
    treeModel = nullptr;
    // Last, once the model and its engine are gone; it can take up to 20 seconds before the thread
    // is terminated.
    stopWorkerThread();
}
