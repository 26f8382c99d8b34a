#include "app/logrotation.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include "common/fileutils.h"
#include "delta/console.h"

namespace {

const QString kLogFileName = QStringLiteral("quorvel.log");
// Archives of earlier runs, e.g. "quorvel.log_2018.10.05.14.22.01.7z". The
// dots match any character and the match may lie anywhere in the name.
const QString kArchivePattern = QStringLiteral("quorvel.log.*7z");
const QString kTimeStampFormat = QStringLiteral("yyyy.MM.dd.hh.mm.ss");
constexpr int kArchivesKept = 2;

// A name in folder; names in the working directory stay relative, as the
// archiver's command line shows them.
QString inFolder(const QString &folder, const QString &name)
{
    return folder == QLatin1String(".") ? name : folder + QLatin1Char('/') + name;
}

} // namespace

bool rotateLog(Console *console, const QString &folder)
{
    const QString log = inFolder(folder, kLogFileName);
    if (!QFileInfo::exists(log))
        return true;

    const QRegularExpression pattern(kArchivePattern);
    QStringList archives;
    const QDir dir(folder);
    const QFileInfoList entries = dir.entryInfoList(QDir::Files, QDir::Unsorted);
    for (const QFileInfo &entry : entries)
        if (pattern.match(entry.fileName()).hasMatch())
            archives.append(entry.fileName());

    // The time stamp in the names makes name order the order of age, so the
    // newest archives are the last ones.
    archives.sort(Qt::CaseSensitive);
    for (int i = 0; i < archives.size() - kArchivesKept; ++i)
        FileUtils::safeRemove(dir.absoluteFilePath(archives.at(i)));

    const QString base =
        inFolder(folder, kLogFileName + QLatin1Char('_') +
                             QDateTime::currentDateTime().toString(kTimeStampFormat));
    const QString movedLog = base + QStringLiteral(".log");
    // When the move is refused (the delete guard does not accept the folder)
    // or fails, the previous log stays where it is: the new log then goes on
    // after it, and there is nothing to pack.
    if (!FileUtils::move(log, movedLog) || QFileInfo::exists(log))
        return false;
    if (console)
        console->archiveAsync(movedLog, base + QStringLiteral(".7z"));
    return true;
}
