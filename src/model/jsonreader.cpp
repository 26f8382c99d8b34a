/*
 * Holds the repositories document in memory, replaces it with a newer one fetched from the URL
 * that the document itself names, and builds the repository, mod and adapter objects from it. The
 * constructor has to load a usable document first, because update checks, signature checks and
 * readJson() all read from it. A fetched document goes through parsing and the signature check
 * before it takes the held one's place and is written to disk. That changes no live objects: they
 * follow the new content only once readJson() runs.
 */
#include "model/jsonreader.h"

#include <cstdlib>

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QVariantList>

#include "common/fileutils.h"
#include "common/globals.h"
#include "common/log.h"
#include "common/signature.h"
#include "engine/syncnetworkaccessmanager.h"
#include "model/mod.h"
#include "model/modadapter.h"
#include "model/repository.h"

JsonReader::JsonReader()
{
    // Inside a constructor the virtual loadFile() resolves to this class's version, even when a
    // subclass overrides it.
    document_ = parse(loadFile());
    if (document_.isEmpty()) {
        LOG_ERROR << "Json file parse failure. Exiting...";
        std::exit(2);
    }
    fetcher_ = std::make_unique<SyncNetworkAccessManager>();
}

// Defined here rather than in the header, where SyncNetworkAccessManager is only forward-declared:
// unique_ptr needs the complete type to delete it.
JsonReader::~JsonReader() = default;

QString JsonReader::filePath()
{
    return Quorvel::programDir() + QStringLiteral("/settings/repositories.json");
}

bool JsonReader::saveFile(const QByteArray &bytes)
{
    return FileUtils::writeFile(bytes, filePath());
}

QByteArray JsonReader::loadFile()
{
    return FileUtils::readFile(filePath());
}

QVariantMap JsonReader::parse(const QByteArray &bytes)
{
    const QJsonDocument json = QJsonDocument::fromJson(bytes);
    if (!json.isObject())
        return QVariantMap();
    return json.object().toVariantMap();
}

bool JsonReader::usableModName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    // Separators of both kinds are refused on every platform. Dots are refused only as the whole
    // name, so "a..b" passes. The category test adds the control characters from 0x80 to 0x9f.
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() < 0x20 ||
            c.unicode() == 0x7f || c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

QList<JsonReader::ListedMod> JsonReader::listedMods(const QVariantMap &repository)
{
    QList<ListedMod> listed;
    const QString repositoryName = repository.value(QStringLiteral("name")).toString();
    const QVariantList mods = repository.value(QStringLiteral("mods")).toList();
    for (int i = 0; i < mods.size(); ++i) {
        const QVariantMap modMap = mods.at(i).toMap();
        ListedMod mod;
        mod.key = modMap.value(QStringLiteral("key")).toString();
        mod.name = modMap.value(QStringLiteral("name")).toString().toLower();
        // The name becomes a folder below the mod download folder; one that
        // could point anywhere else is not used at all.
        if (!usableModName(mod.name)) {
            LOG_ERROR << "Skipping mod with unusable folder name \"" << mod.name
                      << "\" key = " << mod.key.toLower() << " in repository " << repositoryName;
            continue;
        }
        mod.optional = modMap.value(QStringLiteral("optional"), false).toBool();
        // A missing size, or text that is not a number, gives 0.
        mod.size = modMap.value(QStringLiteral("fileSize"), QStringLiteral("0")).toLongLong();
        // The position counts skipped entries too: if the second of three names is unusable, the
        // other two get positions 0 and 2.
        mod.position = i;
        listed.append(mod);
    }
    return listed;
}

QString JsonReader::updateUrl() const
{
    return document_.value(QStringLiteral("updateUrl")).toString();
}

bool JsonReader::updateJson()
{
    const QString url = updateUrl();
    if (url.isEmpty())
        return false;
    const QByteArray bytes = fetcher_->fetchBytes(url);
    // A failed fetch that gives no bytes also parses to an empty map, so one test covers both
    // cases; only an answer with content is logged as an error.
    const QVariantMap fetched = parse(bytes);
    if (fetched.isEmpty()) {
        if (!bytes.isEmpty())
            LOG_ERROR << "The update URL answered with no repositories file, kept the stored one. "
                         "url = "
                      << url;
        return false;
    }
    // Must come before document_ is replaced, because the key is taken from the held document. A
    // key in the new document counts from the following update on.
    if (!signatureAccepted(url, bytes))
        return false;
    document_ = fetched;
    // The bytes are stored exactly as fetched, not written out again from the map. The result is
    // that of the write; document_ has the new content either way.
    return saveFile(bytes);
}

bool JsonReader::signatureAccepted(const QString &url, const QByteArray &bytes)
{
    const QString keyText = document_.value(QStringLiteral("publicKey")).toString();
    // When the held file names no key, no signature is fetched and the bytes are accepted.
    if (keyText.isEmpty())
        return true;
    QString reason;
    const QByteArray key = Signature::parsePublicKey(keyText);
    if (key.isEmpty()) {
        reason = QStringLiteral("the file held names a public key that is not one");
    } else {
        const QString signatureUrl = url + QStringLiteral(".sig");
        if (Signature::verify(bytes, fetcher_->fetchBytes(signatureUrl), key, &reason)) {
            if (!lastRefusal_.isEmpty())
                LOG << "Repositories file update from " << url << " is signed again";
            lastRefusal_.clear();
            return true;
        }
        reason += QStringLiteral(" (") + signatureUrl + QLatin1Char(')');
    }
    // updateJson() and updateAvailable() share lastRefusal_, so repeated checks that fail for the
    // same reason log it once. An accepted signature clears it, and a later refusal is logged
    // again.
    if (reason != lastRefusal_)
        LOG_WARNING << "Repositories file update from " << url << " refused: " << reason
                    << "; the file held (public key " << keyText << ") is kept";
    lastRefusal_ = reason;
    return false;
}

