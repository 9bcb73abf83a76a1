// app/version.h
//
// Version texts as the maker's file server publishes them ("5.2.0").
#pragma once

#include <string_view>
#include <vector>

namespace dovrel {

//! The program's own version, compiled in.
inline constexpr std::string_view program_version = DOVREL_VERSION;

//! Reads "5.10.0" as {5, 10, 0}. Surrounding blanks and line ends are
//! ignored, and so are blanks and one sign around each part. Text that is not
//! a dotted list of decimal integers (an empty part, letters, an HTML page)
//! reads as {0, 0, 0}, which no published version is older than.
//! Results compare with operator<: part by part from the left, and a prefix
//! is older than the longer sequence ({5, 2} < {5, 2, 0}).
std::vector<long long> parse_version(std::string_view text);

}  // namespace dovrel
