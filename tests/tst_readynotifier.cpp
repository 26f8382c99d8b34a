#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "logcapture.h"
#include "tst_uifakes.h"
#include "ui/mainwindow.h"
#include "ui/readynotifier.h"

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");

// The desktop's notification service as far as the program uses it: it
// records the summary of every notification it is sent.
class NotificationRecorder : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    QStringList summaries;
    QStringList applications;

public Q_SLOTS:
    // QtDBus picks the slot by name and argument types, so the parameters that are not recorded
    // must stay too. Together they give the D-Bus signature susssasa{sv}i.
    uint Notify(const QString &application, uint replacesId, const QString &icon,
                const QString &summary, const QString &body, const QStringList &actions,
                const QVariantMap &hints, int timeout)
    {
        Q_UNUSED(replacesId)
        Q_UNUSED(icon)
        Q_UNUSED(body)
        Q_UNUSED(actions)
        Q_UNUSED(hints)
        Q_UNUSED(timeout)
        applications << application;
        summaries << summary;
        // Counted after the append, so the first notification gets id 1; zero is not a valid id.
        return uint(summaries.size());
    }
};

} // namespace

// A private session bus (a dbus-daemon of the test's own) with a recorder of
// the notification interface on it.
class TestReadyNotifier : public QObject
{
    Q_OBJECT

private:
    QProcess daemon_;
    QString address_;
    NotificationRecorder recorder_;
    // Name under which noServiceLogsNoError() gets hold of the recorder's connection again.
    QString recorderConnection_;
    // Makes connection names unique: the recorder becomes "recorder1", the next connection
    // "client2".
    int connections_ = 0;

