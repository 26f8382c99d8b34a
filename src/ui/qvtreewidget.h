#pragma once

#include <QList>
#include <QPoint>
#include <QPointer>
#include <QTreeWidget>

#include "model/irepository.h"

class ColumnFitter;
class QMenu;
class QvTreeItem;

// The repositories and their mods. Rows do not observe the model: update()
// re-reads them, and only a new repository list rebuilds the tree.
class QvTreeWidget : public QTreeWidget
{
    Q_OBJECT

public:
    explicit QvTreeWidget(QWidget *parent = nullptr);

    // Every row, repositories and mods mixed, in creation order.
    const QList<QvTreeItem *> &rows() const { return rows_; }
    // The context menu for a row (parent: this widget; the caller deletes it).
    QMenu *contextMenu(QvTreeItem *row);

public Q_SLOTS:
    void update();
    void setRepositories(QList<IRepository *> repositories);
    void showContextMenu(const QPoint &point);

private:
    void sizeColumns();
    // Starts or joins, and tells the user when the game could not be started.
    void launch(IRepository *repository, bool join);

    QList<QvTreeItem *> rows_;
    QPointer<QMenu> openMenu_;
    ColumnFitter *fitter_;
};
