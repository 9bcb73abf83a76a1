// tests/workbook_continuation_test.cpp
//
// Tables longer than a sheet go on to further sheets. The writer is told that
// a sheet holds a few rows (set_max_sheet_rows, or DOVREL_MAX_SHEET_ROWS for
// a whole run), and the sheets are read back cell by cell.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "reports/workbook.h"
#include "support/temp_dir.h"
#include "support/xlsx_reader.h"

namespace dovrel {
namespace {

namespace fs = std::filesystem;

// The text of a stored cell as the sheet holds it (numbers as their value).
std::string shown(const XlsxCell* cell) {
    if (!cell) return "";
    if (cell->is_string()) return cell->text;
    std::ostringstream out;
    out << cell->number;
    return out.str();
}

// Column B of the data rows (row 3 on) of a sheet.
std::vector<std::string> first_column(const XlsxSheet& sheet) {
    std::vector<std::string> values;
    for (int row = 2; row <= sheet.max_row; ++row) values.push_back(shown(sheet.at(row, 1)));
    return values;
}

TEST(Continuation, LaterSheetsLookLikeTheFirst) {
    TempDir dir("dovrel_continuation");
    const std::string path = dir.file("largo.xlsx");

    // 25 rows on sheets of 10: three sheets. The widest text is on the last
    // one, and every sheet gets its width.
    ReportTable table({"UUID", "Descripción", "Importe", "Fecha"});
    for (int r = 0; r < 25; ++r)
        table.append_row({"U" + std::to_string(r), r == 22 ? std::string(40, 'w') : "d" + std::to_string(r),
                          Cell(r * 1.5), Cell(DateTime{2024, 1, r + 1, 8, 30, 0})});
    ReportTable pago({"UUID", "Monto"});
    pago.append_row({"P", Cell(1.0)});
    ReportTable long_name({"x"});
    for (int r = 0; r < 11; ++r) long_name.append_row({Cell(r)});
    const std::string long_key(31, 'a');
    // A character outside the basic plane where the name is cut: it goes whole.
    const std::string emoji_key = std::string(26, 'e') + "\U0001F4C4" + "ee";

    WorkbookWriter writer(path);
    writer.set_max_sheet_rows(12);  // an empty row, the headings and 10 rows
    const TableSheets concepto = style_sheet("concepto", table, writer);
    EXPECT_TRUE(style_sheet("pago", pago, writer).continued.empty());
    const TableSheets cut = style_sheet(long_key, long_name, writer);
    EXPECT_EQ(style_sheet(emoji_key, long_name, writer).continued,
              std::vector<std::string>{"E" + std::string(25, 'e') + " (2)"});
    writer.close();

    EXPECT_EQ(concepto.sheet, "Concepto");
    EXPECT_EQ(concepto.continued, (std::vector<std::string>{"Concepto (2)", "Concepto (3)"}));
    EXPECT_EQ(continuation_sentence(concepto),
              "La tabla Concepto continúa en 2 hojas más (Concepto (2), Concepto (3)).");
    // Names keep within 31 characters.
    const std::string cut_name = "A" + std::string(26, 'a') + " (2)";
    EXPECT_EQ(cut.continued, std::vector<std::string>{cut_name});
    EXPECT_EQ(continuation_sentence(cut), "La tabla A" + std::string(30, 'a') + " continúa en 1 hoja más (" +
                                              cut_name + ").");

    const XlsxBook book = read_xlsx(path);
    ASSERT_EQ(book.sheet_names(),
              (std::vector<std::string>{"Concepto", "Concepto (2)", "Concepto (3)", "Pago", "A" + std::string(30, 'a'),
                                        cut_name, "E" + std::string(25, 'e') + "\U0001F4C4" + "ee",
                                        "E" + std::string(25, 'e') + " (2)"}));
    const XlsxSheet& first = book.sheet("Concepto");
    const std::string filters[] = {"B2:E12", "B2:E12", "B2:E7"};
    int r = 0;
    for (int k = 0; k < 3; ++k) {
        const XlsxSheet& sheet = book.sheets[static_cast<std::size_t>(k)];
        SCOPED_TRACE(sheet.name);
        for (int c = 0; c < 4; ++c) {
            const XlsxCell* heading = sheet.at(1, c + 1);
            ASSERT_TRUE(heading);
            EXPECT_EQ(heading->text, table.column_names()[static_cast<std::size_t>(c)]);
            const XlsxFormat& format = book.format_of(*heading);
            EXPECT_EQ(format.fill_color, "#0068B8");
            EXPECT_EQ(format.font_color, "#FFFFFF");
            EXPECT_TRUE(format.wrap);
        }
        EXPECT_EQ(sheet.at(0, 1), nullptr);
        EXPECT_TRUE(sheet.frozen);
        EXPECT_EQ(sheet.pane_top_left, "A3");
        EXPECT_EQ(sheet.autofilter, filters[k]);
        EXPECT_EQ(sheet.column_widths, first.column_widths);
        EXPECT_EQ(sheet.row_heights, first.row_heights);
        for (int row = 2; row <= sheet.max_row; ++row, ++r) {
            EXPECT_EQ(sheet.at(row, 1)->text, "U" + std::to_string(r));
            EXPECT_EQ(sheet.at(row, 3)->number, r * 1.5);
            const XlsxCell* fecha = sheet.at(row, 4);
            ASSERT_TRUE(fecha);
            EXPECT_NEAR(fecha->number, xlsx_serial(2024, 1, r + 1, 8, 30, 0), 1e-9);
            EXPECT_EQ(book.format_of(*fecha).num_format, "yyyy-mm-dd hh:mm:ss");
        }
    }
    EXPECT_EQ(r, 25);
    EXPECT_GT(first.column_widths.at(2), 40);  // the widest text, written on the third sheet
}

// The rows of one CFDI (a stored row of a folded table, or neighbouring rows
// with the same UUID) are cut only when they alone fill more than a sheet.
TEST(Continuation, RowsOfOneCfdiStayTogether) {
    struct Case {
        const char* name;
        std::vector<std::size_t> counts;  // folded: sheet rows per stored row
        std::vector<std::string> uuids;   // plain: the UUID of each row
        std::size_t rows_per_sheet;
        std::vector<std::size_t> sheets;  // rows on each sheet
    };
    const Case cases[] = {
        {"folded, cut between CFDI", {4, 4, 4}, {}, 10, {8, 4}},
        {"folded, one CFDI larger than a sheet", {3, 25, 2}, {}, 10, {3, 10, 10, 7}},
        {"folded, exactly full", {5, 5, 5}, {}, 10, {10, 5}},
        {"plain, rows of one UUID", {}, {"A", "A", "A", "B", "B", "B", "B", "C", "C", "C"}, 5, {3, 4, 3}},
        {"plain, one UUID larger than a sheet", {}, {"A", "A", "A", "A", "A", "A", "A", "B"}, 5, {5, 3}},
        {"plain, empty UUIDs belong to no CFDI", {}, {"", "", "", "", ""}, 2, {2, 2, 1}},
    };
    TempDir dir("dovrel_continuation");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Column B names each sheet row, so that lost, repeated or moved rows show.
        std::vector<std::string> expected;
        ReportTable table({"Descripción", "UUID"});
        FoldedTable folded;
        if (!c.counts.empty()) {
            for (std::size_t r = 0; r < c.counts.size(); ++r) {
                CellList items;
                for (std::size_t e = 0; e < c.counts[r]; ++e) {
                    items.emplace_back("r" + std::to_string(r) + "e" + std::to_string(e));
                    expected.emplace_back(items.back().text());
                }
                table.append_row({Cell(std::move(items)), "U" + std::to_string(r)});
            }
            folded = FoldedTable(std::move(table), {true, false}, c.counts);
        } else {
            for (std::size_t r = 0; r < c.uuids.size(); ++r) {
                expected.push_back("row" + std::to_string(r));
                table.append_row({expected.back(), c.uuids[r]});
            }
            folded = FoldedTable(std::move(table));
        }
        const std::string path = dir.file("juntos.xlsx");
        WorkbookWriter writer(path);
        writer.set_max_sheet_rows(c.rows_per_sheet + 2);
        const TableSheets written = style_sheet("concepto", folded, writer);
        writer.close();
        EXPECT_EQ(written.continued.size() + 1, c.sheets.size());

        const XlsxBook book = read_xlsx(path);
        ASSERT_EQ(book.sheets.size(), c.sheets.size());
        std::vector<std::string> rows;
        for (std::size_t k = 0; k < c.sheets.size(); ++k) {
            const std::vector<std::string> values = first_column(book.sheets[k]);
            EXPECT_EQ(values.size(), c.sheets[k]) << book.sheets[k].name;
            rows.insert(rows.end(), values.begin(), values.end());
        }
        EXPECT_EQ(rows, expected);
    }
}

// ---------------------------------------------------------------------------
// Through the command line

const std::string kCli = DOVREL_BINARY_DIR "/dovrel-cli";
const std::string kFixtures = DOVREL_TEST_DATA_DIR "/fixtures/cfdi";

struct CliRun {
    int code = -1;
    std::string out, err;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The samples whose UUID no other sample has. Of several files with one UUID
// (or none) a run keeps the one it read first, which differs from run to
// run; with these, two runs give the same rows. The UUID is the stamp's:
// a file without a stamp has none, whatever UUIDs it relates to.
void copy_distinct_samples(const fs::path& to) {
    std::map<std::string, std::vector<fs::path>> by_uuid;
    const std::regex stamp("<[^>]*TimbreFiscalDigital\\b[^>]*\\bUUID=\"([^\"]+)\"");
    for (const auto& entry : fs::recursive_directory_iterator(kFixtures)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".xml") continue;
        std::smatch m;
        const std::string text = slurp(entry.path());
        by_uuid[std::regex_search(text, m, stamp) ? m[1].str() : std::string()].push_back(entry.path());
    }
    fs::create_directories(to);
    for (const auto& [id, files] : by_uuid)
        if (files.size() == 1) fs::copy_file(files[0], to / files[0].filename());
}

CliRun excel(const fs::path& dir, const fs::path& folder, const std::string& output, const std::string& env) {
    if (!fs::exists(kCli)) throw std::runtime_error("build the target dovrel-cli first: " + kCli);
    const std::string command = "env " + env + " '" + kCli + "' excel '" + folder.string() + "' -o '" + output +
                                "' --sin-tipo-cambio >'" + (dir / "out").string() + "' 2>'" +
                                (dir / "err").string() + "' </dev/null";
    CliRun run;
    const int status = std::system(command.c_str());
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = slurp(dir / "out");
    run.err = slurp(dir / "err");
    return run;
}

// Lines of a text that begin with prefix.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
}

