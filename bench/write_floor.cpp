// bench/write_floor.cpp
//
// The writing floor of a workbook: reads a workbook the program wrote, holds
// its cells in memory, then times libxlsxwriter alone writing the same cells
// in the same mode the program uses (rows streamed through temporary files,
// inline texts). Beside the reading floor this bounds what an end-to-end run
// can reach: reading the files, then writing this workbook, on one thread.
//
//   write_floor IN.xlsx OUT.xlsx
//
// Prints the cell count, the time to hand the cells over and the time of
// closing the workbook (building and compressing its parts); then the same
// for the program's own writer given each sheet's rows as one table
// (WorkbookWriter::write_table: rows made into XML and compressed on every
// processor), the way the program writes its sheets.
#include <xlsxwriter.h>

#include <thread>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "reports/workbook.h"
#include "tests/support/xlsx_reader.h"

using namespace dovrel;

namespace {

struct FlatCell {
    int row, col;
    bool is_text;
    std::string text;
    double number;
    int style;
};

struct FlatSheet {
    std::string name;
    std::vector<FlatCell> cells;  // row-major
};

double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: write_floor IN.xlsx OUT.xlsx\n");
        return 2;
    }
    XlsxBook book = read_xlsx(argv[1]);
    std::vector<std::string> num_formats;  // by style index
    for (const XlsxFormat& f : book.formats) num_formats.push_back(f.num_format);
    std::vector<FlatSheet> sheets;
    std::size_t cells = 0;
    for (const XlsxSheet& s : book.sheets) {
        FlatSheet flat{s.name, {}};
        flat.cells.reserve(s.cells.size());
        for (const auto& [pos, cell] : s.cells) {
            if (cell.type == XlsxCellType::empty) continue;
            bool text = cell.type != XlsxCellType::number && cell.type != XlsxCellType::boolean;
            flat.cells.push_back({pos.first, pos.second, text, text ? cell.text : std::string(),
                                  cell.number, cell.style});
        }
        cells += flat.cells.size();
        sheets.push_back(std::move(flat));
    }
    book = XlsxBook();  // only the flat copy stays

    const double t0 = now();
    lxw_workbook_options options = {};
    options.constant_memory = argc > 3 ? LXW_FALSE : LXW_TRUE;
    lxw_workbook* wb = workbook_new_opt(argv[2], &options);
    if (!wb) return 1;
    // One format per style the source used, with its number format (the
    // date-time one; the header's look costs nothing more to write).
    std::map<int, lxw_format*> formats;
    auto format_of = [&](int style) -> lxw_format* {
        if (style == 0) return nullptr;
        auto it = formats.find(style);
        if (it != formats.end()) return it->second;
        lxw_format* f = workbook_add_format(wb);
        const std::string& code = static_cast<std::size_t>(style) < num_formats.size()
                                      ? num_formats[static_cast<std::size_t>(style)]
                                      : std::string("General");
        if (code != "General") format_set_num_format(f, code.c_str());
        return formats[style] = f;
    };
    for (const FlatSheet& s : sheets) {
        lxw_worksheet* ws = workbook_add_worksheet(wb, s.name.c_str());
        for (const FlatCell& c : s.cells) {
            auto r = static_cast<lxw_row_t>(c.row);
            auto col = static_cast<lxw_col_t>(c.col);
            if (c.is_text) worksheet_write_string(ws, r, col, c.text.c_str(), format_of(c.style));
            else worksheet_write_number(ws, r, col, c.number, format_of(c.style));
        }
        worksheet_freeze_panes(ws, 2, 0);
    }
    const double t1 = now();
    lxw_error err = workbook_close(wb);
    const double t2 = now();
    if (err != LXW_NO_ERROR) {
        std::fprintf(stderr, "close: %s\n", lxw_strerror(err));
        return 1;
    }
    std::printf("libxlsxwriter alone:  cells %zu  writing %.3f s  closing %.3f s  total %.3f s\n", cells, t1 - t0,
                t2 - t1, t2 - t0);

    // The same cells as tables: the first two rows cell by cell (the
    // headings), the rest as one table per sheet.
    std::vector<std::vector<std::vector<Cell>>> dense(sheets.size());  // sheet -> row -> column
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        int max_col = 0;
        for (const FlatCell& c : sheets[i].cells) max_col = std::max(max_col, c.col);
        for (const FlatCell& c : sheets[i].cells) {
            if (c.row < 2) continue;
            auto& rows = dense[i];
            if (static_cast<std::size_t>(c.row - 2) >= rows.size())
                rows.resize(static_cast<std::size_t>(c.row - 1), std::vector<Cell>(static_cast<std::size_t>(max_col) + 1));
            rows[static_cast<std::size_t>(c.row - 2)][static_cast<std::size_t>(c.col)] =
                c.is_text ? Cell(c.text) : Cell(c.number);
        }
    }
    const std::string table_out = std::string(argv[2]) + ".tables.xlsx";
    const double t3 = now();
    double t4 = t3;
    {
        WorkbookWriter writer(table_out);
        const int heading = writer.add_format(CellFormat{});
        for (std::size_t i = 0; i < sheets.size(); ++i) {
            const int sheet = writer.add_sheet(sheets[i].name);
            for (const FlatCell& c : sheets[i].cells)
                if (c.row < 2) writer.write(sheet, c.row, c.col, c.is_text ? Cell(c.text) : Cell(c.number), heading);
            const auto& rows = dense[i];
            TableCells table;
            table.stored_rows = rows.size();
            table.columns = rows.empty() ? 0 : rows.front().size();
            table.cell = [&rows](std::size_t r, std::size_t, std::size_t c) -> const Cell& { return rows[r][c]; };
            writer.write_table(sheet, 2, 0, table);
            writer.freeze_panes(sheet, 2, 0);
        }
        t4 = now();
        writer.close();
    }
    const double t5 = now();
    std::printf("as tables (%u threads): cells %zu  writing %.3f s  closing %.3f s  total %.3f s\n",
                std::thread::hardware_concurrency(), cells, t4 - t3, t5 - t4, t5 - t3);
    std::remove(table_out.c_str());
    return 0;
}
