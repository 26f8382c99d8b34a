/*
 * Feeds repository lists written as JSON to JsonReader and checks the repositories, mods and sizes
 * that come out, and which downloaded replacements of the list are accepted. A test writes the
 * file into a sandbox first and constructs the reader afterwards, because the constructor reads
 * the file. Calling readJson then fills a shared repository list, which later readers in the same
 * test update. The update tests serve a new file and its signature from a local HTTP server and
 * compare the bytes on disk with what was served or held.
 */
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "common/fileutils.h"
#include "common/settingsmodel.h"
#include "common/signature.h"
#include "httpserver.h"
#include "logcapture.h"
#include "model/jsonreader.h"
#include "model/mod.h"
#include "model/modadapter.h"
#include "model/repository.h"
#include "platform/platform.h"
#include "recordingsync.h"
#include "tst_model_fixture.h"

using TestSupport::RecordingSync;
using namespace ModelTest;

// Qt Test runs init and cleanup around each test function and each data row, so no row sees the
// files or repositories of another. The worker thread is the exception: it spans the whole class.
class TestRepositoriesFile : public QObject
{
    Q_OBJECT

private:
    // Holds the sandbox with the program's files. It is created first and released last, since the
    // other members are used against its folders.
    std::unique_ptr<Environment> env_;
    RecordingSync *sync_ = nullptr;
    // Filled by readJson and passed to it again on a re-read, which is how a test checks that
    // existing repositories are updated in place.
    QList<Repository *> repositories_;

    // Writes to the path that JsonReader::filePath() returns, which unusableDocuments checks. Call
    // it before constructing a JsonReader; a reader that already exists has read the earlier
    // content.
    void writeDocument(const QByteArray &json)
    {
        env_->sandbox.writeFile(QStringLiteral("program/settings/repositories.json"), json);
    }

    // The index counts the adapters that the repository holds, not the entries in the JSON:
    // skipped and merged entries have no position. It must be in range, as QList::at() does no
    // recovery.
    static Mod *modOf(Repository *repository, int index)
    {
        return repository->modAdapters().at(index)->mod();
    }

private Q_SLOTS:
    void initTestCase() { startWorkerThread(); }
    void cleanupTestCase() { stopWorkerThread(); }
    void init()
    {
        env_ = std::make_unique<Environment>();
        sync_ = makeSync(false);
    }
    // Also runs after a failed test, so it can't assume that the test got as far as filling the
    // list. The order matters: adapters go while the sync object still exists, the worker is
    // drained before that object is deleted, and the sandbox goes last.
    void cleanup()
    {
        // qAsConst keeps the range-for from detaching, and so copying, the shared list.
        for (Repository *repository : qAsConst(repositories_))
            repository->deleteModAdapters();
        drainWorker();
        repositories_.clear();
        deleteOnWorker(sync_);
        env_.reset();
    }

    void unusableDocuments_data();
    void unusableDocuments();
    void valuesConvertLeniently();
    void sharedModsAndKeySpelling();
    void unusableModNamesAreSkipped_data();
    void unusableModNamesAreSkipped();
    void duplicateRepositoryNamesKeepTheFirst_data();
    void duplicateRepositoryNamesKeepTheFirst();
    void sizeIsThatOfTheModsHeld();
    void signedFileTakesOnlySignedUpdates_data();
    void signedFileTakesOnlySignedUpdates();
    void keyChangeNeedsTheOldKey();
};

void TestRepositoriesFile::unusableDocuments_data()
{
    // A separate column is needed because a missing file and an empty one both have empty bytes.
    QTest::addColumn<bool>("present");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<bool>("usable");

    QTest::newRow("missing") << false << QByteArray() << false;
    QTest::newRow("empty file") << true << QByteArray() << false;
    QTest::newRow("invalid JSON") << true << QByteArray("{\"repositories\": [") << false;
    QTest::newRow("top-level array") << true << QByteArray("[{\"name\": \"x\"}]") << false;
    QTest::newRow("empty object") << true << QByteArray("{}") << false;
    QTest::newRow("object") << true << QByteArray("{\"repositories\": []}") << true;
}

