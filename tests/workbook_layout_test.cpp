// tests/workbook_layout_test.cpp
//
// Sheets readable as they open: columns as wide as their content (long texts
// up to a cap, dates and amounts always whole), headings wrapped on a row
// tall enough for them, a filter over each table; no value changed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "reports/workbook.h"
#include "support/xlsx_reader.h"
#include "support/temp_dir.h"

namespace dovrel {
namespace {

namespace fs = std::filesystem;

XlsxBook write_one(const std::string& path, const std::string& key, const ReportTable& table) {
    WorkbookWriter writer(path);
    writer.set_author("Dovrel CFDI");
    style_sheet(key, table, writer);
    writer.close();
    return read_xlsx(path);
}

TEST(WorkbookLayout, ColumnsFitTheirContentUnderTheCapAndTheTableIsFiltered) {
    const std::string long_path = "/home/contador/Documentos/Clientes/2023/Facturas recibidas/" +
                                  std::string(80, 'x') + ".xml";
    ReportTable t({"Documento", "Fecha", "UUID", "Total", "Régimen fiscal de emisor", "Tipo",
                   "Fecha de pago", "Cancelable"});
    t.append_row({long_path, Cell(DateTime{2023, 4, 1, 10, 15, 0}), "6F8A1C2E-4B7D-4E29-9A3B-1C2D3E4F5A6B",
                  Cell(1234567.89), "601", "I", Cell(Date{2023, 5, 2}), Cell(true)});
    t.append_row({"/a.xml", Cell(), "", Cell(-5.5), Cell(), "E", Cell(), Cell(false)});

    TempDir dir;
    const XlsxBook book = write_one(dir.file("layout.xlsx"), "global", t);
    const XlsxSheet& s = book.sheet("Global");

    // Column A stays as it was; every table column has a width.
    EXPECT_EQ(s.column_widths.count(0), 0u);
    for (int c = 1; c <= 8; ++c) ASSERT_EQ(s.column_widths.count(c), 1u) << c;
    struct Expect {
        int col;
        double at_least, below;
        const char* why;
    };
    for (const Expect& e : {Expect{1, 55, 66, "a long path stops at the cap"},
                            Expect{2, 17.5, 24, "a date-time shows whole"},
                            Expect{3, 33, 42, "a UUID shows whole"},
                            Expect{4, 10.5, 16, "an amount shows whole"},
                            Expect{5, 10, 17, "a long heading wraps rather than widening its column"},
                            Expect{6, 6.5, 10, "a short heading keeps room for the filter button"},
                            Expect{7, 10.5, 16, "a date shows whole"},
                            Expect{8, 10, 16, "a yes/no value shows whole"}}) {
        EXPECT_GE(s.column_widths.at(e.col), e.at_least) << e.why;
        EXPECT_LT(s.column_widths.at(e.col), e.below) << e.why;
    }

    // "Régimen fiscal de emisor" takes three lines: the heading row has their height.
    ASSERT_EQ(s.row_heights.count(1), 1u);
    EXPECT_DOUBLE_EQ(s.row_heights.at(1), 45);
    EXPECT_EQ(s.row_heights.count(2), 0u);  // data rows keep the default
    EXPECT_EQ(s.autofilter, "B2:I4");

    // The cells are as they were: a long text whole, numbers unformatted.
    EXPECT_EQ(s.at("B3")->text, long_path);
    EXPECT_DOUBLE_EQ(s.at("E3")->number, 1234567.89);
    EXPECT_EQ(book.format_of(*s.at("E3")).num_format, "General");
    EXPECT_EQ(book.format_of(*s.at("C3")).num_format, "yyyy-mm-dd hh:mm:ss");
}

TEST(WorkbookLayout, UnwrappedHeadingsKeepTheirWholeWidth) {
    // The payroll sheet's headings do not wrap: the column holds them on one line.
    ReportTable t({"Total de percepciones gravadas", "ISR"});
    t.append_row({Cell(1.0), Cell(2.0)});
    TempDir dir;
    const XlsxBook book = write_one(dir.file("nomina.xlsx"), "nómina", t);
    const XlsxSheet& s = book.sheet("Nómina");
    EXPECT_GE(s.column_widths.at(1), 27);
    EXPECT_EQ(s.row_heights.count(1), 0u);  // one line: the default height
    EXPECT_EQ(s.autofilter, "B2:C3");
}

}  // namespace
}  // namespace dovrel
