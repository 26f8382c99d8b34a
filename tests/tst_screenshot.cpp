#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QScreen>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>

#include "common/globals.h"
#include "common/settingsmodel.h"
#include "engine/isync.h"
#include "httpserver.h"
#include "model/treemodel.h"
#include "seeder.h"
#include "torrentmaker.h"
#include "tracker.h"
#include "tst_model_fixture.h"
#include "tst_uifakes.h"
#include "ui/firstrundialog.h"
#include "ui/mainwindow.h"
#include "ui/settingsuimodel.h"
#include "ui/qvprogressdelegate.h"
#include "ui/qvtreeitem.h"
#include "ui/qvtreewidget.h"

using TestSupport::TorrentMaker;

namespace {

// Three small mods in two repositories, "Alpha Company" and "Bravo
// Training", served and seeded on loopback; the repositories file is in the
// environment's program folder.
struct Community
{
    explicit Community(ModelTest::Environment &env)
    {
        SettingsModel::setValue(QStringLiteral("port"), QString::number(TestSupport::freePort()));
        SettingsModel::setValue(QStringLiteral("portEnabled"), true);
        const QString source = env.sandbox.makeDir(QStringLiteral("source"));
        const QList<QPair<QString, QList<TorrentMaker::File>>> folders = {
            {"@cba_a3", {{"addons/cba.pbo", 3000000}, {"mod.cpp", 1200}}},
            {"@ace", {{"addons/ace.pbo", 4000000}}},
            {"@rhsusaf", {{"addons/rhs.pbo", 200000}}},
        };
        QJsonObject mods;
        quint32 seed = 1;
        for (const auto &folder : folders) {
            const QString dir =
                TorrentMaker::writeModFolder(source, folder.first, folder.second, seed++);
            const QByteArray torrent = TorrentMaker::makeTorrent(dir, tracker.announceUrl(), 16384);
            tracker.allow(TorrentMaker::infoHashV1(torrent));
            const QString path = QStringLiteral("/mods/%1.torrent").arg(folder.first);
            http.serve(path, torrent);
            seeding = seeder.seed(torrent, source) && seeding;
            qint64 size = 0;
            for (const TorrentMaker::File &file : folder.second)
                size += file.size;
            mods.insert(folder.first, QJsonObject{{"key", http.url(path)},
                                                  {"name", folder.first},
                                                  {"optional", false},
                                                  {"fileSize", size}});
        }
        const QJsonArray repositories = {
            QJsonObject{{"name", "Alpha Company"},
                        {"serverAddress", "127.0.0.1"},
                        {"serverPort", 2302},
                        {"mods", QJsonArray{mods.value("@cba_a3"), mods.value("@ace")}}},
            QJsonObject{{"name", "Bravo Training"},
                        {"serverAddress", "127.0.0.1"},
                        {"serverPort", 2402},
                        {"mods", QJsonArray{mods.value("@rhsusaf")}}},
        };
        env.sandbox.writeFile(QStringLiteral("program/settings/repositories.json"),
                              QJsonDocument(QJsonObject{{"repositories", repositories}}).toJson());
    }
    bool ready() const { return tracker.isRunning() && seeding; }

    TestSupport::Tracker tracker;
    TestSupport::HttpServer http;
    TestSupport::Seeder seeder{QStringLiteral("127.0.0.2")};
    bool seeding = true;
};

QString artifactsFolder()
{
    const QString folder = qEnvironmentVariable("QUORVEL_TEST_ARTIFACTS", QDir::tempPath());
    QDir().mkpath(folder);
    return folder;
}

} // namespace

// Draws the real window on a real X server and keeps the pictures: once with
// stand-in rows, once on the real engine in the middle of a download, and
// once for each of a new player's first steps.
class TestScreenshot : public QObject
{
    Q_OBJECT

private:
    // Tells a drawn area from an empty one by counting different colours, looking at every second
    // pixel in both directions. For the 459 by 71 banner that is 230 * 36 = 8280 samples. The area
    // must lie inside the image, as QImage::pixel() has no valid answer outside it.
    static int distinctColours(const QImage &image, const QRect &area)
    {
        QSet<QRgb> colours;
        for (int y = area.top(); y <= area.bottom(); y += 2)
            for (int x = area.left(); x <= area.right(); x += 2)
                colours.insert(image.pixel(x, y));
        return colours.size();
    }

