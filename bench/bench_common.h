#pragma once

// What the benchmarks share: generated mod sets, a worker thread for the
// engine, the built program run in a program folder of its own, what a
// tracker counts of each torrent, the CPU time and context switches of a
// process, a qbittorrent-nox driven through its Web API with a profile of its
// own, and the figures each benchmark prints on its last line for bench/run:
//
//   RESULT <name>=<value> <name>=<value> ...

#include <csignal>
#include <functional>
#include <memory>

#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <libtorrent/bdecode.hpp>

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
#include <QSettings>
#include <QStandardPaths>
#include <QTest>
#include <QTextStream>
#include <QThread>
#include <QTimer>
#include <QUrlQuery>

#include "common/globals.h"
#include "programcopy.h"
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

// The same mods announced to another tracker: the announce URL lies outside
// the info dictionary, so the info-hashes stay the same.
inline QStringList announceElsewhere(const QString &parent, const ModSet &set,
                                     const QString &torrentDir, const QString &announceUrl)
{
    QStringList paths;
    QDir().mkpath(torrentDir);
    for (int m = 0; m < set.names.size(); ++m) {
        const QByteArray torrent = TestSupport::TorrentMaker::makeTorrent(
            parent + QLatin1Char('/') + set.names.at(m), announceUrl);
        const QString path = torrentDir + QStringLiteral("/%1.torrent").arg(set.names.at(m));
        QFile file(path);
        if (TestSupport::TorrentMaker::infoHashV1(torrent) !=
                TestSupport::TorrentMaker::infoHashV1(set.torrents.at(m)) ||
            !file.open(QIODevice::WriteOnly) || file.write(torrent) != torrent.size())
            return {};
        paths << path;
    }
    return paths;
}

inline QStringList infoHashes(const ModSet &set)
{
    QStringList hashes;
    for (const QByteArray &torrent : set.torrents)
        hashes << TestSupport::TorrentMaker::infoHashV1(torrent);
    return hashes;
}

// A repositories file of one repository that lists one mandatory mod per key.
inline QByteArray repositoriesFile(const QString &repository, const QStringList &keys,
                                   const QStringList &names, qint64 fileSize)
{
    QJsonArray list;
    for (int m = 0; m < keys.size(); ++m)
        list.append(QJsonObject{{"key", keys.at(m)},
                                {"name", names.at(m)},
                                {"optional", false},
                                {"fileSize", fileSize}});
    return QJsonDocument(
               QJsonObject{{"repositories", QJsonArray{QJsonObject{{"name", repository},
                                                                   {"serverAddress", "127.0.0.1"},
                                                                   {"serverPort", 2302},
                                                                   {"mods", list}}}}})
        .toJson();
}

// The body of a finished reply, empty on an error or after 30 s.
inline QByteArray waitForReply(QNetworkReply *reply)
{
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    const QByteArray body =
        reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
    reply->deleteLater();
    return body;
}

// Sends SIGTERM to pid (by default the process itself) and waits for the
// process to end; the milliseconds that took, or -1 when it had not ended
// after timeoutMs (it is killed then).
inline qint64 terminateTimed(QProcess &process, int timeoutMs, qint64 pid = 0)
{
    if (process.state() == QProcess::NotRunning)
        return -1;
    QElapsedTimer clock;
    clock.start();
    ::kill(static_cast<pid_t>(pid > 0 ? pid : process.processId()), SIGTERM);
    if (process.waitForFinished(timeoutMs))
        return clock.elapsed();
    process.kill();
    process.waitForFinished(10000);
    return -1;
}

