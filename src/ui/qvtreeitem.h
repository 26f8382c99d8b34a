#pragma once

#include <QTreeWidgetItem>

class ISyncItem;
class QCheckBox;
class QPushButton;
class QTreeWidget;

// One row of the repository tree: a repository (with "Start Game" and
// "Join Server") or one of its mods.
//
// The status and progress cells are not set as item texts: the row keeps
// what it last read from the model and answers data() for them itself. A refresh
// that finds the row out of sight only marks it stale; a stale row reads the
// model again when something next asks for those cells (the view painting
// it once it is expanded, scrolled or resized into view, or a caller of
// text()), so what is shown is never older than the last refresh.
class QvTreeItem : public QTreeWidgetItem
{
public:
    enum Column
    {
        NameColumn = 1,
        StatusColumn = 2,
        ProgressColumn = 3,
        SizeColumn = 4
    };
    // The progress cell's share done, a double from 0 to 1, set together
    // with its text; no value when the row draws no bar.
    static constexpr int ProgressFractionRole = Qt::UserRole + 1;

    // Repository row: parent is the tree widget.
    QvTreeItem(QTreeWidget *parent, ISyncItem *item, QCheckBox *checkBox, QPushButton *startButton,
               QPushButton *joinButton);
    // Mod row: parent is its repository's row.
    QvTreeItem(QTreeWidgetItem *parent, ISyncItem *item, QCheckBox *checkBox,
               QPushButton *startButton = nullptr, QPushButton *joinButton = nullptr);

    // One refresh of this row: its texts, a pending check box, its buttons.
    void update();

    ISyncItem *syncItem() const { return item_; }
    QCheckBox *checkBox() const { return checkBox_; }
    QPushButton *startButton() const { return startButton_; }
    QPushButton *joinButton() const { return joinButton_; }

    QVariant data(int column, int role) const override;

    // For the tree's refresh. Reads the status and progress now; true when
    // what the row paints changed.
    bool refreshTexts() const;
    void markStale() { stale_ = true; }
    // The check box and the buttons follow the model whether or not the row
    // is in sight: a pending click is resolved, and the buttons are enabled
    // exactly at "Ready".
    bool followsModel() const;
    void updateWidgets();
    // The model's items are about to go: from now on the row shows what it
    // last read.
    void release() { released_ = true; }
    // While a launch is under way the buttons stay disabled, "Ready" or not.
    void setLaunchUnderWay(bool underWay) { launchUnderWay_ = underWay; }

private:
    void init();
    void onCheckboxClicked(bool checked);
    void updateWidgets(const QString &status);
    // The status cell's tool tip: the time left, what a refusing tracker
    // says, and whom a mod's torrent is in touch with.
    QVariant statusToolTip() const;

    ISyncItem *item_;
    QCheckBox *checkBox_;
    bool requestedTick_ = false;
    QPushButton *startButton_;
    QPushButton *joinButton_;

    mutable bool stale_ = true;
    bool released_ = false;
    bool launchUnderWay_ = false;
    mutable QString status_;
    mutable QString progress_;
    mutable double fraction_ = -1;
    mutable QString timeLeft_;
    mutable QString trackerError_;
};
