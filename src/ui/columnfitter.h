#pragma once

#include <QObject>
#include <QVector>

class QEvent;
class QTreeView;
class QWidget;

// Keeps every column of a tree inside its viewport, so no header and no
// button in a row hides behind a horizontal scroll bar. Each column has a
// preferred width: what the tree sized it to or the user dragged it to.
// When they do not all fit, the stretch column gives back what it has beyond
// its contents, then the text columns give up width, in proportion to what
// each has above its floor, and the listed widget columns (the buttons) only
// after them; with room to spare the stretch column takes it.
class ColumnFitter : public QObject
{
    Q_OBJECT

public:
    ColumnFitter(QTreeView *view, int stretchColumn, const QVector<int> &widgetColumns);

    // Fits the columns to the viewport now (the view calls it after sizing
    // its columns to their contents).
    void fit();
    // Text columns whose short texts must stay whole (sizes, amounts): they
    // give up width only after the other text columns have.
    void keepWhole(const QVector<int> &columns) { wholeColumns_ = columns; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void remember(int column, int width);
    int floor(int column) const;
    int contentsWidth(int column) const;

    QTreeView *view_;
    QWidget *viewport_;
    int stretchColumn_;
    QVector<int> widgetColumns_;
    QVector<int> wholeColumns_;
    QVector<int> preferred_;
    bool fitting_ = false;
};
