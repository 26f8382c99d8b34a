#pragma once

#include <QString>

#include "platform/platform.h"

// A mod folder that no ticked repository wants any more.
class Deletable
{
public:
    Deletable(const QString &name, qint64 size);
    Deletable(const Deletable &) = default;
    Deletable &operator=(const Deletable &) = default;
    virtual ~Deletable() = default;

    QString name() const { return name_; }
    qint64 size() const { return size_; }

    // The name as one argument of a command line of that shell: as it is
    // when no character of it means anything to the shell, else quoted, so
    // that a pasted command deletes exactly this folder.
    static QString commandLineName(const QString &name, Platform::CommandShell shell);

private:
    QString name_;
    qint64 size_ = 0;
};