// Every value of the data rows, row by row, with its heading and kind. The
// payroll columns come in the order in which the files were met, which
// differs from run to run: a row's values are listed by their headings.
void append_rows(const XlsxSheet& sheet, std::vector<std::string>& rows) {
    std::map<std::string, int> columns;
    for (int col = 1; col <= sheet.max_col; ++col) columns[shown(sheet.at(1, col))] = col;
    for (int row = 2; row <= sheet.max_row; ++row) {
        std::string line;
        for (const auto& [heading, col] : columns) {
            const XlsxCell* cell = sheet.at(row, col);
            if (cell) line += heading + "=" + std::to_string(static_cast<int>(cell->type)) + ":" + shown(cell) + "|";
        }
        rows.push_back(line);
    }
}

TEST(Continuation, CommandLineSaysWhichTablesWentOn) {
    TempDir dir("dovrel_continuation");
    const std::string whole = dir.file("entero.xlsx");
    const std::string split = dir.file("partido.xlsx");
    const fs::path samples = dir.file("cfdi");
    copy_distinct_samples(samples);
    const CliRun plain = excel(dir.path(), samples, whole, "DOVREL_MAX_SHEET_ROWS=");
    ASSERT_EQ(plain.code, 0) << plain.err;
    EXPECT_TRUE(lines_starting(plain.err, "La tabla").empty()) << plain.err;
    // A sheet of an empty row, the headings and 4 rows.
    const CliRun run = excel(dir.path(), samples, split, "DOVREL_MAX_SHEET_ROWS=6");
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(lines_starting(run.out, "Correctos"), lines_starting(plain.out, "Correctos"));

    // Each sheet of the whole workbook is its sheets in the split one, in a
    // row, holding the same rows; the command line names every continued one.
    const XlsxBook book = read_xlsx(whole);
    const XlsxBook parts = read_xlsx(split);
    std::vector<std::string> said;
    std::size_t k = 0;
    for (const XlsxSheet& sheet : book.sheets) {
        SCOPED_TRACE(sheet.name);
        ASSERT_LT(k, parts.sheets.size());
        EXPECT_EQ(parts.sheets[k].name, sheet.name);
        std::vector<std::string> expected, rows;
        append_rows(sheet, expected);
        append_rows(parts.sheets[k], rows);
        TableSheets continued{sheet.name, {}};
        for (++k; k < parts.sheets.size() && rows.size() < expected.size(); ++k) {
            const XlsxSheet& next = parts.sheets[k];
            EXPECT_EQ(next.name, sheet.name + " (" + std::to_string(continued.continued.size() + 2) + ")");
            EXPECT_LE(next.max_row, 5);
            EXPECT_EQ(next.column_widths, parts.sheets[k - 1].column_widths);
            continued.continued.push_back(next.name);
            append_rows(next, rows);
        }
        // Rows that sort alike keep the order in which the files were read,
        // which differs from run to run.
        std::sort(rows.begin(), rows.end());
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> missing, extra;
        std::set_difference(expected.begin(), expected.end(), rows.begin(), rows.end(), std::back_inserter(missing));
        std::set_difference(rows.begin(), rows.end(), expected.begin(), expected.end(), std::back_inserter(extra));
        EXPECT_TRUE(rows == expected) << "the rows differ; only in the whole sheet:\n"
                                      << testing::PrintToString(missing) << "\nonly in the split one:\n"
                                      << testing::PrintToString(extra);
        if (!continued.continued.empty()) said.push_back(continuation_sentence(continued));
    }
    EXPECT_EQ(k, parts.sheets.size());
    ASSERT_FALSE(said.empty());
    EXPECT_EQ(said[0].rfind("La tabla Global continúa en ", 0), 0u) << said[0];
    EXPECT_EQ(lines_starting(run.err, "La tabla "), said);
}

}  // namespace
}  // namespace dovrel
