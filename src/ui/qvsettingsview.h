#pragma once

#include <functional>

#include <QPointer>
#include <QString>
#include <QWidget>

class ISettings;
class QMessageBox;

namespace Ui {
class QvSettingsView;
}

// The settings pane. Each value is written the moment the user commits it;
// there is no OK or Cancel.
class QvSettingsView : public QWidget
{
    Q_OBJECT

public:
    explicit QvSettingsView(QWidget *parent = nullptr);
    ~QvSettingsView() override;

    // Fills every widget from the settings and connects them to it.
    void init(ISettings *settings);
    // Shows the paths and the notification switch as the settings hold them
    // now, after they were changed elsewhere (the first start's questions).
    void reload();

    // Wide enough for the pane's rows without scrolling sideways; the pane
    // scrolls when the window is smaller than that.
    QSize sizeHint() const override;

public Q_SLOTS:
    void setArma3Path(QString path);
    void setSteamPath(QString path);
    void setModDownloadPath(QString path);
    void setTeamSpeak3Path(QString path);
    void on_parametersLineEdit_editingFinished();
    void on_portLineEdit_editingFinished();
    void on_reportButton_clicked();
    void on_deltaPatchingCheckbox_toggled(bool checked);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void markPortField();
    void askToMoveMods(const QString &target, const std::function<void()> &change);

    Ui::QvSettingsView *ui;
    ISettings *settings = nullptr;
    QPointer<QMessageBox> moveQuestion_;
};
