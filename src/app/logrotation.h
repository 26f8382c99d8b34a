#pragma once

#include <QString>

class Console;

// Moves the previous "quorvel.log" in folder aside with a time stamp and packs
// it into a 7z archive in the background; keeps the two newest older
// archives. True when no previous log is in the way of a new one (there was
// none, or it was moved aside); false when it is still there and must be
// appended to rather than emptied.
bool rotateLog(Console *console, const QString &folder = QStringLiteral("."));
