#pragma once

// Ed25519 detached signatures over exact bytes (libsodium), and the texts
// they travel in: a public key and a signature are base64 text, a secret key
// lives in a key file readable by its owner only and is never shown or
// logged.
//
//   const Signature::KeyPair pair = Signature::generate();
//   Signature::writeSecretKeyFile(path, pair.secretKey, &error);
//   const QByteArray sig = Signature::sign(bytes, pair.secretKey); // file text
//   Signature::verify(bytes, sig, pair.publicKey, &reason);

#include <QByteArray>
#include <QString>

namespace Signature {

struct KeyPair
{
    QByteArray publicKey; // 32 bytes
    QByteArray secretKey; // 64 bytes
};

// Whether the library could be set up; every other call needs it.
bool available();

KeyPair generate();

// The public key as text (base64), and back; an empty result when the text
// is not a key.
QString publicKeyText(const QByteArray &publicKey);
QByteArray parsePublicKey(const QString &text);

// The key file's bytes, and the secret key in them (empty, with the reason,
// when they hold none).
QByteArray secretKeyFileBytes(const QByteArray &secretKey);
QByteArray parseSecretKeyFile(const QByteArray &bytes, QString *error);
QByteArray publicKeyOf(const QByteArray &secretKey);

// Creates a key file that did not exist, readable and writable by its owner
// only from the start.
bool writeSecretKeyFile(const QString &path, const QByteArray &secretKey, QString *error);
// Reads a key file and gives its secret key; empty with the reason when it
// cannot.
QByteArray readSecretKeyFile(const QString &path, QString *error);

// The signature of the bytes as the text of a signature file.
QByteArray sign(const QByteArray &message, const QByteArray &secretKey);
// Whether the signature file's text is a valid signature of the bytes by the
// key; reason says why not.
bool verify(const QByteArray &message, const QByteArray &signatureText, const QByteArray &publicKey,
            QString *reason);

} // namespace Signature
