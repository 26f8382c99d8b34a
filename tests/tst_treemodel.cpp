/*
 * Drives a TreeModel against a scripted HTTP server and a recording sync engine, then checks what
 * it leaves in its repositories, the log, the settings file and the engine's call list. A typical
 * test writes a local repositories.json, builds the model on it, serves a changed or unusable
 * answer at the update URL and invokes the periodic check by name. Environment, server and model
 * are renewed around each test by init() and cleanup(), while one worker thread spans the whole
 * run. The local document has to be on disk before the model is constructed.
 */
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSignalSpy>
#include <QtTest>

#include "childprocess.h"
#include "common/fileutils.h"
#include "common/globals.h"
#include "common/settingsmodel.h"
#include "httpserver.h"
#include "logcapture.h"
#include "model/deletabledetector.h"
#include "model/jsonreader.h"
#include "model/mod.h"
#include "model/modadapter.h"
#include "model/repository.h"
#include "model/treemodel.h"
#include "platform/platform.h"
#include "recordingsync.h"
#include "tst_model_fixture.h"

using TestSupport::RecordingSync;
using namespace ModelTest;

namespace {

// The key follows from the name alone, so tests can predict the engine calls: "@one" ends in
// "/mods/@one.torrent". Two repositories that name the same mod thereby share one key.
QString keyOf(const QString &name)
{
    return QStringLiteral("http://127.0.0.1/mods/%1.torrent").arg(name);
}

// {"name": ..., "mods": [{"key": ..., "name": ...}, ...]}
QJsonObject repository(const QString &name, const QStringList &mods)
{
    QJsonArray list;
    for (const QString &mod : mods)
        list.append(QJsonObject{{"key", keyOf(mod)}, {"name", mod}, {"optional", false}});
    return QJsonObject{
        {"name", name}, {"serverAddress", "127.0.0.1"}, {"serverPort", 2302}, {"mods", list}};
}

// An empty updateUrl leaves the member out altogether instead of writing an empty string. Equal
// arguments give equal bytes, which lets tests compare the settings file with what was served.
QByteArray document(const QString &updateUrl, const QList<QJsonObject> &repositories)
{
    QJsonArray list;
    for (const QJsonObject &r : repositories)
        list.append(r);
    QJsonObject top{{"repositories", list}};
    if (!updateUrl.isEmpty())
        top.insert("updateUrl", updateUrl);
    return QJsonDocument(top).toJson();
}

// Keeps the order of the list, so comparisons with the result check the order of the repositories
// too.
QStringList namesOf(const QList<IRepository *> &repositories)
{
    QStringList names;
    for (IRepository *r : repositories)
        names << r->name();
    return names;
}

} // namespace

class TestTreeModel : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<Environment> env_;
    std::unique_ptr<TestSupport::HttpServer> http_;
    // Not deleted by cleanup(): the engine goes away with the model, as the shutdown test
    // verifies.
    RecordingSync *sync_ = nullptr;
    // Owned by the test object. A test that deletes it early must null it, because cleanup()
    // deletes it again.
    TreeModel *model_ = nullptr;
    // Set anew by init(), since each test gets its own server.
    QString updateUrl_;

    // Has to run before the TreeModel is constructed, which reads this file.
    void writeLocal(const QByteArray &json)
    {
        env_->sandbox.writeFile(QStringLiteral("program/settings/repositories.json"), json);
    }

    // With a ready engine every mod leaves "Starting..." (which holds the
    // update check back) for the status the engine gives it.
    void build(const QByteArray &local, bool engineReady = true)
    {
        writeLocal(local);
        sync_ = makeSync(engineReady);
        model_ = new TreeModel(nullptr, sync_);
        // Tests read mods and engine calls straight after build(), so work handed to the worker
        // thread has to be through by then.
        drainWorker();
    }

    // The 30-second check. The game check looks at every process of the
    // machine, so a check that expects no game first waits for a moment when
    // nothing runs that it counts.
    void periodicCheck(bool gameExpected = false)
    {
        if (!gameExpected)
            QTRY_VERIFY_WITH_TIMEOUT(!gameSeen(), 60000);
        // The method is looked up by its name at run time, so renaming it in TreeModel breaks this
        // call without a compile error. Called from the model's own thread it runs directly, and
        // its results can be checked on return.
        QMetaObject::invokeMethod(model_, "periodicRepoUpdate");
    }

    // True as soon as one of the names is found running. The list has to cover the names the model
    // looks for, or a check that expects no game could still be held back by one.
    static bool gameSeen()
    {
        for (const char *name :
             {"arma3.exe", "arma3battleye.exe", "arma3launcher.exe", "arma3_x64.exe"})
            if (Platform::processRunning(QString::fromLatin1(name), 0))
                return true;
        return false;
    }

