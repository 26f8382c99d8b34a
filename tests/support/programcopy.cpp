/*
 * Places a copy of the Quorvel executable in a program folder the test names and runs it from
 * there, collecting exit code and output.
 */
#include "programcopy.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "sandbox.h"

namespace TestSupport {

ProgramCopy::ProgramCopy(const QString &programDir, const QString &name)
    : programDir_(programDir), path_(programDir + QLatin1Char('/') + name)
{
    QDir().mkpath(programDir + QStringLiteral("/settings"));
    // A copy already in place is reused, so several objects can share one folder.
    if (!QFileInfo::exists(path_)) {
        QFile::copy(quorvelExecutable(), path_);
        QFile::setPermissions(path_, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                         QFileDevice::ExeOwner);
    }
}

QStringList ProgramCopy::Result::outLines() const
{
    // One trailing newline is dropped: "a\n\n" gives "a" and an empty line, and empty output gives
    // an empty list.
    QStringList lines = out.split(QLatin1Char('\n'));
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

QByteArray ProgramCopy::Result::shown() const
{
    // out and err go in with a single arg() call, so a "%3" in the program's own output is not
    // replaced.
    return QStringLiteral("exit code %1\n--- stdout\n%2\n--- stderr (end)\n%3")
        .arg(exitCode)
        .arg(out.right(6000), err.right(8000))
        .toUtf8();
}

ProgramCopy::Result ProgramCopy::run(const QStringList &arguments, const QString &workDir,
                                     int timeoutMs) const
{
    ChildProcess process;
    process.setWorkingDirectory(workDir);
    process.start(path_, arguments);
    Result result;
    // After a timeout or crash exitCode keeps its initial value, and the output written until then
    // is still collected.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
    } else if (process.exitStatus() == QProcess::NormalExit) {
        result.exitCode = process.exitCode();
    }
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

} // namespace TestSupport
