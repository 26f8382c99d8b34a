#pragma once

#include <QTreeWidgetItem>

class ISyncItem;
class QCheckBox;
class QPushButton;
class QTreeWidget;

// One row of the repository tree: a repository (with "Start Game" and
// "Join Server") or one of its mods. Texts are re-read on every refresh.
class QvTreeItem : public QTreeWidgetItem
{
public:
    // Repository row: parent is the tree widget.
    QvTreeItem(QTreeWidget *parent, ISyncItem *item, QCheckBox *checkBox, QPushButton *startButton,
               QPushButton *joinButton);
    // Mod row: parent is its repository's row.
    QvTreeItem(QTreeWidgetItem *parent, ISyncItem *item, QCheckBox *checkBox,
               QPushButton *startButton = nullptr, QPushButton *joinButton = nullptr);

    void update();

    ISyncItem *syncItem() const { return item_; }
    QCheckBox *checkBox() const { return checkBox_; }
    QPushButton *startButton() const { return startButton_; }
    QPushButton *joinButton() const { return joinButton_; }

private:
    void init();
    void onCheckboxClicked(bool checked);

    ISyncItem *item_;
    QCheckBox *checkBox_;
    bool requestedTick_ = false;
    QPushButton *startButton_;
    QPushButton *joinButton_;
};
