// base/decimal.h
//
// The one reader of decimal numbers written as text: in a column converted
// to numbers, in an amount the tax workbook adds, in an amount a PDF prints.
#pragma once

#include <optional>
#include <string_view>

namespace dovrel {

//! Decimal notation only, blanks at either end ignored: an optional sign,
//! digits with an optional point (at least one digit), an optional exponent.
//! Nothing for anything else, including what strtod would also take ("nan",
//! "inf", hexadecimal) and values too large for a double: a number that is
//! not finite is not a number.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace dovrel
