/*
 * Drives the first-start dialog through a real MainWindow, with fake repositories and a fake speed
 * meter but the real settings store. Each test builds a new Fixture, opens the dialog over the
 * window, then fills it in or skips it through its named widgets. The outcome is read from several
 * sides: the ini file, the SettingsModel getters, the boxes in the tree and the click counters of
 * the repositories. A closed dialog lingers until the event loop has run, so the tests wait for it
 * to vanish before they look for the next one.
 */
#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QtTest>

#include "common/globals.h"
#include "common/settingsmodel.h"
#include "sandbox.h"
#include "tst_uifakes.h"
#include "ui/firstrundialog.h"
#include "ui/mainwindow.h"
#include "ui/qvtreeitem.h"
#include "ui/qvtreewidget.h"
#include "ui/settingsuimodel.h"

// The first start's questions over the window, on the real settings store of
// an empty settings file, with stand-in repositories.
class TestFirstRunDialog : public QObject
{
    Q_OBJECT

private:
    // Members are built in the order written and destroyed in reverse: the sandbox exists before
    // the settings and the window use it, and the window goes before the repositories its tree was
    // given.
    struct Fixture
    {
        TestSupport::Sandbox sandbox;
        SettingsUiModel settings;
        UiFakes::BandwidthMeter meter;
        UiFakes::Repository main{"Main EU"};
        UiFakes::Repository training{"Training"};
        MainWindow window;

        Fixture()
        {
            // Set before the repositories are handed over; the dialog's list has to show this
            // size.
            main.size = "14.20 GB";
            window.show();
            window.setModels(&meter, &settings);
            window.treeWidget()->setRepositories({&main, &training});
        }
        // Returns null both when no dialog was made and when one exists but is hidden, so a test
        // can use the result directly as "was it offered?".
        FirstRunDialog *offered()
        {
            window.offerFirstRun();
            auto *dialog = window.findChild<FirstRunDialog *>("firstRunDialog");
            return dialog && dialog->isVisible() ? dialog : nullptr;
        }
    };

    // A missing widget ends the whole run with its name. QVERIFY cannot be used here, as it
    // returns without a value, and callers use the result unchecked.
    template <typename T> static T *child(QObject *parent, const char *name)
    {
        T *found = parent->findChild<T *>(QLatin1String(name));
        if (!found)
            qFatal("no child %s", name);
        return found;
    }

    static QString iniFile() { return SettingsModel::settingsDir() + "/Quorvel/Quorvel.ini"; }

private Q_SLOTS:
    void answeredOnceThenNeverAgain_data()
    {
        QTest::addColumn<bool>("gameInstalled");
        QTest::newRow("game and Steam found") << true;
        QTest::newRow("nothing found") << false;
    }
    void answeredOnceThenNeverAgain()
    {
        QFETCH(bool, gameInstalled);
        Fixture f;
        const QString steam = f.sandbox.homeDir() + "/.local/share/Steam";
        const QString game = steam + "/steamapps/common/Arma 3";
        // The one call makes the Steam folder too, as a parent of the game's, so both fields can
        // be filled in this row.
        if (gameInstalled)
            QVERIFY(QDir().mkpath(game));
        // The precondition of an offer: no mod folder is stored, whether the file is missing or
        // only the key.
        QVERIFY(!QFileInfo::exists(iniFile()) ||
                QSettings(iniFile(), QSettings::IniFormat).value("modDownloadPath").isNull());

        FirstRunDialog *dialog = f.offered();
        QVERIFY(dialog);
        auto *gameEdit = child<QLineEdit>(dialog, "arma3Edit");
        auto *modsEdit = child<QLineEdit>(dialog, "modsEdit");
        auto *steamEdit = child<QLineEdit>(dialog, "steamEdit");
        auto *save = child<QPushButton>(dialog, "saveButton");
        // What this machine has, and never the program's own folder.
        QCOMPARE(gameEdit->text(), gameInstalled ? game : QString());
        QCOMPARE(modsEdit->text(), gameInstalled ? game : QString());
        QCOMPARE(steamEdit->text(), gameInstalled ? steam : QString());
        // The proposed mod folder is the game's own. In the row without a game the field is empty,
        // and Save stays disabled until a folder is entered.
        QCOMPARE(save->isEnabled(), gameInstalled);
        if (!gameInstalled)
            QVERIFY(child<QLabel>(dialog, "arma3Hint")->text().startsWith("Not found"));
        auto *list = child<QListWidget>(dialog, "repositoriesList");
        QCOMPARE(list->count(), 2);
        QVERIFY(list->item(0)->text().contains("14.20 GB"));

        // A folder to be made, with the free space of the drive it goes on.
        const QString mods = f.sandbox.root() + "/games/mods";
        // This folder does not exist yet. The hint is read right after setText() with no event
        // loop between, so it has to be updated within that call.
        modsEdit->setText(mods);
        const QString hint = child<QLabel>(dialog, "modsHint")->text();
        // Matches for example "512 B free; the folder is made" and "14.2 GB free; the folder is
        // made".
        QVERIFY2(hint.contains(QRegularExpression("^[0-9.]+ [kMG]?B free; the folder is made")),
                 qPrintable(hint));
        // For the row without a game this is the change from disabled to enabled: a mod folder is
        // enough, the game field is still empty.
        QVERIFY(save->isEnabled());
        list->item(0)->setCheckState(Qt::Checked);
        child<QCheckBox>(dialog, "notifyCheckbox")->setChecked(true);
        QTest::mouseClick(save, Qt::LeftButton);
        QVERIFY(!dialog->isVisible());

        // Saving made the folder; typing the path had only announced it.
        QVERIFY(QFileInfo(mods).isDir());
        // The getter gives native separators, while the ini file keeps the path with forward
        // slashes as typed.
        QCOMPARE(SettingsModel::modDownloadPath(), QDir::toNativeSeparators(mods));
        QCOMPARE(QSettings(iniFile(), QSettings::IniFormat).value("modDownloadPath").toString(),
                 mods);
        QVERIFY(SettingsModel::notifyWhenReady());
        if (gameInstalled) {
            QCOMPARE(SettingsModel::arma3Path(), game);
            QCOMPARE(SettingsModel::steamPath(), steam);
        }
        // The server ticked there is ticked in the tree, the other is not.
        QCOMPARE(f.main.clicks, 1);
        QCOMPARE(f.training.clicks, 0);
        QCOMPARE(child<QLineEdit>(child<QWidget>(&f.window, "modsPathSetting"), "lineEdit")->text(),
                 QDir::toNativeSeparators(mods));

        // The dialog was hidden at once, but is deleted only once events run. With a mod folder
        // stored, no new one may come.
        QTRY_VERIFY(!f.window.findChild<FirstRunDialog *>("firstRunDialog"));
        QVERIFY(!f.offered());
    }