    QDBusConnection connect(const QString &name)
    {
        // For a name already in use, connectToBus() would hand back the existing connection
        // instead of opening a new one.
        return QDBusConnection::connectToBus(address_, name + QString::number(++connections_));
    }
    // Takes the expected summary from the notifier itself. sentOncePerTransition() spells one out
    // in full, so a change of wording is noticed there.
    static QString text(const QString &name) { return ReadyNotifier::readyText(name); }

private Q_SLOTS:
    void initTestCase()
    {
        daemon_.setProgram(QStringLiteral("dbus-daemon"));
        // --nofork keeps the daemon in the process that daemon_ controls, so terminate() reaches
        // it. --print-address=1 writes the bus address to standard output, where it is read below.
        daemon_.setArguments({"--session", "--nofork", "--print-address=1"});
        daemon_.start();
        QVERIFY2(daemon_.waitForStarted(), "dbus-daemon (Debian package dbus-daemon) is missing");
        // One read may bring part of a line, so it waits until a whole line is there.
        while (!daemon_.canReadLine())
            QVERIFY2(daemon_.waitForReadyRead(30000), "dbus-daemon printed no address");
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        QVERIFY(!address_.isEmpty());
        // The program's own default, the session bus, is this one too.
        qputenv("DBUS_SESSION_BUS_ADDRESS", address_.toUtf8());

        // A handle only: QtDBus keeps the named connection open after this function returns.
        QDBusConnection service = connect("recorder");
        recorderConnection_ = service.name();
        QVERIFY(service.isConnected());
        QVERIFY(service.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &recorder_,
                                       QDBusConnection::ExportAllSlots));
        // The name is claimed after the object is registered, so whoever finds the service finds
        // the object too.
        QVERIFY(service.registerService(kService));
    }
    void cleanupTestCase()
    {
        daemon_.terminate();
        daemon_.waitForFinished();
    }
    void init()
    {
        recorder_.summaries.clear();
        recorder_.applications.clear();
    }

    void sentOncePerTransition()
    {
        UiFakes::Settings settings;
        settings.values["notifyWhenReady"] = "true";
        UiFakes::Repository main("Main EU");
        UiFakes::Repository second("Second");
        UiFakes::Repository restarted("Restarted");
        main.isTicked = second.isTicked = restarted.isTicked = true;
        main.status = "Downloading...";
        second.status = "Ready";         // ready when first seen: it did not become ready
        restarted.status = "Waiting..."; // its mods start from their stored files
        ReadyNotifier notifier(connect("client"));
        notifier.setSettings(&settings);
        notifier.setRepositories({&main, &second, &restarted});
        notifier.update();

        // Only checked on its way to "Ready": it was ready before this run.
        restarted.status = "Checking...";
        notifier.update();
        restarted.status = "Ready";
        main.status = "Ready";
        notifier.update();
        notifier.update(); // still ready: nothing more
        second.status = "Downloading...";
        notifier.update();
        second.status = "Ready";
        notifier.update();
        // Messages on one connection arrive in order: once the second is
        // there, anything sent before it is there too.
        QTRY_COMPARE(recorder_.summaries.size(), 2);
        QCOMPARE(recorder_.summaries,
                 (QStringList{"Main EU is ready: Start Game or Join Server", text("Second")}));
        QCOMPARE(recorder_.applications, (QStringList{"Quorvel", "Quorvel"}));

        // Each new transition is announced again.
        main.status = "Downloading...";
        notifier.update();
        main.status = "Ready";
        notifier.update();
        QTRY_COMPARE(recorder_.summaries.size(), 3);
        QCOMPARE(recorder_.summaries.last(), text("Main EU"));
    }

    void notSentWhenOffOrUnticked_data()
    {
        QTest::addColumn<bool>("notify");
        QTest::addColumn<bool>("ticked");
        QTest::newRow("setting off") << false << true;
        QTest::newRow("repository not ticked") << true << false;
    }
    void notSentWhenOffOrUnticked()
    {
        QFETCH(bool, notify);
        QFETCH(bool, ticked);
        UiFakes::Settings settings;
        settings.values["notifyWhenReady"] = UiFakes::Settings::str(notify);
        UiFakes::Repository quiet("Quiet");
        UiFakes::Repository later("Later");
        quiet.isTicked = ticked;
        later.isTicked = true;
        quiet.status = later.status = "Processing new mods...";
        ReadyNotifier notifier(connect("client"));
        notifier.setSettings(&settings);
        notifier.setRepositories({&quiet, &later});
        notifier.update();
        quiet.status = "Ready";
        notifier.update();

        // A transition that is announced shows that nothing came before it.
        settings.values["notifyWhenReady"] = "true";
        later.status = "Ready";
        notifier.update();
        QTRY_COMPARE(recorder_.summaries.size(), 1);
        QCOMPARE(recorder_.summaries, QStringList{text("Later")});
    }

    // Without a session bus nothing happens and nothing is logged as an error.
    void noBusNothingHappens()
    {
        QTemporaryDir dir;
        const QDBusConnection none = QDBusConnection::connectToBus(
            "unix:path=" + dir.path() + "/no-bus", QStringLiteral("no-bus"));
        QVERIFY(!none.isConnected());
        UiFakes::Settings settings;
        settings.values["notifyWhenReady"] = "true";
        UiFakes::Repository main("Main EU");
        main.isTicked = true;
        main.status = "Downloading...";
        TestSupport::LogCapture log;
        ReadyNotifier notifier(none);
        notifier.setSettings(&settings);
        notifier.setRepositories({&main});
        notifier.update();
        main.status = "Ready";
        notifier.update();
        QVERIFY(log.contains("No session bus", "info"));
        for (const auto &record : log.records())
            QVERIFY2(record.severity != "error", qPrintable(record.message));
    }

    // A bus without a notification service: the call fails, quietly.
    void noServiceLogsNoError()
    {
        QDBusConnection service(recorderConnection_);
        QVERIFY(service.unregisterService(kService));
        const auto restore = qScopeGuard([&] { QVERIFY(service.registerService(kService)); });
        UiFakes::Settings settings;
        settings.values["notifyWhenReady"] = "true";
        UiFakes::Repository main("Main EU");
        main.isTicked = true;
        main.status = "Downloading...";
        TestSupport::LogCapture log;
        ReadyNotifier notifier(connect("client"));
        notifier.setSettings(&settings);
        notifier.setRepositories({&main});
        notifier.update();
        main.status = "Ready";
        notifier.update();
        QVERIFY(log.waitFor("No notification service", 30000));
        for (const auto &record : log.records())
            QVERIFY2(record.severity != "error", qPrintable(record.message));
        QVERIFY(recorder_.summaries.isEmpty());
    }

    // The window's own refresh drives the notifier, on the session bus.
    void windowAnnouncesOnTheSessionBus()
    {
        UiFakes::BandwidthMeter meter;
        UiFakes::Settings settings;
        settings.values["notifyWhenReady"] = "true";
        UiFakes::Repository main("Main EU");
        main.isTicked = true;
        main.status = "Downloading...";
        // Declared after the meter, settings and repository, so it is destroyed before the objects
        // it points to. It is given no connection and so relies on the bus address put in the
        // environment by initTestCase().
        MainWindow window;
        window.show();
        window.setModels(&meter, &settings);
        window.readyNotifier()->setRepositories({&main});
        // Lets "Downloading..." be seen first; a repository that is ready at first sight is not
        // announced.
        window.update();
        main.status = "Ready";
        // No update() follows the change: the window has to refresh by itself while this macro
        // runs the event loop.
        QTRY_COMPARE(recorder_.summaries, QStringList{text("Main EU")});
    }
};

// QTEST_MAIN, not the guiless variant, because a real window is shown.
QTEST_MAIN(TestReadyNotifier)
#include "tst_readynotifier.moc"
