// The demo community of scripts/run, end to end on the built executable: the
// mirror seeds everything, a window gets every mod, everything stops.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QSet>
#include <QtTest>

#include "childprocess.h"
#include "childprocess.h"
#include "democommunity.h"
#include "pidnamespace.h"
#include "sandbox.h"

namespace {

// Processes still running from the demo folder's executables, and the
// tracker on its port.
QStringList strayProcesses(const QString &folder, quint16 trackerPort)
{
    QStringList stray;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &pid : pids) {
        bool number = false;
        pid.toLongLong(&number);
        if (!number)
            continue;
        const QString exe =
            QFileInfo(QStringLiteral("/proc/") + pid + QStringLiteral("/exe")).symLinkTarget();
        QFile cmdline(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
        const QList<QByteArray> args =
            cmdline.open(QIODevice::ReadOnly) ? cmdline.readAll().split('\0') : QList<QByteArray>();
        const bool fromDemo = exe.startsWith(folder + QLatin1Char('/'));
        const int portAt = args.indexOf(QByteArray("-p"));
        const bool tracker = !args.isEmpty() && args.first().endsWith("opentracker") &&
                             portAt >= 0 && portAt + 1 < args.size() &&
                             args.at(portAt + 1) == QByteArray::number(trackerPort);
        if (fromDemo || tracker)
            stray.append(pid + QLatin1Char(' ') + exe);
    }
    return stray;
}

QString artifactsDir()
{
    const QString dir = qEnvironmentVariable("QUORVEL_TEST_ARTIFACTS", QDir::tempPath());
    QDir().mkpath(dir);
    return dir;
}

// True when the picture has more than a handful of colours, i.e. something
// was drawn on the screen.
bool hasContent(const QImage &image)
{
    QSet<QRgb> colours;
    for (int y = 0; y < image.height() && colours.size() <= 16; y += 7)
        for (int x = 0; x < image.width() && colours.size() <= 16; x += 7)
            colours.insert(image.pixel(x, y));
    return colours.size() > 16;
}

} // namespace

class TestDemo : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void windowGetsEveryModFromTheMirror();
    void screenshotOfTheReadyWindow();
};

// Both open the demo's window, which refuses to start beside another Quorvel.
void TestDemo::init()
{
    QString why;
    if (TestSupport::PidNamespace::windowWouldBeRefused(&why))
        QSKIP(qPrintable(why));
}

void TestDemo::windowGetsEveryModFromTheMirror()
{
    TestSupport::Sandbox sandbox;
    const QString folder = sandbox.root() + QStringLiteral("/demo");
    quint16 trackerPort = 0;
    {
        DemoCommunity demo(TestSupport::quorvelExecutable(), folder,
                           QStringLiteral("Quorvel-demo-window"));
        QVERIFY2(demo.prepare(), qPrintable(demo.error()));
        trackerPort = demo.trackerPort();
        QCOMPARE(demo.mods().size(), 3);
        QVERIFY(!demo.userconfigFiles().isEmpty());
        // Nothing seeds before the mirror runs.
        for (const DemoCommunity::Mod &mod : demo.mods())
            QCOMPARE(demo.seeders(mod.infoHash), 0);

        QVERIFY2(demo.startMirror(), qPrintable(demo.error()));
        QVERIFY2(demo.waitForMirror(120000), qPrintable(demo.error()));

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        QVERIFY2(demo.startWindow(environment), qPrintable(demo.error()));
        // The mirror is the only peer that has the mods, so everything the
        // player's folder ends up with came from it; the older version of the
        // shared mod, with a file the new one dropped, ends identical too.
        QVERIFY2(demo.waitUntilComplete(240000), qPrintable(demo.error()));

        const qint64 mirrorPid = demo.mirrorPid();
        const qint64 windowPid = demo.windowPid();
        QVERIFY2(demo.stop(), qPrintable(demo.error()));
        QCOMPARE(demo.windowExitCode(), 0);
        QCOMPARE(demo.mirrorExitCode(), 0);
        QVERIFY(!QFileInfo::exists(QStringLiteral("/proc/%1").arg(mirrorPid)));
        QVERIFY(!QFileInfo::exists(QStringLiteral("/proc/%1").arg(windowPid)));
    }
    QCOMPARE(strayProcesses(folder, trackerPort), QStringList());
}

void TestDemo::screenshotOfTheReadyWindow()
{
    TestSupport::Sandbox sandbox;
    const QString folder = sandbox.root() + QStringLiteral("/demo");
    const QString picture = artifactsDir() + QStringLiteral("/demo_ready.png");
    QFile::remove(picture);

    // The window is another process; its picture can only be taken from the
    // X screen it draws on, so the demo tool runs on a virtual one.
    TestSupport::ChildProcess tool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    tool.setProcessEnvironment(environment);
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral("xvfb-run"),
               {QStringLiteral("-a"), QStringLiteral("-s"),
                QStringLiteral("-screen 0 1280x1024x24"), QStringLiteral(QUORVEL_DEMO_TOOL),
                QStringLiteral("--program"), TestSupport::quorvelExecutable(),
                QStringLiteral("--dir"), folder, QStringLiteral("--window-name"),
                QStringLiteral("Quorvel-demo-shot"), QStringLiteral("--screenshot"), picture,
                QStringLiteral("--timeout"), QStringLiteral("240")});
    QVERIFY2(tool.waitForStarted(10000), qPrintable(tool.errorString()));
    QVERIFY(tool.waitForFinished(420000));
    const QByteArray output = tool.readAll();
    QVERIFY2(tool.exitStatus() == QProcess::NormalExit && tool.exitCode() == 0, output.constData());

    const QImage image(picture);
    QVERIFY2(!image.isNull(), qPrintable(picture));
    QCOMPARE(image.size(), QSize(1280, 1024));
    QVERIFY2(hasContent(image), "the screen is blank");
    QCOMPARE(strayProcesses(folder, 0), QStringList());
}

QTEST_GUILESS_MAIN(TestDemo)
#include "tst_demo.moc"
