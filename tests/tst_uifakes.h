/*
 * Plain public fields stand behind the virtual interfaces: a test sets a field, the window reads
 * it through an override, and counters or a call log show what the window did in return. Mod and
 * Repository take their name, tick and status handling from Item, and a Repository creates and
 * deletes its own Mods. Settings looks its answers up by string key, and most of its setters leave
 * that table alone, so a getter keeps its old answer after them.
 */
#pragma once

// Small stand-ins for the model's items, the bandwidth meter and the
// settings, for the window's own decisions.

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include "model/ibandwidthmeter.h"
#include "model/imod.h"
#include "model/irepository.h"
#include "ui/isettings.h"

namespace UiFakes {

// The virtual base lets a derived class that also inherits ISyncItem virtually through another
// interface share one ISyncItem, with these overrides answering for both.
class Item : public virtual ISyncItem
{
public:
    explicit Item(const QString &name) : name_(name) {}

    QString name() const override { return name_; }
    QString statusStr() override
    {
        // Reading has a side effect: an extra call, even from a test's own check, raises the
        // count.
        ++statusReads;
        return status;
    }
    QString etaStr() const override { return QString(); }
    QString sizeStr() const override { return size; }
    bool optional() override { return isOptional; }
    bool ticked() override { return isTicked; }
    void checkboxClicked() override
    {
        ++clicks;
        // The tick flips at once and isOptional isn't consulted: from false, two clicks leave
        // isTicked false and clicks at 2.
        isTicked = !isTicked;
    }
    void check() override { ++checks; }
    bool active() override { return isActive; }
    QString progressStr() override { return progressText; }
    SyncProgress progress() override { return {progressText, fraction}; }
    QString timeLeftStr() override { return timeLeft; }

    QString status = QStringLiteral("Inactive");
    QString size = QStringLiteral("1.00 MB");
    QString progressText = QStringLiteral("0.00/1.00");
    // Not derived from progressText: setting that to "0.50/1.00" leaves progress() reporting -1
    // here until the test changes both.
    double fraction = -1;
    QString timeLeft;
    bool isOptional = true;
    bool isTicked = false;
    bool isActive = false;
    int clicks = 0;
    int checks = 0;
    int statusReads = 0;

private:
    QString name_;
};

class Mod : public Item, public IMod
{
public:
    using Item::Item;
    // Follows the tick, so checkboxClicked() changes this answer too.
    bool wanted() override { return isTicked; }
    qint64 bytesLeft() override { return left; }
    qint64 downloadRate() override { return rate; }
    bool pausedByUser() override { return paused; }
    void setPausedByUser(bool value) override
    {
        paused = value;
        // Counts calls, not changes of value: passing true twice adds 2, while assigning paused
        // directly adds nothing.
        ++pauseChanges;
    }
    QString folder() override { return folderPath; }

    qint64 left = 0;
    qint64 rate = 0;
    bool paused = false;
    int pauseChanges = 0;
    QString folderPath;
};

class Repository : public Item, public IRepository
{
public:
    using Item::Item;
    // The repository owns its mods, so pointers from addMod() and mods() dangle once it is gone.
    ~Repository() override { qDeleteAll(modList); }

    // The caller may set fields on the returned mod but must not delete it.
    Mod *addMod(const QString &name)
    {
        auto *mod = new Mod(name);
        modList.append(mod);
        return mod;
    }
    QList<IMod *> mods() const override
    {
        QList<IMod *> result;
        // A QList<Mod *> doesn't convert to a QList<IMod *>, so the pointers are upcast one by
        // one, in the order they were added.
        for (Mod *mod : modList)
            result.append(mod);
        return result;
    }
    // Starting and joining leave status and error untouched; a test sets those itself.
    void start() override { ++starts; }
    void join() override { ++joins; }
    QString launchError() const override { return error; }

    QList<Mod *> modList;
    QString error;
    int starts = 0;
    int joins = 0;
};

class BandwidthMeter : public IBandwidthMeter
{
public:
    QString uploadStr() override { return upload; }
    QString downloadStr() override { return download; }
    QString upload = QStringLiteral("3.5 kB/s");
    QString download = QStringLiteral("1200.0 kB/s");
};

// Answers from a table and records every setter call as "name(value)".
class Settings : public ISettings
{
public:
    // A missing key reads as an empty string, which makes a flag false and modFilesSize() 0.
    QHash<QString, QString> values;
    // Kept in call order. Getters leave no entry, apart from takeMoveLeftovers(), which also
    // changes the table.
    QStringList calls;

