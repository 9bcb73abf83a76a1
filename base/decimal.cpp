// base/decimal.cpp
#include "base/decimal.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "base/text.h"

namespace dovrel {

std::optional<double> parse_decimal(std::string_view text) {
    const std::string_view s = trim(text);
    const std::size_t n = s.size();
    std::size_t i = 0;
    auto digit = [&](std::size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (digit(i)) ++i, ++digits;
    if (i < n && s[i] == '.') {
        ++i;
        while (digit(i)) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        // An 'e' must be followed by digits, so "1e" and "1e+" are rejected.
        if (!digit(i)) return std::nullopt;
        while (digit(i)) ++i;
    }
    if (i != n) return std::nullopt;
    // from_chars takes no leading '+'.
    const std::string_view body = s.front() == '+' ? s.substr(1) : s;
    double value = 0;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
    // "1e999" passes the scan, but from_chars reports result_out_of_range, so it is rejected here.
    if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace dovrel
