#include "ui/qvtreewidget.h"

#include <memory>

#include <QCheckBox>
#include <QAction>
#include <QCursor>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRegion>
#include <QSet>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QStyledItemDelegate>
#include <QUrl>

#include "common/gamecheck.h"
#include "common/log.h"
#include "engine/isync.h"
#include "model/imod.h"
#include "model/mod.h"
#include "model/modadapter.h"
#include "model/syncitem.h"
#include "ui/qvprogressdelegate.h"
#include "ui/columnfitter.h"
#include "ui/qvtreeitem.h"

namespace {
constexpr int kColumns = 7;

class MiddleElideDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        option->textElideMode = Qt::ElideMiddle;
    }
};

} // namespace

QvTreeWidget::QvTreeWidget(QWidget *parent)
    : QTreeWidget(parent), fitter_(new ColumnFitter(this, 1, {5, 6})), gameRunning_(&arma3Running)
{
    setColumnCount(kColumns);
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this, &QvTreeWidget::showContextMenu);
    setExpandsOnDoubleClick(false);
    header()->setStretchLastSection(false);
    connect(this, &QTreeWidget::itemClicked, this,
            [](QTreeWidgetItem *item, int) { item->setExpanded(!item->isExpanded()); });
    setItemDelegateForColumn(QvTreeItem::ProgressColumn, new QvProgressDelegate(this));
    // A name cut short keeps its start and its end ("@task_f…_beta"); its
    // tool tip has all of it.
    setItemDelegateForColumn(QvTreeItem::NameColumn, new MiddleElideDelegate(this));
    // With the settings open, sizes and amounts stay whole; the names and
    // statuses give way first.
    fitter_->keepWhole({QvTreeItem::SizeColumn});
}

QvTreeWidget::~QvTreeWidget()
{
    releaseRows();
}

void QvTreeWidget::update()
{
    followLaunch();
    // Every row counts as out of date; those out of sight read the model
    // when they are next painted or asked for their texts.
    for (QvTreeItem *row : qAsConst(rows_))
        row->markStale();

    QRegion changed;
    if (isVisible()) {
        const QHeaderView *head = header();
        const int bottom = viewport()->height();
        for (QTreeWidgetItem *item = itemAt(QPoint(0, 0)); item; item = itemBelow(item)) {
            const QRect rect = visualItemRect(item);
            if (rect.top() >= bottom)
                break;
            if (!static_cast<QvTreeItem *>(item)->refreshTexts())
                continue;
            for (int column : {int(QvTreeItem::StatusColumn), int(QvTreeItem::ProgressColumn)})
                changed += QRect(head->sectionViewportPosition(column), rect.top(),
                                 head->sectionSize(column), rect.height());
        }
    }

    for (QvTreeItem *row : qAsConst(rows_)) {
        if (row->followsModel())
            row->updateWidgets();
    }
    // One repaint for all the cells that changed.
    if (!changed.isEmpty())
        viewport()->update(changed);
}

void QvTreeWidget::releaseRows()
{
    for (QvTreeItem *row : qAsConst(rows_))
        row->release();
    transfers_.clear();
}

QString QvTreeWidget::timeLeftText() const
{
    qint64 left = 0;
    qint64 rate = 0;
    for (IMod *mod : transfers_) {
        left += mod->bytesLeft();
        rate += mod->downloadRate();
    }
    return SyncItem::timeLeftText(left, rate);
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
    // The old rows' items may be gone already: nothing that clearing the
    // tree makes the view ask for may reach them.
    releaseRows();
    if (selectionModel())
        selectionModel()->clear();
    clear();
    rows_.clear();
    QSet<const void *> listed;

    for (IRepository *repository : repositories) {
        auto *checkBox = new QCheckBox(this);
        auto *startButton = new QPushButton(QStringLiteral("Start Game"), this);
        auto *joinButton = new QPushButton(QStringLiteral("Join Server"), this);
        startButton->setEnabled(false);
        joinButton->setEnabled(false);
        auto *repositoryRow = new QvTreeItem(this, repository, checkBox, startButton, joinButton);
        repositoryRow->setLaunchUnderWay(!launchText_.isEmpty());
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
            // A mod listed by several repositories is one transfer.
            const void *transfer = mod;
            if (auto *adapter = dynamic_cast<ModAdapter *>(mod))
                transfer = adapter->mod();
            if (!listed.contains(transfer)) {
                listed.insert(transfer);
                transfers_.append(mod);
            }
        }
    }
    sizeColumns();
}

