// reports/workbook.cpp
//
// WorkbookWriter over libxlsxwriter, the sheet style shared by every
// workbook, the all-or-nothing column conversions and the standard workbook.
#include "reports/workbook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <QString>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/log_line.h"
#include "reports/xlsx_package.h"

namespace dovrel {

namespace {

// Limits of the workbook format.
constexpr std::size_t max_rows = 1048576;
constexpr std::size_t max_cols = 16384;
constexpr std::size_t max_string_bytes = 32767;  // characters, in fact; see fit_string
constexpr int max_sheet_name_chars = 31;
constexpr std::size_t row_buffer_bytes = 1 << 20;

QString lower_key(const std::string& name) { return QString::fromStdString(name).toLower(); }

lxw_color_t parse_color(const std::string& text) {
    std::string hex = text;
    if (!hex.empty() && hex[0] == '#') hex.erase(0, 1);
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
    if (hex.size() != 6 || ec != std::errc() || ptr != hex.data() + hex.size())
        throw std::invalid_argument("bad colour: " + text);
    return value;
}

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

std::string two(int v) {
    std::string s = std::to_string(v);
    return s.size() < 2 ? "0" + s : s;
}

std::string datetime_text(const DateTime& t) {
    std::string y = std::to_string(t.year);
    while (y.size() < 4) y.insert(0, "0");
    return y + "-" + two(t.month) + "-" + two(t.day) + " " + two(t.hour) + ":" + two(t.minute) +
           ":" + two(t.second);
}

// ---------------------------------------------------------------------------
// Texts on their way to a cell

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

// Texts wider than this (paths, descriptions) are cut at the column edge.
constexpr double text_width_cap = 60;
// Room beyond the measured text, for font differences between programs.
constexpr double width_margin = 1;
// The filter's drop-down button covers the right end of a heading.
constexpr double filter_button_width = 2.5;
// Heading lines: a wrapped heading takes at most this many.
constexpr int max_heading_lines = 3;
constexpr double line_height_points = 15;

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
std::string_view displayable(std::string_view text, std::string& scratch, double* width = nullptr) {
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

// Style indexes of the two date formats, made when first needed.
struct DateStyles {
    std::function<int()> datetime, date;
};

// What a block of rows gave besides its XML.
struct RowsOutline {
    std::vector<float> widths;  // widest value of each column of the table, before the cap
    int first_row = INT_MAX, last_row = -1;  // first and last rows holding a cell
    std::size_t min_col = SIZE_MAX, max_col = 0;  // of the table, among cells written
};

// Appends the rows of stored rows [from, to) as sheet XML, the first one at
// row; returns the row after the last.
int append_rows(const TableCells& table, std::size_t from, std::size_t to, int row, int first_col,
                const std::vector<std::string>& letters,
                const DateStyles& styles, std::string& xml, RowsOutline& outline) {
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
                const Cell::Value& v = cell.value();
                if (v.index() == 0) continue;
                ref.assign(letters[c]);
                append_row_number(ref, row);
                const std::size_t cell_start = xml.size();
                switch (v.index()) {
                    case 1: {
                        const bool measure = outline.widths[c] < text_width_cap;
                        double width = 0;
                        std::string_view text = displayable(std::get<std::string>(v), escaped, measure ? &width : nullptr);
                        if (measure) widen(c, width);
                        text = fit_string(text, scratch);
                        if (!text.empty()) append_text_cell(xml, ref, text);
                        break;
                    }
                    case 2:
                    case 3: {
                        const double d = v.index() == 2 ? std::get<double>(v) : static_cast<double>(std::get<std::int64_t>(v));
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
                    case 4:
                        xml += "<c r=\"";
                        xml += ref;
                        xml += std::get<bool>(v) ? "\" t=\"b\"><v>1</v></c>" : "\" t=\"b\"><v>0</v></c>";
                        widen(c, boolean_width);
                        break;
                    case 5:
                    case 6: {
                        const bool with_time = v.index() == 5;
                        DateTime t;
                        if (with_time) {
                            t = std::get<DateTime>(v);
                        } else {
                            const Date& d = std::get<Date>(v);
                            t = {d.year, d.month, d.day};
                        }
                        widen(c, with_time ? datetime_width : date_width);
                        if (t.year < 1900 || t.year > 9999) {  // outside the workbook's calendar: keep it readable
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

// ---------------------------------------------------------------------------
// Failures in words

std::string parent_folder(const std::string& path) {
    std::string dir = std::filesystem::path(path).parent_path().string();
    return dir.empty() ? std::string(".") : dir;
}

// The reason a file could not be written, from the system's error number.
std::string reason_of(int error, const std::string& folder) {
    switch (error) {
        case ENOENT: return "la carpeta \"" + folder + "\" no existe";
        case ENOTDIR: return "la ruta \"" + folder + "\" no es una carpeta";
        case EACCES:
        case EPERM: return "no hay permiso para escribir en la carpeta \"" + folder + "\"";
        case EROFS: return "la carpeta \"" + folder + "\" es de solo lectura";
        case ENOSPC: return "el disco está lleno";
#ifdef EDQUOT
        case EDQUOT: return "se agotó el espacio en disco asignado al usuario";
#endif
        case EISDIR: return "ya existe una carpeta con ese nombre";
        case EBUSY:
        case ETXTBSY: return "el archivo está en uso por otro programa";
        case ENAMETOOLONG: return "el nombre del archivo es demasiado largo";
        case EIO: return "falló la lectura o escritura en el disco";
        case ENOMEM: return "no hay memoria suficiente";
        case EMFILE:
        case ENFILE: return "hay demasiados archivos abiertos";
        default: return "error del sistema número " + std::to_string(error);
    }
}

[[noreturn]] void fail_to_write(const std::string& path, const std::string& reason) {
    throw std::runtime_error("No se pudo escribir el libro de Excel \"" + path + "\": " + reason + ".");
}

// The reason a workbook could not be built, when the system gave none.
std::string reason_of(lxw_error err) {
    switch (err) {
        case LXW_ERROR_MEMORY_MALLOC_FAILED: return "no hay memoria suficiente";
        case LXW_ERROR_CREATING_TMPFILE:
        case LXW_ERROR_READING_TMPFILE: return "falló un archivo temporal en la carpeta temporal del sistema";
        case LXW_ERROR_ZIP_BAD_ZIP_FILE: return "el libro es demasiado grande (más de 4 GB)";
        default: return "falló la escritura del archivo comprimido (código " + std::to_string(int(err)) + ")";
    }
}

// ---------------------------------------------------------------------------
// Temporary files

// Temporary files of the workbooks being written, for a signal handler to
// delete: fixed slots, claimed and freed with atomics, never allocated.
struct PendingFile {
    std::atomic<int> state{0};  // 0 free, 1 being filled, 2 holds a path
    char path[4096] = {};
};
constexpr std::size_t pending_slots = 32;
PendingFile pending_files[pending_slots];
static_assert(std::atomic<int>::is_always_lock_free);

int remember_pending(const std::string& path) {
    if (path.size() >= sizeof(PendingFile::path)) return -1;
    for (std::size_t i = 0; i < pending_slots; ++i) {
        int expected = 0;
        if (pending_files[i].state.compare_exchange_strong(expected, 1)) {
            std::memcpy(pending_files[i].path, path.c_str(), path.size() + 1);
            pending_files[i].state.store(2);
            return static_cast<int>(i);
        }
    }
    return -1;  // too many at once: only the signal path goes without
}

void forget_pending(int slot) {
    if (slot >= 0) pending_files[slot].state.store(0);
}

// Creates a new empty file beside the target, named after it, and returns its
// path; the permissions are those a new file gets, or the target's when it
// exists. Throws the Spanish failure when the folder cannot take it.
std::string create_temporary_beside(const std::string& target) {
    namespace fs = std::filesystem;
    const fs::path target_path(target);
    std::string name = target_path.filename().string();
    if (name.size() > 200) name.resize(200);  // room for the suffix within a file name
    const fs::path folder = target_path.parent_path();
    thread_local std::mt19937_64 random{std::random_device{}()};
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    struct stat existing {};
    const bool replaces = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    for (int attempt = 0;; ++attempt) {
        std::string suffix = ".tmp";
        for (int k = 0; k < 6; ++k) suffix += letters[random() % (sizeof letters - 1)];
        std::string path = (folder / (name + suffix)).string();
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            if (replaces) (void)::fchmod(fd, existing.st_mode & 07777);
            ::close(fd);
            return path;
        }
        if (errno != EEXIST || attempt >= 100) fail_to_write(target, reason_of(errno, parent_folder(target)));
    }
}

// libxlsxwriter reports its own failures on standard error, in English, in
// addition to returning them; the program reports them itself in Spanish.
// Standard error is pointed elsewhere for the few calls that may fail so.
class QuietStandardError {
public:
    QuietStandardError() {
        std::lock_guard lock(mutex());
        if (count()++ > 0) return;
        std::fflush(stderr);
        saved() = ::dup(STDERR_FILENO);
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved() >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
        if (null >= 0) ::close(null);
    }
    ~QuietStandardError() {
        std::lock_guard lock(mutex());
        if (--count() > 0) return;
        std::fflush(stderr);
        if (saved() >= 0) {
            ::dup2(saved(), STDERR_FILENO);
            ::close(saved());
            saved() = -1;
        }
    }
    QuietStandardError(const QuietStandardError&) = delete;
    QuietStandardError& operator=(const QuietStandardError&) = delete;

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static int& count() {
        static int n = 0;
        return n;
    }
    static int& saved() {
        static int fd = -1;
        return fd;
    }
};

}  // namespace

// What a sheet needs besides its cells: the widths its columns ask for, and
// the height of the row being written.
struct SheetLayout {
    lxw_worksheet* worksheet = nullptr;
    std::vector<float> value_width;    // widest value of each column, before the cap
    std::vector<float> heading_width;  // widest heading of each column, never capped
    int row = -1;    // the row being written
    int lines = 1;   // lines of its tallest wrapped text
    int filter_row = -1, filter_first_col = 0, filter_last_col = -1;
    // Rows written as a table, compressed apart: the package gets them at close.
    bool has_table = false;
    std::vector<DeflatePiece> table_pieces;
    int table_first_row = -1, table_last_row = -1;
    std::size_t table_min_col = SIZE_MAX, table_max_col = 0;

    void widen(std::vector<float>& widths, lxw_col_t col, double width) {
        if (col >= widths.size()) [[unlikely]] widths.resize(col + 1, 0.f);
        if (width > widths[col]) widths[col] = static_cast<float>(width);
    }
    // A row is written out once a later one is started: its height first.
    void finish_row() {
        if (row >= 0 && lines > 1)
            worksheet_set_row(worksheet, static_cast<lxw_row_t>(row), lines * line_height_points, nullptr);
        lines = 1;
    }
    void apply_widths() {
        const std::size_t cols = std::max(value_width.size(), heading_width.size());
        for (std::size_t c = 0; c < cols; ++c) {
            double value = c < value_width.size() ? std::min<double>(value_width[c], text_width_cap) : 0;
            double heading = c < heading_width.size() ? heading_width[c] : 0;
            if (heading > 0 && static_cast<int>(c) >= filter_first_col && static_cast<int>(c) <= filter_last_col)
                heading += filter_button_width;
            double width = std::max(value, heading);
            if (width <= 0) continue;  // nothing written: the default width
            worksheet_set_column(worksheet, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c),
                                 width + width_margin, nullptr);
        }
    }
};

class WorkbookWriterImpl {
public:
    std::string path;       // the target, as given (for messages)
    std::string replaced;   // the file the workbook takes the place of
    std::string temporary;  // where the workbook is built
    int pending_slot = -1;
    lxw_workbook* workbook = nullptr;
    std::vector<SheetLayout> sheets;
    std::vector<lxw_format*> formats;
    std::vector<bool> format_wraps;
    std::set<QString> sheet_names;  // lower case
    lxw_format* datetime_format = nullptr;
    lxw_format* date_format = nullptr;
    std::string scratch;
    std::string escaped;
    // Freed with the writer, after the workbook has closed its files.
    std::vector<std::unique_ptr<char[]>> row_buffers;
    // The compressed rows of tables, in the system's temporary folder.
    std::FILE* table_rows = nullptr;
    std::uint64_t table_rows_size = 0;
    std::mutex style_mutex;  // date formats made from the table threads

    SheetLayout& sheet(int index) {
        if (index < 0 || static_cast<std::size_t>(index) >= sheets.size())
            throw std::out_of_range("no sheet " + std::to_string(index));
        return sheets[static_cast<std::size_t>(index)];
    }
    lxw_format* format(int index) const {
        if (index < 0) return nullptr;
        if (static_cast<std::size_t>(index) >= formats.size())
            throw std::out_of_range("no format " + std::to_string(index));
        return formats[static_cast<std::size_t>(index)];
    }
    void require_open() const {
        if (!workbook) throw std::logic_error("workbook already closed: " + path);
    }
    void check(lxw_error err, int row, int col) const {
        if (err != LXW_NO_ERROR)
            throw std::runtime_error("No se pudo escribir la celda (" + std::to_string(row) + ", " +
                                     std::to_string(col) + ") de " + path + ": " + lxw_strerror(err));
    }
    void close_table_rows() {
        if (table_rows) std::fclose(table_rows);
        table_rows = nullptr;
    }
    // Drops the unfinished file; the target stays as it was.
    void discard() {
        close_table_rows();
        if (workbook) {
            // The library frees an unclosed workbook without closing its
            // sheets' row files.
            for (SheetLayout& layout : sheets)
                if (FILE*& rows = layout.worksheet->optimize_tmpfile) {
                    std::fclose(rows);
                    rows = nullptr;
                }
            lxw_workbook_free(workbook);
            workbook = nullptr;
        }
        if (!temporary.empty()) {
            ::unlink(temporary.c_str());
            temporary.clear();
        }
        forget_pending(pending_slot);
        pending_slot = -1;
    }
};

WorkbookWriter::WorkbookWriter(const std::string& path) : impl_(std::make_unique<WorkbookWriterImpl>()) {
    impl_->path = path;
    check_workbook_target(path);
    // A link keeps pointing where it did: the file it leads to is the one replaced.
    impl_->replaced = path;
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec)) {
        auto real = std::filesystem::canonical(path, ec);
        if (!ec) impl_->replaced = real.string();
    }
    impl_->temporary = create_temporary_beside(impl_->replaced);
    impl_->pending_slot = remember_pending(impl_->temporary);
    // Rows go to a temporary file as soon as a later row is started, and texts
    // are written inline: a sheet of a million rows never sits in memory, and
    // there is no shared-string table to build. Every sheet is written row by
    // row in ascending order (a write to an earlier row fails).
    lxw_workbook_options options = {};
    options.constant_memory = LXW_TRUE;
    options.tmpdir = nullptr;
    options.use_zip64 = LXW_FALSE;
    {
        QuietStandardError quiet;
        impl_->workbook = workbook_new_opt(impl_->temporary.c_str(), &options);
    }
    if (!impl_->workbook) {
        impl_->discard();
        fail_to_write(path, "no hay memoria suficiente");
    }
}

// libxlsxwriter 1.1.4 closes a sheet's temporary row file only when it
// copies the rows into the package. The file of a sheet without rows, and
// every file of a workbook freed unclosed (a cancelled or failed export) or
// whose package could not be created, stays open: a descriptor and the rows
// on disk each, until tmpfile() fails and the library reads a null file at
// the next close. These helpers close what the library leaves open.
namespace {
std::vector<FILE*> row_files(const std::vector<SheetLayout>& sheets, bool only_empty) {
    std::vector<FILE*> files;
    for (const SheetLayout& layout : sheets) {
        lxw_worksheet* sheet = layout.worksheet;
        if (sheet->optimize_tmpfile && (!only_empty || sheet->dim_rowmin == LXW_ROW_MAX))
            files.push_back(sheet->optimize_tmpfile);
    }
    return files;
}
}  // namespace

WorkbookWriter::~WorkbookWriter() {
    // Not closed (a failure while writing, or given up): drop everything.
    if (impl_) impl_->discard();
}

void WorkbookWriter::set_author(const std::string& author) {
    impl_->require_open();
    const std::string text = valid_utf8(author);
    lxw_doc_properties properties = {};
    properties.author = const_cast<char*>(text.c_str());
    lxw_error err = workbook_set_properties(impl_->workbook, &properties);
    if (err != LXW_NO_ERROR) throw std::runtime_error(std::string("No se pudo fijar el autor: ") + lxw_strerror(err));
}

bool WorkbookWriter::has_sheet(const std::string& name) const {
    return impl_->sheet_names.count(lower_key(name)) > 0;
}

int WorkbookWriter::add_sheet(const std::string& given_name) {
    impl_->require_open();
    const std::string name = valid_utf8(given_name);
    lxw_error err = LXW_NO_ERROR;
    if (name.empty()) err = LXW_ERROR_NULL_PARAMETER_IGNORED;
    else if (has_sheet(name)) err = LXW_ERROR_SHEETNAME_ALREADY_USED;
    else if (QString::fromStdString(name).size() > max_sheet_name_chars) err = LXW_ERROR_SHEETNAME_LENGTH_EXCEEDED;
    else err = workbook_validate_sheet_name(impl_->workbook, name.c_str());
    if (err != LXW_NO_ERROR)
        throw std::runtime_error("Nombre de hoja no válido \"" + name + "\": " + lxw_strerror(err));
    lxw_worksheet* sheet = nullptr;
    {
        QuietStandardError quiet;  // a temporary file that cannot be made is told below
        sheet = workbook_add_worksheet(impl_->workbook, name.c_str());
    }
    if (!sheet) fail_to_write(impl_->path, "no se pudo crear un archivo temporal en la carpeta temporal del sistema");
    // The sheet's rows go to its temporary file through the C library's
    // buffer, 4 KiB by default: one system call every few rows. A larger one
    // is set before the first row is written, and lives as long as the file.
    if (sheet->optimize_tmpfile) {
        auto& buffer = impl_->row_buffers.emplace_back(std::make_unique_for_overwrite<char[]>(row_buffer_bytes));
        setvbuf(sheet->optimize_tmpfile, buffer.get(), _IOFBF, row_buffer_bytes);
    }
    SheetLayout layout;
    layout.worksheet = sheet;
    impl_->sheets.push_back(std::move(layout));
    impl_->sheet_names.insert(lower_key(name));
    return static_cast<int>(impl_->sheets.size() - 1);
}

int WorkbookWriter::add_format(const CellFormat& spec) {
    impl_->require_open();
    lxw_format* f = workbook_add_format(impl_->workbook);
    if (!f) throw std::runtime_error("No se pudo crear un formato de celda");
    if (spec.text_wrap) format_set_text_wrap(f);
    if (spec.border) format_set_border(f, static_cast<uint8_t>(spec.border));
    if (spec.valign_center) format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
    if (spec.align_center) format_set_align(f, LXW_ALIGN_CENTER);
    if (!spec.font_color.empty()) format_set_font_color(f, parse_color(spec.font_color));
    if (!spec.fill_color.empty()) {
        format_set_pattern(f, LXW_PATTERN_SOLID);
        format_set_bg_color(f, parse_color(spec.fill_color));
    }
    impl_->formats.push_back(f);
    impl_->format_wraps.push_back(spec.text_wrap);
    return static_cast<int>(impl_->formats.size() - 1);
}

void WorkbookWriter::write(int sheet_index, int row, int col, const Cell& value, int format_index) {
    WorkbookWriterImpl& im = *impl_;
    im.require_open();
    // A workbook needs a sheet: the library would add its default one behind
    // our back, with a row file nobody closes.
    if (im.sheets.empty()) add_sheet("Sheet1");
    SheetLayout& layout = im.sheet(sheet_index);
    if (layout.has_table) throw std::logic_error("a sheet takes no cell after its table");
    lxw_worksheet* sheet = layout.worksheet;
    lxw_format* format = im.format(format_index);
    const auto r = static_cast<lxw_row_t>(row);
    const auto c = static_cast<lxw_col_t>(col);
    if (row > layout.row) {
        layout.finish_row();
        layout.row = row;
    }
    // The library numbers formats as it stores the rows that use them, which
    // for a row before a table is only at close: numbered now, they take the
    // place they would have had before the table's own.
    if (format) lxw_format_get_xf_index(format);
    lxw_error err = LXW_NO_ERROR;
    const Cell::Value& v = value.value();
    switch (v.index()) {
        case 0:  // null: nothing, or a formatted blank
            if (format) err = worksheet_write_blank(sheet, r, c, format);
            break;
        case 1: {
            // A value's width counts until its column reaches the cap.
            const bool measure = !format && (c >= layout.value_width.size() || layout.value_width[c] < text_width_cap);
            double width = 0;
            std::string_view text = displayable(std::get<std::string>(v), im.escaped, measure ? &width : nullptr);
            err = worksheet_write_string(sheet, r, c, fit_string(text, im.scratch), format);
            if (err != LXW_NO_ERROR) break;
            if (measure) {
                layout.widen(layout.value_width, c, width);
            } else if (format) {  // a heading
                if (im.format_wraps[static_cast<std::size_t>(format_index)]) {
                    auto [heading_width, lines] = wrapped_width(text);
                    layout.widen(layout.heading_width, c, heading_width);
                    layout.lines = std::max(layout.lines, lines);
                } else {
                    layout.widen(layout.heading_width, c, text_width(text));
                }
            }
            break;
        }
        case 2: {
            double d = std::get<double>(v);
            if (std::isnan(d)) {  // a missing number
                if (format) err = worksheet_write_blank(sheet, r, c, format);
            } else if (std::isinf(d)) {  // the format has no infinities
                err = worksheet_write_string(sheet, r, c, d > 0 ? "inf" : "-inf", format);
                layout.widen(layout.value_width, c, 4);
            } else {
                err = worksheet_write_number(sheet, r, c, d, format);
                layout.widen(layout.value_width, c, number_width(d));
            }
            break;
        }
        case 3: {
            const auto n = static_cast<double>(std::get<std::int64_t>(v));
            err = worksheet_write_number(sheet, r, c, n, format);
            layout.widen(layout.value_width, c, number_width(n));
            break;
        }
        case 4:
            err = worksheet_write_boolean(sheet, r, c, std::get<bool>(v) ? 1 : 0, format);
            layout.widen(layout.value_width, c, boolean_width);
            break;
        case 5: {
            const DateTime& t = std::get<DateTime>(v);
            layout.widen(layout.value_width, c, datetime_width);
            if (t.year < 1900 || t.year > 9999) {  // outside the workbook's calendar: keep it readable
                err = worksheet_write_string(sheet, r, c, datetime_text(t).c_str(), format);
                break;
            }
            if (!format) {
                if (!im.datetime_format) {
                    im.datetime_format = workbook_add_format(im.workbook);
                    format_set_num_format(im.datetime_format, "yyyy-mm-dd hh:mm:ss");
                }
                format = im.datetime_format;
            }
            lxw_datetime dt = {t.year, t.month, t.day, t.hour, t.minute, static_cast<double>(t.second)};
            err = worksheet_write_datetime(sheet, r, c, &dt, format);
            break;
        }
        case 6: {
            const Date& d = std::get<Date>(v);
            layout.widen(layout.value_width, c, date_width);
            if (d.year < 1900 || d.year > 9999) {
                err = worksheet_write_string(sheet, r, c, datetime_text({d.year, d.month, d.day}).substr(0, 10).c_str(), format);
                break;
            }
            if (!format) {
                if (!im.date_format) {
                    im.date_format = workbook_add_format(im.workbook);
                    format_set_num_format(im.date_format, "yyyy-mm-dd");
                }
                format = im.date_format;
            }
            lxw_datetime dt = {d.year, d.month, d.day, 0, 0, 0.0};
            err = worksheet_write_datetime(sheet, r, c, &dt, format);
            break;
        }
        default:
            throw std::runtime_error("Una celda con lista no puede escribirse en la hoja (fila " +
                                     std::to_string(row) + ", columna " + std::to_string(col) +
                                     "): " + value.debug_string());
    }
    im.check(err, row, col);
}

namespace {

// Sheet rows per block: enough for the threads to share a table, few enough
// that the blocks waiting to be stored stay small (a block's XML is a few MiB).
constexpr std::size_t table_block_cells = 1 << 16;

// One block of a table: stored rows [from, to), the first at row.
struct TableBlock {
    std::size_t from = 0, to = 0;
    int row = 0;
    // Filled by the thread that writes it.
    std::string deflated;
    DeflatePiece piece;
    RowsOutline outline;
    bool done = false;
};

std::size_t table_threads() {
    const unsigned processors = std::thread::hardware_concurrency();
    return std::clamp<std::size_t>(processors, 1, 8);
}

// The style index of a date format, made on first use as write() makes it.
int date_style(lxw_workbook* workbook, lxw_format*& format, const char* number_format, std::mutex& mutex,
               std::atomic<int>& cached) {
    int index = cached.load(std::memory_order_acquire);
    if (index >= 0) return index;
    std::lock_guard lock(mutex);
    if (!format) {
        format = workbook_add_format(workbook);
        if (!format) throw std::bad_alloc();
        format_set_num_format(format, number_format);
    }
    index = lxw_format_get_xf_index(format);
    cached.store(index, std::memory_order_release);
    return index;
}

}  // namespace

int WorkbookWriter::write_table(int sheet_index, int first_row, int first_col, const TableCells& table) {
    WorkbookWriterImpl& im = *impl_;
    im.require_open();
    SheetLayout& layout = im.sheet(sheet_index);
    if (first_row <= layout.row || layout.has_table)
        throw std::logic_error("a table goes below every row written to its sheet");
    layout.finish_row();
    layout.row = first_row;

    // Blocks of whole stored rows: the rows of one stored row stay together.
    std::vector<TableBlock> blocks;
    int end_row = first_row;  // the row after the table
    {
        const std::size_t cells_per_row = std::max<std::size_t>(table.columns, 1);
        std::size_t from = 0, rows = 0;
        int row = first_row;
        for (std::size_t r = 0; r < table.stored_rows; ++r) {
            rows += table.count ? table.count(r) : 1;
            if (rows * cells_per_row >= table_block_cells || r + 1 == table.stored_rows) {
                TableBlock& block = blocks.emplace_back();
                block.from = from;
                block.to = r + 1;
                block.row = row;
                row += static_cast<int>(rows);
                from = r + 1;
                rows = 0;
            }
        }
        end_row = row;
    }
    layout.has_table = true;
    if (blocks.empty() || table.columns == 0) return first_row - 1;
    if (!im.table_rows) {
        errno = 0;
        im.table_rows = std::tmpfile();
        if (!im.table_rows)
            fail_to_write(im.path, errno == ENOSPC ? "el disco de la carpeta temporal del sistema está lleno"
                                                   : "no se pudo crear un archivo temporal en la carpeta temporal del sistema");
    }

    std::vector<std::string> letters(table.columns);
    for (std::size_t c = 0; c < table.columns; ++c) letters[c] = column_letters(static_cast<std::size_t>(first_col) + c);
    std::atomic<int> datetime_index{-1}, date_index{-1};
    DateStyles styles;
    styles.datetime = [&] {
        return date_style(im.workbook, im.datetime_format, "yyyy-mm-dd hh:mm:ss", im.style_mutex, datetime_index);
    };
    styles.date = [&] { return date_style(im.workbook, im.date_format, "yyyy-mm-dd", im.style_mutex, date_index); };

    // Each thread takes the next block; finished blocks are stored in order
    // by whichever thread finishes the one awaited.
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::size_t stored = 0;
    std::exception_ptr failure;
    int store_error = 0;
    RowsOutline merged;
    merged.widths.assign(table.columns, 0.f);
    auto work = [&] {
        std::string xml;
        while (!stop.load()) {
            const std::size_t i = next.fetch_add(1);
            if (i >= blocks.size()) return;
            TableBlock& block = blocks[i];
            try {
                xml.clear();
                append_rows(table, block.from, block.to, block.row, first_col, letters, styles, xml, block.outline);
                block.piece = deflate_piece(xml, block.deflated);
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!failure) failure = std::current_exception();
                stop = true;
                return;
            }
            std::lock_guard lock(mutex);
            block.done = true;
            while (stored < blocks.size() && blocks[stored].done && !stop) {
                TableBlock& b = blocks[stored];
                errno = 0;
                if (std::fwrite(b.deflated.data(), 1, b.deflated.size(), im.table_rows) != b.deflated.size()) {
                    store_error = errno ? errno : EIO;
                    stop = true;
                    return;
                }
                b.piece.offset = im.table_rows_size;
                im.table_rows_size += b.piece.size;
                layout.table_pieces.push_back(b.piece);
                std::string().swap(b.deflated);
                for (std::size_t c = 0; c < table.columns; ++c)
                    merged.widths[c] = std::max(merged.widths[c], b.outline.widths[c]);
                merged.first_row = std::min(merged.first_row, b.outline.first_row);
                merged.last_row = std::max(merged.last_row, b.outline.last_row);
                merged.min_col = std::min(merged.min_col, b.outline.min_col);
                merged.max_col = std::max(merged.max_col, b.outline.max_col);
                RowsOutline().widths.swap(b.outline.widths);
                ++stored;
            }
        }
    };
    {
        std::vector<std::thread> helpers;
        const std::size_t threads = std::min(table_threads(), blocks.size());
        try {
            for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
        } catch (...) {
            stop = true;
            for (auto& h : helpers) h.join();
            throw;
        }
        work();
        for (auto& h : helpers) h.join();
    }
    if (failure) std::rethrow_exception(failure);
    if (store_error)
        fail_to_write(im.path, store_error == ENOSPC ? std::string("el disco de la carpeta temporal del sistema está lleno")
                                                     : "falló un archivo temporal en la carpeta temporal del sistema (" +
                                                           reason_of(store_error, parent_folder(im.path)) + ")");
    for (std::size_t c = 0; c < table.columns; ++c)
        layout.widen(layout.value_width, static_cast<lxw_col_t>(first_col + static_cast<int>(c)),
                     std::min<double>(merged.widths[c], text_width_cap));
    if (merged.last_row >= 0) {
        layout.table_first_row = merged.first_row;
        layout.table_last_row = merged.last_row;
        layout.table_min_col = first_col + merged.min_col;
        layout.table_max_col = first_col + merged.max_col;
    }
    layout.row = std::max(layout.row, merged.last_row);
    return end_row - 1;
}

void WorkbookWriter::freeze_panes(int sheet, int row, int col) {
    impl_->require_open();
    worksheet_freeze_panes(impl_->sheet(sheet).worksheet, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col));
}

void WorkbookWriter::autofilter(int sheet, int first_row, int first_col, int last_row, int last_col) {
    impl_->require_open();
    SheetLayout& layout = impl_->sheet(sheet);
    lxw_error err = worksheet_autofilter(layout.worksheet, static_cast<lxw_row_t>(first_row),
                                         static_cast<lxw_col_t>(first_col), static_cast<lxw_row_t>(last_row),
                                         static_cast<lxw_col_t>(last_col));
    impl_->check(err, first_row, first_col);
    layout.filter_row = first_row;
    layout.filter_first_col = first_col;
    layout.filter_last_col = last_col;
}

namespace {

// The dimension of a sheet: every cell the library wrote and every cell of its table.
std::string sheet_dimension(const SheetLayout& layout) {
    const lxw_worksheet* sheet = layout.worksheet;
    auto row_min = static_cast<lxw_row_t>(layout.table_first_row);
    auto row_max = static_cast<lxw_row_t>(layout.table_last_row);
    auto col_min = static_cast<lxw_col_t>(layout.table_min_col);
    auto col_max = static_cast<lxw_col_t>(layout.table_max_col);
    if (sheet->dim_rowmin != LXW_ROW_MAX) {  // and the cells the library wrote
        row_min = std::min(row_min, sheet->dim_rowmin);
        row_max = std::max(row_max, sheet->dim_rowmax);
        col_min = std::min(col_min, sheet->dim_colmin);
        col_max = std::max(col_max, sheet->dim_colmax);
    }
    char first[LXW_MAX_CELL_NAME_LENGTH], last[LXW_MAX_CELL_NAME_LENGTH];
    lxw_rowcol_to_cell(first, row_min, col_min);
    if (row_min == row_max && col_min == col_max) return first;
    lxw_rowcol_to_cell(last, row_max, col_max);
    return std::string(first) + ":" + last;
}

// Where each table's rows go in the package. Taken before the library
// closes the workbook, which frees its sheets.
std::vector<SheetRows> table_rows(const WorkbookWriterImpl& im) {
    std::vector<SheetRows> rows;
    for (std::size_t i = 0; i < im.sheets.size(); ++i) {
        const SheetLayout& layout = im.sheets[i];
        if (layout.table_last_row < 0) continue;  // a table without a cell leaves the sheet as it is
        SheetRows& sheet = rows.emplace_back();
        sheet.member = "xl/worksheets/sheet" + std::to_string(i + 1) + ".xml";
        sheet.dimension = sheet_dimension(layout);
        sheet.file = im.table_rows;
        sheet.pieces = layout.table_pieces;
    }
    return rows;
}

// Puts the tables' rows into the package the library wrote, as a new file
// that takes its place.
void join_tables(WorkbookWriterImpl& im, const std::vector<SheetRows>& rows, const std::string& folder) {
    if (rows.empty()) {
        im.close_table_rows();
        return;
    }
    if (std::fflush(im.table_rows) != 0 || std::ferror(im.table_rows)) {
        const int error = errno;
        im.discard();
        fail_to_write(im.path, error == ENOSPC ? std::string("el disco de la carpeta temporal del sistema está lleno")
                                               : "falló un archivo temporal en la carpeta temporal del sistema (" +
                                                     reason_of(error, folder) + ")");
    }
    const std::string joined = create_temporary_beside(im.replaced);
    const int slot = remember_pending(joined);
    try {
        join_sheet_rows(im.temporary, joined, rows);
    } catch (const std::system_error& e) {
        ::unlink(joined.c_str());
        forget_pending(slot);
        im.discard();
        fail_to_write(im.path, reason_of(e.code().value(), folder));
    } catch (const std::exception& e) {
        ::unlink(joined.c_str());
        forget_pending(slot);
        im.discard();
        fail_to_write(im.path, e.what());
    }
    im.close_table_rows();
    ::unlink(im.temporary.c_str());
    forget_pending(im.pending_slot);
    im.temporary = joined;
    im.pending_slot = slot;
}

}  // namespace

bool WorkbookWriter::close(const std::function<bool()>& abandon) {
    WorkbookWriterImpl& im = *impl_;
    im.require_open();
    // A workbook needs a sheet: the library would add its default one behind
    // our back, with a row file nobody closes.
    if (im.sheets.empty()) add_sheet("Sheet1");
    const std::string folder = parent_folder(im.replaced);
    for (SheetLayout& layout : im.sheets) {
        layout.finish_row();
        layout.apply_widths();
        // The rows went to the sheet's temporary file unchecked: a full disk
        // there would otherwise give a workbook with rows missing.
        if (FILE* rows = layout.worksheet->optimize_tmpfile) {
            errno = 0;
            if (std::fflush(rows) != 0 || std::ferror(rows)) {
                int error = errno;
                im.discard();
                fail_to_write(im.path, (error == ENOSPC ? std::string("el disco de la carpeta temporal del sistema está lleno")
                                                        : "falló un archivo temporal en la carpeta temporal del sistema (" +
                                                              reason_of(error, folder) + ")"));
            }
        }
    }
    const std::vector<SheetRows> tables = table_rows(im);
    lxw_workbook* workbook = im.workbook;
    im.workbook = nullptr;  // workbook_close frees it, whatever the outcome
    const std::vector<FILE*> every_file = row_files(im.sheets, false);
    const std::vector<FILE*> empty_files = row_files(im.sheets, true);
    lxw_error err;
    int error;
    {
        QuietStandardError quiet;
        errno = 0;
        err = workbook_close(workbook);
        error = errno;
    }
    // The package is created before any sheet is copied: when that fails, no
    // row file was closed; otherwise only those of sheets without rows.
    for (FILE* f : err == LXW_ERROR_CREATING_XLSX_FILE ? every_file : empty_files) std::fclose(f);
    if (err != LXW_NO_ERROR) {
        im.discard();
        if (err == LXW_ERROR_CREATING_TMPFILE || err == LXW_ERROR_READING_TMPFILE)
            fail_to_write(im.path, error == ENOSPC ? "el disco de la carpeta temporal del sistema está lleno"
                                                   : reason_of(err));
        fail_to_write(im.path, error != 0 ? reason_of(error, folder) : reason_of(err));
    }
    join_tables(im, tables, folder);
    if (abandon && abandon()) {
        im.discard();
        return false;
    }
    std::error_code ec;
    std::filesystem::rename(im.temporary, im.replaced, ec);
    if (ec) {
        im.discard();
        // The folder took the new file, so it is the old one that stays.
        const int error = ec.value();
        fail_to_write(im.path, error == EACCES || error == EPERM || error == EBUSY
                                   ? "el archivo existente está abierto en otro programa o no se puede reemplazar"
                                   : reason_of(error, folder));
    }
    im.temporary.clear();
    forget_pending(im.pending_slot);
    im.pending_slot = -1;
    return true;
}

void check_workbook_target(const std::string& path) {
    if (path.empty()) throw std::runtime_error("No se indicó el archivo del libro de Excel.");
    const std::string folder = parent_folder(path);
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) fail_to_write(path, reason_of(errno, folder));
    if (!S_ISDIR(info.st_mode)) fail_to_write(path, reason_of(ENOTDIR, folder));
    if (::stat(path.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) fail_to_write(path, reason_of(EISDIR, folder));
        // The new file would take the old one's place even so; a file the
        // user marked read-only is not replaced behind their back.
        if (::access(path.c_str(), W_OK) != 0 && errno == EACCES)
            fail_to_write(path, "el archivo existente es de solo lectura");
    }
    // Whether a file can be made there is known only by making one (the
    // permission bits do not tell it for a read-only disk, a network folder
    // or the administrator).
    const std::string probe = create_temporary_beside(path);
    ::unlink(probe.c_str());
}

