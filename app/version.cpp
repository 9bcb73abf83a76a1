/*
 * Splits a version text at its dots and reads each part as a signed decimal integer, giving up on
 * the whole text at the first part that fails.
 */
#include "app/version.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/text.h"

namespace dovrel {

namespace {

// One part: blanks, an optional sign, decimal digits, blanks; nothing else.
bool read_part(std::string_view part, long long& value) {
    part = trim(part);
    std::string_view digits = part;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty()) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    // strtoll needs a terminated string, which a string_view does not promise.
    const std::string text(part);
    errno = 0;
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, 10);
    // errno catches overflow: a part such as 99999999999999999999 gives ERANGE, so the whole
    // version reads as {0, 0, 0}.
    return errno == 0 && end == text.c_str() + text.size();
}

}  // namespace

std::vector<long long> parse_version(std::string_view text) {
    const std::vector<long long> unreadable{0, 0, 0};
    text = trim(text);
    std::vector<long long> parts;
    while (true) {
        auto dot = text.find('.');
        long long value = 0;
        // "5..2" fails at its empty middle part.
        if (!read_part(text.substr(0, dot), value)) return unreadable;
        parts.push_back(value);
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    return parts;
}

}  // namespace dovrel
