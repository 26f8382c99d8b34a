#pragma once

#include <optional>

#include <QtGlobal>
#ifndef Q_OS_WIN
#include <QDBusConnection>
#endif
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

#include "model/irepository.h"

class ISettings;
class QSystemTrayIcon;

// Tells the desktop when a ticked repository has become "Ready" through work
// done in this run, through the desktop's notification service (the
// freedesktop notifications interface on the session bus; on Windows a
// message of the program's icon in the notification area). Without a session
// bus, a notification service or a notification area nothing is shown and
// the program goes on.
class ReadyNotifier : public QObject
{
    Q_OBJECT

public:
    // The session bus, connected to when the first notification is sent.
    explicit ReadyNotifier(QObject *parent = nullptr);
#ifndef Q_OS_WIN
    // A bus of the caller's choice.
    ReadyNotifier(const QDBusConnection &bus, QObject *parent = nullptr);
#endif

    void setSettings(ISettings *settings)
    {
        settings_ = settings;
    }

    // The text shown for a repository that has become ready.
    static QString readyText(const QString &repositoryName);

public Q_SLOTS:
    void setRepositories(QList<IRepository *> repositories);
    // Looks at every repository once; called on each refresh of the window.
    void update();

private:
    void notify(const QString &text);

#ifdef Q_OS_WIN
    QSystemTrayIcon *trayIcon_ = nullptr;
#else
    std::optional<QDBusConnection> bus_;
#endif
    ISettings *settings_ = nullptr;
    QList<IRepository *> repositories_;
    // Repositories seen at work towards "Ready" since they were last ready, by
    // name: names stay while a re-read of the repositories file replaces the
    // objects.
    QSet<QString> awaited_;
    bool failureLogged_ = false;
};