private Q_SLOTS:
    // One worker thread serves all tests; each model is built and deleted within its lifetime.
    void initTestCase() { startWorkerThread(); }
    void cleanupTestCase() { stopWorkerThread(); }
    void init()
    {
        env_ = std::make_unique<Environment>();
        http_ = std::make_unique<TestSupport::HttpServer>();
        updateUrl_ = http_->url(QStringLiteral("/repositories.json"));
    }
    void cleanup()
    {
        // The model goes first because its shutdown still uses the engine and reports on the mods
        // folder, which lies in the environment. Deleting a null pointer does nothing, which
        // covers the test that has already removed the model.
        delete model_;
        model_ = nullptr;
        sync_ = nullptr;
        http_.reset();
        env_.reset();
    }

    void buildsTheModel();
    void identicalDocumentMeansNoUpdate();
    void changedDocumentRebuildsTheRepositories();
    // Qt Test runs a slot once for each row that the slot with the same name plus "_data" has set
    // up.
    void failedFetches_data();
    void failedFetches();
    void busyRepositoryPostponesTheCheck();
    void modStatusDecidesTheCheck_data();
    void modStatusDecidesTheCheck();
    void redirectedUpdateUrl_data();
    void redirectedUpdateUrl();
    void runningGamePostponesTheCheck();
    void rates_data();
    void rates();
    void inactiveModFolders();
    void shutdownStopsModsAndWaitsForThemAndTheEngine();
};

// Three listings name two distinct mods, and the model must end up with one object and one key for
// each.
void TestTreeModel::buildsTheModel()
{
    const QByteArray local =
        document(QString(), {repository("A", {"@one", "@shared"}), repository("B", {"@shared"})});
    // Capturing starts before build() because the line looked for is written while the model is
    // being constructed.
    TestSupport::LogCapture log;
    build(local);
    QCOMPARE(namesOf(model_->repositories()), (QStringList{"A", "B"}));
    QCOMPARE(globalSync, static_cast<ISync *>(sync_));
    QVERIFY(sync_->calls().contains(
        QStringLiteral("cleanUnusedFolders(%1,%2)").arg(keyOf("@one"), keyOf("@shared"))));
    QVERIFY(log.contains(QStringLiteral("readJson completed")));
    // The settings model reaches every mod once.
    const QList<QObject *> mods = Quorvel::modsOfModel();
    // A lists "@one" and "@shared", B lists "@shared" again: three listings, two mods.
    QCOMPARE(mods.size(), 2);
    QVERIFY(qobject_cast<Mod *>(mods.at(0)) != nullptr);
}

void TestTreeModel::identicalDocumentMeansNoUpdate()
{
    const QByteArray local = document(updateUrl_, {repository("A", {"@one"})});
    http_->serve(QStringLiteral("/repositories.json"), local, "application/json");
    build(local);
    QCOMPARE(http_->requestCount(QStringLiteral("/repositories.json")), 1); // the start's update

    // Created after build(), so signals from the start do not count.
    QSignalSpy changed(model_, &TreeModel::repositoriesChanged);
    TestSupport::LogCapture log;
    periodicCheck();
    QVERIFY2(log.contains(QStringLiteral("No repo updates")),
             qPrintable(log.lines().join(QLatin1Char('\n'))));
    // The second request shows that the check really fetched the document and was not merely
    // postponed.
    QCOMPARE(http_->requestCount(QStringLiteral("/repositories.json")), 2);
    QCOMPARE(changed.count(), 0);
}

