// reports/text_files.cpp
//
// A text file is read twice, record by record: the first pass finds each
// column's type and the file's encoding, the second builds the cells. Neither
// holds a regular file's text, so a file of a million metadata rows costs only
// its final cells; what cannot be read twice is held once (TextSource).
#include "reports/text_files.h"

#include <QString>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>

#include "base/log_line.h"
#include "base/text.h"
#include "reports/workbook.h"

namespace dovrel {

namespace {

constexpr int kMaxSheetChars = 31;
// A workbook keeps 15 significant digits; a longer whole number (an account
// or folio number) would come back with its last digits changed.
constexpr std::size_t kMaxWholeDigits = 15;
// The most characters a workbook cell holds; the workbook writer cuts longer texts.
constexpr std::size_t kMaxCellChars = 32767;

std::size_t utf8_length(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

enum class NumberForm { none, whole, decimal };

// Decimal notation: sign, digits with an optional point, optional exponent.
// A number whose integer part starts with a zero followed by more digits is
// a code ("01000"), not a number.
NumberForm number_form(std::string_view s) {
    s = trim(s);
    std::size_t i = 0, n = s.size();
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    const std::size_t int_start = i;
    while (i < n && digit(s[i])) ++i;
    const std::size_t int_digits = i - int_start;
    if (int_digits > 1 && s[int_start] == '0') return NumberForm::none;
    std::size_t frac_digits = 0;
    bool point = false;
    if (i < n && s[i] == '.') {
        point = true;
        ++i;
        while (i < n && digit(s[i])) ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return NumberForm::none;
    bool exponent = false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        exponent = true;
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        if (i >= n || !digit(s[i])) return NumberForm::none;
        while (i < n && digit(s[i])) ++i;
    }
    if (i != n) return NumberForm::none;
    if (!point && !exponent) return int_digits <= kMaxWholeDigits ? NumberForm::whole : NumberForm::none;
    return NumberForm::decimal;
}

Cell whole_cell(std::string_view s) {
    s = trim(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::int64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return Cell(v);
}

Cell decimal_cell(std::string_view s) {
    s = trim(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || !std::isfinite(v)) return Cell(std::string(s));
    return Cell(v);
}

// Watches a column's fields one by one and tells the type they all share.
class ColumnKind {
public:
    void add(std::string_view field) {
        if (field.empty()) {
            empties_ = true;
            return;
        }
        if (!whole_ && !decimal_) return;
        switch (number_form(field)) {
            case NumberForm::whole: break;
            case NumberForm::decimal: whole_ = false; break;
            case NumberForm::none: whole_ = decimal_ = false; break;
        }
    }
    Cell convert(std::string_view field, const ColumnTyping& typing) const {
        if (field.empty()) return {};
        if (whole_) {
            if (empties_ && typing.whole_with_empties_as_double)
                return Cell(static_cast<double>(whole_cell(field).integer()));
            return whole_cell(field);
        }
        if (decimal_) return decimal_cell(field);
        return Cell(std::string(field));
    }

private:
    bool whole_ = true;
    bool decimal_ = true;
    bool empties_ = false;
};

constexpr char16_t kWindows1252[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

void append_utf8_full(std::string& out, unsigned cp) {
    if (cp < 0x10000) {
        append_utf8(out, cp);
        return;
    }
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
}

// UTF-16 (without its byte-order mark) to UTF-8; a unit that is no character
// (a lone surrogate, an odd last byte) becomes U+FFFD.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
    constexpr unsigned kReplacement = 0xFFFD;
    std::string out;
    out.reserve(bytes.size());
    auto unit = [&](std::size_t i) {
        const unsigned a = static_cast<unsigned char>(bytes[i]);
        const unsigned b = static_cast<unsigned char>(bytes[i + 1]);
        return big_endian ? (a << 8 | b) : (b << 8 | a);
    };
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        const unsigned u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
            const unsigned low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8_full(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? kReplacement : u);
    }
    if (i < bytes.size()) append_utf8(out, kReplacement);
    return out;
}

std::string file_name_of(const std::string& path) {
    auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name without its last extension; a leading dot starts a name, not an
// extension (".datos" keeps its name).
std::string stem_of(const std::string& name) {
    auto dot = name.find_last_of('.');
    if (dot == std::string::npos || dot == 0 || name.find_first_not_of('.') > dot) return name;
    return name.substr(0, dot);
}

bool ends_with_asc(const std::string& name) {
    if (name.size() < 4) return false;
    return QString::fromStdString(name.substr(name.size() - 4)).toLower() == QStringLiteral(".asc");
}

QString cut(const QString& text, int chars) {
    if (text.size() <= chars) return text;
    // Never split a surrogate pair.
    int n = chars;
    if (n > 0 && text.at(n - 1).isHighSurrogate()) --n;
    return text.left(n);
}

// Where the text of a file comes from. A regular file is read twice from
// disk, record by record, so that a large file is never held whole beside its
// cells. Anything else (a pipe, a FIFO, a process substitution) cannot be
// read twice, and a UTF-16 file must be decoded before its records can be
// told apart: those are read once into memory and both passes go over that.
class TextSource {
public:
    explicit TextSource(const std::string& path) : path_(path) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) throw std::runtime_error("no se pudo abrir el archivo");
        if (S_ISDIR(info.st_mode)) throw std::runtime_error("es una carpeta, no un archivo");
        regular_ = S_ISREG(info.st_mode);
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("no se pudo abrir el archivo");
        if (regular_) {
            char head[2] = {0, 0};
            in.read(head, 2);
            const bool le = in.gcount() == 2 && head[0] == '\xFF' && head[1] == '\xFE';
            const bool be = in.gcount() == 2 && head[0] == '\xFE' && head[1] == '\xFF';
            if (!le && !be) return;
            in.clear();
            in.seekg(0);
        }
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) throw std::runtime_error("no se pudo leer el archivo");
        if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') {
            buffer_ = utf16_to_utf8(std::string_view(bytes).substr(2), false);
            encoding_ = "UTF-16 LE";
        } else if (bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF') {
            buffer_ = utf16_to_utf8(std::string_view(bytes).substr(2), true);
            encoding_ = "UTF-16 BE";
        } else {
            buffer_ = std::move(bytes);
        }
        buffered_ = true;
    }
    //! A new reading from the start.
    std::unique_ptr<std::istream> open() const {
        if (buffered_) return std::make_unique<ViewStream>(buffer_);
        auto in = std::make_unique<std::ifstream>(path_, std::ios::binary);
        if (!*in) throw std::runtime_error("no se pudo abrir el archivo");
        return in;
    }
    //! "UTF-16 LE" or "UTF-16 BE" when decoded from UTF-16, empty otherwise.
    const std::string& encoding() const { return encoding_; }

private:
    // An input stream over bytes held elsewhere; the buffer is a base so
    // that it is built before the stream that reads it.
    struct ViewBuf : std::streambuf {
        explicit ViewBuf(std::string_view v) {
            char* p = const_cast<char*>(v.data());
            setg(p, p, p + v.size());
        }
    };
    class ViewStream : private ViewBuf, public std::istream {
    public:
        explicit ViewStream(std::string_view bytes) : ViewBuf(bytes), std::istream(this) {}
    };

