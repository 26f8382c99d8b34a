#include "storagemovemanager.h"

#include <QStringList>

#include "common/fileutils.h"

void StorageMoveManager::addMove(const QString &key, const QString &from, const QString &to)
{
    MoveInfo info;
    info.from = from;
    info.to = to;
    info.total = FileUtils::dirSize(from);
    info.key = key;
    moves_.insert(key.toLower(), info);
}

MoveInfo StorageMoveManager::moveInfo(const QString &key) const
{
    return moves_.value(key.toLower());
}

bool StorageMoveManager::contains(const QString &key) const
{
    return moves_.contains(key.toLower());
}

int StorageMoveManager::count() const
{
    return moves_.size();
}

void StorageMoveManager::update()
{
    QStringList done;
    for (auto it = moves_.begin(); it != moves_.end(); ++it) {
        it->moved = FileUtils::dirSize(it->to);
        if (it->moved == it->total)
            done << it.key();
    }
    for (const QString &key : qAsConst(done))
        moves_.remove(key);
}
