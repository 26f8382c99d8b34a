#include "ui/qvprogressdelegate.h"

#include <cmath>

#include <QPainter>

#include "ui/qvtreeitem.h"

QvProgressDelegate::QvProgressDelegate(QObject *parent) : QStyledItemDelegate(parent) {}

double QvProgressDelegate::fraction(const QModelIndex &index)
{
    const QVariant value = index.data(QvTreeItem::ProgressFractionRole);
    if (!value.isValid())
        return -1;
    return qBound(0.0, value.toDouble(), 1.0);
}

QRect QvProgressDelegate::barRect(const QRect &cell, double fraction)
{
    if (fraction < 0)
        return QRect();
    QRect bar = cell.adjusted(2, 2, -2, -2);
    // Rounded down, so a bar is full only when the transfer is.
    bar.setWidth(static_cast<int>(std::floor(bar.width() * fraction)));
    return bar;
}

QColor QvProgressDelegate::barColor(const QPalette &palette)
{
    // The highlight colour, light enough for the text on top to stay readable.
    QColor colour = palette.color(QPalette::Active, QPalette::Highlight);
    colour.setAlphaF(0.45);
    return colour;
}

void QvProgressDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                               const QModelIndex &index) const
{
    const QRect bar = barRect(option.rect, fraction(index));
    if (bar.isValid())
        painter->fillRect(bar, barColor(option.palette));
    QStyledItemDelegate::paint(painter, option, index);
}