// One update that edits, drops, renames and adds repositories at once, checked in the signal, the
// model, the engine calls, the lifetime of the mods and the file on disk.
void TestTreeModel::changedDocumentRebuildsTheRepositories()
{
    const QByteArray local =
        document(updateUrl_, {repository("A", {"@one", "@shared"}),
                              repository("B", {"@shared", "@bonly"}), repository("C", {"@c"})});
    http_->serve(QStringLiteral("/repositories.json"), local, "application/json");
    build(local);
    // A QPointer turns null when its object is destroyed. Both are taken before the update, while
    // the old repositories and their adapters still exist.
    QPointer<Mod> cMod(model_->repositoryObjects().at(2)->modAdapters().first()->mod());
    QPointer<Mod> oneMod(model_->repositoryObjects().at(0)->modAdapters().first()->mod());

    // A changes its mods, B goes, C is renamed C2, D is new.
    const QByteArray remote =
        document(updateUrl_, {repository("A", {"@shared", "@new"}), repository("C2", {"@c"}),
                              repository("D", {"@d"})});
    http_->serve(QStringLiteral("/repositories.json"), remote, "application/json");
    QSignalSpy changed(model_, &TreeModel::repositoriesChanged);
    TestSupport::LogCapture log;
    periodicCheck();

    QVERIFY(log.contains(QStringLiteral("Updating repositories")));
    QCOMPARE(changed.count(), 1);
    // The signal carries the new list as its first argument; it has to agree with what the getter
    // returns below.
    QCOMPARE(namesOf(changed.first().first().value<QList<IRepository *>>()),
             (QStringList{"A", "C2", "D"}));
    QCOMPARE(namesOf(model_->repositories()), (QStringList{"A", "C2", "D"}));
    QStringList aMods;
    for (IMod *mod : model_->repositories().first()->mods())
        aMods << mod->name();
    QCOMPARE(aMods, (QStringList{"@shared", "@new"}));

    // Keys nobody lists any more leave the engine; shared ones stay.
    const QStringList calls = sync_->calls();
    // "@one" was listed only by A and "@bonly" only by B, so both lose their last listing.
    // "@shared" loses B but is still listed by A.
    QVERIFY(calls.contains(QStringLiteral("removeFolder(%1)").arg(keyOf("@one"))));
    QVERIFY(calls.contains(QStringLiteral("removeFolder(%1)").arg(keyOf("@bonly"))));
    QVERIFY(!calls.contains(QStringLiteral("removeFolder(%1)").arg(keyOf("@shared"))));
    QVERIFY(!calls.contains(QStringLiteral("removeFolder(%1)").arg(keyOf("@c"))));
    QVERIFY(!cMod.isNull()); // the renamed repository took the mod over
    QCOMPARE(model_->repositoryObjects().at(1)->modAdapters().first()->mod(), cMod.data());
    // The mod may be destroyed only after the check has returned, so its end is waited for.
    QTRY_VERIFY(oneMod.isNull());
    // The file takes over the served bytes unchanged, not a rewritten form of them.
    QCOMPARE(FileUtils::readFile(JsonReader::filePath()), remote);
}

void TestTreeModel::failedFetches_data()
{
    // The kind selects how the server answers, the record is text expected in the log, and the
    // severity is the level it must be logged at.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("record");
    QTest::addColumn<QString>("severity");

    QTest::newRow("answer after 5 s") << "slow"
                                      << "Request timeout from url "
                                      << "error";
    QTest::newRow("body over 10 MB") << "large"
                                     << "Response larger than 10000000 bytes refused."
                                     << "error";
    QTest::newRow("not found") << "missing"
                               << "Failed. url = "
                               << "warning";
    // This answer arrives without a transport error, so it yields no failure record and the check
    // ends as if nothing had changed.
    QTest::newRow("not a document") << "garbage"
                                    << "No repo updates"
                                    << "info";
}

// However the fetch fails, the repositories in memory and the file on disk must stay those of the
// local document.
void TestTreeModel::failedFetches()
{
    QFETCH(QString, kind);
    QFETCH(QString, record);
    QFETCH(QString, severity);

    const QByteArray local = document(updateUrl_, {repository("A", {"@one"})});
    build(local);
    const QString path = QStringLiteral("/repositories.json");
    // Each is a usable document apart from how it arrives.
    QByteArray remote = document(updateUrl_, {repository("Other", {"@two"})});
    if (kind == QLatin1String("slow")) {
        http_->serve(path, remote, "application/json");
        http_->setDelay(path, 5000);
    } else if (kind == QLatin1String("large")) {
        // Cuts off everything from the outermost closing brace on: the text ends in a brace and a
        // newline, so two bytes go. The next line then adds one more member and closes the object
        // again, which keeps the document valid.
        remote.chop(remote.size() - remote.lastIndexOf('}'));
        // The padding alone is 10000001 bytes, one above the limit, so the size of the rest does
        // not matter.
        remote += ", \"padding\": \"" + QByteArray(10000001, 'x') + "\"}";
        http_->serve(path, remote, "application/json");
    } else if (kind == QLatin1String("missing")) {
        http_->setStatus(path, 404);
    } else {
        http_->serve(path, "<html>maintenance</html>", "text/html");
    }

    TestSupport::LogCapture log;
    periodicCheck();
    QVERIFY2(log.contains(record, severity), qPrintable(log.lines().join('\n')));
    // Each kind that breaks the transfer also logs the address it failed for; the garbage answer
    // was delivered whole.
    if (kind != QLatin1String("garbage"))
        QVERIFY(log.contains(QStringLiteral("Failed. url = ") + updateUrl_, "warning"));
    QVERIFY(log.contains(QStringLiteral("No repo updates")));
    QCOMPARE(namesOf(model_->repositories()), QStringList{"A"});
    QCOMPARE(FileUtils::readFile(JsonReader::filePath()), local);
}

