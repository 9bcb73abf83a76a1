// reports/workbook.cpp
//
// WorkbookWriter over libxlsxwriter, the sheet style shared by every
// workbook, the all-or-nothing column conversions and the standard workbook.
#include "reports/workbook.h"

#include <xlsxwriter.h>

#include <QString>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>
#include <stdexcept>

#include "app/log_line.h"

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
const char* fit_string(const std::string& text, std::string& scratch) {
    if (text.size() <= max_string_bytes) return text.c_str();
    std::size_t chars = 0, i = 0;
    while (i < text.size() && chars < max_string_bytes) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        i += c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        ++chars;
    }
    if (i >= text.size()) return text.c_str();
    scratch.assign(text, 0, i);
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

}  // namespace

class WorkbookWriterImpl {
public:
    std::string path;
    lxw_workbook* workbook = nullptr;
    std::vector<lxw_worksheet*> sheets;
    std::vector<lxw_format*> formats;
    std::set<QString> sheet_names;  // lower case
    lxw_format* datetime_format = nullptr;
    lxw_format* date_format = nullptr;
    std::string scratch;
    // Freed with the writer, after the workbook has closed its files.
    std::vector<std::unique_ptr<char[]>> row_buffers;

    lxw_worksheet* sheet(int index) const {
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
};

WorkbookWriter::WorkbookWriter(const std::string& path) : impl_(std::make_unique<WorkbookWriterImpl>()) {
    impl_->path = path;
    // Rows go to a temporary file as soon as a later row is started, and texts
    // are written inline: a sheet of a million rows never sits in memory, and
    // there is no shared-string table to build. Every sheet is written row by
    // row in ascending order (a write to an earlier row fails).
    lxw_workbook_options options = {};
    options.constant_memory = LXW_TRUE;
    options.tmpdir = nullptr;
    options.use_zip64 = LXW_FALSE;
    impl_->workbook = workbook_new_opt(path.c_str(), &options);
    if (!impl_->workbook) throw std::runtime_error("No se pudo crear el libro " + path);
}

// libxlsxwriter 1.1.4 closes a sheet's temporary row file only when it
// copies the rows into the package. The file of a sheet without rows, and
// every file of a workbook freed unclosed (a cancelled or failed export) or
// whose package could not be created, stays open: a descriptor and the rows
// on disk each, until tmpfile() fails and the library reads a null file at
// the next close. These helpers close what the library leaves open.
namespace {
std::vector<FILE*> row_files(const std::vector<lxw_worksheet*>& sheets, bool only_empty) {
    std::vector<FILE*> files;
    for (lxw_worksheet* sheet : sheets)
        if (sheet->optimize_tmpfile && (!only_empty || sheet->dim_rowmin == LXW_ROW_MAX))
            files.push_back(sheet->optimize_tmpfile);
    return files;
}
}  // namespace

WorkbookWriter::~WorkbookWriter() {
    // Not closed (a failure while writing): drop everything, write no file.
    if (impl_ && impl_->workbook) {
        for (lxw_worksheet* sheet : impl_->sheets)
            if (sheet->optimize_tmpfile) {
                std::fclose(sheet->optimize_tmpfile);
                sheet->optimize_tmpfile = nullptr;
            }
        lxw_workbook_free(impl_->workbook);
    }
}

void WorkbookWriter::set_author(const std::string& author) {
    impl_->require_open();
    lxw_doc_properties properties = {};
    properties.author = const_cast<char*>(author.c_str());
    lxw_error err = workbook_set_properties(impl_->workbook, &properties);
    if (err != LXW_NO_ERROR) throw std::runtime_error(std::string("No se pudo fijar el autor: ") + lxw_strerror(err));
}

bool WorkbookWriter::has_sheet(const std::string& name) const {
    return impl_->sheet_names.count(lower_key(name)) > 0;
}

int WorkbookWriter::add_sheet(const std::string& name) {
    impl_->require_open();
    lxw_error err = LXW_NO_ERROR;
    if (name.empty()) err = LXW_ERROR_NULL_PARAMETER_IGNORED;
    else if (has_sheet(name)) err = LXW_ERROR_SHEETNAME_ALREADY_USED;
    else if (QString::fromStdString(name).size() > max_sheet_name_chars) err = LXW_ERROR_SHEETNAME_LENGTH_EXCEEDED;
    else err = workbook_validate_sheet_name(impl_->workbook, name.c_str());
    if (err != LXW_NO_ERROR)
        throw std::runtime_error("Nombre de hoja no válido \"" + name + "\": " + lxw_strerror(err));
    lxw_worksheet* sheet = workbook_add_worksheet(impl_->workbook, name.c_str());
    if (!sheet) throw std::runtime_error("No se pudo agregar la hoja \"" + name + "\"");
    // The sheet's rows go to its temporary file through the C library's
    // buffer, 4 KiB by default: one system call every few rows. A larger one
    // is set before the first row is written, and lives as long as the file.
    if (sheet->optimize_tmpfile) {
        auto& buffer = impl_->row_buffers.emplace_back(std::make_unique_for_overwrite<char[]>(row_buffer_bytes));
        setvbuf(sheet->optimize_tmpfile, buffer.get(), _IOFBF, row_buffer_bytes);
    }
    impl_->sheets.push_back(sheet);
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
    return static_cast<int>(impl_->formats.size() - 1);
}

void WorkbookWriter::write(int sheet_index, int row, int col, const Cell& value, int format_index) {
    WorkbookWriterImpl& im = *impl_;
    im.require_open();
    lxw_worksheet* sheet = im.sheet(sheet_index);
    lxw_format* format = im.format(format_index);
    const auto r = static_cast<lxw_row_t>(row);
    const auto c = static_cast<lxw_col_t>(col);
    lxw_error err = LXW_NO_ERROR;
    const Cell::Value& v = value.value();
    switch (v.index()) {
        case 0:  // null: nothing, or a formatted blank
            if (format) err = worksheet_write_blank(sheet, r, c, format);
            break;
        case 1:
            err = worksheet_write_string(sheet, r, c, fit_string(std::get<std::string>(v), im.scratch), format);
            break;
        case 2: {
            double d = std::get<double>(v);
            if (std::isnan(d)) {  // a missing number
                if (format) err = worksheet_write_blank(sheet, r, c, format);
            } else if (std::isinf(d)) {  // the format has no infinities
                err = worksheet_write_string(sheet, r, c, d > 0 ? "inf" : "-inf", format);
            } else {
                err = worksheet_write_number(sheet, r, c, d, format);
            }
            break;
        }
        case 3:
            err = worksheet_write_number(sheet, r, c, static_cast<double>(std::get<std::int64_t>(v)), format);
            break;
        case 4:
            err = worksheet_write_boolean(sheet, r, c, std::get<bool>(v) ? 1 : 0, format);
            break;
        case 5: {
            const DateTime& t = std::get<DateTime>(v);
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

void WorkbookWriter::freeze_panes(int sheet, int row, int col) {
    impl_->require_open();
    worksheet_freeze_panes(impl_->sheet(sheet), static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col));
}

void WorkbookWriter::close() {
    impl_->require_open();
    lxw_workbook* workbook = impl_->workbook;
    // A workbook needs a sheet: the library would add its default one behind
    // our back, with a row file nobody closes.
    if (impl_->sheets.empty()) add_sheet("Sheet1");
    impl_->workbook = nullptr;  // workbook_close frees it, whatever the outcome
    const std::vector<FILE*> every_file = row_files(impl_->sheets, false);
    const std::vector<FILE*> empty_files = row_files(impl_->sheets, true);
    lxw_error err = workbook_close(workbook);
    // The package is created before any sheet is copied: when that fails, no
    // row file was closed.
    for (FILE* f : err == LXW_ERROR_CREATING_XLSX_FILE ? every_file : empty_files) std::fclose(f);
    impl_->sheets.clear();
    if (err != LXW_NO_ERROR)
        throw std::runtime_error("No se pudo escribir el archivo " + impl_->path + ": " + lxw_strerror(err));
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

    // Row by row: the writer keeps only the current row.
    const std::size_t cols = table.column_count();
    for (std::size_t c = 0; c < cols; ++c)
        writer.write(sheet, 1, static_cast<int>(c + 1), Cell(table.column_names()[c]), format);
    int row = 2;
    for (std::size_t r = 0; r < table.row_count(); ++r)
        for (std::size_t e = 0, n = count(r); e < n; ++e, ++row)
            for (std::size_t c = 0; c < cols; ++c) {
                const Cell& cell = cell_at(r, e, c);
                if (!cell.is_null()) writer.write(sheet, row, static_cast<int>(c + 1), cell);
            }
    writer.freeze_panes(sheet, 2, 0);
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

std::vector<Cell> custom_conversion(const std::vector<Cell>& column, const std::string& kind) {
    std::vector<Cell> out;
    out.reserve(column.size());
    if (kind == "numeric") {
        for (const Cell& cell : column) {
            if (cell.is_null()) {
                out.emplace_back();
            } else if (cell.is_number()) {
                out.push_back(cell);
            } else if (cell.is_integer()) {
                out.emplace_back(static_cast<double>(cell.integer()));
            } else if (cell.is_text()) {
                std::string_view text = trim(cell.text());
                double value = 0;
                if (text.empty()) out.emplace_back();
                else if (parse_decimal(text, value)) out.emplace_back(value);
                else return column;
            } else {
                return column;
            }
        }
        return out;
    }
    int form = 0;  // the one form every non-empty text of the column must share
    for (const Cell& cell : column) {
        if (cell.is_null()) {
            out.emplace_back();
        } else if (cell.is_datetime()) {
            out.push_back(cell);
        } else if (cell.is_date()) {
            const Date& d = cell.date();
            out.emplace_back(DateTime{d.year, d.month, d.day});
        } else if (cell.is_text()) {
            std::string_view text = trim(cell.text());
            if (text.empty()) {
                out.emplace_back();
                continue;
            }
            DateTime t;
            int f = parse_iso(text, t);
            if (f == 0 || (form != 0 && f != form)) return column;
            form = f;
            out.emplace_back(t);
        } else {
            return column;
        }
    }
    return out;
}

namespace {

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
    for (std::size_t i = 0; i < report_sheet_count; ++i) style_sheet(report_sheets[i].key, next_table(i), writer);
    if (abandon && abandon()) return false;
    writer.close();
    return true;
}

}  // namespace dovrel
