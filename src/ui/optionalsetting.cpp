#include "ui/optionalsetting.h"

#include <QIntValidator>
#include <QStyle>
#include <QStyleOptionFrame>

#include "common/settingsmodel.h"
#include "ui_optionalsetting.h"

OptionalSetting::OptionalSetting(QWidget *parent) : QWidget(parent), ui(new Ui::optionalSetting)
{
    ui->setupUi(this);
    // A limit whose byte count does not fit the engine's int is refused here.
    ui->lineEdit->setValidator(new QIntValidator(0, SettingsModel::kMaxRateLimitKiB, this));
    // However narrow the pane, the field shows the largest limit whole.
    QStyleOptionFrame option;
    option.initFrom(ui->lineEdit);
    const QFontMetrics metrics = ui->lineEdit->fontMetrics();
    const QSize text(metrics.horizontalAdvance(QString::number(SettingsModel::kMaxRateLimitKiB)) +
                         4,
                     metrics.height());
    ui->lineEdit->setMinimumWidth(
        ui->lineEdit->style()
            ->sizeFromContents(QStyle::CT_LineEdit, &option, text, ui->lineEdit)
            .width());
}

OptionalSetting::~OptionalSetting()
{
    delete ui;
}

void OptionalSetting::init(const QString &text, const QString &value, bool checked)
{
    ui->checkBox->setText(text);
    ui->lineEdit->setText(value);
    // clicked, not toggled: only the user's clicks are written back.
    connect(ui->checkBox, &QCheckBox::clicked, this, &OptionalSetting::checked);
    connect(ui->lineEdit, &QLineEdit::editingFinished, this,
            [this] { emit valueChanged(ui->lineEdit->text()); });
    ui->checkBox->setChecked(checked);
}
