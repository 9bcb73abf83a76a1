// tests/reports_packing_test.cpp
//
// The packed records of a run: unpacking must give back exactly the tables
// that gathering the records directly builds, for every kind of CFDI and
// every kind of cell, so that the workbook does not change.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "cfdi/parsing_xml.h"
#include "reports/record_store.h"
#include "reports/report_table.h"

namespace dovrel {
namespace {

namespace fs = std::filesystem;

// Cell by cell, including the column order; numbers by their bits, so that
// NaN and -0.0 count as what they are.
void expect_same_tables(const ReportTables& want, const ReportTables& got) {
    for (const auto& sheet : report_sheets) {
        SCOPED_TRACE(sheet.key);
        const ReportTable& a = want.*sheet.table;
        const ReportTable& b = got.*sheet.table;
        ASSERT_EQ(a.column_names(), b.column_names());
        ASSERT_EQ(a.row_count(), b.row_count());
        for (std::size_t c = 0; c < a.column_count(); ++c)
            for (std::size_t r = 0; r < a.row_count(); ++r) {
                const Cell& x = a.cell(r, c);
                const Cell& y = b.cell(r, c);
                if (x.is_number() && y.is_number() && std::isnan(x.number())) {
                    EXPECT_TRUE(std::isnan(y.number()));
                    continue;
                }
                EXPECT_EQ(x, y) << "row " << r << ", column " << a.column_names()[c] << ": "
                                << x.debug_string() << " vs " << y.debug_string();
                if (x.is_number() && y.is_number())
                    EXPECT_EQ(std::signbit(x.number()), std::signbit(y.number()));
            }
    }
}

ReportTables through_store(const std::vector<ParsedInvoice>& invoices, bool* has_report_out = nullptr) {
    RecordStore store;
    for (ParsedInvoice copy : invoices) store.add(std::move(copy));
    if (has_report_out) *has_report_out = store.has_report();
    ReportTables tables;
    // Out of sheet order, as two threads may take them.
    for (std::size_t i = report_sheet_count; i-- > 0;) store.unpack(i, tables);
    return tables;
}

ReportTables gathered(const std::vector<ParsedInvoice>& invoices) {
    ReportTables tables;
    for (const ParsedInvoice& invoice : invoices) gather_report_records(invoice, tables);
    return tables;
}

TEST(RecordStore, EveryFixtureCfdiUnpacksToTheGatheredTables) {
    init_xml_reader();
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(DOVREL_SHARED_DIR "/fixtures/cfdi"))
        if (e.is_regular_file() && e.path().extension() == ".xml") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    ASSERT_GT(files.size(), 20u);
    std::vector<ParsedInvoice> invoices;
    // Twice over, so that kept texts are met again and repeated UUIDs stay rows.
    for (int round = 0; round < 2; ++round)
        for (const auto& f : files) invoices.push_back(parsing_xml(f, false, false, false));
    bool store_has_report = false;
    const ReportTables want = gathered(invoices);
    const ReportTables got = through_store(invoices, &store_has_report);
    EXPECT_TRUE(store_has_report);
    ASSERT_FALSE(want.nomina.empty());
    expect_same_tables(want, got);
}

TEST(RecordStore, EveryKindOfCellComesBackAsItWent) {
    const std::string long_text(3 << 20, 'x');  // larger than a block of kept texts
    Record odd{
        {"null", Cell()},
        {"empty", Cell("")},
        {"eight", Cell("12345678")},
        {"nine", Cell("123456789")},
        {"accents", Cell("Nómina ñ €")},
        {"huge", Cell(long_text)},
        {"embedded nul", Cell(std::string("a\0b", 3))},
        {"negative zero", Cell(-0.0)},
        {"nan", Cell(std::numeric_limits<double>::quiet_NaN())},
        {"tiny", Cell(std::numeric_limits<double>::denorm_min())},
        {"int min", Cell(std::numeric_limits<std::int64_t>::min())},
        {"int max", Cell(std::numeric_limits<std::int64_t>::max())},
        {"yes", Cell(true)},
        {"no", Cell(false)},
        {"datetime", Cell(DateTime{2024, 12, 31, 23, 59, 58})},
        {"odd datetime", Cell(DateTime{-1, 0, std::numeric_limits<int>::max(), std::numeric_limits<int>::min(), -7, 60})},
        {"date", Cell(Date{1900, 1, 1})},
        {"empty list", Cell(CellList{})},
        {"nested", Cell(CellList{Cell("123456789"), Cell(CellList{Cell(1.5), Cell()}), Cell(CellList{})})},
    };
    std::vector<ParsedInvoice> invoices = {
        // A section that is not reported ("pdf") is skipped by both.
        {{"global", odd}, {"pdf", Record{{"x", Cell(1.0)}}}, {"concepto", Record{{"nine", Cell("zz")}}}},
        {{"global", Record{{"new column", Cell("123456789")}, {"eight", Cell()}}}},
        {{"global", Record{}}},
        {{"error", Record{{"Archivo", Cell("a.xml")}, {"Error", Cell("mal")}}}},
    };
    expect_same_tables(gathered(invoices), through_store(invoices));

    // Every section key lands in the table gathering puts it in.
    for (const char* key : {"global", "concepto", "pago", "nomina", "retencion", "despensa", "combustible",
                            "estado combustible", "donataria", "error", "pdf", "other"}) {
        SCOPED_TRACE(key);
        ReportTables t;
        gather_report_records(ParsedInvoice{{key, Record{{"c", Cell(1.0)}}}}, t);
        int want = -1;
        for (std::size_t i = 0; i < report_sheet_count; ++i)
            if ((t.*report_sheets[i].table).row_count() == 1) want = static_cast<int>(i);
        EXPECT_EQ(RecordStore::sheet_of(key), want);
    }
}

TEST(RecordStore, HasReportAgreesWithTheGatheredTables) {
    const std::vector<std::pair<const char*, std::vector<ParsedInvoice>>> cases = {
        {"nothing", {}},
        {"errors only", {{{"error", Record{{"Error", Cell("x")}}}}}},
        {"complement only", {{{"donataria", Record{{"UUID", Cell("u")}}}}}},
        {"general record without columns", {{{"global", Record{}}}}},
        {"general record", {{{"global", Record{{"UUID", Cell("u")}}}}}},
        {"withholding record", {{{"retencion", Record{{"UUID", Cell("u")}}}}}},
        {"line items", {{{"concepto", Record{{"UUID", Cell("u")}}}}}},
    };
    for (const auto& [name, invoices] : cases) {
        SCOPED_TRACE(name);
        bool store_has = false;
        through_store(invoices, &store_has);
        EXPECT_EQ(store_has, has_report(gathered(invoices)));
    }
}

}  // namespace
}  // namespace dovrel
