#include "ui/columnfitter.h"

#include <algorithm>
#include <numeric>

#include <QEvent>
#include <QHeaderView>
#include <QResizeEvent>
#include <QStyle>
#include <QTreeView>

ColumnFitter::ColumnFitter(QTreeView *view, int stretchColumn, const QVector<int> &widgetColumns)
    : QObject(view), view_(view), viewport_(view->viewport()), stretchColumn_(stretchColumn),
      widgetColumns_(widgetColumns)
{
    viewport_->installEventFilter(this);
    connect(view_->header(), &QHeaderView::sectionResized, this,
            [this](int column, int, int width) {
                if (!fitting_)
                    remember(column, width);
            });
}

void ColumnFitter::remember(int column, int width)
{
    if (preferred_.size() <= column)
        preferred_.resize(column + 1);
    preferred_[column] = width;
}

// Column 0 keeps room for the branch indentation and a check box; the others
// keep the header's own minimum.
int ColumnFitter::floor(int column) const
{
    const int minimum = view_->header()->minimumSectionSize();
    if (column != 0)
        return minimum;
    const int indicator = view_->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, view_);
    return std::max(minimum, 2 * view_->indentation() + indicator);
}

// The widest cell of a column (the tree's own measure, public in its base).
int ColumnFitter::contentsWidth(int column) const
{
    return static_cast<const QAbstractItemView *>(view_)->sizeHintForColumn(column);
}

void ColumnFitter::fit()
{
    QHeaderView *head = view_->header();
    const int columns = head->count();
    // A tree not on screen has no width worth fitting to yet; it is fitted
    // when it is shown and its viewport gets its size.
    if (columns == 0 || !view_->isVisible())
        return;
    QVector<int> widths(columns);
    for (int column = 0; column < columns; ++column) {
        if (head->isSectionHidden(column))
            continue;
        widths[column] = column < preferred_.size() && preferred_[column] > 0
                             ? preferred_[column]
                             : head->sectionSize(column);
    }
    const int available = view_->viewport()->width();
    int excess = std::accumulate(widths.cbegin(), widths.cend(), 0) - available;

    const bool stretch = stretchColumn_ < columns && !head->isSectionHidden(stretchColumn_);
    if (excess < 0 && stretch)
        widths[stretchColumn_] -= excess;

    // The stretch column first gives back what it took beyond its contents.
    if (excess > 0 && stretch) {
        const int contents = std::max({floor(stretchColumn_), contentsWidth(stretchColumn_),
                                       head->sectionSizeHint(stretchColumn_)});
        const int taken = std::min(excess, std::max(0, widths[stretchColumn_] - contents));
        widths[stretchColumn_] -= taken;
        excess -= taken;
    }

    // Every text column gives back what it has beyond its contents (room
    // kept for longer texts, a wider header), before any text is cut.
    for (int column = 0; column < columns; ++column) {
        if (excess <= 0 || widgetColumns_.contains(column) || head->isSectionHidden(column))
            continue;
        const int contents = std::max(floor(column), contentsWidth(column));
        const int taken = std::min(excess, std::max(0, widths[column] - contents));
        widths[column] -= taken;
        excess -= taken;
    }

    // Then three rounds: the text columns, those kept whole, the widget
    // columns.
    for (int round = 0; round < 3 && excess > 0; ++round) {
        QVector<int> slack(columns);
        int totalSlack = 0;
        for (int column = 0; column < columns; ++column) {
            const int kind = widgetColumns_.contains(column)  ? 2
                             : wholeColumns_.contains(column) ? 1
                                                              : 0;
            if (head->isSectionHidden(column) || kind != round)
                continue;
            slack[column] = std::max(0, widths[column] - floor(column));
            totalSlack += slack[column];
        }
        if (totalSlack == 0)
            continue;
        const int taken = std::min(excess, totalSlack);
        int given = 0;
        for (int column = 0; column < columns; ++column) {
            const int share = int(qint64(slack[column]) * taken / totalSlack);
            widths[column] -= share;
            given += share;
        }
        // What rounding left over comes off the widest.
        for (int column = 0; given < taken && column < columns; ++column) {
            if (slack[column] > 0 && widths[column] > floor(column)) {
                --widths[column];
                ++given;
            }
        }
        excess -= given;
    }

    fitting_ = true;
    for (int column = 0; column < columns; ++column) {
        if (!head->isSectionHidden(column) && head->sectionSize(column) != widths[column])
            head->resizeSection(column, widths[column]);
    }
    fitting_ = false;
}

bool ColumnFitter::eventFilter(QObject *watched, QEvent *event)
{
    // Only a change of width: a horizontal scroll bar that appears after the
    // user widened a column changes the height, and the user's width stays.
    // The viewport is compared by its own pointer: it still sends events
    // (activation, hiding) while the tree around it is being destroyed, and
    // the tree must not be touched then.
    if (watched == viewport_ && event->type() == QEvent::Resize) {
        const auto *resize = static_cast<QResizeEvent *>(event);
        if (resize->size().width() != resize->oldSize().width())
            fit();
    }
    return QObject::eventFilter(watched, event);
}