void TestRepositoriesFile::unusableDocuments()
{
    QFETCH(bool, present);
    QFETCH(QByteArray, bytes);
    QFETCH(bool, usable);

    if (present)
        writeDocument(bytes);
    QCOMPARE(JsonReader::filePath(), env_->sandbox.programDir() + "/settings/repositories.json");
    // Also shows that a new sandbox starts without the file, so the "missing" row really tests a
    // missing one.
    QCOMPARE(QFileInfo::exists(JsonReader::filePath()), present);
    // What the reader's constructor reads; an empty document ends the process.
    const QVariantMap document = JsonReader::parse(FileUtils::readFile(JsonReader::filePath()));
    // Usable means only that the parsed map has an entry. {"repositories": []} has one key and
    // passes although it lists nothing, while {} is valid JSON but gives an empty map.
    QCOMPARE(!document.isEmpty(), usable);
}

void TestRepositoriesFile::valuesConvertLeniently()
{
    // Numbers and booleans are deliberately mixed with their string forms, and "Bare" leaves out
    // most fields to show the defaults.
    writeDocument(R"({
      "deltaUpdates": "http://127.0.0.1/patches.torrent",
      "repositories": [
        {"name": "Main Server", "serverAddress": "10.0.0.7", "serverPort": "2302",
         "password": "pw", "battlEyeEnabled": "false",
         "mods": [
           {"key": "http://127.0.0.1/Mods/@ACE.torrent", "name": "@ACE", "fileSize": "123456",
            "optional": "true"},
           {"key": "http://127.0.0.1/Mods/@CBA_A3.torrent", "name": "@CBA_A3", "fileSize": 2500000000}
         ]},
        {"name": "Bare", "serverPort": "not a port"}
      ]})");
    JsonReader reader;
    QCOMPARE(reader.updateUrl(), QString());
    QVERIFY(!reader.updateJson()); // no update URL: nothing fetched
    // The returned set is empty here because no mods were held before this read, so none could
    // have fallen out of use.
    QCOMPARE(reader.readJson(sync_, repositories_), QSet<QString>());
    QCOMPARE(repositories_.size(), 2);

    Repository *main = repositories_.at(0);
    QCOMPARE(main->name(), QStringLiteral("Main Server"));
    QCOMPARE(main->serverAddress(), QStringLiteral("10.0.0.7"));
    QCOMPARE(main->port(), 2302u);
    QCOMPARE(main->password(), QStringLiteral("pw"));
    QVERIFY(!main->battlEyeEnabled());
    QCOMPARE(main->modAdapters().size(), 2);
    // Names and keys come out in lower case: "@ACE" in the file is "@ace" in the model.
    QCOMPARE(main->modAdapters().at(0)->name(), QStringLiteral("@ace"));
    QCOMPARE(main->modAdapters().at(0)->key(),
             QStringLiteral("http://127.0.0.1/mods/@ace.torrent"));
    QVERIFY(main->modAdapters().at(0)->optional());
    QVERIFY(!main->modAdapters().at(1)->optional());
    QCOMPARE(modOf(main, 0)->size(), qint64(123456));
    // 2500000000 is above 2147483647, the largest signed 32-bit value, so this fails if a size
    // passes through an int on the way.
    QCOMPARE(modOf(main, 1)->size(), qint64(2500000000));
    QCOMPARE(main->sizeStr(), SyncItem::sizeText(2500000000 + 123456));

    Repository *bare = repositories_.at(1);
    // Text that is no number gives port 0 rather than dropping the repository.
    QCOMPARE(bare->port(), 0u);
    QCOMPARE(bare->password(), QString());
    // A missing battlEyeEnabled counts as true, whereas the string "false" above counts as false.
    QVERIFY(bare->battlEyeEnabled());
    QVERIFY(bare->modAdapters().isEmpty());
    // A field that this test reads through no accessor of its own stays reachable in the document.
    QCOMPARE(reader.document().value("deltaUpdates").toString(),
             QStringLiteral("http://127.0.0.1/patches.torrent"));
}

