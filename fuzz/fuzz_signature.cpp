// The texts a signature travels in come from outside: a key file the admin
// names, a public key in a fetched repositories file, a signature file
// fetched beside it. None may crash the parsers, and no text but a real
// signature may verify. The input is a public key's text on the first line,
// a signature's text on the second, then the signed bytes; it is also read
// whole as a key file.

#include <cstddef>
#include <cstdint>

#include <QByteArray>
#include <QString>

#include "common/signature.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    QString error;
    const QByteArray secret = Signature::parseSecretKeyFile(input, &error);
    if (!secret.isEmpty() && secret.size() != 64)
        __builtin_trap();
    if (secret.isEmpty() && error.isEmpty())
        __builtin_trap();

    const int first = input.indexOf('\n');
    const int second = first < 0 ? -1 : input.indexOf('\n', first + 1);
    if (second < 0)
        return 0;
    const QByteArray key = Signature::parsePublicKey(QString::fromLatin1(input.left(first)));
    if (!key.isEmpty() && key.size() != 32)
        __builtin_trap();
    const QByteArray signature = input.mid(first + 1, second - first - 1);
    const QByteArray message = input.mid(second + 1);
    QString reason;
    const bool valid = Signature::verify(message, signature, key, &reason);
    if (!valid && reason.isEmpty())
        __builtin_trap();
    // Nothing verifies without a key.
    if (valid && key.isEmpty())
        __builtin_trap();
    return 0;
}
