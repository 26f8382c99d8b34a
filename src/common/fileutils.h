#pragma once

// File-system operations behind one delete guard. Every deletion in the
// program goes through safeRemove / safeRemoveRecursively, which refuse any
// path outside the folders the program owns or was pointed at.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>
#include <QStringList>

class FileUtils
{
public:
    FileUtils() = delete;

    // Both walk a folder tree; a link that does not lead to a file (a link to
    // a folder, a dangling link) is copied or moved as the link itself.
    static bool copy(const QString &src, const QString &dst);
    static bool move(const QString &src, const QString &dst);
    static QByteArray readFile(const QString &path);
    // Replaces the file atomically: a failed write leaves the old content.
    static bool writeFile(const QByteArray &data, const QString &path);
    // Replaces the file at path with data as one step, without the delete
    // guard (for files the user named): the old content stays unless the new
    // one was written whole. The reason when it was not.
    static bool replaceFile(const QByteArray &data, const QString &path, QString *error);
    static qint64 dirSize(const QString &path);
    static QString casedPath(const QString &path);
    static bool safeRemove(QFile &file);
    static bool safeRemove(const QString &path);
    static bool safeRemoveCased(const QString &path);
    static bool safeRemoveRecursively(QDir &dir);
    static void removeEmptyDirs(const QString &path);
    static bool pathIsSafe(const QString &path);

    // The folders the delete guard accepts, in order, as configured.
    static QStringList safeRoots();
    // Adds a folder the user pointed the program at for this run (the
    // patches folder of patch generation); it must pass the same rules.
    static void addSafeRoot(const QString &path);
};