void remove_unfinished_workbooks() noexcept {
    for (PendingFile& file : pending_files)
        if (file.state.load() == 2) ::unlink(file.path);
}

std::string sheet_name_for_key(const std::string& key) {
    QString text = QString::fromStdString(key);
    if (text.isEmpty()) return {};
    // The first character may be a surrogate pair.
    qsizetype first = text.at(0).isHighSurrogate() && text.size() > 1 ? 2 : 1;
    return (text.left(first).toUpper() + text.mid(first).toLower()).toStdString();
}

namespace {

// A second table under a name already used gets " (2)", " (3)", ... with the
// name cut so that the whole stays within 31 characters.
std::string unique_sheet_name(const std::string& name, const WorkbookWriter& writer) {
    if (!writer.has_sheet(name)) return name;
    QString base = QString::fromStdString(name);
    for (int n = 2;; ++n) {
        QString suffix = QStringLiteral(" (%1)").arg(n);
        QString candidate = base.left(max_sheet_name_chars - suffix.size()) + suffix;
        std::string text = candidate.toStdString();
        if (!writer.has_sheet(text)) return text;
    }
}

}  // namespace

namespace {

// count(r): sheet rows of stored row r; cell_at(r, e, c): the cell of its e-th sheet row.
template <class Count, class CellAt>
void write_styled(const std::string& key, const ReportTable& table, std::size_t rows, Count count,
                  CellAt cell_at, WorkbookWriter& writer) {
    if (table.empty()) {
        log_line("Reporte " + key + " sin datos.");
        return;
    }
    // Row 1 and column A stay empty, the header takes row 2.
    if (rows + 2 > max_rows || table.column_count() + 1 > max_cols)
        throw std::runtime_error("La tabla " + key + " no cabe en una hoja de Excel (" +
                                 std::to_string(rows) + " filas, " +
                                 std::to_string(table.column_count()) + " columnas; el máximo es " +
                                 std::to_string(max_rows - 2) + " filas y " +
                                 std::to_string(max_cols - 1) + " columnas).");

    CellFormat header;
    header.text_wrap = key != "nómina";
    header.border = 1;
    header.valign_center = true;
    header.align_center = true;
    header.font_color = "#FFFFFF";
    header.fill_color = "#0068B8";
    const int format = writer.add_format(header);
    const int sheet = writer.add_sheet(unique_sheet_name(sheet_name_for_key(key), writer));

    const std::size_t cols = table.column_count();
    for (std::size_t c = 0; c < cols; ++c)
        writer.write(sheet, 1, static_cast<int>(c + 1), Cell(table.column_names()[c]), format);
    TableCells cells;
    cells.stored_rows = table.row_count();
    cells.columns = cols;
    cells.count = count;
    cells.cell = cell_at;
    const int row = 2 + static_cast<int>(rows);
    writer.write_table(sheet, 2, 1, cells);
    writer.freeze_panes(sheet, 2, 0);
    // A filter on the whole table, so a sheet can be cut down by RFC, type or
    // month at once.
    writer.autofilter(sheet, 1, 1, row - 1, static_cast<int>(cols));
}

}  // namespace

