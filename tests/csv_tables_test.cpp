// tests/csv_tables_test.cpp
//
// The tables as CSV files: the built dovrel-cli writes them beside (or
// instead of) the workbook, and every cell is read back against the
// workbook's; the quoting and value forms as a table of cases; a run that
// fails leaves the folder as it was.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "reports/csv_tables.h"
#include "support/cli_process.h"
#include "support/temp_dir.h"
#include "support/xlsx_reader.h"

namespace dovrel {
namespace {

namespace fs = std::filesystem;

const std::string kCli = DOVREL_BINARY_DIR "/dovrel-cli";
const std::string kFixtures = DOVREL_TEST_DATA_DIR "/fixtures/cfdi";

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

using dovrel::test::shell_quote;

struct Output {
    int code = -1;
    std::string out, err;
};

Output cli(const TempDir& dir, const std::vector<std::string>& args) {
    if (!fs::exists(kCli)) throw std::runtime_error("build the target dovrel-cli first: " + kCli);
    std::string command = shell_quote(kCli);
    for (const auto& a : args) command += " " + shell_quote(a);
    command += " >" + shell_quote(dir.file("stdout")) + " 2>" + shell_quote(dir.file("stderr")) + " </dev/null";
    Output o;
    const int status = std::system(command.c_str());
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    o.out = slurp(dir.file("stdout"));
    o.err = slurp(dir.file("stderr"));
    return o;
}

// A strict RFC 4180 reader: records must end in CR LF, quotes only around a
// whole field. Fails the test on anything else.
std::vector<std::vector<std::string>> parse_csv(const std::string& bytes, const std::string& name) {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> record;
    std::string field;
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (bytes[i] == '"') {
            for (++i;; ++i) {
                if (i >= bytes.size()) {
                    ADD_FAILURE() << name << ": unterminated quote";
                    return records;
                }
                if (bytes[i] == '"') {
                    if (i + 1 < bytes.size() && bytes[i + 1] == '"') {
                        field += '"';
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += bytes[i];
            }
        } else {
            while (i < bytes.size() && bytes[i] != ',' && bytes[i] != '\r' && bytes[i] != '\n') {
                if (bytes[i] == '"') ADD_FAILURE() << name << ": quote inside an unquoted field at byte " << i;
                field += bytes[i++];
            }
        }
        record.push_back(std::move(field));
        field.clear();
        if (i < bytes.size() && bytes[i] == ',') {
            ++i;
            continue;
        }
        if (bytes.compare(i, 2, "\r\n") != 0) {
            ADD_FAILURE() << name << ": a record does not end in CR LF at byte " << i;
            return records;
        }
        i += 2;
        records.push_back(std::move(record));
        record.clear();
    }
    return records;
}

std::string number_as_workbook_writes_it(double d) {
    char text[40];
    std::snprintf(text, sizeof text, "%.16G", d);
    return text;
}

bool is_date_format(std::string code) {
    for (char& ch : code) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return code.find("yy") != std::string::npos;
}

// Every CSV file of folder against the sheet of the same name, cell by cell.
void expect_same_tables(const XlsxBook& book, const fs::path& folder) {
    std::set<std::string> files, sheets;
    for (const auto& e : fs::directory_iterator(folder)) files.insert(e.path().filename().string());
    for (const auto& name : book.sheet_names()) sheets.insert(name + ".csv");
    EXPECT_EQ(files, sheets);
    for (const XlsxSheet& sheet : book.sheets) {
        SCOPED_TRACE(sheet.name);
        const std::string bytes = slurp(folder / (sheet.name + ".csv"));
        EXPECT_NE(bytes.rfind("\xEF\xBB\xBF", 0), 0u) << "no byte-order mark";
        const auto records = parse_csv(bytes, sheet.name);
        ASSERT_FALSE(records.empty());
        const std::size_t cols = records[0].size();
        // Headings on row 2 from column B; the rows below, as many as the records.
        EXPECT_EQ(sheet.max_col, int(cols));
        EXPECT_EQ(sheet.max_row, int(records.size()));
        for (std::size_t r = 0; r < records.size(); ++r) {
            ASSERT_EQ(records[r].size(), cols) << "record " << r;
            for (std::size_t c = 0; c < cols; ++c) {
                const std::string& field = records[r][c];
                const XlsxCell* cell = sheet.at(int(r) + 1, int(c) + 1);
                const std::string where = "record " + std::to_string(r) + ", column " + records[0][c];
                if (!cell || cell->type == XlsxCellType::empty) {
                    EXPECT_EQ(field, "") << where;
                } else if (cell->is_string()) {
                    // The sheet holds a carriage return as "_x000D_".
                    EXPECT_EQ(field, std::regex_replace(cell->text, std::regex("_x000D_"), "\r")) << where;
                } else if (cell->type == XlsxCellType::boolean) {
                    EXPECT_EQ(field, cell->number ? "true" : "false") << where;
                } else if (is_date_format(book.format_of(*cell).num_format)) {
                    std::smatch m;
                    ASSERT_TRUE(std::regex_match(field, m, std::regex(R"((\d{4})-(\d\d)-(\d\d)(?:T(\d\d):(\d\d):(\d\d))?)")))
                        << where << ": " << field;
                    const double serial = xlsx_serial(std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]),
                                                      m[4].matched ? std::stoi(m[4]) : 0, m[5].matched ? std::stoi(m[5]) : 0,
                                                      m[6].matched ? std::stoi(m[6]) : 0);
                    EXPECT_NEAR(serial, cell->number, 1e-9) << where << ": " << field;
                } else {
                    ASSERT_NE(field, "") << where;
                    EXPECT_EQ(field.find_first_not_of("0123456789.-e+"), std::string::npos) << where << ": " << field;
                    char* end = nullptr;
                    const double value = std::strtod(field.c_str(), &end);
                    EXPECT_EQ(*end, '\0') << where << ": " << field;
                    EXPECT_EQ(number_as_workbook_writes_it(value), cell->text) << where << ": " << field;
                }
            }
        }
    }
}

bool has_temporary(const fs::path& folder) {
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.path().filename().string().find(".tmp") != std::string::npos) return true;
    return false;
}

