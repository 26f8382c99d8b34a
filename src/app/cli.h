#pragma once

// The command-line mode: parses the arguments and starts the one job they
// name (mirror, delta hash, patch generation, sync, make-torrent, publish).
int cli(int argc, char *argv[]);
