#pragma once

// Default install folders of Arma 3, TeamSpeak 3 and Steam as found on this
// machine. A folder that cannot be found is answered with the program folder.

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
};
