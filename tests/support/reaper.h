#pragma once

// Every test executable carries a reaper (reaper.cpp, linked into each one):
// before main() it marks the test's environment with a run token and forks a
// small watcher process. When the test process ends, however it ends (a
// normal exit, a crash, a test runner's SIGKILL), the watcher kills every
// process that inherited the token: program copies, trackers, aria2c, the
// tools the code under test runs, and whatever those started, also when they
// left their process group or session.

#include <QString>

namespace TestSupport {

// The name of the environment variable that carries the token.
QString reaperVariable();
// This test process's token; empty when no reaper runs.
QString reaperToken();
// Process id of this test's watcher; 0 when none runs.
qint64 reaperPid();

} // namespace TestSupport
