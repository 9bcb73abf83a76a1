// net/settings.h
//
// Every address, time limit and key of the program. Each setting has a
// compiled-in default that the environment variable DOVREL_<NAME> overrides
// (sat_status_url -> DOVREL_SAT_STATUS_URL). The ".env" file beside the
// program feeds the environment at start (base/dotenv.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dovrel::settings {

//! The value of a setting: the environment override when set, else the default.
//! Unknown names throw std::invalid_argument (a typo must not read as empty).
std::string get(std::string_view name);
//! The longest time limit a setting can give: larger values are cut to it,
//! so that callers can add to it or multiply it, even in milliseconds,
//! without overflowing an int.
inline constexpr int kMaxSeconds = 86400;

//! The setting read as a whole number of seconds (time limits), at most
//! kMaxSeconds. Throws std::invalid_argument unless it is a positive number.
int get_seconds(std::string_view name);
//! The setting read as a whole number of bytes (size limits); absurdly
//! large values are cut to half the address space.
std::size_t get_bytes(std::string_view name);

}  // namespace dovrel::settings
