/*
 * Publishes the mods a JSON repositories file lists: it makes a torrent for each, writes those
 * that are new or differ, and sets the matching keys and sizes in the file. run() checks options
 * and folders, then has makeTorrent fill a Published record per mod, held in a hash under the
 * lower-cased name. updatedDocument builds the new JSON from those records. Writing starts only
 * when all torrents exist in memory, so a hashing error leaves the disk as it was. The report
 * comes last, and compares the old document with the new keys.
 */
#include "app/publishjob.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QSet>
#include <QUrl>

#include "app/jobinput.h"
#include "app/joboutput.h"
#include "common/fileutils.h"
#include "common/log.h"
#include "engine/torrentcreator.h"
#include "model/jsonreader.h"
#include "platform/platform.h"

namespace {

// The patches torrent's root folder on the player's side, below the mod
// download folder: its delta updates look for exactly this name.
const QString kPatchesFolder = QStringLiteral("quorvel_patches");

// One torrent to publish: a mod folder, or the patches folder.
struct Published
{
    QString name; // as the repositories file spells it (the patches folder: its name)
    QString folder;
    // Keeps the torrent's bytes in memory until every item is hashed; the write loop in run()
    // takes them from here.
    TorrentCreator::Result torrent;
    // Both the name in the torrents folder and the last part of url.
    QString fileName;
    QString url;
    enum class State
    {
        // The torrents folder already holds these exact bytes, so the write loop skips the item.
        Unchanged,
        // A file of this name exists with other bytes and is replaced.
        Rewritten,
        // No file of this name exists yet. Changed mod content ends up here too, because its
        // info-hash gives it another file name.
        New
    } state = State::New;
};

QString nativePath(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// Adds a slash only where the base has none. The name is percent-encoded except for "@", so "@my
// mod-1a2b3c4d.torrent" ends the URL as "@my%20mod-1a2b3c4d.torrent".
QString joinUrl(const QString &base, const QString &fileName)
{
    const QString prefix = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
    return prefix + QString::fromUtf8(QUrl::toPercentEncoding(fileName, "@"));
}

// An empty path stands for an option that was not given, and an empty result means the folder is
// usable.
QString folderError(const QString &option, const QString &path)
{
    if (path.isEmpty())
        return QStringLiteral("--publish needs --") + option + QStringLiteral(" <folder>.");
    if (!QFileInfo(path).isDir())
        return QStringLiteral("The --") + option + QStringLiteral(" folder ") + nativePath(path) +
               QStringLiteral(" does not exist.");
    return QString();
}

// Covers the options run() answers with exit code 1. A missing --mods or --torrents is found later
// by folderError and gives 2, like the other folder errors.
QString inputError(const PublishOptions &options)
{
    if (options.baseUrl.isEmpty())
        return QStringLiteral("--publish needs --base-url <URL>.");
    if (options.trackers.isEmpty())
        return QStringLiteral("--publish needs at least one --tracker.");
    QString error =
        JobInput::badUrls(QStringLiteral("base-url"), {options.baseUrl}, JobInput::webSchemes());
    if (error.isEmpty())
        error = JobInput::badUrls(QStringLiteral("tracker"), options.trackers,
                                  JobInput::trackerSchemes());
    if (error.isEmpty())
        error =
            JobInput::badUrls(QStringLiteral("web-seed"), options.webSeeds, JobInput::webSchemes());
    return error;
}

// The file as a JSON object; an error text when it is not one.
QString readDocument(const QString &path, QJsonObject *document)
{
    QFile file(path);
    if (!QFileInfo(path).isFile())
        return QStringLiteral("The repositories file ") + nativePath(path) +
               QStringLiteral(" does not exist.");
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("Cannot read the repositories file ") + nativePath(path) +
               QStringLiteral(": ") + file.errorString();
    QJsonParseError parseError;
    const QJsonDocument json = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return QStringLiteral("The repositories file ") + nativePath(path) +
               QStringLiteral(" does not parse: ") + parseError.errorString() +
               QStringLiteral(" at offset %1.").arg(parseError.offset);
    // A top-level array parses without an error, so it has to be caught separately.
    if (!json.isObject())
        return QStringLiteral("The repositories file ") + nativePath(path) +
               QStringLiteral(" is not a JSON object.");
    *document = json.object();
    return QString();
}

// The mods the document lists, each once (the player's side knows a mod by
// its lower-cased name), in the order they first appear.
QStringList listedMods(const QJsonObject &document, QString *error)
{
    QStringList names;
    QSet<QString> seen;
    // A missing or mistyped "repositories" or "mods" reads as an empty array: such a document
    // lists no mods and is not an error.
    for (const QJsonValue &repository : document.value(QStringLiteral("repositories")).toArray()) {
        for (const QJsonValue &mod :
             repository.toObject().value(QStringLiteral("mods")).toArray()) {
            const QString name = mod.toObject().value(QStringLiteral("name")).toString();
            // The name becomes part of a folder path and of a file name, so one unusable name
            // stops the whole run instead of being skipped.
            if (!JsonReader::usableModName(name)) {
                *error = QStringLiteral("The repositories file lists a mod named \"") + name +
                         QStringLiteral("\", which cannot be a folder name.");
                return {};
            }
            // With "@Maps" in one repository and "@maps" in the next, only "@Maps" is kept. That
            // first spelling names the folder and the torrent; updatedDocument still gives both
            // entries the same key.
            if (seen.contains(name.toLower()))
                continue;
            seen.insert(name.toLower());
            names << name;
        }
    }
    return names;
}

// An unreadable file gives an empty array. makeTorrent then finds it different from the new
// torrent and marks it Rewritten.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Hashes the folder and compares the result with the torrents folder, but writes nothing. The
// steps depend on each other: the file name needs the info-hash, the URL and the state need the
// file name. On false, item.torrent.error holds the reason and the other fields are not filled.
bool makeTorrent(Published &item, const PublishOptions &options, const QString &torrentsDir)
{
    item.torrent = TorrentCreator::create(item.folder, options.trackers, options.webSeeds);
    if (!item.torrent.ok())
        return false;
    item.fileName = PublishJob::torrentFileName(item.name, item.torrent.infoHash);
    item.url = joinUrl(options.baseUrl, item.fileName);
    const QString path = torrentsDir + QLatin1Char('/') + item.fileName;
    if (!QFileInfo::exists(path))
        item.state = Published::State::New;
    else if (fileBytes(path) == item.torrent.torrent)
        item.state = Published::State::Unchanged;
    else
        // The same content, announced differently (trackers or web seeds).
        item.state = Published::State::Rewritten;
    return true;
}

// keyChanged can be true for an unchanged torrent, for example after a change of base URL or when
// the entry had no key yet. New torrents return before that note is added.
QString stateLine(const Published &item, bool keyChanged)
{
    QString line = item.name + QStringLiteral("  ");
    switch (item.state) {
    case Published::State::New:
        return line + QStringLiteral("new torrent  ") + item.fileName +
               QStringLiteral("  info-hash ") + item.torrent.infoHash;
    case Published::State::Rewritten:
        // "unchanged" speaks of the mod's content; only the torrent file around it differs.
        line += QStringLiteral("unchanged  ") + item.fileName +
                QStringLiteral("  (torrent file rewritten: trackers or web seeds changed)");
        break;
    case Published::State::Unchanged:
        line += QStringLiteral("unchanged  ") + item.fileName;
        break;
    }
    if (keyChanged)
        line += QStringLiteral("  (key updated)");
    return line;
}

// The document with every listed mod's key and size set; everything else
// as it was, arrays in their order.
QJsonObject updatedDocument(const QJsonObject &document, const QHash<QString, Published> &mods,
                            const Published *patches)
{
    QJsonObject updated = document;
    QJsonArray repositories;
    for (const QJsonValue &repositoryValue :
         document.value(QStringLiteral("repositories")).toArray()) {
        QJsonObject repository = repositoryValue.toObject();
        // A repository without "mods" must not gain an empty list, or the document would count as
        // changed.
        if (repository.contains(QStringLiteral("mods"))) {
            QJsonArray listed;
            for (const QJsonValue &modValue : repository.value(QStringLiteral("mods")).toArray()) {
                QJsonObject mod = modValue.toObject();
                // The lower-cased name is the key run() used to fill the hash. Every name found
                // here went through listedMods, so the lookup finds a record.
                const Published item =
                    mods.value(mod.value(QStringLiteral("name")).toString().toLower());
                mod.insert(QStringLiteral("key"), item.url);
                // JSON numbers are doubles, which hold whole byte counts exactly up to 2^53.
                mod.insert(QStringLiteral("fileSize"), double(item.torrent.totalSize));
                listed.append(mod);
            }
            repository.insert(QStringLiteral("mods"), listed);
        }
        repositories.append(repository);
    }
    // Likewise, a document without repositories stays without them.
    if (document.contains(QStringLiteral("repositories")))
        updated.insert(QStringLiteral("repositories"), repositories);
    // Without a patches folder, a "deltaUpdates" entry from before stays as it is.
    if (patches)
        updated.insert(QStringLiteral("deltaUpdates"), patches->url);
    return updated;
}

// The admin's own folders lie outside the delete guard's roots; the file is
// replaced whole or not at all.
bool writeAtomically(const QString &path, const QByteArray &bytes, QString *error)
{
    QString reason;
    if (FileUtils::replaceFile(bytes, path, &reason))
        return true;
    *error = QStringLiteral("Cannot write ") + nativePath(path) + QStringLiteral(": ") + reason;
    return false;
}

} // namespace

// "@maps" with an info-hash starting "1A2B3C4D5E" gives "@maps-1a2b3c4d.torrent". Lower-casing
// keeps the name the same however the hash is spelled.
QString PublishJob::torrentFileName(const QString &name, const QString &infoHash)
{
    return name + QLatin1Char('-') + infoHash.left(8).toLower() + QStringLiteral(".torrent");
}

int PublishJob::run(const PublishOptions &options)
{
    QString error = inputError(options);
    if (!error.isEmpty()) {
        JobOutput::error(error);
        return 1;
    }

    const QString filePath = QFileInfo(options.repositoriesFile).absoluteFilePath();
    const QString modsDir = QDir::cleanPath(QFileInfo(options.mods).absoluteFilePath());
    const QString torrentsDir = QDir::cleanPath(QFileInfo(options.torrents).absoluteFilePath());
    // An empty patchesDir means "no patches torrent" in every later step.
    const QString patchesDir = options.patches.isEmpty()
                                   ? QString()
                                   : QDir::cleanPath(QFileInfo(options.patches).absoluteFilePath());
    QJsonObject document;
    error = readDocument(filePath, &document);
    // An option left out is passed as an empty path rather than a resolved one, so that
    // folderError can tell "not given" from "does not exist".
    if (error.isEmpty())
        error = folderError(QStringLiteral("mods"), options.mods.isEmpty() ? QString() : modsDir);
    if (error.isEmpty())
        error = folderError(QStringLiteral("torrents"),
                            options.torrents.isEmpty() ? QString() : torrentsDir);
    if (error.isEmpty() && !patchesDir.isEmpty()) {
        error = folderError(QStringLiteral("patches"), patchesDir);
        // The comparison is exact, including case. It relies on cleanPath having removed a
        // trailing slash, which would make fileName() empty.
        if (error.isEmpty() && QFileInfo(patchesDir).fileName() != kPatchesFolder)
            error = QStringLiteral("The patches folder must be named \"") + kPatchesFolder +
                    QStringLiteral("\" (the players' delta updates look for that folder), not ") +
                    nativePath(patchesDir) + QLatin1Char('.');
    }
    QStringList names;
    if (error.isEmpty())
        names = listedMods(document, &error);
    if (!error.isEmpty()) {
        JobOutput::error(error);
        return 2;
    }

    // Every folder first: a mod that is not there stops the run before any
    // hashing, and nothing is written.
    QHash<QString, Published> mods;
    QStringList missing;
    for (const QString &name : qAsConst(names)) {
        Published item;
        item.name = name;
        item.folder = Platform::modFolder(modsDir, name);
        // Missing mods are collected, not reported one at a time, so a single run names them all.
        if (!QFileInfo(item.folder).isDir())
            missing << name;
        mods.insert(name.toLower(), item);
    }
    if (!missing.isEmpty()) {
        for (const QString &name : qAsConst(missing))
            JobOutput::line(name + QStringLiteral("  missing"));
        JobOutput::error(QStringLiteral("Nothing written: not below ") + nativePath(modsDir) +
                         QStringLiteral(": ") + missing.join(QStringLiteral(", ")) +
                         QLatin1Char('.'));
        return 2;
    }

    for (const QString &name : qAsConst(names)) {
        // This must be a reference into the hash: makeTorrent fills the record in place, and a
        // copy would lose its torrent, URL and state.
        Published &item = mods[name.toLower()];
        if (!makeTorrent(item, options, torrentsDir)) {
            JobOutput::error(item.torrent.error);
            return 2;
        }
    }
    Published patches;
    if (!patchesDir.isEmpty()) {
        patches.name = kPatchesFolder;
        patches.folder = patchesDir;
        if (!makeTorrent(patches, options, torrentsDir)) {
            JobOutput::error(patches.torrent.error);
            return 2;
        }
    }

    const QJsonObject updated =
        updatedDocument(document, mods, patchesDir.isEmpty() ? nullptr : &patches);
    // Compares values, not text, so spacing or key order in the file does not count as a change.
    // When nothing differs the file is not written and keeps the admin's own formatting.
    const bool documentChanged = updated != document;

    // The new torrent files first, then the repositories file that names
    // them; a failure takes back what this run wrote, and the repositories
    // file is then left as it was.
    QList<const Published *> all;
    // These pointers reach into mods, so nothing may be inserted into it from here on. The later
    // lookups with operator[] use names that are already there.
    for (const QString &name : qAsConst(names))
        all << &mods[name.toLower()];
    if (!patchesDir.isEmpty())
        all << &patches;
    // Files this run created, which takeBack removes.
    QStringList written;
    // Files this run overwrote, with their earlier bytes, which takeBack writes back.
    QHash<QString, QByteArray> replaced;
    // A best effort: a failure in here is dropped, because the caller is about to report the error
    // that led to it.
    auto takeBack = [&] {
        for (const QString &path : qAsConst(written))
            QFile::remove(path);
        QString ignored;
        for (auto it = replaced.cbegin(); it != replaced.cend(); ++it)
            writeAtomically(it.key(), it.value(), &ignored);
    };
    for (const Published *item : qAsConst(all)) {
        if (item->state == Published::State::Unchanged)
            continue;
        const QString path = torrentsDir + QLatin1Char('/') + item->fileName;
        const bool existed = QFileInfo::exists(path);
        // The old bytes have to be read before the write replaces them.
        const QByteArray before = existed ? fileBytes(path) : QByteArray();
        if (!writeAtomically(path, item->torrent.torrent, &error)) {
            takeBack();
            JobOutput::error(error + QStringLiteral(" Nothing was changed."));
            return 2;
        }
        // Recorded only after a successful write. The path that failed needs no undoing, since
        // replaceFile left it as it was.
        if (existed)
            replaced.insert(path, before);
        else
            written << path;
    }
    if (documentChanged &&
        !writeAtomically(filePath, QJsonDocument(updated).toJson(QJsonDocument::Indented),
                         &error)) {
        takeBack();
        JobOutput::error(error + QStringLiteral(" Nothing was changed."));
        return 2;
    }

    const QJsonArray oldRepositories = document.value(QStringLiteral("repositories")).toArray();
    QHash<QString, QString> oldKeys;
    for (const QJsonValue &repository : oldRepositories) {
        for (const QJsonValue &mod :
             repository.toObject().value(QStringLiteral("mods")).toArray()) {
            const QJsonObject entry = mod.toObject();
            const QString name = entry.value(QStringLiteral("name")).toString().toLower();
            // The first entry wins. If a mod stands in two repositories with different old keys,
            // only the first decides whether "(key updated)" is shown.
            if (!oldKeys.contains(name))
                oldKeys.insert(name, entry.value(QStringLiteral("key")).toString());
        }
    }
    for (const QString &name : qAsConst(names)) {
        const Published &item = mods[name.toLower()];
        // An entry that had no key gives an empty string here and so counts as changed.
        JobOutput::line(stateLine(item, oldKeys.value(name.toLower()) != item.url));
    }
    if (!patchesDir.isEmpty())
        JobOutput::line(stateLine(
            patches, document.value(QStringLiteral("deltaUpdates")).toString() != patches.url));

    // Players may still be fetching the torrents an earlier run published:
    // they stay, and are listed.
    QSet<QString> used;
    for (const Published *item : qAsConst(all))
        used.insert(item->fileName);
    // Read after the writes, so this run's own torrents are in the list and used has to filter
    // them out. Any other .torrent file in the folder is reported, whoever put it there.
    const QStringList present =
        QDir(torrentsDir).entryList({QStringLiteral("*.torrent")}, QDir::Files, QDir::Name);
    for (const QString &file : present) {
        if (!used.contains(file))
            JobOutput::line(QStringLiteral("no longer used (left in place): ") + file);
    }
    JobOutput::line(documentChanged
                        ? QStringLiteral("Repositories file updated: ") + nativePath(filePath)
                        : QStringLiteral("Repositories file unchanged: ") + nativePath(filePath));
    LOG << "Published " << names.size() << " mods from " << modsDir << " to " << torrentsDir;
    return 0;
}