    // How far along its progress cell the bar of a row is painted in the
    // picture, 0 to 1: the columns of the cell in which some pixel has the
    // bar's own colour (the text on top never covers a whole column).
    static double paintedBar(const QImage &shot, QWidget *window, QTreeWidget *tree,
                             QTreeWidgetItem *row)
    {
        const QRect rowRect = tree->visualItemRect(row);
        const QHeaderView *head = tree->header();
        // The header gives the column's horizontal place and the row its vertical one, both
        // relative to the tree's viewport; mapTo() then moves the cell to window coordinates.
        // These serve directly as pixel positions in the picture, which holds at a device pixel
        // ratio of 1.
        const QRect cell =
            QRect(head->sectionViewportPosition(QvTreeItem::ProgressColumn), rowRect.top(),
                  head->sectionSize(QvTreeItem::ProgressColumn), rowRect.height())
                .translated(tree->viewport()->mapTo(window, QPoint(0, 0)));
        // Finds the exact colour to search for by painting the bar colour over a pixel of the
        // cell's background, in the picture's own format. A translucent colour is then blended and
        // rounded as in the picture, so a plain == works below.
        QImage swatch(1, 1, shot.format());
        swatch.fill(shot.pixel(cell.right() - 1, cell.top() + 1));
        // The temporary painter ends with this statement, so the swatch is finished when the next
        // line reads it.
        QPainter(&swatch).fillRect(swatch.rect(), QvProgressDelegate::barColor(tree->palette()));
        const QRgb bar = swatch.pixel(0, 0);
        // The rectangle of a bar at 100 percent is the yardstick: if it is 120 columns wide and 60
        // of them hold the colour, the result is 0.5.
        const QRect full = QvProgressDelegate::barRect(cell, 1.0);
        int covered = 0;
        for (int x = full.left(); x <= full.right(); ++x) {
            for (int y = full.top(); y <= full.bottom(); ++y) {
                if (shot.pixel(x, y) == bar) {
                    ++covered;
                    // One hit settles a column. Without the break the pixels would be counted, and
                    // the result could exceed 1.
                    break;
                }
            }
        }
        return double(covered) / full.width();
    }

private Q_SLOTS:
    void initTestCase() { ModelTest::startWorkerThread(); }
    void cleanupTestCase() { ModelTest::stopWorkerThread(); }

    void windowDraws()
    {
        // The fakes are locals declared before the window, so they are destroyed after it and the
        // pointers it is given stay valid for its whole life.
        UiFakes::Repository alpha("Alpha Company");
        alpha.status = "Ready";
        alpha.isTicked = alpha.isActive = true;
        alpha.size = "14.20 GB";
        alpha.progressText = "14542.10/14542.10";
        for (const QString name : {"@cba_a3", "@ace", "@tfar"}) {
            UiFakes::Mod *mod = alpha.addMod(name);
            mod->status = "Ready";
            mod->isTicked = true;
            mod->isOptional = name == "@tfar";
        }
        UiFakes::Repository bravo("Bravo Training");
        bravo.status = "Downloading...";
        bravo.isTicked = bravo.isActive = true;
        bravo.progressText = "310.00/2048.00";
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
        // Being exposed does not mean being fully drawn, so the event loop gets a little more time
        // before the first picture.
        QTest::qWait(200);
        // The environment variable lets a caller choose where the pictures go; without it they
        // land in the temporary folder.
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

        // On another platform plugin, such as offscreen, the test fails here on purpose, with the
        // pictures already saved.
        QCOMPARE(QGuiApplication::platformName(), QString("xcb"));
        QVERIFY(shot.width() >= 1200 && shot.height() >= 700);
        QVERIFY(distinctColours(shot, shot.rect()) > 50);
        // The header picture is drawn, not an empty label.
        QLabel *banner = window.findChild<QLabel *>("bannerLabel");
        // The size is written out, not taken from the label, so exactly this area from the label's
        // top left corner is examined, however large the layout makes the label.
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
        // Translated to window coordinates because the picture shows the whole window, not just
        // the tree.
        const QRect treeArea(tree->mapTo(&window, QPoint(0, 0)), tree->size());
        QVERIFY(distinctColours(shot, treeArea) > 8);
    }

    // The window on the real model and engine, its mods coming slowly from a
    // rate-limited seeder: the picture shows the bars part-way.
    void firstStepsOfANewPlayer();

