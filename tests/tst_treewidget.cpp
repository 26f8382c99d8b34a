/*
 * Exercises the repository tree with simulated clicks, context menus and grabbed pixels, mostly
 * over fake repositories whose fields a test sets and whose counters it reads. Fakes do not notify
 * the tree: a test changes a field, calls tree.update() as the periodic refresh, and then looks at
 * rows, boxes and buttons. Where mods and the engine matter, real Repository, Mod and ModAdapter
 * objects over a recording engine replace the fakes. Each test builds its own tree, so no widget
 * state passes from one to the next.
 */
#include <memory>

#include <QAction>
#include <QCheckBox>
#include <QDesktopServices>
#include <QHeaderView>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScopeGuard>
#include <QtTest>

#include "common/settingsmodel.h"
#include "model/mod.h"
#include "model/modadapter.h"
#include "model/repository.h"
#include "recordingsync.h"
#include "sandbox.h"
#include "tst_uifakes.h"
#include "urlcatcher.h"
#include "ui/qvprogressdelegate.h"
#include "ui/qvtreeitem.h"
#include "ui/qvtreewidget.h"

using FakeRepository = UiFakes::Repository;

using TestSupport::UrlCatcher;

class TestTreeWidget : public QObject
{
    Q_OBJECT

private:
    // Two repositories: "Alpha" with an optional and a required mod, "Bravo"
    // with one mod.
    struct Fixture
    {
        // Members are destroyed in reverse order, so the tree, declared last, is gone before the
        // two repositories it was given here.
        FakeRepository alpha{"Alpha"};
        FakeRepository bravo{"Bravo"};
        UiFakes::Mod *cba;
        UiFakes::Mod *ace;
        UiFakes::Mod *rhs;
        QvTreeWidget tree;

        Fixture()
        {
            // The order of these calls fixes the flat row numbers used throughout: 0 Alpha, 1
            // @cba_a3, 2 @ace, 3 Bravo, 4 @rhs.
            cba = alpha.addMod("@cba_a3");
            ace = alpha.addMod("@ace");
            // A required mod: its box is shown ticked and cannot be changed.
            ace->isOptional = false;
            ace->isTicked = true;
            rhs = bravo.addMod("@rhs");
            // Set before the rows are built, because the size column is not read again on a
            // refresh.
            alpha.size = "3.00 GB";
            tree.resize(900, 400);
            // A launch is over at the next refresh.
            tree.setGameCheck([] { return true; });
            tree.setRepositories({&alpha, &bravo});
            tree.show();
            // Clicks, popups and paint checks need a window that is really on screen.
            QVERIFY(QTest::qWaitForWindowExposed(&tree));
        }
        // Counts repositories and mods in one sequence, whether or not a repository is expanded.
        QvTreeItem *row(int index) const { return tree.rows().at(index); }
    };

    // The context menu popped up by showContextMenu at a point, or nothing.
    static QStringList menuAt(QvTreeWidget &tree, const QPoint &point)
    {
        QStringList seen;
        // Tells a menu without entries from no menu at all.
        bool shown = false;
        // Queued before the menu is requested, because that call may not return until the menu
        // closes; the timer then fires inside the menu's own event loop, reads the entries and
        // closes it.
        QTimer::singleShot(0, &tree, [&] {
            if (auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) {
                shown = true;
                for (QAction *action : menu->actions())
                    seen.append(action->text());
                menu->close();
            }
        });
        tree.showContextMenu(point);
        // If no menu opened, the timer is still pending. It has to fire now, while the local
        // variables it refers to exist.
        QCoreApplication::processEvents();
        return shown ? seen : QStringList{"(none)"};
    }

    // One repository with many mods, expanded or not, in a tree that shows
    // only some of them.
    struct LongFixture
    {
        FakeRepository alpha{"Alpha"};
        QvTreeWidget tree;

