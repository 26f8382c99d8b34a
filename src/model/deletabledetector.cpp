/*
 * Compares the "@" folders on disk with the mods that the repositories still want and keeps the
 * rest, with their sizes, as deletable. All the work happens in the constructor, so the list is a
 * snapshot; printDeletables() turns it into one log line with a command to paste.
 */
#include "model/deletabledetector.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include "common/fileutils.h"
#include "common/log.h"
#include "model/imod.h"
#include "model/irepository.h"
#include "platform/platform.h"

DeletableDetector::DeletableDetector(const QString &modDownloadPath,
                                     const QList<IRepository *> &repositories)
{
    const QString downloadDir = QDir::fromNativeSeparators(modDownloadPath);
    QStringList wantedNames;
    for (IRepository *repository : repositories) {
        for (IMod *mod : repository->mods()) {
            // Several repositories may want the same mod; its name is resolved on disk once.
            if (mod->wanted() && !wantedNames.contains(mod->name()))
                wantedNames << mod->name();
        }
    }
    // A wanted mod's folder is the one its name resolves to on disk, which
    // may differ in letter case from the name ("@CBA_A3" for "@cba_a3").
    QSet<QString> wantedFolders;
    for (const QString &name : qAsConst(wantedNames))
        wantedFolders.insert(QFileInfo(Platform::modFolder(downloadDir, name)).fileName());

    // Lists direct subfolders only and does not descend into them.
    QDirIterator it(downloadDir, QDir::Dirs);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const QString name = info.fileName();
        // The comparison is case-sensitive, which works because wantedFolders holds the names as
        // found on disk.
        if (!name.startsWith(QLatin1Char('@')) || wantedFolders.contains(name))
            continue;
        deletables_.append(new Deletable(name, FileUtils::dirSize(info.absoluteFilePath())));
    }
}

DeletableDetector::~DeletableDetector()
{
    // The list owns its entries, so pointers from deletables() end with the detector.
    qDeleteAll(deletables_);
}

namespace Quorvel {

void printDeletables(const DeletableDetector &detector)
{
    QString folders;
    qint64 bytes = 0;
    for (const Deletable *deletable : detector.deletables()) {
        folders += QLatin1Char(' ') +
                   Deletable::commandLineName(deletable->name(), Platform::commandShell());
        bytes += deletable->size();
    }
    // Whole decimal gigabytes, rounded down: 2,999,999,999 bytes show as 2 GB.
    LOG << "Delete inactive mods (Space used: " << QString::number(bytes / 1000000000) << " GB) "
        << Platform::inactiveModDeleteCommand() << folders;
}

} // namespace Quorvel
