// Patch generation: the archive that takes one version of a mod folder to
// the next, made in the patches folder on the caller's thread, with the tools
// run on the patcher thread.

#include "delta/deltapatcher.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include "common/fileutils.h"
#include "common/log.h"
#include "delta/console.h"
#include "delta/deltapatcher_p.h"
#include "platform/platform.h"

using namespace DeltaPatcherDetail;

// Runs a tool through console_ and hands back whether it succeeded. On the patcher thread the call
// is direct, because a blocking queued call to one's own thread would deadlock. From another
// thread the caller waits until the tool is done, which is what lets the lambda capture the
// parameters by reference. If the call cannot be delivered, ok keeps its false.
bool DeltaPatcher::runTool(const QString &program, const QStringList &arguments,
                           const QString &shown)
{
    bool ok = false;
    if (QThread::currentThread() == &thread_) {
        ok = console_->runCmd(program, arguments, shown);
    } else {
        QMetaObject::invokeMethod(
            console_, [&] { return console_->runCmd(program, arguments, shown); },
            Qt::BlockingQueuedConnection, &ok);
    }
    return ok;
}

// Packs the build folder with 7-Zip. The switches hold no spaces of their own, so splitting them
// at blanks gives one argument each; the two paths are appended afterwards, so a path with spaces
// stays one argument. Quotes appear only in the text that is shown. It calls console_ directly and
// so belongs on the patcher thread, and it returns nothing: delta() looks for the archive instead.
void DeltaPatcher::compress(QString archive, QString folder)
{
    const QString program = Platform::sevenZipProgram();
    const QString switches = QStringLiteral("a -r -y -t7z -m0=lzma2 -mx=9 -mfb=64 -md=32m -ms=on");
    const QString shown = program + QLatin1Char(' ') + switches + QLatin1Char(' ') +
                          quoted(native(archive)) + QLatin1Char(' ') + quoted(native(folder));
    QStringList arguments = switches.split(QLatin1Char(' '));
    arguments << native(archive) << native(folder);
    console_->runCmd(program, arguments, shown);
}

