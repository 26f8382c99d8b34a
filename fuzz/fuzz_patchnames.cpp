// The patches torrent's file names decide which archives are applied to a
// mod: any list of names must give a well-formed chain or none. The input is
// the mod's name on the first line, its folder's hash on the second, then
// one file name a line.

#include <cstddef>
#include <cstdint>

#include <QString>
#include <QStringList>

#include "delta/patchnames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    QStringList files = text.split(QLatin1Char('\n'));
    if (files.size() < 2)
        return 0;
    const QString modName = files.takeFirst();
    const QString hash = files.takeFirst();

    const PatchNames::Chain chain = PatchNames::chain(files, modName, hash);
    if (chain.badVersionCount >= 0 && !chain.archives.isEmpty())
        __builtin_trap();
    // Every entry is an archive of this mod from the list, the first one
    // starts at the folder's state, and the versions follow one another up to
    // the newest.
    int version = -1;
    for (const QString &archive : chain.archives) {
        const PatchName name = PatchNames::parse(archive);
        if (!files.contains(archive) || !PatchNames::isPatchOf(name, modName))
            __builtin_trap();
        if (version < 0 ? name.hash != hash : name.version != version + 1)
            __builtin_trap();
        version = name.version;
    }
    if (!chain.archives.isEmpty() && version != PatchNames::highestVersion(files, modName))
        __builtin_trap();
    return 0;
}
