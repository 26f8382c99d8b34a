#include "app/cli.h"
#include "ui/gui.h"

int main(int argc, char *argv[])
{
    // Without arguments besides the program path: the windowed application.
    if (argc < 2)
        return gui(argc, argv);
    return cli(argc, argv);
}
