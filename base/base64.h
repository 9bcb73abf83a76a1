// base/base64.h
//
// The one Base64 decoder. Callers name how much they forgive: a signature
// file is checked strictly, a key pasted into a setting may have lost its
// padding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dovrel {

enum class Base64Mode {
    strict,   //!< the padding must complete the last group of four letters
    lenient,  //!< the padding may be left out; when present it must be right
};

//! Decodes standard Base64 (the alphabet with '+' and '/'). Blanks and line
//! ends anywhere are ignored, and an empty text is no bytes. Nothing when the
//! text is not Base64 in the given mode: a foreign letter (the URL alphabet
//! too), data after '=', a single letter left over, or wrong padding.
std::optional<std::string> decode_base64(std::string_view text, Base64Mode mode);

}  // namespace dovrel
