#pragma once

// The mirror: every mod of every repository kept complete in one folder and
// seeded until SIGINT or SIGTERM. It stores the folder as the mod download
// path, switches delta patching on and ticks every repository and every
// optional mod, so the settings it leaves behind describe the mirror.

#include <QString>

class QCoreApplication;

class MirrorJob
{
public:
    MirrorJob(const QString &directory, const QString &port);

    // The event loop's exit code, or 2 when the folder or the engine files
    // cannot be used.
    int run(QCoreApplication &app);

private:
    QString directory_;
    QString port_;
};
