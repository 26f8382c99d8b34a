// quorvel-demo: runs a small gaming community on this machine and opens the
// Quorvel window on it, so the mods can be seen downloading and turning
// "Ready" without a real community's repositories file.

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ios>
#include <memory>

#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/setup/file.hpp>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QThread>

#include "democommunity.h"

namespace {

// Holds the number of the last stop signal, or 0 while none has come. It is atomic because the
// handler writes it at an arbitrary moment while main's waiting loop reads it.
std::atomic<int> stopSignal{0};

// Only stores the number. Stopping processes, printing or allocating memory must not happen inside
// a signal handler, so that work is left to main once its loop sees a value other than 0.
void onStopSignal(int signalNumber)
{
    stopSignal = signalNumber;
}

// Flushes after every line, since stdout is buffered in blocks when it goes to a pipe or file and
// progress would otherwise show up late.
void say(const QString &text)
{
    std::fprintf(stdout, "quorvel-demo: %s\n", text.toLocal8Bit().constData());
    std::fflush(stdout);
}

// Same as say(), but on stderr, so failures stay apart from progress when the output is
// redirected.
void complain(const QString &text)
{
    std::fprintf(stderr, "quorvel-demo: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

// The program's own records made here (patch generation) go to a file rather
// than into the terminal.
void logToFile(const QString &path)
{
    namespace logging = boost::log;
    // trunc starts the file afresh on each run, and auto_flush writes each record out at once, so
    // the log is current even if the program ends abruptly.
    logging::add_file_log(logging::keywords::file_name = path.toStdString(),
                          logging::keywords::open_mode = std::ios_base::out | std::ios_base::trunc,
                          logging::keywords::auto_flush = true,
                          logging::keywords::format = (logging::expressions::stream
                                                       << "[" << logging::trivial::severity << "]"
                                                       << logging::expressions::smessage));
}

// Looks at the raw arguments because the kind of application object has to be chosen before the
// parser can run. Comparing 12 characters, the length of "--screenshot", accepts both
// "--screenshot file" and "--screenshot=file".
bool wantsScreenshot(int argc, char *argv[])
{
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--screenshot", 12) == 0)
            return true;
    return false;
}

// Grabs the whole X screen. The window is another process, so only the
// screen it draws on can be read; that needs a real (or virtual) X server.
bool saveScreenshot(const QString &file)
{
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return false;
    // Window id 0 stands for the whole screen. A platform that cannot grab gives a null image,
    // which the next line turns into false, as it does a failed write.
    const QImage image = screen->grabWindow(0).toImage();
    return !image.isNull() && image.save(file, "PNG");
}

} // namespace

int main(int argc, char *argv[])
{
    // A screenshot needs a connection to the X server; everything else runs
    // without one.
    std::unique_ptr<QCoreApplication> app;
    // A process may have only one application object and its type cannot change later, so this is
    // settled before anything else in Qt is used.
    if (wantsScreenshot(argc, argv))
        app = std::make_unique<QGuiApplication>(argc, argv);
    else
        app = std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvel-demo"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Runs a demo community on this machine (tracker, web server and a Quorvel mirror on "
        "loopback) and opens the Quorvel window on it. Closing the window stops the demo."));
    parser.addHelpOption();
    const QCommandLineOption programOption(QStringLiteral("program"),
                                           QStringLiteral("The Quorvel executable to run."),
                                           QStringLiteral("path"));
    const QCommandLineOption dirOption(
        QStringLiteral("dir"),
        QStringLiteral("Demo folder, made again on every run (default: ./demo-run)."),
        QStringLiteral("folder"), QStringLiteral("demo-run"));
    const QCommandLineOption nameOption(QStringLiteral("window-name"),
                                        QStringLiteral("Name of the window's executable copy."),
                                        QStringLiteral("name"), QStringLiteral("Quorvel"));
    const QCommandLineOption checkOption(
        QStringLiteral("check"),
        QStringLiteral("Stop the demo once every mod is complete in the player's folder; exit "
                       "code 0 when everything worked and stopped cleanly."));
    const QCommandLineOption offscreenOption(QStringLiteral("offscreen"),
                                             QStringLiteral("Run the window without a display."));
    const QCommandLineOption screenshotOption(
        QStringLiteral("screenshot"),
        QStringLiteral("With --check: save a PNG of the screen once every mod is ready (needs "
                       "an X display, e.g. xvfb-run)."),
        QStringLiteral("file"));
    const QCommandLineOption timeoutOption(
        QStringLiteral("timeout"), QStringLiteral("With --check: seconds to wait (default 300)."),
        QStringLiteral("seconds"), QStringLiteral("300"));
    parser.addOptions({programOption, dirOption, nameOption, checkOption, offscreenOption,
                       screenshotOption, timeoutOption});
    // Ends the process itself for --help, an unknown option or a missing value, so the code below
    // sees only well-formed options.
    parser.process(*app);

