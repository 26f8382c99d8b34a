/*
 * Runs opentracker as a child process and controls it through its whitelist file, signals and HTTP
 * scrape. The constructor writes the whitelist before the first start, since the tracker is told
 * to read it. allow() adds to hashes_, rewrites the file from that list and then has the tracker
 * reload it. stop() and restart() keep the port, the folder and the list, so announce URLs already
 * put into torrents stay valid.
 */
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
// 0755 for the folder and 0644 for the list, set explicitly so that the umask cannot take the read
// rights away.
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

    // Another process may take the port between freePort() and the tracker's bind, so each attempt
    // asks for a new one.
    for (int attempt = 0; attempt < 5 && !isRunning(); ++attempt)
        startOn(freePort());
}

bool Tracker::startOn(quint16 port)
{
    port_ = port;
    process_.setProcessChannelMode(QProcess::MergedChannels);
    // -p is the TCP port and -P the UDP port, both the same number here. The whitelist is given by
    // bare name because it is looked up inside the -d folder.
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
    // Reached when the tracker exited early or never accepted a connection; it is ended here so
    // that the next attempt can start the process again.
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
    // The tracker must be gone before the folder it works in is removed.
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

Tracker::Counts Tracker::scrape(const QString &infoHashHex) const
{
    Counts counts;
    const QByteArray hash = QByteArray::fromHex(infoHashHex.toLatin1());
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port_);
    // 40 hex digits decode to 20 bytes; a hash of another length leaves both counts at -1.
    if (hash.size() != 20 || !socket.waitForConnected(2000))
        return counts;
    socket.write("GET /scrape?info_hash=" + hash.toPercentEncoding() +
                 " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray answer;
    // HTTP/1.0 without keep-alive ends with the server closing the connection, which ends this
    // loop; otherwise two seconds of silence do.
    while (socket.waitForReadyRead(2000))
        answer += socket.readAll();
    answer += socket.readAll();
    const auto number = [&answer](const QByteArray &key) {
        // Builds the bencoded key with the start of its integer, such as "8:completei". The length
        // prefix keeps "complete" from matching inside "10:incompletei5e". In "8:completei3e" the
        // digits between marker and 'e' give 3.
        const QByteArray marker = QByteArray::number(key.size()) + ':' + key + 'i';
        const int at = answer.indexOf(marker);
        if (at < 0)
            return -1;
        const int start = at + marker.size();
        const int end = answer.indexOf('e', start);
        bool ok = false;
        const int value = answer.mid(start, end - start).toInt(&ok);
        return ok ? value : -1;
    };
    counts.complete = number("complete");
    counts.incomplete = number("incomplete");
    return counts;
}

void Tracker::allow(const QString &infoHashHex)
{
    allow(QStringList{infoHashHex});
}

void Tracker::allow(const QStringList &infoHashesHex)
{
    for (const QString &hash : infoHashesHex)
        hashes_.append(hash.toLower());
    // The file is complete and closed before the signal goes out. It is rewritten from hashes_
    // alone, so lines a test wrote into it by hand are lost here.
    writeWhitelist();
    reload();
}

QString Tracker::whitelistPath() const
{
    return dir_ + QLatin1Char('/') + QLatin1String(kWhitelist);
}

void Tracker::reload()
{
    // processId() is 0 when nothing runs, and kill() with pid 0 would signal the test's own
    // process group.
    if (isRunning()) {
        // The tracker drops root: a list written by another hand must stay
        // readable to it.
        QFile::setPermissions(whitelistPath(), kWorldReadableFile);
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
