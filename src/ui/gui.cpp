#include "ui/gui.h"

int gui(int, char *[])
{
    return 0;
}
