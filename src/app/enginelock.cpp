#include "app/enginelock.h"

#include <QDir>
#include <QSysInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include "common/globals.h"
#include "common/log.h"
#include "common/settingsmodel.h"

namespace LockHolder {

QByteArray text()
{
    const QJsonObject holder{
        {QStringLiteral("pid"), QString::number(Platform::currentProcessId())},
        {QStringLiteral("host"), QSysInfo::machineHostName()},
        {QStringLiteral("programFolder"), QDir::toNativeSeparators(Quorvel::programDir())},
    };
    return QJsonDocument(holder).toJson(QJsonDocument::Compact) + '\n';
}

QString describe(const QByteArray &text)
{
    const QJsonObject holder = QJsonDocument::fromJson(text).object();
    const QString pid = holder.value(QStringLiteral("pid")).toString();
    if (pid.isEmpty())
        return QString();
    QString description = QStringLiteral("process ") + pid;
    const QString host = holder.value(QStringLiteral("host")).toString();
    if (!host.isEmpty())
        description += QStringLiteral(" on ") + host;
    const QString folder = holder.value(QStringLiteral("programFolder")).toString();
    if (!folder.isEmpty())
        description += QStringLiteral(", program folder ") + folder;
    return description;
}

} // namespace LockHolder

EngineLock::EngineLock() : file_(lockFilePath()) {}

QString EngineLock::lockFilePath()
{
    return SettingsModel::settingsDir() + QStringLiteral("/quorvel.lock");
}

bool EngineLock::acquire()
{
    QDir().mkpath(SettingsModel::settingsDir());
    const QString path = QDir::toNativeSeparators(file_.path());
    heldByOther_ = false;
    error_.clear();
    switch (file_.tryLock(LockHolder::text())) {
    case Platform::FileLock::Result::Locked:
        LOG << "Holding " << path;
        return true;
    case Platform::FileLock::Result::HeldByOther: {
        heldByOther_ = true;
        const QString holder = LockHolder::describe(file_.holder());
        error_ = QStringLiteral("The engine files of this program folder are in use by another "
                                "Quorvel") +
                 (holder.isEmpty() ? QString() : QStringLiteral(" (") + holder + QLatin1Char(')')) +
                 QStringLiteral(": the lock file ") + path +
                 QStringLiteral(" is held. Stop that Quorvel first.");
        return false;
    }
    case Platform::FileLock::Result::Failed:
        break;
    }
    error_ = QStringLiteral("Cannot create the lock file ") + path + QStringLiteral(": ") +
             file_.errorString() + QLatin1Char('.');
    return false;
}