// The built program in a program folder of its own, under a name of its own
// (the single-instance check counts only "Quorvel"), started as a user or an
// admin starts it, its output kept in a file.
//
// The window refuses to start while a game process runs, and tests on this
// machine start processes named as the game. Given a PID namespace of its
// own (unshare, as root), the window sees none of them; it is then the one
// child of unshare, and pid() names it.
class Program
{
public:
    Program(const QString &programDir, const QString &name, bool ownPidNamespace = false)
        : copy_(programDir, name),
          isolated_(ownPidNamespace && ::geteuid() == 0 &&
                    !QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty())
    {
    }
    ~Program()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(10000);
        }
    }
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    bool writeRepositories(const QByteArray &json) const
    {
        QFile file(copy_.programDir() + QStringLiteral("/settings/repositories.json"));
        return file.open(QIODevice::WriteOnly) && file.write(json) == json.size();
    }
    // Settings stored before the start, as the settings pane stores them.
    bool writeSettings(const QList<QPair<QString, QVariant>> &values) const
    {
        QSettings ini(copy_.programDir() + QStringLiteral("/settings/Quorvel/Quorvel.ini"),
                      QSettings::IniFormat);
        for (const auto &value : values)
            ini.setValue(value.first, value.second);
        ini.sync();
        return ini.status() == QSettings::NoError;
    }
    bool start(const QStringList &arguments, const QString &workDir, const QString &outputFile,
               const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
    {
        QDir().mkpath(workDir);
        process_.setProcessEnvironment(environment);
        process_.setWorkingDirectory(workDir);
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.setStandardOutputFile(outputFile);
        if (isolated_)
            process_.start(QStringLiteral("unshare"),
                           QStringList{QStringLiteral("--pid"), QStringLiteral("--fork"),
                                       QStringLiteral("--mount-proc"), copy_.path()} +
                               arguments);
        else
            process_.start(copy_.path(), arguments);
        if (!process_.waitForStarted(10000))
            return false;
        return !isolated_ || QTest::qWaitFor([this] { return pid() > 0; }, 10000);
    }
    bool running() const { return process_.state() == QProcess::Running; }
    qint64 pid() const
    {
        if (!isolated_ || process_.state() != QProcess::Running)
            return process_.processId();
        QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(process_.processId()));
        if (!children.open(QIODevice::ReadOnly))
            return 0;
        return children.readAll().trimmed().split(' ').first().toLongLong();
    }
    qint64 terminate(int timeoutMs = 300000) { return terminateTimed(process_, timeoutMs, pid()); }
    int exitCode() const { return process_.exitCode(); }

private:
    TestSupport::ProgramCopy copy_;
    bool isolated_;
    QProcess process_;
};

// What a tracker counts of one torrent: its seeders now, and how many peers
// ever told it they completed the download (a count that a client leaving
// does not take back).
struct SwarmCount
{
    int complete = 0;
    int downloaded = 0;
};

// Asks the tracker's scrape URL about every hash, many at a time (opentracker
// answers up to 64 in one request). A torrent the tracker has no peer of is
// left out.
inline QHash<QString, SwarmCount> scrape(const QString &announceUrl, const QStringList &hashes)
{
    static QNetworkAccessManager network;
    QString base = announceUrl;
    base.replace(QStringLiteral("/announce"), QStringLiteral("/scrape"));
    QHash<QString, SwarmCount> counts;
    constexpr int kPerRequest = 50;
    for (int first = 0; first < hashes.size(); first += kPerRequest) {
        QByteArray url = base.toLatin1();
        for (const QString &hash : hashes.mid(first, kPerRequest))
            url += (url.contains('?') ? "&info_hash=" : "?info_hash=") +
                   QByteArray::fromHex(hash.toLatin1()).toPercentEncoding();
        const QByteArray body = waitForReply(network.get(QNetworkRequest(QUrl::fromEncoded(url))));
        lt::error_code ec;
        const lt::bdecode_node root =
            lt::bdecode(lt::span<char const>(body.constData(), body.size()), ec);
        if (ec || root.type() != lt::bdecode_node::dict_t)
            continue;
        const lt::bdecode_node files = root.dict_find_dict("files");
        for (int i = 0; files && i < files.dict_size(); ++i) {
            const auto entry = files.dict_at(i);
            if (entry.second.type() != lt::bdecode_node::dict_t)
                continue;
            const QString hash = QString::fromLatin1(
                QByteArray(entry.first.data(), int(entry.first.size())).toHex());
            counts.insert(hash, {int(entry.second.dict_find_int_value("complete")),
                                 int(entry.second.dict_find_int_value("downloaded"))});
        }
    }
    return counts;
}

