/*
 * Defines the process-wide pointers and flags, and keeps two replaceable values behind one mutex:
 * the program folder override and the callback that lists the model's mods. These values and the
 * mutex are function-local statics, built on first use, so they do not depend on the order of
 * static initialisation.
 */
#include "common/globals.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>

QThread *workerThread = nullptr;
TreeModel *treeModel = nullptr;
ISync *globalSync = nullptr;
IEngineSettings *globalEngineSettings = nullptr;
std::atomic<bool> mirrorMode{false};
std::atomic<bool> addonInstallEnabled{true};

namespace {
QMutex &globalsMutex()
{
    static QMutex mutex;
    return mutex;
}
QString &programDirOverride()
{
    static QString dir;
    return dir;
}
Quorvel::ModListProvider &modListProvider()
{
    static Quorvel::ModListProvider provider;
    return provider;
}
} // namespace

namespace Quorvel {

QString programDir()
{
    {
        QMutexLocker lock(&globalsMutex());
        if (!programDirOverride().isEmpty())
            return programDirOverride();
    }
    return QCoreApplication::applicationDirPath();
}

void setProgramDirForTests(const QString &dir)
{
    QMutexLocker lock(&globalsMutex());
    programDirOverride() = dir;
}

void setModListProvider(ModListProvider provider)
{
    QMutexLocker lock(&globalsMutex());
    modListProvider() = std::move(provider);
}

QList<QObject *> modsOfModel()
{
    ModListProvider provider;
    {
        // The provider is copied under the lock and called after its release: the mutex is not
        // recursive, so a provider that asked for programDir() would otherwise deadlock.
        QMutexLocker lock(&globalsMutex());
        provider = modListProvider();
    }
    return provider ? provider() : QList<QObject *>();
}

} // namespace Quorvel
