#pragma once

#include <QWidget>

namespace Ui {
class QvBannerBar;
}

// The header picture and the "Settings" button, which shows and hides the
// settings pane.
class QvBannerBar : public QWidget
{
    Q_OBJECT

public:
    explicit QvBannerBar(QWidget *parent = nullptr);
    ~QvBannerBar() override;

    void setTargetWidget(QWidget *widget) { target_ = widget; }

public Q_SLOTS:
    void on_settingsButton_clicked();

private:
    Ui::QvBannerBar *ui;
    QWidget *target_ = nullptr;
};