void TestRepositoriesFile::sharedModsAndKeySpelling()
{
    // Three spellings of one key: two within A, one in B. Each listing has its own name and size,
    // so the checks can tell which listing supplied a value.
    writeDocument(R"({"repositories": [
        {"name": "A", "mods": [
           {"key": "http://127.0.0.1/Mods/@CBA_A3.torrent", "name": "@CBA_A3", "fileSize": 100},
           {"key": "http://127.0.0.1/mods/@cba_a3.TORRENT", "name": "@other", "fileSize": 5}]},
        {"name": "B", "mods": [
           {"key": "HTTP://127.0.0.1/MODS/@CBA_A3.TORRENT", "name": "@renamed", "fileSize": 300,
            "optional": true}]}
      ]})");
    JsonReader reader;
    reader.readJson(sync_, repositories_);
    QCOMPARE(repositories_.size(), 2);
    // The same key in other letter case is the same mod, listed once per repository.
    QCOMPARE(repositories_.at(0)->modAdapters().size(), 1);
    Mod *mod = modOf(repositories_.at(0), 0);
    // Compares pointers: both repositories hold the same Mod object, not equal copies.
    QCOMPARE(modOf(repositories_.at(1), 0), mod);
    QCOMPARE(mod->name(), QStringLiteral("@cba_a3")); // the first repository names it
    QCOMPARE(mod->key(), QStringLiteral("http://127.0.0.1/mods/@cba_a3.torrent"));
    // The engine fetches the key as first spelled: web servers tell case apart.
    QCOMPARE(mod->sourceKey(), QStringLiteral("http://127.0.0.1/Mods/@CBA_A3.torrent"));
    QCOMPARE(mod->size(), qint64(300)); // the last listing that added it set the size
    // The adapter keeps the size of its own repository's listing. A lists 100 and B lists 300, so
    // the shared mod says 300 while A's row still says 100; the repeated listing in A with size 5
    // shows up in neither.
    QCOMPARE(repositories_.at(0)->modAdapters().at(0)->size(), qint64(100));
}

void TestRepositoriesFile::unusableModNamesAreSkipped_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("parent") << "..";
    QTest::newRow("current") << ".";
    QTest::newRow("up and over") << "../x";
    QTest::newRow("nested") << "a/b";
    QTest::newRow("absolute") << "/home";
    QTest::newRow("backslash") << "..\\x";
    QTest::newRow("empty") << "";
    QTest::newRow("control character") << "@a\tb";
    // The explicit length of 4 is needed: without it the conversion would stop at the NUL and the
    // row would test "@a".
    QTest::newRow("NUL") << QString::fromUtf8("@a\0b", 4);
}

void TestRepositoriesFile::unusableModNamesAreSkipped()
{
    QFETCH(QString, name);
    // A file in a folder called x, the name that the "../x" and "..\x" rows climb to. It must
    // still exist at the end.
    const QString victim = env_->sandbox.writeFile(QStringLiteral("x/keep.txt"), "keep");

    QJsonArray mods;
    // The bad entry comes before the good one, so the test also shows that reading goes on after a
    // skip.
    mods.append(QJsonObject{{"key", "http://127.0.0.1/bad.torrent"}, {"name", name}});
    mods.append(QJsonObject{{"key", "http://127.0.0.1/good.torrent"}, {"name", "@good"}});
    QJsonArray repositories;
    repositories.append(QJsonObject{{"name", "A"}, {"mods", mods}});
    // Serialised by Qt instead of written as a raw string, so that backslash, tab and NUL are
    // escaped and the document stays valid JSON.
    writeDocument(QJsonDocument(QJsonObject{{"repositories", repositories}}).toJson());

    TestSupport::LogCapture log;
    JsonReader reader;
    reader.readJson(sync_, repositories_);
    QCOMPARE(repositories_.size(), 1);
    Repository *repository = repositories_.first();
    QCOMPARE(repository->modAdapters().size(), 1);
    QCOMPARE(repository->modAdapters().first()->name(), QStringLiteral("@good"));
    QVERIFY(!repository->hasMod(QStringLiteral("http://127.0.0.1/bad.torrent")));
    QVERIFY(log.contains(
        QStringLiteral("Skipping mod with unusable folder name \"%1\"").arg(name.toLower()),
        "error"));

    // The rest of the model never sees the name: completing and launching
    // the repository leaves everything outside the mod folder alone.
    tickRepository(repository, true);
    repository->processCompletion();
    // Compares the whole parameter, so a second folder from the skipped mod would fail it.
    QCOMPARE(repository->modParameter(),
             QStringLiteral("-mod=") +
                 Platform::gamePath(env_->folders.mods + QStringLiteral("/@good")));
    QVERIFY(QFileInfo::exists(victim));
}

