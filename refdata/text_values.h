// Dates and numbers written as text by Banco de México's pages and services
// ("13/01/2025", "2025.01.13", "1,234.5"): the pieces shared by the readers
// of each source.
#pragma once

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "cfdi/cell.h"

namespace dovrel::text_values {

inline bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

inline bool valid_date(int y, int m, int d) {
    if (y < 1 || m < 1 || m > 12 || d < 1) return false;
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

//! The three digit groups of a date separated by "/", "-" or "."; empty when
//! the text has another shape.
inline std::vector<std::string_view> digit_groups(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i)
        if (i == text.size() || text[i] == '/' || text[i] == '-' || text[i] == '.') {
            parts.emplace_back(text.data() + start, i - start);
            start = i + 1;
        }
    if (parts.size() != 3 || !std::all_of(parts.begin(), parts.end(), all_digits)) return {};
    return parts;
}

//! "19.0710", "1,234.5" (thousands separators dropped), "+2"; anything else
//! is no number (a null cell).
inline Cell to_number(std::string_view text) {
    std::string s;
    for (char c : text)
        if (c != ',') s += c;
    if (!s.empty() && s.front() == '+') s.erase(0, 1);
    if (s.empty() || !(std::isdigit(static_cast<unsigned char>(s.front())) || s.front() == '-' ||
                       s.front() == '.'))
        return {};
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return {};
    return Cell(v);
}

}  // namespace dovrel::text_values
