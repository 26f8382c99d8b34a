#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSplitter>
#include <QtTest>

#include "tst_uifakes.h"
#include "ui/mainwindow.h"
#include "ui/qvsettingsview.h"
#include "ui/qvtreewidget.h"

class TestMainWindow : public QObject
{
    Q_OBJECT

private:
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
        QWidget *handle = splitter->handle(1);
        const QPoint from(handle->width() / 2, handle->height() / 2);
        const QPoint to = from + QPoint(dx, 0);
        QMouseEvent press(QEvent::MouseButtonPress, from, handle->mapToGlobal(from), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QMouseEvent move(QEvent::MouseMove, to, handle->mapToGlobal(to), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, to, handle->mapToGlobal(to), Qt::LeftButton,
                            Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(handle, &press);
        QApplication::sendEvent(handle, &move);
        QApplication::sendEvent(handle, &release);
    }

private Q_SLOTS:
    void builtAsTheFormSays()
    {
        MainWindow window;
        QCOMPARE(window.windowTitle(), QString("Quorvel v0.46"));
        QCOMPARE(window.size(), QSize(800, 600));
        QVERIFY(!window.menuWidget() || !window.menuWidget()->isVisibleTo(&window));

        QvTreeWidget *tree = window.treeWidget();
        QCOMPARE(tree, child<QvTreeWidget>(&window, "treeWidget"));
        QCOMPARE(tree->columnCount(), 7);
        const QStringList headers = {"Activate", "Name", "Status", "Progress (MB)", "Size", "", ""};
        for (int column = 0; column < headers.size(); ++column)
            QCOMPARE(tree->headerItem()->text(column), headers[column]);

        for (const char *name : {"dlValueLabel", "ulValueLabel", "dlTitleLabel", "ulTitleLabel"}) {
            const QFont font = child<QLabel>(&window, name)->font();
            QCOMPARE(font.family(), QString("DejaVu Sans Mono"));
            QCOMPARE(font.pointSize(), 10);
            QVERIFY(!font.bold());
        }
        QCOMPARE(child<QLabel>(&window, "dlTitleLabel")->text(), QString("Download:"));
        QCOMPARE(child<QLabel>(&window, "ulTitleLabel")->text(), QString("Upload:"));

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
        QCOMPARE(download->text(), QString("0 kB/s"));
        QCOMPARE(upload->text(), QString("0 kB/s"));

        // The window's own timer brings the meter's texts and the tree's rows.
        UiFakes::Repository repository("Alpha");
        window.treeWidget()->setRepositories({&repository});
        repository.status = "Ready";
        QTRY_COMPARE(download->text(), QString("1200.0 kB/s"));
        QCOMPARE(upload->text(), QString("3.5 kB/s"));
        QTRY_COMPARE(window.treeWidget()->topLevelItem(0)->text(2), QString("Ready"));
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
        cba->left = 300 * 1048576;
        cba->rate = 1048576;
        ace->left = 50 * 1048576;
        window.setModels(&meter, &settings);
        window.treeWidget()->setRepositories({&repository});
        window.update();
        QCOMPARE(left->text(), QString("350.0 MB left, about 6 min"));
        QCoreApplication::processEvents();
        auto *upload = child<QLabel>(&window, "ulValueLabel");
        QVERIFY(left->mapTo(&window, QPoint(0, 0)).x() >=
                upload->mapTo(&window, QPoint(upload->width(), 0)).x());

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
        QCoreApplication::processEvents();
        const QWidget *tree = window.treeWidget();
        QVERIFY(pane->mapTo(&window, QPoint(0, 0)).x() >=
                tree->mapTo(&window, QPoint(tree->width(), 0)).x());
        QVERIFY(pane->width() > 0);

        QTest::mouseClick(button, Qt::LeftButton);
        QVERIFY(!pane->isVisible());
        QCOMPARE(settings.calls, QStringList());
    }

    void splitterPanesCannotCollapse_data()
    {
        QTest::addColumn<int>("dx");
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
        QCOMPARE(splitter->widget(0)->objectName(), QString("layoutWidget"));
        QCOMPARE(splitter->widget(1)->objectName(), QString("settingsView"));

        const QList<int> before = splitter->sizes();
        dragHandle(splitter, dx);
        const QList<int> after = splitter->sizes();
        QVERIFY2(after != before, "the drag did not move the handle");
        QVERIFY(after[0] > 0);
        QVERIFY(after[1] > 0);
        QVERIFY(after[0] >= splitter->widget(0)->minimumSizeHint().width());
        QVERIFY(after[1] >= splitter->widget(1)->minimumSizeHint().width());
    }
};

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