void TestRepositoriesFile::duplicateRepositoryNamesKeepTheFirst_data()
{
    // Runs the same document against an empty list and against one that already holds "Alpha",
    // since a name can clash with an entry of this file as well as match a repository from an
    // earlier read.
    QTest::addColumn<bool>("reread");
    QTest::newRow("first read") << false;
    QTest::newRow("re-read") << true;
}

void TestRepositoriesFile::duplicateRepositoryNamesKeepTheFirst()
{
    QFETCH(bool, reread);
    Repository *existing = nullptr;
    // The first reader ends with this block, but the repository stays in repositories_, where the
    // second read finds it.
    if (reread) {
        writeDocument(R"({"repositories": [
            {"name": "Alpha", "mods": [{"key": "http://127.0.0.1/a.torrent", "name": "@a"}]}]})");
        JsonReader first;
        first.readJson(sync_, repositories_);
        existing = repositories_.first();
    }
    // "Beta" stands between the two "Alpha" entries, so duplicates must be found across the whole
    // list and not just between neighbours.
    writeDocument(R"({"repositories": [
        {"name": "Alpha", "serverAddress": "10.0.0.1",
         "mods": [{"key": "http://127.0.0.1/a.torrent", "name": "@a"}]},
        {"name": "Beta"},
        {"name": "Alpha", "serverAddress": "10.0.0.2",
         "mods": [{"key": "http://127.0.0.1/b.torrent", "name": "@b"}]}
      ]})");

    TestSupport::LogCapture log;
    JsonReader reader;
    const QSet<QString> unused = reader.readJson(sync_, repositories_);
    QCOMPARE(repositories_.size(), 2);
    Repository *alpha = repositories_.at(0);
    QCOMPARE(alpha->name(), QStringLiteral("Alpha"));
    QCOMPARE(repositories_.at(1)->name(), QStringLiteral("Beta"));
    // The same pointer means that the re-read updated the existing repository instead of replacing
    // it.
    if (reread)
        QCOMPARE(alpha, existing);
    QCOMPARE(alpha->serverAddress(), QStringLiteral("10.0.0.1"));
    // Only the first entry's mod is present: the duplicate is dropped whole, not merged in.
    QCOMPARE(alpha->modKeys(), QSet<QString>{QStringLiteral("http://127.0.0.1/a.torrent")});
    // Mod a is still listed and mod b was never added, so no key is left over.
    QCOMPARE(unused, QSet<QString>());
    QVERIFY(
        log.contains(QStringLiteral("Skipping repository with duplicate name \"Alpha\""), "error"));
}