        explicit LongFixture(bool expanded)
        {
            // Sixty rows are far more than a window 300 pixels high can show, so some always lie
            // below the edge.
            for (int i = 0; i < 60; ++i)
                alpha.addMod(QString("@mod%1").arg(i));
            tree.resize(900, 300);
            tree.setRepositories({&alpha});
            tree.setExpanded(tree.model()->index(0, 0), expanded);
            tree.show();
            QVERIFY(QTest::qWaitForWindowExposed(&tree));
            // Finishes the first painting, so that it does not disturb the read counts a test
            // takes next.
            QCoreApplication::processEvents();
        }
        // A row under a collapsed parent has no valid rectangle, while a row scrolled away has one
        // outside the viewport; both count as out of sight.
        bool inSight(QTreeWidgetItem *row) const
        {
            const QRect rect = tree.visualItemRect(row);
            return rect.isValid() && rect.intersects(tree.viewport()->rect());
        }
    };

    // The paint events the viewport receives while events are handled.
    struct PaintRecorder : QObject
    {
        // The union of the regions of all paint events so far.
        QRegion painted;
        int paints = 0;
        bool eventFilter(QObject *, QEvent *event) override
        {
            if (event->type() == QEvent::Paint) {
                ++paints;
                painted += static_cast<QPaintEvent *>(event)->region();
            }
            // Lets the event through, so the viewport still paints itself.
            return false;
        }
    };

    // Child indexes hang from column 0 of their parent, hence the recursive call with 0. For
    // "@ace" under the first repository this takes index (0, 0) and then row 1 below it.
    static QModelIndex cellOf(const QTreeWidget &tree, QTreeWidgetItem *row, int column)
    {
        QTreeWidgetItem *parent = row->parent();
        if (!parent)
            return tree.model()->index(tree.indexOfTopLevelItem(row), column);
        return tree.model()->index(parent->indexOfChild(row), column, cellOf(tree, parent, 0));
    }

    // How far along its cell the progress bar of a row is painted, 0 to 1:
    // the columns of the cell in which some pixel has the bar's own colour
    // (the text drawn on top never covers a whole column).
    static double paintedBar(QvTreeWidget &tree, QTreeWidgetItem *row)
    {
        const QRect cell = tree.visualRect(cellOf(tree, row, QvTreeItem::ProgressColumn));
        const QImage image = tree.viewport()->grab().toImage();
        // The swatch has the pixel format of the grab, so the same colour gives the same pixel
        // value in both.
        QImage swatch(1, 1, image.format());
        // Starts from the cell's own background, sampled near its top right corner, and paints the
        // bar colour over it. A translucent bar colour thus blends to the value it has in the
        // grab.
        swatch.fill(image.pixel(cell.right() - 1, cell.top() + 1));
        QPainter(&swatch).fillRect(swatch.rect(), QvProgressDelegate::barColor(tree.palette()));
        const QRgb bar = swatch.pixel(0, 0);
        // The extent of a complete bar, which serves as the denominator of the result.
        const QRect full = QvProgressDelegate::barRect(cell, 1.0);
        int covered = 0;
        // One matching pixel is enough for a column to count, since text may hide the others.
        for (int x = full.left(); x <= full.right(); ++x) {
            for (int y = full.top(); y <= full.bottom(); ++y) {
                if (image.pixel(x, y) == bar) {
                    ++covered;
                    break;
                }
            }
        }
        // With a full bar 80 pixels wide, 20 covered columns give 0.25.
        return double(covered) / full.width();
    }

