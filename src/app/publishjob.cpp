/*
 * Turns a repositories file and its mod folders into published torrents: run() checks the input,
 * hashes the listed mods, compares the results with what lies on disk and writes what differs.
 * Published records carry the work: makeTorrent() fills in torrent, file name, URL and state,
 * updatedDocument() copies URLs and sizes into the JSON, and the report functions read the records
 * afterwards. Old keys and the bytes of previous torrents must be read before anything is written,
 * and the signature must be made from the final bytes of the document.
 */
#include "app/publishjob.h"

#include <QDir>
#include <QDirIterator>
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
#include "common/signature.h"
#include "delta/patchnames.h"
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
    TorrentCreator::Result torrent;
    // Contains the start of the info-hash, so changed content gets a file of its own beside the
    // earlier one.
    QString fileName;
    // The base URL with the percent-encoded file name; it becomes the mod's key, or "deltaUpdates"
    // for the patches.
    QString url;
    QString previousFile;       // the torrent the file named before, when it is at hand
    QByteArray previousTorrent; // its bytes
    // Compares the torrent with the file of the same name in the torrents folder. It says nothing
    // about the key in the repositories file, which can change on its own.
    enum class State
    {
        Unchanged,
        Rewritten,
        New
    } state = State::New;
};

QString nativePath(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// An empty file name returns the base with its closing slash, which is what previousTorrentFile()
// uses as a prefix.
QString joinUrl(const QString &base, const QString &fileName)
{
    const QString prefix = base.endsWith(QLatin1Char('/')) ? base : base + QLatin1Char('/');
    // "@" is left as it is because mod names often begin with it; a file name such as "@my
    // mod-1a2b3c4d.torrent" becomes "@my%20mod-1a2b3c4d.torrent".
    return prefix + QString::fromUtf8(QUrl::toPercentEncoding(fileName, "@"));
}

QString folderError(const QString &option, const QString &path)
{
    // An empty path means the option was not given. That is told apart here, so the message names
    // the missing option instead of a folder that cannot be found.
    if (path.isEmpty())
        return QStringLiteral("--publish needs --") + option + QStringLiteral(" <folder>.");
    return JobInput::notAFolder(QStringLiteral("The --") + option + QStringLiteral(" folder"),
                                path);
}

QString inputError(const PublishOptions &options)
{
    // Returns the first problem, or an empty string when the options can be used. The presence
    // tests come first, so a missing option is called missing and not a malformed URL.
    if (options.baseUrl.isEmpty())
        return QStringLiteral("--publish needs --base-url <URL>.");
    if (options.trackers.isEmpty())
        return QStringLiteral("--publish needs at least one --tracker.");
    QString error =
        JobInput::badUrls(QStringLiteral("base-url"), {options.baseUrl}, JobInput::webSchemes());
    // The torrents' names are appended to the base URL's path: a query or a
    // fragment would end up in front of them.
    const QUrl base(options.baseUrl);
    if (error.isEmpty() && (base.hasQuery() || base.hasFragment()))
        error = QStringLiteral("--base-url \"") + options.baseUrl +
                QStringLiteral("\" has a query or a fragment; give the plain URL the --torrents "
                               "folder is served at.");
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
    // Asked before isFile(), which is false for a folder too and would report an existing folder
    // as missing.
    if (QFileInfo(path).isDir())
        return QStringLiteral("The repositories file ") + nativePath(path) +
               QStringLiteral(" is a folder, not a file.");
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
    if (!json.isObject())
        return QStringLiteral("The repositories file ") + nativePath(path) +
               QStringLiteral(" is not a JSON object.");
    // Later code walks "repositories" with toArray() and no further test. That turns any other
    // type into an empty list, so a misspelt or mistyped entry is refused here instead of
    // publishing nothing.
    if (!json.object().value(QStringLiteral("repositories")).isArray())
        return QStringLiteral("The repositories file ") + nativePath(path) +
               QStringLiteral(" has no \"repositories\" list, so it names no mod to publish.");
    *document = json.object();
    return QString();
}

// The mods the document lists, each once (the player's side knows a mod by
// its lower-cased name), in the order they first appear.
QStringList listedMods(const QJsonObject &document, QString *error)
{
    QStringList names;
    QSet<QString> seen;
    for (const QJsonValue &repository : document.value(QStringLiteral("repositories")).toArray()) {
        for (const QJsonValue &mod :
             repository.toObject().value(QStringLiteral("mods")).toArray()) {
            const QString name = mod.toObject().value(QStringLiteral("name")).toString();
            // The name becomes part of a folder path and of a torrent file name, so it is checked
            // before either is built. One unusable name ends the whole run, and no partial list is
            // returned.
            if (!JsonReader::usableModName(name)) {
                *error = QStringLiteral("The repositories file lists a mod named \"") + name +
                         QStringLiteral("\", which cannot be a folder name.");
                return {};
            }
            // "@ACE" and "@ace" count as one mod. The spelling met first is kept, and it names the
            // torrent and the folder that is looked for.
            if (seen.contains(name.toLower()))
                continue;
            seen.insert(name.toLower());
            names << name;
        }
    }
    return names;
}

// A file that cannot be opened gives the same empty array as an empty file. Where absence matters,
// as for the signature and the whitelist, run() asks exists() as well.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Hashes the folder and compares the outcome with the disk, but writes nothing itself. On false,
// item.torrent.error holds the reason, which run() prints, and the remaining fields are not filled
// in.
bool makeTorrent(Published &item, const PublishOptions &options, const QString &torrentsDir)
{
    item.torrent =
        TorrentCreator::create(item.folder, options.trackers, options.webSeeds, options.torrent);
    if (!item.torrent.ok())
        return false;
    // The file name needs the info-hash, the URL needs the file name, and the state needs both the
    // file name and the new bytes, so this order cannot be changed.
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

QString stateLine(const Published &item, bool keyChanged)
{
    QString line = item.name + QStringLiteral("  ");
    switch (item.state) {
    case Published::State::New:
        // Returns at once, without the key remark: a new file name brings a new URL, so the key
        // changes along with it.
        return line + QStringLiteral("new torrent  ") + item.fileName +
               QStringLiteral("  info-hash ") + item.torrent.infoHash;
    case Published::State::Rewritten:
        line += QStringLiteral("unchanged  ") + item.fileName +
                QStringLiteral(
                    "  (torrent file rewritten: trackers, web seeds or comment changed; players "
                    "who already have the mod keep the old ones until the mod "
                    "changes)");
        break;
    case Published::State::Unchanged:
        line += QStringLiteral("unchanged  ") + item.fileName;
        break;
    }
    // The key can differ although the torrent does not, for example when the base URL has moved or
    // the file had no key for this mod yet.
    if (keyChanged)
        line += QStringLiteral("  (key updated)");
    return line;
}

// The document with every listed mod's key and size set; everything else
// as it was, arrays in their order.
QJsonObject updatedDocument(const QJsonObject &document, const QHash<QString, Published> &mods,
                            const Published *patches)
{
    // Starts from a copy, so fields this code does not know survive. QJsonObject and QJsonArray
    // hand out values, not references, so each changed mod, list and repository has to be put back
    // into its parent.
    QJsonObject updated = document;
    QJsonArray repositories;
    for (const QJsonValue &repositoryValue :
         document.value(QStringLiteral("repositories")).toArray()) {
        QJsonObject repository = repositoryValue.toObject();
        // A repository without a "mods" entry is passed through as it is and does not gain an
        // empty list.
        if (repository.contains(QStringLiteral("mods"))) {
            QJsonArray listed;
            for (const QJsonValue &modValue : repository.value(QStringLiteral("mods")).toArray()) {
                QJsonObject mod = modValue.toObject();
                // The hash is keyed by lower-cased name, as run() fills it, and has an entry for
                // each name listedMods() returned. A mod listed in two repositories therefore gets
                // the same key and size in both.
                const Published item =
                    mods.value(mod.value(QStringLiteral("name")).toString().toLower());
                mod.insert(QStringLiteral("key"), item.url);
                // JSON numbers are doubles here, which hold whole byte counts exactly up to 2^53,
                // about nine million gigabytes.
                mod.insert(QStringLiteral("fileSize"), double(item.torrent.totalSize));
                listed.append(mod);
            }
            repository.insert(QStringLiteral("mods"), listed);
        }
        repositories.append(repository);
    }
    if (document.contains(QStringLiteral("repositories")))
        updated.insert(QStringLiteral("repositories"), repositories);
    // Without a patches folder an existing "deltaUpdates" entry stays as the file has it.
    if (patches)
        updated.insert(QStringLiteral("deltaUpdates"), patches->url);
    return updated;
}

// The torrent file an earlier run published for a mod, found from the key
// the repositories file gives it: a torrent below the base URL that is in
// the --torrents folder.
QString previousTorrentFile(const QString &key, const QString &baseUrl, const QString &torrentsDir)
{
    // The prefix ends with a slash, so a base ending in "/torrents" does not match a key below
    // "/torrents-old". Case is ignored for the prefix, while the file name keeps its spelling.
    const QString prefix = joinUrl(baseUrl, QString());
    if (key.isEmpty() || !key.startsWith(prefix, Qt::CaseInsensitive))
        return QString();
    // Undoes the encoding of joinUrl(): "%40ace-1a2b3c4d.torrent" and "@ace-1a2b3c4d.torrent" lead
    // to the same file.
    const QString name = QUrl::fromPercentEncoding(key.mid(prefix.size()).toUtf8());
    // Tested after decoding, because "%2F" turns into a slash there. The key comes from the
    // document, and a name with a separator or a leading dot, such as "..", could point outside
    // the torrents folder.
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
        name.startsWith(QLatin1Char('.')))
        return QString();
    const QString path = torrentsDir + QLatin1Char('/') + name;
    return QFileInfo(path).isFile() ? path : QString();
}

// The first key the document gives each mod, by lower-cased name.
QHash<QString, QString> keysOf(const QJsonObject &document)
{
    QHash<QString, QString> keys;
    for (const QJsonValue &repository : document.value(QStringLiteral("repositories")).toArray()) {
        for (const QJsonValue &mod :
             repository.toObject().value(QStringLiteral("mods")).toArray()) {
            const QJsonObject entry = mod.toObject();
            const QString name = entry.value(QStringLiteral("name")).toString().toLower();
            // Names are lower-cased as in listedMods(), so the lookup by name in run() finds the
            // key whatever the spelling. Later entries of the same mod do not replace the first.
            if (!keys.contains(name))
                keys.insert(name, entry.value(QStringLiteral("key")).toString());
        }
    }
    return keys;
}

// Any count but 1 takes the second word: "1 file", but "0 files" and "2 files".
QString plural(qsizetype count, const char *one, const char *many)
{
    return QString::number(count) + QLatin1Char(' ') + QLatin1String(count == 1 ? one : many);
}

// The newest patch archive of a mod in the patches folder: the one a player
// with the previous version applies. Empty when there is none.
QString newestPatch(const QString &patchesDir, const QString &modName)
{
    if (patchesDir.isEmpty())
        return QString();
    const QStringList files = QDir(patchesDir).entryList(QDir::Files, QDir::Name);
    // A negative version means that no file in the folder is a patch of this mod.
    const int version = PatchNames::highestVersion(files, modName);
    if (version < 0)
        return QString();
    // The highest version is known, but not the file that carries it, so the names are parsed once
    // more. Should several files qualify, the first in name order is taken.
    for (const QString &file : files) {
        const PatchName name = PatchNames::parse(file);
        if (PatchNames::isPatchOf(name, modName) && name.version == version)
            return file;
    }
    return QString();
}

// What changes for the players, per mod: indented lines under its state line.
QStringList changeReport(const Published &item, const QString &patchesDir)
{
    QStringList lines;
    // In the other two states the file name, and with it the start of the info-hash, is the same
    // as before, so there is no change of content to list.
    if (item.state != Published::State::New)
        return lines;
    // No earlier bytes means there is nothing to compare with: the mod had no key, its key lies
    // outside the base URL, or the torrent it names is not in the folder. The whole mod then
    // counts as a download.
    if (item.previousTorrent.isEmpty()) {
        lines << QStringLiteral("  new: ") + plural(item.torrent.fileCount, "file", "files") +
                     QStringLiteral(", ") + plural(item.torrent.totalSize, "byte", "bytes") +
                     QStringLiteral(" for a player to download");
        return lines;
    }
    const TorrentCreator::Difference difference =
        TorrentCreator::difference(item.previousTorrent, item.torrent.torrent, item.folder);
    // An earlier torrent that cannot be parsed does not stop the publishing; the report merely
    // goes without a comparison.
    if (!difference.error.isEmpty()) {
        lines << QStringLiteral("  changed: the previous torrent ") +
                     QFileInfo(item.previousFile).fileName() + QStringLiteral(" does not parse (") +
                     difference.error + QStringLiteral("), so nothing is compared");
        return lines;
    }
    QString download = QStringLiteral("a player with the previous version downloads ") +
                       plural(difference.downloadBytes, "byte", "bytes");
    // A patch replaces the byte count of the plain download, since players then fetch the archive;
    // the size shown is that of the archive file.
    const QString patch = newestPatch(patchesDir, item.name);
    if (!patch.isEmpty())
        download = QStringLiteral("a player with the previous version downloads the patch ") +
                   patch + QStringLiteral(", ") +
                   plural(QFileInfo(patchesDir + QLatin1Char('/') + patch).size(), "byte", "bytes");
    lines << QStringLiteral("  changed from ") + QFileInfo(item.previousFile).fileName() +
                 QStringLiteral(": ") + plural(difference.added.size(), "file", "files") +
                 QStringLiteral(" added, ") + QString::number(difference.changed.size()) +
                 QStringLiteral(" changed, ") +
                 (difference.unsure.isEmpty() ? QString()
                                              : QString::number(difference.unsure.size()) +
                                                    QStringLiteral(" maybe changed, ")) +
                 QString::number(difference.removed.size()) + QStringLiteral(" removed; ") +
                 download;
    for (const QString &path : difference.added)
        lines << QStringLiteral("    added    ") + path + QStringLiteral(" (") +
                     plural(difference.sizes.value(path), "byte", "bytes") + QLatin1Char(')');
    for (const QString &path : difference.changed)
        lines << QStringLiteral("    changed  ") + path;
    // A piece can span the end of one file and the start of the next, so a different piece hash
    // alone does not tell which of the two changed. Such files are listed apart instead of being
    // counted as changed.
    for (const QString &path : difference.unsure)
        lines << QStringLiteral("    changed? ") + path +
                     QStringLiteral(" (shares a piece with a changed or removed file)");
    for (const QString &path : difference.removed)
        lines << QStringLiteral("    removed  ") + path;
    return lines;
}

// What an admin should look at before players do; each names its folder.
QStringList checks(const QString &modsDir, const QString &patchesDir,
                   const QHash<QString, Published> &mods)
{
    // Gathers findings without judging them: run() decides through --strict whether they stop the
    // publishing. An empty list means nothing was found.
    QStringList warnings;
    const QStringList folders =
        QDir(modsDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    QHash<QString, QStringList> byLowerName;
    for (const QString &folder : folders)
        byLowerName[folder.toLower()] << folder;
    for (const QString &folder : folders) {
        const QStringList &same = byLowerName.value(folder.toLower());
        // Each group is reported once, when the loop reaches its first folder. With "@ACE" and
        // "@ace" there is one warning naming both, not two.
        if (same.size() > 1 && same.first() == folder)
            warnings << QStringLiteral("The folders ") + same.join(QStringLiteral(", ")) +
                            QStringLiteral(" below ") + nativePath(modsDir) +
                            QStringLiteral(" differ only in letter case; players' folders "
                                           "are matched without it, so only one is used.");
        const QString path = modsDir + QLatin1Char('/') + folder;
        // The patches folder may live below the mods, published or not.
        if (!mods.contains(folder.toLower()) && QDir::cleanPath(path) != patchesDir &&
            folder != kPatchesFolder)
            warnings << QStringLiteral("The folder ") + nativePath(path) +
                            QStringLiteral(" is not listed in the repositories file and is not "
                                           "published.");
    }
    QStringList names = mods.keys();
    // QHash returns its keys in no fixed order; sorting keeps the warnings in the same order from
    // run to run.
    names.sort();
    for (const QString &key : qAsConst(names)) {
        const Published &item = mods.value(key);
        QString unreadable;
        const QStringList files = TorrentCreator::files(item.folder, &unreadable);
        // A folder that could not be read completely may also give no files, so it is not called
        // empty here.
        if (files.isEmpty() && unreadable.isEmpty())
            warnings << QStringLiteral("The mod folder ") + nativePath(item.folder) +
                            QStringLiteral(" holds no files.");
        // Lower-cased, so a signature is found even when its letter case differs from that of its
        // .pbo.
        QSet<QString> present;
        for (const QString &file : files)
            present.insert(file.toLower());
        for (const QString &file : files) {
            // Looks at .pbo files directly inside "addons": "Addons/main.pbo" has one slash and is
            // checked, "addons/sub/main.pbo" has two and is passed over.
            const QString lower = file.toLower();
            if (!lower.startsWith(QLatin1String("addons/")) ||
                !lower.endsWith(QLatin1String(".pbo")) || lower.count(QLatin1Char('/')) != 1)
                continue;
            bool signedPbo = false;
            for (const QString &other : qAsConst(present)) {
                // The signer's name stands between the two suffixes: "addons/main.pbo.team.bisign"
                // belongs to "addons/main.pbo". The added dot keeps a longer name such as
                // "addons/main.pbo2.team.bisign" from matching.
                if (other.startsWith(lower + QLatin1Char('.')) &&
                    other.endsWith(QLatin1String(".bisign"))) {
                    signedPbo = true;
                    break;
                }
            }
            if (!signedPbo)
                warnings << nativePath(item.folder + QLatin1Char('/') + file) +
                                QStringLiteral(" has no .bisign beside it: a server that checks "
                                               "signatures kicks the players who load it.");
        }
    }
    return warnings;
}

// The info-hashes the tracker is to serve, one a line, as opentracker reads
// its whitelist.
QByteArray whitelistBytes(const QList<const Published *> &all)
{
    // The lines follow the order of the list, mods as the repositories file has them and the
    // patches last. run() compares the bytes, so a mere reordering of mods also counts as a
    // changed whitelist.
    QByteArray bytes;
    QSet<QString> seen;
    for (const Published *item : all) {
        if (seen.contains(item->torrent.infoHash))
            continue;
        seen.insert(item->torrent.infoHash);
        bytes += item->torrent.infoHash.toLatin1() + '\n';
    }
    return bytes;
}

// The admin's own folders lie outside the delete guard's roots; the file is
// replaced whole or not at all.
bool writeAtomically(const QString &path, const QByteArray &bytes, QString *error)
{
    // The error text is set on failure and left alone on success, so a caller can pass its running
    // error variable.
    QString reason;
    if (FileUtils::replaceFile(bytes, path, &reason))
        return true;
    *error = QStringLiteral("Cannot write ") + nativePath(path) + QStringLiteral(": ") + reason;
    return false;
}

} // namespace

QString PublishJob::torrentFileName(const QString &name, const QString &infoHash)
{
    // "@ace" with an info-hash beginning "1A2B3C4D5E" gives "@ace-1a2b3c4d.torrent". Eight digits
    // tell versions of one mod apart while the name stays readable.
    return name + QLatin1Char('-') + infoHash.left(8).toLower() + QStringLiteral(".torrent");
}

// Returns 1 for unusable options, 2 when a file, folder, check, hash or write stops the run, and 0
// otherwise, a dry run included.
int PublishJob::run(const PublishOptions &options)
{
    QString error = inputError(options);
    if (!error.isEmpty()) {
        JobOutput::error(error);
        return 1;
    }

    const QString filePath = QFileInfo(options.repositoriesFile).absoluteFilePath();
    const QString signaturePath = filePath + QStringLiteral(".sig");
    // Cleaned, because checks() compares folder paths as text and fileName() is used on the
    // patches folder below; a trailing slash would upset both.
    const QString modsDir = QDir::cleanPath(QFileInfo(options.mods).absoluteFilePath());
    const QString torrentsDir = QDir::cleanPath(QFileInfo(options.torrents).absoluteFilePath());
    const QString patchesDir = options.patches.isEmpty()
                                   ? QString()
                                   : QDir::cleanPath(QFileInfo(options.patches).absoluteFilePath());
    const QString whitelistPath =
        options.whitelist.isEmpty() ? QString() : QFileInfo(options.whitelist).absoluteFilePath();
    QJsonObject document;
    // From here the checks form a chain: each one runs while error is empty, and the single exit
    // below prints what the first failing one left. Cheap checks thus all come before the hashing.
    error = readDocument(filePath, &document);
    if (error.isEmpty())
        error = folderError(QStringLiteral("mods"), options.mods.isEmpty() ? QString() : modsDir);
    if (error.isEmpty())
        error = folderError(QStringLiteral("torrents"),
                            options.torrents.isEmpty() ? QString() : torrentsDir);
    if (error.isEmpty() && !patchesDir.isEmpty()) {
        error = folderError(QStringLiteral("patches"), patchesDir);
        if (error.isEmpty() && QFileInfo(patchesDir).fileName() != kPatchesFolder)
            error = QStringLiteral("The patches folder must be named \"") + kPatchesFolder +
                    QStringLiteral("\" (the players' delta updates look for that folder), not ") +
                    nativePath(patchesDir) + QLatin1Char('.');
    }
    if (error.isEmpty() && !whitelistPath.isEmpty())
        error = JobInput::unwritableFile(whitelistPath);
    // The key is read before any hashing, and its secret never leaves this
    // function: only the public key is shown.
    QByteArray secretKey;
    // Stays empty without --sign-key; further down that is the sign that the document's own
    // "publicKey" entry is not to be looked at.
    QString publicKey;
    if (error.isEmpty() && !options.signKey.isEmpty()) {
        QString reason;
        // An empty result is the failure signal, with the cause in reason. It ends the run, so a
        // requested signature is not silently left out.
        secretKey = Signature::readSecretKeyFile(options.signKey, &reason);
        if (secretKey.isEmpty())
            error = QStringLiteral("Cannot sign with ") + nativePath(options.signKey) +
                    QStringLiteral(": ") + reason + QLatin1Char('.');
        else
            publicKey = Signature::publicKeyText(Signature::publicKeyOf(secretKey));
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
    // Collected instead of stopping at the first, so one run names all the folders that are not
    // there.
    QStringList missing;
    for (const QString &name : qAsConst(names)) {
        Published item;
        item.name = name;
        item.folder = Platform::modFolder(modsDir, name);
        if (!QFileInfo(item.folder).isDir())
            missing << name;
        // Entered for missing folders too, which does no harm because the run ends below before
        // the entry is used.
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

    // Runs before the hashing, so --strict refuses quickly. The findings go to standard error in
    // both modes; the option changes the prefix and whether the run goes on.
    const QStringList warnings = checks(modsDir, patchesDir, mods);
    for (const QString &warning : warnings)
        JobOutput::error(
            (options.strict ? QStringLiteral("Error: ") : QStringLiteral("Warning: ")) + warning);
    if (options.strict && !warnings.isEmpty()) {
        JobOutput::error(QStringLiteral("Nothing written: with --strict the checks above are "
                                        "errors."));
        return 2;
    }

    // Taken from the document as it was read. These keys lead to the previous torrents, and the
    // report compares them with the new URLs to tell whether a key changed.
    const QHash<QString, QString> oldKeys = keysOf(document);
    for (const QString &name : qAsConst(names)) {
        // A reference into the hash, so what makeTorrent() fills in is still there for the
        // document, the writes and the report.
        Published &item = mods[name.toLower()];
        if (!makeTorrent(item, options, torrentsDir)) {
            JobOutput::error(item.torrent.error + QStringLiteral(" Nothing written."));
            return 2;
        }
        // The previous file can be the very one this run rewrites, when trackers changed but
        // content did not. Its bytes are therefore kept in memory before any write.
        item.previousFile =
            previousTorrentFile(oldKeys.value(name.toLower()), options.baseUrl, torrentsDir);
        if (!item.previousFile.isEmpty())
            item.previousTorrent = fileBytes(item.previousFile);
    }
    // Remains empty without a patches folder; patchesDir is tested before each use.
    Published patches;
    if (!patchesDir.isEmpty()) {
        patches.name = kPatchesFolder;
        patches.folder = patchesDir;
        if (!makeTorrent(patches, options, torrentsDir)) {
            JobOutput::error(patches.torrent.error + QStringLiteral(" Nothing written."));
            return 2;
        }
        patches.previousFile =
            previousTorrentFile(document.value(QStringLiteral("deltaUpdates")).toString(),
                                options.baseUrl, torrentsDir);
        if (!patches.previousFile.isEmpty())
            patches.previousTorrent = fileBytes(patches.previousFile);
    }

    // Works on a copy; document itself stays as read, because the comparison and the report below
    // still need the old values.
    QJsonObject updated =
        updatedDocument(document, mods, patchesDir.isEmpty() ? nullptr : &patches);
    // A file that names a key other than the signing one is a change of keys:
    // signed with the old key, it moves the players who hold that key to the
    // new one.
    QString keyNote;
    // Three cases: a file that names no key gets the signing key, one that names the same key
    // stays as it is, and one that names another key keeps it and a note is printed at the end.
    if (!publicKey.isEmpty()) {
        const QString named = document.value(QStringLiteral("publicKey")).toString();
        if (named.isEmpty())
            updated.insert(QStringLiteral("publicKey"), publicKey);
        else if (named != publicKey)
            keyNote = QStringLiteral("The file names the public key ") + named +
                      QStringLiteral(", not the signing key's ") + publicKey +
                      QStringLiteral(": players who hold the signing key move to the named one.");
    }
    // Compares the parsed values, not the text, so indentation or key order in the file does not
    // count as a change.
    const bool documentChanged = updated != document;
    // An unchanged document keeps its bytes from disk. Serializing it again could alter the
    // layout, and the signature would then not fit the file that stays in place.
    const QByteArray finalBytes = documentChanged
                                      ? QJsonDocument(updated).toJson(QJsonDocument::Indented)
                                      : fileBytes(filePath);
    // The signature covers the exact bytes players fetch.
    const QByteArray signature =
        secretKey.isEmpty() ? QByteArray() : Signature::sign(finalBytes, secretKey);
    // Independent of documentChanged: the signature is also written when the document stays the
    // same but the .sig file is absent or was made with another key.
    const bool signatureChanged = !signature.isEmpty() && (!QFileInfo::exists(signaturePath) ||
                                                           fileBytes(signaturePath) != signature);

    // Holds pointers into mods, so no entry may be added to that hash from here on. Each name
    // already has its entry, which means the lookups with [] below insert nothing.
    QList<const Published *> all;
    for (const QString &name : qAsConst(names))
        all << &mods[name.toLower()];
    if (!patchesDir.isEmpty())
        all << &patches;
    const QByteArray whitelist = whitelistBytes(all);
    const bool whitelistChanged =
        !whitelistPath.isEmpty() &&
        (!QFileInfo::exists(whitelistPath) || fileBytes(whitelistPath) != whitelist);

    // The new torrent files first, then the tracker's list, then the
    // repositories file that names them and its signature; a failure takes
    // back what this run wrote, and the repositories file is then left as it
    // was. A dry run writes nothing.
    QStringList written;
    // Two records for undoing: written lists files that did not exist before and are to be
    // deleted, replaced keeps the former bytes of files that did.
    QHash<QString, QByteArray> replaced;
    auto takeBack = [&] {
        for (const QString &path : qAsConst(written))
            QFile::remove(path);
        QString ignored;
        for (auto it = replaced.cbegin(); it != replaced.cend(); ++it)
            writeAtomically(it.key(), it.value(), &ignored);
    };
    auto write = [&](const QString &path, const QByteArray &bytes) {
        const bool existed = QFileInfo::exists(path);
        // Must be read before the write, which puts the new content in its place.
        const QByteArray before = existed ? fileBytes(path) : QByteArray();
        if (!writeAtomically(path, bytes, &error)) {
            // The file that just failed is in neither record, since it is entered after a
            // successful write; what is undone is the work of the earlier calls.
            takeBack();
            JobOutput::error(error + QStringLiteral(" Nothing was changed."));
            return false;
        }
        if (existed)
            replaced.insert(path, before);
        else
            written << path;
        // On false the message has been printed and the undoing has run, so the callers below
        // simply return 2.
        return true;
    };
    if (!options.dryRun) {
        for (const Published *item : qAsConst(all)) {
            // The state was set by comparing bytes, so an unchanged torrent is not written and
            // does not enter the undo records either.
            if (item->state != Published::State::Unchanged &&
                !write(torrentsDir + QLatin1Char('/') + item->fileName, item->torrent.torrent))
                return 2;
        }
        if (whitelistChanged && !write(whitelistPath, whitelist))
            return 2;
        if (documentChanged && !write(filePath, finalBytes))
            return 2;
        if (signatureChanged && !write(signaturePath, signature))
            return 2;
    }

    // The report draws on the records in memory and not on the new files, so a dry run shows the
    // same mod lines as a real one.
    for (const QString &name : qAsConst(names)) {
        const Published &item = mods[name.toLower()];
        JobOutput::line(stateLine(item, oldKeys.value(name.toLower()) != item.url));
        for (const QString &line : changeReport(item, patchesDir))
            JobOutput::line(line);
    }
    // The patches folder gets a state line but no list of changed files.
    if (!patchesDir.isEmpty())
        JobOutput::line(stateLine(
            patches, document.value(QStringLiteral("deltaUpdates")).toString() != patches.url));

    // Players may still be fetching the torrents an earlier run published:
    // they stay, and are listed.
    QSet<QString> used;
    for (const Published *item : qAsConst(all))
        used.insert(item->fileName);
    const QStringList present =
        QDir(torrentsDir).entryList({QStringLiteral("*.torrent")}, QDir::Files, QDir::Name);
    for (const QString &file : present) {
        // Lists any .torrent in the folder that this run did not name, whether an earlier run or
        // somebody else put it there.
        if (!used.contains(file))
            JobOutput::line(QStringLiteral("no longer used (left in place): ") + file);
    }
    if (!keyNote.isEmpty())
        JobOutput::line(keyNote);
    // Appended to the lines that say "updated", so a dry run does not claim a write; lines that
    // say "unchanged" are true either way.
    const QString would = options.dryRun ? QStringLiteral(" (dry run: not written)") : QString();
    if (!whitelistPath.isEmpty())
        JobOutput::line((whitelistChanged ? QStringLiteral("Tracker whitelist updated: ")
                                          : QStringLiteral("Tracker whitelist unchanged: ")) +
                        nativePath(whitelistPath) + (whitelistChanged ? would : QString()));
    JobOutput::line((documentChanged ? QStringLiteral("Repositories file updated: ")
                                     : QStringLiteral("Repositories file unchanged: ")) +
                    nativePath(filePath) + (documentChanged ? would : QString()));
    // The public key is shown even when the signature is unchanged, so the admin can see which key
    // players need.
    if (!signature.isEmpty())
        JobOutput::line((signatureChanged ? QStringLiteral("Signature updated: ")
                                          : QStringLiteral("Signature unchanged: ")) +
                        nativePath(signaturePath) + (signatureChanged ? would : QString()) +
                        QStringLiteral("  public key ") + publicKey);
    // Returns before the log entry below, so the log records real publishing runs and no dry ones.
    if (options.dryRun) {
        JobOutput::line(QStringLiteral("Dry run: nothing was written."));
        return 0;
    }
    LOG << "Published " << names.size() << " mods from " << modsDir << " to " << torrentsDir;
    return 0;
}
