/*
 * Splits archive names into mod, version and hash, and builds and orders them again. Everything
 * rests on parse(): a name it cannot read comes back with valid false, which isPatchOf() turns
 * down, so the scans skip foreign files without a check of their own. chain() first finds the
 * starting hash, then goes on by version number alone.
 */
#include "delta/patchnames.h"

#include <algorithm>

#include <QDir>
#include <QRegularExpression>

PatchName PatchNames::parse(const QString &entry)
{
    PatchName name;
    const QString fileName = entry.mid(entry.lastIndexOf(QLatin1Char('/')) + 1);
    const QStringList fields = fileName.split(QLatin1Char('.'));
    if (fields.size() != 4 || fields.at(3) != QLatin1String("7z") || fields.at(0).isEmpty())
        return name;
    // Nine digits at most keep the number below the limit of a 32-bit int, so toInt() cannot
    // overflow.
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,9}$"));
    if (!digits.match(fields.at(1)).hasMatch() || fields.at(2).size() != 4)
        return name;
    name.valid = true;
    name.mod = fields.at(0);
    name.version = fields.at(1).toInt();
    name.hash = fields.at(2);
    return name;
}

bool PatchNames::isPatchOf(const PatchName &name, const QString &modName)
{
    return name.valid && name.mod == modName;
}

int PatchNames::highestVersion(const QStringList &files, const QString &modName)
{
    int highest = -1;
    for (const QString &file : files) {
        const PatchName name = parse(file);
        if (isPatchOf(name, modName))
            highest = std::max(highest, name.version);
    }
    return highest;
}

QString PatchNames::archiveName(const QString &modName, int version, const QString &hash)
{
    return modName + QLatin1Char('.') + QString::number(version) + QLatin1Char('.') + hash +
           QStringLiteral(".7z");
}

QString PatchNames::modNameOf(const QString &modPath)
{
    // Cleaning drops a trailing slash, so "/mods/@ace/" gives "@ace"; without any slash,
    // lastIndexOf is -1 and the whole text is kept.
    const QString cleaned = QDir::cleanPath(modPath);
    return cleaned.mid(cleaned.lastIndexOf(QLatin1Char('/')) + 1);
}

PatchNames::Chain PatchNames::chain(const QStringList &files, const QString &modName,
                                    const QString &hash)
{
    Chain result;
    const int highest = highestVersion(files, modName);
    int startVersion = -1;
    for (const QString &file : files) {
        const PatchName name = parse(file);
        if (isPatchOf(name, modName) && name.hash == hash) {
            result.archives.append(file);
            startVersion = name.version;
            break;
        }
    }
    if (result.archives.isEmpty())
        return result;

    for (int version = startVersion + 1; version <= highest; ++version) {
        QStringList suitable;
        for (const QString &file : files) {
            const PatchName name = parse(file);
            if (isPatchOf(name, modName) && name.version == version)
                suitable.append(file);
        }
        // Each later version needs exactly one archive. Starting at 1 with two archives of version
        // 2, the chain is emptied and badVersionCount is 2; a missing version gives 0, and an
        // unknown starting hash leaves it at -1.
        if (suitable.size() != 1) {
            result.archives.clear();
            result.badVersionCount = static_cast<int>(suitable.size());
            return result;
        }
        result.archives.append(suitable.first());
    }
    return result;
}