bool JsonReader::updateAvailable()
{
    const QString url = updateUrl();
    if (url.isEmpty())
        return false;
    const QByteArray bytes = fetcher_->fetchBytes(url);
    if (bytes.isEmpty())
        return false;
    const QVariantMap fetched = parse(bytes);
    if (fetched.isEmpty()) {
        LOG_ERROR << "The update URL answered with no repositories file, kept the stored one. "
                     "url = "
                  << url;
        return false;
    }
    // Parsed maps are compared, so a file that differs only in spacing or member order is no
    // update. The comparison comes first to spare the signature download when nothing changed. The
    // fetched document is not kept; updateJson() fetches it again.
    return fetched != document_ && signatureAccepted(url, bytes);
}

QSet<QString> JsonReader::readJson(ISync *sync, QList<Repository *> &repositories)
{
    const QVariantList list = document_.value(QStringLiteral("repositories")).toList();

    // Collected over all current repositories, so that a mod which moves to another repository, or
    // is listed in several, keeps its one Mod object.
    QHash<QString, Mod *> modsByKey;
    QSet<QString> oldKeys;
    for (Repository *repository : qAsConst(repositories)) {
        for (ModAdapter *adapter : repository->modAdapters()) {
            modsByKey.insert(adapter->key(), adapter->mod());
            oldKeys.insert(adapter->key());
        }
    }

    QList<Repository *> newList;
    QList<QPair<Repository *, QSet<QString>>> keysOfRepository;
    QList<QStringList> keyOrders;
    QSet<QString> names;
    for (const QVariant &element : list) {
        const QVariantMap map = element.toMap();
        const QString name = map.value(QStringLiteral("name")).toString();
        // The name is a repository's identity (its settings, the object kept
        // across re-reads); a second entry with it would share the first one's
        // object and be disposed of twice. The first entry of a name is used.
        if (names.contains(name)) {
            LOG_ERROR << "Skipping repository with duplicate name \"" << name << "\"";
            continue;
        }
        names.insert(name);
        Repository *repository = nullptr;
        for (Repository *existing : qAsConst(repositories)) {
            if (existing->name() == name) {
                repository = existing;
                break;
            }
        }
        const QString serverAddress = map.value(QStringLiteral("serverAddress")).toString();
        const unsigned int port = map.value(QStringLiteral("serverPort")).toUInt();
        const QString password = map.value(QStringLiteral("password"), QString()).toString();
        if (repository != nullptr) {
            // Updates stay stopped while the repository's server and mod list change, until the
            // second loop below starts them again.
            repository->stopUpdates();
            repository->setServer(serverAddress, port, password);
        } else {
            repository = new Repository(name, serverAddress, port, password);
        }
        repository->setBattlEyeEnabled(map.value(QStringLiteral("battlEyeEnabled"), true).toBool());

        QSet<QString> keys;
        QStringList keyOrder;
        for (const ListedMod &listed : listedMods(map)) {
            // Keys are matched in lower case: "ABC" in one repository and "abc" in another lead to
            // the same Mod, which keeps the spelling it was created with.
            const QString key = listed.key.toLower();
            const bool listedTwice = keys.contains(key);
            keys.insert(key);
            keyOrder.append(key);
            const qint64 size = listed.size;
            if (repository->hasMod(key)) {
                // A mod kept from the previous read shows the size the file
                // gives now; a second listing in one repository changes nothing.
                if (!listedTwice)
                    repository->setModSize(key, size);
                continue;
            }
            Mod *mod = modsByKey.value(key);
            if (mod == nullptr) {
                mod = new Mod(listed.name, listed.key, sync);
                modsByKey.insert(key, mod);
            }
            // The size belongs to the shared Mod, so a later repository that newly lists it
            // overwrites the earlier value.
            mod->setSize(size);
            new ModAdapter(mod, repository, listed.optional, listed.position);
        }
        keysOfRepository.append({repository, keys});
        keyOrders.append(keyOrder);
        newList.append(repository);
    }

    // Removal waits until every repository has its new adapters. A Mod deletes itself when its
    // last adapter goes, so removing earlier could lose one that a later repository in the
    // document still takes over.
    for (int i = 0; i < keysOfRepository.size(); ++i) {
        Repository *repository = keysOfRepository.at(i).first;
        repository->removeModsExcept(keysOfRepository.at(i).second);
        // Positions of new entries were counted in the document; with old
        // entries still in the list they can land out of place.
        repository->orderModAdapters(keyOrders.at(i));
        repository->startUpdates();
    }
    // Repositories that the document no longer names drop out of the list but are not deleted
    // here.
    repositories = newList;

    // With old keys a, b, c and new repositories using a and d, the result is b and c: mods that
    // no listed repository uses any more.
    QSet<QString> unused = oldKeys;
    for (Repository *repository : qAsConst(newList))
        unused -= repository->modKeys();
    return unused;
}
