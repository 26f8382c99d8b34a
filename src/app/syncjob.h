#pragma once

// The headless sync of a dedicated server: the mods of the chosen
// repositories into one folder, through the same model and engine as the
// window, then the game's -mod= argument on the last line of standard
// output. Nothing is stored as a setting; the engine's files are.

#include <QDeadlineTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

class Mod;
class QCoreApplication;
class Repository;
class TreeModel;

struct SyncOptions
{
    QString folder;
    QStringList repositories; // empty: every repository
    bool optional = false;
    int timeoutSeconds = 0; // 0: as long as it takes
    QString port;           // empty: the stored port
};

class SyncJob : public QObject
{
    Q_OBJECT

public:
    // Exit codes beyond the command line's usual ones.
    static constexpr int kNotReady = 4;

    explicit SyncJob(const SyncOptions &options);
    ~SyncJob() override;

    int run(QCoreApplication &app);

private Q_SLOTS:
    void tick();

private:
    enum class Outcome
    {
        Running,
        Ready,
        TimedOut
    };

    bool folderUsable(QString *error) const;
    bool selectRepositories(QString *error);
    QList<Repository *> selectedRepositories() const;
    QList<Mod *> wantedMods() const;
    QString modArgument() const;
    QString progressLine();
    void printNotReady(const QString &heading);
    void tearDown();

    SyncOptions options_;
    QString folder_;
    TreeModel *model_ = nullptr;
    QTimer ticker_;
    int ticks_ = 0;
    QList<int> rates_;
    QDeadlineTimer deadline_;
    Outcome outcome_ = Outcome::Running;
};
