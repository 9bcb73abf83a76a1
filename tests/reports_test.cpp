// tests/reports_test.cpp
//
// Report tables built from hand-made read results, column conversions, and
// workbooks written with the sheet style and read back cell by cell.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <QString>

#include "base/log_line.h"
#include "cfdi/parsing_xml.h"
#include "cfdi/report_columns.h"
#include "reports/report_table.h"
#include "reports/workbook.h"
#include "support/xlsx_reader.h"
#include "support/temp_dir.h"

namespace dovrel {

// GoogleTest finds a PrintTo overload by argument-dependent lookup in the value's own namespace,
// so this one sits in dovrel rather than in the anonymous namespace; failing EXPECT_EQ on cells
// then shows debug_string() instead of raw bytes.
void PrintTo(const Cell& cell, std::ostream* os) { *os << cell.debug_string(); }

namespace {

namespace fs = std::filesystem;

// Short builder for list cells, so nested lists read as L({L({"1"})}): a one-element list whose
// only element is itself a list.
Cell L(std::initializer_list<Cell> items) { return Cell(CellList(items)); }

// A column of a table as cells, for whole-column comparisons.
std::vector<Cell> col(const ReportTable& t, const std::string& name) { return t.column(name); }

// Sets each named section on a fresh ParsedInvoice in the order given; the build keys on these
// section names ("global", "concepto", "pago", ...).
ParsedInvoice invoice(std::initializer_list<std::pair<const char*, Record>> sections) {
    ParsedInvoice p;
    for (const auto& [key, record] : sections) p.set(key, record);
    return p;
}

// A general record with the columns the build addresses, amounts as read.
Record global_record(const std::string& doc, const Cell& uuid, const std::string& tipo,
                     const std::string& fecha, const std::string& subtotal = "100.00",
                     const Cell& iva = 16.0, const Cell& isr = Cell(), const std::string& descuento = "",
                     const std::string& total = "116.00") {
    // The key order is part of the test: Documento, Fecha, Tipo, Versión, UUID, then "Tipo de
    // cambio" at index 5, which GatherUnionsColumnsInOrderOfFirstAppearance checks. Amounts come
    // as text except IVA (a number by default) and the null ISR, so conversion sees both kinds.
    return Record{{"Documento", doc},
                  {"Fecha", fecha},
                  {"Tipo", tipo},
                  {"Versión", "4.0"},
                  {"UUID", uuid},
                  {"Tipo de cambio", "1"},
                  {"Subtotal", subtotal},
                  {"IVA trasladado", iva},
                  {"IEPS trasladado", Cell()},
                  {"Impuesto local trasladado", Cell()},
                  {"ISR retenido", isr},
                  {"IVA retenido", Cell()},
                  {"IEPS retenido", Cell()},
                  {"Impuesto local retenido", Cell()},
                  {"Descuento", descuento},
                  {"Total", total}};
}

// A line-item record: head columns, then one list per item column.
Record concepto_record(const std::string& doc, const Cell& uuid, const std::string& tipo,
                       const std::string& fecha, const CellList& valor, const CellList& importe,
                       const CellList& descuento) {
    // Seven head columns are set first so they lead the table; the line-item lists follow.
    Record r{{"Documento", doc}, {"Fecha", fecha}, {"Tipo", tipo}, {"Versión", "4.0"}, {"UUID", uuid},
             {"Moneda", "MXN"}, {"Tipo de cambio", "1"}};
    // The number of line items is taken from valor; callers pass importe and descuento of the same
    // length, since lists of unequal length make the build fail.
    const std::size_t n = valor.size();
    // Every list column gets n empty texts, so all item columns agree in length before the four
    // overrides below replace some of them.
    for (const auto& name : concept_explode) r.set(name, Cell(CellList(n, Cell(""))));
    r.set("Cantidad", Cell(CellList(n, Cell("1"))));
    r.set("Valor unitario", Cell(valor));
    r.set("Importe", Cell(importe));
    r.set("Descuento", Cell(descuento));
    return r;
}

// The sink is a plain function, so the lines it receives are kept in this global; only one
// LogCapture should be alive at a time.
std::vector<std::string> g_log;
void capture(const std::string& line) { g_log.push_back(line); }

// Scoped capture: construction clears earlier lines and installs the sink, and destruction removes
// it, so later tests log normally.
struct LogCapture {
    LogCapture() {
        g_log.clear();
        set_log_sink(&capture);
    }
    ~LogCapture() { set_log_sink(nullptr); }
    // A line matches when it ends with a space, the message and a newline, and has something
    // before that space. For example, logged("Reporte global sin datos.") looks for " Reporte
    // global sin datos.\n" at the end of a longer line.
    bool logged(const std::string& message) const {
        const std::string tail = " " + message + "\n";
        for (const auto& line : g_log)
            if (line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
                return true;
        return false;
    }
};

// One folder for the whole run, removed as the program ends.
fs::path temp_dir() {
    // A function-local static is built on the first call and destroyed at program exit, so every
    // test shares one folder and must use its own file names.
    static const TempDir dir("dovrel_reports_test");
    return dir.path();
}

fs::path temp_path(const std::string& name) { return temp_dir() / name; }

// ---------------------------------------------------------------------------
// custom_conversion

struct ConversionCase {
    // Shown in SCOPED_TRACE, so a failing case can be found among the rows.
    const char* label;
    // The conversion kind passed to custom_conversion; the cases use "numeric" and "date".
    const char* kind;
    std::vector<Cell> in;
    std::vector<Cell> out;  // empty: the column comes back unchanged
};

// Conversion is all or nothing per column: one value that does not convert leaves every value of
// that column as it came in.
TEST(CustomConversion, AllOrNothingPerColumn) {
    const DateTime t1{2023, 4, 1, 10, 15, 0};
    // Null and empty text become null. Numeric cells become doubles, so the int64 4 becomes 4.0.
    // Thousands separators, currency signs, hex, nan/inf words, a bare exponent and overflow
    // (1e999) all spoil the column. For dates, mixing date-only and date-time forms, an impossible
    // day, a blank in place of T, an offset or hour 24 also spoil it.
    const std::vector<ConversionCase> cases = {
        {"decimal, empty text and null", "numeric", {"100.50", "", Cell()}, {100.5, Cell(), Cell()}},
        {"blanks, signs, exponent, bare point", "numeric", {" -1.5e2 ", "+3", ".5", "7.", "0"},
         {-150.0, 3.0, 0.5, 7.0, 0.0}},
        {"numbers stay numbers", "numeric", {Cell(2.5), Cell(std::int64_t{4}), "1"}, {2.5, 4.0, 1.0}},
        {"thousands separator spoils the column", "numeric", {"1,234.00", "5"}, {}},
        {"currency sign", "numeric", {"$5"}, {}},
        {"not a number word", "numeric", {"nan"}, {}},
        {"infinity word", "numeric", {"inf"}, {}},
        {"hexadecimal", "numeric", {"0x10"}, {}},
        {"underscore digits", "numeric", {"1_000"}, {}},
        {"exponent without digits", "numeric", {"1e"}, {}},
        {"overflow", "numeric", {"1e999"}, {}},
        {"a label among numbers", "numeric", {"1.0", "01 Pago definitivo IVA"}, {}},
        {"date-times and empties", "date", {"2023-04-01T10:15:00", "", Cell()}, {t1, Cell(), Cell()}},
        {"a date alone is midnight", "date", {"2023-04-15"}, {DateTime{2023, 4, 15, 0, 0, 0}}},
        {"a date cell becomes a date-time", "date", {Cell(Date{2024, 2, 29})}, {DateTime{2024, 2, 29}}},
        {"mixed forms", "date", {"2023-04-15", "2023-04-01T10:15:00"}, {}},
        {"impossible day", "date", {"2023-02-29"}, {}},
        {"blank instead of T", "date", {"2023-04-01 10:15:00"}, {}},
        {"time zone offset", "date", {"2023-04-01T10:15:00-06:00"}, {}},
        {"hour out of range", "date", {"2023-04-01T24:00:00"}, {}},
        {"text among dates", "date", {"2023-04-01T10:15:00", "ayer"}, {}},
    };
    // Each case runs alone, so one column's failure cannot leak into another case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // An empty out means the column must come back exactly as it went in.
        const std::vector<Cell> expected = c.out.empty() ? c.in : c.out;
        EXPECT_EQ(custom_conversion(c.in, c.kind), expected);
    }
}

// ---------------------------------------------------------------------------
// Report tables

TEST(ReportTables, GatherUnionsColumnsInOrderOfFirstAppearance) {
    // The second record adds "Estado" and drops "Tipo de cambio", so the union has to both append
    // a new column and fill a missing one.
    std::vector<ParsedInvoice> results = {
        invoice({{"global", global_record("a.xml", "A", "I", "2023-01-02T00:00:00")}}),
        invoice({{"global", [] {
                      Record r = global_record("b.xml", "B", "I", "2023-01-01T00:00:00");
                      r.set("Estado", "Vigente");
                      r.erase("Tipo de cambio");
                      return r;
                  }()}}),
    };
    // The result is tested for presence before it is dereferenced; an empty result means nothing
    // to report (see NothingToReportWithoutMainSections).
    auto tables = build_report_tables(results);
    ASSERT_TRUE(tables);
    const ReportTable& g = tables->global;
    // "Estado" is first named by the second record, so it goes after every column of the first
    // one. "Tipo de cambio" keeps its place from the first record even though the row sorted first
    // lacks it.
    ASSERT_EQ(g.column_names().back(), "Estado");
    EXPECT_EQ(g.column_names()[5], "Tipo de cambio");
    // Sorted by date: b.xml first, which lacks "Tipo de cambio" and has "Estado".
    EXPECT_EQ(col(g, "Documento"), (std::vector<Cell>{"b.xml", "a.xml"}));
    // The missing value is null, and the text "1" of a.xml has been converted to the number 1.0.
    EXPECT_EQ(col(g, "Tipo de cambio"), (std::vector<Cell>{Cell(), 1.0}));
    EXPECT_EQ(col(g, "Estado"), (std::vector<Cell>{"Vigente", Cell()}));
}

// With the dates given, sorting alone would put copy.xml (Jan 1) first. Dropping duplicates
// instead keeps first.xml, the first U-1 in input order. Null and empty UUIDs count as one key, so
// only no-uuid-1.xml survives of the three. The two kept rows are then sorted by date: no-uuid-1
// (Jan 4) before first (Jan 5).
TEST(ReportTables, RepeatedUuidsKeepTheFirstCompletedInEveryTable) {
    auto both = [](const std::string& doc, const Cell& uuid, const std::string& fecha) {
        return invoice({{"global", global_record(doc, uuid, "I", fecha)},
                        {"concepto", concepto_record(doc, uuid, "I", fecha, {"1"}, {"1"}, {""})}});
    };
    // Each CFDI carries both a general and a line-item record, so the same merge can be checked in
    // both tables.
    std::vector<ParsedInvoice> results = {
        both("first.xml", "U-1", "2023-01-05T00:00:00"),
        both("no-uuid-1.xml", Cell(), "2023-01-04T00:00:00"),
        both("copy.xml", "U-1", "2023-01-01T00:00:00"),
        both("no-uuid-2.xml", "", "2023-01-03T00:00:00"),
        both("no-uuid-3.xml", Cell(), "2023-01-02T00:00:00"),
        invoice({{"error", Record{{"Documento", "bad.xml"}, {"Error", "x"}}}}),
        invoice({{"error", Record{{"Documento", "bad.xml"}, {"Error", "x"}}}}),
    };
    auto tables = build_report_tables(results);
    ASSERT_TRUE(tables);
    const std::vector<Cell> kept = {"no-uuid-1.xml", "first.xml"};
    EXPECT_EQ(col(tables->global, "Documento"), kept);
    EXPECT_EQ(col(tables->concepto, "Documento"), kept);
    // Error records are never merged.
    EXPECT_EQ(tables->error.row_count(), 2u);
}

// For type "E" or the word "egreso", Subtotal, IVA trasladado and Total turn negative while ISR
// retenido and Descuento turn positive. For "I" it is the reverse. Line items follow the same
// rule: unit value and amount take the document's sign, the discount the opposite one.
TEST(ReportTables, SignsOfGeneralAndLineItemAmounts) {
    struct Case {
        const char* tipo;
        // Expected values for the five general columns, in the order of the names list below.
        std::vector<Cell> general;  // Subtotal, IVA trasladado, ISR retenido, Descuento, Total
        // Expected values for the three line-item columns, in the order of the item names list
        // below.
        std::vector<Cell> item;     // Valor unitario, Importe, Descuento
    };
    const std::vector<Case> cases = {
        {"E", {-100.0, -16.0, 10.0, 5.0, -106.0}, {-100.0, -100.0, 5.0}},
        {"egreso", {-100.0, -16.0, 10.0, 5.0, -106.0}, {-100.0, -100.0, 5.0}},
        {"I", {100.0, 16.0, -10.0, -5.0, 106.0}, {100.0, 100.0, -5.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tipo);
        // The general amounts are given as text ("100", "5", "106") and as numbers (16.0, 10.0),
        // so the sign rule is checked on converted text and on numbers alike.
        std::vector<ParsedInvoice> results = {invoice(
            {{"global", global_record("a.xml", "A", c.tipo, "2023-01-01T00:00:00", "100", 16.0, 10.0, "5", "106")},
             {"concepto", concepto_record("a.xml", "A", c.tipo, "2023-01-01T00:00:00", {"100"}, {"100"}, {"5"})}})};
        auto t = build_report_tables(results);
        ASSERT_TRUE(t);
        const std::vector<std::string> general = {"Subtotal", "IVA trasladado", "ISR retenido", "Descuento", "Total"};
        for (std::size_t i = 0; i < general.size(); ++i)
            EXPECT_EQ(t->global.column(general[i])[0], c.general[i]) << general[i];
        // The exchange rate "1" is converted but keeps its sign whatever the type.
        EXPECT_EQ(t->global.column("Tipo de cambio")[0], Cell(1.0));
        const std::vector<std::string> item = {"Valor unitario", "Importe", "Descuento"};
        for (std::size_t i = 0; i < item.size(); ++i)
            EXPECT_EQ(t->concepto.column(item[i])[0], c.item[i]) << item[i];
        // Quantity and tax columns stay as read; the date is a date-time.
        EXPECT_EQ(t->concepto.column("Cantidad")[0], Cell("1"));
        // A full date-time text becomes a DateTime cell.
        EXPECT_EQ(t->global.column("Fecha")[0], Cell(DateTime{2023, 1, 1}));
    }
}

// All three CFDIs share one date, so the rows are ordered by UUID: A, then B's three items, then
// N. N has no items and still gives one row, with null in the item columns.
TEST(ReportTables, LineItemsExpandIntoRowsSortedByDateThenUuid) {
    std::vector<ParsedInvoice> results = {
        invoice({{"global", global_record("b.xml", "B", "I", "2023-03-01T00:00:00")},
                 {"concepto", concepto_record("b.xml", "B", "I", "2023-03-01T00:00:00", {"1", "2", "3"},
                                              {"1", "2", "3"}, {"", "", ""})}}),
        invoice({{"global", global_record("none.xml", "N", "I", "2023-03-01T00:00:00")},
                 {"concepto", concepto_record("none.xml", "N", "I", "2023-03-01T00:00:00", {}, {}, {})}}),
        invoice({{"global", global_record("a.xml", "A", "I", "2023-03-01T00:00:00")},
                 {"concepto", concepto_record("a.xml", "A", "I", "2023-03-01T00:00:00", {"9"}, {"9"}, {"1"})}}),
    };
    auto t = build_report_tables(results);
    ASSERT_TRUE(t);
    const ReportTable& c = t->concepto;
    EXPECT_EQ(col(c, "UUID"), (std::vector<Cell>{"A", "B", "B", "B", "N"}));
    // The text values are converted to numbers. N's row has no item, so its unit value is null.
    EXPECT_EQ(col(c, "Valor unitario"), (std::vector<Cell>{9.0, 1.0, 2.0, 3.0, Cell()}));
    // An empty text descuento converts to an empty cell; the document columns repeat.
    EXPECT_EQ(col(c, "Descuento"), (std::vector<Cell>{-1.0, Cell(), Cell(), Cell(), Cell()}));
    // The head columns repeat on every item row, including N's itemless row.
    EXPECT_EQ(col(c, "Moneda"), (std::vector<Cell>(5, "MXN")));
    // B's items carry empty texts, which stay empty text. N has no item, so its cell is null, not
    // "".
    EXPECT_EQ(col(c, "Clave de prodserv"), (std::vector<Cell>{"", "", "", "", Cell()}));
}

// Builds a payment record: eleven scalar totals of "10.00"; per-payment lists ("Fecha de pago",
// "Moneda", "Monto") as long as pagos; and per-document columns as one list per payment holding
// one entry per related document.
Record pago_record(const std::string& doc, const std::string& uuid, const std::string& fecha,
                   const CellList& pagos, const std::vector<CellList>& docs) {
    Record r{{"Documento", doc}, {"Fecha", fecha}, {"Tipo", "P"}, {"Versión", "2.0"}, {"UUID", uuid}};
    const char* totals[] = {"Total pagos", "Total base IVA exento", "Total base IVA 0% traslado",
                            "Total IVA 0% traslado", "Total base IVA 8% traslado", "Total IVA 8% traslado",
                            "Total base IVA 16% traslado", "Total IVA 16% traslado", "Total retenciones ISR",
                            "Total retenciones IVA", "Total retenciones IEPS"};
    for (const char* name : totals) r.set(name, "10.00");
    r.set("Fecha de pago", Cell(CellList(pagos.size(), Cell("2023-02-01T12:00:00"))));
    r.set("Moneda", Cell(CellList(pagos.size(), Cell("MXN"))));
    r.set("Monto", Cell(pagos));
    // For each payment the document UUIDs, amounts paid and ISR withheld are gathered in step, so
    // each inner list has the same length as its docs entry.
    CellList uuids, pagado, isr;
    for (const auto& d : docs) {
        uuids.push_back(Cell(d));
        CellList amounts, withheld;
        for (const auto& u : d) {
            // A null document UUID gets null amounts, so a payment without documents shows no
            // amount.
            amounts.push_back(u.is_null() ? Cell() : Cell("1.00"));
            withheld.push_back(u.is_null() ? Cell() : Cell(2.0));
        }
        pagado.push_back(Cell(amounts));
        isr.push_back(Cell(withheld));
    }
    r.set("UUID de documento", Cell(uuids));
    r.set("Importe pagado", Cell(pagado));
    r.set("ISR retencion", Cell(isr));
    return r;
}

// P1 has two payments, the first with three documents (A, B, C) and the second with one (D): four
// rows. P0 has one payment with a null document: one row. P0 sorts first by date.
TEST(ReportTables, PaymentsExpandTwiceAndShowTotalsOnce) {
    std::vector<ParsedInvoice> results = {
        invoice({{"pago", pago_record("p.xml", "P1", "2023-02-02T00:00:00", {"300.00", "50.00"},
                                      {{"A", "B", "C"}, {"D"}})}}),
        invoice({{"pago", pago_record("q.xml", "P0", "2023-02-01T00:00:00", {"7.00"}, {{Cell()}})}}),
    };
    auto t = build_report_tables(results);
    ASSERT_TRUE(t);
    const ReportTable& p = t->pago;
    EXPECT_EQ(col(p, "UUID"), (std::vector<Cell>{"P0", "P1", "P1", "P1", "P1"}));
    EXPECT_EQ(col(p, "UUID de documento"), (std::vector<Cell>{Cell(), "A", "B", "C", "D"}));
    // Monto belongs to the payment, so 300 repeats on each of its three document rows and 50
    // appears once.
    EXPECT_EQ(col(p, "Monto"), (std::vector<Cell>{7.0, 300.0, 300.0, 300.0, 50.0}));
    // The totals show only on the first row of each CFDI: P0's single row and P1's first row.
    EXPECT_EQ(col(p, "Total pagos"), (std::vector<Cell>{10.0, 10.0, Cell(), Cell(), Cell()}));
    EXPECT_EQ(col(p, "Total retenciones IEPS"), (std::vector<Cell>{10.0, 10.0, Cell(), Cell(), Cell()}));
    EXPECT_EQ(col(p, "Importe pagado"), (std::vector<Cell>{Cell(), 1.0, 1.0, 1.0, 1.0}));
    // ISR withheld is given as 2.0 and comes out negative on every document row.
    EXPECT_EQ(col(p, "ISR retencion"), (std::vector<Cell>{Cell(), -2.0, -2.0, -2.0, -2.0}));
    EXPECT_EQ(p.column("Fecha de pago")[1], Cell(DateTime{2023, 2, 1, 12, 0, 0}));
    EXPECT_EQ(p.column("Moneda")[4], Cell("MXN"));
}

// Payments finished folded give, cell by cell, the table finished expanded
// (or fail with its very message), and stay folded on the way.
TEST(ReportTables, FoldedPaymentsMatchTheExpandedTable) {
    // Only the "pago" section of each sample file is kept, copied out of the parse result.
    std::vector<Record> fixtures;
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(DOVREL_TEST_DATA_DIR) / "fixtures" / "cfdi"))
        if (entry.path().extension() == ".xml") {
            const ParsedInvoice parsed = parsing_xml(entry.path().string(), false, true, false);
            if (const Record* r = parsed.find("pago")) fixtures.push_back(*r);
        }
    ASSERT_FALSE(fixtures.empty());

