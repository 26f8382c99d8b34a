#pragma once

#include <QMainWindow>
#include <QTimer>

class IBandwidthMeter;
class ISettings;
class QvTreeWidget;
class ReadyNotifier;

namespace Ui {
class MainWindow;
}

// The one window: banner, repository tree and speed line on the left, the
// settings pane on the right. A one-second timer refreshes all of it.
class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // Hands the window its model (neither is owned) and starts the refresh.
    void setModels(IBandwidthMeter *bandwidthMeter, ISettings *settings);

    // The start-up code fills the tree and connects the model's
    // repositoriesChanged to its setRepositories.
    QvTreeWidget *treeWidget() const;
    // Announces repositories that become ready; the start-up code hands it
    // the repositories as it does the tree.
    ReadyNotifier *readyNotifier() const { return readyNotifier_; }
    // Asks the first start's questions (FirstRunDialog) while no mod download
    // folder is stored, over the window and without blocking it; the servers
    // ticked there are ticked in the tree as a click would.
    void offerFirstRun(const QStringList &preTicked = QStringList());

public Q_SLOTS:
    void update();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void giveSettingsPaneItsWidth();
    void updateStatusLine();
    void reportSettingsWriteError();
    void reportMoveLeftovers();

    Ui::MainWindow *ui;
    QTimer timer;
    IBandwidthMeter *bandwidthMeter = nullptr;
    ISettings *settings_ = nullptr;
    bool writeErrorShown_ = false;
    ReadyNotifier *readyNotifier_;
};