void style_sheet(const std::string& key, const ReportTable& table, WorkbookWriter& writer) {
    write_styled(key, table, table.row_count(), [](std::size_t) { return std::size_t{1}; },
                 [&](std::size_t r, std::size_t, std::size_t c) -> const Cell& { return table.cell(r, c); },
                 writer);
}

void style_sheet(const std::string& key, const FoldedTable& folded, WorkbookWriter& writer) {
    write_styled(key, folded.table(), folded.sheet_rows(), [&](std::size_t r) { return folded.count(r); },
                 [&](std::size_t r, std::size_t e, std::size_t c) -> const Cell& { return folded.cell(r, e, c); },
                 writer);
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Decimal notation only: sign, digits with an optional point, optional exponent.
bool parse_decimal(std::string_view s, double& out) {
    std::size_t i = 0, n = s.size();
    auto digit = [&](std::size_t k) { return k < n && s[k] >= '0' && s[k] <= '9'; };
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (digit(i)) ++i, ++digits;
    if (i < n && s[i] == '.') {
        ++i;
        while (digit(i)) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digit(i)) return false;
        while (digit(i)) ++i;
    }
    if (i != n) return false;
    // from_chars takes no leading '+'.
    std::string_view body = s[0] == '+' ? s.substr(1) : s;
    auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), out);
    return ec == std::errc() && ptr == body.data() + body.size() && std::isfinite(out);
}

