#pragma once

#include <QString>
#include <QWidget>

namespace Ui {
class optionalSetting;
}

// A number that can be switched on and off (the speed limits).
class OptionalSetting : public QWidget
{
    Q_OBJECT

public:
    explicit OptionalSetting(QWidget *parent = nullptr);
    ~OptionalSetting() override;

    void init(const QString &text, const QString &value, bool checked);

Q_SIGNALS:
    void checked(bool value);
    void valueChanged(QString value);

private:
    Ui::optionalSetting *ui;
};
