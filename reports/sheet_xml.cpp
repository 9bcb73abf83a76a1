// reports/sheet_xml.cpp
//
// Texts made displayable, their widths, and rows as sheet XML.
#include "reports/sheet_xml.h"

#include <xlsxwriter.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <stdexcept>

namespace dovrel::xlsx {

namespace {

std::string two(int v) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
}

// Length of the well-formed UTF-8 sequence at s[i] that XML 1.0 allows in a
// text, or 0 when the byte there must be escaped.
std::size_t displayable_at(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
    const unsigned char c = b(i);
    if (c < 0x80) return c >= 0x20 || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(i + 1) || !cont(i + 2)) return 0;
        const unsigned char c1 = b(i + 1);
        if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
        if (c == 0xED && c1 > 0x9F) return 0;  // surrogate halves
        if (c == 0xEF && c1 == 0xBF && b(i + 2) >= 0xBE) return 0;  // U+FFFE, U+FFFF
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
        const unsigned char c1 = b(i + 1);
        if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
        if (c == 0xF4 && c1 > 0x8F) return 0;  // beyond U+10FFFF
        return 4;
    }
    return 0;
}

// Widths are counted in the unit of the format's column width: the width of
// the digit "0" in the workbook's font (Calibri 11). Advance widths of that
// font for the printable ASCII characters, in 1/2048 em.
constexpr std::array<std::uint16_t, 95> ascii_advance = {
    463,  667,  821,  1038, 1038, 1464, 1401, 452,  621,  621,  1038, 1038, 511,  627,  517,  789,   //  !"#$%&'()*+,-./
    1038, 1038, 1038, 1038, 1038, 1038, 1038, 1038, 1038, 1038, 548,  548,  1038, 1038, 1038, 945,   // 0-9:;<=>?
    1829, 1185, 1114, 1092, 1260, 1000, 941,  1292, 1276, 516,  653,  1064, 861,  1751, 1322, 1356,  // @A-O
    1058, 1378, 1112, 941,  998,  1314, 1162, 1822, 1063, 998,  959,  621,  789,  621,  1038, 1024,  // P-Z[\]^_
    593,  981,  1076, 866,  1076, 1019, 625,  964,  1076, 470,  490,  931,  470,  1636, 1076, 1080,  // `a-o
    1076, 1076, 714,  801,  686,  1076, 925,  1464, 887,  927,  809,  640,  943,  640,  1038};       // p-z{|}~
constexpr double digit_advance = 1038;
// Any other character: about an average letter (accented letters are).
constexpr double other_advance = 1040;

// The advance of each byte that stands for itself in XML text (printable
// ASCII, and tab, line feed, carriage return and DEL with no width); the
// others, multi-byte characters and forbidden controls, are looked at apart.
constexpr std::uint16_t not_plain = 0x8000;  // above every advance
constexpr std::array<std::uint16_t, 256> byte_advance = [] {
    std::array<std::uint16_t, 256> table{};
    for (auto& a : table) a = not_plain;
    for (int c = 0x20; c < 0x7F; ++c) table[c] = ascii_advance[c - 0x20];
    table['\t'] = table['\n'] = table['\r'] = table[0x7F] = 0;
    return table;
}();

}  // namespace

// A cell holds at most 32,767 characters; a longer text is cut there (at a
// character boundary) rather than failing the whole workbook.
const char* fit_string(std::string_view text, std::string& scratch) {
    if (text.size() <= max_string_bytes) {
        if (text.data()[text.size()] == '\0') return text.data();  // a whole string's text
        scratch.assign(text);
        return scratch.c_str();
    }
    std::size_t chars = 0, i = 0;
    while (i < text.size() && chars < max_string_bytes) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        ++chars;
    }
    scratch.assign(text.substr(0, i));
    return scratch.c_str();
}

std::string datetime_text(const DateTime& t) {
    std::string y = std::to_string(t.year);
    while (y.size() < 4) y.insert(0, "0");
    return y + "-" + two(t.month) + "-" + two(t.day) + " " + two(t.hour) + ":" + two(t.minute) +
           ":" + two(t.second);
}

// Metadata and sheet names take no backslash: there each byte that cannot
// be shown becomes the replacement character.
std::string valid_utf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (std::size_t n = displayable_at(text, i)) {
            out.append(text, i, n);
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Column widths

double text_width(std::string_view text) {
    std::uint32_t total = 0;
    std::uint32_t others = 0;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F) total += ascii_advance[c - 0x20];
        else if (c >= 0xC0) ++others;  // lead byte of one character
    }
    return (total + others * other_advance) / digit_advance;
}