    void barsPartWayOnARealDownload()
    {
        ModelTest::Environment env;
        Community community(env);
        QVERIFY(community.ready());
        community.seeder.setUploadRateLimit(256 * 1024);
        SettingsModel::setTickedSetting(QString(), QStringLiteral("Alpha Company"), true);

        // Assembled as the windowed start does; the window owns the model.
        auto *window = new MainWindow();
        auto *model = new TreeModel(window);
        UiFakes::Settings settings;
        window->resize(1200, 700);
        window->show();
        window->setModels(model, &settings);
        QvTreeWidget *tree = window->treeWidget();
        tree->setRepositories(model->repositories());
        connect(model, &TreeModel::repositoriesChanged, tree, &QvTreeWidget::setRepositories);
        tree->expandAll();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const auto teardown = qScopeGuard([model, window] {
            model->stopUpdates();
            delete window;
        });

        const QList<Mod *> alpha = {ModelTest::modNamed(model, "@cba_a3"),
                                    ModelTest::modNamed(model, "@ace")};
        // Well on the way, and the speed line shows the download.
        auto partWay = [&alpha, model] {
            for (Mod *mod : alpha) {
                const double fraction = mod->progress().fraction;
                if (mod->statusStr() != QLatin1String("Downloading...") || fraction < 0.25 ||
                    fraction > 0.85)
                    return false;
            }
            return model->downloadStr() != QLatin1String("0 kB/s");
        };
        QTRY_VERIFY_WITH_TIMEOUT(partWay(), 120000);
        window->update();
        QCoreApplication::processEvents();
        const QImage shot = window->grab().toImage();
        const QString folder = qEnvironmentVariable("QUORVEL_TEST_ARTIFACTS", QDir::tempPath());
        QDir().mkpath(folder);
        const QString file = folder + "/mainwindow-downloading.png";
        QVERIFY(shot.save(file));
        qInfo("screenshot: %s", qPrintable(file));

        QVERIFY(distinctColours(shot, shot.rect()) > 50);
        // Both mods and their repository show a bar part-way, as far as the
        // row's share says; the repository that is not ticked shows none.
        const QList<QvTreeItem *> rows = tree->rows();
        QCOMPARE(rows.size(), 5);
        auto fractionOf = [&rows](int i) {
            return rows.at(i)->data(QvTreeItem::ProgressColumn, QvTreeItem::ProgressFractionRole);
        };
        for (int i : {0, 1, 2}) {
            const double fraction = fractionOf(i).toDouble();
            const double painted = paintedBar(shot, window, tree, rows.at(i));
            QVERIFY2(painted > 0.02 && painted < 0.98, qPrintable(QString::number(painted)));
            QVERIFY2(qAbs(painted - fraction) < 0.05,
                     qPrintable(QString("%1 against %2").arg(painted).arg(fraction)));
        }
        QCOMPARE(rows.at(3)->text(2), QString("Inactive"));
        QCOMPARE(fractionOf(3), QVariant());
        QCOMPARE(paintedBar(shot, window, tree, rows.at(3)), 0.0);
        // What is left and for how long at the rate of the last ticks.
        const QRegularExpression left("^[0-9.]+ [kMG]?B left, about [0-9]+ (s|min)$");
        auto *timeLeft = window->findChild<QLabel *>("timeLeftLabel");
        QVERIFY2(left.match(timeLeft->text()).hasMatch(), qPrintable(timeLeft->text()));
        // A row also has its own speed, and whom its torrent is in touch
        // with: the seeder, and the tracker that named it.
        const QRegularExpression rowLeft(
            "^[0-9.]+ [kMG]?B left, about [0-9]+ (s|min) at [0-9.]+ [kM]B/s$");
        const QStringList toolTip =
            rows.at(1)->data(QvTreeItem::StatusColumn, Qt::ToolTipRole).toString().split('\n');
        QCOMPARE(toolTip.size(), 3);
        QVERIFY2(rowLeft.match(toolTip.at(0)).hasMatch(), qPrintable(toolTip.at(0)));
        QCOMPARE(toolTip.at(1), QString("Peers: 1 (1 seeding), web seeds: 0"));
        QVERIFY2(
            QRegularExpression("^Last tracker answer: [0-9]+ peers at [0-9]{2}:[0-9]{2}:[0-9]{2}$")
                .match(toolTip.at(2))
                .hasMatch(),
            qPrintable(toolTip.at(2)));

        // At full speed the download ends: full bars, nothing left.
        community.seeder.setUploadRateLimit(0);
        QTRY_COMPARE_WITH_TIMEOUT(model->repositoryObjects().at(0)->statusStr(), QString("Ready"),
                                  120000);
        window->update();
        QCOMPARE(timeLeft->text(), QString());
        for (int i : {0, 1, 2})
            QCOMPARE(fractionOf(i), QVariant(1.0));
        // Nothing left: only whom the mod seeds to remains.
        QVERIFY(rows.at(1)
                    ->data(QvTreeItem::StatusColumn, Qt::ToolTipRole)
                    .toString()
                    .startsWith("Peers: "));
    }
};