    std::string path_;
    bool regular_ = false;
    bool buffered_ = false;
    std::string buffer_;
    std::string encoding_;
};

// The records of a file, one at a time. Records end at LF. In a file whose
// first line ends in CR LF, a lone LF inside a quoted field (one that starts
// with a double quote and has not met its closing quote) is part of the
// field, since SAT's metadata may carry one inside a quoted name; outside
// quotes it ends the record as in any other file, so a file whose line ends
// change half-way loses no row.
class RecordReader {
public:
    RecordReader(const TextSource& source, char separator) : in_(source.open()), separator_(separator) {}
    //! The next record, untrimmed (a closing CR kept); false at the end.
    //! line() is then the number of the file's line where it starts.
    bool next(std::string& record) {
        line_ = next_line_;
        if (!std::getline(*in_, record)) {
            if (in_->bad()) throw std::runtime_error("no se pudo leer el archivo");
            return false;
        }
        ++next_line_;
        if (first_) {
            first_ = false;
            if (record.rfind("\xEF\xBB\xBF", 0) == 0) record.erase(0, 3);  // UTF-8 byte-order mark
            crlf_ = !record.empty() && record.back() == '\r' && !in_->eof();
            return true;
        }
        if (!crlf_) return true;
        bool quoted = false;
        bool field_start = true;
        scan(record, quoted, field_start);
        while (quoted && (record.empty() || record.back() != '\r') && !in_->eof() &&
               std::getline(*in_, piece_)) {
            ++next_line_;
            record += '\n';
            scan(piece_, quoted, field_start);
            record += piece_;
        }
        return true;
    }
    std::size_t line() const { return line_; }

private:
    // Follows the quoting of a record's text, piece by piece: `quoted` while
    // inside a quoted field. A quote closes the field only when the separator
    // or the end of the piece follows it; a doubled quote stands for one.
    void scan(std::string_view text, bool& quoted, bool& field_start) const {
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (!quoted) {
                if (field_start && c == '"') quoted = true;
                field_start = c == separator_;
                continue;
            }
            if (c != '"') continue;
            if (i + 1 < text.size() && text[i + 1] == '"') {
                ++i;
                continue;
            }
            const bool closing = i + 1 == text.size() || text[i + 1] == separator_ ||
                                 (text[i + 1] == '\r' && i + 2 == text.size());
            if (closing) quoted = false;
        }
    }

    std::unique_ptr<std::istream> in_;
    char separator_;
    std::string piece_;
    bool first_ = true;
    bool crlf_ = false;
    std::size_t line_ = 0;
    std::size_t next_line_ = 1;
};

