/*
 * Mounts a small tmpfs over a folder, fills it if files are given, and makes it read-only. The
 * constructor either ends with mounted_ true or sets error_ and leaves nothing mounted; the
 * destructor unmounts only in the first case.
 */
#include "readonlymount.h"

#include <cerrno>
#include <cstring>

#include <sys/mount.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace TestSupport {

ReadOnlyMount::ReadOnlyMount(const QString &path, const QMap<QString, QByteArray> &files)
    : path_(QDir::cleanPath(path))
{
    // The mount point has to exist first. Whatever the folder already holds is hidden, not
    // deleted, until the unmount.
    QDir().mkpath(path_);
    const QByteArray target = QFile::encodeName(path_);
    const unsigned long flags = MS_NOSUID | MS_NODEV;
    // Empty, it is read-only from the start; with files, it is written first
    // and then remounted read-only.
    if (::mount("tmpfs", target.constData(), "tmpfs", files.isEmpty() ? flags | MS_RDONLY : flags,
                "size=4m") != 0) {
        error_ = QStringLiteral("cannot mount a tmpfs on %1: %2")
                     .arg(path_, QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    mounted_ = true;
    if (files.isEmpty())
        return;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QString file = path_ + QLatin1Char('/') + it.key();
        QDir().mkpath(QFileInfo(file).absolutePath());
        // Closed at the end of each round, since a file still open for writing would make the
        // read-only remount fail as busy.
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write(it.value()) != it.value().size()) {
            error_ = QStringLiteral("cannot write %1 on the tmpfs").arg(file);
            ::umount2(target.constData(), MNT_DETACH);
            // Keeps the destructor from unmounting a second time.
            mounted_ = false;
            return;
        }
    }
    // A remount replaces the old flags, so nosuid and nodev are given again.
    const unsigned long readOnly = MS_REMOUNT | MS_RDONLY | flags;
    if (::mount("tmpfs", target.constData(), "tmpfs", readOnly, "size=4m") != 0) {
        error_ = QStringLiteral("cannot remount %1 read-only: %2")
                     .arg(path_, QString::fromLocal8Bit(std::strerror(errno)));
        ::umount2(target.constData(), MNT_DETACH);
        mounted_ = false;
    }
}

// MNT_DETACH takes the mount out of the tree even while a file on it is still open.
ReadOnlyMount::~ReadOnlyMount()
{
    if (mounted_)
        ::umount2(QFile::encodeName(path_).constData(), MNT_DETACH);
}

} // namespace TestSupport
