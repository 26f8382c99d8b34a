#pragma once

// A read-only file system (a small tmpfs) mounted over a folder while the
// object lives. Tests run as root, which ignores permission bits, so a folder
// nobody can write has to be a read-only mount. Mounting needs the right to
// mount (root with CAP_SYS_ADMIN); a test skips when it is missing.
//
//   TestSupport::ReadOnlyMount mount(dir, {{"repositories.json", bytes}});
//   if (!mount.mounted()) QSKIP(qPrintable(mount.error()));

#include <QByteArray>
#include <QMap>
#include <QString>

namespace TestSupport {

class ReadOnlyMount
{
public:
    // Creates the folder if needed and mounts over it; the files given
    // (relative path -> bytes) are written before it turns read-only.
    explicit ReadOnlyMount(const QString &path, const QMap<QString, QByteArray> &files = {});
    ~ReadOnlyMount();
    ReadOnlyMount(const ReadOnlyMount &) = delete;
    ReadOnlyMount &operator=(const ReadOnlyMount &) = delete;

    bool mounted() const { return mounted_; }
    QString path() const { return path_; }
    // Why mounting failed, for the skip message.
    QString error() const { return error_; }

private:
    QString path_;
    bool mounted_ = false;
    QString error_;
};

} // namespace TestSupport
