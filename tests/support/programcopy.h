#pragma once

// The built program as a user runs it from the command line: a copy of its
// own in a program folder (a link would not do, the program folder is taken
// from the real executable), under a name the single-instance check does not
// count.
//
//   TestSupport::ProgramCopy program(sandbox.programDir(), "Quorvel-tst_x");
//   const auto run = program.run({"--sync", folder}, sandbox.workDir());
//   QCOMPARE(run.exitCode, 0);  run.out, run.err

#include <QString>
#include <QStringList>

#include "childprocess.h"

namespace TestSupport {

class ProgramCopy
{
public:
    ProgramCopy(const QString &programDir, const QString &name);

    QString path() const { return path_; }
    QString programDir() const { return programDir_; }

    struct Result
    {
        int exitCode = -1; // -1 when it crashed or did not finish in time
        QString out;
        QString err;
        // Standard output split into lines, without the empty one at the end.
        QStringList outLines() const;
        // Both streams, for a failure message.
        QByteArray shown() const;
    };
    Result run(const QStringList &arguments, const QString &workDir, int timeoutMs = 300000) const;

private:
    QString programDir_;
    QString path_;
};

} // namespace TestSupport
