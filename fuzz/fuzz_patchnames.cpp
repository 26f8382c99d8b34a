// The patches torrent's file names decide which archives are applied to a
// mod: any list of names must give a well-formed chain or none.

#include <cstddef>
#include <cstdint>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "delta/deltapatcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), int(size));
    const QStringList files = text.split(QLatin1Char('\n'));
    // A folder that does not exist hashes to 0000.
    const QStringList chain =
        DeltaPatcher::filterPatches(QStringLiteral("/nonexistent/@mod"), files);
    for (const QString &archive : chain) {
        if (!files.contains(archive))
            __builtin_trap();
    }
    return 0;
}
