// tests/text_files_test.cpp
//
// Delimited text files to one workbook: how file names become sheets, how
// fields are split and typed, and what happens to files that cannot be
// converted, checked by reading the workbook back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/log_line.h"
#include "reports/text_files.h"
#include "reports/workbook.h"
#include "support/xlsx_reader.h"
#include "support/temp_dir.h"

namespace dovrel {
namespace {

namespace fs = std::filesystem;

// capture takes this lock, so lines arriving from more than one thread are appended one at a time.
std::mutex g_mutex;
std::vector<std::string> g_log;

// The text after the first " AM " or " PM " is kept, so a line like "… 03:15:00 PM Reporte x"
// gives "Reporte x". A line with neither marker is kept whole. One trailing newline is removed.
void capture(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The message follows the stamp's AM/PM marker.
    auto at = line.find(" AM ");
    if (at == std::string::npos) at = line.find(" PM ");
    std::string message = at == std::string::npos ? line : line.substr(at + 4);
    if (!message.empty() && message.back() == '\n') message.pop_back();
    g_log.push_back(message);
}

// Each test starts with an empty log and its own sink, and TearDown removes the sink so later
// tests do not write into g_log.
class TextFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_log.clear();
        set_log_sink(capture);
    }
    void TearDown() override {
        set_log_sink(nullptr);
    }
    // Binary mode writes the bytes exactly as given, so CR LF and Latin-1 bytes reach the reader
    // unchanged. Parent directories are created for paths like "a/datos.txt".
    std::string write(const std::string& rel, const std::string& bytes) {
        fs::path p = dir / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
    // made is declared before dir, so the directory exists when dir copies its path.
    TempDir made{"dovrel_text"};
    fs::path dir = made.path();
};

// A .asc extension in either case gives '|', and anything else gives '~'. A known code maps to its
// catalog name. Otherwise the stem is used with its first letter upper-cased and the rest
// lower-cased, cut to 31 characters. The characters [ ] : ? and an enclosing ' become "_".
TEST_F(TextFilesTest, FileNamesGiveSeparatorAndSheetName) {
    struct Case {
        std::string file;
        char separator;
        std::string sheet;
    };
    const std::vector<Case> cases = {
        {"3459874_501.asc", '|', "501 datos generales"},
        {"Resumen.asc", '|', "Resumen"},  // its last seven characters are men.asc
        {"3459874_553.asc", '|', "553 permisos (rrna)"},
        {"3459874_Sel.asc", '|', "Selección automatizada"},
        {"3459874_999.asc", '|', "3459874_999"},
        {"3459874_SEL.asc", '|', "3459874_sel"},  // the catalog's letter case counts
        {"DATOS.ASC", '|', "Datos"},
        {"D4E5F6A7_01.txt", '~', "D4e5f6a7_01"},
        {"metadata", '~', "Metadata"},
        {"archivo.tar.gz", '~', "Archivo.tar"},
        {"Registro de operaciones del ejercicio 2025 completo", '~', "Registro de operaciones del eje"},
        {"Señales de pedimentos aduaneros de 2025.txt", '~', "Señales de pedimentos aduaneros"},
        // Characters a sheet name cannot hold give way instead of losing the file.
        {"Factura [1]: copia?.txt", '~', "Factura _1__ copia_"},
        {"'citado'.txt", '~', "_citado_"},
        {".txt", '~', ".txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TextFileRule rule = text_file_rule(c.file);
        EXPECT_EQ(rule.separator, c.separator);
        EXPECT_EQ(sheet_name_for_key(rule.sheet_key), c.sheet);
    }
}

// A column takes the one type all its non-empty fields share. A single non-number makes every
// field text. Leading zeros and sixteen-digit values stay text, and surrounding spaces are trimmed
// for numbers.
TEST_F(TextFilesTest, ColumnsTakeTheTypeAllTheirFieldsShare) {
    using V = std::vector<std::string_view>;
    struct Case {
        const char* name;
        V fields;
        std::vector<Cell> want;
    };
    const std::vector<Case> cases = {
        {"whole numbers with an empty field", {"1", "-2", "", "+3"}, {std::int64_t{1}, std::int64_t{-2}, Cell(), std::int64_t{3}}},
        {"decimals", {"1", "2.5", " 3 ", "1e3"}, {1.0, 2.5, 3.0, 1000.0}},
        {"postal codes keep their zeros", {"01000", "44100"}, {"01000", "44100"}},
        {"a zero alone is a number", {"0", "10"}, {std::int64_t{0}, std::int64_t{10}}},
        {"decimal with a leading zero digit", {"0.5", "007.5"}, {"0.5", "007.5"}},
        {"sixteen digits stay exact as text", {"1234567890123456", "1"}, {"1234567890123456", "1"}},
        {"fifteen digits are still a number", {"123456789012345"}, {std::int64_t{123456789012345}}},
        {"one word makes text", {"1.5", "NA"}, {"1.5", "NA"}},
        {"thousands separators are text", {"1,234.00"}, {"1,234.00"}},
        {"blank is not empty", {" ", "1"}, {" ", "1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(type_column(c.fields), c.want);
    }
    // With this option, whole numbers become doubles only when the column also has an empty field.
    // With no empties they stay int64.
    ColumnTyping doubles;
    doubles.whole_with_empties_as_double = true;
    EXPECT_EQ(type_column(V{"1", ""}, doubles), (std::vector<Cell>{1.0, Cell()}));
    EXPECT_EQ(type_column(V{"1", "2"}, doubles), (std::vector<Cell>{std::int64_t{1}, std::int64_t{2}}));
}

TEST_F(TextFilesTest, ReadingSplitsTrimsAndDecodes) {
    // Data stage: Latin-1, "|" closing every line, a blank line, a short row
    // and one closed by more than one "|".
    std::string asc = write("3459874_501.asc",
                            "Patente|Pedimento|Raz\xF3n social|\r\n"
                            "  3420|0001234|PE\xD1" "A ALIMENTOS|\r\n"
                            "\r\n"
                            "3420|0001235|\r\n"
                            "3421|0001236|X|||\r\n");
    // The closing "|" adds no column, and the blank line is skipped. The short row gets an empty
    // cell, and the row closed by "|||" reads like the others.
    ReportTable t = read_text_file(asc, '|');
    ASSERT_EQ(t.column_names(), (std::vector<std::string>{"Patente", "Pedimento", "Razón social"}));
    EXPECT_EQ(t.column("Patente"), (std::vector<Cell>{std::int64_t{3420}, std::int64_t{3420}, std::int64_t{3421}}));
    EXPECT_EQ(t.column("Pedimento"), (std::vector<Cell>{"0001234", "0001235", "0001236"}));
    EXPECT_EQ(t.column("Razón social"), (std::vector<Cell>{"PEÑA ALIMENTOS", Cell(), "X"}));

    // SAT metadata: UTF-8, records ending in CR LF with a stray LF inside a
    // quoted name, an empty heading and a repeated one.
    std::string meta = write("meta.txt",
                             "Uuid~NombreEmisor~~Monto~Monto\r\n"
                             "A1~\"ÑANDÚ\nSUCURSAL\"~x~1124.11~7\r\n"
                             "B2~JOSÉ~~12~8\r\n");
    // The empty third heading becomes "Columna 3", and the second "Monto" becomes "Monto (2)". The
    // quotes stay in the value, and the LF inside them does not split the record.
    ReportTable m = read_text_file(meta, '~');
    ASSERT_EQ(m.column_names(), (std::vector<std::string>{"Uuid", "NombreEmisor", "Columna 3", "Monto", "Monto (2)"}));
    ASSERT_EQ(m.row_count(), 2u);
    EXPECT_EQ(m.column("NombreEmisor"), (std::vector<Cell>{"\"ÑANDÚ\nSUCURSAL\"", "JOSÉ"}));
    // One decimal field makes the whole column double, so "12" reads as 12.0.
    EXPECT_EQ(m.column("Monto"), (std::vector<Cell>{1124.11, 12.0}));

    // LF files split at every LF.
    std::string lf = write("lf.txt", "a~b\n1~2\n3~4");
    // The final line has no newline and still counts as a row.
    EXPECT_EQ(read_text_file(lf, '~').row_count(), 2u);

    // Outside quotes a lone LF ends the record, also in a CR LF file; a record
    // wider than the headings is refused rather than cut.
    EXPECT_EQ(read_text_file(write("crlf.txt", "a~b\r\n1~2\r\nA~B\n3~4\r\n"), '~').row_count(), 3u);
    // The records after the headings are 1~2, A~B and 3~4, which makes three. In the second file,
    // 3~4~5 has three fields under two headings, so the read throws.
    EXPECT_THROW(read_text_file(write("ancho.txt", "a~b\r\n1~2\r\n1~2\n3~4~5\r\n"), '~'), std::runtime_error);

    // A file of only blank lines has no headings and throws, and so does a missing file.
    EXPECT_THROW(read_text_file(write("vacio.txt", " \r\n\r\n"), '~'), std::runtime_error);
    EXPECT_THROW(read_text_file((dir / "no-existe.txt").string(), '~'), std::runtime_error);
}

TEST_F(TextFilesTest, WorkbookKeepsEveryFileAndReportsTheOnesThatFail) {
    const std::vector<std::string> files = {
        write("3459874_501.asc", "Patente|Pedimento|\n3420|0001234|\n"),
        write("a/datos.txt", "Uuid~Monto\nA1~10.5\n"),
        write("b/DATOS.txt", "Uuid~Monto\nB2~20\n"),  // the same sheet name: kept as "Datos (2)"
        write("solo_encabezado.txt", "Uuid~Monto\n"),
        (dir / "perdido.txt").string(),
        write("vacio.txt", ""),
    };
    fs::path out = dir / "salida.xlsx";
    // Six inputs give three sheets. A file with only headings is logged as having no data but is
    // not a failure. The missing and empty files are failures, named by file name only, in input
    // order.
    TextFilesResult result = text_files_to_excel(files, out.string());
    EXPECT_EQ(result.sheets, 3u);
    ASSERT_EQ(result.failures.size(), 2u);
    EXPECT_EQ(result.failures[0].file, "perdido.txt");
    EXPECT_EQ(result.failures[1].file, "vacio.txt");
    EXPECT_FALSE(result.failures[0].reason.empty());

    EXPECT_EQ(g_log, (std::vector<std::string>{
                         "Reporte solo_encabezado sin datos.",
                         "No se pudo convertir el archivo perdido.txt: " + result.failures[0].reason,
                         "No se pudo convertir el archivo vacio.txt: " + result.failures[1].reason}));

    // Headings sit on row 2 starting at column B, and data starts on row 3. The pane is frozen at
    // A3, just below the headings.
    XlsxBook book = read_xlsx(out.string());
    EXPECT_EQ(book.author, "Dovrel CFDI");
    EXPECT_EQ(book.sheet_names(), (std::vector<std::string>{"501 datos generales", "Datos", "Datos (2)"}));
    const XlsxSheet& stage = book.sheet("501 datos generales");
    EXPECT_EQ(stage.at("B2")->text, "Patente");
    EXPECT_EQ(stage.at("C2")->text, "Pedimento");
    EXPECT_EQ(stage.max_col, 2);  // the closing "|" added no column
    EXPECT_EQ(stage.at("B3")->number, 3420);
    EXPECT_TRUE(stage.at("C3")->is_string());
    EXPECT_EQ(stage.at("C3")->text, "0001234");
    EXPECT_EQ(stage.pane_top_left, "A3");
    EXPECT_EQ(book.sheet("Datos").at("B3")->text, "A1");
    EXPECT_EQ(book.sheet("Datos (2)").at("B3")->text, "B2");
    EXPECT_EQ(book.sheet("Datos (2)").at("C3")->number, 20);
}

// An output path whose directory does not exist makes the whole call throw, instead of being
// listed as a failure.
TEST_F(TextFilesTest, WorkbookThatCannotBeWrittenIsAFailureOfTheCommand) {
    std::vector<std::string> files = {write("a.txt", "x~y\n1~2\n")};
    EXPECT_THROW(text_files_to_excel(files, (dir / "no/existe/salida.xlsx").string()), std::runtime_error);
}

}  // namespace
}  // namespace dovrel