bool read_fixed(std::string_view s, std::size_t pos, std::size_t len, int& out) {
    out = 0;
    for (std::size_t k = pos; k < pos + len; ++k) {
        if (k >= s.size() || s[k] < '0' || s[k] > '9') return false;
        out = out * 10 + (s[k] - '0');
    }
    return true;
}

int days_in_month(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

// 1: date YYYY-MM-DD, 2: date-time YYYY-MM-DDTHH:MM:SS, 0: neither.
int parse_iso(std::string_view s, DateTime& out) {
    if (s.size() != 10 && s.size() != 19) return 0;
    if (s[4] != '-' || s[7] != '-') return 0;
    DateTime t;
    if (!read_fixed(s, 0, 4, t.year) || !read_fixed(s, 5, 2, t.month) || !read_fixed(s, 8, 2, t.day)) return 0;
    if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > days_in_month(t.year, t.month)) return 0;
    if (s.size() == 19) {
        if (s[10] != 'T' || s[13] != ':' || s[16] != ':') return 0;
        if (!read_fixed(s, 11, 2, t.hour) || !read_fixed(s, 14, 2, t.minute) || !read_fixed(s, 17, 2, t.second))
            return 0;
        if (t.hour > 23 || t.minute > 59 || t.second > 59) return 0;
    }
    out = t;
    return s.size() == 10 ? 1 : 2;
}

}  // namespace

