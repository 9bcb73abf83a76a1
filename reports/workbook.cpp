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
using xlsx::max_sheet_name_chars;

std::string sheet_name_for_key(const std::string& key) {
    QString text = QString::fromStdString(key);
    if (text.isEmpty()) return {};
    // The first character may be a surrogate pair.
    qsizetype first = text.at(0).isHighSurrogate() && text.size() > 1 ? 2 : 1;
    return (text.left(first).toUpper() + text.mid(first).toLower()).toStdString();
}

namespace {

// The first of "name (n)", "name (n + 1)", ... that no sheet has yet, the
// name cut so that the whole stays within 31 characters; n is left at the
// number taken.
std::string numbered_sheet_name(const std::string& name, int& n, const WorkbookWriter& writer) {
    const QString base = QString::fromStdString(name);
    for (;; ++n) {
        const QString suffix = QStringLiteral(" (%1)").arg(n);
        QString cut = base.left(max_sheet_name_chars - suffix.size());
        if (!cut.isEmpty() && cut.back().isHighSurrogate()) cut.chop(1);  // not half a character
        std::string text = (cut + suffix).toStdString();
        if (!writer.has_sheet(text)) return text;
    }
}

// A second table under a name already used gets " (2)", " (3)", ...
std::string unique_sheet_name(const std::string& name, const WorkbookWriter& writer) {
    if (!writer.has_sheet(name)) return name;
    int n = 2;
    return numbered_sheet_name(name, n, writer);
}

// The part of a table that goes on one sheet: from sheet row first_element
// of stored row first, through stored_rows stored rows, of which the last
// gives last_count sheet rows (counted from first_element when it is the
// first).
struct SheetPiece {
    std::size_t first = 0;
    std::size_t first_element = 0;
    std::size_t stored_rows = 0;
    std::size_t last_count = 0;
    std::size_t rows = 0;  // sheet rows in all
};

// Cuts a table into sheets of at most limit rows. A sheet ends before a
// stored row that does not fit, or before the first row of its CFDI when
// together(r) says that stored row r belongs with r - 1; a stored row or a
// CFDI is cut only when it alone is larger than a sheet.
template <class Count, class Together>
std::vector<SheetPiece> split_rows(std::size_t stored_rows, std::size_t limit, Count count, Together together) {
    std::vector<SheetPiece> pieces;
    std::size_t r = 0, e = 0;
    while (r < stored_rows) {
        SheetPiece piece;
        piece.first = r;
        piece.first_element = e;
        auto available = [&](std::size_t j) { return j == r ? count(j) - e : count(j); };
        std::size_t rows = 0, j = r;
        while (j < stored_rows && rows + available(j) <= limit) rows += available(j++);
        if (j == stored_rows) {
            piece.stored_rows = j - r;
            piece.last_count = available(j - 1);
            piece.rows = rows;
            pieces.push_back(piece);
            break;
        }
        if (j == r) {  // one stored row larger than the sheet: cut inside it
            piece.stored_rows = 1;
            piece.last_count = piece.rows = limit;
            pieces.push_back(piece);
            e += limit;
            continue;
        }
        std::size_t cut = j;
        std::size_t start = j;
        while (start > r && together(start)) --start;
        if (start > r) {
            cut = start;
            for (std::size_t k = cut; k < j; ++k) rows -= available(k);
        }
        piece.stored_rows = cut - r;
        piece.last_count = available(cut - 1);
        piece.rows = rows;
        pieces.push_back(piece);
        r = cut;
        e = 0;
    }
    return pieces;
}

// count(r): sheet rows of stored row r; cell_at(r, e, c): the cell of its e-th sheet row.
template <class Count, class CellAt>
TableSheets write_styled(const std::string& key, const ReportTable& table, Count count, CellAt cell_at,
                         WorkbookWriter& writer) {
    TableSheets written;
    if (table.empty()) {
        log_line("Reporte " + key + " sin datos.");
        return written;
    }
    // Row 1 and column A stay empty, the header takes row 2.
    const std::size_t cols = table.column_count();
    if (cols + 1 > max_cols)
        throw std::runtime_error("La tabla " + key + " no cabe en una hoja de Excel (" + std::to_string(cols) +
                                 " columnas; el máximo es " + std::to_string(max_cols - 1) + " columnas).");

    // The rows of one CFDI are told by their "UUID": the tables keep them
    // next to one another.
    const int uuid = table.column_index("UUID");
    auto together = [&](std::size_t r) {
        if (uuid < 0) return false;
        const Cell& here = cell_at(r, 0, static_cast<std::size_t>(uuid));
        const Cell& before = cell_at(r - 1, 0, static_cast<std::size_t>(uuid));
        return here.is_text() && !here.text().empty() && before.is_text() && here.text() == before.text();
    };
    const std::vector<SheetPiece> pieces =
        split_rows(table.row_count(), writer.max_sheet_rows() - 2, count, together);

    CellFormat header;
    header.text_wrap = key != "nómina";
    header.border = 1;
    header.valign_center = true;
    header.align_center = true;
    header.font_color = "#FFFFFF";
    header.fill_color = "#0068B8";
    const int format = writer.add_format(header);

    std::vector<int> sheets;
    int number = 1;  // of the last sheet
    for (const SheetPiece& piece : pieces) {
        std::string name = sheets.empty() ? unique_sheet_name(sheet_name_for_key(key), writer)
                                          : numbered_sheet_name(written.sheet, ++number, writer);
        const int sheet = writer.add_sheet(name);
        sheets.push_back(sheet);
        (written.sheet.empty() ? written.sheet : written.continued.emplace_back()) = std::move(name);

        for (std::size_t c = 0; c < cols; ++c)
            writer.write(sheet, 1, static_cast<int>(c + 1), Cell(table.column_names()[c]), format);
        TableCells cells;
        cells.stored_rows = piece.stored_rows;
        cells.columns = cols;
        cells.count = [&, piece](std::size_t i) -> std::size_t {
            if (i + 1 == piece.stored_rows) return piece.last_count;
            return i == 0 ? count(piece.first) - piece.first_element : count(piece.first + i);
        };
        cells.cell = [&, piece](std::size_t i, std::size_t e, std::size_t c) -> const Cell& {
            return cell_at(piece.first + i, i == 0 ? e + piece.first_element : e, c);
        };
        writer.write_table(sheet, 2, 1, cells);
        writer.freeze_panes(sheet, 2, 0);
        // A filter on the whole table, so a sheet can be cut down by RFC, type or
        // month at once.
        writer.autofilter(sheet, 1, 1, 1 + static_cast<int>(piece.rows), static_cast<int>(cols));
    }
    if (sheets.size() > 1) writer.match_column_widths(sheets);
    return written;
}

}  // namespace

