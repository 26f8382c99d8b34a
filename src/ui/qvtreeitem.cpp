#include "ui/qvtreeitem.h"

#include <QCheckBox>
#include <QPushButton>
#include <QStringList>
#include <QTreeWidget>

#include "model/irepository.h"
#include "model/isyncitem.h"

namespace {
const QString kReady = QStringLiteral("Ready");
}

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
    setText(1, item_->name());
    setText(4, item_->sizeStr());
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
                          (column == StatusColumn && role == Qt::ToolTipRole) ||
                          (column == ProgressColumn && role == ProgressFractionRole);
        if (ours) {
            if (stale_)
                refreshTexts();
            if (column == StatusColumn) {
                if (role == Qt::ToolTipRole)
                    return toolTip();
                return status_;
            }
            if (role == ProgressFractionRole)
                return fraction_ < 0 ? QVariant() : QVariant(fraction_);
            return progress_;
        }
    }
    return QTreeWidgetItem::data(column, role);
}

QVariant QvTreeItem::toolTip() const
{
    QStringList lines;
    if (!timeLeft_.isEmpty())
        lines << timeLeft_;
    if (!trackerError_.isEmpty())
        lines << QStringLiteral("Tracker: ") + trackerError_;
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
    updateWidgets(stale_ ? item_->statusStr() : status_);
}

void QvTreeItem::updateWidgets(const QString &status)
{
    if (checkBox_->checkState() == Qt::PartiallyChecked) {
        bool resolve = true;
        if (auto *repository = dynamic_cast<IRepository *>(item_))
            resolve = repository->active() == requestedTick_;
        if (resolve) {
            // Back to a two-state box, so the next click cannot land on the
            // partial state.
            checkBox_->setTristate(false);
            checkBox_->setChecked(requestedTick_);
            checkBox_->setEnabled(true);
        }
    }

    if (startButton_ && joinButton_) {
        const bool ready = status == kReady;
        startButton_->setEnabled(ready);
        joinButton_->setEnabled(ready);
    }
}
