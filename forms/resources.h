// forms/resources.h
//
// The compiled image collections. They live in a static library, so the
// linker keeps them only when a form registers them explicitly.
#pragma once

namespace dovrel {

//! ":/images/Dovrel_CFDI.svg" and ":/images/Zantu.svg" (start screen).
void register_login_resources();
//! ":/images/arrow.png", ":/images/arrow_left.png" and
//! ":/images/arrow_down.png" (request form: calendar and drop-down marks).
void register_solicitud_resources();

}  // namespace dovrel