// Only B is made busy, which shows that a single repository is enough to hold the check back.
void TestTreeModel::busyRepositoryPostponesTheCheck()
{
    const QByteArray local =
        document(updateUrl_, {repository("A", {"@one"}), repository("B", {"@two"})});
    http_->serve(QStringLiteral("/repositories.json"), local, "application/json");
    build(local);
    tickRepository(model_->repositoryObjects().at(1), true);
    // Set directly on the mod, so the engine need not simulate a download. The refresh below
    // carries it up to the repository, whose status the log line quotes.
    model_->repositoryObjects().at(1)->modAdapters().first()->mod()->setStatus(
        QStringLiteral("Downloading..."));
    QMetaObject::invokeMethod(model_, "update"); // the once-a-second refresh
    // The start has already made a request of its own, so the test compares with this count and
    // not with zero.
    const int requests = http_->requestCount(QStringLiteral("/repositories.json"));

    TestSupport::LogCapture log;
    periodicCheck();
    QVERIFY(log.contains(QStringLiteral("Periodic update disabled, B Downloading...")));
    QVERIFY(!log.contains(QStringLiteral("No repo updates")));
    QCOMPARE(http_->requestCount(QStringLiteral("/repositories.json")), requests);
}

void TestTreeModel::modStatusDecidesTheCheck_data()
{
    QTest::addColumn<QString>("status");
    QTest::addColumn<bool>("postponed");

    // Each status doubles as the name of its row, so a failure tells which one it was.
    for (const char *busy : {"Starting...", "Checking...", "Downloading...", "Queued",
                             "Moving files...", "Downloading Patch...", "Extracting Patch...",
                             "Checking Patches...", "Patching...", "Waiting..."})
        QTest::newRow(busy) << busy << true;
    // Errors are covered both as the bare prefix and with a message after it.
    for (const char *settled :
         {"Error: ", "Error: Downloading torrent file failed: HTTP status 404", "No Peers",
          "Paused", "Ready", "Ready and Paused", "Inactive"})
        QTest::newRow(settled) << settled << false;
}

void TestTreeModel::modStatusDecidesTheCheck()
{
    QFETCH(QString, status);
    QFETCH(bool, postponed);

    const QByteArray local =
        document(updateUrl_, {repository("A", {"@one"}), repository("B", {"@two"})});
    // Built before anything is served, so the update at the start cannot already bring in C.
    build(local);
    tickRepository(model_->repositoryObjects().at(1), true);
    Mod *two = model_->repositoryObjects().at(1)->modAdapters().first()->mod();
    two->setStatus(status);
    QMetaObject::invokeMethod(model_, "update"); // the once-a-second refresh
    const QByteArray remote = document(
        updateUrl_, {repository("A", {"@one"}), repository("B", {"@two"}), repository("C", {})});
    http_->serve(QStringLiteral("/repositories.json"), remote, "application/json");

    TestSupport::LogCapture log;
    periodicCheck();
    // Equality with the flag checks both directions: a busy status must postpone and a settled one
    // must not.
    QCOMPARE(log.contains(QStringLiteral("Periodic update disabled, B ")), postponed);
    QCOMPARE(log.contains(QStringLiteral("Updating repositories")), !postponed);
    QCOMPARE(namesOf(model_->repositories()),
             (postponed ? QStringList{"A", "B"} : QStringList{"A", "B", "C"}));
    QCOMPARE(FileUtils::readFile(JsonReader::filePath()), postponed ? local : remote);
}

