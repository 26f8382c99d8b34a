/*
 * Finds out whether the launcher can make a PID namespace here by running a trivial command
 * through it, and tells a window test whether it has to skip because of another running Quorvel.
 */
#include "pidnamespace.h"

#include <QProcess>

#include "platform/platform.h"

namespace TestSupport {

namespace {

struct Probe
{
    bool available = false;
    QString why;
};

Probe probe()
{
    QProcess process;
    process.start(PidNamespace::launcher(), {QStringLiteral("true")});
    Probe result;
    if (!process.waitForFinished(30000)) {
        process.kill();
        process.waitForFinished();
        result.why = QStringLiteral("the namespace launcher did not run: ") + process.errorString();
        return result;
    }
    // The launcher runs without --fallback, so a missing namespace gives a non-zero exit code and
    // a reason on standard error.
    result.available = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!result.available)
        result.why = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    return result;
}

} // namespace

QString PidNamespace::launcher()
{
    return QStringLiteral(QUORVEL_TEST_PIDNS);
}

bool PidNamespace::available(QString *why)
{
    // The probe starts a process and may wait 30 seconds, so its result is kept for the life of
    // this process.
    static const Probe result = probe();
    if (why)
        *why = result.why;
    return result.available;
}

bool PidNamespace::ownNamespace()
{
    return qEnvironmentVariable("QUORVEL_OWN_PID_NAMESPACE") == QLatin1String("1");
}

bool PidNamespace::windowWouldBeRefused(QString *why)
{
    // Inside an own namespace the process list is not consulted.
    if (ownNamespace() || !Platform::processRunning(Platform::ownImageName(), 0))
        return false;
    QString unavailable;
    available(&unavailable);
    if (why)
        *why = QStringLiteral("another Quorvel runs on this machine, and the test has no PID "
                              "namespace of its own (") +
               unavailable + QLatin1Char(')');
    return true;
}

} // namespace TestSupport
