#pragma once

// Shared fixture of the delta tests: mod folders of chosen file sizes, three
// versions of one mod with their patch archives, and libtorrent sessions on
// loopback that seed or download the patches folder.

#include <map>
#include <memory>

#include <sys/stat.h>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include <QByteArrayList>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QTest>

#include "delta/deltapatcher.h"

namespace DeltaRig {

inline QByteArray bytes(qint64 size, char fill)
{
    return QByteArray(static_cast<int>(size), fill);
}

inline QByteArray randomBytes(qint64 size, quint32 seed)
{
    QRandomGenerator generator(seed);
    QByteArray data(static_cast<int>(size), '\0');
    for (char &c : data)
        c = static_cast<char>(generator.bounded(256));
    return data;
}

inline void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    file.write(content);
}

// Relative path -> content of every file below folder; a pipe or other
// special file is named, not read.
inline QMap<QString, QByteArray> snapshot(const QString &folder)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (!it.fileInfo().isFile() && !it.fileInfo().isSymLink()) {
            files.insert(path.mid(folder.size() + 1), QByteArrayLiteral("<special file>"));
            continue;
        }
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        files.insert(path.mid(folder.size() + 1), file.readAll());
    }
    return files;
}

inline bool copyTree(const QString &from, const QString &to)
{
    QDir().mkpath(to);
    const QMap<QString, QByteArray> files = snapshot(from);
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        QDir().mkpath(QFileInfo(to + QLatin1Char('/') + it.key()).absolutePath());
        QFile file(to + QLatin1Char('/') + it.key());
        if (!file.open(QIODevice::WriteOnly) || file.write(it.value()) != it.value().size())
            return false;
    }
    return true;
}

// Three versions of "@mod": v1 changes a.bin's size, changes same.txt
// without changing its size and adds sub/new.txt; v2 changes a.bin and b.bin.
struct ModVersions
{
    QString v0, v1, v2;
};

inline ModVersions makeVersions(const QString &root)
{
    ModVersions versions{root + QStringLiteral("/v0/@mod"), root + QStringLiteral("/v1/@mod"),
                         root + QStringLiteral("/v2/@mod")};
    writeFile(versions.v0 + QStringLiteral("/a.bin"), randomBytes(1000, 1));
    writeFile(versions.v0 + QStringLiteral("/b.bin"), randomBytes(2000, 2));
    writeFile(versions.v0 + QStringLiteral("/same.txt"), QByteArrayLiteral("hello"));

    QByteArray a1 = randomBytes(1000, 1);
    a1.insert(500, randomBytes(500, 3));
    writeFile(versions.v1 + QStringLiteral("/a.bin"), a1);
    writeFile(versions.v1 + QStringLiteral("/b.bin"), randomBytes(2000, 2));
    writeFile(versions.v1 + QStringLiteral("/same.txt"), QByteArrayLiteral("HELLO"));
    writeFile(versions.v1 + QStringLiteral("/sub/new.txt"), bytes(30, 'n'));

    QByteArray a2 = a1;
    a2.append(randomBytes(300, 4));
    QByteArray b2 = randomBytes(2000, 2);
    b2.replace(100, 10, randomBytes(70, 5));
    writeFile(versions.v2 + QStringLiteral("/a.bin"), a2);
    writeFile(versions.v2 + QStringLiteral("/b.bin"), b2);
    writeFile(versions.v2 + QStringLiteral("/same.txt"), QByteArrayLiteral("HELLO"));
    writeFile(versions.v2 + QStringLiteral("/sub/new.txt"), bytes(30, 'n'));
    return versions;
}

// Entry paths of an archive, as 7-Zip lists them.
inline QStringList archiveEntries(const QString &archive)
{
    QProcess lister;
    lister.start(QStringLiteral("7za"), {QStringLiteral("l"), QStringLiteral("-slt"), archive});
    lister.waitForFinished(-1);
    QStringList entries;
    bool inEntries = false;
    for (const QString &line : QString::fromUtf8(lister.readAllStandardOutput()).split('\n')) {
        if (line.startsWith(QLatin1String("----------")))
            inEntries = true;
        else if (inEntries && line.startsWith(QLatin1String("Path = ")))
            entries.append(line.mid(7));
    }
    entries.sort();
    return entries;
}

