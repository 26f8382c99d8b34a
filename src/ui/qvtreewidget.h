#pragma once

#include <functional>

#include <QDeadlineTimer>
#include <QList>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QTreeWidget>

#include "model/irepository.h"

class ColumnFitter;
class QMenu;
class QvTreeItem;

// The repositories and their mods. Rows do not observe the model: update()
// re-reads them, and only a new repository list rebuilds the tree. A refresh
// reads only the rows in sight and repaints only the cells that changed, in
// one go; the other rows catch up when they come into sight.
class QvTreeWidget : public QTreeWidget
{
    Q_OBJECT

public:
    explicit QvTreeWidget(QWidget *parent = nullptr);
    ~QvTreeWidget() override;

    // Every row, repositories and mods mixed, in creation order.
    const QList<QvTreeItem *> &rows() const { return rows_; }
    // The context menu for a row (parent: this widget; the caller deletes it).
    QMenu *contextMenu(QvTreeItem *row);
    // The bytes left over every mod of the tree, each counted once however
    // many repositories list it, and the time left at their present rates
    // ("1.2 GB left, about 2 min"); empty when nothing is left.
    QString timeLeftText() const;

    // While a launch from this tree is under way: what it does ("Starting
    // the game…", "Joining Main EU…"); empty otherwise. A launch is under
    // way from the press until the game is seen running, or for at most
    // kLaunchSeconds; meanwhile no other one starts.
    QString launchText() const { return launchText_; }
    static constexpr int kLaunchSeconds = 15;
    // Ticks the named repositories that are not ticked, as a click on their
    // check boxes does.
    void tickRepositories(const QStringList &names);
    // Asked before a click ticks a repository; false leaves it unticked (the
    // window asks for a mod download folder first). Every tick is allowed
    // unless set.
    void setTickCheck(const std::function<bool(IRepository *)> &check) { tickCheck_ = check; }
    bool allowsTick(IRepository *repository) const { return !tickCheck_ || tickCheck_(repository); }
    // How the tree sees that the game runs (the game check unless set).
    void setGameCheck(const std::function<bool()> &gameRunning) { gameRunning_ = gameRunning; }

Q_SIGNALS:
    // A launch began or ended.
    void launchTextChanged(const QString &text);

public Q_SLOTS:
    void update();
    void setRepositories(QList<IRepository *> repositories);
    void showContextMenu(const QPoint &point);

private:
    void sizeColumns();
    int statusWidth() const;
    void releaseRows();
    // Starts or joins, and tells the user when the game could not be started.
    void launch(IRepository *repository, bool join);
    // Ends a launch whose game runs or whose time is up.
    void followLaunch();
    void openFolder(const QString &folder);
    void setLaunchText(const QString &text);

    QList<QvTreeItem *> rows_;
    // One listing of each mod, for the time left.
    QList<IMod *> transfers_;
    QPointer<QMenu> openMenu_;
    ColumnFitter *fitter_;
    QString launchText_;
    QDeadlineTimer launchDeadline_;
    std::function<bool()> gameRunning_;
    std::function<bool(IRepository *)> tickCheck_;
};
