/*
 * Fills a form from the settings, rechecks the three folder fields on every edit and stores the
 * answers only once all of them pass. Each folder goes through the same path cleaning before it is
 * tested, compared or stored, and turns back to native separators for messages and settings. The
 * hints only advise, except that a blank mod folder turns Save off; the real checks run when Save
 * is pressed. Skip leaves the settings untouched.
 */
#include "ui/firstrundialog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QListWidgetItem>
#include <QPushButton>
#include <QStorageInfo>
#include <QTemporaryFile>

#include "common/log.h"
#include "model/syncitem.h"
#include "ui/isettings.h"
#include "ui_firstrundialog.h"

namespace {

QString folderOf(const QLineEdit *edit)
{
    return QDir::cleanPath(QDir::fromNativeSeparators(edit->text().trimmed()));
}

// Tries a real file instead of reading permission flags. The folder must already exist, since
// QTemporaryFile makes no directories; the probe file is deleted when the object goes out of
// scope.
bool writable(const QString &folder)
{
    QTemporaryFile probe(folder + QStringLiteral("/.write-test-XXXXXX"));
    return probe.open();
}

} // namespace

// The settings object is borrowed and used again by updateHints() and save(), so it must outlive
// the dialog.
FirstRunDialog::FirstRunDialog(ISettings *settings, const QList<Server> &servers,
                               const QStringList &ticked, QWidget *parent)
    : QDialog(parent), ui(new Ui::FirstRunDialog), settings_(settings)
{
    ui->setupUi(this);
    ui->arma3Edit->setText(settings->suggestedArma3Path());
    ui->modsEdit->setText(settings->suggestedArma3Path());
    ui->steamEdit->setText(settings->suggestedSteamPath());
    ui->notifyCheckbox->setChecked(settings->notifyWhenReady());

    for (const Server &server : servers) {
        auto *item = new QListWidgetItem(QStringLiteral("%1   (%2)").arg(server.name, server.size),
                                         ui->repositoriesList);
        // The visible text also holds the size, so the bare name is kept apart for chosenServers()
        // to return.
        item->setData(Qt::UserRole, server.name);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
        item->setCheckState(ticked.contains(server.name) ? Qt::Checked : Qt::Unchecked);
    }
    ui->repositoriesLabel->setVisible(!servers.isEmpty());
    ui->repositoriesList->setVisible(!servers.isEmpty());

    ui->buttonBox->addButton(QStringLiteral("Skip"), QDialogButtonBox::RejectRole)
        ->setObjectName(QStringLiteral("skipButton"));
    ui->buttonBox->button(QDialogButtonBox::Save)->setObjectName(QStringLiteral("saveButton"));
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, &FirstRunDialog::save);
    // Only the button box comes through here: Escape or closing the window calls reject()
    // directly, without the log line.
    connect(ui->buttonBox, &QDialogButtonBox::rejected, this, [this] {
        LOG << "First-run questions skipped; they come again at the next start";
        reject();
    });
    connect(ui->arma3BrowseButton, &QPushButton::clicked, this,
            [this] { browse(ui->arma3Edit, QStringLiteral("The game folder (Arma 3)")); });
    connect(ui->modsBrowseButton, &QPushButton::clicked, this,
            [this] { browse(ui->modsEdit, QStringLiteral("The mod download folder")); });
    connect(ui->steamBrowseButton, &QPushButton::clicked, this,
            [this] { browse(ui->steamEdit, QStringLiteral("The Steam folder")); });
    // Connected after the fields are filled, so the one explicit call below sets the first hints.
    for (QLineEdit *edit : {ui->arma3Edit, ui->modsEdit, ui->steamEdit})
        connect(edit, &QLineEdit::textChanged, this, &FirstRunDialog::updateHints);
    updateHints();
}

FirstRunDialog::~FirstRunDialog()
{
    // Frees only the struct of pointers; the widgets belong to the dialog as its Qt children.
    delete ui;
}

QStringList FirstRunDialog::chosenServers() const
{
    QStringList names;
    for (int row = 0; row < ui->repositoriesList->count(); ++row) {
        const QListWidgetItem *item = ui->repositoriesList->item(row);
        if (item->checkState() == Qt::Checked)
            names << item->data(Qt::UserRole).toString();
    }
    return names;
}

// Climbs until a folder exists: for D:/Games/Mods/new with only D:/Games present, it takes two
// steps up and measures there.
QString FirstRunDialog::freeSpaceText(const QString &folder)
{
    if (folder.isEmpty())
        return QString();
    QString existing = QDir::cleanPath(QDir::fromNativeSeparators(folder));
    while (!QFileInfo(existing).isDir()) {
        const QString parent = QFileInfo(existing).path();
        // A root is its own parent, so a missing drive ends the loop here instead of spinning
        // forever.
        if (parent == existing)
            return QString();
        existing = parent;
    }
    const QStorageInfo storage(existing);
    if (!storage.isValid() || storage.bytesAvailable() < 0)
        return QString();
    return SyncItem::sizeText(storage.bytesAvailable()) + QStringLiteral(" free");
}

