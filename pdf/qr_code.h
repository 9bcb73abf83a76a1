// pdf/qr_code.h
//
// The verification QR code of the printed CFDI, as a PNG image.
#pragma once

#include <string>

namespace dovrel {

//! A QR symbol of the payload (smallest version at level L, 2 x 2 px
//! modules, 4-module quiet zone) as PNG bytes; empty when it cannot be made.
std::string create_qr_code(const std::string& data);

}  // namespace dovrel
