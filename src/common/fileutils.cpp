#include "common/fileutils.h"

#include <filesystem>
#include <system_error>

#include <QDirIterator>
#include <QMutex>
#include <QMutexLocker>
#include <QFileInfo>
#include <QSaveFile>

#include "common/globals.h"
#include "common/log.h"
#include "common/settingsmodel.h"

namespace {

// Roots of this many characters or fewer ("C:/", "/") never make anything safe.
constexpr int kMinimumRootLength = 3;
#ifndef Q_OS_WIN
// Without drive letters the length rule alone would accept "/tmp" or "/usr":
// a root must lie at least this many folders below "/".
constexpr int kMinimumRootDepth = 2;
#endif

QString absoluteClean(const QString &path)
{
    return QDir::cleanPath(QDir::current().absoluteFilePath(QDir::fromNativeSeparators(path)));
}

QStringList components(const QString &absolutePath)
{
    return absolutePath.split(QLatin1Char('/'), Qt::SkipEmptyParts);
}

// A root covers a path only as a whole leading sequence of its components:
// "/games/arma 3" covers "/games/arma 3/x" but not "/games/arma 3 tools/x".
bool rootCovers(const QString &root, const QStringList &target)
{
    if (root.trimmed().isEmpty())
        return false;
    const QString absoluteRoot = absoluteClean(root).toUpper();
    if (absoluteRoot.length() <= kMinimumRootLength)
        return false;
    const QStringList rootParts = components(absoluteRoot);
#ifndef Q_OS_WIN
    if (rootParts.size() < kMinimumRootDepth)
        return false;
#endif
    if (rootParts.size() > target.size())
        return false;
    for (int i = 0; i < rootParts.size(); ++i) {
        if (rootParts.at(i) != target.at(i))
            return false;
    }
    return true;
}

bool isEmptyFolder(const QString &path)
{
    // Hidden entries count: a folder that still holds a file is not empty.
    return QDir(path)
        .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)
        .isEmpty();
}

} // namespace

namespace {
QMutex &extraRootsMutex()
{
    static QMutex mutex;
    return mutex;
}
QStringList &extraRoots()
{
    static QStringList roots;
    return roots;
}
} // namespace

QStringList FileUtils::safeRoots()
{
    QStringList roots{
        SettingsModel::modDownloadPath(),
        SettingsModel::arma3Path(),
        SettingsModel::teamSpeak3Path(),
        PathFinder::findTeamSpeak3ConfigPath(),
        Quorvel::programDir(),
        QStringLiteral("."),
    };
    QMutexLocker lock(&extraRootsMutex());
    return roots + extraRoots();
}

void FileUtils::addSafeRoot(const QString &path)
{
    const QString absolute = absoluteClean(path);
    QMutexLocker lock(&extraRootsMutex());
    if (!extraRoots().contains(absolute))
        extraRoots().append(absolute);
}

bool FileUtils::pathIsSafe(const QString &path)
{
    const QString absolute = absoluteClean(path);
    const QStringList target = components(absolute.toUpper());
    const QStringList roots = safeRoots();
    for (const QString &root : roots) {
        if (rootCovers(root, target))
            return true;
    }
    LOG_ERROR << absolute << " not in safe subpaths " << roots << ". Operation aborted!";
    return false;
}

bool FileUtils::safeRemove(QFile &file)
{
    const QString absolute = QFileInfo(file).absoluteFilePath();
    if (pathIsSafe(absolute) && file.remove()) {
        LOG << "Removed " << absolute;
        return true;
    }
    return false;
}

bool FileUtils::safeRemove(const QString &path)
{
    QFile file(path);
    return safeRemove(file);
}

bool FileUtils::safeRemoveCased(const QString &path)
{
    const QString cased = casedPath(path);
    if (cased.length() <= kMinimumRootLength)
        return false;
    return safeRemove(cased);
}

