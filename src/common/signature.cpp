/*
 * Makes and checks Ed25519 signatures with libsodium and converts keys and signatures between raw
 * bytes and base64 text. Text coming in passes through one strict decoder that also checks the
 * length, so a damaged key or signature becomes an empty array. Functions that make keys or
 * signatures, or check them, first call available(), which sets the library up once per process.
 * Failure is an empty result or false, with the reason in the caller's string where the function
 * takes one.
 */
#include "common/signature.h"

#include <sodium.h>

#include <QDir>
#include <QFile>

#ifdef Q_OS_WIN
#include <QSaveFile>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// The first line of a key file, which tells it from any other file.
const QByteArray kSecretKeyHeader = QByteArrayLiteral("quorvel-ed25519-secret-key");

// Empty is the one failure value, which is unambiguous because the sizes asked for are 32 and 64,
// never 0.
QByteArray decodeBase64(const QByteArray &text, int size)
{
    // Strict decoding rejects a line break, so the newline that ends a signature or key line has
    // to be trimmed first.
    const auto decoded =
        QByteArray::fromBase64Encoding(text.trimmed(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != size)
        return QByteArray();
    return decoded.decoded;
}

} // namespace

namespace Signature {

bool available()
{
    // sodium_init() gives 0 the first time, 1 when already set up and -1 on failure. The static
    // runs it once, even with several threads calling.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

KeyPair generate()
{
    KeyPair pair;
    if (!available())
        return pair;
    // libsodium writes through raw pointers and cannot grow the arrays, so they need their full
    // size beforehand.
    pair.publicKey.resize(crypto_sign_PUBLICKEYBYTES);
    pair.secretKey.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(reinterpret_cast<unsigned char *>(pair.publicKey.data()),
                        reinterpret_cast<unsigned char *>(pair.secretKey.data()));
    return pair;
}

QString publicKeyText(const QByteArray &publicKey)
{
    return QString::fromLatin1(publicKey.toBase64());
}

QByteArray parsePublicKey(const QString &text)
{
    return decodeBase64(text.toLatin1(), crypto_sign_PUBLICKEYBYTES);
}

QByteArray secretKeyFileBytes(const QByteArray &secretKey)
{
    return kSecretKeyHeader + '\n' + secretKey.toBase64() + '\n';
}

QByteArray parseSecretKeyFile(const QByteArray &bytes, QString *error)
{
    const QList<QByteArray> lines = bytes.split('\n');
    // An intact file splits into three parts, the last one empty. Trimming lets a header with a
    // Windows line end match too.
    if (lines.size() < 2 || lines.at(0).trimmed() != kSecretKeyHeader) {
        *error = QStringLiteral("not a Quorvel key file (made with --make-key)");
        return QByteArray();
    }
    const QByteArray key = decodeBase64(lines.at(1), crypto_sign_SECRETKEYBYTES);
    if (key.isEmpty())
        *error = QStringLiteral("the key in it is damaged");
    return key;
}

QByteArray publicKeyOf(const QByteArray &secretKey)
{
    if (!available() || secretKey.size() != int(crypto_sign_SECRETKEYBYTES))
        return QByteArray();
    QByteArray publicKey(crypto_sign_PUBLICKEYBYTES, '\0');
    // A libsodium secret key is the 32-byte seed followed by the public key, so this copies the
    // second half and does not recompute it from the seed.
    crypto_sign_ed25519_sk_to_pk(reinterpret_cast<unsigned char *>(publicKey.data()),
                                 reinterpret_cast<const unsigned char *>(secretKey.constData()));
    return publicKey;
}

bool writeSecretKeyFile(const QString &path, const QByteArray &secretKey, QString *error)
{
    QByteArray bytes = secretKeyFileBytes(secretKey);
    bool written = false;
#ifdef Q_OS_WIN
    // A new file below the user's own folders inherits their access list.
    if (QFile::exists(path)) {
        *error = QStringLiteral("it exists already");
    } else {
        QSaveFile file(path);
        // QSaveFile writes to a temporary file and gives it the final name in commit(), so a
        // failed earlier step leaves nothing at path.
        written = file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() &&
                  file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner) &&
                  file.commit();
        if (!written)
            *error = file.errorString();
    }
#else
    // Created with owner-only permissions, never widened afterwards, and never
    // over an existing file (which may be another key).
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
    } else {
        written = ::write(fd, bytes.constData(), size_t(bytes.size())) == bytes.size() &&
                  ::fsync(fd) == 0;
        if (!written)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        // The descriptor is closed in either case, but a close error is reported only if no
        // earlier error would be overwritten.
        if (::close(fd) != 0 && written) {
            *error = QString::fromLocal8Bit(std::strerror(errno));
            written = false;
        }
        // A partial file left here would make O_EXCL refuse the next attempt. This branch runs
        // only when this call created the file.
        if (!written)
            QFile::remove(path);
    }
#endif
    // Wipes the local text copy only; the caller still holds secretKey.
    sodium_memzero(bytes.data(), size_t(bytes.size()));
    return written;
}

QByteArray readSecretKeyFile(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = file.errorString();
        return QByteArray();
    }
    // A key file has 116 bytes (26 header, 88 base64, two newlines), so the limit leaves ample
    // room while bounding the read of a wrong file.
    QByteArray bytes = file.read(4096);
    const QByteArray key = parseSecretKeyFile(bytes, error);
    sodium_memzero(bytes.data(), size_t(bytes.size()));
    return key;
}

QByteArray sign(const QByteArray &message, const QByteArray &secretKey)
{
    if (!available() || secretKey.size() != int(crypto_sign_SECRETKEYBYTES))
        return QByteArray();
    QByteArray signature(crypto_sign_BYTES, '\0');
    // The length output is not needed, as a detached signature has a fixed size.
    crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char *>(message.constData()),
                         static_cast<unsigned long long>(message.size()),
                         reinterpret_cast<const unsigned char *>(secretKey.constData()));
    return signature.toBase64() + '\n';
}

bool verify(const QByteArray &message, const QByteArray &signatureText, const QByteArray &publicKey,
            QString *reason)
{
    if (!available()) {
        *reason = QStringLiteral("the signature library could not be set up");
        return false;
    }
    // The library call below reads fixed lengths from bare pointers, so key and signature sizes
    // must be checked before it.
    if (publicKey.size() != int(crypto_sign_PUBLICKEYBYTES)) {
        *reason = QStringLiteral("the public key held is not a key");
        return false;
    }
    if (signatureText.isEmpty()) {
        *reason = QStringLiteral("there is no signature");
        return false;
    }
    const QByteArray signature = decodeBase64(signatureText, crypto_sign_BYTES);
    if (signature.isEmpty()) {
        *reason = QStringLiteral("the signature is not a signature");
        return false;
    }
    if (crypto_sign_verify_detached(
            reinterpret_cast<const unsigned char *>(signature.constData()),
            reinterpret_cast<const unsigned char *>(message.constData()),
            static_cast<unsigned long long>(message.size()),
            reinterpret_cast<const unsigned char *>(publicKey.constData())) != 0) {
        *reason = QStringLiteral("the signature does not match the file and the key held");
        return false;
    }
    return true;
}

} // namespace Signature
