#pragma once

// A child of a test that cannot outlive it: it runs in a process group of its
// own, which is killed when the object goes, and the kernel kills it when the
// test process ends in any other way (a crash, or the SIGKILL of a test
// runner's time-out). What it starts in turn stays in its group; what leaves
// the group is still caught by the reaper every test carries (reaper.h).
//
//   TestSupport::ChildProcess mirror;
//   mirror.start(program, {"--mirror", folder});

#include <QProcess>

namespace TestSupport {

class ChildProcess : public QProcess
{
public:
    explicit ChildProcess(QObject *parent = nullptr);
    ~ChildProcess() override;

    // Kills the whole process group (the child and what it started) and
    // waits for the child.
    void killGroup();

protected:
    void setupChildProcess() override;

private:
    qint64 parentPid_ = 0;
    qint64 group_ = 0;
};

// Kills what is still running when a check fails half-way:
//   QProcess mirror; ...; TestSupport::ProcessGuard guard{mirror};
// A child that leads a process group of its own (ChildProcess) takes its
// group along.
struct ProcessGuard
{
    QProcess &process;
    ~ProcessGuard();
};

} // namespace TestSupport
