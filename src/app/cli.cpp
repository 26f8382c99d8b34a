/*
 * Turns the command line into one job and returns that job's exit code. cli() picks the log stream
 * from the raw arguments, declares the options, lets the parser read them and then tests for the
 * jobs in a fixed order: the headless ones, the delta hash, then the mirror or patch generation. A
 * headless job goes through runHeadlessJob(), which refuses a second job and options the job does
 * not read before it fills the job's options struct. The name lists at the top are shared by the
 * log choice, the checks and the dispatch, so they have to agree with addJobOptions() and
 * runHeadlessJob().
 */
#include "app/cli.h"

#include <iostream>

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include "app/deltahashjob.h"
#include "app/jobinput.h"
#include "app/joboutput.h"
#include "app/maketorrentjob.h"
#include "app/mirrorjob.h"
#include "app/patchgenerationjob.h"
#include "app/publishjob.h"
#include "app/startup.h"
#include "app/syncjob.h"
#include "common/globals.h"
#include "common/log.h"
#include "common/settingsmodel.h"
#include "common/signature.h"
#include "platform/platform.h"

namespace {

// The options that together ask for patch generation. requestedJobs() takes any of them as that
// one job, while cli() compares the number missing with the size of this list to tell "none given"
// from "some given".
const QStringList &deltaGenerationOptions()
{
    static const QStringList names{QStringLiteral("old-path"), QStringLiteral("new-path"),
                                   QStringLiteral("output-path")};
    return names;
}

// The jobs added beside the mirror, the delta hash and patch generation.
// Each runs alone and logs to standard error, so that standard output
// carries only what the job prints.
const QStringList &headlessJobs()
{
    // The names stand without dashes, as QCommandLineParser takes them; givesOption() and
    // requestedJobs() put the dashes in front. A name added here also needs an entry in
    // addJobOptions(), its options in jobOptions() and a branch in runHeadlessJob(), which would
    // otherwise run it as a sync.
    static const QStringList names{QStringLiteral("sync"), QStringLiteral("make-torrent"),
                                   QStringLiteral("publish"), QStringLiteral("make-key")};
    return names;
}

// The options each of those jobs reads; given to another job they are an error.
const QStringList &jobOptions(const QString &job)
{
    // --port is declared in cli(), since the mirror reads it too. Of the headless jobs only sync
    // lists it, so it is refused with the others.
    static const QStringList sync{QStringLiteral("repository"), QStringLiteral("optional"),
                                  QStringLiteral("timeout"),    QStringLiteral("port"),
                                  QStringLiteral("check"),      QStringLiteral("status-file"),
                                  QStringLiteral("verbose")};
    static const QStringList makeTorrent{QStringLiteral("tracker"), QStringLiteral("web-seed"),
                                         QStringLiteral("output"),  QStringLiteral("piece-size"),
                                         QStringLiteral("private"), QStringLiteral("comment"),
                                         QStringLiteral("source")};
    // piece-size, private, comment and source appear here and in the list above because both jobs
    // read them through torrentOptions(). An option missing from its list is refused by
    // runHeadlessJob() even when the job would read it.
    static const QStringList publish{
        QStringLiteral("mods"),      QStringLiteral("torrents"),   QStringLiteral("base-url"),
        QStringLiteral("tracker"),   QStringLiteral("web-seed"),   QStringLiteral("patches"),
        QStringLiteral("whitelist"), QStringLiteral("dry-run"),    QStringLiteral("strict"),
        QStringLiteral("sign"),      QStringLiteral("piece-size"), QStringLiteral("private"),
        QStringLiteral("comment"),   QStringLiteral("source")};
    static const QStringList none;
    if (job == QLatin1String("publish"))
        return publish;
    if (job == QLatin1String("sync"))
        return sync;
    if (job == QLatin1String("make-torrent"))
        return makeTorrent;
    // make-key ends here: it reads nothing but its own value. A job's own name is in none of these
    // lists; runHeadlessJob() adds it.
    return none;
}

// Whether the command line gives one of the options; decided before the
// parser runs, since the log's stream and what it shows have to be chosen
// first.
bool givesOption(int argc, char *argv[], const QStringList &names)
{
    // Starts at 1, since argv[0] is the program and not an argument.
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromUtf8(argv[i]);
        // What follows a bare "--" is positional for the parser, so "-- --sync" must not count as
        // a sync here either.
        if (argument == QLatin1String("--"))
            break;
        for (const QString &name : names) {
            // An option with a value comes in two forms: "--sync folder" arrives as two arguments,
            // "--sync=folder" as one. Asking for the equals sign keeps a longer word such as
            // "--synced" from passing as "--sync", which a plain prefix test would allow.
            const QString option = QStringLiteral("--") + name;
            if (argument == option || argument.startsWith(option + QLatin1Char('=')))
                return true;
        }
    }
    return false;
}

