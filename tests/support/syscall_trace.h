// tests/support/syscall_trace.h
//
// The order of a program's system calls, seen with strace: for behaviour no
// file shows afterwards, such as what was flushed to the disk before a file
// was deleted.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace dovrel::test {

//! Whether strace is there and may trace a child here.
bool can_trace();

//! What goes before a program in a shell command to run it under strace:
//! every thread, the given calls (comma-separated), with the files their
//! descriptors name, into `log`.
std::string strace_prefix(const std::filesystem::path& log, const std::string& calls);

//! The lines of a trace. A call that waits while another thread's goes on
//! is split over two lines; the first one names its arguments.
std::vector<std::string> trace_lines(const std::filesystem::path& log);

//! Index of the first line from `from` on that holds every part, or -1.
long first_line(const std::vector<std::string>& lines, std::initializer_list<std::string> parts, long from = 0);

//! The thread that made the call of a line ("1234 " at its start).
std::string thread_of(const std::string& line);

}  // namespace dovrel::test
