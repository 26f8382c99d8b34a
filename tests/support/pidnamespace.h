#pragma once

// Runs the test executable again in a PID namespace of its own with its own
// /proc, where that is possible (root with the right to unshare): the
// process checks then see only the test's own processes, not the Quorvel
// windows, mirrors or stand-in games of whatever else runs on the machine,
// and every process the test leaves behind dies with it. Call first thing in
// main(); returns only when the test is to run in this process.

namespace TestSupport {

void runInOwnPidNamespace(int argc, char *argv[]);

} // namespace TestSupport

// QTEST_GUILESS_MAIN, with the test in a PID namespace of its own where that
// is possible.
#define QUORVEL_TEST_MAIN_OWN_PIDS(TestObject)                                                     \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        TestSupport::runInOwnPidNamespace(argc, argv);                                             \
        QCoreApplication app(argc, argv);                                                          \
        TestObject test;                                                                           \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