// Declares the headless jobs and their options to the parser. An entry with a third string takes a
// value; one without it, such as --check, is a plain switch. The parser does not know which option
// belongs to which job: "With --sync:" is only help text, and the rule itself is kept by
// jobOptions() and runHeadlessJob(). An option that is not declared makes process() end the
// program with an error.
void addJobOptions(QCommandLineParser &parser)
{
    parser.addOption({QStringLiteral("sync"),
                      QStringLiteral("Dedicated server: download the mods of the repositories into "
                                     "<folder>, print the game's -mod= argument and exit"),
                      QStringLiteral("folder")});
    parser.addOption({QStringLiteral("repository"),
                      QStringLiteral("With --sync: only this repository (repeat for more; every "
                                     "repository when none is given)"),
                      QStringLiteral("name")});
    parser.addOption(
        {QStringLiteral("optional"), QStringLiteral("With --sync: the optional mods too")});
    parser.addOption({QStringLiteral("timeout"),
                      QStringLiteral("With --sync: give up when not every mod is ready after "
                                     "<seconds> (exit code 4)"),
                      QStringLiteral("seconds")});
    parser.addOption({QStringLiteral("check"),
                      QStringLiteral("With --sync: only verify the mods in <folder>, change "
                                     "nothing and download nothing (exit code 3 when not every "
                                     "mod is ready)")});
    parser.addOption({QStringLiteral("status-file"),
                      QStringLiteral("With --sync: keep the state of every mod as JSON in <file>, "
                                     "written every 5 s and at the end"),
                      QStringLiteral("file")});
    parser.addOption({QStringLiteral("verbose"),
                      QStringLiteral("With --sync: every log record on standard error, not only "
                                     "warnings and errors")});
    parser.addOption({QStringLiteral("make-torrent"),
                      QStringLiteral("Make the .torrent of <folder> (a mod or the patches folder); "
                                     "needs --tracker and --output"),
                      QStringLiteral("folder")});
    parser.addOption({QStringLiteral("tracker"),
                      QStringLiteral("With --make-torrent or --publish: a tracker's announce URL "
                                     "(http, https or udp; repeat for more)"),
                      QStringLiteral("announce URL")});
    parser.addOption({QStringLiteral("web-seed"),
                      QStringLiteral("With --make-torrent or --publish: a web seed's URL (http or "
                                     "https; repeat for more)"),
                      QStringLiteral("URL")});
    parser.addOption({QStringLiteral("output"),
                      QStringLiteral("With --make-torrent: the .torrent file to write"),
                      QStringLiteral("file.torrent")});
    parser.addOption({QStringLiteral("publish"),
                      QStringLiteral("Make the torrent of every mod the <repositories file> lists "
                                     "and set its keys and sizes; needs --mods, --torrents, "
                                     "--base-url and --tracker"),
                      QStringLiteral("repositories file")});
    parser.addOption({QStringLiteral("mods"),
                      QStringLiteral("With --publish: the folder that holds the mod folders"),
                      QStringLiteral("folder")});
    parser.addOption({QStringLiteral("torrents"),
                      QStringLiteral("With --publish: the folder the .torrent files go to"),
                      QStringLiteral("folder")});
    parser.addOption({QStringLiteral("base-url"),
                      QStringLiteral("With --publish: the URL the --torrents folder is served at"),
                      QStringLiteral("URL")});
    parser.addOption({QStringLiteral("patches"),
                      QStringLiteral("With --publish: the patches folder (quorvel_patches), "
                                     "published as the patches torrent"),
                      QStringLiteral("folder")});
    parser.addOption({QStringLiteral("whitelist"),
                      QStringLiteral("With --publish: write the info-hash of every published "
                                     "torrent to <file>, the tracker's whitelist "
                                     "(opentracker -w <file>)"),
                      QStringLiteral("file")});
    parser.addOption({QStringLiteral("dry-run"),
                      QStringLiteral("With --publish: report what would change, write nothing")});
    parser.addOption({QStringLiteral("strict"),
                      QStringLiteral("With --publish: the checks' warnings are errors (exit code "
                                     "2, nothing written)")});
    parser.addOption({QStringLiteral("sign"),
                      QStringLiteral("With --publish: sign the repositories file with the key in "
                                     "<key file> (repositories.json.sig beside it) and name its "
                                     "public key in the file"),
                      QStringLiteral("key file")});
    parser.addOption({QStringLiteral("make-key"),
                      QStringLiteral("Make a signing key pair in <key file> (readable by you "
                                     "only) and print its public key"),
                      QStringLiteral("key file")});
    parser.addOption({QStringLiteral("piece-size"),
                      QStringLiteral("With --make-torrent or --publish: the piece size in KiB (a "
                                     "power of two from 16 to 16384; chosen from the size when "
                                     "not given)"),
                      QStringLiteral("KiB")});
    parser.addOption({QStringLiteral("private"),
                      QStringLiteral("With --make-torrent or --publish: mark the torrents private "
                                     "(peers from the trackers only)")});
    parser.addOption({QStringLiteral("comment"),
                      QStringLiteral("With --make-torrent or --publish: the torrents' comment"),
                      QStringLiteral("text")});
    parser.addOption({QStringLiteral("source"),
                      QStringLiteral("With --make-torrent or --publish: the torrents' source "
                                     "(part of the info-hash)"),
                      QStringLiteral("text")});
}

