#pragma once

// The command-line mode: delta hash, patch generation, mirror.
int cli(int argc, char *argv[]);
