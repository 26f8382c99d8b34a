/*
 * Drives the real MainWindow with synthetic clicks and drags and judges it by what is on screen:
 * label texts, widget geometry and message boxes. Behind the window stand fakes, one real
 * Repository or a recording sync placed in globalSync, as the test needs. Data enters through
 * setModels() and setRepositories() and is then picked up by a refresh, either from the window's
 * own timer or from a direct update(). Qt delivers new layouts through events, so tests that
 * measure widgets process events before they measure.
 */
#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QGroupBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QtTest>

#include <QMenu>
#include <QMessageBox>

#include "common/settingsmodel.h"
#include "common/globals.h"
#include "logcapture.h"
#include "recordingsync.h"
#include "model/repository.h"
#include "readonlymount.h"
#include "tst_model_fixture.h"
#include "tst_uifakes.h"
#include "ui/mainwindow.h"
#include "ui/qvsettingsview.h"
#include "ui/qvtreeitem.h"
#include "ui/qvtreewidget.h"
#include "ui/settingsuimodel.h"

// Each test builds its own window. Widgets are reached by object name, so renaming one in the
// window means renaming it here as well.
class TestMainWindow : public QObject
{
    Q_OBJECT

private:
    // Ends the whole run when the name is missing, so the result is never null. QVERIFY is no
    // choice in a function that returns a value.
    template <typename T> static T *child(QObject *parent, const char *name)
    {
        T *found = parent->findChild<T *>(QLatin1String(name));
        if (!found)
            qFatal("no child %s", name);
        return found;
    }

