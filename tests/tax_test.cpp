// tests/tax_test.cpp
//
// The tax workbook, checked by reading the written file back. The input
// tables are built by hand in the shape the report build gives them:
// amounts as numbers (withheld taxes negative), dates as date-times.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "reports/tax_workbook.h"
#include "support/xlsx_reader.h"
#include "support/temp_dir.h"

namespace dovrel {
namespace {

namespace fs = std::filesystem;

// The RFC the workbook is written for. Rows whose issuer is this RFC count as issued, and rows
// whose receiver is it count as received, as the payment tests below show.
const std::string kRfc = "AAA010101AAA";
// The counterparty RFC. A payroll row issued by it stays out of both the payroll summary and the
// detail, and a payroll table holding only such rows writes no workbook.
const std::string kOther = "BBB020202BBB";

// One invoice of the general table.
struct Invoice {
    // The defaults give a PUE income invoice of 100 with 16 of transferred IVA, in pesos, issued
    // by kRfc to kOther. The UUID also names the "Documento" path "/x/<uuid>.xml" that error rows
    // repeat.
    std::string uuid;
    DateTime fecha;
    std::string tipo = "I";
    std::string emisor = kRfc;
    std::string receptor = kOther;
    // A Cell rather than a string, so a payment-type row can leave the method blank.
    Cell metodo = "PUE";
    std::string moneda = "MXN";
    Cell tipo_cambio;
    double subtotal = 100;
    Cell iva_trasladado = 16.0;
    Cell isr_retenido;
    Cell iva_retenido;
    Cell regimen_emisor = "601 General de Ley Personas Morales";
    Cell estado;  // only with the status option
};

// Builds the general table with one row per invoice. Each row vector must match `names` entry for
// entry, so a new column needs an entry in both lists, in the same position.
ReportTable general_table(const std::vector<Invoice>& invoices, bool status = false) {
    std::vector<std::string> names = {
        "Documento", "Fecha", "Tipo", "UUID", "RFC de emisor", "Régimen fiscal de emisor",
        "RFC de receptor", "Moneda", "Tipo de cambio", "Método de pago", "Subtotal",
        "IVA trasladado", "IEPS trasladado", "ISR retenido", "IVA retenido", "IEPS retenido",
        "Total"};
    // The four status columns. Only "Estado" gets a value; the other three stay blank.
    if (status) names.insert(names.end(), {"Es cancelable", "Estado", "Estatus de cancelacion", "EFO"});
    ReportTable t(names);
    for (const auto& i : invoices) {
        // The two Cell() entries are the IEPS transferred and withheld columns. The subtotal is
        // written again as "Total".
        std::vector<Cell> row = {"/x/" + i.uuid + ".xml", i.fecha, i.tipo, i.uuid, i.emisor,
                                 i.regimen_emisor, i.receptor, i.moneda, i.tipo_cambio, i.metodo,
                                 i.subtotal, i.iva_trasladado, Cell(), i.isr_retenido,
                                 i.iva_retenido, Cell(), i.subtotal};
        // Must stay in step with the four names added above, in the same order.
        if (status) row.insert(row.end(), {Cell(), i.estado, Cell(), Cell()});
        t.append_row(row);
    }
    return t;
}

// One related document of a payment receipt (one row of the payment table).
struct Payment {
    std::string uuid;
    Cell fecha_pago;
    std::string emisor = kRfc;
    std::string receptor = kOther;
    std::string documento;  // UUID of the settled invoice
    std::string moneda = "MXN";
    Cell tipo_cambio;
    std::string moneda_documento = "MXN";
    // A tax stated in the document's currency is divided by this and multiplied by the payment
    // rate (1 when empty), as the D-1 and D-2 expectations show: 10 / 1 × 17 = 170 and 16 / 0.05 ×
    // 1 = 320.
    Cell equivalencia;
    Cell iva_traslado = 16.0;
    Cell isr_retencion;
    Cell total_retenciones_isr;
};

// Builds the payment table, one row per related document. Several rows may share a receipt UUID,
// as D-1 and D-2 do below.
ReportTable payment_table(const std::vector<Payment>& payments) {
    ReportTable t({"Documento", "Fecha", "Tipo", "Versión", "UUID", "RFC de emisor",
                   "RFC de receptor", "Total pagos", "Total base IVA 16% traslado",
                   "Total retenciones ISR", "Fecha de pago", "Moneda", "Tipo de cambio", "Monto",
                   "UUID de documento", "Método de pago", "Moneda de documento",
                   "Equivalencia de documento", "IVA traslado", "IVA retencion", "IEPS traslado",
                   "IEPS retencion", "ISR retencion"});
    // The receipt date, the totals (116 paid on a base of 100) and "Monto" are fixed. "Método de
    // pago" is left blank, so the "REP" the sheets show is not taken from this table.
    for (const auto& p : payments)
        t.append_row({"/x/" + p.uuid + ".xml", DateTime{2023, 6, 1}, "P", "2.0", p.uuid, p.emisor,
                      p.receptor, 116.0, 100.0, p.total_retenciones_isr, p.fecha_pago, p.moneda,
                      p.tipo_cambio, 116.0, p.documento, Cell(), p.moneda_documento,
                      p.equivalencia, p.iva_traslado, Cell(), Cell(), Cell(), p.isr_retencion});
    return t;
}

// One Nómina complement (one row of the payroll table).
struct Payroll {
    std::string uuid;
    Cell fecha_pago;
    Cell regimen = "02 Sueldos";
    double percepciones = 1000;
    double deducciones = -150;
    Cell isr;
    Cell csaf_ano;
    std::string emisor = kRfc;
};

// Builds the payroll table. The receiver is always kOther, and "Total" is percepciones plus
// deducciones, e.g. 1000 + (-150) = 850.
ReportTable payroll_table(const std::vector<Payroll>& rows) {
    ReportTable t({"Documento", "Fecha", "Tipo", "UUID", "RFC de emisor", "RFC de receptor",
                   "Tipo de régimen", "Fecha de pago", "Total de percepciones",
                   "Total de deducciones", "Total de otros pagos", "Total", "D 002 ISR importe",
                   "CSAF Año"});
    // The document date is fixed at 2023-05-31, but a payroll row's "Año Mes" follows its "Fecha
    // de pago". That is why NOM below lands in 202304.
    for (const auto& p : rows)
        t.append_row({"/x/" + p.uuid + ".xml", DateTime{2023, 5, 31}, "N", p.uuid, p.emisor,
                      kOther, p.regimen, p.fecha_pago, p.percepciones, p.deducciones, 0.0,
                      p.percepciones + p.deducciones, p.isr, p.csaf_ano});
    return t;
}

// One error row already present before writing. Tests expect it to stay first on the "Error"
// sheet, ahead of the rows the workbook adds.
ReportTable error_table() {
    ReportTable t({"Documento", "Extensión", "Directorio", "Error"});
    t.append_row({"/x/roto.xml", ".xml", "/x", "File: a, Line: 1, Function: f, Error: e"});
    return t;
}

// A sheet read back: its header (row 2 from column B) and its rows by heading.
struct Sheet {
    // Texts of row 2 from column B onward, up to the first missing cell.
    std::vector<std::string> header;
    // One map per sheet row from row 3 on, keyed by heading. Blank cells have no entry.
    std::vector<std::map<std::string, std::string>> rows;

