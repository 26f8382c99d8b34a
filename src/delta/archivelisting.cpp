#include "delta/archivelisting.h"

#include <QHash>
#include <QList>
#include <QRegularExpression>
#include <QStringList>

namespace {

const QString kExtractFolder = QStringLiteral("delta_patch");

using Entry = QHash<QString, QString>;

// The entries follow the line of dashes, one block of "Key = value" lines
// each, separated by empty lines.
QList<Entry> entriesOf(const QString &listing)
{
    QList<Entry> entries;
    Entry entry;
    bool inEntries = false;
    for (QString line : listing.split(QLatin1Char('\n'))) {
        line.remove(QLatin1Char('\r'));
        if (!inEntries) {
            inEntries = line.startsWith(QLatin1String("----------"));
            continue;
        }
        if (line.isEmpty()) {
            if (!entry.isEmpty())
                entries.append(entry);
            entry.clear();
            continue;
        }
        const int separator = line.indexOf(QLatin1String(" = "));
        if (separator > 0)
            entry.insert(line.left(separator), line.mid(separator + 3));
        else if (line.endsWith(QLatin1String(" =")))
            entry.insert(line.left(line.size() - 2), QString());
    }
    if (!entry.isEmpty())
        entries.append(entry);
    return entries;
}

QString unsafeReason(const Entry &entry)
{
    const QString path = entry.value(QStringLiteral("Path"));
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    if (path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1Char('\\')) ||
        drive.match(path).hasMatch())
        return QStringLiteral("absolute path");
    static const QRegularExpression separators(QStringLiteral("[/\\\\]"));
    const QStringList components = path.split(separators);
    if (components.contains(QStringLiteral("..")))
        return QStringLiteral("parent folder component");
    // Anything beside the working folder would land among the archives of
    // the patches folder and could replace one that is then seeded corrupt.
    if (components.constFirst() != kExtractFolder)
        return QStringLiteral("outside ") + kExtractFolder;
    for (const char *field : {"Symbolic Link", "Hard Link", "Link"}) {
        if (!entry.value(QLatin1String(field)).isEmpty())
            return QStringLiteral("link");
    }
    // Unix mode as 7-Zip prints it after the Windows attributes: "A lrwxrwxrwx".
    const QStringList attributes =
        entry.value(QStringLiteral("Attributes")).split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString &attribute : attributes) {
        if (attribute.size() == 10 && attribute.startsWith(QLatin1Char('l')))
            return QStringLiteral("symbolic link");
    }
    // 7-Zip would ask for a password on the console and never return.
    if (entry.value(QStringLiteral("Encrypted")) == QLatin1String("+"))
        return QStringLiteral("encrypted");
    return QString();
}

bool isFolderEntry(const Entry &entry)
{
    if (entry.value(QStringLiteral("Folder")) == QLatin1String("+"))
        return true;
    return entry.value(QStringLiteral("Attributes")).startsWith(QLatin1Char('D'));
}

} // namespace

ArchiveListing::ArchiveListing(const QString &listing)
{
    for (const Entry &entry : entriesOf(listing)) {
        const QString reason = unsafeReason(entry);
        if (!reason.isEmpty()) {
            safe_ = false;
            refusedEntry_ = entry.value(QStringLiteral("Path"));
            refusal_ = reason;
            contentSize_ = 0;
            return;
        }
        if (!isFolderEntry(entry))
            contentSize_ += entry.value(QStringLiteral("Size")).toLongLong();
    }
}
