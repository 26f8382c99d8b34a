#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include "model/imod.h"
#include "model/irepository.h"
#include "model/syncitem.h"

class ModAdapter;

// One game server and the mods needed to play on it. Owns one ModAdapter per
// listed mod, aggregates their statuses and launches the game. Lives on the
// GUI thread; its mods live on the worker thread.
class Repository : public SyncItem, public virtual IRepository
{
public:
    Repository(const QString &name, const QString &serverAddress, unsigned int port,
               const QString &password);
    ~Repository() override;

    bool optional() override;
    bool ticked() override;
    virtual void setTicked(bool ticked);
    void checkboxClicked() override;
    void check() override;
    QString progressStr() override;
    SyncProgress progress() override;
    QList<IMod *> mods() const override;
    void start() override;
    void join() override;
    QString launchError() const override { return launchError_; }
    void processCompletion() override;

    QList<ModAdapter *> modAdapters() const { return adapters_; }
    void stopUpdates();
    void startUpdates();
    QSet<QString> modKeys() const;
    bool hasMod(const QString &key) const;
    // The size of the mod listed under key, in this repository and of the
    // mod itself.
    void setModSize(const QString &key, qint64 size);
    void removeModsExcept(const QSet<QString> &keys);
    // Puts the mod adapters in the order of keys (those not listed last).
    void orderModAdapters(const QStringList &keys);
    // Deletes every mod adapter and then the repository itself.
    void deleteModAdapters();
    void updateStatus();

    QString modParameter() const;
    QStringList joinParameters() const;
    QString createParFile(const QString &modParameter) const;
    void generalLaunch(const QStringList &extraArguments);

    QString serverAddress() const { return serverAddress_; }
    unsigned int port() const { return port_; }
    QString password() const { return password_; }
    bool battlEyeEnabled() const { return battlEyeEnabled_; }
    void setServer(const QString &serverAddress, unsigned int port, const QString &password);
    void setBattlEyeEnabled(bool enabled) { battlEyeEnabled_ = enabled; }

    // Bookkeeping of the mod adapters (called by ModAdapter); the size is
    // that of the adapters held.
    void insertModAdapter(ModAdapter *adapter, int position);
    void removeModAdapter(ModAdapter *adapter);

    // The arguments as they may be shown: a password never appears in a log.
    static QStringList maskedArguments(const QStringList &arguments);

private:
    // The done and total byte counts over the ticked mods; false when the
    // repository itself is not ticked.
    bool progressSums(qint64 *total, qint64 *done);
    void recomputeSize();

    QString serverAddress_;
    unsigned int port_ = 0;
    QString password_;
    bool battlEyeEnabled_ = true;
    QList<ModAdapter *> adapters_;
    bool disposing_ = false;
    QString launchError_;
};