// The torrent options both jobs take; false (with the message shown) when
// one is not usable.
bool torrentOptions(const QCommandLineParser &parser, TorrentCreator::Options *options)
{
    // Without --piece-size the field keeps the default of TorrentCreator::Options. With it, the
    // text is in KiB and the field in bytes: "64" sets 65536.
    if (parser.isSet(QStringLiteral("piece-size"))) {
        const QString error =
            JobInput::pieceSize(parser.value(QStringLiteral("piece-size")), &options->pieceSize);
        if (!error.isEmpty()) {
            JobOutput::error(error);
            return false;
        }
    }
    options->isPrivate = parser.isSet(QStringLiteral("private"));
    // value() gives an empty string for an option that was not given, so a missing comment or
    // source is the same as an empty one.
    options->comment = parser.value(QStringLiteral("comment"));
    options->source = parser.value(QStringLiteral("source"));
    return true;
}

// --make-key: a new key pair; the secret key goes only into the file.
int makeKey(const QString &path)
{
    // An empty path is a usage error with exit code 1; the failures further down, with usable
    // arguments, return 2.
    if (path.isEmpty()) {
        JobOutput::error(QStringLiteral("--make-key needs <key file>."));
        return 1;
    }
    const QString file = QFileInfo(path).absoluteFilePath();
    // Tested before a key is made. Replacing an existing file would lose the secret key in it, and
    // with it the means to sign for the public key already handed out.
    if (QFileInfo::exists(file)) {
        JobOutput::error(QStringLiteral("The key file ") + QDir::toNativeSeparators(file) +
                         QStringLiteral(" exists already; a new key is not written over it."));
        return 2;
    }
    const Signature::KeyPair pair = Signature::generate();
    QString error;
    // The order of the two tests matters: with no secret key the write is not tried, so nothing is
    // written and error stays empty. The message below uses that to tell "no key was made" from a
    // failed write, which brings its own text.
    if (pair.secretKey.isEmpty() || !Signature::writeSecretKeyFile(file, pair.secretKey, &error)) {
        JobOutput::error(QStringLiteral("Cannot write ") + QDir::toNativeSeparators(file) +
                         QStringLiteral(": ") +
                         (error.isEmpty() ? QStringLiteral("no key was made") : error));
        return 2;
    }
    JobOutput::line(QStringLiteral("Key file written: ") + QDir::toNativeSeparators(file) +
                    QStringLiteral(" (keep it secret; it signs the repositories file)"));
    // Printed only after the key file is written, so a public key shown here has its secret key on
    // disk.
    JobOutput::line(QStringLiteral("Public key: ") + Signature::publicKeyText(pair.publicKey));
    return 0;
}