void TestTreeModel::redirectedUpdateUrl_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("target"); // "other" for another server
    QTest::addColumn<bool>("adopted");

    QTest::newRow("301") << 301 << "/moved/repositories.json" << true;
    QTest::newRow("302") << 302 << "/moved/repositories.json" << true;
    QTest::newRow("307") << 307 << "/moved/repositories.json" << true;
    QTest::newRow("308") << 308 << "/moved/repositories.json" << true;
    // The word is replaced by a full address in the test, since the second server's address is not
    // known before it runs.
    QTest::newRow("to another server") << 302 << "other" << true;
    QTest::newRow("to a missing document") << 302 << "/nowhere.json" << false;
    // The target is the redirecting path itself, so following it never reaches a document.
    QTest::newRow("in a loop") << 302 << "/repositories.json" << false;
}

void TestTreeModel::redirectedUpdateUrl()
{
    QFETCH(int, status);
    QFETCH(QString, target);
    QFETCH(bool, adopted);

    const QByteArray local = document(updateUrl_, {repository("A", {"@one"})});
    build(local);
    const QByteArray remote = document(updateUrl_, {repository("Moved", {"@one"})});
    // Has to live until the check is over, so it is declared outside the branch that uses it.
    TestSupport::HttpServer other;
    if (target == QLatin1String("other")) {
        other.serve(QStringLiteral("/repositories.json"), remote, "application/json");
        target = other.url(QStringLiteral("/repositories.json"));
    } else {
        // Served for the missing and looping rows as well; their targets simply do not lead here.
        http_->serve(QStringLiteral("/moved/repositories.json"), remote, "application/json");
    }
    http_->setRedirect(QStringLiteral("/repositories.json"), target, status);

    TestSupport::LogCapture log;
    periodicCheck();
    // Must hold both ways: an adopted redirect logs the update, a dead one does not.
    QVERIFY2(log.contains(QStringLiteral("Updating repositories")) == adopted,
             qPrintable(log.lines().join('\n')));
    QCOMPARE(namesOf(model_->repositories()), (adopted ? QStringList{"Moved"} : QStringList{"A"}));
    QCOMPARE(FileUtils::readFile(JsonReader::filePath()), adopted ? remote : local);
}

void TestTreeModel::runningGamePostponesTheCheck()
{
    const QByteArray local = document(updateUrl_, {repository("A", {"@one"})});
    http_->serve(QStringLiteral("/repositories.json"), local, "application/json");
    build(local);
    const int requests = http_->requestCount(QStringLiteral("/repositories.json"));

    // Processes are recognised by name, so a copy of the sleep program under a game's name stands
    // in for the game.
    const QString game = env_->sandbox.root() + QStringLiteral("/arma3_x64.exe");
    QVERIFY(QFile::copy(QStringLiteral("/bin/sleep"), game));
    TestSupport::ChildProcess process;
    process.start(game, {QStringLiteral("30")});
    QVERIFY(process.waitForStarted());

    TestSupport::LogCapture log;
    periodicCheck(true);
    // Killed before the checks, because a failing check leaves the function at once and later
    // tests wait until no game runs.
    process.kill();
    process.waitForFinished();
    QVERIFY(log.contains(QStringLiteral("Repositories update ignored because Arma 3 is running")));
    QCOMPARE(http_->requestCount(QStringLiteral("/repositories.json")), requests);
}

void TestTreeModel::rates_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<QString>("text");
    // Below 1000 the kB figure is cut down to 0, not rounded up to 1.
    QTest::newRow("999") << 999 << "0 kB/s";
    QTest::newRow("1000000") << 1000000 << "1000 kB/s";
    // The unit changes only above one million: 1000000 is still 1000 kB/s, one more byte gives 1
    // MB/s.
    QTest::newRow("1000001") << 1000001 << "1 MB/s";
    QTest::newRow("2.5 million") << 2500000 << "2.5 MB/s";
    QTest::newRow("12 million") << 12000000 << "12 MB/s";
    // MB figures have two significant digits, so 150 turns into exponent form.
    QTest::newRow("150 million") << 150000000 << "1.5e+02 MB/s";
}

void TestTreeModel::rates()
{
    QFETCH(int, rate);
    QFETCH(QString, text);
    build(document(QString(), {repository("A", {})}));
    // The upload rate is 999 in every row and must read 0 kB/s whatever the download rate is.
    sync_->setRates(rate, 999);
    QMetaObject::invokeMethod(model_, "update");
    QCOMPARE(model_->downloadStr(), text);
    QCOMPARE(model_->uploadStr(), QStringLiteral("0 kB/s"));
}