// A new player's first steps on the real model and engine, at the window's
// own size: the first start's questions, the window with Settings open, a
// mod's context menu, and the line below the tree after Start Game.
void TestScreenshot::firstStepsOfANewPlayer()
{
    ModelTest::Environment env;
    Community community(env);
    QVERIFY(community.ready());
    // An empty settings file: nothing chosen yet, and no game on this machine.
    for (const char *key : {"modDownloadPath", "arma3Dir", "steamPath"})
        SettingsModel::setValue(QLatin1String(key), QString());
    const QString steam =
        env.sandbox.writeFile("steam/steam.sh", "#!/bin/sh\necho started >> '" +
                                                    env.sandbox.root().toUtf8() + "/starts.txt'\n");
    QFile::setPermissions(steam, QFile::permissions(steam) | QFileDevice::ExeOwner);

    auto *window = new MainWindow();
    auto *model = new TreeModel(window);
    SettingsUiModel settings;
    window->show();
    window->setModels(model, &settings);
    QvTreeWidget *tree = window->treeWidget();
    tree->setRepositories(model->repositories());
    connect(model, &TreeModel::repositoriesChanged, tree, &QvTreeWidget::setRepositories);
    const auto teardown = qScopeGuard([model, window] {
        model->stopUpdates();
        delete window;
    });
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QCOMPARE(window->size(), QSize(800, 600));
    const QString folder = artifactsFolder();

    window->offerFirstRun();
    auto *dialog = window->findChild<FirstRunDialog *>("firstRunDialog");
    QVERIFY(dialog);
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    auto *modsEdit = dialog->findChild<QLineEdit *>("modsEdit");
    // Nothing found, and never the program's own folder in its place.
    for (const char *name : {"modsEdit", "arma3Edit", "steamEdit"})
        QCOMPARE(dialog->findChild<QLineEdit *>(name)->text(), QString());
    modsEdit->setText(env.folders.mods);
    dialog->findChild<QLineEdit *>("steamEdit")->setText(env.folders.steam);
    dialog->findChild<QLineEdit *>("arma3Edit")->setText(env.folders.arma3);
    dialog->findChild<QListWidget *>("repositoriesList")->item(0)->setCheckState(Qt::Checked);
    QTest::qWait(200);
    QVERIFY(dialog->grab().save(folder + "/first-run-dialog.png"));
    QTest::mouseClick(dialog->findChild<QPushButton *>("saveButton"), Qt::LeftButton);

    Repository *alpha = model->repositoryObjects().at(0);
    QTRY_COMPARE_WITH_TIMEOUT(alpha->statusStr(), QString("Ready"), 120000);
    tree->expandAll();
    QTest::mouseClick(window->findChild<QPushButton *>("settingsButton"), Qt::LeftButton);
    window->update();
    QTest::qWait(300);
    const QImage settingsShot = window->grab().toImage();
    QVERIFY(settingsShot.save(folder + "/window-800x600-settings.png"));
    // Sizes whole, names with their whole text in the tool tip.
    QVERIFY(tree->header()->sectionSize(QvTreeItem::SizeColumn) >=
            static_cast<QAbstractItemView *>(tree)->sizeHintForColumn(QvTreeItem::SizeColumn));
    QCOMPARE(tree->rows().at(1)->data(QvTreeItem::NameColumn, Qt::ToolTipRole).toString(),
             QString("@cba_a3"));

    // The context menu of a mod, on the screen.
    QvTreeItem *modRow = tree->rows().at(1);
    std::unique_ptr<QMenu> menu(tree->contextMenu(modRow));
    menu->popup(tree->viewport()->mapToGlobal(tree->visualItemRect(modRow).center()));
    QVERIFY(QTest::qWaitForWindowExposed(menu.get()));
    QTest::qWait(200);
    const QRect area = window->frameGeometry().united(menu->geometry());
    QVERIFY(QGuiApplication::primaryScreen()
                ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                .save(folder + "/context-menu.png"));
    QStringList texts;
    for (QAction *action : menu->actions())
        texts << action->text();
    QCOMPARE(texts, (QStringList{"Recheck", "Pause", "Open Folder"}));
    menu->close();

    // Start Game: the line below the tree says so while the game comes up.
    QTest::mouseClick(window->findChild<QPushButton *>("settingsButton"), Qt::LeftButton);
    QvTreeItem *alphaRow = tree->rows().at(0);
    QVERIFY(alphaRow->startButton()->isEnabled());
    QTest::mouseClick(alphaRow->startButton(), Qt::LeftButton);
    QTest::qWait(300);
    QVERIFY(window->grab().save(folder + "/status-after-start-game.png"));
    QCOMPARE(window->findChild<QLabel *>("timeLeftLabel")->text(),
             QString("Starting the game\u2026"));
    QVERIFY(!alphaRow->startButton()->isEnabled());
    QTRY_VERIFY(QFileInfo::exists(env.sandbox.root() + "/starts.txt"));
    qInfo("screenshots in %s", qPrintable(folder));
}

// Creates a full QApplication, which widgets need, so a display must be available.
QTEST_MAIN(TestScreenshot)
#include "tst_screenshot.moc"
