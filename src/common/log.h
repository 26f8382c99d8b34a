#pragma once

// One logging facility for every thread. A record's message is a space, the
// signature of the function that writes it, a space and the text:
//
//   LOG << "Worker thread started";
//   LOG_ERROR << "Torrent already added.";
//   LOG_SIG;  // the signature alone
//
// QStrings are written as UTF-8, string lists as " [a, b]", booleans as 1/0.

#include <ios>
#include <ostream>

#include <boost/log/trivial.hpp>

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QtGlobal>

std::ostream &operator<<(std::ostream &os, const QString &text);
std::ostream &operator<<(std::ostream &os, const QByteArray &bytes);
std::ostream &operator<<(std::ostream &os, const QStringList &list);
std::ostream &operator<<(std::ostream &os, const QSet<QString> &set);

// Boost.Log's record stream writes booleans as words; the log writes 1 and 0.
#define QV_LOG_AT(severity)                                                                        \
    BOOST_LOG_TRIVIAL(severity) << std::noboolalpha << " " << Q_FUNC_INFO << " "
#define LOG QV_LOG_AT(info)
#define LOG_WARNING QV_LOG_AT(warning)
#define LOG_ERROR QV_LOG_AT(error)
#define LOG_SIG BOOST_LOG_TRIVIAL(info) << " " << Q_FUNC_INFO
