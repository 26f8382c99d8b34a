#include "common/gamecheck.h"

#include "platform/platform.h"

const QStringList &arma3ImageNames()
{
    // The 64-bit client runs as arma3_x64.exe, also when started through
    // BattlEye; without it a running game would go unnoticed.
    static const QStringList names = {
        QStringLiteral("arma3.exe"), QStringLiteral("arma3battleye.exe"),
        QStringLiteral("arma3launcher.exe"), QStringLiteral("arma3_x64.exe")};
    return names;
}

bool arma3Running()
{
    for (const QString &name : arma3ImageNames())
        if (Platform::processRunning(name, 0))
            return true;
    return false;
}
