#include "ui/pathsetting.h"

#include <QDir>

#include "ui_pathsetting.h"

PathSetting::PathSetting(QWidget *parent) : QWidget(parent), ui(new Ui::PathSetting)
{
    ui->setupUi(this);
    // Paths change only through the dialog or a reset, never by typing.
    ui->lineEdit->setEnabled(false);
    connect(ui->resetButton, &QPushButton::pressed, this, &PathSetting::resetPressed);
    connect(&dialog_, &QFileDialog::fileSelected, this, &PathSetting::setValueUser);
}

PathSetting::~PathSetting()
{
    delete ui;
}

void PathSetting::init(const QString &name, const QString &value)
{
    ui->label->setText(name);
    ui->lineEdit->setText(value);
    // A long path does not fit the narrow pane; the tool tip has all of it.
    ui->lineEdit->setToolTip(value);
}

void PathSetting::setValue(const QString &value)
{
    ui->lineEdit->setText(QDir::toNativeSeparators(value));
    ui->lineEdit->setToolTip(ui->lineEdit->text());
}

// The dialog is shown without blocking; pressing "Browse" again re-targets
// the one dialog instead of opening a second.
void PathSetting::on_browseButton_pressed()
{
    dialog_.setDirectory(ui->lineEdit->text());
    dialog_.setFileMode(QFileDialog::Directory);
    dialog_.show();
}

void PathSetting::setValueUser(QString value)
{
    setValue(value);
    emit textEdited(ui->lineEdit->text());
}