    // The rows whose cell under `column` shows `value`.
    std::vector<std::map<std::string, std::string>> where(const std::string& column,
                                                          const std::string& value) const {
        std::vector<std::map<std::string, std::string>> out;
        // A row with no stored cell under `column` never matches, even when `value` is empty. The
        // rows returned are copies.
        for (const auto& r : rows)
            if (r.count(column) && r.at(column) == value) out.push_back(r);
        return out;
    }
};

// Number cells print with 12 significant digits and no trailing zeros, so 1200.0 shows "1200" and
// -21.25 shows "-21.25", matching the expected strings. Every other kind gives its raw text.
std::string show(const XlsxCell& c) {
    if (c.is_string()) return c.text;
    if (c.type == XlsxCellType::number) {
        std::ostringstream s;
        s.precision(12);
        s << c.number;
        return s.str();
    }
    return c.text;
}

// Reads a sheet laid out with an empty first row, headings in row 2 and data below, all starting
// at column B. book.sheet throws std::out_of_range when the name is absent.
Sheet read_sheet(const XlsxBook& book, const std::string& name) {
    const XlsxSheet& s = book.sheet(name);
    Sheet out;
    // The header stops at the first gap, so any heading after a blank heading cell is never read.
    for (int c = 1; s.at(1, c); ++c) out.header.push_back(show(*s.at(1, c)));
    // max_row is the highest stored row. A sheet with only headings gives no rows, and a blank row
    // in the middle still yields an empty map.
    for (int r = 2; r <= s.max_row; ++r) {
        std::map<std::string, std::string> row;
        for (std::size_t c = 0; c < out.header.size(); ++c)
            if (const XlsxCell* cell = s.at(r, static_cast<int>(c) + 1)) row[out.header[c]] = show(*cell);
        out.rows.push_back(row);
    }
    return out;
}

// The rows of a sheet as texts of the listed columns ("" when blank).
std::vector<std::vector<std::string>> project(const Sheet& sheet, const std::vector<std::string>& columns) {
    // Returns values in the order of `columns`. A heading the sheet lacks yields "" in every row
    // instead of an error, so a misspelled name shows up only as a mismatch.
    std::vector<std::vector<std::string>> out;
    for (const auto& r : sheet.rows) {
        std::vector<std::string> row;
        for (const auto& c : columns) row.push_back(r.count(c) ? r.at(c) : "");
        out.push_back(row);
    }
    return out;
}

// Each test gets its own temporary directory, with impuestos.xlsx inside it as the default output
// path.
class TaxWorkbookTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = (dir_ / "impuestos.xlsx").string();
    }

