#pragma once

#include <QDialog>
#include <QList>
#include <QString>
#include <QStringList>

class ISettings;
class QLineEdit;

namespace Ui {
class FirstRunDialog;
}

// The first start's questions, asked while no mod download folder is
// stored: where the game, the mods and Steam are (filled with what this
// machine has, never with the program's own folder), which servers to play
// on, and whether to be told when their mods are ready. Save stores the
// answers; Skip stores nothing, so the dialog comes again at the next start.
class FirstRunDialog : public QDialog
{
    Q_OBJECT

public:
    // A server as the list shows it.
    struct Server
    {
        QString name;
        QString size;
    };

    // The servers named in ticked start ticked.
    FirstRunDialog(ISettings *settings, const QList<Server> &servers,
                   const QStringList &ticked = QStringList(), QWidget *parent = nullptr);
    ~FirstRunDialog() override;

    // The servers ticked when Save was pressed.
    QStringList chosenServers() const;

    // "123.45 GB free" on the drive that holds folder (or would hold it: its
    // nearest existing parent); empty when that is not known.
    static QString freeSpaceText(const QString &folder);

private:
    void browse(QLineEdit *edit, const QString &title);
    void updateHints();
    void save();

    Ui::FirstRunDialog *ui;
    ISettings *settings_;
};