    // Compares the whole text, so "Recheck" does not find "Recheck All". Null means the menu has
    // no such entry.
    static QAction *action(QMenu *menu, const QString &text)
    {
        for (QAction *a : menu->actions())
            if (a->text() == text)
                return a;
        return nullptr;
    }

private Q_SLOTS:
    void rowsFollowTheModel()
    {
        Fixture f;
        QCOMPARE(f.tree.columnCount(), 7);
        QCOMPARE(f.tree.topLevelItemCount(), 2);
        // Two repositories and three mods, although nothing is expanded yet.
        QCOMPARE(f.tree.rows().size(), 5);
        const QStringList names = {"Alpha", "@cba_a3", "@ace", "Bravo", "@rhs"};
        for (int i = 0; i < names.size(); ++i) {
            QCOMPARE(f.row(i)->text(1), names[i]);
            // Enabled and nothing else: rows cannot be selected, edited or checked as items.
            // Ticking goes through the box widget in column 0.
            QCOMPARE(f.row(i)->flags(), Qt::ItemIsEnabled);
            QCOMPARE(f.tree.itemWidget(f.row(i), 0), f.row(i)->checkBox());
        }
        // The flat list and the nested items must be the same objects, not copies.
        QCOMPARE(f.tree.topLevelItem(0), f.row(0));
        QCOMPARE(f.tree.topLevelItem(0)->child(1), f.row(2));
        QCOMPARE(f.tree.topLevelItem(1)->child(0), f.row(4));
        QCOMPARE(f.row(0)->text(4), QString("3.00 GB"));
        QCOMPARE(f.row(0)->text(2), QString("Inactive"));
        QCOMPARE(f.row(0)->text(3), QString("0.00/1.00"));

        auto *start = qobject_cast<QPushButton *>(f.tree.itemWidget(f.row(0), 5));
        auto *join = qobject_cast<QPushButton *>(f.tree.itemWidget(f.row(0), 6));
        QVERIFY(start && join);
        QCOMPARE(start->text(), QString("Start Game"));
        QCOMPARE(join->text(), QString("Join Server"));
        // Mod rows carry no buttons; starting and joining belong to repositories.
        QVERIFY(!f.tree.itemWidget(f.row(1), 5));
        QVERIFY(!f.tree.itemWidget(f.row(1), 6));

        // Columns 2 and 3 follow the model on every refresh, 1 and 4 do not.
        f.cba->status = "Downloading...";
        f.cba->progressText = "12.50/40.00";
        f.cba->size = "9.99 MB";
        f.tree.update();
        QCOMPARE(f.row(1)->text(2), QString("Downloading..."));
        QCOMPARE(f.row(1)->text(3), QString("12.50/40.00"));
        // The size is still that from building the row, though the model now says 9.99 MB.
        QCOMPARE(f.row(1)->text(4), QString("1.00 MB"));
    }

    void emptyListLeavesAnEmptyTree()
    {
        QvTreeWidget tree;
        tree.setRepositories({});
        QCOMPARE(tree.topLevelItemCount(), 0);
        QCOMPARE(tree.columnCount(), 7);
        QVERIFY(tree.rows().isEmpty());
    }

    // The flag is the state before the click, so the row named "tick" starts unticked.
    void repositoryTickPendingUntilActiveFollows_data()
    {
        QTest::addColumn<bool>("ticked");
        QTest::newRow("tick") << false;
        QTest::newRow("untick") << true;
    }
    // Clicking a repository only asks for a change. The box stays half-checked and disabled until
    // active() reports the new state, which keeps a second click from overtaking the first.
    void repositoryTickPendingUntilActiveFollows()
    {
        QFETCH(bool, ticked);
        Fixture f;
        f.alpha.isTicked = ticked;
        f.alpha.isActive = ticked;
        // Builds the rows again from the changed fields. The box has to be fetched after this, as
        // the rebuild replaces the earlier rows.
        f.tree.setRepositories({&f.alpha, &f.bravo});
        QCheckBox *box = f.row(0)->checkBox();
        QCOMPARE(box->isChecked(), ticked);

        QTest::mouseClick(box, Qt::LeftButton);
        QCOMPARE(f.alpha.clicks, 1);
        QCOMPARE(box->checkState(), Qt::PartiallyChecked);
        QVERIFY(!box->isEnabled());

        f.tree.update(); // active() still reports the old state
        QCOMPARE(box->checkState(), Qt::PartiallyChecked);
        QVERIFY(!box->isEnabled());

        // Now the model has followed. In the "tick" row active() goes from false to true and the
        // box ends up checked; in "untick" it is the other way round.
        f.alpha.isActive = !ticked;
        f.tree.update();
        QCOMPARE(box->checkState(), ticked ? Qt::Unchecked : Qt::Checked);
        QVERIFY(box->isEnabled());

        // Resolved to a two-state box: the next click goes to the other side.
        QTest::mouseClick(box, Qt::LeftButton);
        QCOMPARE(f.alpha.clicks, 2);
        // Completes the second change, which brings the box back to where the test began.
        f.alpha.isActive = ticked;
        f.tree.update();
        QCOMPARE(box->isChecked(), ticked);
    }

