#pragma once

// What a command-line job prints: results on standard output, problems on
// standard error, one line each, flushed at once so a pipe or a journal
// sees every line as it happens.

#include <QString>

namespace JobOutput {

void line(const QString &text);
void error(const QString &text);

} // namespace JobOutput
