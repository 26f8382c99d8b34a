#pragma once

#include <QFileDialog>
#include <QString>
#include <QWidget>

namespace Ui {
class PathSetting;
}

// One folder setting: its name, the folder (shown, not typed), "Browse" and
// "Reset Default".
class PathSetting : public QWidget
{
    Q_OBJECT

public:
    explicit PathSetting(QWidget *parent = nullptr);
    ~PathSetting() override;

    void init(const QString &name, const QString &value);
    void setValue(const QString &value);

    // The folder dialog, kept for the widget's whole life.
    QFileDialog *dialog() { return &dialog_; }

Q_SIGNALS:
    void textEdited(QString newValue);
    void resetPressed();

public Q_SLOTS:
    void on_browseButton_pressed();
    void setValueUser(QString value);

private:
    Ui::PathSetting *ui;
    QFileDialog dialog_;
};