    // Takes the record by value and returns a changed copy, so the shared two_payments record is
    // never altered.
    auto with = [](Record r, std::initializer_list<std::pair<const char*, Cell>> cells) {
        for (const auto& [name, value] : cells) r.set(name, value);
        return r;
    };
    // Same as with, but removes the named columns.
    auto without = [](Record r, std::initializer_list<const char*> names) {
        for (const char* name : names) r.erase(name);
        return r;
    };
    const Record two_payments = pago_record("p.xml", "P1", "2023-02-02T00:00:00", {"300.00", "50.00"}, {{"A", "B", "C"}, {"D"}});
    // Each case feeds the same records to an expanded and a folded finish, and compares the
    // results.
    struct Case {
        const char* label;
        std::vector<Record> records;
        // Only checked when the finish succeeds: the folded table must store fewer rows than the
        // sheet shows.
        bool folds;  // fewer stored rows than sheet rows
    };
    // The failing cases check which error is raised first. After sorting, unequal payment lists
    // must be reported before unequal document lists of an earlier CFDI, and with the same text as
    // the expanded finish.
    const std::vector<Case> cases = {
        {"sample files", fixtures, true},
        {"several payments of several documents (two alike), sorted by date then UUID",
         {two_payments,
          pago_record("q.xml", "P0", "2023-02-01T00:00:00", {"7.00"}, {{Cell()}}),
          pago_record("r.xml", "P2", "2023-02-01T00:00:00", {"1.00", "2.00", "3.00"}, {{"E"}, {}, {"F", "G"}}),
          pago_record("s.xml", "P3", "", {"4.00"}, {{"H", "I"}}),
          pago_record("t.xml", "P4", "2023-02-03T00:00:00", {"9.00", "9.00"}, {{"X", "Y"}, {"X", "Y"}})},
         true},
        {"no payment, an empty list of documents, a value that is not a list",
         {pago_record("e.xml", "E0", "2023-01-01T00:00:00", {}, {}),
          with(pago_record("f.xml", "E1", "2023-01-01T00:00:00", {"5.00"}, {{}}), {{"Serie de documento", "S"}}),
          with(pago_record("g.xml", "E2", "2023-01-01T00:00:00", {"6.00"}, {{"J"}}),
               {{"Serie de documento", L({"T"})}, {"Folio de documento", L({L({"1"})})}}),
          with(pago_record("h.xml", "E3", "2023-01-01T00:00:00", {"8.00"}, {{"K", "L"}}),
               {{"Serie de documento", L({L({"U", "V"})})}, {"Folio de documento", L({L({"2", "3"})})}})},
         true},
        {"null and empty UUIDs are one, the first kept; totals on its first row",
         {with(two_payments, {{"UUID", Cell()}}), with(two_payments, {{"UUID", ""}, {"Documento", "dup.xml"}}),
          pago_record("q.xml", "P0", "2023-02-01T00:00:00", {"7.00"}, {{"L", "M"}})},
         true},
        {"without a UUID column the totals repeat", {without(two_payments, {"UUID"})}, true},
        {"amounts that are not all numbers stay as read",
         {two_payments, with(pago_record("q.xml", "P0", "2023-02-01T00:00:00", {"siete"}, {{"N"}}),
                             {{"Total pagos", "n/a"}})},
         true},
        {"unequal payment lists", {two_payments, with(two_payments, {{"UUID", "P9"}, {"Monto", L({"1.00"})}})}, false},
        {"unequal document lists, rows counted once spread by payments",
         {without(two_payments, {"Documento"}),
          without(with(two_payments, {{"UUID", "P9"},
                                      {"Fecha", "2023-01-01T00:00:00"},  // sorts first: the check comes before
                                      {"Importe pagado", L({L({"1", "2", "3"}), L({"4", "5"})})}}),
                  {"Documento"})},
         false},
        {"unequal payments fail before unequal documents of an earlier CFDI",
         {with(two_payments, {{"Importe pagado", L({L({"1"}), L({"2"})})}}),
          with(two_payments, {{"UUID", "P9"}, {"Moneda", L({"MXN"})}})},
         false},
    };
    // Both tables get the same records, because finishing works on the table it is given; sheet
    // index 2 is the payment table.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ReportTables expanded, folded;
        for (const Record& r : c.records) {
            expanded.pago.append_record(r);
            folded.pago.append_record(r);
        }
        std::string expected_error, error;
        try {
            finish_report_table(expanded, 2);
        } catch (const std::runtime_error& e) {
            expected_error = e.what();
        }
        FoldedTable f;
        try {
            f = finish_folded_report_table(folded, 2);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, expected_error);
        // On failure both paths must give identical text containing "elementos", and there is no
        // table left to compare.
        if (!expected_error.empty()) {
            EXPECT_NE(expected_error.find("elementos"), std::string::npos) << expected_error;
            continue;
        }
        const ReportTable& want = expanded.pago;
        // The folded table keeps the expanded columns, and sheet_rows() counts the rows it would
        // spread into.
        ASSERT_EQ(f.table().column_names(), want.column_names());
        ASSERT_EQ(f.sheet_rows(), want.row_count());
        if (c.folds) EXPECT_LT(f.table().row_count(), f.sheet_rows());
        // As the writer reads it, then expanded.
        std::size_t row = 0;
        for (std::size_t r = 0; r < f.table().row_count(); ++r)
            for (std::size_t e = 0; e < f.count(r); ++e, ++row)
                for (std::size_t k = 0; k < want.column_count(); ++k)
                    ASSERT_EQ(f.cell(r, e, k), want.cell(row, k)) << "row " << row << ", " << want.column_names()[k];
        // expand() is called on an rvalue, so f is consumed and not used after this line.
        const ReportTable got = std::move(f).expand();
        for (std::size_t k = 0; k < want.column_count(); ++k)
            EXPECT_EQ(got.column(k), want.column(k)) << want.column_names()[k];
    }
}