    // The payment, payroll and error tables default to empty, so each test passes only what it
    // needs.
    XlsxBook write(const std::string& rfc, bool status, const ReportTable& global,
                   const ReportTable& pago = {}, const ReportTable& nomina = {},
                   const ReportTable& error = {}) {
        // A failed write is recorded as a failure but does not stop the test. read_xlsx then
        // throws std::runtime_error if the file cannot be read.
        EXPECT_TRUE(write_tax_workbook(path_, rfc, status, global, pago, nomina, error));
        return read_xlsx(path_);
    }

    // Must stay declared before dir_: members are initialized in declaration order, and dir_ reads
    // made_.path().
    TempDir made_{"dovrel_tax"};
    fs::path dir_ = made_.path();
    std::string path_;
};

using Rows = std::vector<std::vector<std::string>>;

// Cash basis: PUE invoices count from April 2023 in their own month, a PPD
// invoice counts through its payment receipt in the month of the payment,
// and every issued income invoice counts in the nominal income of its month.
TEST_F(TaxWorkbookTest, PueByInvoiceMonthPpdThroughPaymentMonth) {
    // U-0331 falls in March 2023, before the April threshold. It counts in nominal income but not
    // in transferred taxes.
    ReportTable global = general_table({
        {.uuid = "U-0331", .fecha = {2023, 3, 31, 23, 59, 59}, .subtotal = 100, .iva_trasladado = 16.0},
        {.uuid = "U-0401", .fecha = {2023, 4, 1}, .subtotal = 200, .iva_trasladado = 32.0},
        // A credit note of the same month: its transferred tax comes negative.
        {.uuid = "U-E", .fecha = {2023, 4, 20}, .tipo = "E", .subtotal = -50, .iva_trasladado = -8.0},
        {.uuid = "U-PPD", .fecha = {2023, 4, 10}, .metodo = "PPD", .subtotal = 1000, .iva_trasladado = 160.0},
        // Payroll invoices are neither income nor PUE here.
        {.uuid = "U-N", .fecha = {2023, 4, 15}, .tipo = "N", .subtotal = 5000, .iva_trasladado = Cell()},
    });
    // P-1 settles U-PPD, so U-PPD's 160 appears once, in May under REP, and never in April under
    // PUE.
    ReportTable pago = payment_table({
        {.uuid = "P-1", .fecha_pago = DateTime{2023, 5, 15, 10}, .documento = "U-PPD", .iva_traslado = 160.0},
        // Paid before the threshold: shown nowhere.
        {.uuid = "P-0", .fecha_pago = DateTime{2023, 2, 1}, .documento = "U-OLD", .iva_traslado = 7.0},
        // Without a payment date: dropped before "Año Mes".
        {.uuid = "P-2", .fecha_pago = Cell(), .documento = "U-PPD", .iva_traslado = 9.0},
    });
    XlsxBook book = write(kRfc, false, global, pago);

    // No received-side, payroll or Error sheet is expected: no row names kRfc as receiver, and no
    // payroll or error table is given.
    EXPECT_EQ(book.sheet_names(),
              (std::vector<std::string>{"Ingresos nominales", "Impuestos trasladados", "Emitidos ingreso",
                                        "Emitidos pue", "Emitidos pago"}));
    EXPECT_EQ(book.author, "Dovrel CFDI");

    Sheet income = read_sheet(book, "Ingresos nominales");
    EXPECT_EQ(income.header, (std::vector<std::string>{"Año Mes", "Subtotal (MXN)"}));
    // 202303 is U-0331's 100. 202304 is U-0401's 200 plus U-PPD's 1000, giving 1200; the credit
    // note and the payroll invoice are left out.
    EXPECT_EQ(project(income, income.header), (Rows{{"202303", "100"}, {"202304", "1200"}}));

    Sheet transferred = read_sheet(book, "Impuestos trasladados");
    EXPECT_EQ(transferred.header,
              (std::vector<std::string>{"Año Mes", "Método de pago", "IVA trasladado (MXN)",
                                        "IEPS trasladado (MXN)", "ISR retenido (MXN)",
                                        "IVA retenido (MXN)", "IEPS retenido (MXN)"}));
    // April PUE is 32 + (-8) = 24, from U-0401 and the credit note. May REP is P-1's 160. P-0
    // (February) and P-2 (no date) add nothing.
    EXPECT_EQ(project(transferred, transferred.header),
              (Rows{{"202304", "PUE", "24", "0", "0", "0", "0"}, {"202305", "REP", "160", "0", "0", "0", "0"}}));

    // The detail keeps every month of PUE, and the March invoice's "Año Mes".
    Sheet pue = read_sheet(book, "Emitidos pue");
    // U-PPD and U-N are absent: a PPD invoice counts through its payment, and a payroll invoice is
    // not PUE.
    EXPECT_EQ(project(pue, {"UUID", "Año Mes"}), (Rows{{"U-0331", "202303"}, {"U-0401", "202304"}, {"U-E", "202304"}}));
    Sheet payments = read_sheet(book, "Emitidos pago");
    // Only P-1 remains. Its month comes from the payment date (202305), not from the receipt's
    // fixed date of 2023-06-01.
    EXPECT_EQ(project(payments, {"UUID", "Año Mes", "Método de pago"}), (Rows{{"P-1", "202305", "REP"}}));
}