// An invoice whose first line item's description needs quoting, under a UUID of its own.
std::string invoice_with_awkward_description() {
    std::string xml = slurp(kFixtures + "/cfdi40/cfdi40-real.xml");
    xml = std::regex_replace(xml, std::regex(R"( Descripcion="[^"]*")"),
                             R"( Descripcion="Caja, &quot;grande&quot;&#10;roja")", std::regex_constants::format_first_only);
    xml = std::regex_replace(xml, std::regex(R"( UUID="[^"]*")"), R"( UUID="0A1B2C3D-0000-4000-8000-00000000C5F0")");
    return xml;
}

TEST(CsvTables, EveryCellMatchesTheWorkbook) {
    TempDir dir("dovrel_csv");
    fs::copy(kFixtures, dir.file("in"), fs::copy_options::recursive);
    std::ofstream(dir.file("in/awkward.xml")) << invoice_with_awkward_description();
    fs::create_directories(dir.file("beside"));
    fs::create_directories(dir.file("instead"));

    Output o = cli(dir, {"excel", dir.file("in"), "-o", dir.file("out.xlsx"), "--csv", dir.file("beside"),
                         "--sin-tipo-cambio"});
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    EXPECT_NE(o.out.find(" Archivos CSV en \"" + dir.file("beside") + "\": Global.csv, Concepto.csv, "),
              std::string::npos)
        << o.out;
    const XlsxBook book = read_xlsx(dir.file("out.xlsx"));
    EXPECT_GE(book.sheets.size(), 8u);  // the fixtures reach most tables
    expect_same_tables(book, dir.file("beside"));
    const std::string concepto = slurp(dir.file("beside/Concepto.csv"));
    EXPECT_NE(concepto.find(",\"Caja, \"\"grande\"\"\nroja\","), std::string::npos);

    // Without -o: no workbook, and the same files with the same headings.
    // Files finish reading in any order, which decides which of two files
    // with one UUID gives the rows and the order of payroll columns: the
    // values are compared against the workbook above, not across runs.
    Output alone = cli(dir, {"excel", dir.file("in"), "--csv", dir.file("instead"), "--sin-tipo-cambio"});
    ASSERT_EQ(alone.code, 0) << alone.out << alone.err;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.file("instead")), fs::directory_iterator()),
              std::distance(fs::directory_iterator(dir.file("beside")), fs::directory_iterator()));
    for (const auto& e : fs::directory_iterator(dir.file("beside"))) {
        const std::string name = e.path().filename().string();
        const auto alone_records = parse_csv(slurp(fs::path(dir.file("instead")) / name), name);
        const auto beside_records = parse_csv(slurp(e.path()), name);
        ASSERT_FALSE(alone_records.empty()) << name;
        EXPECT_EQ(std::set<std::string>(alone_records[0].begin(), alone_records[0].end()),
                  std::set<std::string>(beside_records[0].begin(), beside_records[0].end()))
            << name;
    }
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename() != "out.xlsx") EXPECT_NE(e.path().extension(), ".xlsx") << e.path();

    // The tax workbook's tables, the same way.
    fs::create_directories(dir.file("tax"));
    Output tax = cli(dir, {"impuestos", dir.file("in"), "--rfc", "ISD950921HE5", "-o", dir.file("tax.xlsx"),
                           "--csv", dir.file("tax")});
    ASSERT_EQ(tax.code, 0) << tax.out << tax.err;
    expect_same_tables(read_xlsx(dir.file("tax.xlsx")), dir.file("tax"));
    fs::create_directories(dir.file("tax alone"));
    Output tax_alone = cli(dir, {"impuestos", dir.file("in"), "--rfc", "ISD950921HE5", "--csv", dir.file("tax alone")});
    ASSERT_EQ(tax_alone.code, 0) << tax_alone.out << tax_alone.err;
    std::set<std::string> with_workbook, alone_files;
    for (const auto& e : fs::directory_iterator(dir.file("tax"))) with_workbook.insert(e.path().filename().string());
    for (const auto& e : fs::directory_iterator(dir.file("tax alone"))) alone_files.insert(e.path().filename().string());
    EXPECT_EQ(alone_files, with_workbook);
}

