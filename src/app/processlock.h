#pragma once

// A lock file that keeps two Quorvel processes apart, held by the operating
// system for the process (Platform::FileLock): a lock whose holder died is
// free again at once, whatever process id its file names. The file names
// the holder for the message of whoever is refused.

#include <QByteArray>
#include <QString>

#include "platform/platform.h"

class ProcessLock
{
public:
    // inUse begins the refusal ("The mod folder /srv/mods is"), advice ends it.
    ProcessLock(const QString &path, const QString &inUse, const QString &advice);
    ProcessLock(const ProcessLock &) = delete;
    ProcessLock &operator=(const ProcessLock &) = delete;

    // True when this process holds the lock now; otherwise error() says why
    // and heldByOther() tells a live holder from a lock file that cannot be
    // made at all (a read-only folder), without which a caller may choose to
    // go on.
    bool acquire();
    bool heldByOther() const { return heldByOther_; }
    QString error() const { return error_; }

    // This process as a lock file names it: its id, host and program folder.
    static QByteArray holderText();
    // "process 1234 on host1, program folder /opt/quorvel"; "" when unknown.
    static QString describeHolder(const QByteArray &text);

private:
    Platform::FileLock file_;
    QString inUse_;
    QString advice_;
    bool heldByOther_ = false;
    QString error_;
};