// The fields of a line: up to max of them (the rest is dropped).
void split_fields(std::string_view line, char separator, std::size_t max,
                  std::vector<std::string_view>& out) {
    out.clear();
    std::size_t start = 0;
    while (out.size() < max) {
        std::size_t at = line.find(separator, start);
        if (at == std::string_view::npos) {
            out.push_back(line.substr(start));
            break;
        }
        out.push_back(line.substr(start, at - start));
        start = at + 1;
    }
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& c_glosa() {
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"501.asc", "501 Datos Generales"},
        {"502.asc", "502 Transporte"},
        {"503.asc", "503 Guías"},
        {"504.asc", "504 Contenedores"},
        {"505.asc", "505 Facturas"},
        {"506.asc", "506 Fechas pedimento"},
        {"507.asc", "507 Casos pedimento"},
        {"508.asc", "508 Cuentas garantía pedimento"},
        {"509.asc", "509 Tasas pedimento"},
        {"510.asc", "510 Contribuciones pedimento"},
        {"511.asc", "511 Observaciones pedimento"},
        {"512.asc", "512 Descargos"},
        {"520.asc", "520 Destinatarios"},
        {"701.asc", "701 Rectificaciones"},
        {"702.asc", "702 Diferencias de contribuciones"},
        {"Sel.asc", "Selección automatizada"},
        {"551.asc", "551 Partidas"},
        {"552.asc", "552 Mercancías"},
        {"553.asc", "553 Permisos (RRNA)"},
        {"554.asc", "554 Casos partida"},
        {"555.asc", "555 Cuentas garantía partida"},
        {"556.asc", "556 Tasas contribuciones partida"},
        {"557.asc", "557 Contribuciones partida"},
        {"558.asc", "558 Observaciones partida"},
        {"nci.asc", "Incidencias"},
        {"men.asc", "Resumen"},
    };
    return table;
}

