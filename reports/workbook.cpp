// reports/workbook.cpp
//
// The sheet style shared by every workbook, and the standard workbook.
#include "reports/workbook.h"

#include <QString>

#include <stdexcept>
#include <system_error>
#include <thread>

#include "base/log_line.h"
#include "reports/sheet_xml.h"

namespace dovrel {

using xlsx::max_cols;
using xlsx::max_rows;
using xlsx::max_sheet_name_chars;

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
