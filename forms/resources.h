// forms/resources.h
//
// The compiled image collections. They live in a static library, so the
// linker keeps them only when a form registers them explicitly.
#pragma once

namespace dovrel {

//! ":/images/Dovrel_CFDI.svg" and ":/images/Zantu.svg" (start screen).
void register_login_resources();
//! ":/images/arrow.png" (request form).
void register_solicitud_resources();

}  // namespace dovrel