void FirstRunDialog::browse(QLineEdit *edit, const QString &title)
{
    const QString chosen = QFileDialog::getExistingDirectory(this, title, edit->text());
    // Cancelling returns an empty string and keeps the old text. A new text fires textChanged,
    // which refreshes the hints.
    if (!chosen.isEmpty())
        edit->setText(QDir::toNativeSeparators(chosen));
}

void FirstRunDialog::updateHints()
{
    const QString game = folderOf(ui->arma3Edit);
    if (ui->arma3Edit->text().trimmed().isEmpty())
        ui->arma3Hint->setText(QStringLiteral(
            "Not found on this machine: choose the folder the game is installed in."));
    else if (!QFileInfo(game).isDir())
        ui->arma3Hint->setText(QStringLiteral("There is no such folder."));
    else
        ui->arma3Hint->clear();

    const QString mods = folderOf(ui->modsEdit);
    if (ui->modsEdit->text().trimmed().isEmpty()) {
        ui->modsHint->setText(QStringLiteral("Choose a folder with room for the mods."));
    } else {
        QString hint = freeSpaceText(mods);
        if (!QFileInfo(mods).isDir())
            hint += (hint.isEmpty() ? QString() : QStringLiteral("; ")) +
                    QStringLiteral("the folder is made when you save");
        // Both paths are cleaned alike before comparing, so a trailing slash alone does not
        // announce a move.
        const qint64 downloaded = settings_->modFilesSize();
        if (downloaded > 0 &&
            QDir::cleanPath(QDir::fromNativeSeparators(settings_->modDownloadPath())) != mods)
            hint += QStringLiteral(". The mods downloaded so far (%1) are moved there.")
                        .arg(SyncItem::sizeText(downloaded));
        ui->modsHint->setText(hint);
    }

    if (ui->steamEdit->text().trimmed().isEmpty())
        ui->steamHint->setText(QStringLiteral(
            "Not found on this machine: without Steam the game starts through its launcher."));
    else if (!QFileInfo(folderOf(ui->steamEdit)).isDir())
        ui->steamHint->setText(QStringLiteral("There is no such folder."));
    else
        ui->steamHint->clear();
    ui->buttonBox->button(QDialogButtonBox::Save)
        ->setEnabled(!ui->modsEdit->text().trimmed().isEmpty());
}

// The checks stop at the first failure. The mod folder is made only after the game and Steam
// folders pass, and probed only once it exists; no setting is written before every check has
// passed.
void FirstRunDialog::save()
{
    // A blank game or Steam field is allowed: it skips its check and leaves the stored path as it
    // was.
    const QString game =
        ui->arma3Edit->text().trimmed().isEmpty() ? QString() : folderOf(ui->arma3Edit);
    const QString steam =
        ui->steamEdit->text().trimmed().isEmpty() ? QString() : folderOf(ui->steamEdit);
    const QString mods = folderOf(ui->modsEdit);
    QString error;
    if (!game.isEmpty() && !QFileInfo(game).isDir())
        error = QStringLiteral("The game folder %1 does not exist.")
                    .arg(QDir::toNativeSeparators(game));
    else if (!steam.isEmpty() && !QFileInfo(steam).isDir())
        error = QStringLiteral("The Steam folder %1 does not exist.")
                    .arg(QDir::toNativeSeparators(steam));
    else if (!QFileInfo(mods).isDir() && !QDir().mkpath(mods))
        error = QStringLiteral("The folder %1 cannot be made.").arg(QDir::toNativeSeparators(mods));
    else if (!writable(mods))
        error =
            QStringLiteral("The folder %1 cannot be written.").arg(QDir::toNativeSeparators(mods));
    if (!error.isEmpty()) {
        ui->errorLabel->setText(error);
        return;
    }

    LOG << "First-run choices: game " << game << ", mods " << mods << ", Steam " << steam
        << ", servers " << chosenServers() << ", notifications " << ui->notifyCheckbox->isChecked();
    if (!game.isEmpty())
        settings_->setArma3Path(QDir::toNativeSeparators(game));
    if (!steam.isEmpty())
        settings_->setSteamPath(QDir::toNativeSeparators(steam));
    settings_->setNotifyWhenReady(ui->notifyCheckbox->isChecked());
    settings_->setModDownloadPath(QDir::toNativeSeparators(mods));
    // Comes last because the main window reloads its settings pane on accepted, and must find the
    // new values there.
    accept();
}
