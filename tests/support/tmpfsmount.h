#pragma once

// A small tmpfs mounted by a test, for what only a real file system shows: a
// full disk, a folder that goes away. Needs the right to mount (root in CI);
// a test without it skips with error().
//
//   TestSupport::TmpfsMount disk(sandbox.makeDir("disk"), 1024 * 1024);
//   if (!disk.mounted()) QSKIP(qPrintable(disk.error()));
//   disk.bind(disk.path() + "/sync", SettingsModel::syncDir());  // same space
//   disk.resize(16 * 1024 * 1024);                              // space freed
//
// Everything is unmounted (detached) when the object goes, binds first.

#include <QString>
#include <QStringList>

namespace TestSupport {

class TmpfsMount
{
public:
    TmpfsMount(const QString &path, qint64 sizeBytes);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount &) = delete;
    TmpfsMount &operator=(const TmpfsMount &) = delete;

    bool mounted() const;
    // Why mounting failed, for QSKIP.
    QString error() const;
    QString path() const;

    // Makes target (created if missing) show source, a folder on this tmpfs.
    bool bind(const QString &source, const QString &target);
    // Undoes one bind made with bind(); the tmpfs stays.
    bool unbind(const QString &target);
    // A new size limit; existing files stay.
    bool resize(qint64 sizeBytes);
    // Detaches the tmpfs (and its binds) while files may still be open, as an
    // external drive that goes away; its content is gone with it.
    void detach();

private:
    QString path_;
    QString error_;
    QStringList binds_;
    bool mounted_ = false;
};

} // namespace TestSupport
