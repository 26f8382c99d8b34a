#include "sandbox.h"

#include <atomic>
#include <cstdlib>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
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

namespace {
// The lowest port the system hands out by itself (for an outgoing
// connection, or a listen on port 0).
int systemPortsStart()
{
    QFile range(QStringLiteral("/proc/sys/net/ipv4/ip_local_port_range"));
    if (!range.open(QIODevice::ReadOnly))
        return 32768;
    bool ok = false;
    const int low = QString::fromLatin1(range.readAll()).simplified().section(' ', 0, 0).toInt(&ok);
    return ok ? low : 32768;
}

bool portFree(quint16 port)
{
    QTcpServer server;
    if (!server.listen(QHostAddress::AnyIPv4, port))
        return false;
    QUdpSocket udp;
    return udp.bind(QHostAddress::AnyIPv4, port);
}
} // namespace

quint16 freePort()
{
    // Ports below the system's own range: the system never gives one of
    // them to a connection of this test while the caller has yet to listen
    // on it, and no two calls give the same one. The test has the network of
    // its own PID namespace to itself (see quorvel-test-pidns); without it,
    // a random first pick spreads parallel tests over the range (their
    // process ids, each the same in a PID namespace of its own, would not).
    constexpr int kSpan = 8000;
    static const int start = systemPortsStart();
    static std::atomic<int> next{int(QRandomGenerator::system()->bounded(kSpan))};
    if (start > kSpan + 1024) {
        for (int attempt = 0; attempt < kSpan; ++attempt) {
            const auto port = quint16(start - kSpan + next.fetch_add(1) % kSpan);
            if (portFree(port))
                return port;
        }
    }
    for (int attempt = 0; attempt < 50; ++attempt) {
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