// Every payroll_explode column gets one "x" per complement, then the pay date and deductions total
// are replaced. The eight head columns are scalars.
Record nomina_record(const std::string& doc, const std::string& uuid, std::size_t complements,
                     std::initializer_list<std::pair<const char*, Cell>> amounts) {
    Record r{{"Documento", doc}, {"Fecha", "2023-04-15T09:00:00"}, {"Tipo", "N"}, {"UUID", uuid}};
    // Forty fixed columns: the head, then every per-complement column.
    for (const auto& name : payroll_explode) r.set(name, Cell(CellList(complements, Cell("x"))));
    r.set("Fecha de pago", Cell(CellList(complements, Cell("2023-04-15"))));
    r.set("Total de deducciones", Cell(CellList(complements, Cell("150.00"))));
    const char* head[] = {"Serie", "Folio", "RFC de emisor", "Nombre de emisor", "RFC de receptor",
                          "Nombre de receptor", "Moneda", "Total"};
    // name is a const char*, so it is compared as text through std::string, not as a pointer.
    for (const char* name : head) r.set(name, name == std::string("Total") ? "1000.00" : "h");
    // The fixed part must be exactly 40 columns, so the amount columns set below come after the
    // fortieth, where the build expects them.
    EXPECT_EQ(r.size(), 40u);
    for (const auto& [name, value] : amounts) r.set(name, value);
    return r;
}