// The text itself when every byte of it can go into a cell as it is, else a
// copy in scratch where each byte that cannot is written "\xNN". A file name
// in another encoding stays recognisable (and tells which bytes it holds),
// where a replacement character would hide them all alike. When width is
// given it receives the width of what is shown: one pass over the text does
// both, as every text cell of a workbook goes through here.
std::string_view displayable(std::string_view text, std::string& scratch, double* width) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    // Most texts are plain throughout: one branch-free pass tells so.
    {
        std::uint32_t sum = 0, seen = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const std::uint16_t advance = byte_advance[bytes[k]];
            sum += advance;
            seen |= advance;
        }
        if (!(seen & not_plain)) {
            if (width) *width = sum / digit_advance;
            return text;
        }
    }
    std::uint32_t total = 0, others = 0;
    std::size_t i = 0;
    while (i < n) {
        const std::uint16_t advance = byte_advance[bytes[i]];
        if (advance != not_plain) {
            total += advance;
            ++i;
            continue;
        }
        if (bytes[i] < 0x80) break;  // a control character XML forbids
        std::size_t length = displayable_at(text, i);
        if (length == 0) break;
        ++others;
        i += length;
    }
    if (i == n) {
        if (width) *width = (total + others * other_advance) / digit_advance;
        return text;
    }
    static const char hex[] = "0123456789ABCDEF";
    scratch.assign(text.substr(0, i));
    while (i < n) {
        std::size_t length = displayable_at(text, i);
        if (length > 0) {
            scratch.append(text.substr(i, length));
            i += length;
        } else {
            const unsigned char c = bytes[i++];
            const char escape[] = {'\\', 'x', hex[c >> 4], hex[c & 0xF]};
            scratch.append(escape, 4);
        }
    }
    if (width) *width = text_width(scratch);
    return scratch;
}

// Width of the narrowest wrap of a heading into at most three lines, broken
// at blanks only (never inside a word), and the number of lines it takes.
std::pair<double, int> wrapped_width(std::string_view text) {
    std::vector<double> words;
    for (std::size_t from = 0; from <= text.size();) {
        std::size_t at = text.find(' ', from);
        if (at == std::string_view::npos) at = text.size();
        if (at > from) words.push_back(text_width(text.substr(from, at - from)));
        from = at + 1;
    }
    const double space = ascii_advance[0] / digit_advance;
    const std::size_t n = words.size();
    if (n <= 1 || n > 64) return {text_width(text), 1};
    std::vector<double> prefix(n + 1, 0);  // prefix[k]: words [0, k) on one line, blanks included
    for (std::size_t k = 0; k < n; ++k) prefix[k + 1] = prefix[k] + words[k] + (k ? space : 0);
    auto line = [&](std::size_t a, std::size_t b) {  // words [a, b)
        return prefix[b] - prefix[a] - (a ? space : 0);
    };
    double best = line(0, n);
    int lines = 1;
    for (std::size_t i = 1; i < n; ++i) {
        double two = std::max(line(0, i), line(i, n));
        if (two < best) best = two, lines = 2;
    }
    if (max_heading_lines >= 3)
        for (std::size_t i = 1; i < n; ++i)
            for (std::size_t j = i + 1; j < n; ++j) {
                double three = std::max({line(0, i), line(i, j), line(j, n)});
                if (three < best) best = three, lines = 3;
            }
    return {best, lines};
}

// Characters a number takes in the "General" format: at most 11, in which
// the format rounds or turns to an exponent; so an amount always shows whole.
double number_width(double d) {
    double a = std::fabs(d);
    int sign = d < 0 ? 1 : 0;
    if (a >= 1e11) return 11;
    int digits = 1;
    for (double p = 10; a >= p; p *= 10) ++digits;
    double whole = std::floor(a);
    if (a == whole) return sign + digits;
    int decimals = 0;
    for (int k = 1; k <= 2 && decimals == 0; ++k) {
        double scaled = a * (k == 1 ? 10 : 100);
        if (std::fabs(scaled - std::round(scaled)) < 1e-9 * std::max(1.0, scaled)) decimals = k;
    }
    if (decimals == 0) decimals = std::max(1, 10 - digits);
    return std::min(11, sign + digits + 1 + decimals);
}

const double datetime_width = text_width("2023-04-01 10:15:00");
const double date_width = text_width("2023-04-01");
// "VERDADERO", the longest way a yes/no value is shown.
const double boolean_width = text_width("VERDADERO");

// ---------------------------------------------------------------------------
// Rows as sheet XML

// A table's rows become the sheet XML libxlsxwriter writes for the same cells
// (constant-memory mode: texts inline), byte for byte, so that a workbook is
// the same whichever way its rows went.

// Column letters of a zero-based column ("A", "AB").
std::string column_letters(std::size_t col) {
    std::string letters;
    for (std::size_t n = col + 1; n > 0; n = (n - 1) / 26) letters.insert(letters.begin(), char('A' + (n - 1) % 26));
    return letters;
}

namespace {

void append_integer(std::string& xml, long long value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    xml.append(digits, end);
}

void append_row_number(std::string& xml, int row) { append_integer(xml, row + 1LL); }

// libxlsxwriter prints numbers with "%.16G".
void append_number(std::string& xml, double value) {
    char digits[40];
    auto end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general, 16).ptr;
    for (char* p = digits; p != end; ++p)
        if (*p == 'e') *p = 'E';
    xml.append(digits, end);
}

