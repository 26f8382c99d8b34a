#pragma once

#include <QDir>
#include <QString>

class Installer
{
public:
    Installer() = delete;

    static void install(const QDir &source, const QDir &destination);
    // Installs the add-ons of the mod whose folder name is modName.
    static void installAddons(const QString &modName);
};