// N1 and N2 share one date, so they sort by UUID. N2's two complements give two rows. Total shows
// once per CFDI, while the deductions total is a per-complement list, negated on every row.
TEST(ReportTables, PayrollRowsPerComplementWithPaddedAmounts) {
    std::vector<ParsedInvoice> results = {
        invoice({{"nomina", nomina_record("two.xml", "N2", 2,
                                          {{"P 001 Sueldo importe gravado", L({1000.0, 500.0})},
                                           {"P 038 Otros importe gravado", L({Cell(), 20.0})},
                                           {"Subsidio al empleo", L({7.0})}})}}),
        invoice({{"nomina", nomina_record("one.xml", "N1", 1,
                                          {{"P 001 Sueldo importe gravado", L({800.0})},
                                           {"D 002 ISR importe", L({-90.0})}})}}),
    };
    auto t = build_report_tables(results);
    ASSERT_TRUE(t);
    const ReportTable& n = t->nomina;
    EXPECT_EQ(col(n, "UUID"), (std::vector<Cell>{"N1", "N2", "N2"}));
    EXPECT_EQ(col(n, "Total"), (std::vector<Cell>{1000.0, 1000.0, Cell()}));
    EXPECT_EQ(col(n, "Total de deducciones"), (std::vector<Cell>{-150.0, -150.0, -150.0}));
    // The amount lists line up with complements: N2's 1000 and 500 go to its two rows.
    EXPECT_EQ(col(n, "P 001 Sueldo importe gravado"), (std::vector<Cell>{800.0, 1000.0, 500.0}));
    EXPECT_EQ(col(n, "P 038 Otros importe gravado"), (std::vector<Cell>{Cell(), Cell(), 20.0}));
    // A list shorter than the complements is padded with null: N2 has two complements but one
    // subsidy value, so its second row is null. CFDIs without the column get null.
    EXPECT_EQ(col(n, "Subsidio al empleo"), (std::vector<Cell>{Cell(), 7.0, Cell()}));
    EXPECT_EQ(col(n, "D 002 ISR importe"), (std::vector<Cell>{-90.0, Cell(), Cell()}));
    // A date-only text becomes midnight.
    EXPECT_EQ(n.column("Fecha de pago")[0], Cell(DateTime{2023, 4, 15, 0, 0, 0}));
    // Versión comes only from the explode columns, which hold "x" per complement, so N2's second
    // row shows it too.
    EXPECT_EQ(n.column("Versión")[2], Cell("x"));
}

// Each input must throw, and the message must name a file (".xml") and contain "elementos".
TEST(ReportTables, ListsOfUnequalLengthFailTheBuild) {
    // Payroll: two complements without amounts, read with a CFDI that has amounts.
    std::vector<ParsedInvoice> payroll = {
        invoice({{"nomina", nomina_record("two.xml", "N2", 2, {})}}),
        invoice({{"nomina", nomina_record("one.xml", "N1", 1, {{"P 001 Sueldo importe gravado", L({1.0})}})}}),
    };
    // Fuel consumption of both versions: their rate columns differ.
    auto fuel = [](const std::string& uuid, const char* rate) {
        // Pads the record to 13 columns (c3 to c12), so Subtotal and Total are the 14th and 15th
        // columns and the lists start at the 16th.
        Record r{{"Documento", uuid + ".xml"}, {"Fecha", "2023-01-01T00:00:00"}, {"UUID", uuid}};
        for (std::size_t i = r.size(); i < 13; ++i) r.set("c" + std::to_string(i), "");
        r.set("Subtotal", "1");
        r.set("Total", "1");
        r.set("Importe", L({"1", "2"}));
        // Each CFDI names its rate column differently, so each table row has a two-item list in
        // one rate column and nothing in the other.
        r.set(rate, L({"0.16", "0.16"}));
        return r;
    };
    std::vector<ParsedInvoice> fuel_mix = {
        invoice({{"global", global_record("a.xml", "A", "I", "2023-01-01T00:00:00")},
                 {"estado combustible", fuel("A", "IVA tasa determinado")}}),
        invoice({{"global", global_record("b.xml", "B", "I", "2023-01-01T00:00:00")},
                 {"estado combustible", fuel("B", "IVA tasaocuota determinado")}}),
    };
    // Both inputs go through the same expectation; reaching ADD_FAILURE means the build accepted
    // lists it should have refused.
    for (const auto* results : {&payroll, &fuel_mix}) {
        try {
            build_report_tables(*results);
            ADD_FAILURE() << "expected a failure";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(".xml"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("elementos"), std::string::npos) << e.what();
        }
    }
}