// Call this from a thread other than the one this object lives in, since the packing step is a
// blocking queued call to that thread.
bool DeltaPatcher::delta(const QString &oldPath, const QString &newPath)
{
    const QString patchesPath = patchesDir.absoluteFilePath();
    // The patches folder was named by whoever generates the patch; its build
    // folder must be removable wherever it lies, or it would stay behind and
    // end up in the patches torrent made of the folder.
    FileUtils::addSafeRoot(patchesPath);
    const QString buildPath = patchesPath + QLatin1Char('/') + kExtractFolder;
    const QString hash = deltaHash(oldPath);
    const QString modName = lastComponent(oldPath);

    QDir patches(patchesPath);
    const QStringList files = patches.entryList(QDir::Files);
    // With no archive yet, highestVersion gives -1 and the first patch becomes version 0; with
    // versions 0 and 2 present the next is 3, so gaps are not filled.
    const int version = PatchNames::highestVersion(files, modName) + 1;
    const QString archiveName = PatchNames::archiveName(modName, version, hash);
    const QString archivePath = patchesPath + QLatin1Char('/') + archiveName;

    if (!QFileInfo::exists(newPath)) {
        LOG_ERROR << "Path " << newPath << " does not exist.";
        return false;
    }
    const QString newAbsolute = QFileInfo(newPath).absoluteFilePath();

    // There is at most one archive per starting state.
    QStringList collisions;
    // Folders and hidden entries count here too, while the version scan above sees plain files
    // only. The version plays no part: "@ace.0.1a2b.7z" blocks a new patch of @ace starting from
    // 1a2b, although that one would be called "@ace.1.1a2b.7z".
    for (const QString &entry :
         patches.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
        const PatchName name = PatchNames::parse(entry);
        if (PatchNames::isPatchOf(name, modName) && name.hash == hash)
            collisions.append(entry);
    }
    if (!collisions.isEmpty()) {
        LOG_ERROR << "patch " << archiveName << " collides with files: " << collisions;
        return false;
    }

    QDir().mkpath(patchesPath);
    // A folder that mkpath failed to create is not writable either, so this test covers both
    // cases.
    if (!QFileInfo(patchesPath).isWritable()) {
        LOG_ERROR << "Directory " << patchesPath << " is not writable.";
        return false;
    }

    QDir buildDir(buildPath);
    // The whole build folder goes into the archive, so files left from an interrupted run would be
    // packed along with the new ones.
    if (buildDir.exists()) {
        LOG_ERROR << "Directory " << buildPath << " already exists. Deleting...";
        FileUtils::safeRemoveRecursively(buildDir);
    }
    QDir().mkpath(buildPath);

    const QString xdelta3 = Platform::xdelta3Program();
    bool changed = false;
    QDirIterator it(newAbsolute, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString newFile = it.next();
        // The leading slash stays, so the result can be appended to either root: with newAbsolute
        // "/mods/@ace", the file "/mods/@ace/addons/a.pbo" gives "/addons/a.pbo". This needs
        // folder paths without a trailing separator.
        const QString relative = newFile.mid(newAbsolute.size());
        LOG << relative << " " << newAbsolute;
        const QString oldFile = oldPath + relative;
        QString target = buildPath + relative;

        if (QFileInfo(oldFile).isFile()) {
            // The suffix tells a delta from a full copy inside the archive: "a.pbo" known to the
            // old folder becomes "a.pbo.vcdiff", a new file keeps its name.
            target += kDeltaSuffix;
            if (QFileInfo(oldFile).size() == QFileInfo(newFile).size()) {
                LOG << "Files " << oldFile << " and file " << newFile
                    << " are (size) identical. Delta patch generation aborted.";
                continue;
            }
            QDir().mkpath(QFileInfo(target).absolutePath());
            const QString shown = xdelta3 + QStringLiteral(" -e -S none -s ") +
                                  quoted(native(oldFile)) + QLatin1Char(' ') +
                                  quoted(native(newFile)) + QLatin1Char(' ') + quoted(target);
            // A delta that was not written would publish a patch that
            // silently leaves this file old.
            if (!runTool(xdelta3,
                         {QStringLiteral("-e"), QStringLiteral("-S"), QStringLiteral("none"),
                          QStringLiteral("-s"), native(oldFile), native(newFile), target},
                         shown) ||
                !QFileInfo::exists(target)) {
                LOG_ERROR << "Unable to create delta patch file " << target
                          << ". Patch generation aborted.";
                FileUtils::safeRemoveRecursively(buildDir);
                return false;
            }
            LOG << "New delta patch file generated " << target;
        } else {
            LOG << "Copying " << newFile << " to " << target;
            QDir().mkpath(QFileInfo(target).absolutePath());
            // QFile::copy refuses to overwrite, which is one more reason to start from an empty
            // build folder.
            if (!QFile::copy(newFile, target)) {
                LOG_ERROR << "Unable to copy " << newFile << " to " << target
                          << ". Patch generation aborted.";
                FileUtils::safeRemoveRecursively(buildDir);
                return false;
            }
        }
        // Reached only after a delta or a copy was put in the build folder; a skipped file leaves
        // the flag as it was.
        changed = true;
    }

    if (!changed) {
        FileUtils::safeRemoveRecursively(buildDir);
        LOG_ERROR << "Directories " << oldPath << " and " << newPath
                  << " are identical. Patch generation aborted.";
        return false;
    }

    // The wait matters twice: the lambda refers to locals of this method, and the build folder is
    // deleted right after, which must not happen while it is being packed.
    QMetaObject::invokeMethod(
        this, [&] { compress(archivePath, buildPath); }, Qt::BlockingQueuedConnection);
    FileUtils::safeRemoveRecursively(buildDir);
    if (!QFileInfo::exists(archivePath)) {
        LOG_ERROR << "Unable to create patch archive " << archivePath
                  << ". Patch generation aborted.";
        return false;
    }

    // If old and new folder share name and hash, the archive just made starts from the latest
    // state and is removed here as well, and the result is then false.
    const QStringList removed = removePatchesFromLatest(newAbsolute, patchesPath);
    return !removed.contains(archiveName);
}

// Deletes the mod's archives whose starting state is the latest one, since the chain has to end
// there, and returns their names. With the latest hash 9f3c, "@ace.1.9f3c.7z" goes while
// "@ace.1.77ab.7z" and the archives of other mods stay.
QStringList DeltaPatcher::removePatchesFromLatest(const QString &latestPath,
                                                  const QString &patchesPath) const
{
    const QString hash = deltaHash(latestPath);
    const QString modName = lastComponent(latestPath);
    QStringList removed;
    const QStringList entries =
        QDir(patchesPath).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QString &entry : entries) {
        const PatchName name = PatchNames::parse(entry);
        if (!PatchNames::isPatchOf(name, modName) || name.hash != hash)
            continue;
        FileUtils::safeRemove(patchesPath + QLatin1Char('/') + entry);
        LOG_ERROR << "Found patch from latest version. Patch " << entry << " removed.";
        removed.append(entry);
    }
    return removed;
}