void TestRepositoriesFile::sizeIsThatOfTheModsHeld()
{
    auto document = [](const QList<QPair<QString, qint64>> &mods) {
        QJsonArray list;
        for (const auto &mod : mods)
            list.append(QJsonObject{{"key", "http://127.0.0.1/" + mod.first + ".torrent"},
                                    {"name", mod.first},
                                    {"fileSize", mod.second}});
        const QJsonArray repositories = {QJsonObject{{"name", "A"}, {"mods", list}}};
        return QJsonDocument(QJsonObject{{"repositories", repositories}}).toJson();
    };
    const QList<QList<QPair<QString, qint64>>> reads = {
        {{"@a", 100}, {"@b", 200}, {"@c", 400}},
        {{"@a", 100}, {"@c", 400}, {"@d", 1000}}, // @b dropped, @d new
        {{"@a", 150}, {"@c", 400}, {"@d", 1000}}, // @a kept with a new size
        {},
    };
    // Sums of the rows above: 100+200+400 = 700, 100+400+1000 = 1500, 150+400+1000 = 1550, and 0
    // for no mods. A total that was only added to, without taking off dropped or resized mods,
    // would already be wrong at the second read.
    const QList<qint64> sizes = {700, 1500, 1550, 0};
    // The repository list carries over between passes, so passes after the first are updates. The
    // reader is new each time because its constructor reads the file just written.
    for (int i = 0; i < reads.size(); ++i) {
        writeDocument(document(reads.at(i)));
        JsonReader reader;
        reader.readJson(sync_, repositories_);
        // Holds for the last pass too: a repository that lists no mods any longer stays, with size
        // 0.
        QCOMPARE(repositories_.size(), 1);
        QCOMPARE(repositories_.first()->size(), sizes.at(i));
        QCOMPARE(repositories_.first()->sizeStr(), SyncItem::sizeText(sizes.at(i)));
        // Each row and its mod show the size of their listing.
        for (ModAdapter *adapter : repositories_.first()->modAdapters()) {
            // Matched by name, so the check does not depend on the order of the adapters.
            for (const auto &mod : reads.at(i)) {
                if (adapter->name() == mod.first) {
                    QCOMPARE(adapter->size(), mod.second);
                    QCOMPARE(adapter->mod()->size(), mod.second);
                }
            }
        }
    }
}

namespace {

// Builds the document only; the signature is made separately over exactly the bytes returned here.
// An empty publicKey leaves the field out, which gives a file that asks for no signature.
QByteArray signedDocument(const QString &updateUrl, const QString &repository,
                          const QByteArray &publicKey)
{
    QJsonObject document{
        {"updateUrl", updateUrl},
        {"repositories", QJsonArray{QJsonObject{{"name", repository}, {"mods", QJsonArray()}}}}};
    if (!publicKey.isEmpty())
        document.insert(QStringLiteral("publicKey"), Signature::publicKeyText(publicKey));
    return QJsonDocument(document).toJson();
}

} // namespace

void TestRepositoriesFile::signedFileTakesOnlySignedUpdates_data()
{
    QTest::addColumn<bool>("heldSigned");
    QTest::addColumn<QString>("signature"); // "own", "tampered", "other key", "none"
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QString>("reason");

    QTest::newRow("signed with the key held") << true << "own" << true << "";
    QTest::newRow("one byte changed after signing")
        << true << "tampered" << false << "the signature does not match";
    QTest::newRow("a valid signature by another key")
        << true << "other key" << false << "the signature does not match";
    QTest::newRow("no signature served") << true << "none" << false << "there is no signature";
    // The served file names a key here as well, but the held one does not. The held file decides
    // whether a signature is needed.
    QTest::newRow("a file without a key updates unsigned") << false << "none" << true << "";
}

