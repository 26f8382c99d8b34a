// The repositories file comes from the community's web server: any bytes must
// parse to a document or to nothing, and every mod name must be judged.

#include <cstddef>
#include <cstdint>

#include <QByteArray>
#include <QVariant>

#include "model/jsonreader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const QVariantMap document = JsonReader::parse(bytes);
    for (const QVariant &repository : document.value(QStringLiteral("repositories")).toList()) {
        const QVariantMap map = repository.toMap();
        map.value(QStringLiteral("serverPort")).toUInt();
        for (const QVariant &mod : map.value(QStringLiteral("mods")).toList()) {
            const QVariantMap modMap = mod.toMap();
            JsonReader::usableModName(modMap.value(QStringLiteral("name")).toString().toLower());
            modMap.value(QStringLiteral("fileSize")).toLongLong();
        }
    }
    return 0;
}
