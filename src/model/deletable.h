#pragma once

#include <QString>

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

private:
    QString name_;
    qint64 size_ = 0;
};
