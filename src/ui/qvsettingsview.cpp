/*
 * Ties the widgets of the settings pane to an ISettings object, which holds the real values while
 * the pane only displays and forwards them. The init call stores that object, fills the widgets
 * and makes most connections; slots named on_..._... are connected by name inside setupUi and so
 * exist earlier. User edits go straight to the settings, except a new mod download folder, which
 * first passes through a question that does not block. After a path reset or an answered question,
 * the path field is read back from the settings instead of trusting what was entered.
 */
#include "ui/qvsettingsview.h"

#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QIntValidator>
#include <QMessageBox>
#include <QScrollArea>
#include <QStyle>
#include <QUrl>

#include "common/log.h"
#include "model/syncitem.h"
#include "ui/isettings.h"
#include "ui_qvsettingsview.h"

QvSettingsView::QvSettingsView(QWidget *parent) : QWidget(parent), ui(new Ui::QvSettingsView)
{
    ui->setupUi(this);
    // Hidden explicitly, so showing the parent window does not bring the pane up with it.
    setVisible(false);
}

QvSettingsView::~QvSettingsView()
{
    // Frees only the generated struct of pointers; the widgets are children of this pane and Qt
    // deletes them.
    delete ui;
}

// Meant to run once: a second call would add every connection again, and each edit would then be
// written twice.
void QvSettingsView::init(ISettings *settings)
{
    // Stored before any widget is filled, because on_deltaPatchingCheckbox_toggled can run during
    // this call and tests the member. The pane does not own the object, which must outlive its use
    // here.
    this->settings = settings;
    ui->parametersLineEdit->setText(settings->launchParameters());

    // After a reset the field shows what the settings now hold.
    ui->steamPathSetting->init(QStringLiteral("Steam"), settings->steamPath());
    connect(ui->steamPathSetting, &PathSetting::textEdited, this, &QvSettingsView::setSteamPath);
    // PathSetting::setValue does not emit textEdited, so refilling the field after the reset does
    // not write the path back as a user's edit.
    connect(ui->steamPathSetting, &PathSetting::resetPressed, this, [this] {
        this->settings->resetSteamPath();
        ui->steamPathSetting->setValue(this->settings->steamPath());
    });

    ui->modsPathSetting->init(QStringLiteral("Mod Download"), settings->modDownloadPath());
    connect(ui->modsPathSetting, &PathSetting::textEdited, this,
            &QvSettingsView::setModDownloadPath);
    // Unlike the other resets this one changes nothing yet: the reset is handed over as a callback
    // and runs only if the mods are already at the default folder or the user agrees to the move.
    connect(ui->modsPathSetting, &PathSetting::resetPressed, this, [this] {
        askToMoveMods(this->settings->defaultModDownloadPath(),
                      [this] { this->settings->resetModDownloadPath(); });
    });

    ui->teamspeakPathSetting->init(QStringLiteral("TeamSpeak 3"), settings->teamSpeak3Path());
    connect(ui->teamspeakPathSetting, &PathSetting::textEdited, this,
            &QvSettingsView::setTeamSpeak3Path);
    connect(ui->teamspeakPathSetting, &PathSetting::resetPressed, this, [this] {
        this->settings->resetTeamSpeak3Path();
        ui->teamspeakPathSetting->setValue(this->settings->teamSpeak3Path());
    });

    ui->arma3PathSetting->init(QStringLiteral("Arma 3"), settings->arma3Path());
    connect(ui->arma3PathSetting, &PathSetting::textEdited, this, &QvSettingsView::setArma3Path);
    connect(ui->arma3PathSetting, &PathSetting::resetPressed, this, [this] {
        this->settings->resetArma3Path();
        ui->arma3PathSetting->setValue(this->settings->arma3Path());
    });

    ui->downloadSetting->init(QStringLiteral("Download limit:"), settings->maxDownload(),
                              settings->maxDownloadEnabled());
    connect(ui->downloadSetting, &OptionalSetting::checked, this,
            [this](bool enabled) { this->settings->setMaxDownloadEnabled(enabled); });
    connect(ui->downloadSetting, &OptionalSetting::valueChanged, this,
            [this](QString limit) { this->settings->setMaxDownload(limit); });

    ui->uploadSetting->init(QStringLiteral("Upload limit:"), settings->maxUpload(),
                            settings->maxUploadEnabled());
    connect(ui->uploadSetting, &OptionalSetting::checked, this,
            [this](bool enabled) { this->settings->setMaxUploadEnabled(enabled); });
    connect(ui->uploadSetting, &OptionalSetting::valueChanged, this,
            [this](QString limit) { this->settings->setMaxUpload(limit); });

    for (OptionalSetting *limit : {ui->downloadSetting, ui->uploadSetting})
        limit->setToolTip(QStringLiteral("The limit holds for every peer, those on your local "
                                         "network (a mirror on the LAN) included."));

    ui->portLineEdit->setText(settings->port());
    ui->portLineEdit->setValidator(new QIntValidator(0, 65535, this));
    // A port the field does not accept is never stored: it is marked while it
    // is on screen, and the stored port comes back when the field loses focus.
    connect(ui->portLineEdit, &QLineEdit::textChanged, this, &QvSettingsView::markPortField);
    ui->portLineEdit->installEventFilter(this);
    // The text was set before textChanged was connected, so the stored port needs this first check
    // by hand.
    markPortField();

    // clicked, not toggled: only the user's clicks are written.
    ui->notifyWhenReadyCheckbox->setChecked(settings->notifyWhenReady());
    connect(ui->notifyWhenReadyCheckbox, &QCheckBox::clicked, this,
            [this](bool checked) { this->settings->setNotifyWhenReady(checked); });

    // A stored true emits toggled(true) here, which writes it back and so
    // switches the engine's delta updates on at start; false changes nothing.
    ui->deltaPatchingCheckbox->setChecked(settings->deltaPatchingEnabled());
}