// Every column fits its contents, with room for longer statuses and sizes
// ("Status" holds the longest status text a row can show); "Name" takes what
// is left once, after which the user can resize every column.
void QvTreeWidget::sizeColumns()
{
    QHeaderView *head = header();
    for (int column = 0; column < columnCount(); ++column)
        resizeColumnToContents(column);
    head->resizeSection(2, qMax(head->sectionSize(2) + 50, statusWidth()));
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
    // Steam takes a while to bring the game up; another press meanwhile
    // would only start it again.
    if (!launchText_.isEmpty())
        return;
    if (join)
        repository->join();
    else
        repository->start();
    const QString error = repository->launchError();
    if (error.isEmpty()) {
        launchDeadline_.setRemainingTime(kLaunchSeconds * 1000);
        setLaunchText(join ? QStringLiteral("Joining %1\u2026").arg(repository->name())
                           : QStringLiteral("Starting the game\u2026"));
        return;
    }
    // Not blocking: the press that started this is still being handled.
    auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Cannot start the game"),
                                error, QMessageBox::Ok, window());
    box->setObjectName(QStringLiteral("launchErrorBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void QvTreeWidget::tickRepositories(const QStringList &names)
{
    for (QvTreeItem *row : qAsConst(rows_)) {
        auto *repository = dynamic_cast<IRepository *>(row->syncItem());
        QCheckBox *box = row->checkBox();
        if (repository && names.contains(repository->name()) && !repository->ticked() &&
            box->isEnabled())
            box->click();
    }
}

void QvTreeWidget::followLaunch()
{
    if (launchText_.isEmpty())
        return;
    if (launchDeadline_.hasExpired() || (gameRunning_ && gameRunning_()))
        setLaunchText(QString());
}

void QvTreeWidget::setLaunchText(const QString &text)
{
    launchText_ = text;
    for (QvTreeItem *row : qAsConst(rows_)) {
        if (row->startButton()) {
            row->setLaunchUnderWay(!text.isEmpty());
            row->updateWidgets();
        }
    }
    emit launchTextChanged(text);
}

// What a status cell needs for the widest of the fixed status texts, as the
// view's delegate measures a cell.
int QvTreeWidget::statusWidth() const
{
    QStyleOptionViewItem option = viewOptions();
    option.features |= QStyleOptionViewItem::HasDisplay;
    int width = 0;
    for (const QString &text : SyncStatus::allTexts()) {
        option.text = text;
        width = qMax(
            width,
            style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), this).width());
    }
    return width;
}

namespace {

// A mod row's "Recheck": a forced start first, so a paused or queued torrent
// is checked now; a pause of the player's own ends with it.
void recheckMod(ISyncItem *item)
{
    if (auto *adapter = dynamic_cast<ModAdapter *>(item)) {
        if (Mod *mod = adapter->mod()) {
            if (mod->pausedByUser())
                mod->setPausedByUser(false);
            if (ISync *sync = mod->sync())
                sync->forceStartFolder(mod->key());
            mod->check();
            return;
        }
    }
    // Any other kind of row only rechecks itself.
    item->check();
}

} // namespace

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
        // Each mod the repository wants, as its own row's "Recheck" does it.
        menu->addAction(QStringLiteral("Recheck All"), [repository] {
            for (IMod *mod : repository->mods()) {
                if (mod->wanted())
                    recheckMod(mod);
            }
        });
        return menu;
    }
    menu->addAction(QStringLiteral("Recheck"), [item] { recheckMod(item); });
    if (auto *mod = dynamic_cast<IMod *>(item)) {
        const bool paused = mod->pausedByUser();
        QAction *pause =
            menu->addAction(paused ? QStringLiteral("Resume") : QStringLiteral("Pause"),
                            [mod, paused] { mod->setPausedByUser(!paused); });
        // Only a running transfer can be paused.
        pause->setEnabled(paused || mod->statusStr() != QStringLiteral("Inactive"));
        const QString folder = mod->folder();
        QAction *open =
            menu->addAction(QStringLiteral("Open Folder"), [this, folder] { openFolder(folder); });
        open->setEnabled(!folder.isEmpty() && QFileInfo(folder).isDir());
    }
    return menu;
}

void QvTreeWidget::openFolder(const QString &folder)
{
    if (QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
        return;
    // Without a file manager to open the user can still copy the path.
    LOG_WARNING << "No file manager opened " << folder;
    auto *box = new QMessageBox(QMessageBox::Information, QStringLiteral("Open Folder"),
                                QStringLiteral("No file manager could be opened. The mod's folder "
                                               "is:\n\n%1")
                                    .arg(QDir::toNativeSeparators(folder)),
                                QMessageBox::Ok, window());
    box->setObjectName(QStringLiteral("openFolderBox"));
    box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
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
