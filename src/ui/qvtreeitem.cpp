#include "ui/qvtreeitem.h"

#include <QCheckBox>
#include <QPushButton>
#include <QStringList>
#include <QTreeWidget>

#include "model/imod.h"
#include "model/irepository.h"
#include "model/isyncitem.h"
#include "ui/qvtreewidget.h"

namespace {
const QString kReady = QStringLiteral("Ready");
const QString kWaiting = QStringLiteral("Waiting...");
} // namespace

QvTreeItem::QvTreeItem(QTreeWidget *parent, ISyncItem *item, QCheckBox *checkBox,
                       QPushButton *startButton, QPushButton *joinButton)
    : QTreeWidgetItem(parent), item_(item), checkBox_(checkBox), startButton_(startButton),
      joinButton_(joinButton)
{
    init();
}

QvTreeItem::QvTreeItem(QTreeWidgetItem *parent, ISyncItem *item, QCheckBox *checkBox,
                       QPushButton *startButton, QPushButton *joinButton)
    : QTreeWidgetItem(parent), item_(item), checkBox_(checkBox), startButton_(startButton),
      joinButton_(joinButton)
{
    init();
}

void QvTreeItem::init()
{
    setText(NameColumn, item_->name());
    setText(SizeColumn, item_->sizeStr());
    // The whole text wherever a narrow column cuts it.
    setToolTip(NameColumn, item_->name());
    setToolTip(SizeColumn, item_->sizeStr());
    // All interaction goes through the row's widgets and the context menu.
    setFlags(Qt::ItemIsEnabled);
    checkBox_->setEnabled(item_->optional());
    checkBox_->setChecked(item_->ticked());
    QObject::connect(checkBox_, &QCheckBox::clicked, checkBox_,
                     [this](bool checked) { onCheckboxClicked(checked); });
    update();
}

// The box shows the change as pending, and cannot be clicked again, until a
// refresh sees the model follow it.
void QvTreeItem::onCheckboxClicked(bool checked)
{
    auto *repository = dynamic_cast<IRepository *>(item_);
    auto *tree = dynamic_cast<QvTreeWidget *>(treeWidget());
    if (checked && repository && tree && !tree->allowsTick(repository)) {
        checkBox_->setChecked(false);
        return;
    }
    item_->checkboxClicked();
    requestedTick_ = checked;
    checkBox_->setCheckState(Qt::PartiallyChecked);
    checkBox_->setEnabled(false);
}

void QvTreeItem::update()
{
    refreshTexts();
    updateWidgets(status_);
}

bool QvTreeItem::refreshTexts() const
{
    stale_ = false;
    if (released_)
        return false;
    const QString status = item_->statusStr();
    const SyncProgress progress = item_->progress();
    timeLeft_ = item_->timeLeftStr();
    trackerError_ = item_->trackerErrorStr();
    const double fraction = progress.fraction < 0 ? -1 : progress.fraction;
    const bool changed = status != status_ || progress.text != progress_ || fraction != fraction_;
    status_ = status;
    progress_ = progress.text;
    fraction_ = fraction;
    return changed;
}

QVariant QvTreeItem::data(int column, int role) const
{
    if (column == StatusColumn || column == ProgressColumn) {
        const bool ours = role == Qt::DisplayRole || role == Qt::EditRole ||
                          role == Qt::ToolTipRole ||
                          (column == ProgressColumn && role == ProgressFractionRole);
        if (ours) {
            if (stale_)
                refreshTexts();
            if (column == StatusColumn) {
                if (role == Qt::ToolTipRole)
                    return statusToolTip();
                return status_;
            }
            if (role == ProgressFractionRole)
                return fraction_ < 0 ? QVariant() : QVariant(fraction_);
            // The amounts in full where the column is too narrow for them.
            return progress_;
        }
    }
    return QTreeWidgetItem::data(column, role);
}

// What is left, a tracker's refusal and, for a mod, whom its torrent is in
// touch with: asked for only when the tool tip shows, not on every refresh.
QVariant QvTreeItem::statusToolTip() const
{
    QStringList lines;
    if (!timeLeft_.isEmpty())
        lines << timeLeft_;
    if (!trackerError_.isEmpty())
        lines << QStringLiteral("Tracker: ") + trackerError_;
    if (!released_) {
        if (auto *mod = dynamic_cast<IMod *>(item_)) {
            const QString peers = mod->peersText();
            if (!peers.isEmpty())
                lines << peers;
        }
    }
    return lines.isEmpty() ? QVariant() : QVariant(lines.join(QLatin1Char('\n')));
}

bool QvTreeItem::followsModel() const
{
    return startButton_ || checkBox_->checkState() == Qt::PartiallyChecked;
}

void QvTreeItem::updateWidgets()
{
    if (released_)
        return;
    // A stale row reads just the status here and stays stale, so its cells are still read when
    // asked for.
    updateWidgets(stale_ ? item_->statusStr() : status_);
}

void QvTreeItem::updateWidgets(const QString &status)
{
    if (checkBox_->checkState() == Qt::PartiallyChecked) {
        bool resolve = true;
        // A repository's box waits until its mods follow the click. A tick
        // whose mods then wait for something (no peers, an error, a pause)
        // has been taken up too; waiting on would leave the box disabled
        // for as long as that lasts, and the repository could not be
        // unticked.
        if (auto *repository = dynamic_cast<IRepository *>(item_))
            resolve =
                repository->active() == requestedTick_ || (requestedTick_ && status == kWaiting);
        if (resolve) {
            // Back to a two-state box, so the next click cannot land on the
            // partial state.
            checkBox_->setTristate(false);
            checkBox_->setChecked(requestedTick_);
            checkBox_->setEnabled(true);
        }
    }

    if (startButton_ && joinButton_) {
        const bool ready = status == kReady && !launchUnderWay_;
        startButton_->setEnabled(ready);
        joinButton_->setEnabled(ready);
    }
}