TableSheets style_sheet(const std::string& key, const ReportTable& table, WorkbookWriter& writer) {
    return write_styled(
        key, table, [](std::size_t) { return std::size_t{1}; },
        [&](std::size_t r, std::size_t, std::size_t c) -> const Cell& { return table.cell(r, c); }, writer);
}

TableSheets style_sheet(const std::string& key, const FoldedTable& folded, WorkbookWriter& writer) {
    return write_styled(
        key, folded.table(), [&](std::size_t r) { return folded.count(r); },
        [&](std::size_t r, std::size_t e, std::size_t c) -> const Cell& { return folded.cell(r, e, c); }, writer);
}

std::string continuation_sentence(const TableSheets& sheets) {
    const std::size_t n = sheets.continued.size();
    std::string names;
    for (const std::string& name : sheets.continued) names += (names.empty() ? "" : ", ") + name;
    return "La tabla " + sheets.sheet + " continúa en " + std::to_string(n) + (n == 1 ? " hoja más (" : " hojas más (") +
           names + ").";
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

void note_continued(TableSheets&& sheets, std::vector<TableSheets>* continued) {
    if (continued && !sheets.continued.empty()) continued->push_back(std::move(sheets));
}

void begin_standard(WorkbookWriter& writer, const ReportTable& exchange_df, std::vector<TableSheets>* continued) {
    writer.set_author("Dovrel CFDI");
    note_continued(style_sheet("tipo cambio", exchange_df, writer), continued);
}

}  // namespace

void write_standard_workbook(const std::string& save_file, const ReportTables& tables,
                             const ReportTable& exchange_df, std::vector<TableSheets>* continued) {
    WorkbookWriter writer(save_file);
    begin_standard(writer, exchange_df, continued);
    for (const ReportSheet& sheet : report_sheets)
        note_continued(style_sheet(sheet.key, tables.*sheet.table, writer), continued);
    writer.close();
}

bool write_standard_workbook(const std::string& save_file, const ReportTable& exchange_df,
                             const std::function<FoldedTable(std::size_t)>& next_table,
                             const std::function<bool()>& abandon, std::vector<TableSheets>* continued) {
    WorkbookWriter writer(save_file);
    begin_standard(writer, exchange_df, continued);
    ReleaseBehind release;
    for (std::size_t i = 0; i < report_sheet_count; ++i) {
        FoldedTable table = next_table(i);
        note_continued(style_sheet(report_sheets[i].key, table, writer), continued);
        release.give(std::move(table));
    }
    release.wait();
    if (abandon && abandon()) return false;
    return writer.close(abandon);
}

}  // namespace dovrel
