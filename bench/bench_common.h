/*
 * Generates mod data, drives the programs under test and turns measured times into the figures
 * printed at the end. makeModSet writes the folders and torrent files to disk, and the paths it
 * returns go to the engine or to Qbittorrent::add. Qbittorrent has to be used in order: start,
 * add, polling count, then stop. Its Web API calls look synchronous but spin a nested event loop,
 * so a QCoreApplication must exist and the caller's own events may run meanwhile. A failed
 * measurement travels as -1 and ends up as "n/a".
 */
#pragma once

// What the benchmarks share: generated mod sets, a worker thread for the
// engine, a qbittorrent-nox driven through its Web API with a profile of its
// own, and the figures each benchmark prints on its last line for bench/run:
//
//   RESULT <name>=<value> <name>=<value> ...

#include <functional>
#include <memory>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHttpMultiPart>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QTextStream>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>

#include "common/globals.h"
#include "sandbox.h"
#include "torrentmaker.h"

namespace Bench {

constexpr qint64 kMiB = 1024 * 1024;

// One buffered stream for the whole program, since the static of an inline function is shared by
// every file that includes it. Text may stay in the buffer until flush(), so flush before a long
// step or a child process that prints too.
inline QTextStream &out()
{
    static QTextStream stream(stdout);
    return stream;
}

// One line for bench/run; every value is a plain number or "n/a".
inline void result(const QList<QPair<QString, QString>> &figures)
{
    // Nothing is quoted or escaped, so names and values must hold no spaces: {"mods", "20"} and
    // {"cp_s", "1.50"} give "RESULT mods=20 cp_s=1.50".
    QStringList parts;
    for (const auto &figure : figures)
        parts << figure.first + QLatin1Char('=') + figure.second;
    out() << "RESULT " << parts.join(QLatin1Char(' ')) << "\n";
    out().flush();
}

// Negative means the step failed or never finished; 0 is a real time. 1500 gives "1.50", -1 gives
// "n/a".
inline QString seconds(qint64 ms)
{
    return ms < 0 ? QStringLiteral("n/a") : QString::number(ms / 1000.0, 'f', 2);
}

// The three lists run in parallel: index m is the same mod in each.
struct ModSet
{
    QStringList names;
    QList<QByteArray> torrents;
    QStringList torrentPaths;
    // The size really generated, which rounding can make differ from the size asked for.
    qint64 bytes = 0;
};

// count mods of filesPerMod files each, totalBytes in all, below parent; a
// .torrent of each in torrentDir.
inline ModSet makeModSet(const QString &parent, const QString &torrentDir, int count,
                         int filesPerMod, qint64 totalBytes, const QString &announceUrl,
                         const QString &prefix = QStringLiteral("@BenchMod"))
{
    ModSet set;
    QDir().mkpath(torrentDir);
    // Both counts must be at least 1, as they divide here. The cast keeps their product in 64
    // bits. 1024 MiB over 20 mods of 4 files is 1073741824 / 80 = 13421772 bytes a file, so the
    // set is 64 bytes short of the request. Very small totals are raised to 1 byte a file.
    const qint64 fileSize = qMax<qint64>(1, totalBytes / (qint64(count) * filesPerMod));
    for (int m = 0; m < count; ++m) {
        QList<TestSupport::TorrentMaker::File> files;
        for (int f = 0; f < filesPerMod; ++f)
            files.append({QStringLiteral("addons/part%1.pbo").arg(f), fileSize});
        const QString name = prefix + QString::number(m);
        const QString folder =
            TestSupport::TorrentMaker::writeModFolder(parent, name, files, quint32(1000 + m));
        const QByteArray torrent = TestSupport::TorrentMaker::makeTorrent(folder, announceUrl);
        const QString path = torrentDir + QStringLiteral("/%1.torrent").arg(name);
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(torrent);
        set.names << name;
        set.torrents << torrent;
        set.torrentPaths << path;
        set.bytes += fileSize * filesPerMod;
    }
    return set;
}

// The engine's worker thread, named as the program names it.
class Worker
{
public:
    Worker()
    {
        // The name has to be set before start(), which is when the system thread takes it.
        thread_.setObjectName(QStringLiteral("Quorvel worker thread"));
        thread_.start();
        // A global, so only one Worker may exist at a time, and it must be there before the engine
        // is created.
        workerThread = &thread_;
    }
    ~Worker()
    {
        // Objects living on this thread must be gone before this point, because their deferred
        // deletion needs its event loop. wait() is required: destroying a QThread that still runs
        // aborts the program.
        thread_.quit();
        thread_.wait();
        workerThread = nullptr;
    }

private:
    QThread thread_;
};

// Bytes a process read through read(2) and friends so far (/proc/PID/io).
inline qint64 readChars(qint64 pid = -1)
{
    // A negative pid means the calling process. The result is a running total, so a caller takes
    // the difference of two readings; -1 means it could not be read.
    QFile io(pid < 0 ? QStringLiteral("/proc/self/io") : QStringLiteral("/proc/%1/io").arg(pid));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("rchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

// Resident memory of a process in bytes (/proc/PID/status).
inline qint64 residentBytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // The kernel gives this in kB: "VmRSS:    1234 kB" becomes "1234", then 1234 * 1024 =
        // 1263616 bytes.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

// qbittorrent-nox on a profile folder of its own, queue off, TCP only,
// listening on its own loopback address, driven through its Web API.
class Qbittorrent
{
public:
    static bool installed()
    {
        return !QStandardPaths::findExecutable(QStringLiteral("qbittorrent-nox")).isEmpty();
    }

    Qbittorrent(const QString &profile, const QString &address) : profile_(profile)
    {
        address_ = address;
    }
    ~Qbittorrent() { stop(); }

    // May be called again after stop(): the profile and its preferences are kept, while the Web
    // API port is picked anew each time.
    bool start()
    {
        const QString config = profile_ + QStringLiteral("/qBittorrent/config");
        QDir().mkpath(config);
        webPort_ = TestSupport::freePort();
        QFile conf(config + QStringLiteral("/qBittorrent.conf"));
        // Written only when absent, so that a restart keeps what the program has saved there
        // itself.
        if (!QFileInfo::exists(conf.fileName())) {
            if (!conf.open(QIODevice::WriteOnly))
                return false;
            // No call in this class logs in, so the Web API has to accept local requests without a
            // session.
            conf.write("[LegalNotice]\nAccepted=true\n\n[Preferences]\n"
                       "WebUI\\Address=127.0.0.1\nWebUI\\LocalHostAuth=false\n"
                       "WebUI\\CSRFProtection=false\nWebUI\\HostHeaderValidation=false\n"
                       "Connection\\UPnP=false\n");
            conf.close();
        }
        process_.setProcessChannelMode(QProcess::MergedChannels);
        // Output goes to a file, so no pipe needs draining; appending keeps the output of earlier
        // starts.
        process_.setStandardOutputFile(profile_ + QStringLiteral("/qbittorrent.out"),
                                       QIODevice::Append);
        process_.start(QStringLiteral("qbittorrent-nox"),
                       {QStringLiteral("--profile=") + profile_,
                        QStringLiteral("--webui-port=") + QString::number(webPort_)});
        if (!process_.waitForStarted(10000))
            return false;
        // A started process does not answer yet. get() returns an empty body while the connection
        // is refused, so this polls until a version comes back.
        if (!QTest::qWaitFor([this] { return !get(QStringLiteral("app/version")).isEmpty(); },
                             30000))
            return false;
        // Sent once per object; later starts rely on the profile. With queueing off all torrents
        // may run at once, and with DHT, LSD and PEX off peers come from the tracker.
        if (!prefsSet_) {
            listenPort_ = TestSupport::freePort();
            const QJsonObject prefs{{"queueing_enabled", false},
                                    {"max_active_checking_torrents", -1},
                                    {"bittorrent_protocol", 1},
                                    {"dht", false},
                                    {"lsd", false},
                                    {"pex", false},
                                    {"upnp", false},
                                    {"encryption", 2},
                                    {"current_interface_address", address_},
                                    {"listen_port", listenPort_}};
            post(
                QStringLiteral("app/setPreferences"),
                {{"json", QString::fromUtf8(QJsonDocument(prefs).toJson(QJsonDocument::Compact))}});
            prefsSet_ = true;
        }
        return true;
    }

    // 0 when the process is not running.
    qint64 pid() const { return process_.processId(); }

    // True when the process was not running or ended within two minutes, false when it had to be
    // killed. Calling it twice is harmless, which the destructor relies on.
    bool stop()
    {
        if (process_.state() == QProcess::NotRunning)
            return true;
        post(QStringLiteral("app/shutdown"), {});
        if (!process_.waitForFinished(120000)) {
            process_.kill();
            process_.waitForFinished(10000);
            return false;
        }
        return true;
    }

    // True means only that the torrents were accepted; the download goes on afterwards and is
    // followed with count().
    bool add(const QStringList &torrentPaths, const QString &savePath)
    {
        auto *multi = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        for (const QString &path : torrentPaths) {
            QHttpPart part;
            part.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-bittorrent");
            part.setHeader(QNetworkRequest::ContentDispositionHeader,
                           QStringLiteral("form-data; name=\"torrents\"; filename=\"%1\"")
                               .arg(QFileInfo(path).fileName()));
            QFile file(path);
            file.open(QIODevice::ReadOnly);
            part.setBody(file.readAll());
            multi->append(part);
        }
        QHttpPart save;
        save.setHeader(QNetworkRequest::ContentDispositionHeader, "form-data; name=\"savepath\"");
        save.setBody(savePath.toUtf8());
        multi->append(save);
        QNetworkRequest request(url(QStringLiteral("torrents/add")));
        QNetworkReply *reply = network_.post(request, multi);
        // The multipart must outlive the upload. As a child of the reply it is deleted with it,
        // after wait() has called deleteLater().
        multi->setParent(reply);
        const QByteArray answer = wait(reply);
        return answer.trimmed() == "Ok.";
    }

    // Torrents whose state is one of states (all when states is empty).
    int count(const QStringList &states)
    {
        // A failed request gives an empty body, hence an empty array and a count of 0, so a
        // polling caller simply asks again.
        const QJsonArray list =
            QJsonDocument::fromJson(get(QStringLiteral("torrents/info"))).array();
        int n = 0;
        for (const QJsonValue &value : list) {
            if (states.isEmpty() ||
                states.contains(value.toObject().value(QStringLiteral("state")).toString()))
                ++n;
        }
        return n;
    }

private:
    QUrl url(const QString &api) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1/api/v2/").arg(webPort_) + api);
    }
    QByteArray wait(QNetworkReply *reply)
    {
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // With the loop as its context, the timer is dropped once the loop goes out of scope and
        // cannot fire on a dead object.
        QTimer::singleShot(30000, &loop, &QEventLoop::quit);
        // If the reply has already finished, its signal will not come again and the loop would sit
        // out the full 30 seconds.
        if (!reply->isFinished())
            loop.exec();
        // Network and HTTP errors both yield an empty body, which the callers read as failure.
        const QByteArray body =
            reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
        reply->deleteLater();
        return body;
    }
    QByteArray get(const QString &api) { return wait(network_.get(QNetworkRequest(url(api)))); }
    QByteArray post(const QString &api, const QList<QPair<QString, QString>> &fields)
    {
        QUrlQuery query;
        // Values are encoded beforehand because QUrlQuery leaves "+" alone, and a form decoder
        // would read it as a space: "a+b" is sent as "a%2Bb".
        for (const auto &field : fields)
            query.addQueryItem(field.first,
                               QString::fromUtf8(QUrl::toPercentEncoding(field.second)));
        QNetworkRequest request(url(api));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
        return wait(network_.post(request, query.toString(QUrl::FullyEncoded).toUtf8()));
    }

    QString profile_;
    QString address_;
    quint16 webPort_ = 0;
    quint16 listenPort_ = 0;
    bool prefsSet_ = false;
    QProcess process_;
    QNetworkAccessManager network_;
};

// The states of a qbittorrent torrent that has every byte and serves it.
inline QStringList qbtSeedingStates()
{
    // A torrent that is complete but paused or being checked is in none of these states, so
    // waiting on them also waits for the final check.
    return {QStringLiteral("uploading"), QStringLiteral("stalledUP"), QStringLiteral("forcedUP"),
            QStringLiteral("queuedUP")};
}

} // namespace Bench
