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
// closing the workbook (building and compressing its parts).
#include <xlsxwriter.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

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
    std::printf("cells %zu  writing %.3f s  closing %.3f s  total %.3f s\n", cells, t1 - t0, t2 - t1, t2 - t0);
    return 0;
}
