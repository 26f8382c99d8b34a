#include "app/cli.h"

int cli(int, char *[])
{
    return 3;
}