// Five head columns plus c5 to c18 make 19, so "Mes inicial" is the twentieth column and the first
// one converted.
TEST(ReportTables, WithholdingsConvertFromTheTwentiethColumnAndSortByText) {
    auto retencion = [](const std::string& doc, const std::string& uuid, const std::string& fecha) {
        Record r{{"Documento", doc}, {"Fecha", fecha}, {"Clave de retención", "17 Arrendamiento"},
                 {"Versión", "2.0"}, {"UUID", uuid}};
        // The padding holds "7", which would convert as a number if it were in the converted
        // range.
        for (std::size_t i = r.size(); i < 19; ++i) r.set("c" + std::to_string(i), "7");
        r.set("Mes inicial", "1");
        r.set("Total de la operacion", "1000.00");
        r.set("ISR tipo de pago", "01 Pago definitivo IVA");
        r.set("ISR monto retenido", "100.00");
        return r;
    };
    std::vector<ParsedInvoice> results = {
        invoice({{"retencion", retencion("b.xml", "B", "2023-05-01T10:00:00-06:00")}}),
        invoice({{"retencion", retencion("a.xml", "A", "2023-01-01T10:00:00-06:00")}}),
    };
    auto t = build_report_tables(results);
    ASSERT_TRUE(t);
    const ReportTable& r = t->retencion;
    // Dates with a UTC offset do not convert (see CustomConversion), so Fecha stays text and sorts
    // as text: January before May.
    EXPECT_EQ(col(r, "Fecha"), (std::vector<Cell>{"2023-01-01T10:00:00-06:00", "2023-05-01T10:00:00-06:00"}));
    EXPECT_EQ(col(r, "Total de la operacion"), (std::vector<Cell>{1000.0, 1000.0}));
    EXPECT_EQ(col(r, "Mes inicial"), (std::vector<Cell>{1.0, 1.0}));
    // The label is not a number, so that column stays as read.
    EXPECT_EQ(col(r, "ISR tipo de pago"), (std::vector<Cell>(2, "01 Pago definitivo IVA")));
    EXPECT_EQ(col(r, "c18"), (std::vector<Cell>(2, "7")));  // the 19th column stays text
}

// head gives eleven columns. For despensa, Total lands 15th and the lists begin 16th ("Fecha de la
// operación", "Importe"). For fuel, Subtotal and Total are 14th and 15th and the lists begin at
// RFC.
TEST(ReportTables, ComplementTablesExpandFromTheSixteenthColumn) {
    auto head = [](const std::string& uuid, const std::string& fecha) {
        return Record{{"Documento", uuid + ".xml"}, {"Fecha", fecha},       {"Tipo", "I"},
                      {"Versión", "1.0"},          {"UUID", uuid},          {"Serie", ""},
                      {"Folio", ""},               {"RFC de emisor", ""},   {"Nombre de emisor", ""},
                      {"RFC de receptor", ""},     {"Nombre de receptor", ""}};
    };
    Record despensa = head("D", "2023-01-02T00:00:00");
    despensa.set("Tipo de operación", "monedero");
    despensa.set("Registro patronal", "");
    despensa.set("Número de cuenta", "1");
    despensa.set("Total", "30.00");
    despensa.set("Fecha de la operación", L({"2023-01-01T08:00:00", "2023-01-01T09:00:00", "2023-01-01T10:00:00"}));
    despensa.set("Importe", L({"10.00", "10.00", "10.00"}));

    Record fuel = head("F", "2023-01-03T00:00:00");
    fuel.set("Tipo de operación", "");
    fuel.set("Número de cuenta", "1");
    fuel.set("Subtotal", "20.00");
    fuel.set("Total", "23.20");
    fuel.set("RFC", L({"AAA010101AAA", "BBB010101BBB"}));
    fuel.set("Unidad", L({"1", "1"}));
    fuel.set("IVA importe traslado", L({"1.60", "1.60"}));
    fuel.set("IVA tasaocuota traslado", L({"0.160000", "0.160000"}));

    // The donee record shares UUID F with the fuel record but lives in its own table.
    Record donee = head("F", "2023-01-03T00:00:00");
    donee.set("Fecha de autorización", "2020-01-01");

    std::vector<ParsedInvoice> results = {invoice({{"global", global_record("D.xml", "D", "I", "2023-01-02T00:00:00")},
                                                   {"despensa", despensa}}),
                                          invoice({{"global", global_record("F.xml", "F", "I", "2023-01-03T00:00:00")},
                                                   {"combustible", fuel},
                                                   {"donataria", donee}})};
    auto t = build_report_tables(results);
    ASSERT_TRUE(t);
    // The scalar total shows on the first of the three operation rows only; the amounts are
    // converted on each row.
    EXPECT_EQ(col(t->despensa, "Total"), (std::vector<Cell>{30.0, Cell(), Cell()}));
    EXPECT_EQ(col(t->despensa, "Importe"), (std::vector<Cell>(3, 10.0)));
    EXPECT_EQ(t->despensa.column("Fecha de la operación")[2], Cell(DateTime{2023, 1, 1, 10, 0, 0}));
    // The account number is a scalar before the 16th column and repeats as text on every row.
    EXPECT_EQ(col(t->despensa, "Número de cuenta"), (std::vector<Cell>(3, "1")));
    EXPECT_EQ(col(t->combustible, "Subtotal"), (std::vector<Cell>{20.0, Cell()}));
    EXPECT_EQ(col(t->combustible, "Total"), (std::vector<Cell>{23.2, Cell()}));
    EXPECT_EQ(col(t->combustible, "RFC"), (std::vector<Cell>{"AAA010101AAA", "BBB010101BBB"}));
    EXPECT_EQ(col(t->combustible, "IVA importe traslado"), (std::vector<Cell>(2, 1.6)));
    // The rate column keeps its text "0.160000", while the tax amount beside it is converted.
    EXPECT_EQ(col(t->combustible, "IVA tasaocuota traslado"), (std::vector<Cell>(2, "0.160000")));
    // Donees are shown as read.
    EXPECT_EQ(col(t->donataria, "Fecha"), (std::vector<Cell>{"2023-01-03T00:00:00"}));
    // No CFDI carries this section, so its table stays empty.
    EXPECT_TRUE(t->estado_combustible.empty());
}

// Errors alone or no results give an empty result. A withholding record counts even with only a
// UUID and an unparsable date.
TEST(ReportTables, NothingToReportWithoutMainSections) {
    std::vector<ParsedInvoice> errors_only = {
        invoice({{"error", Record{{"Documento", "bad.xml"}, {"Error", "x"}}}})};
    EXPECT_FALSE(build_report_tables(errors_only));
    EXPECT_FALSE(build_report_tables({}));
    // A withholding certificate alone is something to report.
    std::vector<ParsedInvoice> withholding = {invoice({{"retencion", Record{{"UUID", "R"}, {"Fecha", "x"}}}})};
    EXPECT_TRUE(build_report_tables(withholding));
}

// Expected order: 2022, the two June rows in input order, December, then the empty date last.
TEST(ReportTables, SortPutsEmptyDatesLastAndKeepsEqualRowsInOrder) {
    std::vector<ParsedInvoice> results = {
        invoice({{"global", global_record("undated.xml", "U", "I", "")}}),
        invoice({{"global", global_record("late.xml", "L", "I", "2023-12-31T23:59:59")}}),
        invoice({{"global", global_record("same-1.xml", "S1", "I", "2023-06-01T00:00:00")}}),
        invoice({{"global", global_record("same-2.xml", "S2", "I", "2023-06-01T00:00:00")}}),
        invoice({{"global", global_record("early.xml", "E", "I", "2022-12-31T23:59:59")}}),
    };
    auto t = build_report_tables(results);
    ASSERT_TRUE(t);
    EXPECT_EQ(col(t->global, "Documento"),
              (std::vector<Cell>{"early.xml", "same-1.xml", "same-2.xml", "late.xml", "undated.xml"}));
}

