/*
 * Takes a lock file for this process and, when that is refused, composes the message for the user.
 * One JSON format serves both sides: holderText() is handed over with the lock request, and
 * describeHolder() turns such a text back into words for the process that was refused. The getters
 * describe the latest acquire().
 */
#include "app/processlock.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSysInfo>

#include "common/globals.h"
#include "common/log.h"

ProcessLock::ProcessLock(const QString &path, const QString &inUse, const QString &advice)
    : file_(path), inUse_(inUse), advice_(advice)
{
}

QByteArray ProcessLock::holderText()
{
    // The process id is stored as a string because describeHolder() reads it with toString(),
    // which gives an empty string for a JSON number.
    const QJsonObject holder{
        {QStringLiteral("pid"), QString::number(Platform::currentProcessId())},
        {QStringLiteral("host"), QSysInfo::machineHostName()},
        {QStringLiteral("programFolder"), QDir::toNativeSeparators(Quorvel::programDir())},
    };
    return QJsonDocument(holder).toJson(QJsonDocument::Compact) + '\n';
}

QString ProcessLock::describeHolder(const QByteArray &text)
{
    // Text that does not parse yields an empty object, hence no pid and an empty description.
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

bool ProcessLock::acquire()
{
    const QString path = QDir::toNativeSeparators(file_.path());
    // Reset first, so a retry does not show the outcome of an earlier attempt.
    heldByOther_ = false;
    error_.clear();
    switch (file_.tryLock(holderText())) {
    case Platform::FileLock::Result::Locked:
        LOG << "Holding " << path;
        return true;
    case Platform::FileLock::Result::HeldByOther: {
        heldByOther_ = true;
        const QString holder = describeHolder(file_.holder());
        error_ = inUse_ + QStringLiteral(" in use by another Quorvel") +
                 (holder.isEmpty() ? QString() : QStringLiteral(" (") + holder + QLatin1Char(')')) +
                 QStringLiteral(": the lock file ") + path + QStringLiteral(" is held. ") + advice_;
        return false;
    }
    case Platform::FileLock::Result::Failed:
        break;
    }
    error_ = QStringLiteral("Cannot create the lock file ") + path + QStringLiteral(": ") +
             file_.errorString() + QLatin1Char('.');
    return false;
}