// Peso amounts use the CFDI's own rate; an empty rate is 1 and is shown as 1.
TEST_F(TaxWorkbookTest, PesoAmountsWithTheInvoicesOwnRate) {
    // One invoice per case: its currency, its stated rate, its IVA in that currency, and the texts
    // expected for the peso IVA and for the rate shown.
    struct Case {
        std::string uuid, moneda;
        Cell rate;
        double iva;
        std::string iva_mxn, rate_shown;
    };
    // The dollar invoice with a rate gives 16 × 17.5 = 280. The other three stay at 16, with rates
    // shown as 1, 1 and 20.
    const std::vector<Case> cases = {
        {"USD-RATE", "USD", 17.5, 16, "280", "17.5"},
        {"USD-NONE", "USD", Cell(), 16, "16", "1"},
        {"MXN", "MXN", Cell(), 16, "16", "1"},
        // A peso invoice that states a rate anyway is not converted.
        {"MXN-RATE", "MXN", 20.0, 16, "16", "20"},
    };
    std::vector<Invoice> invoices;
    for (const auto& c : cases)
        invoices.push_back({.uuid = c.uuid, .fecha = {2023, 4, 1}, .moneda = c.moneda,
                            .tipo_cambio = c.rate, .subtotal = 100, .iva_trasladado = c.iva});
    XlsxBook book = write(kRfc, false, general_table(invoices));
    Sheet pue = read_sheet(book, "Emitidos pue");
    for (const auto& c : cases) {
        auto rows = pue.where("UUID", c.uuid);
        // ASSERT stops the test on a missing or duplicated UUID before rows[0] is read.
        ASSERT_EQ(rows.size(), 1u) << c.uuid;
        // rows[0] is a copy, so operator[] on a missing heading inserts "" and the comparison
        // fails instead of throwing.
        EXPECT_EQ(rows[0]["IVA trasladado (MXN)"], c.iva_mxn) << c.uuid;
        EXPECT_EQ(rows[0]["Tipo de cambio"], c.rate_shown) << c.uuid;
    }
    // The general columns come first, then "Año Mes" and the six peso amounts.
    ASSERT_GE(pue.header.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(pue.header.end() - 7, pue.header.end()),
              (std::vector<std::string>{"Año Mes", "Subtotal (MXN)", "IVA trasladado (MXN)",
                                        "IEPS trasladado (MXN)", "ISR retenido (MXN)",
                                        "IVA retenido (MXN)", "IEPS retenido (MXN)"}));
    Sheet transferred = read_sheet(book, "Impuestos trasladados");
    // All four invoices are April PUE: 280 + 16 + 16 + 16 = 328.
    EXPECT_EQ(project(transferred, {"Año Mes", "IVA trasladado (MXN)"}), (Rows{{"202304", "328"}}));
}

// "traslado" becomes "trasladado" and "retencion" becomes "retenido" only as whole words, and each
// occurrence is replaced. "retenciones" and "trasladoX" are left as they are.
TEST(TaxPaymentColumnName, RenamesWholeWordsOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"IVA traslado", "IVA trasladado"},
        {"ISR retencion (MXN)", "ISR retenido (MXN)"},
        {"Total base IVA 16% traslado", "Total base IVA 16% trasladado"},
        {"Total retenciones ISR", "Total retenciones ISR"},
        {"trasladoX", "trasladoX"},
        {"retencion retencion", "retenido retenido"},
        {"Monto", "Monto"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(tax_payment_column_name(in), out) << in;
}

