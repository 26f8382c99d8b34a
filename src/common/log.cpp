/*
 * Stream operators that let Qt strings, bytes, lists and sets go into a log record.
 */
#include "common/log.h"

std::ostream &operator<<(std::ostream &os, const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    // The explicit size keeps embedded null characters from ending the output early.
    return os.write(utf8.constData(), utf8.size());
}

std::ostream &operator<<(std::ostream &os, const QByteArray &bytes)
{
    return os.write(bytes.constData(), bytes.size());
}

std::ostream &operator<<(std::ostream &os, const QStringList &list)
{
    os << " [";
    for (int i = 0; i < list.size(); ++i) {
        if (i > 0)
            os << ", ";
        os << list.at(i);
    }
    return os << "]";
}

std::ostream &operator<<(std::ostream &os, const QSet<QString> &set)
{
    // A QSet has no defined order, so equal sets may print differently.
    return os << QStringList(set.values());
}
