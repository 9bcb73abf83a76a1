// base/text.h
//
// Small text helpers that every layer shares, so that each job has one rule.
#pragma once

#include <string>
#include <string_view>

namespace dovrel {

//! The blanks trim removes: space, tab, line ends, vertical tab, form feed.
inline constexpr std::string_view kBlanks = " \t\r\n\v\f";

//! The text without blanks at either end. The result points into `text`:
//! copy it into a std::string before the text it came from goes away.
std::string_view trim(std::string_view text);

//! An integer with a comma between groups of three digits: 1234567 ->
//! "1,234,567", -1234 -> "-1,234".
std::string group_thousands(long long value);

}  // namespace dovrel
