#include "tracker.h"

#include <csignal>

#include <sys/types.h>

#include <QDir>
#include <QFile>
#include <QTcpSocket>
#include <QThread>
#include <QUuid>

#include "sandbox.h"

namespace TestSupport {

namespace {
constexpr const char *kWhitelist = "whitelist";
constexpr QFileDevice::Permissions kWorldReadableDir =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
    QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
constexpr QFileDevice::Permissions kWorldReadableFile =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
    QFileDevice::ReadOther;
} // namespace

Tracker::Tracker()
{
    dir_ = QDir::tempPath() + QStringLiteral("/quorvel-tracker-") +
           QUuid::createUuid().toString(QUuid::WithoutBraces);
    QDir().mkpath(dir_);
    QFile::setPermissions(dir_, kWorldReadableDir);
    writeWhitelist();

    for (int attempt = 0; attempt < 5 && !isRunning(); ++attempt)
        startOn(freePort());
}

bool Tracker::startOn(quint16 port)
{
    port_ = port;
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(QStringLiteral("opentracker"),
                   {QStringLiteral("-i"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                    QString::number(port_), QStringLiteral("-P"), QString::number(port_),
                    QStringLiteral("-d"), dir_, QStringLiteral("-w"),
                    QString::fromLatin1(kWhitelist)});
    if (!process_.waitForStarted(5000))
        return false;
    // Ready once it accepts connections.
    for (int i = 0; i < 100 && process_.state() == QProcess::Running; ++i) {
        QTcpSocket probe;
        probe.connectToHost(QStringLiteral("127.0.0.1"), port_);
        if (probe.waitForConnected(100))
            return true;
        QThread::msleep(50);
    }
    process_.kill();
    process_.waitForFinished(2000);
    return false;
}

void Tracker::stop()
{
    if (process_.state() != QProcess::NotRunning) {
        process_.terminate();
        if (!process_.waitForFinished(3000)) {
            process_.kill();
            process_.waitForFinished(3000);
        }
    }
}

bool Tracker::restart()
{
    stop();
    // The old socket may linger for a moment.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (startOn(port_))
            return true;
        QThread::msleep(250);
    }
    return false;
}

Tracker::~Tracker()
{
    stop();
    QDir(dir_).removeRecursively();
}

bool Tracker::isRunning() const
{
    return process_.state() == QProcess::Running;
}

quint16 Tracker::port() const
{
    return port_;
}

QString Tracker::announceUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1/announce").arg(port_);
}

void Tracker::allow(const QString &infoHashHex)
{
    allow(QStringList{infoHashHex});
}

void Tracker::allow(const QStringList &infoHashesHex)
{
    for (const QString &hash : infoHashesHex)
        hashes_.append(hash.toLower());
    writeWhitelist();
    if (isRunning()) {
        ::kill(static_cast<pid_t>(process_.processId()), SIGHUP);
        // The tracker re-reads the list on its own loop; give it that turn.
        QThread::msleep(300);
    }
}

void Tracker::writeWhitelist()
{
    const QString path = dir_ + QLatin1Char('/') + QLatin1String(kWhitelist);
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        for (const QString &hash : qAsConst(hashes_))
            file.write(hash.toLatin1() + '\n');
    }
    file.close();
    QFile::setPermissions(path, kWorldReadableFile);
}

} // namespace TestSupport