bool convert_cells(const std::vector<Cell*>& cells, const std::string& kind) {
    // First whether every cell converts, then the conversion: a column is
    // converted whole or left as it is, and never copied on the way.
    if (kind == "numeric") {
        double value = 0;
        for (const Cell* cell : cells) {
            if (cell->is_null() || cell->is_number() || cell->is_integer()) continue;
            if (!cell->is_text()) return false;
            std::string_view text = trim(cell->text());
            if (!text.empty() && !parse_decimal(text, value)) return false;
        }
        for (Cell* cell : cells) {
            if (cell->is_integer()) {
                *cell = Cell(static_cast<double>(cell->integer()));
            } else if (cell->is_text()) {
                std::string_view text = trim(cell->text());
                if (text.empty()) *cell = Cell();
                else if (parse_decimal(text, value)) *cell = Cell(value);
            }
        }
        return true;
    }
    int form = 0;  // the one form every non-empty text of the column must share
    DateTime t;
    for (const Cell* cell : cells) {
        if (cell->is_null() || cell->is_datetime() || cell->is_date()) continue;
        if (!cell->is_text()) return false;
        std::string_view text = trim(cell->text());
        if (text.empty()) continue;
        const int f = parse_iso(text, t);
        if (f == 0 || (form != 0 && f != form)) return false;
        form = f;
    }
    for (Cell* cell : cells) {
        if (cell->is_date()) {
            const Date d = cell->date();
            *cell = Cell(DateTime{d.year, d.month, d.day});
        } else if (cell->is_text()) {
            std::string_view text = trim(cell->text());
            if (text.empty()) *cell = Cell();
            else if (parse_iso(text, t) != 0) *cell = Cell(t);
        }
    }
    return true;
}