// Payment receipts: the general wording of the tax columns, "REP" as the
// method, the issuer's regime attached from the general table, received
// payments as creditable and withheld taxes.
TEST_F(TaxWorkbookTest, PaymentsUnderTheGeneralWording) {
    // Receipt P-IN is issued by kOther to kRfc, so its payments are received ones. Its general row
    // supplies only the issuer's regime.
    ReportTable global = general_table({
        {.uuid = "P-IN", .fecha = {2023, 6, 1}, .tipo = "P", .emisor = kOther, .receptor = kRfc,
         .metodo = Cell(), .subtotal = 0, .iva_trasladado = Cell(),
         .regimen_emisor = "612 Personas Físicas con Actividades Empresariales y Profesionales"},
    });
    // D-1 is paid in dollars at a rate of 17: IVA 10 × 17 = 170 and ISR -1.25 × 17 = -21.25.
    ReportTable pago = payment_table({
        {.uuid = "P-IN", .fecha_pago = DateTime{2023, 6, 2}, .emisor = kOther, .receptor = kRfc,
         .documento = "D-1", .moneda = "USD", .tipo_cambio = 17.0, .moneda_documento = "USD",
         .equivalencia = 1.0, .iva_traslado = 10.0, .isr_retencion = -1.25,
         .total_retenciones_isr = 1.25},
        // A dollar invoice paid in pesos: its taxes are stated in dollars and
        // are carried into pesos by the document's equivalence (USD per MXN).
        {.uuid = "P-IN", .fecha_pago = DateTime{2023, 6, 2}, .emisor = kOther, .receptor = kRfc,
         .documento = "D-2", .moneda = "MXN", .moneda_documento = "USD", .equivalencia = 0.05,
         .iva_traslado = 16.0},
    });
    XlsxBook book = write(kRfc, false, global, pago);
    // Received payments fill the creditable and withheld summaries; no issued-side sheet appears.
    EXPECT_EQ(book.sheet_names(),
              (std::vector<std::string>{"Impuestos acreditables", "Impuestos retenidos", "Recibidos pago"}));

    Sheet received = read_sheet(book, "Recibidos pago");
    // The payment tax columns, including the peso ones, take the general wording. "Total
    // retenciones ISR" keeps its name because "retenciones" is not the renamed word.
    for (const char* name : {"IVA trasladado", "ISR retenido", "Total base IVA 16% trasladado",
                             "Total retenciones ISR", "IVA trasladado (MXN)", "ISR retenido (MXN)",
                             "Régimen fiscal de emisor", "Año Mes"})
        EXPECT_NE(std::find(received.header.begin(), received.header.end(), name), received.header.end()) << name;
    // None of the old names may remain, and "retenciones" must not turn into "retenidos".
    for (const char* name : {"IVA traslado", "ISR retencion", "Total retenidos ISR", "IVA traslado (MXN)"})
        EXPECT_EQ(std::find(received.header.begin(), received.header.end(), name), received.header.end()) << name;
    // D-2 gives 16 / 0.05 = 320 pesos. It has no ISR, so that cell stays blank in the detail.
    EXPECT_EQ(project(received, {"UUID de documento", "Método de pago", "IVA trasladado (MXN)",
                                 "ISR retenido (MXN)", "Régimen fiscal de emisor"}),
              (Rows{{"D-1", "REP", "170", "-21.25", "612 Personas Físicas con Actividades Empresariales y Profesionales"},
                    {"D-2", "REP", "320", "", "612 Personas Físicas con Actividades Empresariales y Profesionales"}}));

    Sheet creditable = read_sheet(book, "Impuestos acreditables");
    // 170 + 320 = 490 of creditable IVA; the ISR comes only from D-1.
    EXPECT_EQ(project(creditable, {"Año Mes", "Método de pago", "IVA trasladado (MXN)", "ISR retenido (MXN)"}),
              (Rows{{"202306", "REP", "490", "-21.25"}}));
    Sheet withheld = read_sheet(book, "Impuestos retenidos");
    EXPECT_EQ(withheld.header,
              (std::vector<std::string>{"Año Mes", "Método de pago", "Régimen fiscal de emisor",
                                        "ISR retenido (MXN)", "IVA retenido (MXN)", "IEPS retenido (MXN)"}));
    // Withheld sums are also split by the issuer's regime. D-2's blank ISR adds nothing, and IVA
    // and IEPS withheld, blank in every row, sum to 0.
    EXPECT_EQ(project(withheld, withheld.header),
              (Rows{{"202306", "REP", "612 Personas Físicas con Actividades Empresariales y Profesionales",
                     "-21.25", "0", "0"}}));
}

