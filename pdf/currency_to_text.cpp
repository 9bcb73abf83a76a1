// pdf/currency_to_text.cpp
//
// Each reader covers one magnitude and leaves its blanks and the hundreds
// placeholder "_" untrimmed; numero_a_letras tidies the joined text once.
#include "pdf/currency_to_text.h"

#include <cmath>
#include <stdexcept>

namespace dovrel {

namespace {

// Word tables indexed by value: UNIDADES by the digit 0-9, DECENAS by n - 10 for 10-19, DIEZ_DIEZ
// by tens - 2 for 20-90, and CIENTOS by the hundreds digit.
const char* const UNIDADES[] = {"cero", "uno", "dos",  "tres", "cuatro",
                                "cinco", "seis", "siete", "ocho", "nueve"};
const char* const DECENAS[] = {"diez",      "once",       "doce",      "trece",
                               "catorce",   "quince",     "dieciseis", "diecisiete",
                               "dieciocho", "diecinueve"};
const char* const DIEZ_DIEZ[] = {"veinte",    "treinta", "cuarenta", "cincuenta",
                                 "sesenta",   "setenta", "ochenta",  "noventa"};
// Index 0 holds the placeholder "_" so that leer_centenas can read 1-99 too: 5 reads "_ cinco",
// and tidy later removes the " _ " between words.
const char* const CIENTOS[] = {"_",            "ciento",        "doscientos",
                               "trescientos",  "cuatrocientos", "quinientos",
                               "seiscientos",  "setecientos",   "ochocientos",
                               "novecientos"};

using Int = std::int64_t;

// Reads 0-99. 20 is its own case because "veinti" only prefixes 21-29 (25 gives "veinticinco");
// from 30 on, the units join with " y " (45 gives "cuarenta y cinco").
std::string leer_decenas(Int n) {
    if (n < 10) return UNIDADES[n];
    if (n < 20) return DECENAS[n - 10];
    if (n == 20) return "veinte";
    if (n < 30) return std::string("veinti") + UNIDADES[n - 20];
    std::string words = DIEZ_DIEZ[n / 10 - 2];
    if (n % 10 != 0) words += std::string(" y ") + UNIDADES[n % 10];
    return words;
}

std::string leer_centenas(Int n) {
    // An exact hundred is "cien"; 101-199 take "ciento" from the table, so 150 gives "ciento
    // cincuenta".
    if (n == 100) return "cien";
    std::string words = CIENTOS[n / 100];
    if (n % 100 > 0) words += " " + leer_decenas(n % 100);
    return words;
}

// Words of a count of thousands or millions (1 to 999), as the two readers
// below share them; the reader decides what "1" reads as.
std::string leer_grupo(Int m) {
    if (m < 10) return UNIDADES[m];
    if (m < 100) return leer_decenas(m);
    return leer_centenas(m);
}

std::string leer_miles(Int n) {
    const Int m = n / 1000, r = n % 1000;
    // One thousand reads "mil", not "uno mil": 1160 gives "" + " mil" + " ciento sesenta", which
    // tidy trims to "mil ciento sesenta". A remainder below 100 goes through leer_centenas and so
    // carries the "_" placeholder.
    std::string words = m == 1 ? std::string() : leer_grupo(m);
    words += " mil";
    if (r > 0) words += " " + leer_centenas(r);
    return words;
}

std::string leer_millones(Int n) {
    const Int m = n / 1000000, k = n % 1000000;
    std::string words;
    // Padded with blanks on both sides, which tidy collapses. m is 0 when leer_millardos passes
    // only the part below a million, and then only the remainder is read.
    if (m == 1)
        words = " un millon ";
    else if (m > 1)
        words = leer_grupo(m) + " millones";
    if (k >= 1 && k <= 999)
        words += " " + leer_centenas(k);
    else if (k >= 1000)
        words += " " + leer_miles(k);
    return words;
}

// From a thousand millions up, leer_miles reads the count of millions: 2000000005 gives "dos mil
// millones  _ cinco", which tidy turns into "dos mil millones cinco".
std::string leer_millardos(Int n) {
    return leer_miles(n / 1000000) + " millones " + leer_millones(n % 1000000);
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement is never searched again.
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

std::string tidy(std::string s) {
    // This runs before trimming, so a count of thousands ending in one is shortened: 21000 reads
    // "veintiuno mil" and becomes "veintiun mil".
    replace_all(s, "uno mil", "un mil");
    const std::size_t first = s.find_first_not_of(' ');
    // Text made only of blanks yields an empty string.
    if (first == std::string::npos) return {};
    s = s.substr(first, s.find_last_not_of(' ') - first + 1);
    // Only a "_" with a blank on each side is removed. The loop below then collapses the runs of
    // blanks left by the readers and by this replacement.
    replace_all(s, " _ ", " ");
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        if (!(c == ' ' && !out.empty() && out.back() == ' ')) out += c;
    return out;
}

}  // namespace

std::string numero_a_letras(std::int64_t n) {
    // The bound is checked before negating, so -n cannot overflow.
    if (n > MAX_NUMERO || n < -MAX_NUMERO) throw std::out_of_range("Número demasiado alto");
    if (n < 0) return "menos " + numero_a_letras(-n);
    std::string words;
    // Each range picks the reader for its largest magnitude; for example, 1000005 goes to
    // leer_millones.
    if (n <= 99)
        words = leer_decenas(n);
    else if (n <= 999)
        words = leer_centenas(n);
    else if (n <= 999999)
        words = leer_miles(n);
    else if (n <= 999999999)
        words = leer_millones(n);
    else
        words = leer_millardos(n);
    return tidy(std::move(words));
}

std::string numero_a_letras(double number) {
    // Checked before converting: a double beyond the range of a 64-bit
    // integer (or NaN) must fail, not wrap.
    if (!(std::fabs(number) < double(MAX_NUMERO) + 1.0)) throw std::out_of_range("Número demasiado alto");
    // Truncation toward zero drops the cents: -5.9 gives "menos cinco", and a value just under
    // MAX_NUMERO + 1 becomes MAX_NUMERO.
    return numero_a_letras(static_cast<std::int64_t>(std::trunc(number)));
}

}  // namespace dovrel
