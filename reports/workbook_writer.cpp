// reports/workbook_writer.cpp
//
// WorkbookWriter over libxlsxwriter. Cells written one by one go through the
// library; a table's rows are turned into sheet XML (reports/sheet_xml.h) and
// compressed on several threads, and joined into the package the library
// wrote (reports/xlsx_package.h). The workbook is built beside its target
// (reports/temporary_files.h) and moved over it by close().
#include "reports/workbook_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <QString>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "reports/sheet_xml.h"
#include "reports/temporary_files.h"
#include "reports/workbook_failure.h"
#include "reports/xlsx_package.h"

namespace dovrel {

using namespace xlsx;

namespace {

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
    std::size_t max_sheet_rows = max_rows;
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

namespace {

// DOVREL_MAX_SHEET_ROWS, when it holds a number of rows a sheet can take;
// else the format's own limit.
std::size_t max_sheet_rows_from_environment() {
    const char* text = std::getenv("DOVREL_MAX_SHEET_ROWS");
    if (!text || !*text) return max_rows;
    std::size_t rows = 0;
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, rows);
    if (ec != std::errc() || ptr != end || rows < min_sheet_rows || rows > max_rows) return max_rows;
    return rows;
}

}  // namespace

WorkbookWriter::WorkbookWriter(const std::string& path) : impl_(std::make_unique<WorkbookWriterImpl>()) {
    impl_->path = path;
    impl_->max_sheet_rows = max_sheet_rows_from_environment();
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
    switch (value.kind()) {
        case Cell::Kind::null:  // nothing, or a formatted blank
            if (format) err = worksheet_write_blank(sheet, r, c, format);
            break;
        case Cell::Kind::text: {
            // A value's width counts until its column reaches the cap.
            const bool measure = !format && (c >= layout.value_width.size() || layout.value_width[c] < text_width_cap);
            double width = 0;
            std::string_view text = displayable(value.text(), im.escaped, measure ? &width : nullptr);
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
        case Cell::Kind::number: {
            double d = value.number();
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
        case Cell::Kind::integer: {
            const auto n = static_cast<double>(value.integer());
            err = worksheet_write_number(sheet, r, c, n, format);
            layout.widen(layout.value_width, c, number_width(n));
            break;
        }
        case Cell::Kind::boolean:
            err = worksheet_write_boolean(sheet, r, c, value.boolean() ? 1 : 0, format);
            layout.widen(layout.value_width, c, boolean_width);
            break;
        case Cell::Kind::datetime: {
            const DateTime t = value.datetime();
            layout.widen(layout.value_width, c, datetime_width);
            if (!in_workbook_calendar(t)) {  // keep it readable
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
        case Cell::Kind::date: {
            const Date d = value.date();
            layout.widen(layout.value_width, c, date_width);
            if (!in_workbook_calendar({d.year, d.month, d.day})) {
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

std::size_t WorkbookWriter::max_sheet_rows() const { return impl_->max_sheet_rows; }

void WorkbookWriter::set_max_sheet_rows(std::size_t rows) {
    if (rows < min_sheet_rows || rows > max_rows)
        throw std::invalid_argument("a sheet holds from " + std::to_string(min_sheet_rows) + " to " +
                                    std::to_string(max_rows) + " rows, not " + std::to_string(rows));
    impl_->max_sheet_rows = rows;
}

void WorkbookWriter::match_column_widths(const std::vector<int>& sheet_indexes) {
    impl_->require_open();
    std::vector<float> value, heading;
    auto widest = [](std::vector<float>& into, const std::vector<float>& widths) {
        if (widths.size() > into.size()) into.resize(widths.size(), 0.f);
        for (std::size_t c = 0; c < widths.size(); ++c) into[c] = std::max(into[c], widths[c]);
    };
    for (int i : sheet_indexes) {
        const SheetLayout& layout = impl_->sheet(i);
        widest(value, layout.value_width);
        widest(heading, layout.heading_width);
    }
    for (int i : sheet_indexes) {
        SheetLayout& layout = impl_->sheet(i);
        layout.value_width = value;
        layout.heading_width = heading;
    }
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

}  // namespace dovrel
