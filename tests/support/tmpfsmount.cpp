/*
 * Mounts a size-limited tmpfs and keeps track of the bind mounts made with it, so that detach()
 * can take them all down. The constructor reports failure through mounted() and error() instead of
 * throwing. The destructor runs detach() again, which does nothing after an earlier call.
 */
#include "tmpfsmount.h"

#include <cerrno>
#include <cstring>

#include <sys/mount.h>

#include <QDir>
#include <QFile>

namespace TestSupport {

namespace {
QByteArray sizeOption(qint64 sizeBytes)
{
    // 1048576 becomes "size=1048576", the option text tmpfs reads at mount and at remount.
    return "size=" + QByteArray::number(sizeBytes);
}
} // namespace

TmpfsMount::TmpfsMount(const QString &path, qint64 sizeBytes) : path_(path)
{
    QDir().mkpath(path_);
    if (::mount("tmpfs", QFile::encodeName(path_).constData(), "tmpfs", 0,
                sizeOption(sizeBytes).constData()) != 0) {
        error_ = QStringLiteral("cannot mount a tmpfs at %1: %2 (the test needs the right to "
                                "mount, as root has in CI)")
                     .arg(path_, QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    mounted_ = true;
}

TmpfsMount::~TmpfsMount()
{
    detach();
}

bool TmpfsMount::mounted() const
{
    return mounted_;
}

QString TmpfsMount::error() const
{
    return error_;
}

QString TmpfsMount::path() const
{
    return path_;
}

bool TmpfsMount::bind(const QString &source, const QString &target)
{
    QDir().mkpath(source);
    QDir().mkpath(target);
    if (::mount(QFile::encodeName(source).constData(), QFile::encodeName(target).constData(),
                nullptr, MS_BIND, nullptr) != 0)
        return false;
    // Newest first, so detach() undoes a bind lying inside an earlier one before the earlier one.
    binds_.prepend(target);
    return true;
}

bool TmpfsMount::unbind(const QString &target)
{
    if (!binds_.removeOne(target))
        return false;
    return ::umount2(QFile::encodeName(target).constData(), MNT_DETACH) == 0;
}

bool TmpfsMount::resize(qint64 sizeBytes)
{
    // MS_REMOUNT changes the options of the existing mount instead of stacking an empty tmpfs over
    // it.
    return mounted_ && ::mount("tmpfs", QFile::encodeName(path_).constData(), "tmpfs", MS_REMOUNT,
                               sizeOption(sizeBytes).constData()) == 0;
}

void TmpfsMount::detach()
{
    for (const QString &target : qAsConst(binds_))
        ::umount2(QFile::encodeName(target).constData(), MNT_DETACH);
    binds_.clear();
    // If mounting failed, path_ is just an ordinary folder and must not be unmounted.
    if (mounted_)
        ::umount2(QFile::encodeName(path_).constData(), MNT_DETACH);
    mounted_ = false;
}

} // namespace TestSupport
