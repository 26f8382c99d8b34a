#pragma once

// Keeps two Quorvel processes from using the same engine files: a lock file
// in the program folder's settings folder, held while the window or a
// headless job runs. The operating system holds the lock for the process
// (Platform::FileLock), so a lock whose holder died is free again at once,
// whatever process id its file names.

#include <QByteArray>
#include <QString>

#include "platform/platform.h"

// Who holds a lock, as its file says and the messages tell it.
namespace LockHolder {
// This process: its id, host and program folder.
QByteArray text();
// "process 1234 on host1, program folder /opt/quorvel"; "" when unknown.
QString describe(const QByteArray &text);
} // namespace LockHolder

class EngineLock
{
public:
    EngineLock();
    EngineLock(const EngineLock &) = delete;
    EngineLock &operator=(const EngineLock &) = delete;

    // True when this process holds the lock now; otherwise error() says why
    // and heldByOther() tells a live holder from a lock file that cannot be
    // made at all (a read-only settings folder), without which a caller may
    // choose to go on.
    bool acquire();
    bool heldByOther() const { return heldByOther_; }
    QString error() const { return error_; }

    static QString lockFilePath();

private:
    Platform::FileLock file_;
    bool heldByOther_ = false;
    QString error_;
};
