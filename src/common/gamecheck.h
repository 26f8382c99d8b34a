#pragma once

#include <QStringList>

// The image names of the game and its launchers.
const QStringList &arma3ImageNames();
// True while the game or one of its launchers runs.
bool arma3Running();
