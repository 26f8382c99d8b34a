#pragma once

#include <QStyledItemDelegate>

// Paints a progress cell: a bar for the share done behind the cell's
// "done / total" text. The share comes from the cell's
// QvTreeItem::ProgressFractionRole; a cell without one gets no bar.
class QvProgressDelegate : public QStyledItemDelegate
{
    Q_OBJECT

public:
    explicit QvProgressDelegate(QObject *parent = nullptr);

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;

    // The share a cell's bar shows, 0 to 1; negative for no bar.
    static double fraction(const QModelIndex &index);
    // Where the bar of a cell lies, for a share of fraction.
    static QRect barRect(const QRect &cell, double fraction);
    static QColor barColor(const QPalette &palette);
};