// B is never ticked, so its "@old" counts as inactive just like "@gone", which no repository
// lists.
void TestTreeModel::inactiveModFolders()
{
    build(document(QString(), {repository("A", {"@ace", "@cba_a3"}), repository("B", {"@old"})}));
    tickRepository(model_->repositoryObjects().at(0), true);
    const QString mods = env_->folders.mods;
    // Sparse files: sizes count, the disk stays empty.
    const QList<QPair<QString, qint64>> folders = {{"@old", 600000000},  {"@ACE", 700000000},
                                                   {"@gone", 800000000}, {"plain", 5000000000},
                                                   {"@ace", 1},          {"@CBA_A3", 1}};
    for (const auto &folder : folders) {
        QDir().mkpath(mods + "/" + folder.first + "/addons");
        QFile file(mods + "/" + folder.first + "/addons/data.pbo");
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Sets the length without writing any data.
        QVERIFY(file.resize(folder.second));
    }
    QDir().mkpath(mods + "/@ace/@nested"); // only the top level counts

    TestSupport::LogCapture log;
    Quorvel::printDeletables(DeletableDetector(mods, model_->repositories()));
    // 600, 700 and 800 million bytes make 2.1 billion, shown as 2 GB. Counting "plain", which
    // lacks the leading "@", would add another 5.
    const QString prefix = QStringLiteral("Delete inactive mods (Space used: 2 GB) rm -r");
    QStringList listed;
    for (const QString &line : log.lines()) {
        const int at = line.indexOf(prefix);
        if (at >= 0)
            listed = line.mid(at + prefix.size()).split(' ', Qt::SkipEmptyParts);
    }
    QVERIFY2(
        log.contains(QStringLiteral("void Quorvel::printDeletables(const DeletableDetector&) ") +
                     prefix + QLatin1Char(' ')),
        qPrintable(log.lines().join('\n')));
    // The order of the folders in the log line is not part of the check.
    listed.sort();
    // "@ACE" is another folder than the wanted "@ace"; "@CBA_A3" is where
    // the wanted "@cba_a3" lives.
    QCOMPARE(listed, (QStringList{"@ACE", "@gone", "@old"}));

    // Unticking A makes its folders inactive too.
    tickRepository(model_->repositoryObjects().at(0), false);
    // Drops the first listing, so that the count below sees only the second.
    log.clear();
    Quorvel::printDeletables(DeletableDetector(mods, model_->repositories()));
    QVERIFY(log.contains(QStringLiteral("(Space used: 2 GB) rm -r")));
    // "@ACE", "@gone", "@old", "@ace" and "@CBA_A3" make five. The two new ones hold one byte
    // each, so the total stays 2 GB; "@nested" would make it six.
    QCOMPARE(log.lines().join('\n').count('@'), 5);
}

void TestTreeModel::shutdownStopsModsAndWaitsForThemAndTheEngine()
{
    build(document(QString(), {repository("A", {"@one", "@shared"}), repository("B", {"@shared"})}),
          true);
    for (Repository *repository : model_->repositoryObjects())
        repository->checkboxClicked();
    // Three listings but two distinct mods, so the engine is given two folders. Waiting for both
    // makes sure the shutdown meets mods that are in use.
    QTRY_COMPARE(sync_->count(QStringLiteral("addFolder")), 2);
    // The engine and the two mods give three watched objects.
    QList<QPointer<QObject>> watched = {QPointer<QObject>(sync_)};
    for (QObject *mod : Quorvel::modsOfModel())
        watched << QPointer<QObject>(mod);
    QCOMPARE(watched.size(), 3);

    TestSupport::LogCapture log;
    // Returns only once engine and mods are gone: the pointers are checked right after it, without
    // waiting.
    delete model_;
    model_ = nullptr;
    for (const QPointer<QObject> &object : watched)
        QVERIFY(object.isNull());
    QVERIFY(log.contains(QStringLiteral("Delete inactive mods (Space used: 0 GB) rm -r")));
    // "@shared" is stopped once for each repository that lists it, "@one" just once.
    QCOMPARE(log.count(QStringLiteral("void Mod::stopUpdates() @shared")), 2);
    QCOMPARE(log.count(QStringLiteral("void Mod::stopUpdates() @one")), 1);
    QVERIFY(!log.contains(QStringLiteral("ERROR: Timeout reached.")));
    QCOMPARE(globalSync, nullptr);
    QVERIFY(Quorvel::modsOfModel().isEmpty());
}

// Needs an event loop but no display.
QTEST_GUILESS_MAIN(TestTreeModel)
#include "tst_treemodel.moc"