    // A tick whose mods then wait (no peers, an error) is taken up: the box
    // does not stay disabled, or the repository could never be unticked.
    void tickOfAWaitingRepositoryResolves()
    {
        Fixture f;
        QCheckBox *box = f.row(0)->checkBox();
        QTest::mouseClick(box, Qt::LeftButton);
        // While new mods are still being processed, the click counts as not yet taken up.
        f.alpha.status = "Processing new mods...";
        f.tree.update();
        QCOMPARE(box->checkState(), Qt::PartiallyChecked);
        // The fake's isActive is left alone throughout, so it is the status that ends the pending
        // state here.
        f.alpha.status = "Waiting...";
        f.tree.update();
        QCOMPARE(box->checkState(), Qt::Checked);
        QVERIFY(box->isEnabled());
    }

    // Unlike a repository, a mod does not wait for a state of its own to follow: one refresh ends
    // the pending state.
    void modTickResolvesOnTheNextRefresh()
    {
        Fixture f;
        QCheckBox *box = f.row(1)->checkBox();
        QVERIFY(box->isEnabled());
        QVERIFY(!box->isChecked());
        QTest::mouseClick(box, Qt::LeftButton);
        QCOMPARE(f.cba->clicks, 1);
        QCOMPARE(box->checkState(), Qt::PartiallyChecked);
        QVERIFY(!box->isEnabled());
        f.tree.update();
        QCOMPARE(box->checkState(), Qt::Checked);
        QVERIFY(box->isEnabled());
    }

    void requiredModCannotBeClicked()
    {
        Fixture f;
        QCheckBox *box = f.row(2)->checkBox();
        QVERIFY(!box->isEnabled());
        QVERIFY(box->isChecked());
        // Qt does not deliver the click to a disabled widget, so the counter stays at 0 and the
        // box keeps its tick.
        QTest::mouseClick(box, Qt::LeftButton);
        f.tree.update();
        QCOMPARE(f.ace->clicks, 0);
        QCOMPARE(box->checkState(), Qt::Checked);
    }