// Every job the command line names, specified and added alike.
QStringList requestedJobs(const QCommandLineParser &parser)
{
    // The entries are texts for the error message and not option names: a job started by an option
    // carries its dashes, patch generation has a plain name. runHeadlessJob() counts them and cuts
    // the dashes off again.
    QStringList jobs;
    if (parser.isSet(QStringLiteral("mirror")))
        jobs << QStringLiteral("--mirror");
    if (parser.isSet(QStringLiteral("delta-hash")))
        jobs << QStringLiteral("--delta-hash");
    // One of these options is enough to name the job, and the break keeps it to one entry.
    // Otherwise --old-path and --new-path together would count as two jobs.
    for (const QString &name : deltaGenerationOptions()) {
        if (parser.isSet(name)) {
            jobs << QStringLiteral("patch generation");
            break;
        }
    }
    for (const QString &job : headlessJobs()) {
        if (parser.isSet(job))
            jobs << QStringLiteral("--") + job;
    }
    return jobs;
}

// Reads a whole number from 1 to maximum. On false *number is untouched, so the caller's default
// survives.
bool positiveNumber(const QString &text, int maximum, int *number)
{
    // toInt() clears ok for text that is not a number and for one too large for an int, so both
    // are refused like 0 or a negative value. With a maximum of 65535, "65535" passes and "65536",
    // "0" and "80a" do not.
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < 1 || value > maximum)
        return false;
    *number = value;
    return true;
}

// Fills SyncOptions from the parsed line and runs the sync. Values that cannot be used end it with
// exit code 1 before a SyncJob exists; past that point the exit code is the job's own.
int runSync(QCoreApplication &app, const QCommandLineParser &parser)
{
    SyncOptions options;
    options.folder = parser.value(QStringLiteral("sync"));
    // values() returns each occurrence of a repeated option, where value() would give only the
    // last. With no --repository the list is empty, which stands for every repository.
    options.repositories = parser.values(QStringLiteral("repository"));
    options.optional = parser.isSet(QStringLiteral("optional"));
    options.check = parser.isSet(QStringLiteral("check"));
    options.statusFile = parser.value(QStringLiteral("status-file"));
    if (options.check) {
        // A check downloads nothing: it neither waits for peers nor listens.
        for (const QString &name : {QStringLiteral("timeout"), QStringLiteral("port")}) {
            // isSet() is true only for an option on the command line. --port has a default value,
            // so testing its value instead would refuse every check.
            if (parser.isSet(name)) {
                JobOutput::error(QStringLiteral("--") + name +
                                 QStringLiteral(" cannot be used with --check."));
                return 1;
            }
        }
    }
    // The number is parsed only when the option was given. Without it timeoutSeconds keeps the
    // default from SyncOptions.
    if (parser.isSet(QStringLiteral("timeout")) &&
        !positiveNumber(parser.value(QStringLiteral("timeout")), 100000000,
                        &options.timeoutSeconds)) {
        JobOutput::error(QStringLiteral("--timeout needs a whole number of seconds, not \"") +
                         parser.value(QStringLiteral("timeout")) + QStringLiteral("\"."));
        return 1;
    }
    // Without --port the options' own default stands; the saved port, which is the parser's
    // default value, is not copied into them.
    if (parser.isSet(QStringLiteral("port"))) {
        int port = 0;
        if (!positiveNumber(parser.value(QStringLiteral("port")), 65535, &port)) {
            JobOutput::error(QStringLiteral("--port needs a port number from 1 to 65535, not \"") +
                             parser.value(QStringLiteral("port")) + QStringLiteral("\"."));
            return 1;
        }
        // The checked number is turned back into text, so a spelling such as "02302" reaches the
        // job as "2302".
        options.port = QString::number(port);
    }
    SyncJob job(options);
    return job.run(app);
}

