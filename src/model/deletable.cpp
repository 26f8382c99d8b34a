#include "model/deletable.h"

namespace {

// Characters no shell gives a meaning to inside a word; letters and digits
// of other scripts count among them.
bool plainCharacter(QChar c)
{
    if (c.unicode() < 0x80)
        return c.isLetterOrNumber() || QStringLiteral("@._-+").contains(c);
    return c.isLetterOrNumber();
}

bool plainName(const QString &name)
{
    if (name.isEmpty())
        return false;
    for (const QChar c : name) {
        if (!plainCharacter(c))
            return false;
    }
    return true;
}

bool controlCharacter(QChar c)
{
    return c.unicode() < 0x20 || c.unicode() == 0x7f;
}

QString posixQuoted(const QString &name)
{
    bool control = false;
    for (const QChar c : name)
        control = control || controlCharacter(c);
    if (!control) {
        // Nothing is special inside single quotes but the single quote.
        QString quoted = name;
        quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
        return QLatin1Char('\'') + quoted + QLatin1Char('\'');
    }
    // A line end or another control character would split the record's
    // line and the pasted command; $'...' writes it as an escape.
    QString quoted = QStringLiteral("$'");
    for (const QChar c : name) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('\''))
            quoted += QLatin1Char('\\') + QString(c);
        else if (controlCharacter(c))
            quoted += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            quoted += c;
    }
    return quoted + QLatin1Char('\'');
}

QString cmdQuoted(const QString &name)
{
    // Inside double quotes only % keeps its meaning (a variable's value).
    // It is written outside them, escaped: "50"^%"off".
    QString quoted = QStringLiteral("\"");
    for (const QChar c : name) {
        if (c == QLatin1Char('%'))
            quoted += QStringLiteral("\"^%\"");
        else
            quoted += c;
    }
    return quoted + QLatin1Char('"');
}

} // namespace

Deletable::Deletable(const QString &name, qint64 size) : name_(name), size_(size) {}

QString Deletable::commandLineName(const QString &name, Platform::CommandShell shell)
{
    if (plainName(name))
        return name;
    return shell == Platform::CommandShell::Posix ? posixQuoted(name) : cmdQuoted(name);
}