bool FileUtils::safeRemoveRecursively(QDir &dir)
{
    const QString path = dir.path();
    if (pathIsSafe(path) && dir.removeRecursively()) {
        LOG << "Removed " << path;
        return true;
    }
    return false;
}

void FileUtils::removeEmptyDirs(const QString &path)
{
    // Links to folders are not followed: their targets are not ours to clean.
    const QStringList entries =
        QDir(path).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QString &entry : entries) {
        const QString subPath = path + QLatin1Char('/') + entry;
        removeEmptyDirs(subPath);
        if (isEmptyFolder(subPath)) {
            QDir dir(subPath);
            safeRemoveRecursively(dir);
        }
    }
}

namespace {

enum class Transfer
{
    Copy,
    Move
};

std::filesystem::path fsPath(const QString &path)
{
#ifdef Q_OS_WIN
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

// A link that does not lead to a file (a link to a folder, a dangling link)
// is copied or moved as the link itself. Following a link to a folder could
// leave the tree, or loop back into it and copy the tree into itself until
// the path stops resolving.
bool transferLink(const QString &src, const QString &dst, Transfer kind)
{
    LOG << (kind == Transfer::Copy ? "Copying " : "Moving ") << src << " to " << dst;
    const auto present = [&dst] {
        const QFileInfo target(dst);
        return target.exists() || target.isSymLink();
    };
    if (present())
        FileUtils::safeRemove(dst); // a file or a link; a real folder stays
    if (present()) {
        LOG << "Cannot overwrite file " << dst;
        return false;
    }
    std::error_code error;
    if (kind == Transfer::Copy) {
        std::filesystem::copy_symlink(fsPath(src), fsPath(dst), error);
    } else if (!FileUtils::pathIsSafe(src)) {
        error = std::make_error_code(std::errc::permission_denied);
    } else {
        std::filesystem::rename(fsPath(src), fsPath(dst), error);
        if (error == std::errc::cross_device_link) {
            error.clear();
            std::filesystem::copy_symlink(fsPath(src), fsPath(dst), error);
            if (!error)
                std::filesystem::remove(fsPath(src), error);
        }
    }
    if (error) {
        LOG << "Failure to copy " << src << " to " << dst;
        return false;
    }
    return true;
}

// The walk copy and move share: a folder is recreated at the destination and
// its entries handled one by one (a failure stops the walk; what was done
// stays); a file replaces an existing destination only through the delete
// guard.
bool transfer(const QString &src, const QString &dst, Transfer kind)
{
    const QFileInfo source(src);
    if (source.isSymLink() && !source.isFile())
        return transferLink(src, dst, kind);
    if (source.isDir()) {
        QDir().mkpath(dst);
        if (!QFileInfo(dst).isDir()) {
            LOG_ERROR << "Failed to create directory " << dst;
            return false;
        }
        const QStringList entries = QDir(src).entryList(QDir::AllEntries | QDir::NoDotAndDotDot |
                                                            QDir::Hidden | QDir::System,
                                                        QDir::Name | QDir::IgnoreCase);
        for (const QString &name : entries) {
            if (!transfer(src + QLatin1Char('/') + name, dst + QLatin1Char('/') + name, kind))
                return false;
        }
        return true;
    }
    if (!source.exists()) {
        LOG << src << " does not exist";
        return false;
    }
    LOG << (kind == Transfer::Copy ? "Copying " : "Moving ") << src << " to " << dst;
    if (QFileInfo::exists(dst))
        FileUtils::safeRemove(dst);
    if (QFileInfo::exists(dst)) {
        LOG << "Cannot overwrite file " << dst;
        return false;
    }
    bool done = false;
    if (kind == Transfer::Copy) {
        done = QFile::copy(src, dst);
    } else {
        // A rename takes the source away, so the source must be ours too.
        // QFile::rename copies and deletes when the folders are on different drives.
        done = FileUtils::pathIsSafe(src) && QFile::rename(src, dst);
    }
    if (!done)
        LOG << "Failure to copy " << src << " to " << dst;
    return done;
}

} // namespace

bool FileUtils::copy(const QString &src, const QString &dst)
{
    return transfer(src, dst, Transfer::Copy);
}

bool FileUtils::move(const QString &src, const QString &dst)
{
    return transfer(src, dst, Transfer::Move);
}

QByteArray FileUtils::readFile(const QString &path)
{
    QFile file(path);
    if (file.open(QIODevice::ReadOnly) && file.isReadable()) {
        const QByteArray data = file.readAll();
        file.close();
        return data;
    }
    LOG_WARNING << "Unable to read file: " << path;
    return QByteArray();
}

namespace {

// Writes data into the opened file and commits it only when all of it was
// written; otherwise the temporary file is discarded and the old content stays.
bool commitWhole(QSaveFile &file, const QByteArray &data, QString *error)
{
    // A short write (full disk, size limit) is not an error to QSaveFile:
    // without this check the truncated file would replace the good one.
    const qint64 written = file.write(data);
    bool complete = written == data.size();
    if (!complete)
        *error =
            QStringLiteral("%1 of %2 bytes written").arg(qMax<qint64>(written, 0)).arg(data.size());
    // The bytes are buffered: on a full disk only the flush fails, and
    // QSaveFile would still commit, replacing the old file with an empty one.
    if (complete && !file.flush()) {
        *error = file.errorString();
        complete = false;
    }
    if (!complete) {
        file.cancelWriting();
        file.commit(); // discards the temporary file
        return false;
    }
    if (!file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

} // namespace

bool FileUtils::writeFile(const QByteArray &data, const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Replacing a file is a deletion of its old content: only inside the safe roots.
    if (QFileInfo::exists(path) && !pathIsSafe(path)) {
        LOG_ERROR << "File " << path << " is not writable.";
        return false;
    }
    // The new content goes to a temporary file that replaces the old one only
    // when it is complete, so a crash or a full disk never leaves a truncated file.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        LOG_ERROR << "File " << path << " is not writable.";
        return false;
    }
    LOG << "Writing file: " << path;
    QString error;
    if (!commitWhole(file, data, &error)) {
        LOG_ERROR << "Failed to write file " << path << ": " << error;
        return false;
    }
    return true;
}

bool FileUtils::replaceFile(const QByteArray &data, const QString &path, QString *error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = file.errorString();
        return false;
    }
    return commitWhole(file, data, error);
}

qint64 FileUtils::dirSize(const QString &path)
{
    qint64 size = 0;
    // Without QDir::Hidden hidden files are not seen and hidden folders not
    // entered; without FollowSymlinks links to folders are not followed.
    QDirIterator it(path, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        size += it.fileInfo().size();
    }
    return size;
}

QString FileUtils::casedPath(const QString &path)
{
    LOG << "Input: " << path;
    QStringList parts = QFileInfo(path).absoluteFilePath().split(QLatin1Char('/'));
    QString result = parts.first().endsWith(QLatin1Char(':')) ? parts.first() + QLatin1Char('/')
                                                              : QStringLiteral("/");
    parts.removeFirst();
    for (const QString &part : qAsConst(parts)) {
        // Hidden folders are listed too: the default game folder lies below
        // ~/.local or ~/.steam. Which files of a mod count as hidden is up to
        // the callers that list the mod; this only spells a known path.
        const QFileInfoList entries = QDir(result).entryInfoList(
            QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        const QString wanted = part.toUpper();
        bool found = false;
        for (const QFileInfo &entry : entries) {
            if (entry.fileName().toUpper() == wanted) {
                if (!result.endsWith(QLatin1Char('/')))
                    result += QLatin1Char('/');
                result += entry.fileName();
                found = true;
                break;
            }
        }
        if (!found) {
            LOG_ERROR << "Unable to construct case sensitive path from " << path;
            return QString();
        }
    }
    LOG << "Output: " << result;
    return result;
}
