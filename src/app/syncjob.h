#pragma once

// The headless sync of a dedicated server: the mods of the chosen
// repositories into one folder, through the same model and engine as the
// window, then the game's -mod= argument on the last line of standard
// output. Nothing is stored as a setting; the engine's files are. With
// check set it only verifies the folder, reading and changing nothing.

#include <atomic>
#include <memory>
#include <vector>

#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

#include "app/syncreport.h"

class Mod;
class ModCheck;
class QCoreApplication;
class QThreadPool;
class Repository;
class TreeModel;

struct SyncOptions
{
    QString folder;
    QStringList repositories; // empty: every repository
    bool optional = false;
    int timeoutSeconds = 0; // 0: as long as it takes
    QString port;           // empty: the stored port
    bool check = false;     // only verify what is there
    QString statusFile;     // empty: none
};

class SyncJob : public QObject
{
    Q_OBJECT

public:
    // Exit codes beyond the command line's usual ones.
    // A mod cannot succeed (its .torrent answers 4xx or is no torrent, it
    // has no key), or a check found mods that are not ready.
    static constexpr int kCannotSucceed = 3;
    static constexpr int kNotReady = 4; // timed out, or stopped by a signal

    explicit SyncJob(const SyncOptions &options);
    ~SyncJob() override;

    int run(QCoreApplication &app);

private Q_SLOTS:
    void tick();

private:
    bool folderUsable(QString *error) const;
    bool readLocalFile(QVariantMap *document, QString *error, int *exitCode) const;
    int runSync(QCoreApplication &app, const QVariantMap &local);
    int runCheck(QCoreApplication &app, const QVariantMap &local);
    // Ends before anything started: the error on standard error.
    int refuse(const QString &error, int exitCode);
    // The status file's last word, and the exit code.
    int finish(SyncReport::State state, int exitCode, const QList<ModState> &states);
    QString jobName() const;

    bool selectRepositories(QString *error);
    QList<Repository *> selectedRepositories() const;
    QList<Mod *> wantedMods() const;
    QString modArgument(const QStringList &names) const;

    // The states of the mods as they are now, their rates measured over the
    // last ticks.
    QList<ModState> modStates();
    QList<ModState> syncStates();
    QList<ModState> checkStates();
    void sampleCheckedBytes();
    qint64 measuredRate(const QString &name) const;
    qint64 overallRate(const QList<ModState> &states) const;
    void printNotReady(const QString &heading, const QList<ModState> &states);
    void writeStatus(SyncReport::State state, int exitCode, const QList<ModState> &states);
    void tearDown();

    SyncOptions options_;
    QString folder_;
    TreeModel *model_ = nullptr;
    QTimer ticker_;
    int ticks_ = 0;
    QList<qint64> rates_;
    QHash<QString, QList<qint64>> modBytes_;
    QHash<QString, QString> lastErrors_;
    // Mods that cannot succeed in this run, with the error that said so.
    QHash<QString, QString> failed_;
    // The tracker refusal each mod's progress line told last.
    QHash<QString, QString> shownTrackerErrors_;
    QDeadlineTimer deadline_;
    SyncReport::State outcome_ = SyncReport::State::Running;
    QString statusError_;

    // Check only.
    std::vector<std::unique_ptr<ModCheck>> checks_;
    std::unique_ptr<QThreadPool> pool_;
    std::atomic<bool> cancel_{false};
};