void QvSettingsView::reload()
{
    // Nothing to show before init. The setters used below emit no signal that is connected to a
    // write, so a reload stores nothing.
    if (!settings)
        return;
    ui->steamPathSetting->setValue(settings->steamPath());
    ui->modsPathSetting->setValue(settings->modDownloadPath());
    ui->teamspeakPathSetting->setValue(settings->teamSpeak3Path());
    ui->arma3PathSetting->setValue(settings->arma3Path());
    ui->notifyWhenReadyCheckbox->setChecked(settings->notifyWhenReady());
}

bool QvSettingsView::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == ui->portLineEdit && event->type() == QEvent::FocusOut && settings &&
        !ui->portLineEdit->hasAcceptableInput()) {
        // Queued, so the field has finished with its focus loss first and the
        // restored port is not written back as if the user had entered it.
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!ui->portLineEdit->hasAcceptableInput())
                    for (OptionalSetting *limit : {ui->downloadSetting, ui->uploadSetting})
                        limit->setToolTip(
                            QStringLiteral("The limit holds for every peer, those on your local "
                                           "network (a mirror on the LAN) included."));

                ui->portLineEdit->setText(settings->port());
            },
            Qt::QueuedConnection);
    }
    // The event is passed on to the base class, so the line edit still does its own focus
    // handling.
    return QWidget::eventFilter(watched, event);
}

// Runs on every text change, including one made by code, so putting an acceptable port back also
// removes the red mark.
void QvSettingsView::markPortField()
{
    const bool acceptable = ui->portLineEdit->hasAcceptableInput();
    // The property remembers the last state, and the style sheet is replaced only when that state
    // flips. It starts unset, which reads as false: a valid first port returns here, while
    // emptying the field gives false against true, goes on and turns it red.
    if (ui->portLineEdit->property("invalid").toBool() == !acceptable)
        return;
    ui->portLineEdit->setProperty("invalid", !acceptable);
    ui->portLineEdit->setStyleSheet(acceptable
                                        ? QString()
                                        : QStringLiteral("QLineEdit { border: 1px solid red; "
                                                         "color: red; }"));
}

QSize QvSettingsView::sizeHint() const
{
    // The width always reserves room for the vertical scroll bar, so its appearance does not cover
    // the rows. With contents at least 300 wide, a bar of 16 and a frame of 1 on each side, the
    // hint is 318.
    const QWidget *contents = ui->scrollArea->widget();
    const int scrollBar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
    const int frame = 2 * ui->scrollArea->frameWidth();
    return QSize(contents->minimumSizeHint().width() + scrollBar + frame,
                 contents->sizeHint().height() + frame);
}

// Like the Steam and TeamSpeak slots, this stores the path at once without a question. It needs
// init to have run, since it uses the settings without a null check.
void QvSettingsView::setArma3Path(QString path)
{
    settings->setArma3Path(path);
}