// The reader's real sections go through every step: the positions the build
// relies on (amount columns after the fortieth, lists from the sixteenth, ...)
// must match what the reader gives.
TEST(ReportTables, SampleFilesOfEveryKindBuildAndWrite) {
    // The third argument is true here, as in FoldedPaymentsMatchTheExpandedTable; the packing
    // tests pass false.
    std::vector<ParsedInvoice> results;
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(DOVREL_TEST_DATA_DIR) / "fixtures" / "cfdi"))
        if (entry.path().extension() == ".xml")
            results.push_back(parsing_xml(entry.path().string(), false, true, false));
    ASSERT_GT(results.size(), 30u);

    // Expected rows: one per line item, per related document, per complement, of each first UUID.
    std::size_t global_rows = 0, item_rows = 0, payment_rows = 0, payroll_rows = 0;
    std::set<std::string> seen_global, seen_item, seen_payment, seen_payroll;
    // A missing or non-text UUID maps to "", so all CFDIs without a UUID count once, like null and
    // empty UUIDs in the build. The function returns true only on the first insertion.
    auto first = [](std::set<std::string>& seen, const Record& r) {
        const Cell* u = r.find("UUID");
        return seen.insert(u && u->is_text() ? std::string(u->text()) : std::string()).second;
    };
    for (const ParsedInvoice& p : results) {
        if (const Record* g = p.find("global"); g && first(seen_global, *g)) ++global_rows;
        if (const Record* c = p.find("concepto"); c && first(seen_item, *c))
            item_rows += std::max<std::size_t>(1, c->at("Descripción").list().size());
        if (const Record* r = p.find("pago"); r && first(seen_payment, *r)) {
            const CellList& payments = r->at("UUID de documento").list();
            // A payment CFDI without payments gives one row; each payment gives one row per
            // document, or one if it has none.
            if (payments.empty()) ++payment_rows;
            for (const Cell& docs : payments) payment_rows += std::max<std::size_t>(1, docs.list().size());
        }
        if (const Record* n = p.find("nomina"); n && first(seen_payroll, *n))
            payroll_rows += std::max<std::size_t>(1, n->at("CURP").list().size());
    }

    auto tables = build_report_tables(results);
    ASSERT_TRUE(tables);
    // Handing the results over gives the same tables.
    auto moved = build_report_tables(std::vector<ParsedInvoice>(results));
    ASSERT_TRUE(moved);
    // Compares names, row counts and then whole columns; unlike expect_same_tables it does not
    // treat NaN specially.
    auto same = [](const ReportTable& a, const ReportTable& b) {
        if (a.column_names() != b.column_names() || a.row_count() != b.row_count()) return false;
        for (std::size_t c = 0; c < a.column_count(); ++c)
            if (a.column(c) != b.column(c)) return false;
        return true;
    };
    // *tables.*member parses as (*tables).*member, since unary * binds tighter than .*.
    for (auto member : {&ReportTables::global, &ReportTables::concepto, &ReportTables::pago, &ReportTables::nomina,
                        &ReportTables::retencion, &ReportTables::despensa, &ReportTables::combustible,
                        &ReportTables::estado_combustible, &ReportTables::donataria, &ReportTables::error})
        EXPECT_TRUE(same(*tables.*member, *moved.*member));
    // Gathered one result at a time and finished in steps, every table on a
    // thread of its own and in reverse order: the same tables again.
    ReportTables steps;
    // Gathering leaves the tables unfinished; has_report must already answer on the raw records.
    for (const ParsedInvoice& p : results) gather_report_records(p, steps);
    ASSERT_TRUE(has_report(steps));
    {
        std::vector<std::thread> threads;
        // One thread per sheet, created from the last index down, all on the same ReportTables:
        // each call must touch only its own sheet's table for this to hold.
        for (std::size_t i = report_sheet_count; i-- > 0;)
            threads.emplace_back([&steps, i] { finish_report_table(steps, i); });
        for (auto& t : threads) t.join();
    }
    for (const ReportSheet& sheet : report_sheets) EXPECT_TRUE(same(*tables.*sheet.table, steps.*sheet.table)) << sheet.key;
    EXPECT_EQ(tables->global.row_count(), global_rows);
    EXPECT_EQ(tables->concepto.row_count(), item_rows);
    EXPECT_EQ(tables->pago.row_count(), payment_rows);
    EXPECT_EQ(tables->nomina.row_count(), payroll_rows);
    EXPECT_FALSE(tables->retencion.empty());
    EXPECT_FALSE(tables->error.empty());

    // An empty exchange table, so no "Tipo cambio" sheet is expected.
    const fs::path path = temp_path("samples.xlsx");
    ASSERT_NO_THROW(write_standard_workbook(path.string(), *tables, ReportTable()));
    const XlsxBook book = read_xlsx(path.string());
    // No sample carries fuel consumption or donees.
    EXPECT_EQ(book.sheet_names(), (std::vector<std::string>{"Global", "Concepto", "Pago", "Nómina", "Retención",
                                                             "Despensa", "Combustible", "Error"}));
    // Row 1 and column A stay empty, so each sheet's first heading sits at B2.
    for (const XlsxSheet& sheet : book.sheets) {
        ASSERT_TRUE(sheet.at("B2")) << sheet.name;
        EXPECT_EQ(sheet.at("B2")->text, "Documento") << sheet.name;
    }
    // C3 is the first data row's second column, "Fecha"; a date-time is written as a number.
    EXPECT_EQ(book.sheet("Global").at("C3")->type, XlsxCellType::number);  // "Fecha" as a date-time

    // Finished with the line items folded and written as the tables come:
    // the same sheets, cell for cell.
    ReportTables source;
    for (const ParsedInvoice& p : results) gather_report_records(p, source);
    std::vector<FoldedTable> folded;
    for (std::size_t i = 0; i < report_sheet_count; ++i) folded.push_back(finish_folded_report_table(source, i));
    // Index 1 is the line-item table: it has fewer stored rows than sheet rows, and the sheet rows
    // match the count computed above.
    EXPECT_GT(folded[1].sheet_rows(), folded[1].table().row_count());  // line items stay folded
    EXPECT_EQ(folded[1].sheet_rows(), item_rows);
    const fs::path streamed = temp_path("samples-folded.xlsx");
    // Each index is asked for once (see the asked check below), so moving the folded table out is
    // enough.
    ASSERT_TRUE(write_standard_workbook(streamed.string(), ReportTable(),
                                        [&](std::size_t i) { return std::move(folded[i]); }));
    const XlsxBook streamed_book = read_xlsx(streamed.string());
    ASSERT_EQ(streamed_book.sheet_names(), book.sheet_names());
    // Cells are read in the reader's map order, so both books must list the same positions in the
    // same order with equal type, text and number.
    for (std::size_t s = 0; s < book.sheets.size(); ++s) {
        const auto& a = book.sheets[s].cells;
        const auto& b = streamed_book.sheets[s].cells;
        ASSERT_EQ(a.size(), b.size()) << book.sheets[s].name;
        for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
            ASSERT_EQ(i->first, j->first) << book.sheets[s].name;
            EXPECT_EQ(i->second.type, j->second.type);
            EXPECT_EQ(i->second.text, j->second.text);
            EXPECT_EQ(i->second.number, j->second.number);
        }
    }
}

// ---------------------------------------------------------------------------
// Workbooks

TEST(Workbook, SheetNameIsTheKeyCapitalised) {
    // The first character is upper-cased and the rest lower-cased, accented letters included
    // ("ÉXITO TOTAL" becomes "Éxito total"). A leading digit has no case, and an empty key stays
    // empty.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"emitidos PUE", "Emitidos pue"}, {"tipo cambio", "Tipo cambio"},
        {"501 Datos Generales", "501 datos generales"}, {"nómina", "Nómina"},
        {"ÉXITO TOTAL", "Éxito total"}, {"retención", "Retención"}, {"", ""}};
    for (const auto& [key, name] : cases) EXPECT_EQ(sheet_name_for_key(key), name) << key;
}

