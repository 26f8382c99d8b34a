#include "app/cli.h"
#include "platform/platform.h"
#include "ui/gui.h"

namespace {

// Without arguments besides the program path: the windowed application.
int runMode(int argc, char *argv[])
{
    if (argc < 2)
        return gui(argc, argv);
    return cli(argc, argv);
}

} // namespace

int main(int argc, char *argv[])
{
    return Platform::processEntry(argc, argv, &runMode);
}
