/*
 * Drives the settings page the way a user would, with clicks, typed keys and the folder dialog's
 * signal, then compares what the fields show with the calls recorded by a fake settings object.
 * storedSettings() fills that fake, init() makes the view read it, and child() finds the widgets
 * by object name. Changing the mod folder takes an extra step, a question box that moveQuestion()
 * looks up and answer() clicks. Two tests use the real store in a sandbox in place of the fake.
 * Object names, setter names and the order of calls are therefore what the page has to keep.
 */
#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QGroupBox>
#include <QLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <algorithm>

#include "common/globals.h"
#include "common/pathfinder.h"
#include "common/settingsmodel.h"
#include "model/mod.h"
#include "model/modadapter.h"
#include "model/repository.h"
#include "recordingsync.h"
#include "sandbox.h"
#include "tst_uifakes.h"
#include "urlcatcher.h"
#include "ui/optionalsetting.h"
#include "ui/pathsetting.h"
#include "ui/qvsettingsview.h"
#include "ui/settingsuimodel.h"

using TestSupport::UrlCatcher;

// In the tests that build a view, the settings object is declared first, so it outlives the view
// that was given a pointer to it. There is no cleanup slot; a test that changes globals has to
// restore them itself.
class TestSettingsView : public QObject
{
    Q_OBJECT

private:
    static UiFakes::Settings storedSettings()
    {
        // Returned by value, so a test can change its own copy before init() reads it. The values
        // are text, switches included. The Steam and mod folders differ from their defaults, which
        // makes a reset of them visible.
        UiFakes::Settings settings;
        settings.values = {
            {"launchParameters", "-nosplash"},
            {"steamPath", "/home/ana/.steam/steam"},
            {"steamDefault", "/home/ana/.local/share/Steam"},
            {"arma3Path", "/games/Arma 3"},
            {"modDownloadPath", "/games/mods"},
            {"defaultModDownloadPath", "/home/ana/.steam/steam/steamapps/common/Arma 3"},
            {"modFilesSize", "1572864"},
            {"teamSpeak3Path", "/home/ana/.ts3client"},
            {"maxDownload", "500"},
            {"maxDownloadEnabled", "true"},
            {"maxUpload", "80"},
            {"maxUploadEnabled", "false"},
            {"port", "41000"},
            {"bugReportUrl", "https://bugs.example.invalid/form"}};
        return settings;
    }
    template <typename T> static T *child(QObject *parent, const char *name)
    {
        T *found = parent->findChild<T *>(QLatin1String(name));
        // Aborts the whole run instead of failing one test: QVERIFY returns without a value and so
        // cannot be used in a function that returns a pointer.
        if (!found)
            qFatal("no child %s", name);
        return found;
    }
    // The open question about moving the mods, if there is one.
    static QMessageBox *moveQuestion()
    {
        // The box is a window of its own, so it is searched among the top-level widgets.
        // Visibility is checked too, because a box that was answered may still exist.
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == QLatin1String("moveModsQuestion") && widget->isVisible())
                return qobject_cast<QMessageBox *>(widget);
        }
        return nullptr;
    }
    static void answer(QMessageBox *box, QMessageBox::StandardButton button)
    {
        QTest::mouseClick(box->button(button), Qt::LeftButton);
        QCoreApplication::processEvents();
        // QVERIFY in a helper leaves just the helper, so after a failure here the calling test
        // goes on. Events are processed first so that work queued by the click is done before the
        // check.
        QVERIFY(!box->isVisible());
    }
    static void commit(QLineEdit *edit, const QString &text)
    {
        // clear() goes past the validator while the typed keys go through it, and Return makes
        // QLineEdit emit editingFinished when the text is acceptable. Text the field rejects
        // therefore ends without a commit.
        edit->clear();
        QTest::keyClicks(edit, text);
        QTest::keyClick(edit, Qt::Key_Return);
    }

