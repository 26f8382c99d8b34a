#pragma once

// The names of patch archives and the chains they form, as pure functions of
// the names: nothing here reads the disk, logs or runs a tool, so the file
// builds alone (the patch-name fuzzer links only this).
//
// An archive is named <mod>.<version>.<hash>.7z: the mod's folder name as on
// disk, a decimal version (0 for the first patch, one more for each next
// one) and the four-character deltaHash of the folder state it starts from.
// A name may stand behind a folder part (the torrent's file list carries its
// root folder in front), which holds no dot.

#include <QString>
#include <QStringList>

struct PatchName
{
    bool valid = false;
    QString mod;
    int version = -1;
    QString hash;
};

class PatchNames
{
public:
    static PatchName parse(const QString &entry);
    // Whether the entry is an archive of the mod: the name field is the mod
    // name itself, so "@ace" does not take the archives of "@ace_compat".
    static bool isPatchOf(const PatchName &name, const QString &modName);
    // The highest version among the mod's archives; -1 when it has none.
    static int highestVersion(const QStringList &files, const QString &modName);
    static QString archiveName(const QString &modName, int version, const QString &hash);
    // The last component of a folder path, also when it ends with a separator.
    static QString modNameOf(const QString &modPath);

    struct Chain
    {
        // First the archive for the folder's state, then one per later
        // version, ascending; empty when there is no usable chain.
        QStringList archives;
        // When a later version has none or several archives: how many.
        int badVersionCount = -1;
    };
    // The chain of the mod's archives among files that starts at the folder
    // state with the given hash and ends at the newest version.
    static Chain chain(const QStringList &files, const QString &modName, const QString &hash);
};
