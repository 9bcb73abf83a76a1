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
#include "cfdi/report_columns.h"
#include "reports/record_store.h"
#include "reports/report_table.h"
#include "reports/workbook.h"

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
    for (const auto& e : fs::recursive_directory_iterator(DOVREL_TEST_DATA_DIR "/fixtures/cfdi"))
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

// A line-item record of n items: every list column holds n texts, all one
// value unless given otherwise.
Record line_items(const std::string& uuid, const std::string& tipo, std::size_t n,
                  const std::vector<std::pair<std::string, Cell>>& changes = {}) {
    Record r;
    r.set("Documento", Cell(uuid + ".xml"));
    r.set("Fecha", Cell("2024-0" + std::to_string(1 + uuid.size() % 9) + "-01T10:00:00"));
    r.set("Tipo", Cell(tipo));
    r.set("UUID", Cell(uuid));
    for (const auto& name : concept_explode) r.set(name, Cell(CellList(n, Cell("7.50"))));
    for (const auto& [name, cell] : changes) {
        if (cell.is_null() && name.front() == '-') r.erase(name.substr(1));
        else r.set(name, cell);
    }
    return r;
}

// The line-item table as the export finishes it (narrowed while unpacked,
// folded, then expanded), against the table finished from the gathered
// records; or the same failure.
TEST(RecordStore, NarrowedLineItemsFinishAsTheGatheredOnes) {
    init_xml_reader();
    std::vector<ParsedInvoice> fixtures;
    for (const auto& e : fs::recursive_directory_iterator(DOVREL_TEST_DATA_DIR "/fixtures/cfdi"))
        if (e.is_regular_file() && e.path().extension() == ".xml")
            fixtures.push_back(parsing_xml(e.path().string(), false, false, false));
    const CellList varied = {Cell("1"), Cell("2.5"), Cell("")};
    const CellList uneven = {Cell("1"), Cell("2")};
    auto invoice = [](Record r) { return ParsedInvoice{{"concepto", std::move(r)}}; };
    struct Case {
        const char* name;
        std::vector<ParsedInvoice> invoices;
        bool fails;  // the table cannot be spread over rows
    };
    const std::vector<Case> cases = {
        {"sample files", fixtures, false},
        {"uniform, varied, empty and null lists, a credit note, a repeated UUID",
         {invoice(line_items("a", "I", 3, {{"Importe", Cell(varied)}, {"Descripción", Cell(CellList(3))}})),
          invoice(line_items("bb", "E", 2, {{"Cuenta predial", Cell(CellList{Cell("x"), Cell("y")})}})),
          invoice(line_items("ccc", "I", 1)),
          invoice(line_items("dddd", "I", 1, {{"Clave de unidad", Cell(CellList{})}})),
          invoice(line_items("a", "I", 2))},
         false},
        {"amounts that do not convert",
         {invoice(line_items("a", "I", 2, {{"Importe", Cell(CellList{Cell("x"), Cell("x")})}})),
          invoice(line_items("bb", "I", 2))},
         false},
        {"unequal lists", {invoice(line_items("a", "I", 3)), invoice(line_items("bb", "I", 3, {{"Importe", Cell(uneven)}}))}, true},
        {"a list column missing", {invoice(line_items("a", "I", 2)), invoice(line_items("bb", "I", 2, {{"-Importe", Cell()}}))}, true},
        {"a value where a list goes", {invoice(line_items("a", "I", 2, {{"Importe", Cell("7.50")}}))}, true},
    };
    for (const auto& [name, invoices, fails] : cases) {
        SCOPED_TRACE(name);
        ReportTables want_tables = gathered(invoices);
        std::string want_error, got_error;
        ReportTable want, got;
        try {
            finish_report_table(want_tables, 1);
            want = want_tables.concepto;
        } catch (const std::runtime_error& e) {
            want_error = e.what();
        }
        RecordStore store;
        for (ParsedInvoice copy : invoices) store.add(std::move(copy));
        ReportTables got_tables;
        store.unpack(1, got_tables, &concept_explode);
        // Every case but the last has a row of lists of one length to narrow.
        if (&name != &cases.back().name) EXPECT_FALSE(got_tables.concepto.narrowed_counts().empty());
        try {
            got = finish_folded_report_table(got_tables, 1).expand();
        } catch (const std::runtime_error& e) {
            got_error = e.what();
        }
        EXPECT_EQ(got_error, want_error);
        EXPECT_EQ(!want_error.empty(), fails);
        ReportTables a, b;
        a.concepto = want;
        b.concepto = got;
        expect_same_tables(a, b);
    }
}

// A table of many megabytes is unpacked in runs of pieces on several
// threads into one table: its columns must come in the order the records
// first name them (here some only in the last run), its rows in the order
// they were added, and its line items narrowed as one thread narrows them.
TEST(RecordStore, LargeTablesUnpackedOnSeveralThreadsAreTheSameTables) {
    std::vector<ParsedInvoice> invoices;
    const std::size_t count = 24000;  // about 10 MB packed: ten pieces
    for (std::size_t i = 0; i < count; ++i) {
        Record general;
        const std::string n = std::to_string(i);
        general.set("UUID", Cell("uuid-" + n + "-0000-1111-2222"));
        for (int c = 0; c < 56; ++c) general.set("c" + std::to_string(c), Cell("v" + std::to_string((i + c) % 997)));
        if (i % 7 == 0) general.erase("c3");
        if (i == count - 5) general.set("only late", Cell(1.5));
        if (i == count / 2) general.set("only in the middle", Cell(true));
        Record items = line_items("u" + n, i % 5 == 0 ? "E" : "I", 1 + i % 3,
                                  i % 11 == 0 ? std::vector<std::pair<std::string, Cell>>{{"Importe", Cell(CellList(1 + i % 3, Cell(double(i))))}}
                                              : std::vector<std::pair<std::string, Cell>>{});
        invoices.push_back({{"global", std::move(general)}, {"concepto", std::move(items)}});
    }
    ReportTables want = gathered(invoices);
    finish_report_table(want, 1);

    RecordStore store;
    for (ParsedInvoice copy : invoices) store.add(std::move(copy));
    ASSERT_GT(store.packed_bytes(0), std::size_t(8) << 20);
    ReportTables got;
    store.unpack(0, got);
    store.unpack(1, got, &concept_explode);
    got.concepto = finish_folded_report_table(got, 1).expand();
    ReportTables a, b;
    a.global = want.global;
    a.concepto = want.concepto;
    b.global = got.global;
    b.concepto = got.concepto;
    expect_same_tables(a, b);
    EXPECT_EQ(got.global.column_names().back(), "only late");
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
