#include "ui/qvtreeitem.h"

#include <QCheckBox>
#include <QPushButton>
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
    const QString status = item_->statusStr();
    setText(2, status);
    setText(3, item_->progressStr());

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
