#pragma once

// Every test runs in a PID namespace of its own where one can be made
// (quorvel-test-pidns, pidnamespace_launcher.cpp; tests/CMakeLists.txt): the
// test and what it starts see only each other. A windowed Quorvel counts every
// process named "Quorvel" and refuses to start beside one; in the namespace
// another Quorvel of the same user (a window, a mirror, a sync of other
// program folders) is not seen. Without a namespace, a test that starts the
// window skips while another Quorvel runs, instead of waiting on the refusal:
//
//   QString why;
//   if (TestSupport::PidNamespace::windowWouldBeRefused(&why))
//       QSKIP(qPrintable(why));

#include <QString>

namespace TestSupport {

class PidNamespace
{
public:
    static QString launcher();
    // Whether a namespace can be made here; why not otherwise.
    static bool available(QString *why = nullptr);
    // Whether this test process runs in a namespace of its own.
    static bool ownNamespace();
    // Whether a window started now would find another Quorvel running.
    static bool windowWouldBeRefused(QString *why);
};

} // namespace TestSupport