    if (!parser.isSet(programOption)) {
        complain(QStringLiteral("--program is needed (the Quorvel executable)."));
        return 1;
    }
    // --screenshot implies --check, because the picture is taken only after the wait for complete
    // mods.
    const bool check = parser.isSet(checkOption) || parser.isSet(screenshotOption);
    // Seconds to milliseconds: the default "300" becomes 300000. Text that is not a number gives
    // 0.
    const int timeoutMs = parser.value(timeoutOption).toInt() * 1000;

    // Installed before any process is started, so that a signal no longer ends this program on the
    // spot and the interactive loop can go on to demo.stop().
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    std::signal(SIGHUP, onStopSignal);

    DemoCommunity demo(parser.value(programOption), parser.value(dirOption),
                       parser.value(nameOption));
    say(QStringLiteral("Making the demo community in ") + demo.folder());
    // Beside the demo folder, which is cleared when the demo is made.
    logToFile(demo.folder() + QStringLiteral(".log"));
    // No mirror or window has been started when this fails, so it returns without demo.stop(),
    // unlike the failures below.
    if (!demo.prepare()) {
        complain(demo.error());
        return 1;
    }
    for (const QString &line : demo.jobOutput().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        say(line);
    say(QStringLiteral("Tracker on 127.0.0.1:%1, starting the mirror").arg(demo.trackerPort()));
    // The wait of up to two minutes runs only if the mirror started. The window comes after it, so
    // the player's downloads find a seeder for every torrent. On failure the mirror may already be
    // running, hence the stop().
    if (!demo.startMirror() || !demo.waitForMirror(120000)) {
        complain(demo.error());
        demo.stop();
        return 1;
    }
    say(QStringLiteral("The mirror seeds every mod; opening the window on ") +
        demo.repositoriesFile());

    // A copy that goes only to the window's process; this program's own platform, chosen above,
    // stays as it is.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (parser.isSet(offscreenOption))
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    if (!demo.startWindow(environment)) {
        complain(demo.error());
        demo.stop();
        return 1;
    }

    // Stays true in interactive mode; with --check it carries the result of each step to the exit
    // code, and a failed step skips the later ones.
    bool ok = true;
    if (check) {
        ok = demo.waitUntilComplete(timeoutMs);
        if (ok)
            say(QStringLiteral("Every mod is complete in ") + demo.playerModsDir());
        if (ok && parser.isSet(screenshotOption)) {
            // Complete files come before the window's own completion processing, so the picture
            // needs this second wait, which gets the full timeout again.
            ok = demo.waitUntilReady(timeoutMs);
            if (ok) {
                // The window redraws its rows and the repositories' statuses
                // once a second.
                QElapsedTimer settle;
                settle.start();
                // Three seconds, about 30 rounds of 100 ms, leaves room for several redraws. No
                // event loop runs here, so processEvents() has to deliver this process's events
                // meanwhile.
                while (settle.elapsed() < 3000) {
                    QCoreApplication::processEvents();
                    QThread::msleep(100);
                }
                ok = saveScreenshot(parser.value(screenshotOption));
                if (ok)
                    say(QStringLiteral("Saved ") + parser.value(screenshotOption));
                else
                    complain(QStringLiteral("Cannot grab the screen into ") +
                             parser.value(screenshotOption));
            }
        }
        // A failed screenshot has already printed its own message, so the demo's error is added
        // only if there is one.
        if (!ok && !demo.error().isEmpty())
            complain(demo.error());
    } else {
        say(QStringLiteral("Close the Quorvel window (or press Ctrl+C) to stop the demo."));
        // Ends when the window closes or a stop signal arrives, checked about five times a second.
        // Events are handled in each round because exec() is never called.
        while (demo.windowRunning() && stopSignal == 0) {
            QCoreApplication::processEvents();
            QThread::msleep(200);
        }
    }

    say(QStringLiteral("Stopping the demo"));
    // Both modes come through here, so the processes are stopped even after a failed check. An
    // unclean stop gives exit code 1 even when every mod was complete.
    if (!demo.stop()) {
        complain(demo.error());
        return 1;
    }
    say(QStringLiteral("Stopped"));
    return ok ? 0 : 1;
}
