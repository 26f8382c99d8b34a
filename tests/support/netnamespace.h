#pragma once

// A network namespace of the test's own: a host with no interface but its
// loopback until the test gives it one. It lives on a thread of its own
// that unshared its network namespace; threads that thread starts (a
// libtorrent session, the engine's worker thread) are in the namespace too,
// and so are the child processes started through it. Nothing has a name in
// the system's namespace list, so nothing outlives the test.
//
//   TestSupport::NetNamespace host;
//   if (!host.isValid()) QSKIP(qPrintable(host.error()));
//   host.exec("ip", {"addr", "add", "10.70.0.1/24", "dev", "veth0"});
//   host.run([&] { seeder = std::make_unique<Seeder>("10.70.0.1"); });

#include <functional>
#include <memory>

#include <QString>
#include <QStringList>

#include "childprocess.h"

namespace TestSupport {

// A child process that enters a network namespace before it runs.
class NamespacedProcess : public ChildProcess
{
public:
    explicit NamespacedProcess(int namespaceFd = -1) : namespaceFd_(namespaceFd) {}
    void setNamespaceFd(int fd) { namespaceFd_ = fd; }

protected:
    void setupChildProcess() override;

private:
    int namespaceFd_;
};

class NetNamespace
{
public:
    NetNamespace();
    ~NetNamespace();
    NetNamespace(const NetNamespace &) = delete;
    NetNamespace &operator=(const NetNamespace &) = delete;

    // False when the namespace could not be made (no privileges); error()
    // says why.
    bool isValid() const;
    QString error() const;

    // The thread id of the namespace's thread, which `ip link set DEV netns
    // ID` accepts.
    qint64 threadId() const;
    int fd() const;

    // Runs f on the namespace's thread and waits for it.
    void run(const std::function<void()> &f);
    // Runs a program inside the namespace and waits (at most 20 s); its
    // exit code, -1 when it did not run. Standard output and error go into
    // output when given.
    int exec(const QString &program, const QStringList &arguments, QString *output = nullptr);
    // Starts a long-running program inside the namespace.
    bool start(NamespacedProcess &process, const QString &program, const QStringList &arguments);

    struct State;

private:
    std::unique_ptr<State> state_;
};

} // namespace TestSupport
