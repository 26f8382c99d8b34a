#pragma once

// Checks of what a command-line job is given, each returning the message to
// show, empty when the input is fine.

#include <QString>
#include <QStringList>

namespace JobInput {

// Every URL must parse and use one of the schemes (and name a host).
QString badUrls(const QString &option, const QStringList &urls, const QStringList &schemes);

inline const QStringList &trackerSchemes()
{
    static const QStringList schemes{QStringLiteral("http"), QStringLiteral("https"),
                                     QStringLiteral("udp")};
    return schemes;
}

inline const QStringList &webSchemes()
{
    static const QStringList schemes{QStringLiteral("http"), QStringLiteral("https")};
    return schemes;
}

// Whether a file can be written there: its folder exists and takes a new
// file (tried, since permission bits say little to root or on a read-only
// mount).
QString unwritableFile(const QString &path);

// The message for a folder option that does not name a folder: missing, or
// a file.
QString notAFolder(const QString &what, const QString &path);

// --piece-size in KiB: a power of two from 16 to 16384, set in bytes.
QString pieceSize(const QString &text, int *bytes);

} // namespace JobInput