TextFileRule text_file_rule(const std::string& file_name) {
    TextFileRule rule;
    QString key;
    if (ends_with_asc(file_name)) {
        rule.separator = '|';
        // File names are compared by characters, not bytes.
        QString name = QString::fromStdString(file_name);
        std::string ending = name.right(7).toStdString();
        for (const auto& [k, v] : c_glosa())
            if (k == ending) key = QString::fromStdString(v);
        if (key.isNull()) key = QString::fromStdString(stem_of(file_name));
    } else {
        rule.separator = '~';
        key = QString::fromStdString(stem_of(file_name));
    }
    key = cut(key, kMaxSheetChars);
    // A file name may hold characters no sheet name can (Windows allows [ and
    // ]); the file keeps its sheet under a readable substitute.
    for (qsizetype i = 0; i < key.size(); ++i)
        if (QStringLiteral("[]:*?/\\").contains(key.at(i))) key[i] = QLatin1Char('_');
    if (!key.isEmpty() && key.front() == QLatin1Char('\'')) key.front() = QLatin1Char('_');
    if (!key.isEmpty() && key.back() == QLatin1Char('\'')) key.back() = QLatin1Char('_');
    if (key.trimmed().isEmpty()) key = QStringLiteral("Hoja");
    rule.sheet_key = key.toStdString();
    return rule;
}

std::string latin1_to_utf8(std::string_view bytes, bool windows1252) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    for (char ch : bytes) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x80) out += ch;
        else if (windows1252 && c < 0xA0) append_utf8(out, kWindows1252[c - 0x80]);
        else append_utf8(out, c);
    }
    return out;
}

bool is_utf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // Runs of ASCII, the bulk of any metadata file, eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned cp;
        if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F;
        else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F;
        else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07;
        else return false;
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        i += len;
    }
    return true;
}

std::vector<Cell> type_column(const std::vector<std::string_view>& fields, const ColumnTyping& typing) {
    ColumnKind kind;
    for (std::string_view f : fields) kind.add(f);
    std::vector<Cell> out;
    out.reserve(fields.size());
    for (std::string_view f : fields) out.push_back(kind.convert(f, typing));
    return out;
}

std::string empty_heading_name(std::size_t position) { return "Columna " + std::to_string(position); }