// The hashes whose count done(hash, count) does not accept yet.
inline QStringList notYet(const QString &announceUrl, const QStringList &hashes,
                          const std::function<bool(const QString &, const SwarmCount &)> &done)
{
    const QHash<QString, SwarmCount> counts = scrape(announceUrl, hashes);
    QStringList waiting;
    for (const QString &hash : hashes) {
        if (!done(hash, counts.value(hash)))
            waiting << hash;
    }
    return waiting;
}

// CPU time (user and system, every thread of the process) and context
// switches (voluntary and not) of each of its threads so far. A thread that
// ended takes its switches with it; its CPU time stays with the process.
struct Usage
{
    double cpuSeconds = -1;
    QHash<qint64, qint64> threadSwitches;
};

inline Usage usage(qint64 pid)
{
    Usage usage;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return usage;
    const QByteArray line = stat.readAll();
    // The fields after the command name, which may hold spaces, start with
    // the state; user and system time are the 12th and 13th of them.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return usage;
    const double ticks = double(sysconf(_SC_CLK_TCK));
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile status(tasks + QLatin1Char('/') + task + QStringLiteral("/status"));
        if (!status.open(QIODevice::ReadOnly))
            continue;
        qint64 switches = 0;
        for (const QByteArray &entry : status.readAll().split('\n')) {
            if (entry.startsWith("voluntary_ctxt_switches:") ||
                entry.startsWith("nonvoluntary_ctxt_switches:"))
                switches += entry.mid(entry.indexOf(':') + 1).trimmed().toLongLong();
        }
        usage.threadSwitches.insert(task.toLongLong(), switches);
    }
    usage.cpuSeconds = (fields.at(11).toLongLong() + fields.at(12).toLongLong()) / ticks;
    return usage;
}

// The context switches between two readings, summed over the threads alive
// at the second one: a thread counts from the first reading, or from zero
// when it started in between. A thread that ended in between is not counted
// (the kernel keeps its switches only for the process's own rusage), so a
// process whose threads come and go shows fewer than it made, never a
// negative number. -1 when either reading failed.
inline qint64 switchesBetween(const Usage &from, const Usage &to)
{
    if (from.cpuSeconds < 0 || to.cpuSeconds < 0)
        return -1;
    qint64 switches = 0;
    for (auto it = to.threadSwitches.cbegin(); it != to.threadSwitches.cend(); ++it)
        switches += it.value() - from.threadSwitches.value(it.key(), 0);
    return switches;
}

// Threads alive at the second reading that were not at the first, and the
// other way round.
inline int threadsStarted(const Usage &from, const Usage &to)
{
    int started = 0;
    for (auto it = to.threadSwitches.cbegin(); it != to.threadSwitches.cend(); ++it)
        started += from.threadSwitches.contains(it.key()) ? 0 : 1;
    return started;
}

inline int threadsEnded(const Usage &from, const Usage &to)
{
    return threadsStarted(to, from);
}

