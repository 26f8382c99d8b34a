#include "ui/readynotifier.h"

#ifdef Q_OS_WIN
#include <QIcon>
#include <QSystemTrayIcon>
#else
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#endif
#include <QStringList>
#include <QVariantMap>

#include "common/log.h"
#include "ui/isettings.h"

namespace {

const QString kReady = QStringLiteral("Ready");
#ifndef Q_OS_WIN
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
#endif

} // namespace

ReadyNotifier::ReadyNotifier(QObject *parent) : QObject(parent) {}

#ifndef Q_OS_WIN
ReadyNotifier::ReadyNotifier(const QDBusConnection &bus, QObject *parent)
    : QObject(parent), bus_(bus)
{
}
#endif

QString ReadyNotifier::readyText(const QString &repositoryName)
{
    return repositoryName + QStringLiteral(" is ready: Start Game or Join Server");
}

void ReadyNotifier::setRepositories(QList<IRepository *> repositories)
{
    repositories_ = repositories;
    QSet<QString> names;
    for (IRepository *repository : qAsConst(repositories_))
        names.insert(repository->name());
    awaited_ &= names;
}

// One notification per change to "Ready" that this run brought about: a
// repository whose mods had to be fetched, patched, moved or taken up after a
// tick. One that is ready when it is first seen, or that only has its mods
// checked on the way there (as every ready repository does after a restart),
// has not become ready, and one that stays ready is not announced again.
void ReadyNotifier::update()
{
    static const QSet<QString> work = {
        QStringLiteral("Downloading..."), QStringLiteral("Patching..."),
        QStringLiteral("Moving files..."), QStringLiteral("Processing new mods...")};
    for (IRepository *repository : qAsConst(repositories_)) {
        const QString name = repository->name();
        const QString status = repository->statusStr();
        if (status != kReady) {
            if (work.contains(status))
                awaited_.insert(name);
            continue;
        }
        if (!awaited_.remove(name))
            continue;
        if (repository->ticked() && settings_ && settings_->notifyWhenReady())
            notify(readyText(name));
    }
}

#ifdef Q_OS_WIN
void ReadyNotifier::notify(const QString &text)
{
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        if (!failureLogged_) {
            failureLogged_ = true;
            LOG << "No notification area, no notification: " << text;
        }
        return;
    }
    if (!trayIcon_) {
        trayIcon_ = new QSystemTrayIcon(QIcon(QStringLiteral(":/quorvel_icon.png")), this);
        trayIcon_->setToolTip(QStringLiteral("Quorvel"));
        trayIcon_->show();
    }
    LOG << text;
    trayIcon_->showMessage(QStringLiteral("Quorvel"), text);
}
#else
void ReadyNotifier::notify(const QString &text)
{
    if (!bus_)
        bus_ = QDBusConnection::sessionBus();
    if (!bus_->isConnected()) {
        if (!failureLogged_) {
            failureLogged_ = true;
            LOG << "No session bus, no notification: " << text;
        }
        return;
    }
    LOG << text;
    QDBusMessage message =
        QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
    // Application name, id to replace, icon, summary, body, actions, hints,
    // expiry (-1: the service decides).
    message << QStringLiteral("Quorvel") << uint(0) << QString() << text << QString()
            << QStringList() << QVariantMap() << int(-1);
    // Not waited for: a slow or missing service never holds up the window.
    auto *watcher = new QDBusPendingCallWatcher(bus_->asyncCall(message), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher *call) {
                if (call->isError() && !failureLogged_) {
                    failureLogged_ = true;
                    LOG << "No notification service: " << call->error().message();
                }
                call->deleteLater();
            });
}
#endif
