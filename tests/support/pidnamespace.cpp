#include "pidnamespace.h"

#include <cstdlib>
#include <vector>

#include <unistd.h>

namespace {
const char *const kMarker = "QUORVEL_TEST_OWN_PID_NAMESPACE";
}

namespace TestSupport {

void runInOwnPidNamespace(int argc, char *argv[])
{
    if (std::getenv(kMarker) != nullptr || ::geteuid() != 0)
        return;
    // Tried first: in a container without the right, unshare fails, and the
    // test runs as it is.
    if (std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0)
        return;
    ::setenv(kMarker, "1", 1);
    std::vector<char *> arguments = {
        const_cast<char *>("unshare"), const_cast<char *>("--pid"), const_cast<char *>("--fork"),
        const_cast<char *>("--mount-proc"), const_cast<char *>("--kill-child")};
    for (int i = 0; i < argc; ++i)
        arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    ::execvp("unshare", arguments.data());
    // exec failed: run here.
    ::unsetenv(kMarker);
}

} // namespace TestSupport
