/*
 * Checks job input and words the error; no job state is kept here.
 */
#include "app/jobinput.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QUrl>

namespace {

// "http, https or udp"
QString schemeList(const QStringList &schemes)
{
    // One scheme stands alone, and an empty list gives an empty text; last() below needs an entry.
    if (schemes.size() < 2)
        return schemes.join(QString());
    return schemes.mid(0, schemes.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" or ") +
           schemes.last();
}

} // namespace

namespace JobInput {

// Reports the first bad URL only. An empty list passes, so a caller that needs a URL must check
// for that itself. The schemes have to be lower case.
QString badUrls(const QString &option, const QStringList &urls, const QStringList &schemes)
{
    for (const QString &text : urls) {
        const QUrl url(text, QUrl::StrictMode);
        if (!url.isValid() || url.host().isEmpty() || !schemes.contains(url.scheme().toLower()))
            return QStringLiteral("--") + option + QStringLiteral(" \"") + text +
                   QStringLiteral("\" is not an ") + schemeList(schemes) + QStringLiteral(" URL.");
    }
    return QString();
}

QString unwritableFile(const QString &path)
{
    const QFileInfo info(path);
    if (info.isDir())
        return QDir::toNativeSeparators(path) + QStringLiteral(" is a folder, not a file.");
    if (!info.absoluteDir().exists())
        return QStringLiteral("The folder ") + QDir::toNativeSeparators(info.absolutePath()) +
               QStringLiteral(" does not exist.");
    // QSaveFile writes beside the file and renames: the same as the real
    // write will need. Nothing is committed.
    QSaveFile probe(info.absoluteFilePath());
    // Opening makes only the temporary file, so an existing target keeps its content.
    if (!probe.open(QIODevice::WriteOnly))
        return QStringLiteral("Cannot write ") + QDir::toNativeSeparators(info.absoluteFilePath()) +
               QStringLiteral(": ") + probe.errorString();
    // Cancelling first makes commit() drop the temporary file instead of renaming it over the
    // target.
    probe.cancelWriting();
    probe.commit();
    return QString();
}

QString notAFolder(const QString &what, const QString &path)
{
    const QFileInfo info(path);
    if (info.isDir())
        return QString();
    return what + QLatin1Char(' ') + QDir::toNativeSeparators(path) +
           (info.exists() ? QStringLiteral(" is a file, not a folder.")
                          : QStringLiteral(" does not exist."));
}

QString pieceSize(const QString &text, int *bytes)
{
    bool ok = false;
    const qint64 kib = text.toLongLong(&ok);
    // A power of two shares no bit with the number below it: 64 & 63 is 0, but 24 & 23 is 16. Zero
    // would pass that test, so the range is needed too; it also keeps the result, at most 16777216
    // bytes, within an int.
    if (!ok || kib < 16 || kib > 16384 || (kib & (kib - 1)) != 0)
        return QStringLiteral("--piece-size needs a power of two from 16 to 16384 (KiB), not \"") +
               text + QStringLiteral("\".");
    *bytes = static_cast<int>(kib * 1024);
    return QString();
}

} // namespace JobInput