// Values and quoting, written by the writer every run uses.
TEST(CsvTables, FieldsTakeTheirRfc4180Form) {
    const struct {
        const char* name;
        Cell cell;
        std::string field;
    } cases[] = {
        {"plain text", Cell("Venta de equipo"), "Venta de equipo"},
        {"blanks kept", Cell(" a b "), " a b "},
        {"comma", Cell("Pérez, Juan"), "\"Pérez, Juan\""},
        {"quotes doubled", Cell("tubo 3/4\" \"PVC\""), "\"tubo 3/4\"\" \"\"PVC\"\"\""},
        {"line feed", Cell("uno \ndos"), "\"uno \ndos\""},
        {"carriage return", Cell("uno\rdos"), "\"uno\rdos\""},
        {"accents stay UTF-8", Cell("Nómina ñandú"), "Nómina ñandú"},
        {"control shown as in the sheet", Cell("a\x01" "b"), "a\\x01b"},
        {"byte that is not UTF-8", Cell("caf\xE9"), "caf\\xE9"},
        {"empty text", Cell(""), ""},
        {"null", Cell(), ""},
        {"amount", Cell(100.5), "100.5"},
        {"negative amount", Cell(-1234567.891), "-1234567.891"},
        {"shortest round trip", Cell(0.1 + 0.2), "0.30000000000000004"},
        {"no thousands separator", Cell(1234567.0), "1234567"},
        {"negated zero", Cell(-0.0), "0"},
        {"large", Cell(1e21), "1e+21"},
        {"missing number", Cell(std::numeric_limits<double>::quiet_NaN()), ""},
        {"whole number", Cell(std::int64_t{-42}), "-42"},
        {"yes", Cell(true), "true"},
        {"date-time", Cell(DateTime{2024, 1, 31, 12, 5, 9}), "2024-01-31T12:05:09"},
        {"date", Cell(Date{2024, 1, 31}), "2024-01-31"},
        {"date before the sheet's calendar", Cell(DateTime{1899, 12, 31, 0, 0, 0}), "1899-12-31T00:00:00"},
    };
    ReportTable table({"Valor", "Nombre, \"razón\""});
    std::string expected = "Valor,\"Nombre, \"\"razón\"\"\"\r\n";
    for (const auto& c : cases) {
        table.append_row({c.cell, Cell("x")});
        expected += c.field + ",x\r\n";
    }
    TempDir dir("dovrel_csv");
    {
        CsvTables csv(dir.path());
        csv.write("concepto", table);
        csv.commit();
    }
    const std::string written = slurp(dir.file("Concepto.csv"));
    EXPECT_EQ(written, expected);
    // Case by case, for a readable failure.
    std::size_t at = written.find("\r\n") + 2;
    for (const auto& c : cases) {
        const std::string line = c.field + ",x\r\n";
        EXPECT_EQ(written.compare(at, line.size(), line), 0) << c.name;
        at += line.size();
    }
}