// Runs 7za in folder with the given arguments; true on exit code 0.
inline bool sevenZip(const QString &folder, const QStringList &arguments)
{
    QProcess process;
    process.setWorkingDirectory(folder);
    process.start(QStringLiteral("7za"), arguments);
    process.waitForFinished(-1);
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

#ifndef Q_OS_WIN
// A patch that keeps xdelta3 at work until it is killed: the mod folder's
// a.bin is a pipe nobody writes to, which xdelta3 opens first (a pipe is not
// counted in the folder's hash). The folder gets a plain file b.bin too; its
// archive, with a delta of a.bin and a new file, goes into patches. Returns
// the pipe's path.
inline QString makeBlockingPatch(const QString &modFolder, const QString &patches,
                                 const QString &stage)
{
    writeFile(modFolder + QStringLiteral("/b.bin"), randomBytes(500, 13));
    const QString fifo = modFolder + QStringLiteral("/a.bin");
    if (::mkfifo(QFile::encodeName(fifo).constData(), 0600) != 0)
        return QString();
    writeFile(stage + QStringLiteral("/old"), randomBytes(1000, 14));
    writeFile(stage + QStringLiteral("/new"), randomBytes(1200, 14));
    writeFile(stage + QStringLiteral("/delta_patch/new.txt"), "new");
    QProcess::execute(QStringLiteral("xdelta3"),
                      {QStringLiteral("-e"), QStringLiteral("-s"), stage + QStringLiteral("/old"),
                       stage + QStringLiteral("/new"),
                       stage + QStringLiteral("/delta_patch/a.bin.vcdiff")});
    const QString archive = patches + QLatin1Char('/') + QFileInfo(modFolder).fileName() +
                            QStringLiteral(".0.") + DeltaPatcher::deltaHash(modFolder) +
                            QStringLiteral(".7z");
    return sevenZip(stage, {QStringLiteral("a"), archive, QStringLiteral("delta_patch")})
               ? fifo
               : QString();
}
#endif // a named pipe in a folder is POSIX's

// Process id of a running xdelta3 whose command line names path; 0 when none.
inline qint64 xdelta3Reading(const QString &path)
{
    const QStringList pids =
        QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        QFile file(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QByteArrayList arguments = file.readAll().split('\0');
        if (arguments.isEmpty() || !arguments.first().endsWith("xdelta3"))
            continue;
        for (const QByteArray &argument : arguments) {
            if (QString::fromLocal8Bit(argument) == QDir::toNativeSeparators(path))
                return pid.toLongLong();
        }
    }
    return 0;
}

// A session on one loopback address with nothing that leaves the machine.
inline std::unique_ptr<lt::session> makeSession(const QString &address)
{
    lt::settings_pack pack;
    pack.set_str(lt::settings_pack::listen_interfaces, address.toStdString() + ":0");
    pack.set_str(lt::settings_pack::outgoing_interfaces, address.toStdString());
    pack.set_bool(lt::settings_pack::enable_dht, false);
    pack.set_bool(lt::settings_pack::enable_lsd, false);
    pack.set_bool(lt::settings_pack::enable_upnp, false);
    pack.set_bool(lt::settings_pack::enable_natpmp, false);
    pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
    pack.set_int(lt::settings_pack::alert_mask,
                 lt::alert_category::error | lt::alert_category::status);
    return std::make_unique<lt::session>(lt::session_params(pack));
}

// A v1 torrent of the folder "quorvel_patches" below parent, its files in
// the given order (all files of the folder when none are given).
inline std::shared_ptr<lt::torrent_info> makePatchesTorrent(const QString &parent,
                                                            QStringList names = {})
{
    const QString folder = parent + QStringLiteral("/quorvel_patches");
    if (names.isEmpty())
        names = QDir(folder).entryList(QDir::Files, QDir::Name);
    lt::file_storage storage;
    for (const QString &name : names) {
        storage.add_file(("quorvel_patches/" + name).toStdString(),
                         QFileInfo(folder + QLatin1Char('/') + name).size());
    }
    lt::create_torrent creator(storage, 16 * 1024, lt::create_torrent::v1_only);
    lt::set_piece_hashes(creator, parent.toStdString());
    std::vector<char> buffer;
    lt::bencode(std::back_inserter(buffer), creator.generate());
    return std::make_shared<lt::torrent_info>(buffer, lt::from_span);
}

inline lt::torrent_handle addTorrent(lt::session &session,
                                     const std::shared_ptr<lt::torrent_info> &info,
                                     const QString &savePath)
{
    lt::add_torrent_params params;
    params.ti = std::make_shared<lt::torrent_info>(*info);
    params.save_path = savePath.toStdString();
    params.flags &= ~lt::torrent_flags::auto_managed;
    params.flags &= ~lt::torrent_flags::paused;
    return session.add_torrent(params);
}

inline int state(const lt::torrent_handle &handle)
{
    return static_cast<int>(handle.status({}).state);
}

inline bool waitForState(const lt::torrent_handle &handle, lt::torrent_status::state_t wanted,
                         int timeoutMs = 30000)
{
    return QTest::qWaitFor([&] { return handle.status({}).state == wanted; }, timeoutMs);
}

inline int listenPort(lt::session &session)
{
    (void)QTest::qWaitFor([&] { return session.listen_port() != 0; }, 10000);
    return session.listen_port();
}

} // namespace DeltaRig