TEST(Workbook, StandardWorkbookReadsBackCellByCell) {
    // Captures the "sin datos" lines logged for tables that get no sheet.
    LogCapture log;
    ReportTable exchange({"Fecha", "Tipo de cambio"});
    // Date 2023-01-02 with a rate, written on the exchange sheet with a date-only format.
    exchange.append_row({Cell(Date{2023, 1, 2}), Cell(19.4950)});

    ReportTables tables;
    tables.global = ReportTable({"Documento", "Fecha", "UUID", "Total", "Cancelable"});
    tables.global.append_row({"/tmp/x/a.xml", Cell(DateTime{2023, 4, 1, 10, 15, 0}), "A", Cell(-106.5), Cell(true)});
    tables.global.append_row({"/tmp/x/b.xml", Cell(), "", Cell(std::int64_t{7}), Cell()});
    tables.nomina = ReportTable({"UUID", "Total"});
    tables.nomina.append_row({"N", Cell(1.0)});
    // Columns without rows count as empty: no sheet, and a log line instead.
    tables.retencion = ReportTable({"UUID"});  // no rows: empty
    tables.error = ReportTable({"Documento", "Error"});
    tables.error.append_row({"bad.xml", "XML mal formado"});

    const fs::path path = temp_path("standard.xlsx");
    { std::ofstream(path) << "an older file"; }
    write_standard_workbook(path.string(), tables, exchange);
    const XlsxBook book = read_xlsx(path.string());

    EXPECT_EQ(book.author, "Dovrel CFDI");
    // The exchange sheet comes first, then only the non-empty report tables in report order.
    EXPECT_EQ(book.sheet_names(), (std::vector<std::string>{"Tipo cambio", "Global", "Nómina", "Error"}));
    // The log names the key of each skipped table; global has rows, so it is not logged.
    for (const char* key : {"concepto", "pago", "retención", "despensa", "combustible", "estado combustible",
                            "donataria"})
        EXPECT_TRUE(log.logged(std::string("Reporte ") + key + " sin datos.")) << key;
    EXPECT_FALSE(log.logged("Reporte global sin datos."));

    for (const XlsxSheet& sheet : book.sheets) {
        SCOPED_TRACE(sheet.name);
        // Every sheet freezes the blank first row and the headings: split after two rows, pane
        // starting at A3.
        EXPECT_TRUE(sheet.frozen);
        EXPECT_EQ(sheet.pane_top_left, "A3");
        EXPECT_EQ(sheet.y_split, 2);
        EXPECT_EQ(sheet.x_split, 0);
        // Positions are zero-based, so values of at least 1 mean nothing was written in row 1 or
        // column A.
        for (const auto& [pos, cell] : sheet.cells) {  // row 1 and column A stay empty
            EXPECT_GE(pos.first, 1);
            EXPECT_GE(pos.second, 1);
        }
    }

    const XlsxSheet& g = book.sheet("Global");
    const std::vector<std::string> header = {"Documento", "Fecha", "UUID", "Total", "Cancelable"};
    for (std::size_t c = 0; c < header.size(); ++c) {
        // Zero-based row 1, column c+1 is the heading row 2 starting at column B.
        const XlsxCell* h = g.at(1, static_cast<int>(c + 1));
        ASSERT_TRUE(h);
        EXPECT_TRUE(h->is_string());
        EXPECT_EQ(h->text, header[c]);
        const XlsxFormat& f = book.format_of(*h);
        EXPECT_TRUE(f.wrap);
        EXPECT_EQ(f.fill_pattern, "solid");
        EXPECT_EQ(f.fill_color, "#0068B8");
        EXPECT_EQ(f.font_color, "#FFFFFF");
        EXPECT_EQ(f.horizontal, "center");
        EXPECT_EQ(f.vertical, "center");
        EXPECT_EQ(f.border_left, "thin");
        EXPECT_EQ(f.border_bottom, "thin");
    }
    ASSERT_TRUE(g.at("B3"));
    EXPECT_EQ(g.at("B3")->text, "/tmp/x/a.xml");
    EXPECT_TRUE(g.at("B3")->is_string());
    ASSERT_TRUE(g.at("C3"));
    EXPECT_EQ(g.at("C3")->type, XlsxCellType::number);
    // The date-time becomes a spreadsheet serial number shown with a full date-time format.
    EXPECT_DOUBLE_EQ(g.at("C3")->number, xlsx_serial(2023, 4, 1, 10, 15, 0));
    EXPECT_EQ(book.format_of(*g.at("C3")).num_format, "yyyy-mm-dd hh:mm:ss");
    EXPECT_EQ(g.at("E3")->type, XlsxCellType::number);
    EXPECT_DOUBLE_EQ(g.at("E3")->number, -106.5);
    EXPECT_EQ(book.format_of(*g.at("E3")).num_format, "General");
    // A boolean is written as a boolean cell holding 1.
    EXPECT_EQ(g.at("F3")->type, XlsxCellType::boolean);
    EXPECT_EQ(g.at("F3")->number, 1);
    // Both null and empty text leave no cell at all.
    EXPECT_EQ(g.at("C4"), nullptr);  // null: left blank
    EXPECT_EQ(g.at("D4"), nullptr);  // empty text: left blank
    // The int64 7 is written as a plain number.
    EXPECT_DOUBLE_EQ(g.at("E4")->number, 7);
    // Zero-based: the last row is 4 and the last column F, one past the five headings that start
    // at B.
    EXPECT_EQ(g.max_row, 3);
    EXPECT_EQ(g.max_col, 5);

    const XlsxSheet& tc = book.sheet("Tipo cambio");
    ASSERT_TRUE(tc.at("B3"));
    // A Date (not DateTime) gets the date-only format.
    EXPECT_DOUBLE_EQ(tc.at("B3")->number, xlsx_serial(2023, 1, 2));
    EXPECT_EQ(book.format_of(*tc.at("B3")).num_format, "yyyy-mm-dd");

    const XlsxSheet& n = book.sheet("Nómina");
    ASSERT_TRUE(n.at("B2"));
    EXPECT_EQ(n.at("B2")->text, "UUID");
    // The payroll sheet of the standard workbook keeps the heading colours but does not wrap;
    // compare CapitalKeyNominaWrapsHeaders.
    EXPECT_FALSE(book.format_of(*n.at("B2")).wrap);
    EXPECT_EQ(book.format_of(*n.at("B2")).fill_color, "#0068B8");
}