    // Skipped on a machine without the game, a tick would send the mods to
    // the program's own folder: it asks for a folder first, with the server
    // already ticked in the dialog, and is passed on once there is one.
    void tickWithoutAModFolderAsksFirst()
    {
        Fixture f;
        QTest::mouseClick(child<QPushButton>(f.offered(), "skipButton"), Qt::LeftButton);
        // Without this wait the lookup after the tick could find the skipped dialog instead of the
        // new one.
        QTRY_VERIFY(!f.window.findChild<FirstRunDialog *>("firstRunDialog"));
        QCheckBox *box = f.window.treeWidget()->rows().at(0)->checkBox();

        box->click();
        // The tick is held back: the repository hears nothing and the box in the tree falls back
        // to unticked.
        QCOMPARE(f.main.clicks, 0);
        QCOMPARE(box->checkState(), Qt::Unchecked);
        auto *dialog = f.window.findChild<FirstRunDialog *>("firstRunDialog");
        QVERIFY(dialog && dialog->isVisible());
        QCOMPARE(dialog->findChild<QListWidget *>("repositoriesList")->item(0)->checkState(),
                 Qt::Checked);
        child<QLineEdit>(dialog, "modsEdit")->setText(f.sandbox.makeDir("mods"));
        QTest::mouseClick(child<QPushButton>(dialog, "saveButton"), Qt::LeftButton);
        // One click, not two: the held tick is passed on once, by the save.
        QCOMPARE(f.main.clicks, 1);
        QCOMPARE(box->checkState(), Qt::PartiallyChecked); // pending, as after a click
    }

    // Skipping stores nothing, not even a usable folder already typed, so the condition for the
    // offer still holds the next time.
    void skippedComesAgain()
    {
        Fixture f;
        FirstRunDialog *dialog = f.offered();
        QVERIFY(dialog);
        child<QLineEdit>(dialog, "modsEdit")->setText(f.sandbox.makeDir("mods"));
        QTest::mouseClick(child<QPushButton>(dialog, "skipButton"), Qt::LeftButton);
        QVERIFY(!dialog->isVisible());
        QVERIFY(!f.settings.modDownloadPathChosen());
        QCOMPARE(f.main.clicks, 0);
        QTRY_VERIFY(!f.window.findChild<FirstRunDialog *>("firstRunDialog"));
        QVERIFY(f.offered());
    }
};

QTEST_MAIN(TestFirstRunDialog)
#include "tst_firstrundialog.moc"
