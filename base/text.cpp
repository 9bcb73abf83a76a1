// base/text.cpp
#include "base/text.h"

namespace dovrel {

std::string_view trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    // Example: " ab\n" gives first 1 and last 2, so substr(1, 2) is "ab". An empty or all-blank
    // text gives an empty view.
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::string group_thousands(long long value) {
    // Through unsigned, so that the most negative value has a magnitude too.
    const unsigned long long magnitude =
        value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    const std::string digits = std::to_string(magnitude);
    std::string out;
    const std::size_t n = digits.size();
    for (std::size_t i = 0; i < n; ++i) {
        // A comma goes before digit i when the n - i digits still to come are a multiple of 3. For
        // "1234567" (n 7) that is before i 1 and before i 4.
        if (i > 0 && (n - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return value < 0 ? "-" + out : out;
}

}  // namespace dovrel