private Q_SLOTS:
    void initFillsEveryWidgetWithoutWriting()
    {
        UiFakes::Settings settings = storedSettings();
        QvSettingsView view;
        QVERIFY(view.isHidden());
        view.init(&settings);

        QCOMPARE(child<QLineEdit>(&view, "parametersLineEdit")->text(), QString("-nosplash"));
        const QList<QPair<const char *, QString>> paths = {{"steamPathSetting", "Steam"},
                                                           {"modsPathSetting", "Mod Download"},
                                                           {"teamspeakPathSetting", "TeamSpeak 3"},
                                                           {"arma3PathSetting", "Arma 3"}};
        const QStringList values = {"/home/ana/.steam/steam", "/games/mods", "/home/ana/.ts3client",
                                    "/games/Arma 3"};
        for (int i = 0; i < paths.size(); ++i) {
            auto *setting = child<PathSetting>(&view, paths[i].first);
            QCOMPARE(child<QLabel>(setting, "label")->text(), paths[i].second);
            QCOMPARE(child<QLineEdit>(setting, "lineEdit")->text(), values[i]);
            // Typing a path is impossible; only the dialog and a reset change it.
            QVERIFY(!child<QLineEdit>(setting, "lineEdit")->isEnabled());
        }
        // The setting widgets share child names such as lineEdit, so the search has to start at
        // the setting and not at the view.
        auto *download = child<OptionalSetting>(&view, "downloadSetting");
        QCOMPARE(child<QCheckBox>(download, "checkBox")->text(), QString("Download limit:"));
        QVERIFY(child<QCheckBox>(download, "checkBox")->isChecked());
        QCOMPARE(child<QLineEdit>(download, "lineEdit")->text(), QString("500"));
        QVERIFY(child<QLineEdit>(download, "lineEdit")->isEnabled());
        auto *upload = child<OptionalSetting>(&view, "uploadSetting");
        QCOMPARE(child<QCheckBox>(upload, "checkBox")->text(), QString("Upload limit:"));
        QVERIFY(!child<QCheckBox>(upload, "checkBox")->isChecked());
        QVERIFY(!child<QLineEdit>(upload, "lineEdit")->isEnabled());
        QCOMPARE(child<QLineEdit>(&view, "portLineEdit")->text(), QString("41000"));
        // Filling the widgets changes their text and check marks, and the signals of that must not
        // come back as setter calls.
        QCOMPARE(settings.calls, QStringList());
    }

    // The last widget of "General", after the launch parameters.
    void notifyWhenReadyBox()
    {
        UiFakes::Settings settings = storedSettings();
        settings.values["notifyWhenReady"] = "true";
        QvSettingsView view;
        view.init(&settings);
        auto *general = child<QGroupBox>(&view, "generalBox");
        auto *box = child<QCheckBox>(general, "notifyWhenReadyCheckbox");
        QCOMPARE(box->text(), QString("Notify when ready"));
        QLayout *layout = general->layout();
        // itemAt() returns the layout item, whose widget() is null for a spacer, so this also
        // fails if a stretch were to follow the box.
        QCOMPARE(layout->itemAt(layout->count() - 1)->widget(), box);
        QCOMPARE(layout->indexOf(child<QLineEdit>(&view, "parametersLineEdit")),
                 layout->count() - 2);
        QVERIFY(box->isChecked());
        QCOMPARE(settings.calls, QStringList());
        // The stored value is true, so the first click switches off and the second on again, with
        // one write per click.
        QTest::mouseClick(box, Qt::LeftButton);
        QTest::mouseClick(box, Qt::LeftButton);
        QCOMPARE(settings.calls,
                 (QStringList{"setNotifyWhenReady(false)", "setNotifyWhenReady(true)"}));
    }

    void storedDeltaPatchingIsAppliedOnce_data()
    {
        QTest::addColumn<bool>("stored");
        QTest::addColumn<QStringList>("calls");
        // The setter also switches the engine, so a stored true is passed through it once during
        // init(); for a stored false no call is made.
        QTest::newRow("enabled") << true << QStringList{"setDeltaPatchingEnabled(true)"};
        QTest::newRow("disabled") << false << QStringList();
    }
    void storedDeltaPatchingIsAppliedOnce()
    {
        QFETCH(bool, stored);
        QFETCH(QStringList, calls);
        UiFakes::Settings settings = storedSettings();
        settings.values["deltaPatchingEnabled"] = UiFakes::Settings::str(stored);
        QvSettingsView view;
        view.init(&settings);
        QCOMPARE(settings.calls, calls);
        QCOMPARE(child<QCheckBox>(&view, "deltaPatchingCheckbox")->isChecked(), stored);

        settings.calls.clear();
        QTest::mouseClick(child<QCheckBox>(&view, "deltaPatchingCheckbox"), Qt::LeftButton);
        QCOMPARE(settings.calls,
                 QStringList{"setDeltaPatchingEnabled(" + UiFakes::Settings::str(!stored) + ")"});
    }

    void launchParametersWrittenWhenEditingFinishes()
    {
        UiFakes::Settings settings = storedSettings();
        QvSettingsView view;
        view.init(&settings);
        auto *edit = child<QLineEdit>(&view, "parametersLineEdit");
        // The fake's list stays empty through clear() and the keys, so the write hangs on
        // editingFinished and not on each change of the text.
        edit->clear();
        QTest::keyClicks(edit, "-world=empty");
        QCOMPARE(settings.calls, QStringList()); // typing alone commits nothing
        QTest::keyClick(edit, Qt::Key_Return);
        QCOMPARE(settings.calls, QStringList{"setLaunchParameters(-world=empty)"});
    }

    void chosenFolderIsWritten_data()
    {
        QTest::addColumn<QString>("widget");
        QTest::addColumn<QString>("setter");
        QTest::newRow("steam") << "steamPathSetting"
                               << "setSteamPath";
        QTest::newRow("mods") << "modsPathSetting"
                              << "setModDownloadPath";
        QTest::newRow("teamspeak") << "teamspeakPathSetting"
                                   << "setTeamSpeak3Path";
        QTest::newRow("arma3") << "arma3PathSetting"
                               << "setArma3Path";
    }
    void chosenFolderIsWritten()
    {
        QFETCH(QString, widget);
        QFETCH(QString, setter);
        UiFakes::Settings settings = storedSettings();
        QvSettingsView view;
        view.init(&settings);
        auto *setting = child<PathSetting>(&view, widget.toLatin1().constData());
        // What the folder dialog does when the user accepts a folder.
        emit setting->dialog()->fileSelected("/data/Games/Arma 3");
        // Only the mod folder asks first, since changing it moves files; the other three are
        // written as soon as the folder is chosen.
        if (widget == "modsPathSetting")
            answer(moveQuestion(), QMessageBox::Yes);
        const QString shown = QDir::toNativeSeparators("/data/Games/Arma 3");
        QCOMPARE(child<QLineEdit>(setting, "lineEdit")->text(), shown);
        QCOMPARE(settings.calls, QStringList{setter + "(" + shown + ")"});
    }

    void browseShowsOneFolderDialog()
    {
        QTemporaryDir game;
        UiFakes::Settings settings = storedSettings();
        settings.values["arma3Path"] = game.path();
        QvSettingsView view;
        view.init(&settings);
        auto *setting = child<PathSetting>(&view, "arma3PathSetting");
        // The dialog must open without blocking: with exec() the click would not return until
        // somebody closed it.
        QTest::mouseClick(child<QPushButton>(setting, "browseButton"), Qt::LeftButton);
        // Pressing again re-targets the one dialog.
        QTest::mouseClick(child<QPushButton>(setting, "browseButton"), Qt::LeftButton);
        const QWidgetList windows = QApplication::topLevelWidgets();
        QCOMPARE(std::count_if(
                     windows.begin(), windows.end(),
                     [](QWidget *w) { return qobject_cast<QFileDialog *>(w) && w->isVisible(); }),
                 1);
        QVERIFY(setting->dialog()->isVisible());
        QVERIFY(!setting->dialog()->isModal());
        QCOMPARE(setting->dialog()->fileMode(), QFileDialog::Directory);
        // Both sides go through QDir so that a difference in spelling, such as a trailing slash,
        // does not count.
        QCOMPARE(QDir(setting->dialog()->directory()).absolutePath(),
                 QDir(game.path()).absolutePath());
        setting->dialog()->reject(); // a cancelled dialog changes nothing
        QCOMPARE(settings.calls, QStringList());
    }

    void resetWritesAndShowsTheStoredValue_data()
    {
        QTest::addColumn<QString>("widget");
        QTest::addColumn<QString>("reset");
        QTest::addColumn<QString>("shown");
        // In the fake, Steam and the mod folder return to their defaults, while TeamSpeak and Arma
        // 3 keep the text they had; for those two the recorded call is the real check.
        QTest::newRow("steam") << "steamPathSetting"
                               << "resetSteamPath()"
                               << "/home/ana/.local/share/Steam";
        QTest::newRow("mods") << "modsPathSetting"
                              << "resetModDownloadPath()"
                              << "/home/ana/.steam/steam/steamapps/common/Arma 3";
        QTest::newRow("teamspeak") << "teamspeakPathSetting"
                                   << "resetTeamSpeak3Path()"
                                   << "/home/ana/.ts3client";
        QTest::newRow("arma3") << "arma3PathSetting"
                               << "resetArma3Path()"
                               << "/games/Arma 3";
    }
    void resetWritesAndShowsTheStoredValue()
    {
        QFETCH(QString, widget);
        QFETCH(QString, reset);
        QFETCH(QString, shown);
        UiFakes::Settings settings = storedSettings();
        QvSettingsView view;
        view.init(&settings);
        auto *setting = child<PathSetting>(&view, widget.toLatin1().constData());
        QTest::mouseClick(child<QPushButton>(setting, "resetButton"), Qt::LeftButton);
        if (widget == "modsPathSetting")
            answer(moveQuestion(), QMessageBox::Yes);
        // One call and no setter beside it: the view has to read the path back after the reset and
        // must not write it a second time.
        QCOMPARE(settings.calls, QStringList{reset});
        QCOMPARE(child<QLineEdit>(setting, "lineEdit")->text(), QDir::toNativeSeparators(shown));
    }

    void modsMoveOnlyWhenTheUserSaysYes_data()
    {
        QTest::addColumn<bool>("reset");
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("button"); // NoButton: no question expected
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QString>("shown");
        const QString defaultPath = "/home/ana/.steam/steam/steamapps/common/Arma 3";
        // Yes leads to the call that belongs to the choice, No to no call at all and the old path
        // in the field.
        QTest::newRow("browse, yes")
            << false << "/data/mods" << int(QMessageBox::Yes)
            << QStringList{"setModDownloadPath(" + QDir::toNativeSeparators("/data/mods") + ")"}
            << "/data/mods";
        QTest::newRow("browse, no")
            << false << "/data/mods" << int(QMessageBox::No) << QStringList() << "/games/mods";
        QTest::newRow("reset, yes") << true << defaultPath << int(QMessageBox::Yes)
                                    << QStringList{"resetModDownloadPath()"} << defaultPath;
        QTest::newRow("reset, no")
            << true << defaultPath << int(QMessageBox::No) << QStringList() << "/games/mods";
        // Nothing would move: the settings decide, as before.
        QTest::newRow("browse, same folder")
            << false << "/games/mods" << int(QMessageBox::NoButton)
            << QStringList{"setModDownloadPath(" + QDir::toNativeSeparators("/games/mods") + ")"}
            << "/games/mods";
    }
    void modsMoveOnlyWhenTheUserSaysYes()
    {
        QFETCH(bool, reset);
        QFETCH(QString, target);
        QFETCH(int, button);
        QFETCH(QStringList, calls);
        QFETCH(QString, shown);
        UiFakes::Settings settings = storedSettings();
        QvSettingsView view;
        view.init(&settings);
        auto *setting = child<PathSetting>(&view, "modsPathSetting");
        if (reset)
            QTest::mouseClick(child<QPushButton>(setting, "resetButton"), Qt::LeftButton);
        else
            emit setting->dialog()->fileSelected(target);

        // The click or signal has already returned while the question is open, so the view shows
        // it without waiting for an answer and acts on the answer later.
        QMessageBox *box = moveQuestion();
        if (button == QMessageBox::NoButton) {
            QVERIFY(!box);
        } else {
            QVERIFY(box);
            QCOMPARE(settings.calls, QStringList()); // nothing before the answer
            const QString text = box->text();
            QVERIFY2(text.contains(QDir::toNativeSeparators("/games/mods")), qPrintable(text));
            QVERIFY2(text.contains(QDir::toNativeSeparators(target)), qPrintable(text));
            // The fake reports 1572864 bytes, and 1572864 / (1024 * 1024) = 1.5, shown with two
            // decimals.
            QVERIFY2(text.contains("1.50 MB"), qPrintable(text));
            // Return alone must not move the mods.
            QCOMPARE(box->defaultButton(), box->button(QMessageBox::No));
            answer(box, QMessageBox::StandardButton(button));
        }
        QCOMPARE(settings.calls, calls);
        // After No the field must show the stored folder again, although the dialog had offered
        // another.
        QCOMPARE(child<QLineEdit>(setting, "lineEdit")->text(), QDir::toNativeSeparators(shown));
    }

    // The real settings and a real mod: "No" leaves the setting and the files
    // alone; "Yes" stores the folder and the mod moves there.
    void modsMoveQuestionOnTheStoredSettings_data()
    {
        QTest::addColumn<bool>("yes");
        QTest::newRow("yes") << true;
        QTest::newRow("no") << false;
    }
    void modsMoveQuestionOnTheStoredSettings()
    {
        QFETCH(bool, yes);
        TestSupport::Sandbox sandbox;
        const QString oldDir = sandbox.makeDir("old");
        const QString newDir = sandbox.makeDir("new");
        // This file gives the mod its 1572864 bytes, the 1.50 MB that the question must show, here
        // from a real file and not from a value in a fake.
        const QString pbo = sandbox.writeFile("old/@ace/addons/ace.pbo", QByteArray(1572864, 'x'));
        // setValue() writes the old folder directly; setModDownloadPath() would also go through
        // the steps that move the mods.
        SettingsModel::setValue("modDownloadPath", oldDir);
        const QString key = "http://127.0.0.1/mods/@ace.torrent";
        TestSupport::RecordingSync sync;
        sync.setFolder(key, TestSupport::RecordingSync::Folder());
        Repository repository("Server", "127.0.0.1", 2302, QString());
        Mod *mod = new Mod("@ace", key, &sync);
        auto *adapter = new ModAdapter(mod, &repository, false, 0);
        Quorvel::setModListProvider([mod] { return QList<QObject *>{mod}; });
        treeModel = reinterpret_cast<TreeModel *>(mod); // only its presence is looked at
        // Runs on an early return from a failed check too. The model pointer and the provider go
        // first so that nothing reaches the mod through them once it is deleted, and the adapter
        // goes before the mod it was built on. The view is declared later and so is destroyed
        // before any of this.
        const auto cleanup = qScopeGuard([&] {
            treeModel = nullptr;
            Quorvel::setModListProvider(nullptr);
            delete adapter;
            delete mod;
        });

        SettingsUiModel adapterSettings;
        QvSettingsView view;
        view.init(&adapterSettings);
        // Calls made while the mod and its adapter were set up are dropped, so a moveFolder found
        // later belongs to the answer.
        sync.clearCalls();
        emit child<PathSetting>(&view, "modsPathSetting")->dialog()->fileSelected(newDir);
        QMessageBox *box = moveQuestion();
        QVERIFY(box);
        QVERIFY(box->text().contains(QDir::toNativeSeparators(oldDir)));
        QVERIFY(box->text().contains(QDir::toNativeSeparators(newDir)));
        QVERIFY2(box->text().contains("1.50 MB"), qPrintable(box->text()));
        answer(box, yes ? QMessageBox::Yes : QMessageBox::No);

        const QString move = "moveFolder(" + key + "," + newDir + ")";
        if (yes) {
            // The folder is stored by the time the box is closed, while the move reaches the mod
            // as a queued call, hence the wait in the next check.
            QCOMPARE(QDir::fromNativeSeparators(SettingsModel::modDownloadPath()), newDir);
            QTRY_VERIFY(sync.calls().contains(move));
        } else {
            QCOMPARE(QDir::fromNativeSeparators(SettingsModel::modDownloadPath()), oldDir);
            // A move that was queued by mistake would arrive now; without this the check for its
            // absence would pass too early.
            QCoreApplication::processEvents();
            QVERIFY(!sync.calls().contains(move));
            QVERIFY(QFileInfo::exists(pbo));
            QCOMPARE(
                child<QLineEdit>(child<PathSetting>(&view, "modsPathSetting"), "lineEdit")->text(),
                QDir::toNativeSeparators(oldDir));
        }
    }

    void portOutsideRangeIsNotStored_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("calls");
        // Port 41000 equals the stored one and is still written: the view does not hold back a
        // commit that changes nothing.
        QTest::newRow("41000") << "41000" << QStringList{"setPort(41000)"};
        QTest::newRow("65535") << "65535" << QStringList{"setPort(65535)"};
        QTest::newRow("65536") << "65536" << QStringList();
    }
    void portOutsideRangeIsNotStored()
    {
        QFETCH(QString, typed);
        QFETCH(QStringList, calls);
        UiFakes::Settings settings = storedSettings();
        QvSettingsView view;
        view.init(&settings);
        auto *port = child<QLineEdit>(&view, "portLineEdit");
        // Counts commits next to the setter calls. For 65536 the field's text is not acceptable,
        // so QLineEdit emits no editingFinished on Return and both counts are 0.
        QSignalSpy finished(port, &QLineEdit::editingFinished);
        commit(port, typed);
        QCOMPARE(finished.count(), calls.size());
        QCOMPARE(settings.calls, calls);
    }

    void portFieldShowsInvalidTextAndRestoresOnFocusLoss_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("invalid");
        QTest::addColumn<QString>("afterFocusLoss");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("above the range") << "70000" << true << "41000" << QStringList();
        QTest::newRow("empty") << "" << true << "41000" << QStringList();
        QTest::newRow("in range") << "42000" << false << "42000" << QStringList{"setPort(42000)"};
    }
    void portFieldShowsInvalidTextAndRestoresOnFocusLoss()
    {
        QFETCH(QString, typed);
        QFETCH(bool, invalid);
        QFETCH(QString, afterFocusLoss);
        QFETCH(QStringList, calls);
        UiFakes::Settings settings = storedSettings();
        QvSettingsView view;
        view.init(&settings);
        view.show();
        // Focus events are sent in the active window alone, so without this and the wait the focus
        // loss below might not happen.
        QApplication::setActiveWindow(&view);
        QVERIFY(QTest::qWaitForWindowActive(&view));
        auto *port = child<QLineEdit>(&view, "portLineEdit");
        const QImage valid = port->grab().toImage();
        port->setFocus();
        settings.calls.clear(); // the launch parameters' field lost the focus
        // Empties the field with a key press like a user, not with clear(), so the same edit
        // signals are sent. In the empty row this Delete is the whole edit.
        port->selectAll();
        QTest::keyClick(port, Qt::Key_Delete);
        QTest::keyClicks(port, typed);
        QCOMPARE(port->text(), typed);
        QCOMPARE(port->property("invalid").toBool(), invalid);
        // The mark is drawn: the field's left edge is red while it is invalid.
        const QImage shown = port->grab().toImage();
        const QColor edge = shown.pixelColor(0, shown.height() / 2);
        QCOMPARE(edge == QColor(Qt::red), invalid);
        // The picture taken before typing must not be red at the same spot, or the colour test
        // would prove nothing.
        QVERIFY(valid.pixelColor(0, valid.height() / 2) != QColor(Qt::red));

        // Moving the focus ends the edit. 70000 is replaced by the stored 41000 with no setter
        // call, while 42000 stays and is written.
        child<QLineEdit>(&view, "parametersLineEdit")->setFocus();
        QTRY_COMPARE(port->text(), afterFocusLoss);
        QVERIFY(!port->property("invalid").toBool());
        QCOMPARE(settings.calls, calls);
        QVERIFY(port->grab().toImage().pixelColor(0, valid.height() / 2) != QColor(Qt::red));
    }

    void speedLimitSwitchAndValue_data()
    {
        QTest::addColumn<QString>("widget");
        QTest::addColumn<QString>("name");
        QTest::newRow("download") << "downloadSetting"
                                  << "MaxDownload";
        QTest::newRow("upload") << "uploadSetting"
                                << "MaxUpload";
    }
    void speedLimitSwitchAndValue()
    {
        QFETCH(QString, widget);
        QFETCH(QString, name);
        UiFakes::Settings settings = storedSettings();
        // Uploads are stored as off, so both switches are set to on and the same steps fit either
        // row.
        settings.values["maxDownloadEnabled"] = "true";
        settings.values["maxUploadEnabled"] = "true";
        QvSettingsView view;
        view.init(&settings);
        auto *setting = child<OptionalSetting>(&view, widget.toLatin1().constData());
        auto *box = child<QCheckBox>(setting, "checkBox");
        auto *edit = child<QLineEdit>(setting, "lineEdit");
        const QString number = edit->text();

        // Switching off writes the switch alone and leaves the number in the disabled field, so it
        // is there when the limit is switched on again.
        QTest::mouseClick(box, Qt::LeftButton);
        QVERIFY(!edit->isEnabled());
        QCOMPARE(edit->text(), number);
        QCOMPARE(settings.calls, QStringList{"set" + name + "Enabled(false)"});

        settings.calls.clear();
        QTest::mouseClick(box, Qt::LeftButton);
        QVERIFY(edit->isEnabled());
        commit(edit, "750");
        // Switching on does not write the number again; the call with 750 comes from the commit
        // that follows.
        QCOMPARE(settings.calls,
                 (QStringList{"set" + name + "Enabled(true)", "set" + name + "(750)"}));
    }

    void speedLimitOutsideRangeIsNotStored_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QStringList>("calls");
        // 0 is a valid entry and means no limit, so it is written like any other number in the
        // range.
        QTest::newRow("0") << "0"
                           << "0" << QStringList{"setMaxDownload(0)"};
        QTest::newRow("top of the range") << "2097151"
                                          << "2097151" << QStringList{"setMaxDownload(2097151)"};
        // The digits stay in the field but are not written. The bound is the one the store uses:
        // 2097152 * 1024 = 2147483648, one more than a 32-bit int can hold.
        QTest::newRow("one above the range") << "2097152"
                                             << "2097152" << QStringList();
        // The minus sign cannot be typed at all.
        QTest::newRow("negative") << "-100"
                                  << "100" << QStringList{"setMaxDownload(100)"};
    }
    void speedLimitOutsideRangeIsNotStored()
    {
        QFETCH(QString, typed);
        QFETCH(QString, shown);
        QFETCH(QStringList, calls);
        UiFakes::Settings settings = storedSettings();
        QvSettingsView view;
        view.init(&settings);
        auto *edit = child<QLineEdit>(child<OptionalSetting>(&view, "downloadSetting"), "lineEdit");
        commit(edit, typed);
        QCOMPARE(edit->text(), shown);
        QCOMPARE(settings.calls, calls);
    }

    void reportBugOpensTheFormOnly()
    {
        UiFakes::Settings settings = storedSettings();
        QvSettingsView view;
        view.init(&settings);
        // Takes the place of the browser: openUrl() calls its open slot for https addresses.
        UrlCatcher catcher;
        QDesktopServices::setUrlHandler("https", &catcher, "open");
        auto *button = child<QPushButton>(&view, "reportButton");
        QCOMPARE(button->text(), QString("Report Bug.."));
        QTest::mouseClick(button, Qt::LeftButton);
        // Taken back before the checks, because a failed one returns early and would leave a
        // handler that points to the destroyed catcher.
        QDesktopServices::unsetUrlHandler("https");
        QCOMPARE(catcher.opened, QList<QUrl>{QUrl("https://bugs.example.invalid/form")});
        QCOMPARE(settings.calls, QStringList());
    }

    // Without a browser to open, the address is shown where it can be copied.
    void reportBugWithoutABrowserShowsTheAddress()
    {
        UiFakes::Settings settings = storedSettings();
        QvSettingsView view;
        view.init(&settings);
        // No handler and nothing on PATH that could open a browser.
        const QByteArray path = qgetenv("PATH");
        QTemporaryDir empty;
        qputenv("PATH", QFile::encodeName(empty.path()));
        QTest::mouseClick(child<QPushButton>(&view, "reportButton"), Qt::LeftButton);
        // Put back before the first check that can fail, so an early return does not leave later
        // tests with the empty PATH.
        qputenv("PATH", path);
        QMessageBox *box = nullptr;
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            if (widget->objectName() == QLatin1String("bugReportAddressBox") && widget->isVisible())
                box = qobject_cast<QMessageBox *>(widget);
        }
        QVERIFY(box);
        QVERIFY(box->text().contains("https://bugs.example.invalid/form"));
        QVERIFY(box->textInteractionFlags() & Qt::TextSelectableByMouse);
        box->accept();
        QCOMPARE(settings.calls, QStringList());
    }

    void adapterForwardsToTheSettingsStore()
    {
        // The store follows the sandbox's program folder, so it starts from defaults and the
        // writes below stay in there.
        TestSupport::Sandbox sandbox;
        SettingsUiModel adapter;
        QCOMPARE(adapter.bugReportUrl(), QString(QUORVEL_BUG_REPORT_URL));
        SettingsModel::setValue("bugReportUrl", "https://forms.example.invalid/x");
        QCOMPARE(adapter.bugReportUrl(), QString("https://forms.example.invalid/x"));

        adapter.setLaunchParameters("-nosplash -skipIntro");
        // Written through the adapter and read through the store's static getter, so a value held
        // in the adapter alone would be noticed.
        QCOMPARE(SettingsModel::launchParameters(), QString("-nosplash -skipIntro"));
        QVERIFY(!adapter.notifyWhenReady()); // off until the user switches it on
        adapter.setNotifyWhenReady(true);
        QVERIFY(SettingsModel::notifyWhenReady());
        adapter.setMaxUpload("120");
        adapter.setMaxUploadEnabled(true);
        QCOMPARE(SettingsModel::maxUpload(), QString("120"));
        QVERIFY(SettingsModel::maxUploadEnabled());

        const QString mods = sandbox.makeDir("mods");
        adapter.setModDownloadPath(mods);
        QCOMPARE(QDir::fromNativeSeparators(adapter.modDownloadPath()), mods);
        // A reset returns to the detected game folder, through the same path
        // change as a folder the user chose.
        adapter.resetModDownloadPath();
        QCOMPARE(adapter.modDownloadPath(), QDir::toNativeSeparators(PathFinder::findArma3Path()));
        // If the detected folder were equal to mods, the comparison before would pass without a
        // reset; this rules that out.
        QVERIFY(QDir::fromNativeSeparators(adapter.modDownloadPath()) != mods);
    }
};

// The widgets need a QApplication, which QTEST_GUILESS_MAIN would not create.
QTEST_MAIN(TestSettingsView)
#include "tst_settingsview.moc"
