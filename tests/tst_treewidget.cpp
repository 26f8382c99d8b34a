#include <memory>

#include <QAction>
#include <QCheckBox>
#include <QHeaderView>
#include <QMenu>
#include <QPushButton>
#include <QScopeGuard>
#include <QtTest>

#include "model/mod.h"
#include "model/modadapter.h"
#include "model/repository.h"
#include "recordingsync.h"
#include "sandbox.h"
#include "tst_uifakes.h"
#include "ui/qvtreeitem.h"
#include "ui/qvtreewidget.h"

using FakeRepository = UiFakes::Repository;

class TestTreeWidget : public QObject
{
    Q_OBJECT

private:
    // Two repositories: "Alpha" with an optional and a required mod, "Bravo"
    // with one mod.
    struct Fixture
    {
        FakeRepository alpha{"Alpha"};
        FakeRepository bravo{"Bravo"};
        UiFakes::Mod *cba;
        UiFakes::Mod *ace;
        UiFakes::Mod *rhs;
        QvTreeWidget tree;

        Fixture()
        {
            cba = alpha.addMod("@cba_a3");
            ace = alpha.addMod("@ace");
            ace->isOptional = false;
            ace->isTicked = true;
            rhs = bravo.addMod("@rhs");
            alpha.size = "3.00 GB";
            tree.resize(900, 400);
            tree.setRepositories({&alpha, &bravo});
            tree.show();
            QVERIFY(QTest::qWaitForWindowExposed(&tree));
        }
        QvTreeItem *row(int index) const { return tree.rows().at(index); }
    };

    // The context menu popped up by showContextMenu at a point, or nothing.
    static QStringList menuAt(QvTreeWidget &tree, const QPoint &point)
    {
        QStringList seen;
        bool shown = false;
        QTimer::singleShot(0, &tree, [&] {
            if (auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) {
                shown = true;
                for (QAction *action : menu->actions())
                    seen.append(action->text());
                menu->close();
            }
        });
        tree.showContextMenu(point);
        QCoreApplication::processEvents();
        return shown ? seen : QStringList{"(none)"};
    }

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
        QCOMPARE(f.tree.rows().size(), 5);
        const QStringList names = {"Alpha", "@cba_a3", "@ace", "Bravo", "@rhs"};
        for (int i = 0; i < names.size(); ++i) {
            QCOMPARE(f.row(i)->text(1), names[i]);
            QCOMPARE(f.row(i)->flags(), Qt::ItemIsEnabled);
            QCOMPARE(f.tree.itemWidget(f.row(i), 0), f.row(i)->checkBox());
        }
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
        QVERIFY(!f.tree.itemWidget(f.row(1), 5));
        QVERIFY(!f.tree.itemWidget(f.row(1), 6));

        // Columns 2 and 3 follow the model on every refresh, 1 and 4 do not.
        f.cba->status = "Downloading...";
        f.cba->progress = "12.50/40.00";
        f.cba->size = "9.99 MB";
        f.tree.update();
        QCOMPARE(f.row(1)->text(2), QString("Downloading..."));
        QCOMPARE(f.row(1)->text(3), QString("12.50/40.00"));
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

