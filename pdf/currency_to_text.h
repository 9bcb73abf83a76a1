// pdf/currency_to_text.h
//
// The integer part of an amount in Spanish words, lower case and without
// accents, for the amount-in-words line of a CFDI's PDF.
#pragma once

#include <cstdint>
#include <string>

namespace dovrel {

//! Largest magnitude numero_a_letras can write.
constexpr std::int64_t MAX_NUMERO = 999999999999;

//! Words of the integer part of `number` (truncated toward zero): 1160.99 ->
//! "mil ciento sesenta", -5 -> "menos cinco". Throws std::out_of_range with
//! "Número demasiado alto" beyond MAX_NUMERO in either direction.
std::string numero_a_letras(double number);
std::string numero_a_letras(std::int64_t number);

}  // namespace dovrel
