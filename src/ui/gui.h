#pragma once

// The windowed mode.
int gui(int argc, char *argv[]);
