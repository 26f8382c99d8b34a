#pragma once

// The command line of aria2c, another BitTorrent implementation, as the
// tests run it against the program: on its own loopback address, finding
// peers through the rig's tracker alone, and ending as soon as its
// downloads are complete.
//   aria2c.start("aria2c", TestSupport::aria2cArguments(dir) << torrentPath);

#include <QString>
#include <QStringList>

#include "sandbox.h"

namespace TestSupport {

inline QStringList aria2cArguments(const QString &downloadDir)
{
    return {
        QStringLiteral("--enable-dht=false"),
        QStringLiteral("--enable-dht6=false"),
        QStringLiteral("--bt-enable-lpd=false"),
        QStringLiteral("--enable-peer-exchange=false"),
        QStringLiteral("--interface=127.0.0.6"),
        QStringLiteral("--listen-port=") + QString::number(freePort()),
        QStringLiteral("--dir=") + downloadDir,
        QStringLiteral("--file-allocation=none"),
        QStringLiteral("--summary-interval=0"),
        QStringLiteral("--console-log-level=warn"),
        QStringLiteral("--bt-tracker-interval=2"),
        QStringLiteral("--seed-time=0"),
    };
}

} // namespace TestSupport