std::vector<Cell> custom_conversion(const std::vector<Cell>& column, const std::string& kind) {
    std::vector<Cell> out = column;
    std::vector<Cell*> cells;
    cells.reserve(out.size());
    for (Cell& cell : out) cells.push_back(&cell);
    if (!convert_cells(cells, kind)) return column;
    return out;
}

namespace {

// Written tables are freed on a thread of their own, one at a time: freeing
// millions of cells takes a fair part of the time writing them did, and the
// next sheet need not wait for it. A large table is freed at once instead, so
// that it is gone before the next one is unpacked beside it.
class ReleaseBehind {
public:
    ReleaseBehind() = default;
    ReleaseBehind(const ReleaseBehind&) = delete;
    ReleaseBehind& operator=(const ReleaseBehind&) = delete;
    ~ReleaseBehind() { wait(); }
    void give(FoldedTable&& table) {
        wait();
        const std::size_t cells = table.sheet_rows() * table.table().column_count();
        if (cells > kMaxBehind) return;  // freed by the caller, as it leaves
        try {
            worker_ = std::thread([gone = std::move(table)]() mutable { FoldedTable released = std::move(gone); });
        } catch (const std::system_error&) {
            // No thread to be had: it is freed here.
        }
    }
    void wait() {
        if (worker_.joinable()) worker_.join();
    }

private:
    static constexpr std::size_t kMaxBehind = std::size_t(5) << 19;  // about 100 MiB as cells
    std::thread worker_;
};

void begin_standard(WorkbookWriter& writer, const ReportTable& exchange_df) {
    writer.set_author("Dovrel CFDI");
    style_sheet("tipo cambio", exchange_df, writer);
}

}  // namespace

void write_standard_workbook(const std::string& save_file, const ReportTables& tables,
                             const ReportTable& exchange_df) {
    WorkbookWriter writer(save_file);
    begin_standard(writer, exchange_df);
    for (const ReportSheet& sheet : report_sheets) style_sheet(sheet.key, tables.*sheet.table, writer);
    writer.close();
}

bool write_standard_workbook(const std::string& save_file, const ReportTable& exchange_df,
                             const std::function<FoldedTable(std::size_t)>& next_table,
                             const std::function<bool()>& abandon) {
    WorkbookWriter writer(save_file);
    begin_standard(writer, exchange_df);
    ReleaseBehind release;
    for (std::size_t i = 0; i < report_sheet_count; ++i) {
        FoldedTable table = next_table(i);
        style_sheet(report_sheets[i].key, table, writer);
        release.give(std::move(table));
    }
    release.wait();
    if (abandon && abandon()) return false;
    return writer.close(abandon);
}

}  // namespace dovrel
