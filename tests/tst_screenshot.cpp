#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QtTest>

#include "tst_uifakes.h"
#include "ui/mainwindow.h"
#include "ui/qvtreeitem.h"
#include "ui/qvtreewidget.h"

// Draws the real window on a real X server and keeps the picture.
class TestScreenshot : public QObject
{
    Q_OBJECT

private:
    static int distinctColours(const QImage &image, const QRect &area)
    {
        QSet<QRgb> colours;
        for (int y = area.top(); y <= area.bottom(); y += 2)
            for (int x = area.left(); x <= area.right(); x += 2)
                colours.insert(image.pixel(x, y));
        return colours.size();
    }

private Q_SLOTS:
    void windowDraws()
    {
        UiFakes::Repository alpha("Alpha Company");
        alpha.status = "Ready";
        alpha.isTicked = alpha.isActive = true;
        alpha.size = "14.20 GB";
        alpha.progress = "14542.10/14542.10";
        for (const QString name : {"@cba_a3", "@ace", "@tfar"}) {
            UiFakes::Mod *mod = alpha.addMod(name);
            mod->status = "Ready";
            mod->isTicked = true;
            mod->isOptional = name == "@tfar";
        }
        UiFakes::Repository bravo("Bravo Training");
        bravo.status = "Downloading...";
        bravo.isTicked = bravo.isActive = true;
        bravo.progress = "310.00/2048.00";
        bravo.addMod("@rhsusaf")->status = "Downloading...";
        UiFakes::BandwidthMeter meter;
        UiFakes::Settings settings;
        settings.values = {{"launchParameters", "-nosplash -skipIntro"},
                           {"steamPath", "/home/ana/.local/share/Steam"},
                           {"arma3Path", "/home/ana/.local/share/Steam/steamapps/common/Arma 3"},
                           {"modDownloadPath", "/home/ana/mods"},
                           {"teamSpeak3Path", "/home/ana/.ts3client"},
                           {"maxDownload", "2000"},
                           {"maxDownloadEnabled", "true"},
                           {"port", "41000"}};

        MainWindow window;
        window.resize(1200, 700);
        window.show();
        window.setModels(&meter, &settings);
        window.treeWidget()->setRepositories({&alpha, &bravo});
        window.treeWidget()->expandAll();
        window.update();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTest::qWait(200);
        const QString folder = qEnvironmentVariable("QUORVEL_TEST_ARTIFACTS", QDir::tempPath());
        QDir().mkpath(folder);
        // The tree alone, as the window opens, then with the settings pane.
        QVERIFY(window.grab().save(folder + "/mainwindow.png"));

        QTest::mouseClick(window.findChild<QPushButton *>("settingsButton"), Qt::LeftButton);
        QTest::qWait(200);
        const QImage shot = window.grab().toImage();
        const QString file = folder + "/mainwindow-settings.png";
        QVERIFY(shot.save(file));
        qInfo("screenshots: %s/mainwindow.png, %s", qPrintable(folder), qPrintable(file));

        QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
        QVERIFY(shot.width() >= 1200 && shot.height() >= 700);
        QVERIFY(distinctColours(shot, shot.rect()) > 50);
        // The header picture is drawn, not an empty label.
        QLabel *banner = window.findChild<QLabel *>("bannerLabel");
        const QRect bannerArea(banner->mapTo(&window, QPoint(0, 0)), QSize(459, 71));
        QVERIFY(distinctColours(shot, bannerArea) > 20);
        // The tree and the pane have room, and the rows show the model's texts.
        QTreeWidget *tree = window.treeWidget();
        const QStringList headers = {"Activate", "Name", "Status", "Progress (MB)", "Size"};
        for (int column = 0; column < headers.size(); ++column) {
            QCOMPARE(tree->headerItem()->text(column), headers[column]);
            QVERIFY(tree->columnWidth(column) > 0);
        }
        QCOMPARE(tree->topLevelItem(0)->text(2), QString("Ready"));
        QVERIFY(window.treeWidget()->rows().at(0)->startButton()->isEnabled());
        QVERIFY(window.findChild<QWidget *>("settingsView")->isVisible());
        const QRect treeArea(tree->mapTo(&window, QPoint(0, 0)), tree->size());
        QVERIFY(distinctColours(shot, treeArea) > 8);
    }
};

QTEST_MAIN(TestScreenshot)
#include "tst_screenshot.moc"
