#include "ui/mainwindow.h"

#include <algorithm>

#include <QDir>
#include <QEvent>
#include <QIcon>
#include <QMessageBox>

#include "common/globals.h"
#include "model/ibandwidthmeter.h"
#include "model/irepository.h"
#include "ui/firstrundialog.h"
#include "ui/isettings.h"
#include "ui/qvtreeitem.h"
#include "ui/qvtreewidget.h"
#include "ui/readynotifier.h"
#include "ui/uiresources.h"
#include "ui_mainwindow.h"

MainWindow::MainWindow(QWidget *parent)
    : QMainWindow(parent), ui(new Ui::MainWindow), readyNotifier_(new ReadyNotifier(this))
{
    initUiResources();
    ui->setupUi(this);
    ui->topBar->setTargetWidget(ui->settingsView);
    ui->settingsView->installEventFilter(this);
    connect(ui->treeWidget, &QvTreeWidget::launchTextChanged, this, &MainWindow::updateStatusLine);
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
    settings_ = settings;
    readyNotifier_->setSettings(settings);
    ui->settingsView->init(settings);
    // Without a folder for the mods, the program folder would take them
    // unasked (when the game is not found, it is the default): a tick asks
    // first, and the server is ticked once a folder is chosen.
    ui->treeWidget->setTickCheck([this](IRepository *repository) {
        const QString programDir =
            QDir::cleanPath(QDir::fromNativeSeparators(Quorvel::programDir()));
        if (settings_->modDownloadPathChosen() ||
            QDir::cleanPath(QDir::fromNativeSeparators(settings_->defaultModDownloadPath())) !=
                programDir)
            return true;
        offerFirstRun({repository->name()});
        return false;
    });
    timer.setInterval(1000);
    connect(&timer, &QTimer::timeout, this, &MainWindow::update);
    timer.start();
}

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    // Queued: the splitter lays out the pane it now shows first.
    if (watched == ui->settingsView && event->type() == QEvent::Show)
        QMetaObject::invokeMethod(this, &MainWindow::giveSettingsPaneItsWidth,
                                  Qt::QueuedConnection);
    return QMainWindow::eventFilter(watched, event);
}

// The pane opens as wide as its rows need, taken from the tree, never from a
// wider window; the left side keeps at least what it cannot do without.
void MainWindow::giveSettingsPaneItsWidth()
{
    if (ui->settingsView->isHidden())
        return;
    const QList<int> sizes = ui->splitter->sizes();
    const int total = sizes.value(0) + sizes.value(1);
    const int leftMinimum = ui->layoutWidget->minimumSizeHint().width();
    const int pane =
        std::max(0, std::min(ui->settingsView->sizeHint().width(), total - leftMinimum));
    ui->splitter->setSizes({total - pane, pane});
}

// The line below the tree says what a launch does while it is under way, and
// how much is left to download otherwise.
void MainWindow::updateStatusLine()
{
    const QString launch = ui->treeWidget->launchText();
    ui->timeLeftLabel->setText(launch.isEmpty() ? ui->treeWidget->timeLeftText() : launch);
}

void MainWindow::offerFirstRun(const QStringList &preTicked)
{
    if (!settings_ || settings_->modDownloadPathChosen() ||
        findChild<FirstRunDialog *>(QStringLiteral("firstRunDialog")))
        return;
    QList<FirstRunDialog::Server> servers;
    for (QvTreeItem *row : ui->treeWidget->rows()) {
        if (auto *repository = dynamic_cast<IRepository *>(row->syncItem()))
            servers.append({repository->name(), repository->sizeStr()});
    }
    auto *dialog = new FirstRunDialog(settings_, servers, preTicked, this);
    dialog->setObjectName(QStringLiteral("firstRunDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &QDialog::accepted, this, [this, dialog] {
        ui->settingsView->reload();
        ui->treeWidget->tickRepositories(dialog->chosenServers());
    });
    dialog->open();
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
    updateStatusLine();
    readyNotifier_->update();
    reportSettingsWriteError();
    reportMoveLeftovers();
}

// A move of the mods leaves the player's own files in the old folders: they
// are named, in one message when the moves have ended; nothing deletes them.
void MainWindow::reportMoveLeftovers()
{
    if (!settings_)
        return;
    const QStringList files = settings_->takeMoveLeftovers();
    if (files.isEmpty())
        return;
    constexpr int kShown = 15;
    QStringList shown;
    for (const QString &file : files.mid(0, kShown))
        shown << QDir::toNativeSeparators(file);
    QString text = QStringLiteral("Left in the old folder: %1 %2 that belong to no mod, so they "
                                  "did not move with the mods. Nothing was deleted.\n\n%3")
                       .arg(files.size())
                       .arg(files.size() == 1 ? QStringLiteral("file") : QStringLiteral("files"))
                       .arg(shown.join(QLatin1Char('\n')));
    if (files.size() > kShown)
        text +=
            QStringLiteral("\n(and %1 more; the log names them all)").arg(files.size() - kShown);
    auto *box = new QMessageBox(QMessageBox::Information, QStringLiteral("Mods moved"), text,
                                QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("moveLeftoversBox"));
    box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

// Settings that cannot be saved are said once, when the window is up; the
// log has every failed write.
void MainWindow::reportSettingsWriteError()
{
    if (writeErrorShown_ || !settings_)
        return;
    const QString error = settings_->settingsWriteError();
    if (error.isEmpty())
        return;
    writeErrorShown_ = true;
    auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Settings cannot be saved"),
                                error, QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("settingsWriteErrorBox"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}