// With the status option the sums are kept apart by "Estado", which the
// payment and payroll rows take from the general table by UUID.
TEST_F(TaxWorkbookTest, StatusOptionSeparatesCancelledFromValid) {
    // Passing true adds the status columns. The "Estado" values are compared as exact texts.
    ReportTable global = general_table(
        {
            {.uuid = "V", .fecha = {2023, 4, 3}, .iva_trasladado = 16.0, .estado = "Vigente"},
            {.uuid = "C", .fecha = {2023, 4, 4}, .iva_trasladado = 48.0, .estado = "Cancelado"},
            {.uuid = "V2", .fecha = {2023, 4, 5}, .iva_trasladado = 4.0, .estado = "Vigente"},
            {.uuid = "F", .fecha = {2023, 4, 6}, .iva_trasladado = 1.0, .estado = "Validación fallida"},
            {.uuid = "PAY", .fecha = {2023, 4, 6}, .tipo = "P", .metodo = Cell(), .subtotal = 0,
             .iva_trasladado = Cell(), .estado = "Vigente"},
            {.uuid = "NOM", .fecha = {2023, 4, 6}, .tipo = "N", .metodo = Cell(), .subtotal = 0,
             .iva_trasladado = Cell(), .estado = "Cancelado"},
        },
        true);
    // PAY's general row is Vigente, so its 2 falls in the Vigente REP group.
    ReportTable pago = payment_table({
        {.uuid = "PAY", .fecha_pago = DateTime{2023, 4, 7}, .documento = "X", .iva_traslado = 2.0},
        // Its general row is missing: no "Estado", so it belongs to no group.
        {.uuid = "LOST", .fecha_pago = DateTime{2023, 4, 7}, .documento = "Y", .iva_traslado = 99.0},
    });
    // NOM's general row is Cancelado. A plain Date also yields a month: 15 April gives 202304.
    ReportTable nomina = payroll_table({{.uuid = "NOM", .fecha_pago = Date{2023, 4, 15}}});

    // The overload without the option reads it from the general table.
    ASSERT_TRUE(write_tax_workbook(path_, kRfc, global, pago, nomina, {}));
    XlsxBook book = read_xlsx(path_);
    Sheet transferred = read_sheet(book, "Impuestos trasladados");
    // "Estado" becomes the first column of each summary, ahead of "Año Mes".
    EXPECT_EQ(transferred.header.front(), "Estado");
    // V and V2 give 16 + 4 = 20 under Vigente PUE. C's 48 and F's 1 stay in groups of their own,
    // and LOST's 99 appears in none.
    EXPECT_EQ(project(transferred, {"Estado", "Año Mes", "Método de pago", "IVA trasladado (MXN)"}),
              (Rows{{"Cancelado", "202304", "PUE", "48"},
                    {"Validación fallida", "202304", "PUE", "1"},
                    {"Vigente", "202304", "PUE", "20"},
                    {"Vigente", "202304", "REP", "2"}}));
    Sheet income = read_sheet(book, "Ingresos nominales");
    EXPECT_EQ(income.header, (std::vector<std::string>{"Estado", "Año Mes", "Subtotal (MXN)"}));

    Sheet payments = read_sheet(book, "Emitidos pago");
    // The detail keeps LOST, with a blank Estado.
    EXPECT_EQ(project(payments, {"UUID", "Estado"}), (Rows{{"PAY", "Vigente"}, {"LOST", ""}}));
    Sheet payroll = read_sheet(book, "Nómina");
    // NOM is cancelled yet still listed, and it is summed under its own Cancelado group below.
    EXPECT_EQ(project(payroll, {"UUID", "Estado", "Año Mes"}), (Rows{{"NOM", "Cancelado", "202304"}}));
    // In the payroll detail, "Año Mes" is appended as the last column.
    EXPECT_EQ(payroll.header.back(), "Año Mes");
    Sheet payroll_sum = read_sheet(book, "Isr retenido nomina");
    EXPECT_EQ(project(payroll_sum, {"Estado", "Año Mes", "Tipo de régimen"}),
              (Rows{{"Cancelado", "202304", "02 Sueldos"}}));
}

// Payroll: summed by month and regime over every month (no threshold); a row
// without regime stays in the detail only; "Nómina" wraps its header cells.
TEST_F(TaxWorkbookTest, PayrollSummaryAndDetail) {
    // N1 and N2 share December and a regime. N3 has no regime, N4 no ISR, N5 no payment date, and
    // N6 is issued by kOther.
    ReportTable nomina = payroll_table({
        {.uuid = "N1", .fecha_pago = DateTime{2022, 12, 15}, .isr = -100.0, .csaf_ano = "2021"},
        {.uuid = "N2", .fecha_pago = DateTime{2022, 12, 30}, .percepciones = 500, .deducciones = -50,
         .isr = -50.0, .csaf_ano = "2022 \n2021"},
        {.uuid = "N3", .fecha_pago = DateTime{2022, 12, 30}, .regimen = Cell(), .isr = -7.0},
        {.uuid = "N4", .fecha_pago = DateTime{2023, 1, 15}, .isr = Cell()},
        {.uuid = "N5", .fecha_pago = Cell(), .isr = -1.0},
        {.uuid = "N6", .fecha_pago = DateTime{2023, 1, 15}, .isr = -3.0, .emisor = kOther},
    });
    // Empty general and payment tables still yield the payroll sheets, and the Error sheet comes
    // last.
    XlsxBook book = write(kRfc, false, ReportTable{}, ReportTable{}, nomina, error_table());
    EXPECT_EQ(book.sheet_names(), (std::vector<std::string>{"Isr retenido nomina", "Nómina", "Error"}));

    Sheet sum = read_sheet(book, "Isr retenido nomina");
    EXPECT_EQ(sum.header, (std::vector<std::string>{"Año Mes", "Tipo de régimen", "Total de percepciones",
                                                    "Total de deducciones", "Total de otros pagos",
                                                    "Total", "D 002 ISR importe", "CSAF Año"}));
    // December: 1000 + 500 = 1500, -150 + -50 = -200, 850 + 450 = 1300, ISR -100 + -50 = -150, and
    // CSAF "2021" with "2022 \n2021" gives "2021, 2022". January holds only N4, whose blank ISR
    // sums to 0.
    EXPECT_EQ(project(sum, sum.header),
              (Rows{{"202212", "02 Sueldos", "1500", "-200", "0", "1300", "-150", "2021, 2022"},
                    {"202301", "02 Sueldos", "1000", "-150", "0", "850", "0", ""}}));

    Sheet detail = read_sheet(book, "Nómina");
    // N3 stays in the detail with its month. N5 (no date) and N6 (other issuer) are absent.
    EXPECT_EQ(project(detail, {"UUID", "Año Mes"}),
              (Rows{{"N1", "202212"}, {"N2", "202212"}, {"N3", "202212"}, {"N4", "202301"}}));
    // B2 is the first heading cell, at row index 1 and column index 1.
    const XlsxSheet& raw = book.sheet("Nómina");
    EXPECT_TRUE(book.format_of(*raw.at("B2")).wrap);
    // The single row of the given error table passes through unchanged.
    EXPECT_EQ(read_sheet(book, "Error").rows.size(), 1u);
}

