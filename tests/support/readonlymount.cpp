#include "readonlymount.h"

#include <cerrno>
#include <cstring>

#include <sys/mount.h>

#include <QDir>
#include <QFile>

namespace TestSupport {

ReadOnlyMount::ReadOnlyMount(const QString &path) : path_(QDir::cleanPath(path))
{
    QDir().mkpath(path_);
    const QByteArray target = QFile::encodeName(path_);
    if (::mount("tmpfs", target.constData(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV,
                "size=64k") == 0) {
        mounted_ = true;
        return;
    }
    error_ = QStringLiteral("cannot mount a read-only tmpfs on %1: %2")
                 .arg(path_, QString::fromLocal8Bit(std::strerror(errno)));
}

ReadOnlyMount::~ReadOnlyMount()
{
    if (mounted_)
        ::umount2(QFile::encodeName(path_).constData(), MNT_DETACH);
}

} // namespace TestSupport
