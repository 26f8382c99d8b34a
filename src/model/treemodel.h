#pragma once

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QTimer>

#include "model/ibandwidthmeter.h"
#include "model/irepository.h"
#include "model/jsonreader.h"

class ISync;
class Repository;

Q_DECLARE_METATYPE(IRepository *)

// The root of the sync model: the repositories file, the repositories, the
// engine. Refreshes the repositories' statuses and the rates every second,
// re-reads the repositories file when its update URL serves a new one, and
// tears everything down in order. Lives on the GUI thread.
class TreeModel : public QObject, public virtual IBandwidthMeter
{
    Q_OBJECT

public:
    // Creates the engine and queues its start-up on the worker thread.
    explicit TreeModel(QObject *parent);
    // Uses an engine created (and moved to its thread) by the caller; its
    // start-up slot is queued when it has one. The model disposes of it.
    TreeModel(QObject *parent, ISync *engine);
    ~TreeModel() override;

    QList<IRepository *> repositories() const;
    QList<Repository *> repositoryObjects() const { return repositories_; }
    ISync *engine() const { return engine_; }
    void stopUpdates();

Q_SIGNALS:
    void repositoriesChanged(QList<IRepository *> repositories);

public Q_SLOTS:
    QString downloadStr() override;
    QString uploadStr() override;
    void updateSpeed();

private Q_SLOTS:
    void update();
    void periodicRepoUpdate();

private:
    void build(ISync *engine);
    void updateRepositories();
    QList<QObject *> modObjects() const;

    int downloadRate_ = 0;
    int uploadRate_ = 0;
    QList<Repository *> repositories_;
    QTimer updateTimer_;
    ISync *engine_ = nullptr;
    QTimer repoUpdateTimer_;
    JsonReader reader_;
};
