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

} // namespace

void rotateLog(Console *console)
{
    if (!QFileInfo::exists(kLogFileName))
        return;

    const QRegularExpression pattern(kArchivePattern);
    QStringList archives;
    const QFileInfoList entries =
        QDir(QStringLiteral(".")).entryInfoList(QDir::Files, QDir::Unsorted);
    for (const QFileInfo &entry : entries)
        if (pattern.match(entry.fileName()).hasMatch())
            archives.append(entry.fileName());

    // The time stamp in the names makes name order the order of age, so the
    // newest archives are the last ones.
    archives.sort(Qt::CaseSensitive);
    for (int i = 0; i < archives.size() - kArchivesKept; ++i)
        FileUtils::safeRemove(QDir::current().absoluteFilePath(archives.at(i)));

    const QString base =
        kLogFileName + QLatin1Char('_') + QDateTime::currentDateTime().toString(kTimeStampFormat);
    const QString movedLog = base + QStringLiteral(".log");
    FileUtils::move(kLogFileName, movedLog);
    if (console)
        console->archiveAsync(movedLog, base + QStringLiteral(".7z"));
}
