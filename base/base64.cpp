// base/base64.cpp
#include "base/base64.h"

#include <cstdint>

namespace dovrel {

namespace {

int letter_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<std::string> decode_base64(std::string_view text, Base64Mode mode) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    std::size_t letters = 0;
    std::size_t padding = 0;
    for (char c : text) {
        if (is_blank(c)) continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        const int v = letter_value(c);
        // A letter after any '=' rejects the text, even with blanks between them.
        if (v < 0 || padding > 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        // Every fourth letter completes 24 bits, written out as three bytes, highest first.
        if (++letters % 4 == 0) {
            out += static_cast<char>((bits >> 16) & 0xFF);
            out += static_cast<char>((bits >> 8) & 0xFF);
            out += static_cast<char>(bits & 0xFF);
            bits = 0;
        }
    }
    const std::size_t rest = letters % 4;
    // A single leftover letter holds only 6 bits, less than a byte.
    if (rest == 1) return std::nullopt;
    const std::size_t needed = rest == 0 ? 0 : 4 - rest;
    // Padding, when present, must fit: two leftover letters need "==", three need "=".
    if (padding > 0 && padding != needed) return std::nullopt;
    if (mode == Base64Mode::strict && padding != needed) return std::nullopt;
    // Two leftover letters hold 12 bits (one byte plus 4 unused), three hold 18 (two bytes plus
    // 2). Example: "TWE=" leaves 19, 22, 4, so bits is 79236, giving bytes 77 and 97 ("Ma").
    if (rest == 2) {
        out += static_cast<char>((bits >> 4) & 0xFF);
    } else if (rest == 3) {
        out += static_cast<char>((bits >> 10) & 0xFF);
        out += static_cast<char>((bits >> 2) & 0xFF);
    }
    return out;
}

}  // namespace dovrel