// The RFC is trimmed and compared exactly, letter case included.
TEST_F(TaxWorkbookTest, RfcIsTrimmedAndCaseSensitive) {
    // One PUE income invoice of May 2023, issued by kRfc.
    ReportTable global = general_table({{.uuid = "U", .fecha = {2023, 5, 1}}});
    // Spaces and a tab around the RFC are removed before it is compared.
    XlsxBook book = write(" " + kRfc + " \t", false, global);
    EXPECT_EQ(read_sheet(book, "Emitidos ingreso").rows.size(), 1u);

    std::string lower = kRfc;
    // Lowercases the RFC, passing each char to std::tolower as unsigned char, as its domain
    // requires.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Nothing matches the lowercase RFC, and an error table alone does not produce a workbook, so
    // the call reports false.
    EXPECT_FALSE(write_tax_workbook((dir_ / "none.xlsx").string(), lower, false, global, {}, {},
                                    error_table()));
    // A write that reports false leaves no file behind.
    EXPECT_FALSE(fs::exists(dir_ / "none.xlsx"));
}

TEST_F(TaxWorkbookTest, NothingToReportWritesNothing) {
    // A separate path, so the fixture's default file plays no part.
    const std::string path = (dir_ / "none.xlsx").string();
    // No tables at all; only a received payroll; only an issued PUE credit
    // note of 2022 (in no summary, though it would fill a detail sheet).
    EXPECT_FALSE(write_tax_workbook(path, kRfc, false, {}, {}, {}, error_table()));
    // Payroll issued by kOther is not this RFC's payroll, so nothing is reported.
    ReportTable nomina = payroll_table({{.uuid = "N", .fecha_pago = DateTime{2023, 5, 1}, .emisor = kOther}});
    EXPECT_FALSE(write_tax_workbook(path, kRfc, false, {}, {}, nomina, {}));
    ReportTable global = general_table({{.uuid = "E", .fecha = {2022, 5, 1}, .tipo = "E"}});
    EXPECT_FALSE(write_tax_workbook(path, kRfc, false, global, {}, {}, {}));
    // None of the three calls creates the file.
    EXPECT_FALSE(fs::exists(path));
}

// A row whose date gives no "Año Mes", or whose amount is not a number, goes
// to the "Error" sheet naming its file, column and value; the other rows are
// computed as if it were not there.
TEST_F(TaxWorkbookTest, UnreadableRowsGoToTheErrorSheetAndTheRestIsComputed) {
    // Each case gives the three input tables, plus the file and message expected on the added
    // Error row.
    struct Case {
        const char* name;
        ReportTable global, pago, nomina;
        std::string file, message;
    };
    // Builds two May PUE invoices and overwrites one column of the second, "BAD". Its IVA of 1000
    // would show in the sums if the row leaked.
    auto general_with = [](const std::string& column, Cell value) {
        ReportTable t = general_table({{.uuid = "U", .fecha = {2023, 5, 1}},
                                       {.uuid = "BAD", .fecha = {2023, 5, 2}, .iva_trasladado = 1000.0}});
        // Index 1 is the BAD row, the second invoice.
        t.column(column)[1] = std::move(value);
        return t;
    };
    // A single valid invoice with 16 of IVA, used when the broken row sits in another table.
    const ReportTable good = general_table({{.uuid = "U", .fecha = {2023, 5, 1}}});
    // An empty date shows "(vacía)"; any other value appears after the colon as written.
    const std::vector<Case> cases = {
        {"text date", general_with("Fecha", Cell("01/05/2023")), {}, {}, "/x/BAD.xml",
         "No se puede obtener \"Año Mes\" de la columna \"Fecha\": 01/05/2023"},
        {"empty date", general_with("Fecha", Cell()), {}, {}, "/x/BAD.xml",
         "No se puede obtener \"Año Mes\" de la columna \"Fecha\": (vacía)"},
        {"amount not a number", general_with("IVA trasladado", Cell("16 pesos")), {}, {}, "/x/BAD.xml",
         "La columna \"IVA trasladado\" tiene un valor que no es un número: 16 pesos"},
        {"payment date", good,
         payment_table({{.uuid = "P", .fecha_pago = DateTime{2023, 5, 3}, .documento = "U"},
                        {.uuid = "BAD", .fecha_pago = Cell("mayo"), .documento = "U", .iva_traslado = 1000.0}}),
         {}, "/x/BAD.xml", "No se puede obtener \"Año Mes\" de la columna \"Fecha de pago\": mayo"},
        {"payroll date", good, {},
         payroll_table({{.uuid = "N", .fecha_pago = DateTime{2023, 5, 31}},
                        {.uuid = "BAD", .fecha_pago = Cell("2023-13-01")}}),
         "/x/BAD.xml", "No se puede obtener \"Año Mes\" de la columna \"Fecha de pago\": 2023-13-01"},
    };
    for (const Case& c : cases) {
        // Labels any failure below with the case name.
        SCOPED_TRACE(c.name);
        XlsxBook book = write(kRfc, false, c.global, c.pago, c.nomina, error_table());
        const Sheet errors = read_sheet(book, "Error");
        // The given row stays first, followed by one row for BAD whose extension and directory
        // come from its path.
        EXPECT_EQ(project(errors, {"Documento", "Extensión", "Directorio", "Error"}),
                  (Rows{{"/x/roto.xml", ".xml", "/x", "File: a, Line: 1, Function: f, Error: e"},
                        {c.file, ".xml", "/x", c.message}}));
        // Only the good invoice (16) and, when given, the good payment (16).
        const Sheet transferred = read_sheet(book, "Impuestos trasladados");
        // BAD's 1000 would raise a sum above 16 if it leaked. In the payment case, "16" appears
        // twice, once as PUE and once as REP.
        for (const auto& row : transferred.rows) EXPECT_EQ(row.at("IVA trasladado (MXN)"), "16");
        const std::vector<std::string> names = book.sheet_names();
        // A detail sheet is missing when no row fills it, so only existing sheets are searched.
        for (const char* sheet : {"Emitidos pue", "Emitidos pago", "Nómina"})
            if (std::find(names.begin(), names.end(), sheet) != names.end())
                EXPECT_TRUE(read_sheet(book, sheet).where("UUID", "BAD").empty()) << sheet;
    }
}

