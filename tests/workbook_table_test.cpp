// tests/workbook_table_test.cpp
//
// A table written on several threads makes the very workbook that writing it
// cell by cell makes: every part of the package the same once uncompressed.
#include <gtest/gtest.h>
#include <zip.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "reports/workbook.h"
#include "support/temp_dir.h"
#include "support/xlsx_reader.h"

namespace dovrel {
namespace {

namespace fs = std::filesystem;

// Every member of a package, uncompressed, by name.
std::map<std::string, std::string> members(const std::string& path) {
    int error = 0;
    // ZIP_CHECKCONS makes libzip check the archive's internal consistency on open, so a malformed
    // package fails here with its libzip error code in the message instead of yielding partial
    // members.
    zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (!zip) throw std::runtime_error("not a valid zip: " + path + " (" + std::to_string(error) + ")");
    std::map<std::string, std::string> out;
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(zip, static_cast<zip_uint64_t>(i), 0, &st);
        // The buffer is sized from the stat's uncompressed size, and the read below must fill it
        // exactly; a short read is reported with the member's name.
        std::string data(st.size, '\0');
        zip_file_t* f = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
        EXPECT_EQ(zip_fread(f, data.data(), st.size), static_cast<zip_int64_t>(st.size)) << st.name;
        zip_fclose(f);
        // Keying by member name lets the test compare the two packages' names and contents without
        // depending on the order entries sit in the archive.
        out[st.name] = data;
    }
    zip_close(zip);
    return out;
}

// Values that each take a path of their own on the way to a cell.
std::vector<Cell> awkward_values() {
    return {
        Cell("plain"), Cell("a&b<c>d\"e'f"), Cell(" lead"), Cell("trail "), Cell("\tlead"), Cell("x\ny"),
        Cell("x\r\ny"), Cell("\rx"), Cell("_x0041_"), Cell(""), Cell("\n"), Cell("ñandú €"),
        Cell(std::string("bad \xff\xfe bytes")), Cell(std::string("nul\0 and \x01", 11)), Cell("x\x7fy"),
        Cell(std::string(40000, 'w')), Cell(0.1), Cell(1e-7), Cell(1e20), Cell(-0.0), Cell(1.0 / 3),
        Cell(std::numeric_limits<double>::quiet_NaN()), Cell(std::numeric_limits<double>::infinity()),
        Cell(-std::numeric_limits<double>::infinity()), Cell(std::int64_t{123456789012345678}), Cell(true),
        Cell(false), Cell(DateTime{2023, 2, 1, 9, 0, 0}), Cell(DateTime{1899, 12, 31, 0, 0, 0}),
        Cell(Date{2024, 2, 29}), Cell(Date{10000, 1, 1}), Cell(DateTime{2023, 20000, 1, 0, 0, 0}),
        Cell(Date{2024, 13, 1}), Cell(DateTime{2024, 1, 2, 24, 0, 0}), Cell(),
    };
}

struct Table {
    std::vector<std::string> headings;
    // Each stored row expands to one or more sheet rows, and each sheet row has one cell per
    // heading.
    std::vector<std::vector<std::vector<Cell>>> rows;  // stored row -> its sheet rows -> cells
};

// Enough rows for several blocks; some stored rows stand for several sheet
// rows, one sheet row holds nothing at all.
Table sample_table() {
    const std::vector<Cell> values = awkward_values();
    Table t;
    const std::size_t cols = 23;
    for (std::size_t c = 0; c < cols; ++c) t.headings.push_back("Columna " + std::to_string(c));
    for (std::size_t r = 0; r < 2500; ++r) {
        // Stored rows with r % 7 == 3 (3, 10, …, 2497) expand to three sheet rows: 357 of them,
        // giving 2500 + 714 = 3214 sheet rows in all.
        std::vector<std::vector<Cell>> sheet_rows(r % 7 == 3 ? 3 : 1);
        for (std::size_t e = 0; e < sheet_rows.size(); ++e)
            for (std::size_t c = 0; c < cols; ++c) {
                // The offset mixes row, sheet row and column so every value lands in many
                // positions; r = 0, e = 0, c = 0 picks index 0, "plain", which the table places at
                // B3.
                const Cell& v = values[(r * 5 + e * 3 + c) % values.size()];
                const bool long_text = v.is_text() && v.text().size() > 1000;
                // Stored row 11 has r % 7 == 4, so it is a single sheet row of nulls. The
                // 40000-character text is kept only in rows 0 to 20, so the book stays small.
                sheet_rows[e].push_back(r == 11 ? Cell() : long_text && r > 20 ? Cell("short") : v);
            }
        t.rows.push_back(std::move(sheet_rows));
    }
    return t;
}

// Headings, then the rows: cell by cell, or as one table.
void write_book(const std::string& path, const Table& t, bool as_table) {
    WorkbookWriter writer(path);
    writer.set_author("Dovrel CFDI");
    CellFormat heading;
    heading.text_wrap = true;
    heading.border = 1;
    heading.fill_color = "#0068B8";
    const int format = writer.add_format(heading);
    const int first = writer.add_sheet("Primera");
    const int sheet = writer.add_sheet("Tabla");
    // Writing a date on the first sheet before the table registers a date format first, and both
    // books do this in the same order.
    writer.write(first, 0, 0, Cell(Date{2024, 1, 2}));  // a date format made before the table's
    for (std::size_t c = 0; c < t.headings.size(); ++c)
        writer.write(sheet, 1, static_cast<int>(c) + 1, Cell(t.headings[c]), format);
    // Zero-based; after either branch it is the first row past the table, 2 + 3214 = 3216.
    int row = 2;
    if (as_table) {
        TableCells cells;
        cells.stored_rows = t.rows.size();
        cells.columns = t.headings.size();
        cells.count = [&](std::size_t r) { return t.rows[r].size(); };
        cells.cell = [&](std::size_t r, std::size_t e, std::size_t c) -> const Cell& { return t.rows[r][e][c]; };
        writer.write_table(sheet, 2, 1, cells);
        for (const auto& stored : t.rows) row += static_cast<int>(stored.size());
    } else {
        for (const auto& stored : t.rows)
            for (const auto& cells : stored) {
                for (std::size_t c = 0; c < cells.size(); ++c)
                    if (!cells[c].is_null()) writer.write(sheet, row, static_cast<int>(c) + 1, cells[c]);
                ++row;
            }
    }
    writer.freeze_panes(sheet, 2, 0);
    // The range runs from the heading row through the last written row (zero-based 3215), spanning
    // columns B to X for the 23 headings.
    writer.autofilter(sheet, 1, 1, row - 1, static_cast<int>(t.headings.size()));
    // A sheet holding only a table, its first rows empty: the dimension
    // starts at the table's first cell.
    const int bare = writer.add_sheet("Sola");
    // The first sheet row is all null, so the first written cell is "x" at zero-based row 5,
    // column 4; 2.5 follows at row 6, column 3.
    const std::vector<std::vector<Cell>> bare_rows = {{Cell(), Cell()}, {Cell(), Cell("x")}, {Cell(2.5), Cell()}};
    if (as_table) {
        TableCells cells;
        cells.stored_rows = bare_rows.size();
        cells.columns = 2;
        // No count is set, and the lambda ignores the sheet-row index.
        cells.cell = [&](std::size_t r, std::size_t, std::size_t c) -> const Cell& { return bare_rows[r][c]; };
        writer.write_table(bare, 4, 3, cells);
    } else {
        for (std::size_t r = 0; r < bare_rows.size(); ++r)
            for (std::size_t c = 0; c < 2; ++c)
                if (!bare_rows[r][c].is_null()) writer.write(bare, 4 + static_cast<int>(r), 3 + static_cast<int>(c), bare_rows[r][c]);
    }
    // A table with no cell at all leaves its sheet as if nothing were written.
    const int empty = writer.add_sheet("Vacía");
    if (as_table) {
        const std::vector<Cell> nulls(4);
        TableCells cells;
        cells.stored_rows = 3;
        cells.columns = nulls.size();
        // Every stored row returns the same four default cells, which are null.
        cells.cell = [&](std::size_t, std::size_t, std::size_t c) -> const Cell& { return nulls[c]; };
        writer.write_table(empty, 0, 0, cells);
    }
    // ASSERT_TRUE in a void helper returns from it on failure, and the calling test goes on.
    ASSERT_TRUE(writer.close());
}

TEST(WorkbookTable, ATableMakesTheWorkbookThatCellByCellWritingMakes) {
    TempDir dir("dovrel-table");
    const Table t = sample_table();
    write_book(dir.file("cells.xlsx"), t, false);
    write_book(dir.file("table.xlsx"), t, true);
    auto expected = members(dir.file("cells.xlsx"));
    auto got = members(dir.file("table.xlsx"));
    // Only this member is dropped; every other part must match byte for byte.
    expected.erase("docProps/core.xml");  // the time it was written
    got.erase("docProps/core.xml");
    // Checking sizes first catches members present only in the table-written book, which the loop
    // over expected would miss.
    ASSERT_EQ(got.size(), expected.size());
    for (const auto& [name, data] : expected) {
        ASSERT_TRUE(got.count(name)) << name;
        // EXPECT_TRUE on == keeps a mismatch from printing both whole XML parts, reporting only
        // the member's name.
        EXPECT_TRUE(got[name] == data) << name << " differs";
    }
    // And read back, it holds what was written.
    const XlsxBook book = read_xlsx(dir.file("table.xlsx"));
    const XlsxSheet& sheet = book.sheet("Tabla");
    EXPECT_EQ(sheet.at("B3")->text, "plain");
    EXPECT_EQ(sheet.autofilter, "B2:X" + std::to_string(sheet.max_row + 1));
    // 2 rows above the table, 2500 stored rows, and 2 extra sheet rows for each of the 357 tripled
    // ones: 3216 rows, so max_row is zero-based.
    EXPECT_EQ(sheet.max_row + 1, 2 + 2500 + 2 * ((2500 + 3) / 7));
}

TEST(WorkbookTable, AListCellFailsTheTableAndLeavesTheTargetAlone) {
    TempDir dir("dovrel-table");
    const std::string path = dir.file("book.xlsx");
    { std::FILE* f = std::fopen(path.c_str(), "w"); std::fputs("old", f); std::fclose(f); }
    std::vector<Cell> row = {Cell("a"), Cell(CellList{Cell("x")})};
    TableCells cells;
    cells.stored_rows = 1;
    cells.columns = row.size();
    cells.cell = [&](std::size_t, std::size_t, std::size_t c) -> const Cell& { return row[c]; };
    try {
        WorkbookWriter writer(path);
        const int sheet = writer.add_sheet("Hoja");
        writer.write_table(sheet, 2, 1, cells);
        FAIL() << "a list cell was written";
    } catch (const std::runtime_error& e) {
        // The table starts at zero-based row 2, column 1, so the list in its second column sits at
        // row 2, column 2, the position the message must name.
        EXPECT_NE(std::string(e.what()).find("Una celda con lista no puede escribirse en la hoja (fila 2, columna 2)"),
                  std::string::npos)
            << e.what();
    }
    std::FILE* f = std::fopen(path.c_str(), "r");
    // Zero-filling leaves text empty if the read fails, so the comparison below still fails
    // cleanly.
    char text[8] = {};
    std::fgets(text, sizeof text, f);
    std::fclose(f);
    EXPECT_STREQ(text, "old");
    // Only the original file may remain in the directory: the failed write must leave no other
    // file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path).parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace dovrel