    void repositoryTickPendingUntilActiveFollows_data()
    {
        QTest::addColumn<bool>("ticked");
        QTest::newRow("tick") << false;
        QTest::newRow("untick") << true;
    }
    void repositoryTickPendingUntilActiveFollows()
    {
        QFETCH(bool, ticked);
        Fixture f;
        f.alpha.isTicked = ticked;
        f.alpha.isActive = ticked;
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

        f.alpha.isActive = !ticked;
        f.tree.update();
        QCOMPARE(box->checkState(), ticked ? Qt::Unchecked : Qt::Checked);
        QVERIFY(box->isEnabled());

        // Resolved to a two-state box: the next click goes to the other side.
        QTest::mouseClick(box, Qt::LeftButton);
        QCOMPARE(f.alpha.clicks, 2);
        f.alpha.isActive = ticked;
        f.tree.update();
        QCOMPARE(box->isChecked(), ticked);
    }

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
        QTest::newRow("ready and paused") << "Ready and Paused" << false;
        QTest::newRow("downloading") << "Downloading..." << false;
        QTest::newRow("error") << "Error: " << false;
    }
    void buttonsEnabledExactlyAtReady()
    {
        QFETCH(QString, status);
        QFETCH(bool, enabled);
        Fixture f;
        QPushButton *start = f.row(0)->startButton();
        QPushButton *join = f.row(0)->joinButton();
        QVERIFY(!start->isEnabled() && !join->isEnabled());

        f.alpha.status = status;
        f.tree.update();
        QCOMPARE(start->isEnabled(), enabled);
        QCOMPARE(join->isEnabled(), enabled);

        // The actions fire on press.
        QTest::mousePress(start, Qt::LeftButton);
        QCOMPARE(f.alpha.starts, enabled ? 1 : 0);
        QTest::mouseRelease(start, Qt::LeftButton);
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
        std::unique_ptr<QMenu> menu(f.tree.contextMenu(f.row(0)));
        QStringList texts;
        for (QAction *a : menu->actions())
            texts.append(a->text());
        QCOMPARE(texts, (QStringList{"Force join", "Force start", "Recheck"}));
        action(menu.get(), "Force join")->trigger();
        QCOMPARE(f.alpha.joins, 1);
        QCOMPARE(f.alpha.starts, 0);
        action(menu.get(), "Force start")->trigger();
        QCOMPARE(f.alpha.starts, 1);
        action(menu.get(), "Recheck")->trigger();
        QCOMPARE(f.alpha.checks, 1);
        QCOMPARE(f.cba->checks, 0);
    }

    void contextMenuOpensOnRowsOnly()
    {
        Fixture f;
        const QRect first = f.tree.visualItemRect(f.row(0));
        QCOMPARE(menuAt(f.tree, first.center()),
                 (QStringList{"Force join", "Force start", "Recheck"}));
        f.tree.expandAll();
        const QRect mod = f.tree.visualItemRect(f.row(1));
        QCOMPARE(menuAt(f.tree, mod.center()), QStringList{"Recheck"});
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
        const auto cleanup = qScopeGuard([&] {
            delete adapter;
            delete mod;
        });
        {
            QvTreeWidget tree;
            tree.setRepositories({&repository});
            QCOMPARE(tree.rows().size(), 2);
            std::unique_ptr<QMenu> menu(tree.contextMenu(tree.rows().at(1)));
            QCOMPARE(menu->actions().size(), 1);
            sync.clearCalls();
            action(menu.get(), "Recheck")->trigger();
            QStringList calls = sync.calls();
            calls = calls.filter(QRegularExpression("^(forceStartFolder|checkFolder)\\("));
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
        const QPoint onName(f.tree.header()->sectionViewportPosition(1) + 5, rect.center().y());
        QTest::mouseClick(f.tree.viewport(), Qt::LeftButton, {}, onName);
        QVERIFY(alpha->isExpanded());
        QTest::mouseClick(f.tree.viewport(), Qt::LeftButton, {}, onName, 600);
        QVERIFY(!alpha->isExpanded());
    }

    void setRepositoriesRebuilds()
    {
        Fixture f;
        f.row(0)->setExpanded(true);
        QTest::mouseClick(f.row(0)->checkBox(), Qt::LeftButton); // pending
        FakeRepository charlie("Charlie");
        charlie.addMod("@tfar");
        f.tree.setRepositories({&f.bravo, &charlie});
        QCOMPARE(f.tree.topLevelItemCount(), 2);
        QCOMPARE(f.tree.rows().size(), 4);
        const QStringList names = {"Bravo", "@rhs", "Charlie", "@tfar"};
        for (int i = 0; i < names.size(); ++i) {
            QCOMPARE(f.row(i)->text(1), names[i]);
            QVERIFY(f.row(i)->checkBox()->checkState() != Qt::PartiallyChecked);
        }
        QVERIFY(!f.row(0)->isExpanded());
        f.tree.update(); // no row of the old list is refreshed any more
        QCOMPARE(f.tree.topLevelItem(1)->text(1), QString("Charlie"));
    }
};

QTEST_MAIN(TestTreeWidget)
#include "tst_treewidget.moc"
