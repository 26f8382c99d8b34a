/*
 * Shows or hides a widget it does not own each time the settings button is clicked.
 */
#include "ui/qvbannerbar.h"

#include "ui/uiresources.h"
#include "ui_qvbannerbar.h"

QvBannerBar::QvBannerBar(QWidget *parent) : QWidget(parent), ui(new Ui::QvBannerBar)
{
    initUiResources();
    ui->setupUi(this);
}

QvBannerBar::~QvBannerBar()
{
    delete ui;
}

void QvBannerBar::on_settingsButton_clicked()
{
    // Until setTargetWidget is called, a click does nothing.
    if (!target_)
        return;
    // isHidden reads the pane's own flag, so a hidden parent does not affect the choice.
    if (target_->isHidden())
        target_->show();
    else
        target_->setVisible(false);
}
