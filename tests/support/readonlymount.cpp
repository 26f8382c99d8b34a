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
    QDir().mkpath(path_);
    const QByteArray target = QFile::encodeName(path_);
    if (::mount("tmpfs", target.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m") != 0) {
        error_ = QStringLiteral("Cannot mount a tmpfs at %1 (%2); a read-only folder needs root "
                                "and the right to mount.")
                     .arg(path_, QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    mounted_ = true;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QString file = path_ + QLatin1Char('/') + it.key();
        QDir().mkpath(QFileInfo(file).absolutePath());
        QFile out(file);
        if (!out.open(QIODevice::WriteOnly) || out.write(it.value()) != it.value().size()) {
            error_ = QStringLiteral("Cannot write %1 on the tmpfs").arg(file);
            ::umount2(target.constData(), MNT_DETACH);
            mounted_ = false;
            return;
        }
    }
    if (::mount("tmpfs", target.constData(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                "size=4m") != 0) {
        error_ = QStringLiteral("Cannot remount %1 read-only (%2)")
                     .arg(path_, QString::fromLocal8Bit(std::strerror(errno)));
        ::umount2(target.constData(), MNT_DETACH);
        mounted_ = false;
    }
}

ReadOnlyMount::~ReadOnlyMount()
{
    if (mounted_)
        ::umount2(QFile::encodeName(path_).constData(), MNT_DETACH);
}

} // namespace TestSupport
