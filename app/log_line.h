// app/log_line.h
//
// The console log line: local time stamp, a blank, the message. Lines are
// written whole from any thread.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace dovrel {

//! Takes LC_TIME from the environment; called once at program start.
void init_time_locale();

//! Formats a local time with a strftime pattern in the current time locale.
std::string format_time(const char* pattern, std::time_t when);
std::string format_time(const char* pattern);  //!< now

//! "%Y %b %d, %I:%M:%S %p"
std::string log_stamp();
//! "%Y %b %d, %I_%M_%S %p" (default file names of save dialogs)
std::string file_stamp();
//! "%d %b %Y, %I:%M:%S %p" (the request-saving step's two folder lines)
std::string day_first_stamp();
//! "%Y %b %d" (default names of the utilities' save dialogs)
std::string date_stamp();

//! Writes "{stamp} {message}\n" to standard output in one piece.
void log_line(std::string_view message);
//! Writes "{message}\n" without a stamp.
void log_plain(std::string_view message);

//! Tests capture the log through this hook; nullptr restores stdout.
using LogSink = void (*)(const std::string& line);
void set_log_sink(LogSink sink);

}  // namespace dovrel