// Large tables go through the writer in blocks formatted on several
// threads: the records still come in order, and a folded table (line items
// kept as lists until written) gives the records of its expanded form.
TEST(CsvTables, LargeFoldedTableKeepsItsOrder) {
    ReportTable table({"UUID", "Importe"});
    std::vector<bool> listed = {false, true};
    std::vector<std::size_t> counts;
    for (int r = 0; r < 20000; ++r) {
        const std::size_t n = 1 + r % 3;
        CellList amounts;
        for (std::size_t e = 0; e < n; ++e) amounts.push_back(Cell(r + e / 10.0));
        table.append_row({Cell("u" + std::to_string(r)), Cell(amounts)});
        counts.push_back(n);
    }
    FoldedTable folded(table, listed, counts);
    TempDir dir("dovrel_csv");
    fs::create_directories(dir.file("folded"));
    fs::create_directories(dir.file("expanded"));
    {
        CsvTables csv(dir.file("folded"));
        csv.write("concepto", folded);
        csv.commit();
        CsvTables plain(dir.file("expanded"));
        plain.write("concepto", FoldedTable(table, listed, counts).expand());
        plain.commit();
    }
    const std::string bytes = slurp(dir.file("folded/Concepto.csv"));
    EXPECT_EQ(bytes, slurp(dir.file("expanded/Concepto.csv")));
    const auto records = parse_csv(bytes, "Concepto.csv");
    ASSERT_EQ(records.size(), folded.sheet_rows() + 1);
    std::size_t k = 1;
    for (int r = 0; r < 20000; ++r)
        for (std::size_t e = 0; e < counts[r]; ++e, ++k)
            ASSERT_EQ(records[k][0], "u" + std::to_string(r)) << "record " << k;
}

// A folder that cannot take the files is told before the reading; a file
// that cannot be written midway ends the run with nothing replaced, nothing
// half written and no workbook.
TEST(CsvTables, FailureLeavesTheFolderAsItWas) {
    TempDir dir("dovrel_csv");
    fs::create_directories(dir.file("in"));
    fs::copy_file(kFixtures + "/cfdi40/cfdi40-real.xml", dir.file("in/a.xml"));
    std::ofstream(dir.file("a file")) << "x";
    fs::create_directories(dir.file("locked"));
    fs::permissions(dir.file("locked"), fs::perms::owner_read | fs::perms::owner_exec);
    const bool root = ::geteuid() == 0;  // the permission bits do not stop root

    const struct {
        std::string name, folder, reason;
    } folders[] = {
        {"missing", dir.file("missing"), "no existe"},
        {"a file", dir.file("a file"), "no es una carpeta"},
        {"not writable", dir.file("locked"), "no hay permiso para escribir"},
    };
    for (const auto& f : folders) {
        if (root && f.name == "not writable") continue;
        SCOPED_TRACE(f.name);
        Output o = cli(dir, {"excel", dir.file("in"), "-o", dir.file("out.xlsx"), "--csv", f.folder, "--sin-tipo-cambio"});
        EXPECT_EQ(o.code, 1);
        EXPECT_NE(o.err.find("No se pueden escribir los archivos CSV en la carpeta \"" + f.folder + "\": " + f.reason),
                  std::string::npos)
            << o.err;
        EXPECT_EQ(o.out.find("Proceso iniciado."), std::string::npos) << "told before the reading";
        EXPECT_FALSE(fs::exists(dir.file("out.xlsx")));
    }
    fs::permissions(dir.file("locked"), fs::perms::owner_all);

    // Line items cannot be written (a folder holds their name): the earlier
    // Global.csv is not replaced, no temporary file stays, and no workbook.
    const fs::path out = dir.file("out");
    fs::create_directories(out / "Concepto.csv");
    std::ofstream(out / "Global.csv") << "viejo";
    Output o = cli(dir, {"excel", dir.file("in"), "-o", dir.file("out.xlsx"), "--csv", out.string(), "--sin-tipo-cambio"});
    EXPECT_EQ(o.code, 1);
    EXPECT_NE(o.err.find("No se pudo escribir el archivo CSV \"" + (out / "Concepto.csv").string() + "\""),
              std::string::npos)
        << o.err;
    EXPECT_EQ(slurp(out / "Global.csv"), "viejo");
    EXPECT_FALSE(has_temporary(out));
    EXPECT_FALSE(fs::exists(dir.file("out.xlsx")));

    // Once it can: every table replaced, and the file of a table this run
    // does not have (no payments) removed, as the workbook has no such sheet.
    fs::remove(out / "Concepto.csv");
    std::ofstream(out / "Pago.csv") << "viejo";
    o = cli(dir, {"excel", dir.file("in"), "--csv", out.string(), "--sin-tipo-cambio"});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_NE(slurp(out / "Global.csv"), "viejo");
    EXPECT_TRUE(fs::exists(out / "Concepto.csv"));
    EXPECT_FALSE(fs::exists(out / "Pago.csv"));
    EXPECT_FALSE(has_temporary(out));
}

}  // namespace
}  // namespace dovrel