void QvSettingsView::setSteamPath(QString path)
{
    settings->setSteamPath(path);
}

void QvSettingsView::setModDownloadPath(QString path)
{
    // The path is captured by value because the answer may come long after this slot has returned.
    askToMoveMods(path, [this, path] { settings->setModDownloadPath(path); });
}

// A new mod download folder moves every mod there, which may be many
// gigabytes, and a reset on a machine where the game was not found would move
// them into the program's own folder: the user says yes first. Either way the
// field then shows what the settings hold.
void QvSettingsView::askToMoveMods(const QString &target, const std::function<void()> &change)
{
    const QString current = settings->modDownloadPath();
    const auto comparable = [](const QString &path) {
        return QDir::cleanPath(QDir::fromNativeSeparators(path));
    };
    // Compared in a cleaned form, so a trailing slash or a different separator does not count as a
    // move: "/mods/" and "/mods" are the same folder.
    if (comparable(current) == comparable(target)) {
        // Nothing moves; the settings say so in their log.
        change();
        ui->modsPathSetting->setValue(settings->modDownloadPath());
        return;
    }
    // Only one question stays open. Rejecting the older one runs its finished handler with no
    // button clicked, so its change is dropped before the new question is built.
    if (moveQuestion_)
        moveQuestion_->reject();

    const qint64 bytes = settings->modFilesSize();
    const QString amount =
        bytes > 0 ? SyncItem::sizeText(bytes) + QStringLiteral(" of mods will be moved.")
                  : QStringLiteral("There are no mod files to move yet.");
    // The three-argument arg() fills all places in one pass, so a folder name that itself contains
    // "%2" is left intact.
    const QString text =
        QStringLiteral("Move the mods from\n%1\nto\n%2?\n\n%3\n\n"
                       "No keeps the mods and the setting as they are.")
            .arg(QDir::toNativeSeparators(current), QDir::toNativeSeparators(target), amount);
    auto *box = new QMessageBox(QMessageBox::Question, QStringLiteral("Move mods"), text,
                                QMessageBox::Yes | QMessageBox::No, this);
    box->setObjectName(QStringLiteral("moveModsQuestion"));
    // Pressing Enter straight away keeps the mods where they are; Escape also counts as No, the
    // only button with a declining role.
    box->setDefaultButton(QMessageBox::No);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // The callback is copied into the handler: open() below returns at once, and the caller's
    // temporary function object is gone by the time the user answers.
    connect(box, &QMessageBox::finished, this, [this, box, change] {
        if (box->standardButton(box->clickedButton()) == QMessageBox::Yes)
            change();
        ui->modsPathSetting->setValue(settings->modDownloadPath());
    });
    moveQuestion_ = box;
    box->open();
}

void QvSettingsView::setTeamSpeak3Path(QString path)
{
    settings->setTeamSpeak3Path(path);
}

void QvSettingsView::on_parametersLineEdit_editingFinished()
{
    // This slot is connected in the constructor, before init supplies the settings, hence the null
    // check here and in the other slots connected by name.
    if (settings)
        settings->setLaunchParameters(ui->parametersLineEdit->text());
}

// QLineEdit holds back editingFinished while its validator does not accept the text, so an empty
// field does not reach setPort.
void QvSettingsView::on_portLineEdit_editingFinished()
{
    if (settings)
        settings->setPort(ui->portLineEdit->text());
}

void QvSettingsView::on_reportButton_clicked()
{
    if (!settings)
        return;
    const QString address = settings->bugReportUrl();
    if (QDesktopServices::openUrl(QUrl(address)))
        return;
    // Without a browser to open the user can still copy the address.
    LOG_WARNING << "No web browser opened " << address;
    auto *box = new QMessageBox(
        QMessageBox::Information, QStringLiteral("Report Bug"),
        QStringLiteral("No web browser could be opened. Please report the bug at this "
                       "address:\n\n%1")
            .arg(address),
        QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("bugReportAddressBox"));
    box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Shown without blocking, so the slot returns at once; the box deletes itself when closed.
    box->open();
}

// Reacts to toggled, so a change made by code is written as well as a click; init relies on this.
void QvSettingsView::on_deltaPatchingCheckbox_toggled(bool checked)
{
    if (settings)
        settings->setDeltaPatchingEnabled(checked);
}