    void buttonsEnabledExactlyAtReady_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("ready") << "Ready" << true;
        // Begins with "Ready" as well, which shows that the status has to match as a whole.
        QTest::newRow("ready and paused") << "Ready and Paused" << false;
        QTest::newRow("downloading") << "Downloading..." << false;
        QTest::newRow("error") << "Error: " << false;
    }
    // Start and join must both be usable at "Ready" and at no other status tried here, and must go
    // off again when the status moves on.
    void buttonsEnabledExactlyAtReady()
    {
        QFETCH(QString, status);
        QFETCH(bool, enabled);
        Fixture f;
        QPushButton *start = f.row(0)->startButton();
        QPushButton *join = f.row(0)->joinButton();
        // The fake starts out as "Inactive".
        QVERIFY(!start->isEnabled() && !join->isEnabled());

        f.alpha.status = status;
        f.tree.update();
        QCOMPARE(start->isEnabled(), enabled);
        QCOMPARE(join->isEnabled(), enabled);

        // The actions fire on press.
        QTest::mousePress(start, Qt::LeftButton);
        // A press on a disabled button must not reach the repository.
        QCOMPARE(f.alpha.starts, enabled ? 1 : 0);
        QTest::mouseRelease(start, Qt::LeftButton);
        f.tree.update(); // the game is seen: the launch is over
        QTest::mousePress(join, Qt::LeftButton);
        QCOMPARE(f.alpha.joins, enabled ? 1 : 0);
        QTest::mouseRelease(join, Qt::LeftButton);

        f.alpha.status = "Checking...";
        f.tree.update();
        QVERIFY(!start->isEnabled() && !join->isEnabled());
    }

    void repositoryMenuForcesAndRechecks()
    {
        Fixture f; // "Inactive": the buttons are disabled, the menu is not
        // The caller owns the menu that contextMenu() returns.
        std::unique_ptr<QMenu> menu(f.tree.contextMenu(f.row(0)));
        QStringList texts;
        for (QAction *a : menu->actions())
            texts.append(a->text());
        QCOMPARE(texts, (QStringList{"Force join", "Force start", "Recheck", "Recheck All"}));
        action(menu.get(), "Force join")->trigger();
        QCOMPARE(f.alpha.joins, 1);
        QCOMPARE(f.alpha.starts, 0);
        f.tree.update(); // the game is seen: the launch is over
        action(menu.get(), "Force start")->trigger();
        QCOMPARE(f.alpha.starts, 1);
        action(menu.get(), "Recheck")->trigger();
        QCOMPARE(f.alpha.checks, 1);
        QCOMPARE(f.cba->checks, 0);
        // Every mod the repository wants, one by one: not the unticked one.
        action(menu.get(), "Recheck All")->trigger();
        // Still 1 from "Recheck": "Recheck All" addresses the mods directly and does not go
        // through the repository's own check.
        QCOMPARE(f.alpha.checks, 1);
        QCOMPARE(f.ace->checks, 1);
        QCOMPARE(f.cba->checks, 0);
    }

    // A mod's menu pauses or resumes its transfer and opens its folder.
    void modMenuPausesAndOpensTheFolder()
    {
        TestSupport::Sandbox sandbox;
        UrlCatcher catcher;
        // Addresses of the file scheme go to the catcher, so the test does not open a file
        // manager.
        QDesktopServices::setUrlHandler("file", &catcher, "open");
        // Declared after the catcher and therefore run before its destruction, also when a failing
        // check leaves the function early. Qt would otherwise keep a handler that no longer
        // exists.
        const auto unset = qScopeGuard([] { QDesktopServices::unsetUrlHandler("file"); });
        Fixture f;
        f.ace->status = "Downloading...";
        // This folder really exists, which is what makes "Open Folder" usable for the mod.
        f.ace->folderPath = sandbox.makeDir("mods/@ace");
        f.cba->folderPath = sandbox.root() + "/mods/@cba_a3"; // not there yet
        QvTreeItem *ace = f.row(2);
        QvTreeItem *cba = f.row(1);

        std::unique_ptr<QMenu> menu(f.tree.contextMenu(ace));
        QStringList texts;
        for (QAction *a : menu->actions())
            texts.append(a->text());
        QCOMPARE(texts, (QStringList{"Recheck", "Pause", "Open Folder"}));
        action(menu.get(), "Pause")->trigger();
        QVERIFY(f.ace->paused);
        action(menu.get(), "Open Folder")->trigger();
        QCOMPARE(catcher.opened, QList<QUrl>{QUrl::fromLocalFile(f.ace->folderPath)});

        // The entry's text is chosen when the menu is made, so a new menu is needed to find
        // "Resume" in place of "Pause".
        menu.reset(f.tree.contextMenu(ace));
        action(menu.get(), "Resume")->trigger();
        QVERIFY(!f.ace->paused);
        // One change for the pause and one for the resume.
        QCOMPARE(f.ace->pauseChanges, 2);

        // An inactive mod has no transfer to pause, a missing folder none to open.
        menu.reset(f.tree.contextMenu(cba));
        QVERIFY(!action(menu.get(), "Pause")->isEnabled());
        QVERIFY(!action(menu.get(), "Open Folder")->isEnabled());
    }

    void contextMenuOpensOnRowsOnly()
    {
        Fixture f;
        const QRect first = f.tree.visualItemRect(f.row(0));
        QCOMPARE(menuAt(f.tree, first.center()),
                 (QStringList{"Force join", "Force start", "Recheck", "Recheck All"}));
        // A mod row has no rectangle to click in while its repository is collapsed.
        f.tree.expandAll();
        const QRect mod = f.tree.visualItemRect(f.row(1));
        QCOMPARE(menuAt(f.tree, mod.center()), (QStringList{"Recheck", "Pause", "Open Folder"}));
        // Five rows do not fill the window, so a point just above the bottom edge lies on empty
        // ground; the next line confirms it.
        const QPoint below(10, f.tree.viewport()->height() - 2);
        QVERIFY(!f.tree.itemAt(below));
        QCOMPARE(menuAt(f.tree, below), QStringList{"(none)"});
    }

    void modRecheckForcesTheTorrentThenChecks()
    {
        TestSupport::Sandbox sandbox;
        TestSupport::RecordingSync sync;
        const QString key = "http://127.0.0.1/mods/@cba_a3.torrent";
        Repository repository("Server", "127.0.0.1", 2302, QString());
        Mod *mod = new Mod("@cba_a3", key, &sync);
        auto *adapter = new ModAdapter(mod, &repository, true, 0);
        // Runs when the test ends, after the inner block has destroyed the tree. The adapter goes
        // before the mod it refers to.
        const auto cleanup = qScopeGuard([&] {
            delete adapter;
            delete mod;
        });
        {
            QvTreeWidget tree;
            tree.setRepositories({&repository});
            QCOMPARE(tree.rows().size(), 2);
            std::unique_ptr<QMenu> menu(tree.contextMenu(tree.rows().at(1)));
            // Forgets the calls made while the mod was set up.
            sync.clearCalls();
            action(menu.get(), "Recheck")->trigger();
            QStringList calls = sync.calls();
            // Other engine calls may occur in between; only these two and their order matter.
            calls = calls.filter(QRegularExpression("^(forceStartFolder|checkFolder)\\("));
            // The torrent has to be started before the check is asked for, so the reverse order
            // fails as well.
            QCOMPARE(calls,
                     (QStringList{"forceStartFolder(" + key + ")", "checkFolder(" + key + ")"}));
        }
    }

    void singleClickTogglesExpansion()
    {
        Fixture f;
        QvTreeItem *alpha = f.row(0);
        QVERIFY(!alpha->isExpanded());
        const QRect rect = f.tree.visualItemRect(alpha);
        // Five pixels into the name column, clear of the box in column 0.
        const QPoint onName(f.tree.header()->sectionViewportPosition(1) + 5, rect.center().y());
        QTest::mouseClick(f.tree.viewport(), Qt::LeftButton, {}, onName);
        QVERIFY(alpha->isExpanded());
        // The delay of 600 ms keeps the two clicks from being taken for a double click.
        QTest::mouseClick(f.tree.viewport(), Qt::LeftButton, {}, onName, 600);
        QVERIFY(!alpha->isExpanded());
    }

    void hiddenRowsCatchUpWhenTheyComeIntoView_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("expand") << "expand";
        QTest::newRow("scroll") << "scroll";
        QTest::newRow("resize") << "resize";
    }
    // A refresh skips rows that cannot be seen, and painting a row brings it up to date. The
    // counter of status reads tells the two apart.
    void hiddenRowsCatchUpWhenTheyComeIntoView()
    {
        QFETCH(QString, how);
        LongFixture f(how != "expand");
        // A mod under the collapsed repository, or one below the bottom edge.
        QvTreeItem *row = f.tree.rows().at(how == "expand" ? 1 : 20);
        QVERIFY(!f.inSight(row));
        // Row 0 is the only repository, so a mod's place in the list is one less than its row: row
        // 20 is mod 19.
        UiFakes::Mod *mod = f.alpha.modList.at(f.tree.rows().indexOf(row) - 1);

        mod->status = "Downloading...";
        mod->progressText = "3 / 40";
        const int readsBefore = mod->statusReads;
        f.tree.update();
        QCOMPARE(mod->statusReads, readsBefore); // out of sight: not read

        if (how == "expand")
            f.tree.expandItem(f.tree.topLevelItem(0));
        else if (how == "scroll")
            f.tree.scrollToItem(row);
        else
            f.tree.resize(900, 1000);
        // Lets the viewport paint, which is what makes the row read its mod.
        QCoreApplication::processEvents();
        QVERIFY(f.inSight(row));
        // Painting it read the model: the row shows the texts of now.
        QVERIFY(mod->statusReads > readsBefore);
        // Taken again so that the last comparison can show that text() returns stored strings and
        // does not ask the model.
        const int readsAfterPaint = mod->statusReads;
        QCOMPARE(row->text(2), QString("Downloading..."));
        QCOMPARE(row->text(3), QString("3 / 40"));
        QCOMPARE(mod->statusReads, readsAfterPaint);
    }

    void aRefreshRepaintsOnlyWhatChanged()
    {
        Fixture f;
        f.tree.expandAll();
        // Painting caused by showing and expanding has to be over before the recorder is
        // installed.
        QCoreApplication::processEvents();
        PaintRecorder recorder;
        f.tree.viewport()->installEventFilter(&recorder);

        f.tree.update(); // nothing changed
        QCoreApplication::processEvents();
        // A refresh that finds the same texts must not cause any painting.
        QCOMPARE(recorder.paints, 0);

        f.cba->status = "Downloading...";
        f.cba->progressText = "1 / 40";
        f.tree.update();
        QCoreApplication::processEvents();
        // Two cells changed, but their updates are merged into a single paint event.
        QCOMPARE(recorder.paints, 1);
        auto cell = [&f](int row, int column) {
            return f.tree.visualRect(cellOf(f.tree, f.row(row), column));
        };
        QVERIFY(recorder.painted.contains(cell(1, 2)));
        QVERIFY(recorder.painted.contains(cell(1, 3)));
        // Row 4 belongs to the other repository, and column 1 of the changed row holds the name;
        // neither may be repainted.
        QVERIFY(!recorder.painted.intersects(cell(4, 2)));
        QVERIFY(!recorder.painted.intersects(cell(1, 1)));
        QCOMPARE(f.row(1)->text(2), QString("Downloading..."));
    }

    void progressBarForEachKindOfRow_data()
    {
        QTest::addColumn<QString>("kind");
        // A negative value means that there is no bar to draw, as opposed to an empty one.
        QTest::addColumn<double>("fraction"); // of the mod row and the repository row
        QTest::addColumn<QString>("progress");
        QTest::addColumn<QString>("toolTip");
        QTest::newRow("downloading") << "downloading" << 0.25 << "9 / 40"
                                     << "30.0 MB left";
        QTest::newRow("finished") << "finished" << 1.0 << "40 / 40"
                                  << "";
        QTest::newRow("error") << "error" << -1.0 << "???"
                               << "";
        QTest::newRow("unknown total") << "unknown" << -1.0 << "???"
                                       << "";
        // The transfer goes on despite the tracker's answer, so the bar stays and the message
        // becomes a second line of the tool tip.
        QTest::newRow("refused by its tracker")
            << "refused" << 0.25 << "9 / 40"
            << "30.0 MB left\nTracker: Requested download is not authorized for use with this "
               "tracker.";
    }
    void progressBarForEachKindOfRow()
    {
        QFETCH(QString, kind);
        QFETCH(double, fraction);
        QFETCH(QString, progress);
        QFETCH(QString, toolTip);
        TestSupport::Sandbox sandbox;
        TestSupport::RecordingSync sync;
        const QString key = "http://127.0.0.1/mods/@cba_a3.torrent";
        // Stored before the repository is created, so that it starts out ticked and its mod is
        // wanted from the beginning.
        SettingsModel::setTickedSetting(QString(), "Server", true);
        Repository repository("Server", "127.0.0.1", 2302, QString());
        Mod *mod = new Mod("@cba_a3", key, &sync);
        auto *adapter = new ModAdapter(mod, &repository, false, 0);
        const auto cleanup = qScopeGuard([&] {
            delete adapter;
            delete mod;
        });
        // The mod reaches this status on its own some time after the adapter is made, so it is
        // waited for.
        QTRY_COMPARE(mod->statusStr(), QString("Downloading..."));

        constexpr qint64 MiB = 1048576;
        TestSupport::RecordingSync::Folder folder;
        folder.downloading = kind == "downloading" || kind == "unknown" || kind == "refused";
        if (kind == "refused")
            folder.transfer.trackerError =
                "Requested download is not authorized for use with this tracker.";
        folder.ready = kind == "finished";
        folder.error = kind == "error" ? "disk full" : "";
        // A total of -1 stands for a size the engine does not know yet, for which no fraction can
        // be formed.
        folder.totalWanted = kind == "unknown" ? -1 : 40 * MiB;
        // 10 of 40 MiB give the 0.25 of the table and leave 30.0 MB; 40 of 40 give 1.0.
        folder.totalWantedDone = kind == "finished" ? 40 * MiB : 10 * MiB;
        sync.setFolder(key, folder);
        // "Waiting..." takes one tick, "Ready" the next.
        for (int tick = 0; tick < 2; ++tick)
            QMetaObject::invokeMethod(mod, "update", Qt::DirectConnection);

        QvTreeWidget tree;
        tree.resize(900, 300);
        tree.setRepositories({&repository});
        tree.expandAll();
        tree.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tree));
        tree.update();
        // With a single mod the repository's totals equal those of the mod, so both rows are held
        // to the same expectations.
        for (QvTreeItem *row : tree.rows()) {
            const QModelIndex cell = cellOf(tree, row, QvTreeItem::ProgressColumn);
            QCOMPARE(QvProgressDelegate::fraction(cell), fraction);
            QCOMPARE(row->text(3), progress);
            // No bar may be painted for the negative fractions.
            QCOMPARE(paintedBar(tree, row) > 0, fraction > 0);
            // Whole pixels cannot hit the fraction exactly, so 0.25 accepts anything between 0.20
            // and 0.30.
            if (fraction >= 0)
                QVERIFY(qAbs(paintedBar(tree, row) - fraction) < 0.05);
        }
        QCOMPARE(tree.rows().at(1)->data(2, Qt::ToolTipRole).toString(), toolTip);
    }

    // Both repositories share one Mod object through adapters of their own, so adding up the rows
    // would count its remaining bytes twice.
    void aModListedTwiceCountsOnceInTimeLeft()
    {
        TestSupport::Sandbox sandbox;
        TestSupport::RecordingSync sync;
        const QString key = "http://127.0.0.1/mods/@cba_a3.torrent";
        SettingsModel::setTickedSetting(QString(), "Alpha", true);
        SettingsModel::setTickedSetting(QString(), "Bravo", true);
        Repository alpha("Alpha", "127.0.0.1", 2302, QString());
        Repository bravo("Bravo", "127.0.0.1", 2402, QString());
        Mod *mod = new Mod("@cba_a3", key, &sync);
        auto *inAlpha = new ModAdapter(mod, &alpha, false, 0);
        auto *inBravo = new ModAdapter(mod, &bravo, false, 0);
        const auto cleanup = qScopeGuard([&] {
            delete inAlpha;
            delete inBravo;
            delete mod;
        });
        QTRY_COMPARE(mod->statusStr(), QString("Downloading..."));
        TestSupport::RecordingSync::Folder folder;
        folder.downloading = true;
        // 40 less 30 MiB leaves 10. A sum over both repositories would read 20.0 MB.
        folder.totalWanted = 40 * 1048576;
        folder.totalWantedDone = 30 * 1048576;
        sync.setFolder(key, folder);
        QMetaObject::invokeMethod(mod, "update", Qt::DirectConnection);

        QvTreeWidget tree;
        // Without repositories there is nothing to wait for and the text is empty.
        QCOMPARE(tree.timeLeftText(), QString());
        tree.setRepositories({&alpha, &bravo});
        QCOMPARE(tree.timeLeftText(), QString("10.0 MB left"));
    }

    void statusColumnFitsEveryStatus()
    {
        Fixture f;
        const QFontMetrics metrics(f.tree.font());
        // The space the style leaves beside the text of a cell, on both sides: a focus frame
        // margin of 2 would take 2 * (2 + 1) = 6 pixels.
        const int margins = 2 * (f.tree.style()->pixelMetric(QStyle::PM_FocusFrameHMargin) + 1);
        const int room = f.tree.columnWidth(2) - margins;
        // elidedText() returns its input unchanged only if it fits, so a status added later that
        // is too long for the column fails here.
        for (const QString &status : SyncStatus::allTexts())
            QVERIFY2(metrics.elidedText(status, Qt::ElideRight, room) == status,
                     qPrintable(status));
    }

    void setRepositoriesRebuilds()
    {
        Fixture f;
        // Leaves an expanded row and a pending box behind; neither state may carry over into the
        // new rows.
        f.row(0)->setExpanded(true);
        QTest::mouseClick(f.row(0)->checkBox(), Qt::LeftButton); // pending
        FakeRepository charlie("Charlie");
        charlie.addMod("@tfar");
        // Alpha goes, Bravo moves from second place to first, and Charlie is new.
        f.tree.setRepositories({&f.bravo, &charlie});
        QCOMPARE(f.tree.topLevelItemCount(), 2);
        QCOMPARE(f.tree.rows().size(), 4);
        const QStringList names = {"Bravo", "@rhs", "Charlie", "@tfar"};
        for (int i = 0; i < names.size(); ++i) {
            QCOMPARE(f.row(i)->text(1), names[i]);
            QVERIFY(f.row(i)->checkBox()->checkState() != Qt::PartiallyChecked);
        }
        QVERIFY(!f.row(0)->isExpanded());
        // Refreshing after the rebuild would touch Alpha's old rows if the tree still kept them.
        f.tree.update(); // no row of the old list is refreshed any more
        QCOMPARE(f.tree.topLevelItem(1)->text(1), QString("Charlie"));
    }
};

// Widgets need a full QApplication, which this macro creates.
QTEST_MAIN(TestTreeWidget)
#include "tst_treewidget.moc"