// A player whose file names a public key takes an update only with a
// signature by that key; otherwise the file stays as it is, and the reason is
// logged once, not at every check.
void TestRepositoriesFile::signedFileTakesOnlySignedUpdates()
{
    QFETCH(bool, heldSigned);
    QFETCH(QString, signature);
    QFETCH(bool, taken);
    QFETCH(QString, reason);

    QVERIFY(Signature::available());
    const Signature::KeyPair admin = Signature::generate();
    const Signature::KeyPair other = Signature::generate();
    TestSupport::HttpServer http;
    const QString url = http.url(QStringLiteral("/repositories.json"));
    const QByteArray held =
        signedDocument(url, QStringLiteral("Old"), heldSigned ? admin.publicKey : QByteArray());
    writeDocument(held);

    QByteArray served = signedDocument(url, QStringLiteral("New"), admin.publicKey);
    // Signed before the tampering below, so in that row the signature belongs to the untouched
    // bytes.
    QByteArray sig = Signature::sign(served, admin.secretKey);
    if (signature == QLatin1String("tampered"))
        served[served.indexOf("New") + 1] = 'E';
    else if (signature == QLatin1String("other key"))
        sig = Signature::sign(served, other.secretKey);
    http.serve(QStringLiteral("/repositories.json"), served, "application/json");
    // In the "none" row this path is never served, which is different from serving an empty or
    // wrong signature.
    if (signature != QLatin1String("none"))
        http.serve(QStringLiteral("/repositories.json.sig"), sig, "text/plain");

    TestSupport::LogCapture log;
    JsonReader reader;
    QCOMPARE(reader.updateAvailable(), taken);
    QCOMPARE(reader.updateJson(), taken);
    // Calls updateJson a second time. A refused update must be refused again; after a taken one
    // either result is accepted. With updateAvailable this makes three checks in all, which the
    // log count below relies on.
    QVERIFY(!reader.updateJson() || taken);
    const QByteArray onDisk = FileUtils::readFile(JsonReader::filePath());
    // Compares bytes, not parsed content, so a refused file may not even be rewritten in another
    // format.
    QCOMPARE(onDisk, taken ? served : held);
    // The reader's own document must follow the file without constructing a new reader.
    QCOMPARE(reader.document(), JsonReader::parse(taken ? served : held));
    QCOMPARE(reader.readJson(sync_, repositories_), QSet<QString>());
    QCOMPARE(repositories_.first()->name(), taken ? QStringLiteral("New") : QStringLiteral("Old"));
    if (!taken) {
        // Exactly one message after the three checks above: a repeated refusal for the same reason
        // is not logged again.
        QCOMPARE(log.count(QStringLiteral("Repositories file update from ") + url +
                           QStringLiteral(" refused: ") + reason),
                 1);
        QVERIFY(log.contains(QStringLiteral("is kept"), QStringLiteral("warning")));
    }
}

// Once a file with a new key is signed with the old one, only the new key
// signs the next update.
void TestRepositoriesFile::keyChangeNeedsTheOldKey()
{
    const Signature::KeyPair oldKey = Signature::generate();
    const Signature::KeyPair newKey = Signature::generate();
    TestSupport::HttpServer http;
    const QString url = http.url(QStringLiteral("/repositories.json"));
    writeDocument(signedDocument(url, QStringLiteral("Old"), oldKey.publicKey));
    // One reader serves the whole test, so the key it checks against has to change as soon as an
    // update is taken, not at the next start.
    JsonReader reader;

    // "named" is the key written into the document and "signer" the one that signs it; keeping
    // them apart allows each combination below. The returned bytes are for comparing with the file
    // on disk.
    auto serve = [&](const QString &repository, const Signature::KeyPair &named,
                     const Signature::KeyPair &signer) {
        const QByteArray bytes = signedDocument(url, repository, named.publicKey);
        http.serve(QStringLiteral("/repositories.json"), bytes, "application/json");
        http.serve(QStringLiteral("/repositories.json.sig"),
                   Signature::sign(bytes, signer.secretKey), "text/plain");
        return bytes;
    };
    // The new key signing its own introduction is refused.
    serve(QStringLiteral("Rotated"), newKey, newKey);
    // The held file still names oldKey, so a signature by newKey does not count, even though the
    // served document names newKey.
    QVERIFY(!reader.updateJson());
    // Signed with the old key, the new key is taken...
    const QByteArray rotated = serve(QStringLiteral("Rotated"), newKey, oldKey);
    QVERIFY(reader.updateJson());
    QCOMPARE(FileUtils::readFile(JsonReader::filePath()), rotated);
    // ...and from then on the old key no longer signs.
    serve(QStringLiteral("Later"), newKey, oldKey);
    // The held file is now the rotated one, which names newKey, so the signer accepted a step
    // earlier is refused.
    QVERIFY(!reader.updateJson());
    const QByteArray later = serve(QStringLiteral("Later"), newKey, newKey);
    QVERIFY(reader.updateJson());
    QCOMPARE(FileUtils::readFile(JsonReader::filePath()), later);
}

// Runs with a QCoreApplication, so these tests need no display.
QTEST_GUILESS_MAIN(TestRepositoriesFile)
#include "tst_repositoriesfile.moc"