// The added jobs: one at a time, with only the options that job reads.
int runHeadlessJob(QCoreApplication &app, const QCommandLineParser &parser)
{
    // cli() calls this only when a headless job is set, so the list holds at least one entry and
    // first() below is valid. It also includes the mirror, the delta hash and patch generation, so
    // "--sync x --mirror y" is refused here and neither runs.
    const QStringList jobs = requestedJobs(parser);
    if (jobs.size() > 1) {
        JobOutput::error(QStringLiteral("One job at a time: ") + jobs.join(QStringLiteral(", ")) +
                         QStringLiteral(" were given together."));
        return 1;
    }
    // Cuts the two dashes: "--publish" becomes "publish". With a single entry left it has to be
    // the headless job, so the dashes are there.
    const QString job = jobs.first().mid(2);
    QStringList allowed = jobOptions(job);
    allowed << job;
    QStringList foreign;
    // optionNames() holds only what the command line gave, not defaults, and repeats an option
    // given twice. The second test names each foreign option once: "--make-key k --port 1 --port
    // 2" reports --port a single time.
    for (const QString &name : parser.optionNames()) {
        if (!allowed.contains(name) && !foreign.contains(QStringLiteral("--") + name))
            foreign << QStringLiteral("--") + name;
    }
    if (!foreign.isEmpty()) {
        JobOutput::error(foreign.join(QStringLiteral(", ")) +
                         QStringLiteral(" cannot be used with --") + job + QLatin1Char('.'));
        return 1;
    }
    // The options are only copied here, apart from the piece size. Whether a needed one such as
    // --output is missing is left to the job, which gets an empty string or list for it.
    if (job == QLatin1String("make-torrent")) {
        MakeTorrentOptions options;
        options.folder = parser.value(QStringLiteral("make-torrent"));
        options.trackers = parser.values(QStringLiteral("tracker"));
        options.webSeeds = parser.values(QStringLiteral("web-seed"));
        options.output = parser.value(QStringLiteral("output"));
        if (!torrentOptions(parser, &options.torrent))
            return 1;
        return MakeTorrentJob::run(options);
    }
    if (job == QLatin1String("publish")) {
        PublishOptions options;
        options.repositoriesFile = parser.value(QStringLiteral("publish"));
        options.mods = parser.value(QStringLiteral("mods"));
        options.torrents = parser.value(QStringLiteral("torrents"));
        options.baseUrl = parser.value(QStringLiteral("base-url"));
        options.trackers = parser.values(QStringLiteral("tracker"));
        options.webSeeds = parser.values(QStringLiteral("web-seed"));
        options.patches = parser.value(QStringLiteral("patches"));
        options.whitelist = parser.value(QStringLiteral("whitelist"));
        options.signKey = parser.value(QStringLiteral("sign"));
        options.dryRun = parser.isSet(QStringLiteral("dry-run"));
        options.strict = parser.isSet(QStringLiteral("strict"));
        if (!torrentOptions(parser, &options.torrent))
            return 1;
        return PublishJob::run(options);
    }
    if (job == QLatin1String("make-key"))
        return makeKey(parser.value(QStringLiteral("make-key")));
    // sync is the one headless job without a branch above, so reaching this line means --sync was
    // given.
    return runSync(app, parser);
}

} // namespace

