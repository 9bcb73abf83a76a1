// base/log_line.h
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

//! True when the current time locale writes an AM/PM marker (C, en_US);
//! false for locales that tell time on a 24-hour clock (es_MX, de_DE).
bool locale_has_am_pm();
//! A 12-hour pattern as the current time locale should read it: unchanged
//! when the locale has an AM/PM marker, otherwise "%I" becomes "%H" and
//! "%p" is dropped with the blank before it.
std::string clock_pattern(std::string_view pattern);

// The stamps of the current local time (or of `when`), in the current time
// locale, through clock_pattern.
//! "%Y %b %d, %I:%M:%S %p"
std::string log_stamp(std::time_t when = std::time(nullptr));
//! "%Y %b %d, %I_%M_%S %p" (default file names of save dialogs)
std::string file_stamp(std::time_t when = std::time(nullptr));
//! "%d %b %Y, %I:%M:%S %p" (the request-saving step's two folder lines)
std::string day_first_stamp(std::time_t when = std::time(nullptr));
//! "%Y %b %d" (default names of the utilities' save dialogs)
std::string date_stamp(std::time_t when = std::time(nullptr));

//! Writes "{stamp} {message}\n" to standard output in one piece.
void log_line(std::string_view message);
//! Writes "{message}\n" without a stamp.
void log_plain(std::string_view message);

//! Writes a diagnostic trace (text ending in a line break) to standard
//! error in one piece, after the prelude, so it never runs into an open
//! progress line. Any thread.
void log_trace(std::string_view text);

//! Runs before each line is written, under the log's lock (the command
//! line's progress line ends itself there); nullptr removes it. Returns once
//! no line is being written, so the previous prelude is no longer running.
void set_log_prelude(void (*prelude)());

//! Tests capture the log through this hook; nullptr restores stdout.
using LogSink = void (*)(const std::string& line);
void set_log_sink(LogSink sink);

}  // namespace dovrel
