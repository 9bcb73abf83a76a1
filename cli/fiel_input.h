// cli/fiel_input.h
//
// The FIEL as the sat commands open it. The password comes from
// DOVREL_FIEL_PASSWORD or is typed at the terminal without echo; it is never
// an argument, so it never shows in a process listing or a shell history,
// and it is wiped once the key is open.
#pragma once

#include <optional>
#include <string>

#include "download/fiel.h"

namespace dovrel::cli {

//! The credential, or nothing after saying why on standard error (no
//! password, a file that cannot be read, a password that does not open the
//! key).
std::optional<Fiel> open_fiel(const std::string& cer, const std::string& key);

}  // namespace dovrel::cli