// An ISO date-time stored as text still gives 202305, unlike "01/05/2023" or "2023-13-01" above.
TEST_F(TaxWorkbookTest, DateColumnLeftAsTextStillGivesItsMonths) {
    ReportTable iso_text = general_table({{.uuid = "U", .fecha = {2023, 5, 1}}});
    // Replaces the only row's DateTime with its text form.
    iso_text.column("Fecha")[0] = Cell("2023-05-01T10:00:00");
    XlsxBook book = write(kRfc, false, iso_text);
    EXPECT_EQ(project(read_sheet(book, "Impuestos trasladados"), {"Año Mes"}), (Rows{{"202305"}}));
}

// Detail sheets longer than a sheet continue on numbered sheets right after
// them; the caller hears which, to tell the user.
TEST_F(TaxWorkbookTest, LongDetailSheetsContinue) {
    std::vector<Invoice> invoices;
    // Five May invoices, U0 to U4, dated the 1st to the 5th.
    for (int i = 0; i < 5; ++i) invoices.push_back({.uuid = "U" + std::to_string(i), .fecha = {2023, 5, i + 1}});
    ::setenv("DOVREL_MAX_SHEET_ROWS", "5", 1);  // an empty row, the headings and 3 rows
    std::vector<TableSheets> continued;
    // The row limit set above applies to this call. It is removed before any assertion, so a
    // failing check cannot leave it set for later tests. The last argument collects the tables
    // that continued.
    const bool written = write_tax_workbook(path_, kRfc, false, general_table(invoices), {}, {}, {}, {}, &continued);
    ::unsetenv("DOVREL_MAX_SHEET_ROWS");
    ASSERT_TRUE(written);

    // Both detail sheets hold all five invoices, so both continue. The summaries are short and do
    // not.
    ASSERT_EQ(continued.size(), 2u);
    EXPECT_EQ(continuation_sentence(continued[0]),
              "La tabla Emitidos ingreso continúa en 1 hoja más (Emitidos ingreso (2)).");
    EXPECT_EQ(continuation_sentence(continued[1]), "La tabla Emitidos pue continúa en 1 hoja más (Emitidos pue (2)).");
    const XlsxBook book = read_xlsx(path_);
    EXPECT_EQ(book.sheet_names(),
              (std::vector<std::string>{"Ingresos nominales", "Impuestos trasladados", "Emitidos ingreso",
                                        "Emitidos ingreso (2)", "Emitidos pue", "Emitidos pue (2)"}));
    // With a limit of 5, the empty row and the headings take two, so 3 rows stay and 2 move on.
    EXPECT_EQ(project(read_sheet(book, "Emitidos ingreso"), {"UUID"}), (Rows{{"U0"}, {"U1"}, {"U2"}}));
    const Sheet rest = read_sheet(book, "Emitidos ingreso (2)");
    // The continuation repeats the headings in the same layout that read_sheet expects.
    EXPECT_EQ(rest.header, read_sheet(book, "Emitidos ingreso").header);
    // The moved rows keep their computed "Año Mes".
    EXPECT_EQ(project(rest, {"UUID", "Año Mes"}), (Rows{{"U3", "202305"}, {"U4", "202305"}}));
}

}  // namespace
}  // namespace dovrel
