#pragma once

#include <QList>
#include <QString>

#include "model/deletable.h"

class IRepository;

// Finds the mod folders ("@" names directly below the mod download folder)
// that no ticked repository wants.
class DeletableDetector
{
public:
    DeletableDetector(const QString &modDownloadPath, const QList<IRepository *> &repositories);
    ~DeletableDetector();
    DeletableDetector(const DeletableDetector &) = delete;
    DeletableDetector &operator=(const DeletableDetector &) = delete;

    const QList<Deletable *> &deletables() const { return deletables_; }

private:
    QList<Deletable *> deletables_;
};

namespace Quorvel {
// Logs the inactive mod folders, their size and the command that deletes them.
void printDeletables(const DeletableDetector &detector);
} // namespace Quorvel