bool xml_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// A text cell's element. Markup characters become entities and a carriage
// return "_x000D_" (every other control character was made visible before);
// a text that starts or ends with a blank keeps it.
void append_text_cell(std::string& xml, const std::string& ref, std::string_view text) {
    xml += "<c r=\"";
    xml += ref;
    xml += "\" t=\"inlineStr\"><is><t";
    const std::size_t mark = xml.size();
    xml += '>';
    const std::size_t start = xml.size();
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char* entity = nullptr;
        switch (text[i]) {
            case '&': entity = "&amp;"; break;
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            case '\r': entity = "_x000D_"; break;
            default: continue;
        }
        xml.append(text.data() + plain, i - plain);
        xml += entity;
        plain = i + 1;
    }
    xml.append(text.data() + plain, text.size() - plain);
    if (xml.size() > start && (xml_blank(xml[start]) || xml_blank(xml.back())))
        xml.insert(mark, " xml:space=\"preserve\"");
    xml += "</t></is></c>";
}

}  // namespace

// Appends the rows of stored rows [from, to) as sheet XML, the first one at
// row; returns the row after the last.
int append_rows(const TableCells& table, std::size_t from, std::size_t to, int row, int first_col,
                const std::vector<std::string>& letters, const DateStyles& styles, std::string& xml,
                RowsOutline& outline) {
    std::string ref, escaped, scratch;
    const std::size_t cols = table.columns;
    outline.widths.resize(cols, 0.f);
    auto widen = [&](std::size_t c, double width) {
        if (width > outline.widths[c]) outline.widths[c] = static_cast<float>(width);
    };
    for (std::size_t r = from; r < to; ++r) {
        const std::size_t n = table.count ? table.count(r) : 1;
        for (std::size_t e = 0; e < n; ++e, ++row) {
            const std::size_t row_start = xml.size();
            xml += "<row r=\"";
            append_row_number(xml, row);
            xml += "\">";
            const std::size_t cells_start = xml.size();
            for (std::size_t c = 0; c < cols; ++c) {
                const Cell& cell = table.cell(r, e, c);
                if (cell.is_null()) continue;
                ref.assign(letters[c]);
                append_row_number(ref, row);
                const std::size_t cell_start = xml.size();
                switch (cell.kind()) {
                    case Cell::Kind::text: {
                        const bool measure = outline.widths[c] < text_width_cap;
                        double width = 0;
                        std::string_view text = displayable(cell.text(), escaped, measure ? &width : nullptr);
                        if (measure) widen(c, width);
                        text = fit_string(text, scratch);
                        if (!text.empty()) append_text_cell(xml, ref, text);
                        break;
                    }
                    case Cell::Kind::number:
                    case Cell::Kind::integer: {
                        const double d = cell.is_number() ? cell.number() : static_cast<double>(cell.integer());
                        if (std::isnan(d)) break;  // a missing number
                        if (std::isinf(d)) {       // the format has no infinities
                            append_text_cell(xml, ref, d > 0 ? "inf" : "-inf");
                            widen(c, 4);
                            break;
                        }
                        xml += "<c r=\"";
                        xml += ref;
                        xml += "\"><v>";
                        append_number(xml, d);
                        xml += "</v></c>";
                        widen(c, number_width(d));
                        break;
                    }
                    case Cell::Kind::boolean:
                        xml += "<c r=\"";
                        xml += ref;
                        xml += cell.boolean() ? "\" t=\"b\"><v>1</v></c>" : "\" t=\"b\"><v>0</v></c>";
                        widen(c, boolean_width);
                        break;
                    case Cell::Kind::datetime:
                    case Cell::Kind::date: {
                        const bool with_time = cell.is_datetime();
                        DateTime t;
                        if (with_time) {
                            t = cell.datetime();
                        } else {
                            const Date d = cell.date();
                            t = {d.year, d.month, d.day};
                        }
                        widen(c, with_time ? datetime_width : date_width);
                        if (!in_workbook_calendar(t)) {  // keep it readable
                            const std::string text = datetime_text(t);
                            append_text_cell(xml, ref, with_time ? std::string_view(text) : std::string_view(text).substr(0, 10));
                            break;
                        }
                        lxw_datetime dt = {t.year, t.month, t.day, t.hour, t.minute, static_cast<double>(t.second)};
                        xml += "<c r=\"";
                        xml += ref;
                        xml += "\" s=\"";
                        append_integer(xml, with_time ? styles.datetime() : styles.date());
                        xml += "\"><v>";
                        append_number(xml, lxw_datetime_to_excel_datetime(&dt));
                        xml += "</v></c>";
                        break;
                    }
                    default:
                        throw std::runtime_error("Una celda con lista no puede escribirse en la hoja (fila " +
                                                 std::to_string(row) + ", columna " +
                                                 std::to_string(first_col + c) + "): " + cell.debug_string());
                }
                if (xml.size() > cell_start) {
                    outline.min_col = std::min(outline.min_col, c);
                    outline.max_col = std::max(outline.max_col, c);
                }
            }
            if (xml.size() == cells_start) {
                xml.resize(row_start);  // no cell: no row, as the library does
                continue;
            }
            xml += "</row>";
            outline.first_row = std::min(outline.first_row, row);
            outline.last_row = row;
        }
    }
    return row;
}

}  // namespace dovrel::xlsx
