#pragma once

// Every test runs in its own temporary program folder, working directory and
// home folder, so nothing reads or writes the real home, Steam or TeamSpeak.

#include <memory>

#include <QString>
#include <QTemporaryDir>

namespace TestSupport {

class Sandbox
{
public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox &) = delete;
    Sandbox &operator=(const Sandbox &) = delete;

    QString root() const;       // holds the three folders below
    QString programDir() const; // the program folder (settings/ inside)
    QString workDir() const;    // the current directory while the sandbox lives
    QString homeDir() const;    // $HOME while the sandbox lives

    // A new empty folder below the root.
    QString makeDir(const QString &relative) const;
    // Writes a file below the root (creating folders), returns its path.
    QString writeFile(const QString &relative, const QByteArray &content) const;

private:
    QTemporaryDir dir_;
    QString previousCwd_;
    QByteArray previousHome_;
};

// A TCP (and UDP) port free on every address at the time of the call,
// outside the range the system hands out by itself, and a different one on
// every call.
quint16 freePort();

// Path of the built Quorvel executable.
QString quorvelExecutable();

} // namespace TestSupport