ReportTable read_text_file(const std::string& path, char separator) {
    const std::string name = file_name_of(path);
    const TextSource source(path);
    // Pass 1: headings, row count, each column's type and the encoding. Types
    // depend only on ASCII digits and signs, so they are found on the bytes
    // before the encoding is known.
    std::vector<std::string> raw_headings;
    std::vector<ColumnKind> kinds;
    std::vector<std::string_view> fields;
    std::string record;
    std::size_t rows = 0;
    bool utf8 = true;
    bool have_headings = false;
    {
        RecordReader reader(source, separator);
        while (reader.next(record)) {
            std::string_view line = trim(record);
            if (line.empty()) continue;
            if (utf8 && !is_utf8(line)) utf8 = false;
            if (!have_headings) {
                have_headings = true;
                split_fields(line, separator, std::string_view::npos, fields);
                // A separator closing the heading line adds no column, as on data lines.
                if (fields.size() > 1 && fields.back().empty() && line.back() == separator) fields.pop_back();
                raw_headings.assign(fields.begin(), fields.end());
                kinds.resize(raw_headings.size());
                continue;
            }
            split_fields(line, separator, std::string_view::npos, fields);
            // Separators closing a line add no column; a field beyond the
            // headings that holds anything would be lost, so the file is refused.
            for (std::size_t c = kinds.size(); c < fields.size(); ++c)
                if (!fields[c].empty())
                    throw std::runtime_error("la línea " + std::to_string(reader.line()) + " tiene " +
                                             std::to_string(fields.size()) + " campos y el encabezado " +
                                             std::to_string(kinds.size()));
            for (std::size_t c = 0; c < kinds.size(); ++c) kinds[c].add(c < fields.size() ? fields[c] : std::string_view());
            ++rows;
        }
    }
    if (!have_headings) throw std::runtime_error("el archivo está vacío, no tiene encabezados");

    // SAT's metadata comes as UTF-8, data-stage files as Latin-1. Latin-1 text
    // with accented letters is practically never well-formed UTF-8, and pure
    // ASCII reads the same either way. The choice holds for the whole file.
    if (!source.encoding().empty()) log_line("El archivo " + name + " se leyó como " + source.encoding() + ".");
    else if (!utf8) log_line("El archivo " + name + " se leyó como Latin-1 (ISO 8859-1).");
    auto decode = [utf8](std::string_view text) { return utf8 ? std::string(text) : latin1_to_utf8(text); };
    std::vector<std::string> headings;
    std::set<std::string> used;
    for (std::size_t c = 0; c < raw_headings.size(); ++c) {
        std::string heading = raw_headings[c].empty() ? empty_heading_name(c + 1) : decode(raw_headings[c]);
        std::string unique = heading;
        for (int n = 2; used.count(unique); ++n) unique = heading + " (" + std::to_string(n) + ")";
        used.insert(unique);
        headings.push_back(unique);
    }

    // Pass 2: the cells.
    std::vector<std::vector<Cell>> columns(headings.size());
    for (auto& column : columns) column.reserve(rows);
    const ColumnTyping typing;
    RecordReader reader(source, separator);
    std::string decoded;
    bool skipped_headings = false;
    while (rows > 0 && reader.next(record)) {
        std::string_view line = trim(record);
        if (line.empty()) continue;
        if (!skipped_headings) {
            skipped_headings = true;
            continue;
        }
        if (!utf8) {
            decoded = latin1_to_utf8(line);
            line = decoded;
        }
        split_fields(line, separator, headings.size(), fields);
        for (std::size_t c = 0; c < headings.size(); ++c) {
            columns[c].push_back(c < fields.size() ? kinds[c].convert(fields[c], typing) : Cell());
            if (c < fields.size() && fields[c].size() > kMaxCellChars) {
                const std::size_t chars = utf8_length(fields[c]);
                if (chars > kMaxCellChars)
                    log_line("El campo de la línea " + std::to_string(reader.line()) + ", columna " +
                             std::to_string(c + 1) + " (" + headings[c] + "), del archivo " + name +
                             " tiene " + std::to_string(chars) +
                             " caracteres; la celda conserva los primeros 32,767.");
            }
        }
        // The file may have grown since the first pass: its rows stop at the count found.
        if (columns.front().size() == rows) break;
    }
    if (columns.front().size() != rows) throw std::runtime_error("el archivo cambió mientras se leía");
    ReportTable table(std::move(headings));
    table.replace_columns(std::move(columns));
    return table;
}

TextFilesResult text_files_to_excel(const std::vector<std::string>& files, const std::string& save_file,
                                    EmptyWorkbook when_empty) {
    TextFilesResult result;
    WorkbookWriter writer(save_file);
    writer.set_author("Dovrel CFDI");
    std::set<QString> used;  // sheet names given, lower case
    for (const std::string& path : files) {
        const std::string name = file_name_of(path);
        try {
            TextFileRule rule = text_file_rule(name);
            ReportTable table = read_text_file(path, rule.separator);
            std::string key = rule.sheet_key;
            if (!table.empty()) {
                // A later file of a name already given keeps its data under " (2)", ...
                QString base = QString::fromStdString(key);
                for (int n = 2; used.count(QString::fromStdString(sheet_name_for_key(key)).toLower()); ++n) {
                    QString suffix = QStringLiteral(" (%1)").arg(n);
                    key = (cut(base, kMaxSheetChars - static_cast<int>(suffix.size())) + suffix).toStdString();
                }
            }
            style_sheet(key, table, writer);
            if (!table.empty()) {
                used.insert(QString::fromStdString(sheet_name_for_key(key)).toLower());
                ++result.sheets;
            }
        } catch (const std::exception& e) {
            result.failures.push_back({name, e.what()});
            log_line("No se pudo convertir el archivo " + name + ": " + e.what());
        }
    }
    if (result.sheets == 0 && when_empty == EmptyWorkbook::skip) return result;  // the writer discards
    writer.close();
    return result;
}

}  // namespace dovrel
