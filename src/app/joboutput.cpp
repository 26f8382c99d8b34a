/*
 * Writes each message as UTF-8 with a newline in one fwrite() call, then flushes; line() and
 * error() differ only in stream.
 */
#include "app/joboutput.h"

#include <cstdio>

namespace {

void write(std::FILE *stream, const QString &text)
{
    const QByteArray bytes = text.toUtf8() + '\n';
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

namespace JobOutput {

void line(const QString &text)
{
    write(stdout, text);
}

void error(const QString &text)
{
    write(stderr, text);
}

} // namespace JobOutput