// Entry of the command-line mode. The log is set up before the parser runs and the parser before
// any job is chosen; process() and showHelp() can end the program, so not every path returns.
int cli(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // The name and version set here are what the parser's --version prints.
    QCoreApplication::setApplicationName(QString::fromLatin1(Quorvel::kProgramName));
    QCoreApplication::setApplicationVersion(QString::fromLatin1(Quorvel::kVersion));
    // No command-line job starts the game or installs into TeamSpeak, so
    // none looks for their folders, nor reports them missing.
    PathFinder::setLookupsEnabled(false);
    // Three cases: without a headless job the console log has its default stream; a sync without
    // --verbose shows only warnings and errors on standard error; the other headless jobs, and a
    // verbose sync, show every record there.
    if (!givesOption(argc, argv, headlessJobs()))
        addConsoleLog();
    else if (givesOption(argc, argv, {QStringLiteral("sync")}) &&
             !givesOption(argc, argv, {QStringLiteral("verbose")}))
        addConsoleLog(std::cerr, ConsoleLog::WarningsAndErrors);
    else
        addConsoleLog(std::cerr);

    // The defaults of --mirror and --port come from the saved settings and show up in the help. A
    // default does not make isSet() true, so the mirror runs only when asked for, while
    // value("port") falls back to the saved port.
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption({QStringLiteral("mirror"),
                      QStringLiteral("Mirror all files into <directory>. Current value: ") +
                          SettingsModel::modDownloadPath(),
                      QStringLiteral("directory"), SettingsModel::modDownloadPath()});
    parser.addOption({QStringLiteral("port"),
                      QStringLiteral("External Port. Current value: ") + SettingsModel::port(),
                      QStringLiteral("port"), SettingsModel::port()});
    parser.addOption({QStringLiteral("delta-hash"),
                      QStringLiteral("Prints delta hash for the mod. Used for debugging"),
                      QStringLiteral("mod directory"), QStringLiteral(".")});
    parser.addOption({QStringLiteral("old-path"),
                      QStringLiteral("Delta patch generation:  Defines path to old version"),
                      QStringLiteral("old-path")});
    parser.addOption({QStringLiteral("new-path"),
                      QStringLiteral("Delta patch generation:  Defines path to new version"),
                      QStringLiteral("new-path")});
    parser.addOption({QStringLiteral("output-path"),
                      QStringLiteral("Delta patch generation:  Defines path to patches directory"),
                      QStringLiteral("output-path")});
    addJobOptions(parser);

    // Ends the program itself for --help, --version, an unknown option or a missing value. The
    // code below sees only a line that parsed.
    parser.process(Platform::commandLineArguments(argc, argv));

    // Comes before the older jobs, so that a headless job given with one of them reaches the
    // one-job check in runHeadlessJob().
    for (const QString &job : headlessJobs()) {
        if (parser.isSet(job))
            return runHeadlessJob(app, parser);
    }

    if (parser.isSet(QStringLiteral("delta-hash")))
        return DeltaHashJob::run(parser.value(QStringLiteral("delta-hash")));

    // Collects the patch generation options that were not given. All missing means another job or
    // none, some missing means an incomplete request, and none missing starts the generation.
    const QStringList found = parser.optionNames();
    QStringList missing;
    for (const QString &name : deltaGenerationOptions())
        if (!found.contains(name))
            missing << name;

    if (missing.size() == deltaGenerationOptions().size()) {
        LOG << "Fail " << missing.size() << " " << missing;
        if (parser.isSet(QStringLiteral("mirror")))
            return MirrorJob(parser.value(QStringLiteral("mirror")),
                             parser.value(QStringLiteral("port")))
                .run(app);
        // No job was named. showHelp() exits with code 3 and does not return, so the test below is
        // not reached from here.
        parser.showHelp(3);
    }
    // Only part of the set was given: "--old-path a --new-path b" leaves output-path missing,
    // which shows the help and exits with code 1.
    if (!missing.isEmpty())
        parser.showHelp(1);

    return PatchGenerationJob::run(parser.value(QStringLiteral("old-path")),
                                   parser.value(QStringLiteral("new-path")),
                                   parser.value(QStringLiteral("output-path")));
}
