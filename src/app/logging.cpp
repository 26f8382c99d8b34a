#include "app/startup.h"

#include <ios>
#include <iostream>

#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/trivial.hpp>
#include <boost/log/utility/setup/common_attributes.hpp>
#include <boost/log/utility/setup/console.hpp>
#include <boost/log/utility/setup/file.hpp>

namespace logging = boost::log;
namespace expr = boost::log::expressions;
namespace keywords = boost::log::keywords;

namespace {

const char *const kLogFileName = "quorvel.log";

// Line counter, time stamp, process id and thread id on every record; added
// once per process, whichever sink comes first.
void ensureCommonAttributes()
{
    static const bool added = [] {
        logging::add_common_attributes();
        return true;
    }();
    (void)added;
}

} // namespace

void addLogFile()
{
    ensureCommonAttributes();
    // The message starts with a space, so the line reads
    // "14:22:01.123456 [info]  signature text".
    logging::add_file_log(keywords::file_name = kLogFileName,
                          keywords::open_mode = std::ios_base::out | std::ios_base::trunc,
                          keywords::auto_flush = true,
                          keywords::format =
                              (expr::stream
                               << expr::format_date_time<boost::posix_time::ptime>("TimeStamp",
                                                                                   "%H:%M:%S.%f")
                               << " [" << logging::trivial::severity << "] " << expr::smessage));
}

void addConsoleLog(std::ostream &stream)
{
    ensureCommonAttributes();
    logging::add_console_log(stream, keywords::auto_flush = true,
                             keywords::format =
                                 (expr::stream
                                  << "["
                                  << expr::format_date_time<boost::posix_time::ptime>(
                                         "TimeStamp", "%Y-%m-%d %H:%M:%S.%f")
                                  << "] ["
                                  << expr::attr<logging::attributes::current_thread_id::value_type>(
                                         "ThreadID")
                                  << "] [" << logging::trivial::severity << "]" << expr::smessage));
}

void addConsoleLog()
{
    addConsoleLog(std::cout);
}
