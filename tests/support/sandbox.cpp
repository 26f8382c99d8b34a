/*
 * Builds a temporary tree with program, work and home folders and points the whole process at it.
 * The constructor switches HOME, the XDG folders, the current directory and the program folder, so
 * it has to run before the code under test looks any of them up. As these settings are
 * process-wide, two sandboxes should not overlap. The free functions find a port and the
 * executable.
 */
#include "sandbox.h"

#include <cstdlib>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QUdpSocket>

#include "common/globals.h"

namespace TestSupport {

Sandbox::Sandbox() : dir_(QDir::tempPath() + QStringLiteral("/quorvel-test-XXXXXX"))
{
    QDir root(dir_.path());
    root.mkpath(QStringLiteral("program/settings"));
    root.mkpath(QStringLiteral("work"));
    root.mkpath(QStringLiteral("home"));
    // Saved before anything is switched, for the destructor to put back.
    previousCwd_ = QDir::currentPath();
    previousHome_ = qgetenv("HOME");
    qputenv("HOME", homeDir().toUtf8());
    // Set as well because, where present, the XDG variables win over HOME.
    qputenv("XDG_DATA_HOME", (homeDir() + QStringLiteral("/.local/share")).toUtf8());
    qputenv("XDG_CONFIG_HOME", (homeDir() + QStringLiteral("/.config")).toUtf8());
    QDir::setCurrent(workDir());
    Quorvel::setProgramDirForTests(programDir());
}

Sandbox::~Sandbox()
{
    // Leaves the work folder before dir_, destroyed after this body, deletes the tree.
    QDir::setCurrent(previousCwd_);
    qputenv("HOME", previousHome_);
}

QString Sandbox::root() const
{
    return dir_.path();
}

QString Sandbox::programDir() const
{
    return dir_.path() + QStringLiteral("/program");
}

QString Sandbox::workDir() const
{
    return dir_.path() + QStringLiteral("/work");
}

QString Sandbox::homeDir() const
{
    return dir_.path() + QStringLiteral("/home");
}

QString Sandbox::makeDir(const QString &relative) const
{
    const QString path = dir_.path() + QLatin1Char('/') + relative;
    QDir().mkpath(path);
    return path;
}

QString Sandbox::writeFile(const QString &relative, const QByteArray &content) const
{
    const QString path = dir_.path() + QLatin1Char('/') + relative;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(content);
    return path;
}

quint16 freePort()
{
    // A port free for both TCP and UDP, since trackers and sessions use both.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // Port 0 lets the system choose. The TCP listener stays open while UDP tries the same
        // number, and both close on return, so the caller should bind soon. After 50 failed rounds
        // the result is 0.
        QTcpServer server;
        if (!server.listen(QHostAddress::LocalHost, 0))
            continue;
        const quint16 port = server.serverPort();
        QUdpSocket udp;
        if (udp.bind(QHostAddress::LocalHost, port))
            return port;
    }
    return 0;
}

QString quorvelExecutable()
{
    return QStringLiteral(QUORVEL_EXECUTABLE);
}

} // namespace TestSupport