    // Drags the splitter's handle by dx pixels, as the user would.
    static void dragHandle(QSplitter *splitter, int dx)
    {
        // Handle 1 lies between the first and the second pane; handle 0 is never shown in a
        // QSplitter.
        QWidget *handle = splitter->handle(1);
        const QPoint from(handle->width() / 2, handle->height() / 2);
        const QPoint to = from + QPoint(dx, 0);
        // The button and the buttons held differ by event: a press reports the left button in
        // both, a move has only the held one, and a release has it no longer held.
        QMouseEvent press(QEvent::MouseButtonPress, from, handle->mapToGlobal(from), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QMouseEvent move(QEvent::MouseMove, to, handle->mapToGlobal(to), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, to, handle->mapToGlobal(to), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        // Sent straight to the handle and handled before sendEvent() returns. The handle thus gets
        // the move even when the target lies far outside the window, and the caller can read the
        // new sizes at once.
        QApplication::sendEvent(handle, &press);
        QApplication::sendEvent(handle, &move);
        QApplication::sendEvent(handle, &release);
    }

    // A repository row with the longest texts the tree shows.
    static void fillTree(MainWindow &window, UiFakes::Repository &repository)
    {
        repository.status = "Downloading Patch...";
        repository.progressText = "12345.67 / 23456.78";
        repository.size = "23.45 GB";
        UiFakes::Mod *mod = repository.addMod("@cba_a3_community_edition");
        mod->status = "Downloading Patch...";
        mod->progressText = "1234.56 / 2345.67";
        window.treeWidget()->setRepositories({&repository});
        // Without this the mod's row, the second one, would stay folded away.
        window.treeWidget()->expandAll();
    }

    // Every header section and both buttons of a row lie inside the tree's
    // viewport: nothing needs the horizontal scroll bar.
    static void verifyTreeInView(MainWindow &window)
    {
        // A QVERIFY that fails in here returns only from this helper: the test counts as failed,
        // but its caller runs on.
        QvTreeWidget *tree = window.treeWidget();
        const QRect viewport = tree->viewport()->rect();
        QHeaderView *head = tree->header();
        // A maximum of 0 means there is nothing to scroll to.
        QVERIFY(tree->horizontalScrollBar()->maximum() == 0);
        for (int column = 0; column < tree->columnCount(); ++column) {
            const int left = head->sectionViewportPosition(column);
            const int width = head->sectionSize(column);
            // In a viewport 800 wide, a section at 760 that is 60 wide ends at 820 and fails; one
            // at 700 and 90 wide ends at 790 and passes. A negative left edge would mean the
            // header is scrolled.
            QVERIFY2(left >= 0 && width > 0 && left + width <= viewport.width(),
                     qPrintable(QString("column %1 at %2, %3 wide, viewport %4")
                                    .arg(column)
                                    .arg(left)
                                    .arg(width)
                                    .arg(viewport.width())));
        }
        QvTreeItem *row = tree->rows().at(0);
        for (QPushButton *button : {row->startButton(), row->joinButton()}) {
            QVERIFY(button->isVisible());
            // geometry() is in the coordinates of the button's parent, so this comparison holds
            // only while the buttons are direct children of the viewport.
            QVERIFY2(viewport.contains(button->geometry()),
                     qPrintable(button->text() + " outside the viewport"));
        }
    }

    // The speed line reads whole ("Download:", not "ownload").
    static void verifySpeedLineWhole(MainWindow &window)
    {
        for (const char *name : {"dlTitleLabel", "dlValueLabel", "ulTitleLabel", "ulValueLabel"}) {
            auto *label = child<QLabel>(&window, name);
            // A label narrower than its minimum hint cuts its text.
            QVERIFY2(label->width() >= label->minimumSizeHint().width(), name);
        }
    }

    // The window over one real repository without mods, ticked: "Ready".
    struct ReadyRepositoryWindow
    {
        // First, so that the environment is in place before the repository and the window are
        // made, and still there when they are taken down.
        ModelTest::Environment env;
        Repository *repository = new Repository("Main EU", "10.0.0.7", 2302, QString());
        UiFakes::BandwidthMeter meter;
        UiFakes::Settings settings;
        // Held by pointer so that the destructor can end the window at a moment of its own
        // choosing, before the mod adapters go.
        std::unique_ptr<MainWindow> window = std::make_unique<MainWindow>();

        ReadyRepositoryWindow()
        {
            // Ticked before the tree gets it, so the row has the ticked state from the start.
            ModelTest::tickRepository(repository, true);
            window->show();
            window->setModels(&meter, &settings);
            window->treeWidget()->setRepositories({repository});
        }
        ~ReadyRepositoryWindow()
        {
            window.reset(); // its rows point at the repository
            repository->deleteModAdapters();
        }
        QvTreeItem *row() const { return window->treeWidget()->rows().at(0); }
    };

private Q_SLOTS:
    void builtAsTheFormSays()
    {
        MainWindow window;
        QCOMPARE(window.windowTitle(), QString("Quorvel v0.46"));
        QCOMPARE(window.size(), QSize(800, 600));
        // The window is not shown in this test, so isVisible() would be false for any child.
        // isVisibleTo() asks whether the menu would show along with the window.
        QVERIFY(!window.menuWidget() || !window.menuWidget()->isVisibleTo(&window));

        QvTreeWidget *tree = window.treeWidget();
        QCOMPARE(tree, child<QvTreeWidget>(&window, "treeWidget"));
        QCOMPARE(tree->columnCount(), 7);
        const QStringList headers = {"Activate", "Name", "Status", "Progress (MB)", "Size", "", ""};
        for (int column = 0; column < headers.size(); ++column)
            QCOMPARE(tree->headerItem()->text(column), headers[column]);

        for (const char *name : {"dlValueLabel", "ulValueLabel", "dlTitleLabel", "ulTitleLabel"}) {
            const QFont font = child<QLabel>(&window, name)->font();
            // family() gives the family asked for, so this holds on a machine without the font
            // too.
            QCOMPARE(font.family(), QString("DejaVu Sans Mono"));
            QCOMPARE(font.pointSize(), 10);
            QVERIFY(!font.bold());
        }
        QCOMPARE(child<QLabel>(&window, "dlTitleLabel")->text(), QString("Download:"));
        QCOMPARE(child<QLabel>(&window, "ulTitleLabel")->text(), QString("Upload:"));

        // The tag selects the overload that returns the pixmap itself rather than a pointer. A
        // picture that failed to load would have size 0 by 0.
        const QPixmap header = child<QLabel>(&window, "bannerLabel")->pixmap(Qt::ReturnByValue);
        QCOMPARE(header.size(), QSize(459, 71));
        QCOMPARE(child<QPushButton>(&window, "settingsButton")->text(), QString("Settings"));
        QVERIFY(!QIcon(":/quorvel_icon.png").isNull());
    }

    void speedLabelsFollowTheMeterOnEachTick()
    {
        UiFakes::BandwidthMeter meter;
        UiFakes::Settings settings;
        MainWindow window;
        window.show();
        window.setModels(&meter, &settings);
        auto *download = child<QLabel>(&window, "dlValueLabel");
        auto *upload = child<QLabel>(&window, "ulValueLabel");
        // No event loop has run since setModels(), so the timer has not fired and these are still
        // the starting texts. They have no decimals, unlike the meter's, which makes the first
        // refresh easy to tell.
        QCOMPARE(download->text(), QString("0 kB/s"));
        QCOMPARE(upload->text(), QString("0 kB/s"));

        // The window's own timer brings the meter's texts and the tree's rows.
        UiFakes::Repository repository("Alpha");
        window.treeWidget()->setRepositories({&repository});
        // Changed after the row was made, so only a refresh can bring it into column 2, the
        // status.
        repository.status = "Ready";
        QTRY_COMPARE(download->text(), QString("1200.0 kB/s"));
        QCOMPARE(upload->text(), QString("3.5 kB/s"));
        QTRY_COMPARE(window.treeWidget()->topLevelItem(0)->text(2), QString("Ready"));
        // A second change shows that the refresh repeats and does not happen just once.
        meter.download = "0.0 kB/s";
        QTRY_COMPARE(download->text(), QString("0.0 kB/s"));
    }

    void timeLeftFollowsTheTreeAfterTheSpeeds()
    {
        UiFakes::BandwidthMeter meter;
        UiFakes::Settings settings;
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *left = child<QLabel>(&window, "timeLeftLabel");
        QCOMPARE(left->text(), QString());
        QCOMPARE(left->font().family(), QString("DejaVu Sans Mono"));

        UiFakes::Repository repository("Alpha");
        UiFakes::Mod *cba = repository.addMod("@cba_a3");
        UiFakes::Mod *ace = repository.addMod("@ace");
        // 300 MiB and 50 MiB make "350.0 MB". At 1048576 bytes, or 1 MiB, a second that takes 350
        // s, which is 5.8 minutes and shown as "about 6 min".
        cba->left = 300 * 1048576;
        cba->rate = 1048576;
        ace->left = 50 * 1048576;
        window.setModels(&meter, &settings);
        window.treeWidget()->setRepositories({&repository});
        // Refreshes at once, so the text can be compared without waiting for the timer.
        window.update();
        QCOMPARE(left->text(), QString("350.0 MB left, about 6 min"));
        // The label has just got its text; its place is settled only after the layout has run.
        QCoreApplication::processEvents();
        auto *upload = child<QLabel>(&window, "ulValueLabel");
        // Both points are mapped to the window, as the widgets' own coordinates need not share an
        // origin. The time left has to start at or beyond the right edge of the upload speed.
        QVERIFY(left->mapTo(&window, QPoint(0, 0)).x() >=
                upload->mapTo(&window, QPoint(upload->width(), 0)).x());

        // With nothing left to load the line is empty, not "0.0 MB left".
        cba->left = ace->left = 0;
        window.update();
        QCOMPARE(left->text(), QString());
    }

    void settingsButtonShowsAndHidesThePane()
    {
        UiFakes::BandwidthMeter meter;
        UiFakes::Settings settings;
        MainWindow window;
        window.setModels(&meter, &settings);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *pane = child<QvSettingsView>(&window, "settingsView");
        auto *button = child<QPushButton>(&window, "settingsButton");
        QVERIFY(!pane->isVisible());

        QTest::mouseClick(button, Qt::LeftButton);
        QVERIFY(pane->isVisible());
        // Lets the splitter lay out the pane that was just shown, before its place is measured.
        QCoreApplication::processEvents();
        const QWidget *tree = window.treeWidget();
        QVERIFY(pane->mapTo(&window, QPoint(0, 0)).x() >=
                tree->mapTo(&window, QPoint(tree->width(), 0)).x());
        QVERIFY(pane->width() > 0);

        QTest::mouseClick(button, Qt::LeftButton);
        QVERIFY(!pane->isVisible());
        // The fake recorded no call at all: neither handing over the models nor opening and
        // closing the pane touched a setting.
        QCOMPARE(settings.calls, QStringList());
    }

    // A Steam folder without steam.sh and no launcher: "Join Server" says
    // what is missing and which setting to fix.
    void launchFailureIsShown()
    {
        ReadyRepositoryWindow f; // its Steam folder has no steam.sh
        QvTreeItem *row = f.row();
        // The row has to be ready, or the click would do nothing and no box would come.
        QVERIFY(row->joinButton()->isEnabled());

        QTest::mouseClick(row->joinButton(), Qt::LeftButton);
        // The box is already there when the click returns. The window must therefore show it
        // without a nested event loop, in which mouseClick() would hang until someone closed the
        // box.
        QMessageBox *box = f.window->findChild<QMessageBox *>("launchErrorBox");
        QVERIFY(box);
        QVERIFY(box->isVisible());
        QVERIFY2(box->text().contains("steam.sh"), qPrintable(box->text()));
        // The folder is named with native separators, as the user would see it elsewhere.
        QVERIFY(box->text().contains(QDir::toNativeSeparators(f.env.folders.steam)));
        QVERIFY(box->text().contains("\"Steam\" folder in Settings"));
        box->accept();
    }

    // Steam takes its time to bring the game up: while a launch is under way
    // neither button nor the menu starts another one, and the line below the
    // tree says what is happening, until the game is seen running.
    void aLaunchUnderWayStartsNothingMore()
    {
        ReadyRepositoryWindow f;
        const QString starts = f.env.sandbox.root() + "/starts.txt";
        const QString steam = f.env.sandbox.writeFile(
            "steam/steam.sh", "#!/bin/sh\necho started >> '" + starts.toUtf8() + "'\n");
        // The script must be executable by its owner to be started.
        QFile::setPermissions(steam, QFile::permissions(steam) | QFileDevice::ExeOwner);
        MainWindow &window = *f.window;
        bool gameRunning = false;
        // Captured by reference: flipping the variable later changes what the check answers
        // without setting it again. The new answer shows in the buttons and the line only after
        // the next refresh.
        window.treeWidget()->setGameCheck([&gameRunning] { return gameRunning; });
        window.update();
        QvTreeItem *row = f.row();
        auto *statusLine = child<QLabel>(&window, "timeLeftLabel");
        QVERIFY(row->startButton()->isEnabled());

        // Set up before the first click. A launch logs one "executable = " line, so counting these
        // lines counts launches, including any the window should have refused.
        TestSupport::LogCapture log;
        QTest::mouseClick(row->startButton(), Qt::LeftButton);
        QCOMPARE(log.count("executable = "), 1);
        // The line is the label that otherwise shows the time left, and it changes within the
        // click, without a refresh.
        QCOMPARE(statusLine->text(), QString("Starting the game\u2026"));
        QVERIFY(!row->startButton()->isEnabled());
        QVERIFY(!row->joinButton()->isEnabled());

        window.update(); // the game is not up yet
        // Both buttons are disabled, so these clicks must not lead to a launch. The menu is tried
        // separately, because its entries do not go through the buttons.
        QTest::mouseClick(row->startButton(), Qt::LeftButton);
        QTest::mouseClick(row->joinButton(), Qt::LeftButton);
        // The menu belongs to the caller here, hence the smart pointer.
        std::unique_ptr<QMenu> menu(window.treeWidget()->contextMenu(row));
        for (QAction *action : menu->actions())
            if (action->text().startsWith("Force"))
                action->trigger();
        QCOMPARE(log.count("executable = "), 1);
        QCOMPARE(statusLine->text(), QString("Starting the game\u2026"));
        // The one launch did start Steam.
        QTRY_VERIFY(QFile::exists(starts));

        // The game is up: the launch is over.
        gameRunning = true;
        // This refresh asks the check again, ends the launch and frees the buttons.
        window.update();
        QVERIFY(row->startButton()->isEnabled());
        QCOMPARE(statusLine->text(), QString());

        gameRunning = false;
        QTest::mouseClick(row->joinButton(), Qt::LeftButton);
        // Once the first launch is over, a second one is allowed. Joining names the server in the
        // line, where a plain start does not.
        QCOMPARE(log.count("executable = "), 2);
        QCOMPARE(statusLine->text(), QString("Joining Main EU\u2026"));
    }

    // The player's own files that a move of the mods left in the old folders
    // are named once, when no mod is moving any more, and not deleted.
    void moveLeftoversAreToldOnceTheMovesEnd()
    {
        TestSupport::Sandbox sandbox;
        TestSupport::RecordingSync sync;
        globalSync = &sync;
        // Clears the global on every way out, including the early return of a failed QVERIFY.
        // Declared after sync and before the window, it runs once the window is gone and while
        // sync still exists.
        const auto unset = qScopeGuard([] { globalSync = nullptr; });
        const QString key = "http://127.0.0.1/mods/@ace.torrent";
        TestSupport::RecordingSync::Folder moving;
        moving.movingFiles = true;
        sync.setFolder(key, moving);
        const QStringList left = {"/old/mods/@ace/mykeys/my.bikey", "/old/mods/@ace/notes.txt"};
        // The leftovers are known while the folder is still moving, so it is only the move that
        // holds the message back.
        sync.leaveAfterMove(left);
        UiFakes::BandwidthMeter meter;
        SettingsUiModel settings;
        MainWindow window;
        window.show();
        window.setModels(&meter, &settings);

        window.update(); // still moving
        QVERIFY(window.findChildren<QMessageBox *>("moveLeftoversBox").isEmpty());
        // A default folder is no longer moving, which leaves no move under way.
        sync.setFolder(key, TestSupport::RecordingSync::Folder());
        window.update();
        QMessageBox *box = window.findChild<QMessageBox *>("moveLeftoversBox");
        QVERIFY(box);
        // The number counts the two files in left; each is also named with its full path.
        QVERIFY2(box->text().startsWith("Left in the old folder: 2 files"),
                 qPrintable(box->text()));
        for (const QString &file : left)
            QVERIFY(box->text().contains(QDir::toNativeSeparators(file)));
        box->accept();
        // The accepted box is deleted only when events run. Without the wait the next check could
        // find the old box and take it for a second message.
        QTRY_VERIFY(window.findChildren<QMessageBox *>("moveLeftoversBox").isEmpty());
        window.update();
        QVERIFY(window.findChildren<QMessageBox *>("moveLeftoversBox").isEmpty());
    }

    // A settings folder that cannot be written (a read-only mount: root
    // ignores permission bits) is said once, after the window is up.
    void unwritableSettingsAreShownOnce()
    {
        TestSupport::Sandbox sandbox;
        // Laid over the settings folder after the sandbox made it, and taken off again before the
        // sandbox goes.
        TestSupport::ReadOnlyMount mount(SettingsModel::settingsDir());
        // Not every machine lets a test mount; there the test is skipped, not failed.
        if (!mount.mounted())
            QSKIP(qPrintable(mount.error()));
        UiFakes::BandwidthMeter meter;
        // The real settings model: a fake would write nothing, and so there would be no failed
        // write.
        SettingsUiModel settings;
        MainWindow window;
        window.show();
        window.setModels(&meter, &settings); // filling the pane stores defaults
        // The failed write is recorded at once, but the message is left to a later refresh, so no
        // box comes up in the middle of setModels().
        QVERIFY(!SettingsModel::writeError().isEmpty());
        QVERIFY(window.findChildren<QMessageBox *>("settingsWriteErrorBox").isEmpty());

        // The window's own refresh brings the message.
        QTRY_COMPARE(window.findChildren<QMessageBox *>("settingsWriteErrorBox").size(), 1);
        QMessageBox *box = window.findChild<QMessageBox *>("settingsWriteErrorBox");
        QVERIFY(box->isVisible());
        QVERIFY(box->text().contains(QDir::toNativeSeparators(SettingsModel::settingsDir())));
        box->accept();
        QTRY_VERIFY(window.findChildren<QMessageBox *>("settingsWriteErrorBox").isEmpty());

        // More failed writes and refreshes bring no second message.
        SettingsModel::setLaunchParameters("-again");
        window.update();
        window.update();
        QCoreApplication::processEvents();
        QVERIFY(window.findChildren<QMessageBox *>("settingsWriteErrorBox").isEmpty());
    }

    // At the default size the open pane takes its width from the tree: the
    // window does not grow and the tree's headers and buttons stay in view.
    void paneOpenAtTheDefaultSizeKeepsEverythingInView()
    {
        UiFakes::BandwidthMeter meter;
        UiFakes::Settings settings;
        MainWindow window;
        window.show();
        window.setModels(&meter, &settings);
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        UiFakes::Repository repository("Main EU");
        fillTree(window, repository);
        QCoreApplication::processEvents();
        verifyTreeInView(window);
        // The width of the status column with the pane closed, to compare with after the pane is
        // closed again.
        const int statusClosed = window.treeWidget()->header()->sectionSize(2);

        QTest::mouseClick(child<QPushButton>(&window, "settingsButton"), Qt::LeftButton);
        // Processed twice, as handling the first round of layout events can post further ones.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        auto *pane = child<QvSettingsView>(&window, "settingsView");
        QVERIFY(pane->isVisible());
        QCOMPARE(window.size(), QSize(800, 600));
        verifyTreeInView(window);
        verifySpeedLineWhole(window);
        // The pane's rows fit its width; only its height may scroll.
        auto *scroll = child<QScrollArea>(pane, "scrollArea");
        QCOMPARE(scroll->horizontalScrollBar()->maximum(), 0);
        // The pane gets exactly the width it asks for; the tree gives up the rest.
        QCOMPARE(pane->width(), pane->sizeHint().width());
        // A name cut short has its whole text in its tool tip, and the limits
        // and the port are in sight without scrolling.
        QvTreeWidget *tree = window.treeWidget();
        // Row 1 is the mod below the repository, and column 1 its name.
        QCOMPARE(tree->rows().at(1)->data(1, Qt::ToolTipRole).toString(),
                 QString("@cba_a3_community_edition"));
        for (const char *name : {"uploadSetting", "downloadSetting", "portLineEdit"}) {
            auto *widget = child<QWidget>(pane, name);
            // Mapped to the viewport of the scroll area, so contains() asks whether the whole
            // widget is visible, not merely a part of it.
            const QRect shown(widget->mapTo(scroll->viewport(), QPoint(0, 0)), widget->size());
            QVERIFY2(scroll->viewport()->rect().contains(shown), name);
        }

        // Closed again, the columns get their width back.
        QTest::mouseClick(child<QPushButton>(&window, "settingsButton"), Qt::LeftButton);
        QCoreApplication::processEvents();
        verifyTreeInView(window);
        // The width has to come back exactly, so opening and closing the pane leaves no lasting
        // change in the columns.
        QCOMPARE(window.treeWidget()->header()->sectionSize(2), statusClosed);
    }

    // A small window keeps the pane's rows apart (the pane scrolls) and the
    // speed line whole, instead of growing or overlapping.
    void smallWindowKeepsThePaneReadable()
    {
        UiFakes::BandwidthMeter meter;
        UiFakes::Settings settings;
        MainWindow window;
        window.show();
        window.setModels(&meter, &settings);
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        UiFakes::Repository repository("Main EU");
        fillTree(window, repository);
        QTest::mouseClick(child<QPushButton>(&window, "settingsButton"), Qt::LeftButton);
        // Resized with the pane open, the tighter case: tree and pane have to share 500 pixels.
        window.resize(500, 350);
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        // Fails if some minimum size in the window is larger than 500 by 350, because Qt would
        // then keep the window bigger than asked.
        QCOMPARE(window.size(), QSize(500, 350));
        verifyTreeInView(window);
        verifySpeedLineWhole(window);

        auto *pane = child<QvSettingsView>(&window, "settingsView");
        auto *scroll = child<QScrollArea>(pane, "scrollArea");
        // Shows that the pane really is too short here and scrolls, so the checks on the boxes
        // below have something to prove.
        QVERIFY(scroll->verticalScrollBar()->maximum() > 0);
        const QStringList names = {"generalBox", "networkBox", "pathsBox", "troubleshootingBox"};
        // Starts as a null rectangle, which intersects nothing, so the first box passes.
        QRect above;
        for (const QString &name : names) {
            auto *box = child<QGroupBox>(pane, name.toLatin1().constData());
            QVERIFY2(box->height() >= box->minimumSizeHint().height(), qPrintable(name));
            // Compares each box with the one before it in the list. The rectangles are comparable
            // because they are relative to the parent, which the boxes must share.
            QVERIFY2(!box->geometry().intersects(above), qPrintable(name + " overlaps"));
            above = box->geometry();
        }
    }

    void splitterPanesCannotCollapse_data()
    {
        QTest::addColumn<int>("dx");
        // The window is far narrower than 2000 pixels, so each row drags the handle beyond one of
        // its edges.
        QTest::newRow("to the left edge") << -2000;
        QTest::newRow("to the right edge") << 2000;
    }
    void splitterPanesCannotCollapse()
    {
        QFETCH(int, dx);
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTest::mouseClick(child<QPushButton>(&window, "settingsButton"), Qt::LeftButton);
        QCoreApplication::processEvents();
        auto *splitter = child<QSplitter>(&window, "splitter");
        QVERIFY(!splitter->childrenCollapsible());
        // Fixes which index is which: 0 is the side with the tree, 1 the settings pane.
        QCOMPARE(splitter->widget(0)->objectName(), QString("layoutWidget"));
        QCOMPARE(splitter->widget(1)->objectName(), QString("settingsView"));

        const QList<int> before = splitter->sizes();
        dragHandle(splitter, dx);
        const QList<int> after = splitter->sizes();
        // Without this, a drag that had no effect would let all the checks below pass for nothing.
        QVERIFY2(after != before, "the drag did not move the handle");
        QVERIFY(after[0] > 0);
        QVERIFY(after[1] > 0);
        // Being wider than 0 is not enough: each pane keeps at least the width its contents need.
        QVERIFY(after[0] >= splitter->widget(0)->minimumSizeHint().width());
        QVERIFY(after[1] >= splitter->widget(1)->minimumSizeHint().width());
    }
};

// Makes the QApplication that widgets need before the tests run.
QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
