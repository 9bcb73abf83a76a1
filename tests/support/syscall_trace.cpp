/*
 * Wraps strace for tests that check the order of system calls. A test first asks can_trace, puts
 * strace_prefix before its command, and then searches the lines from trace_lines with first_line,
 * using thread_of to tell threads apart.
 */
#include "support/syscall_trace.h"

#include <cstdlib>
#include <fstream>

#include "support/cli_process.h"

namespace dovrel::test {

// Traces a trivial `true` with all output thrown away, so only strace's exit status decides; a
// missing binary or a forbidden ptrace gives a nonzero status.
bool can_trace() { return std::system("strace -f -qq -o /dev/null true >/dev/null 2>&1") == 0; }

std::string strace_prefix(const std::filesystem::path& log, const std::string& calls) {
    // The leak checker of a sanitized build cannot run under a tracer.
    return "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\" strace -f -qq -y -s 4096 -o " +
           shell_quote(log.string()) + " -e trace=" + calls + " ";
}

std::vector<std::string> trace_lines(const std::filesystem::path& log) {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A negative `from` is treated as 0. Parts may appear in any order within a line, and each is a
// plain substring: {"unlink", "x.tmp"} matches the first line that holds both.
long first_line(const std::vector<std::string>& lines, std::initializer_list<std::string> parts, long from) {
    for (long i = std::max(from, 0L); i < static_cast<long>(lines.size()); ++i) {
        bool all = true;
        for (const auto& p : parts) all = all && lines[static_cast<std::size_t>(i)].find(p) != std::string::npos;
        if (all) return i;
    }
    return -1;
}

// The result keeps the trailing space, so "12 " never matches a line from thread "123 ". A line
// with no space gives npos + 1 == 0 and so an empty string.
std::string thread_of(const std::string& line) { return line.substr(0, line.find(' ') + 1); }

}  // namespace dovrel::test
