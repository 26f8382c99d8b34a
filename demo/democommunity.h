#pragma once

// A self-contained gaming community on this machine, for trying Quorvel out:
// generated mods, a patches torrent, a local tracker and web server on
// loopback, a Quorvel mirror that seeds it all, and a Quorvel window on the
// community's repositories file in a player's program folder of its own.
//
//   DemoCommunity demo(executable, folder);
//   demo.prepare() && demo.startMirror() && demo.waitForMirror(ms) && demo.startWindow(env)
//   demo.waitUntilComplete(ms);   // every mod in the player's folder, add-ons installed
//   demo.stop();                  // SIGTERM to window and mirror, waits; then tracker and server
//
// Layout of the demo folder (removed and made again by prepare()):
//   mirror/Quorvel-demo-mirror, mirror/settings/..., mirror/mods/<mods>,
//   mirror/mods/quorvel_patches player/<window name>, player/settings/..., player/mods/<mods>,
//   player/game (the game folder) generated/ (the older version of the patched mod),
//   mirror/mirror.log, player/quorvel.log

#include <memory>

#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace TestSupport {
class HttpServer;
class Tracker;
} // namespace TestSupport

class DemoCommunity
{
public:
    struct Mod
    {
        QString name; // folder name and torrent root, lower case
        QStringList repositories;
        bool optional = false;
        QString torrentUrl;
        QString infoHash;
        qint64 size = 0;
    };

    static const QString kMirrorName;
    // Marks a folder as made by the demo, so that only such a folder is ever
    // removed when the demo starts again.
    static const QString kMarkerFile;

    DemoCommunity(const QString &executable, const QString &folder,
                  const QString &windowName = QStringLiteral("Quorvel"));
    ~DemoCommunity();
    DemoCommunity(const DemoCommunity &) = delete;
    DemoCommunity &operator=(const DemoCommunity &) = delete;

    // Generates the mods and the patch archive, starts tracker and web
    // server, lays out both program folders with their settings.
    bool prepare();
    bool startMirror();
    // Waits until the tracker counts the mirror as a seeder of every torrent.
    bool waitForMirror(int timeoutMs);
    bool startWindow(const QProcessEnvironment &environment);
    // Waits until every mod in the player's folder has the published bytes and
    // the add-ons are installed in the game folder; false on timeout or when
    // a process ended early.
    bool waitUntilComplete(int timeoutMs);
    // Waits until the window's log shows every mod's completion processing
    // done, which the window shows as "Ready".
    bool waitUntilReady(int timeoutMs);
    // Stops the window (if still running), then the mirror, then tracker and
    // server. True when every process ended with exit code 0.
    bool stop();

    bool windowRunning() const;
    bool mirrorRunning() const;
    int windowExitCode() const { return windowExitCode_; }
    int mirrorExitCode() const { return mirrorExitCode_; }
    qint64 mirrorPid() const { return mirrorPid_; }
    qint64 windowPid() const { return windowPid_; }
    quint16 trackerPort() const;

    QString error() const { return error_; }
    QString folder() const { return folder_; }
    QString repositoriesFile() const;
    QString mirrorModsDir() const;
    QString playerProgramDir() const;
    QString playerModsDir() const;
    QString gameDir() const;
    QString windowLog() const;
    QString mirrorLog() const;
    const QList<Mod> &mods() const { return mods_; }
    QString patchesTorrentUrl() const { return patchesUrl_; }
    // What the program's jobs printed while the community was made.
    QString jobOutput() const { return jobOutput_; }
    // Files the mod with the "userconfig" folder installs into the game folder.
    QStringList userconfigFiles() const;

    // Seeders the tracker reports for a v1 info-hash; -1 when it cannot be asked.
    int seeders(const QString &infoHashHex) const;

private:
    bool fail(const QString &message);
    bool makeFolder();
    bool generateMods();
    // Runs one of the program's command-line jobs (the mirror's copy).
    bool runJob(const QStringList &arguments, const QString &what);
    bool publishCommunity();
    bool writeRepositoriesFile();
    bool installProgram(const QString &programDir, const QString &name, QString *path);
    bool writeMirrorSettings();
    bool writePlayerSettings();
    bool stopProcess(QProcess &process, const QString &what, int *exitCode);
    QString tail(const QString &file) const;

    QString executable_;
    QString folder_;
    QString windowName_;
    QString error_;
    QList<Mod> mods_;
    QString patchesUrl_;
    QString patchesInfoHash_;
    QString jobOutput_;
    quint16 mirrorPort_ = 0;
    quint16 windowPort_ = 0;
    QString mirrorProgram_;
    QString windowProgram_;
    std::unique_ptr<TestSupport::Tracker> tracker_;
    std::unique_ptr<TestSupport::HttpServer> http_;
    QProcess mirror_;
    QProcess window_;
    qint64 mirrorPid_ = 0;
    qint64 windowPid_ = 0;
    int mirrorExitCode_ = -1;
    int windowExitCode_ = -1;
};
