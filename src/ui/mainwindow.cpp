#include "ui/mainwindow.h"

#include <QIcon>

#include "common/globals.h"
#include "model/ibandwidthmeter.h"
#include "ui/uiresources.h"
#include "ui_mainwindow.h"

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent), ui(new Ui::MainWindow)
{
    initUiResources();
    ui->setupUi(this);
    ui->topBar->setTargetWidget(ui->settingsView);
    setWindowTitle(QStringLiteral("Quorvel ") + Quorvel::kVersion);
    setWindowIcon(QIcon(QStringLiteral(":/quorvel_icon.png")));
}

MainWindow::~MainWindow()
{
    delete ui;
}

void MainWindow::setModels(IBandwidthMeter *bandwidthMeter, ISettings *settings)
{
    this->bandwidthMeter = bandwidthMeter;
    ui->settingsView->init(settings);
    timer.setInterval(1000);
    connect(&timer, &QTimer::timeout, this, &MainWindow::update);
    timer.start();
}

QvTreeWidget *MainWindow::treeWidget() const
{
    return ui->treeWidget;
}

void MainWindow::update()
{
    if (bandwidthMeter) {
        ui->dlValueLabel->setText(bandwidthMeter->downloadStr());
        ui->ulValueLabel->setText(bandwidthMeter->uploadStr());
    }
    ui->treeWidget->update();
    ui->timeLeftLabel->setText(ui->treeWidget->timeLeftText());
}