TEST(Workbook, StandardWorkbookFromTablesAsTheyComeWritesNothingOnFailureOrAbandon) {
    // Only tables 0 and 9 get a row; the UUID is 'A' plus the index, so table 9 holds "J".
    auto table_of = [](std::size_t i) {
        ReportTable t({"Documento", "UUID"});
        if (i == 0 || i == 9) t.append_row({"a.xml", std::string(1, char('A' + i))});
        return t;
    };
    const fs::path path = temp_path("streamed.xlsx");
    std::vector<std::size_t> asked;
    EXPECT_TRUE(write_standard_workbook(path.string(), ReportTable(), [&](std::size_t i) {
        asked.push_back(i);
        return table_of(i);
    }));
    // The tables are asked for in sheet order, each once, including the empty ones.
    EXPECT_EQ(asked, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    const XlsxBook book = read_xlsx(path.string());
    EXPECT_EQ(book.sheet_names(), (std::vector<std::string>{"Global", "Error"}));
    // C3 is the UUID column of the Error sheet's first row: table 9's "J".
    EXPECT_EQ(book.sheet("Error").at("C3")->text, "J");

    // A table that fails after earlier sheets were written, or a run given
    // up after the last one: no file at all.
    const fs::path failed = temp_path("streamed-failed.xlsx");
    // The exception from the fourth table comes out of the writer, and nothing is left at the path
    // even though sheets 0 to 2 were already taken.
    EXPECT_THROW(write_standard_workbook(failed.string(), ReportTable(),
                                        [&](std::size_t i) {
                                            if (i == 3) throw std::runtime_error("tabla rota");
                                            return table_of(i);
                                        }),
                 std::runtime_error);
    EXPECT_FALSE(fs::exists(failed));
    const fs::path abandoned = temp_path("streamed-abandoned.xlsx");
    // The fourth argument is asked whether to give up; answering true gives false and no file.
    EXPECT_FALSE(write_standard_workbook(abandoned.string(), ReportTable(), table_of, [] { return true; }));
    EXPECT_FALSE(fs::exists(abandoned));
}

TEST(Workbook, CapitalKeyNominaWrapsHeaders) {
    ReportTable t({"Mes", "ISR"});
    t.append_row({"Enero", Cell(1.0)});
    const fs::path path = temp_path("nomina-capital.xlsx");
    // Written with the writer directly, so the sheet gets exactly this key instead of a report
    // key.
    WorkbookWriter writer(path.string());
    writer.set_author("Dovrel CFDI");
    style_sheet("Nómina", t, writer);
    writer.close();
    const XlsxBook book = read_xlsx(path.string());
    ASSERT_EQ(book.sheet_names(), std::vector<std::string>{"Nómina"});
    // C2 is the second heading, "ISR"; the key "Nómina" makes the headings wrap.
    EXPECT_TRUE(book.format_of(*book.sheet("Nómina").at("C2")).wrap);
}

TEST(Workbook, ValuesBeyondTheFormatStayReadable) {
    // A cell holds at most 32,767 characters; dates before 1900 have no serial.
    std::string longest;
    // 20000 "ñ" take 40000 bytes but 20000 characters; with 20000 "x" the text has 40000
    // characters.
    for (int i = 0; i < 20000; ++i) longest += "ñ";  // two bytes each
    longest += std::string(20000, 'x');
    ReportTable t({"texto", "número", "fecha"});
    // NaN has no cell value, and a date before 1900 has no serial, so it must come back as text.
    t.append_row({Cell(longest), Cell(std::nan("")), Cell(DateTime{1899, 12, 31, 8, 0, 0})});
    const fs::path path = temp_path("limits.xlsx");
    WorkbookWriter writer(path.string());
    style_sheet("límites", t, writer);
    writer.close();
    const XlsxBook book = read_xlsx(path.string());
    // The key "límites" becomes the sheet name "Límites".
    const XlsxSheet& sheet = book.sheet("Límites");
    ASSERT_TRUE(sheet.at("B3"));
    // The limit counts characters, not bytes: QString holds each "ñ" as one UTF-16 unit, so 32767
    // means the text was cut at 32767 characters.
    EXPECT_EQ(QString::fromStdString(sheet.at("B3")->text).size(), 32767);
    // The NaN cell is left blank.
    EXPECT_EQ(sheet.at("C3"), nullptr);
    ASSERT_TRUE(sheet.at("D3"));
    EXPECT_EQ(sheet.at("D3")->text, "1899-12-31 08:00:00");
}

TEST(Workbook, TablesWiderThanASheetFailLongerOnesContinue) {
    const fs::path path = temp_path("large.xlsx");
    WorkbookWriter writer(path.string());

    std::vector<std::string> names;
    // 16383 headings from column B, plus the empty column A, fill the format's 16384 columns
    // exactly.
    for (int i = 0; i < 16383; ++i) names.push_back("c" + std::to_string(i));
    ReportTable widest(names);
    widest.append_row(std::vector<Cell>(names.size()));
    EXPECT_NO_THROW(style_sheet("ancha", widest, writer));
    widest.add_column("one too many");
    // One more column throws, and no sheet under that name is left behind.
    EXPECT_THROW(style_sheet("demasiado ancha", widest, writer), std::runtime_error);
    EXPECT_FALSE(writer.has_sheet("Demasiado ancha"));

    // The format's own row limit: below the empty first row and the headings.
    ReportTable tallest({"x"});
    // 1048574 rows below the empty first row and the heading row reach the format's last row,
    // 1048576.
    for (int i = 0; i < 1048574; ++i) tallest.append_row({Cell()});
    EXPECT_TRUE(style_sheet("alta", tallest, writer).continued.empty());
    tallest.append_row({Cell("última")});
    // One more row spills into a continued sheet named with " (2)", whose row 3 holds the extra
    // value.
    EXPECT_EQ(style_sheet("más alta", tallest, writer).continued, std::vector<std::string>{"Más alta (2)"});
    writer.close();
    const XlsxBook book = read_xlsx(path.string());
    ASSERT_EQ(book.sheet_names(), (std::vector<std::string>{"Ancha", "Alta", "Más alta", "Más alta (2)"}));
    // The autofilter covers the heading and every data row of that sheet.
    EXPECT_EQ(book.sheet("Más alta").autofilter, "B2:B1048576");
    ASSERT_TRUE(book.sheet("Más alta (2)").at("B3"));
    EXPECT_EQ(book.sheet("Más alta (2)").at("B3")->text, "última");
    EXPECT_EQ(book.sheet("Más alta (2)").autofilter, "B2:B3");
}

TEST(Workbook, WriterRefusesBadSheetNamesAndListCells) {
    WorkbookWriter writer(temp_path("names.xlsx").string());
    const int sheet = writer.add_sheet("Global");
    // Refused names: empty, a case-insensitive repeat of "Global", names with [ ] : * ? / or a
    // backslash, and names of 32 characters.
    for (const std::string& bad : std::vector<std::string>{"", "GLOBAL", "a[b", "a]b", "a:b", "a*b", "a?b", "a/b", "a\\b",
                                  std::string(32, 'x'), "ñ" + std::string(31, 'x')})
        EXPECT_THROW(writer.add_sheet(bad), std::runtime_error) << bad;
    // The length limit counts characters: "ñ" plus 30 "x" is 31 characters although it is 32
    // bytes.
    EXPECT_NO_THROW(writer.add_sheet("ñ" + std::string(30, 'x')));  // 31 characters, 32 bytes
    // A list cell has no spreadsheet form and is refused.
    EXPECT_THROW(writer.write(sheet, 0, 0, L({"a"})), std::runtime_error);
}

TEST(Workbook, WriterTakesRowsInAscendingOrderOnly) {
    // Rows leave memory as soon as a later row is started: going back must
    // fail loudly rather than lose the cell.
    const fs::path path = temp_path("rows.xlsx");
    WorkbookWriter writer(path.string());
    const int sheet = writer.add_sheet("Datos");
    // Zero-based row 3 is sheet row 4.
    writer.write(sheet, 3, 2, Cell("c"));
    writer.write(sheet, 3, 0, Cell("a"));  // any column order within the row
    writer.write(sheet, 4, 0, Cell(1.5));
    // Row 4 has been started, so row 3 is gone; the cells already written are still in the file.
    EXPECT_THROW(writer.write(sheet, 3, 1, Cell("b")), std::runtime_error);
    writer.close();
    const XlsxBook book = read_xlsx(path.string());
    const XlsxSheet& read = book.sheet("Datos");
    ASSERT_TRUE(read.at("A4") && read.at("C4") && read.at("A5"));
    EXPECT_EQ(read.at("A4")->text, "a");
    EXPECT_EQ(read.at("C4")->text, "c");
    EXPECT_DOUBLE_EQ(read.at("A5")->number, 1.5);
    EXPECT_EQ(read.at("B4"), nullptr);
}

TEST(Workbook, SecondTableUnderOneNameGetsANumberedSheet) {
    ReportTable t({"a"});
    t.append_row({"1"});
    const fs::path path = temp_path("twice.xlsx");
    WorkbookWriter writer(path.string());
    // 31 characters is the longest sheet name.
    const std::string long_key(31, 'z');
    style_sheet("datos", t, writer);
    style_sheet("DATOS", t, writer);
    style_sheet(long_key, t, writer);
    style_sheet(long_key, t, writer);
    writer.close();
    // "DATOS" capitalises to "Datos", which is taken, so it becomes "Datos (2)". For the long key,
    // the 4-character " (2)" suffix forces the base down to 27 characters to stay within 31.
    EXPECT_EQ(read_xlsx(path.string()).sheet_names(),
              (std::vector<std::string>{"Datos", "Datos (2)", "Z" + std::string(30, 'z'),
                                        "Z" + std::string(26, 'z') + " (2)"}));
}

TEST(Workbook, UnwritableTargetFailsAtOnceNamingThePath) {
    // The folder does not exist, so the constructor must throw.
    const fs::path path = temp_path("missing-folder") / "out.xlsx";
    try {
        WorkbookWriter writer(path.string());
        ADD_FAILURE() << "expected a failure";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        // The message names the path and says in Spanish that it does not exist.
        EXPECT_NE(what.find(path.string()), std::string::npos) << what;
        EXPECT_NE(what.find("no existe"), std::string::npos) << what;
    }
    EXPECT_FALSE(fs::exists(path));
}

// Every way a writer can end gives back its sheets' temporary row files: a
// workbook dropped unclosed (cancelled export), one whose file cannot be
// created, and an empty sheet used to keep one descriptor each, until the
// process ran out and the next close read a null file (found by fuzzing).
TEST(WorkbookWriter, EveryEndingReleasesTheRowFiles) {
    // Counts this process's open descriptors through Linux's /proc/self/fd; the iterator's own
    // descriptor is counted the same way on each call.
    auto open_descriptors = [] {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
        return n;
    };
    const TempDir made("dovrel_rowfiles");
    const fs::path dir = made.path();
    // write_rows puts one cell on each sheet, close ends the writer explicitly, and abandon makes
    // close give up.
    const struct {
        const char* name;
        std::string path;
        bool write_rows, close, abandon;
    } cases[] = {
        {"dropped unclosed", (dir / "a.xlsx").string(), true, false, false},
        {"abandoned before the move", (dir / "b.xlsx").string(), true, true, true},
        {"empty sheet", (dir / "c.xlsx").string(), false, true, false},
        {"written and closed", (dir / "d.xlsx").string(), true, true, false},
        {"no sheet at all", (dir / "e.xlsx").string(), false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = open_descriptors();
        // Three rounds per case, so a descriptor kept by each ending shows up as a growing count.
        for (int i = 0; i < 3; ++i) {
            // The writer dies at the end of each round; in the unclosed case only its destructor
            // can release the row files.
            WorkbookWriter writer(c.path);
            const bool sheets = std::string(c.name) != "no sheet at all";
            const int first = sheets ? writer.add_sheet("Global") : -1;
            const int second = sheets ? writer.add_sheet("Error") : -1;
            if (c.write_rows) {
                writer.write(first, 0, 0, Cell("UUID"));
                // The second sheet starts at row 5, so rows are skipped as well as written.
                writer.write(second, 5, 1, Cell(1.5));
            }
            if (c.close) {
                // The callback answers whether to give up; in the abandon case it always says yes.
                writer.close([&] { return c.abandon; });
            }
        }
        // After the three rounds, the descriptor count must be exactly what it was before.
        EXPECT_EQ(open_descriptors(), before);
    }
}

}  // namespace
}  // namespace dovrel
