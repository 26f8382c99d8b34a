#pragma once

// A folder on a small tmpfs that is read-only once set up: root ignores
// permission bits, so "cannot write" needs a file system that refuses.
//
//   TestSupport::ReadOnlyMount mount(sandbox.root() + "/ro", {{"repositories.json", bytes}});
//   if (!mount.isMounted()) QSKIP(qPrintable(mount.error()));
//   ... mount.path() is read-only; unmounted when the object goes.

#include <QByteArray>
#include <QMap>
#include <QString>

namespace TestSupport {

class ReadOnlyMount
{
public:
    // Mounts at path (made if missing), writes the files (relative path ->
    // bytes), then remounts read-only.
    explicit ReadOnlyMount(const QString &path, const QMap<QString, QByteArray> &files = {});
    ~ReadOnlyMount();
    ReadOnlyMount(const ReadOnlyMount &) = delete;
    ReadOnlyMount &operator=(const ReadOnlyMount &) = delete;

    bool isMounted() const { return mounted_; }
    QString path() const { return path_; }
    // Why the mount is not there, for a QSKIP.
    QString error() const { return error_; }

private:
    QString path_;
    QString error_;
    bool mounted_ = false;
};

} // namespace TestSupport
