#pragma once

// Tracks folders whose files are being moved to a new mod download folder.
// A move counts as done once the new folder holds as many bytes as the old
// one did when the move started.

#include <QHash>
#include <QObject>
#include <QString>

struct MoveInfo
{
    QString from;
    QString to;
    qint64 moved = 0;
    qint64 total = -1;
    QString key;
};

class StorageMoveManager : public QObject
{
    Q_OBJECT

public:
    StorageMoveManager() = default;

    void addMove(const QString &key, const QString &from, const QString &to);
    MoveInfo moveInfo(const QString &key) const;
    bool contains(const QString &key) const;
    int count() const;

public slots:
    void update();

private:
    QHash<QString, MoveInfo> moves_;
};
