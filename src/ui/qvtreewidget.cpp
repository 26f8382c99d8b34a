#include "ui/qvtreewidget.h"

#include <memory>

#include <QCheckBox>
#include <QAction>
#include <QCursor>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>

#include "engine/isync.h"
#include "model/imod.h"
#include "model/mod.h"
#include "model/modadapter.h"
#include "ui/columnfitter.h"
#include "ui/qvtreeitem.h"

namespace {
constexpr int kColumns = 7;
}

QvTreeWidget::QvTreeWidget(QWidget *parent)
    : QTreeWidget(parent), fitter_(new ColumnFitter(this, 1, {5, 6}))
{
    setColumnCount(kColumns);
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &QvTreeWidget::showContextMenu);
    setExpandsOnDoubleClick(false);
    header()->setStretchLastSection(false);
    connect(this, &QTreeWidget::itemClicked, this,
            [](QTreeWidgetItem *item, int) { item->setExpanded(!item->isExpanded()); });
}

void QvTreeWidget::update()
{
    for (QvTreeItem *row : qAsConst(rows_))
        row->update();
}

void QvTreeWidget::setRepositories(QList<IRepository *> repositories)
{
    // An open menu's actions point at items that may be gone now.
    if (openMenu_) {
        for (QAction *action : openMenu_->actions()) {
            action->disconnect();
            action->setEnabled(false);
        }
        openMenu_->close();
    }
    if (selectionModel())
        selectionModel()->clear();
    clear();
    rows_.clear();

    for (IRepository *repository : repositories) {
        auto *checkBox = new QCheckBox(this);
        auto *startButton = new QPushButton(QStringLiteral("Start Game"), this);
        auto *joinButton = new QPushButton(QStringLiteral("Join Server"), this);
        startButton->setEnabled(false);
        joinButton->setEnabled(false);
        auto *repositoryRow = new QvTreeItem(this, repository, checkBox, startButton, joinButton);
        // The actions fire on press, not on release.
        connect(startButton, &QPushButton::pressed, this,
                [this, repository] { launch(repository, false); });
        connect(joinButton, &QPushButton::pressed, this,
                [this, repository] { launch(repository, true); });
        setItemWidget(repositoryRow, 0, checkBox);
        setItemWidget(repositoryRow, 5, startButton);
        setItemWidget(repositoryRow, 6, joinButton);
        rows_.append(repositoryRow);

        for (IMod *mod : repository->mods()) {
            auto *modCheckBox = new QCheckBox(this);
            auto *modRow = new QvTreeItem(repositoryRow, mod, modCheckBox);
            setItemWidget(modRow, 0, modCheckBox);
            rows_.append(modRow);
        }
    }
    sizeColumns();
}

// Every column fits its contents, with room for longer statuses and sizes;
// "Name" takes what is left once, after which the user can resize every
// column.
void QvTreeWidget::sizeColumns()
{
    QHeaderView *head = header();
    for (int column = 0; column < columnCount(); ++column)
        resizeColumnToContents(column);
    head->resizeSection(2, head->sectionSize(2) + 50);
    head->resizeSection(4, head->sectionSize(4) + 25);
    const int others = head->length() - head->sectionSize(1);
    const int remaining = viewport()->width() - others;
    if (remaining > head->sectionSize(1))
        head->resizeSection(1, remaining);
    head->setSectionResizeMode(1, QHeaderView::Interactive);
    // Every header and both buttons stay in view when the tree is narrow.
    fitter_->fit();
}

void QvTreeWidget::launch(IRepository *repository, bool join)
{
    if (join)
        repository->join();
    else
        repository->start();
    const QString error = repository->launchError();
    if (error.isEmpty())
        return;
    // Not blocking: the press that started this is still being handled.
    auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Cannot start the game"),
                                error, QMessageBox::Ok, window());
    box->setObjectName(QStringLiteral("launchErrorBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

QMenu *QvTreeWidget::contextMenu(QvTreeItem *row)
{
    auto *menu = new QMenu(this);
    ISyncItem *item = row->syncItem();
    if (auto *repository = dynamic_cast<IRepository *>(item)) {
        menu->addAction(QStringLiteral("Force join"),
                        [this, repository] { launch(repository, true); });
        menu->addAction(QStringLiteral("Force start"),
                        [this, repository] { launch(repository, false); });
        menu->addAction(QStringLiteral("Recheck"), [repository] { repository->check(); });
        return menu;
    }
    menu->addAction(QStringLiteral("Recheck"), [item] {
        // A forced start first, so a paused or queued torrent is checked now.
        if (auto *adapter = dynamic_cast<ModAdapter *>(item)) {
            if (Mod *mod = adapter->mod()) {
                if (ISync *sync = mod->sync())
                    sync->forceStartFolder(mod->key());
                mod->check();
                return;
            }
        }
        // Any other kind of row only rechecks itself.
        item->check();
    });
    return menu;
}

void QvTreeWidget::showContextMenu(const QPoint &point)
{
    auto *row = dynamic_cast<QvTreeItem *>(itemAt(point));
    if (!row)
        return;
    std::unique_ptr<QMenu> menu(contextMenu(row));
    openMenu_ = menu.get();
    menu->exec(QCursor::pos());
}
