#pragma once

class Console;

// Moves the previous "quorvel.log" aside with a time stamp and packs it into a
// 7z archive in the background; keeps the two newest older archives.
void rotateLog(Console *console);
