#pragma once

// Default install folders of Arma 3, TeamSpeak 3 and Steam as found on this
// machine. A folder that cannot be found is answered with the program folder.
// A process that never starts the game nor installs add-ons (the command-line
// jobs) switches the look-ups off: every folder is then answered with the
// program folder, without looking and without a record.

#include <QString>

class PathFinder
{
public:
    PathFinder() = delete;

    static QString findArma3Path();
    static QString findTeamSpeak3Path();
    static QString findSteamPath();
    static QString findTeamSpeak3ConfigPath();
    static void checkPath(const QString &path, const QString &name);

    static void setLookupsEnabled(bool enabled);
    static bool lookupsEnabled();
};