// Counts the context switches of a process from now on, in the kernel: one
// software counter per thread alive now, each also counting the threads (and
// processes) that thread starts later. A thread that ends keeps its count in
// its counter, so, unlike the figures of /proc, nothing is lost when a thread
// pool lets its idle threads go. Needs perf events (root, or a
// perf_event_paranoid that allows them); count() is -1 otherwise.
class SwitchCounter
{
public:
    explicit SwitchCounter(qint64 pid)
    {
        const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
        const QStringList threads =
            pid > 0 ? QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot) : QStringList();
        for (const QString &thread : threads) {
            perf_event_attr attr{};
            attr.type = PERF_TYPE_SOFTWARE;
            attr.size = sizeof(attr);
            attr.config = PERF_COUNT_SW_CONTEXT_SWITCHES;
            attr.inherit = 1;
            const long fd = ::syscall(__NR_perf_event_open, &attr, thread.toInt(), -1, -1,
                                      PERF_FLAG_FD_CLOEXEC);
            // A thread that ended since the listing has nothing more to count.
            if (fd >= 0)
                fds_ << int(fd);
            else if (QFileInfo::exists(tasks + QLatin1Char('/') + thread))
                failed_ = true;
        }
        failed_ = failed_ || fds_.isEmpty();
    }
    ~SwitchCounter()
    {
        for (const int fd : fds_)
            ::close(fd);
    }
    SwitchCounter(const SwitchCounter &) = delete;
    SwitchCounter &operator=(const SwitchCounter &) = delete;

    qint64 count() const
    {
        if (failed_)
            return -1;
        qint64 total = 0;
        for (const int fd : fds_) {
            quint64 value = 0;
            if (::read(fd, &value, sizeof(value)) != sizeof(value))
                return -1;
            total += qint64(value);
        }
        return total;
    }

private:
    QList<int> fds_;
    bool failed_ = false;
};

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

// One counter of /proc/PID/io so far: "rchar" (bytes through read(2) and
// friends, sockets included) or "read_bytes" (bytes fetched from the disk,
// page faults on mapped files included); -1 when it cannot be read.
inline qint64 ioCounter(qint64 pid, const QByteArray &counter)
{
    QFile io(QStringLiteral("/proc/%1/io").arg(pid));
    if (pid <= 0 || !io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith(counter + ':'))
            return line.mid(counter.size() + 1).trimmed().toLongLong();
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

    qint64 pid() const { return process_.processId(); }
    bool running() const { return process_.state() == QProcess::Running; }
    // The port it listens on for peers, the same on every start.
    quint16 listenPort() const { return listenPort_; }

    // Ends it as SIGTERM from a service manager does; the milliseconds to
    // its exit, -1 when it did not end in time.
    qint64 terminate(int timeoutMs = 300000) { return terminateTimed(process_, timeoutMs); }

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

    // Adds the .torrent files, all in one request.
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
        return postAdd(multi, savePath);
    }

    // Adds the torrents of these URLs, all in one request; it fetches the
    // .torrent files itself.
    bool addUrls(const QStringList &urls, const QString &savePath)
    {
        auto *multi = new QHttpMultiPart(QHttpMultiPart::FormDataType);
        QHttpPart list;
        list.setHeader(QNetworkRequest::ContentDispositionHeader, "form-data; name=\"urls\"");
        list.setBody(urls.join(QLatin1Char('\n')).toUtf8());
        multi->append(list);
        return postAdd(multi, savePath);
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
    bool postAdd(QHttpMultiPart *multi, const QString &savePath)
    {
        QHttpPart save;
        save.setHeader(QNetworkRequest::ContentDispositionHeader, "form-data; name=\"savepath\"");
        save.setBody(savePath.toUtf8());
        multi->append(save);
        QNetworkRequest request(url(QStringLiteral("torrents/add")));
        QNetworkReply *reply = network_.post(request, multi);
        multi->setParent(reply);
        return waitForReply(reply).trimmed() == "Ok.";
    }
    QByteArray get(const QString &api)
    {
        return waitForReply(network_.get(QNetworkRequest(url(api))));
    }
    QByteArray post(const QString &api, const QList<QPair<QString, QString>> &fields)
    {
        QUrlQuery query;
        for (const auto &field : fields)
            query.addQueryItem(field.first,
                               QString::fromUtf8(QUrl::toPercentEncoding(field.second)));
        QNetworkRequest request(url(api));
        request.setHeader(QNetworkRequest::ContentTypeHeader, "application/x-www-form-urlencoded");
        return waitForReply(network_.post(request, query.toString(QUrl::FullyEncoded).toUtf8()));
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
