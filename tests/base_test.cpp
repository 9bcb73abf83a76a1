// The helpers every layer shares: one row per case, each table the whole
// contract of its helper.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>

#include "base/base64.h"
#include "base/decimal.h"
#include "base/text.h"

namespace dovrel::test {
namespace {

TEST(Base64, DecodesInTheModeNamedAtTheCall) {
    const std::optional<std::string> refused;
    const struct {
        const char* text;
        std::optional<std::string> strict, lenient;
    } cases[] = {
        {"TWFu", "Man", "Man"},
        {"TWE=", "Ma", "Ma"},
        {"TQ==", "M", "M"},
        {"", "", ""},
        {"TWE", refused, "Ma"},  // padding left out
        {"TQ", refused, "M"},
        {"TW\r\nFu IA==", "Man ", "Man "},  // wrapped lines
        {" TWFu\t\v\f", "Man", "Man"},
        {"TWFu*", refused, refused},
        {"TW=Fu", refused, refused},  // data after padding
        {"TWFuT", refused, refused},  // one letter over
        {"TWE==", refused, refused},  // too much padding
        {"TQ=", refused, refused},    // too little
        {"====", refused, refused},
        {"TWFu-_", refused, refused},  // the URL alphabet is another encoding
        {"AAECAwQFBgcICQoLDA0ODw==", std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16),
         std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16)},
        {"/+/+", "\xFF\xEF\xFE", "\xFF\xEF\xFE"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_base64(c.text, Base64Mode::strict), c.strict) << "strict: " << c.text;
        EXPECT_EQ(decode_base64(c.text, Base64Mode::lenient), c.lenient) << "lenient: " << c.text;
    }
}

// What the column conversion, the tax workbook and the PDF accept as a
// number: decimal notation, finite, blanks around it ignored.
TEST(Decimal, ReadsDecimalNotationOnly) {
    const std::optional<double> refused;
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"0", 0.0},          {"12", 12.0},         {"-12.5", -12.5},     {"+3", 3.0},
        {".5", 0.5},         {"5.", 5.0},          {"1e3", 1000.0},      {"1.5E-2", 0.015},
        {"-2e+2", -200.0},   {" \t42\r\n", 42.0},  {"1234567.891", 1234567.891},
        {"", refused},       {"   ", refused},     {".", refused},       {"-", refused},
        {"+-1", refused},    {"1e", refused},      {"1e+", refused},     {"e5", refused},
        {"1.2.3", refused},  {"1,000", refused},   {"12 3", refused},    {"$5", refused},
        {"0x10", refused},   {"nan", refused},     {"NaN", refused},     {"inf", refused},
        {"-infinity", refused}, {"1e400", refused},  // beyond a double: not finite
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(parse_decimal(text), value) << '"' << text << '"';
}

TEST(Text, TrimsBlanksAtBothEnds) {
    const std::pair<const char*, const char*> cases[] = {
        {"", ""}, {" \t\r\n\v\f", ""}, {"a", "a"}, {"  a b  ", "a b"}, {"\r\nvalor\n", "valor"}, {"x\t", "x"},
        {"\xC2\xA0x", "\xC2\xA0x"},  // a no-break space is text, not a blank
    };
    for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim(text), trimmed) << '"' << text << '"';
}

TEST(Text, GroupsThousandsWithCommas) {
    const std::pair<long long, const char*> cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {-1234, "-1,234"},
        {1234567, "1,234,567"},
        {-999999, "-999,999"},
        {LLONG_MIN, "-9,223,372,036,854,775,808"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(group_thousands(value), text) << value;
}

}  // namespace
}  // namespace dovrel::test