    QString text(const QString &key) { return values.value(key); }
    // The match is exact: "1" or "True" counts as false.
    bool flag(const QString &key) { return values.value(key) == QLatin1String("true"); }
    void record(const QString &call) { calls.append(call); }
    static QString str(bool value)
    {
        return value ? QStringLiteral("true") : QStringLiteral("false");
    }

    QString arma3Path() override { return text("arma3Path"); }
    void resetArma3Path() override { record("resetArma3Path()"); }
    void setArma3Path(QString path) override { record("setArma3Path(" + path + ")"); }
    QString teamSpeak3Path() override { return text("teamSpeak3Path"); }
    void resetTeamSpeak3Path() override { record("resetTeamSpeak3Path()"); }
    void setTeamSpeak3Path(QString path) override { record("setTeamSpeak3Path(" + path + ")"); }
    QString steamPath() override { return text("steamPath"); }
    void resetSteamPath() override
    {
        record("resetSteamPath()");
        // Unlike resetArma3Path(), this updates the table, so steamPath() then returns the
        // "steamDefault" entry, or an empty string without one.
        values["steamPath"] = values.value("steamDefault");
    }
    void setSteamPath(QString path) override { record("setSteamPath(" + path + ")"); }
    QString modDownloadPath() override { return text("modDownloadPath"); }
    void resetModDownloadPath() override
    {
        record("resetModDownloadPath()");
        values["modDownloadPath"] = values.value("defaultModDownloadPath");
    }
    void setModDownloadPath(QString path) override
    {
        record("setModDownloadPath(" + path + ")");
        // Stored as well as logged, so modDownloadPath() and modDownloadPathChosen() reflect the
        // new path straight away.
        values["modDownloadPath"] = path;
    }
    QString launchParameters() override { return text("launchParameters"); }
    void setLaunchParameters(QString parameters) override
    {
        record("setLaunchParameters(" + parameters + ")");
    }
    QString port() override { return text("port"); }
    void setPort(QString port) override { record("setPort(" + port + ")"); }
    QString maxDownload() override { return text("maxDownload"); }
    bool maxDownloadEnabled() override { return flag("maxDownloadEnabled"); }
    void setMaxDownloadEnabled(bool enabled) override
    {
        record("setMaxDownloadEnabled(" + str(enabled) + ")");
    }
    void setMaxDownload(QString limit) override { record("setMaxDownload(" + limit + ")"); }
    QString maxUpload() override { return text("maxUpload"); }
    bool maxUploadEnabled() override { return flag("maxUploadEnabled"); }
    void setMaxUploadEnabled(bool enabled) override
    {
        record("setMaxUploadEnabled(" + str(enabled) + ")");
    }
    void setMaxUpload(QString limit) override { record("setMaxUpload(" + limit + ")"); }
    bool deltaPatchingEnabled() override { return flag("deltaPatchingEnabled"); }
    void setDeltaPatchingEnabled(bool enabled) override
    {
        record("setDeltaPatchingEnabled(" + str(enabled) + ")");
    }
    QString bugReportUrl() override { return text("bugReportUrl"); }
    bool notifyWhenReady() override { return flag("notifyWhenReady"); }
    void setNotifyWhenReady(bool enabled) override
    {
        record("setNotifyWhenReady(" + str(enabled) + ")");
    }
    QString defaultModDownloadPath() override { return text("defaultModDownloadPath"); }
    qint64 modFilesSize() override { return values.value("modFilesSize").toLongLong(); }
    QString settingsWriteError() override { return text("settingsWriteError"); }
    // Derived from the path itself, so a reset to a non-empty default also counts as chosen.
    bool modDownloadPathChosen() override { return !text("modDownloadPath").isEmpty(); }
    QString suggestedArma3Path() override { return text("suggestedArma3Path"); }
    QString suggestedSteamPath() override { return text("suggestedSteamPath"); }
    QStringList takeMoveLeftovers() override
    {
        record("takeMoveLeftovers()");
        // take() removes the entry, so a second call returns an empty list. Empty lines are
        // dropped: "a\n\nb" gives "a" and "b".
        return values.take("moveLeftovers").split('\n', Qt::SkipEmptyParts);
    }
};

} // namespace UiFakes
