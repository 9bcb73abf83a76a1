// tests/complements_test.cpp
//
// The complement sections: payments, payroll, withholding certificates, meal
// vouchers, fuel and donees, read through the file reader from sample CFDI
// and small hand-made documents.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <optional>
#include <sstream>

#include "cfdi/parsing_xml.h"

namespace dovrel {

// Readable cells in failure messages.
void PrintTo(const Cell& cell, std::ostream* os) { *os << cell.debug_string(); }

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Sample CFDI used by these tests are found by appending the relative name to the directory the
// DOVREL_TEST_DATA_DIR macro names, under /fixtures/cfdi/. The hand-made documents built for this
// suite come from local_path instead.
std::string shared_path(const std::string& rel) {
    return std::string(DOVREL_TEST_DATA_DIR) + "/fixtures/cfdi/" + rel;
}
std::string local_path(const std::string& name) {
    return std::string(DOVREL_SOURCE_DIR) + "/tests/data/complements/" + name;
}
// Reads the whole file in binary mode, so the text keeps the file's exact bytes and line ends and
// the literal snippets given to replaced() can match them. A file that cannot be opened yields an
// empty string, and the failure then shows up in the test that reads it.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
// The text with one occurrence of `from` replaced; fails when it is absent.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // Only the first match is replaced. When the snippet is missing, the failure is recorded but
    // the text comes back unchanged, so the test goes on and reports what the unmodified document
    // gives.
    auto pos = text.find(from);
    EXPECT_NE(pos, std::string::npos) << "not in the document: " << from;
    if (pos != std::string::npos) text.replace(pos, from.size(), to);
    return text;
}

// All tests keep the second and fourth flags false and vary only catalogo_nomina. When it is true,
// payroll amount headings take catalog names (as in "P 001 Sueldos..."). When it is false, the
// headings carry the document's own Clave and Concepto.
ParsedInvoice read_file(const std::string& path, bool catalogo_nomina = false) {
    return parsing_xml(path, false, catalogo_nomina, false);
}
ParsedInvoice read_text(const std::string& xml, bool catalogo_nomina = false) {
    // Parses XML held in memory, handing "memoria.xml" to the parser in place of a path, so a test
    // can edit a sample document before it is read.
    return parsing_xml_buffer("memoria.xml", xml, false, catalogo_nomina, false);
}

// Section names in stored order. Tests compare them with ElementsAre, so both the order and the
// exact set of sections are checked.
std::vector<std::string> keys(const OrderedMap<Record>& invoice) {
    std::vector<std::string> out;
    for (const auto& [k, v] : invoice) out.push_back(k);
    return out;
}
std::vector<std::string> headings(const Record& record) {
    // Column headings in record order. Several tests rely on this order to split the fixed columns
    // from the amount columns that follow them.
    std::vector<std::string> out;
    for (const auto& [k, v] : record) out.push_back(k);
    return out;
}

// A copy of the section, or a failure that shows the file's error record.
Record section(const ParsedInvoice& invoice, const std::string& key) {
    // A file that failed holds an "error" record. That record is checked first so a test reports
    // the parser's message instead of a missing section, then gets an empty Record and its lookups
    // fail.
    if (const Record* error = invoice.find("error")) {
        ADD_FAILURE() << "error record: " << error->at("Error").debug_string();
        return {};
    }
    const Record* r = invoice.find(key);
    if (!r) ADD_FAILURE() << "no section " << key;
    // The section is returned by copy, so it stays valid while the ParsedInvoice it came from is a
    // temporary.
    return r ? *r : Record{};
}

// Builds a list cell. Nesting L gives the list-of-lists shape of the per-payment and per-document
// columns.
Cell L(std::initializer_list<Cell> cells) { return Cell(CellList(cells)); }
// A default Cell, used wherever the reader is expected to give a null. expect_amounts treats it as
// "no value here", not as zero.
const Cell null;

// Compares a list (or list of lists) of numbers and nulls with a tolerance,
// since sums of decimal amounts are not exact in binary.
void expect_amounts(const Cell& actual, const Cell& expected, const std::string& what) {
    // The trace carries the whole actual cell, so a mismatch deep inside a nested list shows the
    // full value it came from.
    SCOPED_TRACE(what + ": " + actual.debug_string());
    if (expected.is_list()) {
        // ASSERT here returns only from this call. A shape mismatch stops comparing this cell, and
        // the calling test goes on to its next check.
        ASSERT_TRUE(actual.is_list());
        ASSERT_EQ(actual.list().size(), expected.list().size());
        for (std::size_t i = 0; i < expected.list().size(); ++i)
            expect_amounts(actual.list()[i], expected.list()[i], what);
    } else if (expected.is_null()) {
        EXPECT_TRUE(actual.is_null());
    } else {
        ASSERT_TRUE(actual.is_number());
        // Summed amounts are compared within 1e-6, not exactly. For example, the payment test
        // expects 10.00 + 5.50 as 15.5.
        EXPECT_NEAR(actual.number(), expected.number(), 1e-6);
    }
}

// ---------------------------------------------------------------- payments

const std::vector<std::string> kPagoHeadings = {
    "Documento", "Fecha", "Tipo", "Versión", "UUID", "Serie", "Folio", "RFC de emisor",
    "Nombre de emisor", "RFC de receptor", "Nombre de receptor", "Total pagos",
    "Total base IVA exento", "Total base IVA 0% traslado", "Total IVA 0% traslado",
    "Total base IVA 8% traslado", "Total IVA 8% traslado", "Total base IVA 16% traslado",
    "Total IVA 16% traslado", "Total retenciones ISR", "Total retenciones IVA",
    "Total retenciones IEPS", "Fecha de pago", "Moneda", "Tipo de cambio", "Forma de pago",
    "Monto", "UUID de documento", "Serie de documento", "Folio de documento", "Método de pago",
    "Número de parcialidad", "Moneda de documento", "Equivalencia de documento",
    "Saldo anterior", "Importe pagado", "Saldo insoluto", "IVA traslado", "IVA retencion",
    "IEPS traslado", "IEPS retencion", "ISR retencion"};
// The last five headings hold per-document tax sums. They are numbers rather than text, and null
// where a document has no tax of that kind.
const std::vector<std::string> kTaxColumns = {"IVA traslado", "IVA retencion", "IEPS traslado",
                                              "IEPS retencion", "ISR retencion"};

TEST(Pago, Version10HasNoTotalsEquivalenceOrDocumentTaxes) {
    std::string path = shared_path("pagos10/pago10_01.xml");
    // Version 1.0 payment: one payment holding one related document, so every per-payment list has
    // one entry and every per-document list has one inner list of one entry.
    ParsedInvoice invoice = read_file(path);
    // A payment CFDI gives the global and concept sections first, then its own section.
    EXPECT_THAT(keys(invoice), ElementsAre("global", "concepto", "pago"));
    const Record pago = section(invoice, "pago");
    EXPECT_THAT(headings(pago), ElementsAreArray(kPagoHeadings));
    EXPECT_EQ(pago.at("Documento"), Cell(path));
    EXPECT_EQ(pago.at("Versión"), Cell("1.0"));
    EXPECT_EQ(pago.at("Tipo"), Cell("P"));
    EXPECT_EQ(pago.at("UUID"), Cell("94c4aa76-9dd5-41ad-a10b-267024761951"));
    EXPECT_EQ(pago.at("Nombre de receptor"), Cell("PUBLICO EN GENERAL"));
    // Indexes 11 to 21 are the eleven headings from "Total pagos" to "Total retenciones IEPS".
    // Version 1.0 has no Totales element, so all of them must be null.
    for (std::size_t i = 11; i < 22; ++i)
        EXPECT_TRUE(pago.entry(i).second.is_null()) << pago.entry(i).first;
    // Per-payment columns are one list with an entry per payment, even when there is a single
    // payment.
    EXPECT_EQ(pago.at("Fecha de pago"), L({"2019-03-29T16:14:52"}));
    EXPECT_EQ(pago.at("Tipo de cambio"), L({null}));
    EXPECT_EQ(pago.at("Forma de pago"), L({"03 Transferencia electrónica de fondos"}));
    EXPECT_EQ(pago.at("Monto"), L({"58000.00"}));
    // Per-document columns nest one more level: a list per payment, each holding an entry per
    // related document.
    EXPECT_EQ(pago.at("UUID de documento"), L({L({""})}));
    EXPECT_EQ(pago.at("Serie de documento"), L({L({"i"})}));
    EXPECT_EQ(pago.at("Método de pago"), L({L({"PPD"})}));
    EXPECT_EQ(pago.at("Equivalencia de documento"), L({L({null})}));
    EXPECT_EQ(pago.at("Saldo insoluto"), L({L({"80040.00"})}));
    // Version 1.0 documents carry no taxes, so each tax column holds one null for its single
    // document, not an empty list.
    for (const std::string& tax : kTaxColumns) EXPECT_EQ(pago.at(tax), L({L({null})})) << tax;
}

TEST(Pago, Version20ReadsTotalsEquivalenceAndDocumentTaxes) {
    // Version 2.0 payment with one payment holding two documents, read from the sample's Totales
    // and per-document taxes.
    const Record pago =
        section(read_file(shared_path("pagos20/created-cfdi40-pago20-valid.xml")), "pago");
    EXPECT_THAT(headings(pago), ElementsAreArray(kPagoHeadings));
    EXPECT_EQ(pago.at("Versión"), Cell("2.0"));
    // Totals stay text exactly as written in the document, unlike the numeric per-document tax
    // sums.
    EXPECT_EQ(pago.at("Total pagos"), Cell("15000.00"));
    EXPECT_EQ(pago.at("Total base IVA 16% traslado"), Cell("12931.04"));
    EXPECT_EQ(pago.at("Total IVA 16% traslado"), Cell("2068.96"));
    EXPECT_TRUE(pago.at("Total base IVA exento").is_null());
    EXPECT_EQ(pago.at("UUID de documento"), L({L({"00000000-1111-2222-3333-00000000000A",
                                                  "00000000-1111-2222-3333-00000000000B"})}));
    // Both documents lack the attribute, so each gets its own null and the inner list keeps length
    // two.
    EXPECT_EQ(pago.at("Método de pago"), L({L({null, null})}));
    EXPECT_EQ(pago.at("Equivalencia de documento"), L({L({"1", "1"})}));
    EXPECT_EQ(pago.at("Tipo de cambio"), L({"1"}));
    // Per-document IVA transfers are summed as numbers: 1655.17 + 413.79 = 2068.96, the same as
    // the text total "Total IVA 16% traslado" above.
    expect_amounts(pago.at("IVA traslado"), L({L({1655.17, 413.79})}), "IVA traslado");
    EXPECT_EQ(pago.at("ISR retencion"), L({L({null, null})}));
}

TEST(Pago, ListsPerPaymentAndPerDocumentWithTaxSums) {
    // Hand-made document with three payments: the first relates documents A and B, the second
    // document C, and the third has no documents.
    const Record pago = section(read_file(local_path("pagos-shapes.xml")), "pago");
    EXPECT_EQ(pago.at("Fecha de pago"),
              L({"2023-01-10T10:00:00", "2023-01-20T10:00:00", "2023-01-30T10:00:00"}));
    // A code the catalog lacks shows as read; an absent one is null.
    EXPECT_EQ(pago.at("Forma de pago"),
              L({"03 Transferencia electrónica de fondos", "18", null}));
    // Exchange rate is per payment: the first payment states "1", and the other two have none and
    // get null.
    EXPECT_EQ(pago.at("Tipo de cambio"), L({"1", null, null}));
    EXPECT_EQ(pago.at("UUID de documento"),
              L({L({"AAAAAAAA-0000-0000-0000-000000000001",
                    "BBBBBBBB-0000-0000-0000-000000000002"}),
                 L({"CCCCCCCC-0000-0000-0000-000000000003"}), L({null})}));
    EXPECT_EQ(pago.at("Serie de documento"), L({L({"F", "F"}), L({null}), L({null})}));
    // Every document column has the same shape, the payment without
    // documents holding one null.
    for (std::size_t i = 27; i < pago.size(); ++i) {
        // Index 27 is "UUID de documento", the first per-document heading. From there on, every
        // column must have the 2/1/1 shape of the three payments.
        const Cell& cell = pago.entry(i).second;
        ASSERT_TRUE(cell.is_list()) << pago.entry(i).first;
        ASSERT_EQ(cell.list().size(), 3u) << pago.entry(i).first;
        EXPECT_EQ(cell.list()[0].list().size(), 2u) << pago.entry(i).first;
        EXPECT_EQ(cell.list()[1].list().size(), 1u) << pago.entry(i).first;
        EXPECT_EQ(cell.list()[2], L({null})) << pago.entry(i).first;
    }
    // 10.00 + 5.50 for A; B's only transfer is exempt; C has IEPS only.
    expect_amounts(pago.at("IVA traslado"), L({L({15.5, null}), L({null}), L({null})}),
                   "IVA traslado");
    // Document C's 3.0 IEPS transfer lands only in the IEPS column, so its IVA entry stays null.
    expect_amounts(pago.at("IEPS traslado"), L({L({null, null}), L({3.0}), L({null})}),
                   "IEPS traslado");
    // Withholdings are summed separately from transfers, per tax, for each document.
    expect_amounts(pago.at("IVA retencion"), L({L({2.0, null}), L({null}), L({null})}),
                   "IVA retencion");
    expect_amounts(pago.at("ISR retencion"), L({L({1.0, null}), L({null}), L({null})}),
                   "ISR retencion");
    // No document withholds IEPS, so every entry is null rather than 0.
    expect_amounts(pago.at("IEPS retencion"), L({L({null, null}), L({null}), L({null})}),
                   "IEPS retencion");
    // The payment totals come from the Totales element as written, not from the per-document sums.
    EXPECT_EQ(pago.at("Total base IVA 8% traslado"), Cell("10.00"));
    // A total the document omits is null, not "0".
    EXPECT_EQ(pago.at("Total retenciones IEPS"), null);
}

TEST(Pago, ZeroRateAndExemptTransfersAcrossTwoPayments) {
    // Sample with two payments, holding four documents and one document, and both zero-rate and
    // exempt IVA transfers.
    const Record pago =
        section(read_file(shared_path("pagos20/pagos20-calculator-001.xml")), "pago");
    EXPECT_EQ(pago.at("Total base IVA exento"), Cell("104.38"));
    // A zero-rate total written as "0" stays the text "0", distinct from an absent total, which is
    // null.
    EXPECT_EQ(pago.at("Total IVA 0% traslado"), Cell("0"));
    // Currency is read per payment, so one complement can list two currencies.
    EXPECT_EQ(pago.at("Moneda"), L({"MXN", "USD"}));
    EXPECT_EQ(pago.at("Folio de documento"), L({L({"2", "13", "15", "19"}), L({"1"})}));
    // The per-document sums carry six decimals, so they are compared through expect_amounts'
    // tolerance.
    expect_amounts(pago.at("IVA traslado"),
                   L({L({104.395329, 65.93103, 20.690079, 43.852445}), L({95.783356})}),
                   "IVA traslado");
}

TEST(Pago, ComplementWithoutPagosGivesNullTotalsAndEmptyLists) {
    // Cuts the whole pago20:Pagos element, from its opening tag to the end of its closing tag,
    // while the Complemento around it stays.
    std::string xml = slurp(local_path("pagos-shapes.xml"));
    std::size_t from = xml.find("<pago20:Pagos ");
    std::size_t to = xml.find("</pago20:Pagos>") + std::string("</pago20:Pagos>").size();
    xml.erase(from, to - from);
    const Record pago = section(read_text(xml), "pago");
    // Every payment heading is still present when the content is gone.
    EXPECT_EQ(pago.size(), kPagoHeadings.size());
    EXPECT_TRUE(pago.at("Versión").is_null());
    EXPECT_TRUE(pago.at("Total pagos").is_null());
    // With no payments, the per-payment and per-document columns are empty lists. This differs
    // from a payment without documents, which holds one null.
    EXPECT_EQ(pago.at("Fecha de pago"), L({}));
    EXPECT_EQ(pago.at("UUID de documento"), L({}));
    EXPECT_EQ(pago.at("IVA traslado"), L({}));
}

// ----------------------------------------------------------------- payroll

const std::vector<std::string> kNominaFixed = {
    "Documento", "Fecha", "Tipo", "Versión", "UUID", "Serie", "Folio", "RFC de emisor",
    "Nombre de emisor", "Registro patronal", "Subcontratación RFC",
    "Subcontratación porcentaje", "RFC de receptor", "CURP", "Nombre de receptor",
    "Tipo de nómina", "Moneda", "Número de seguridad social",
    "Fecha de inicio de relación laboral", "Antigüedad", "Sindicalizado", "Número de empleado",
    "Departamento", "Puesto", "Riesgo de puesto", "Tipo de contrato", "Tipo de régimen",
    "Tipo de jornada", "Periodicidad de pago", "Salario base de cot apor",
    "Salario diario integrado", "Clave entidad federativa", "Número de días pagados",
    "Fecha inicial de pago", "Fecha final de pago", "Fecha de pago", "Total de percepciones",
    "Total de deducciones", "Total de otros pagos", "Total"};

std::vector<std::string> amount_headings(const Record& nomina) {
    // The first 40 headings are the fixed payroll columns; everything after them is an amount
    // column. std::min keeps the begin iterator from passing end when a record has fewer than 40
    // headings.
    std::vector<std::string> all = headings(nomina);
    return {all.begin() + std::min<std::size_t>(40, all.size()), all.end()};
}

// The group of an amount heading: perceptions, deductions, other payments
// (the subsidy and CSAF columns belong to the other payments).
int group_of(const std::string& heading) {
    // rfind with position 0 only matches at the start, so this is a prefix test. Perceptions (P)
    // sort before deductions (D), and every other heading, such as O items, "Subsidio al empleo"
    // and the CSAF columns, falls into the last group.
    if (heading.rfind("P ", 0) == 0) return 0;
    if (heading.rfind("D ", 0) == 0) return 1;
    return 2;
}

TEST(Nomina, TwoComplementsWithCatalogHeadings) {
    std::string path = shared_path("nomina12/nomina12_03.xml");
    // Catalog headings are requested. The sample holds two payroll complements, so per-complement
    // columns have two entries.
    ParsedInvoice invoice = read_file(path, true);
    EXPECT_THAT(keys(invoice), ElementsAre("global", "concepto", "nomina"));
    const Record nomina = section(invoice, "nomina");
    std::vector<std::string> all = headings(nomina);
    // The record must have at least the 40 fixed headings before the slice below is taken.
    ASSERT_GE(all.size(), 40u);
    EXPECT_THAT(std::vector<std::string>(all.begin(), all.begin() + 40),
                ElementsAreArray(kNominaFixed));

    EXPECT_EQ(nomina.at("Documento"), Cell(path));
    EXPECT_EQ(nomina.at("Tipo"), Cell("N"));
    EXPECT_EQ(nomina.at("UUID"), Cell("6d6fc1df-4c2b-4d57-b6a4-c0f4a38ee33e"));
    // Payroll columns other than Documento, Fecha, Tipo, UUID and Total are lists with one entry
    // per complement.
    EXPECT_EQ(nomina.at("Versión"), L({"1.2", "1.2"}));
    // The second complement has no employer registration, so its entry is null.
    EXPECT_EQ(nomina.at("Registro patronal"), L({"A0000000000", null}));
    EXPECT_EQ(nomina.at("Subcontratación RFC"), L({null, null}));
    EXPECT_EQ(nomina.at("Subcontratación porcentaje"), L({null, null}));
    EXPECT_EQ(nomina.at("CURP"), L({"XEXX010101HNEXXXA4", "XEXX010101HNEXXXA4"}));
    EXPECT_EQ(nomina.at("Antigüedad"), L({"P139W", null}));
    EXPECT_EQ(nomina.at("Riesgo de puesto"), L({"1 Clase I", null}));
    EXPECT_EQ(nomina.at("Tipo de contrato"),
              L({"02 Contrato de trabajo para obra determinada", "99 Otro contrato"}));
    EXPECT_EQ(nomina.at("Tipo de régimen"),
              L({"02 Sueldos (Incluye ingresos señalados en la fracción I del artículo 94 de "
                 "LISR)",
                 "13 Indemnización o Separación"}));
    EXPECT_EQ(nomina.at("Tipo de jornada"), L({"01 Diurna", null}));
    EXPECT_EQ(nomina.at("Periodicidad de pago"),
              L({"99 Otra Periodicidad", "99 Otra Periodicidad"}));
    EXPECT_EQ(nomina.at("Total de deducciones"), L({"5369.93", null}));
    EXPECT_EQ(nomina.at("Total de percepciones"), L({"9786.15", "64156.64"}));
    // Total is a single text cell for the whole document, not a per-complement list.
    EXPECT_TRUE(nomina.at("Total").is_text());

    // Two perceptions 001 fall into one column; each complement has its own element.
    expect_amounts(nomina.at("P 001 Sueldos, Salarios  Rayas y Jornales importe gravado"),
                   L({4480.0, null}), "P 001 gravado");
    // A zero amount present in the document reads as 0.0. The second complement lacks the item
    // altogether, so its entry is null.
    expect_amounts(nomina.at("P 001 Sueldos, Salarios  Rayas y Jornales importe exento"),
                   L({0.0, null}), "P 001 exento");
    // An item found only in the second complement still gets a column, with null for the first.
    expect_amounts(nomina.at("P 025 Indemnizaciones importe exento"), L({null, 24197.40}),
                   "P 025");
    // Deductions are stored negative: the ISR deduction -5369.93 mirrors the text "Total de
    // deducciones" 5369.93.
    expect_amounts(nomina.at("D 002 ISR importe"), L({-5369.93, null}), "D 002");
    // The subsidy column reads 0.0 for the first complement and null for the second.
    expect_amounts(nomina.at("Subsidio al empleo"), L({0.0, null}), "subsidio");
    expect_amounts(
        nomina.at("O 002 Subsidio para el empleo (efectivamente entregado al trabajador) importe"),
        L({0.0, null}), "O 002");

    std::vector<std::string> amounts = amount_headings(nomina);
    // Eleven amount columns follow the fixed ones for this sample.
    EXPECT_EQ(amounts.size(), 11u);
    // Groups must never decrease along the headings: all perceptions, then all deductions, then
    // the other payments and related columns.
    for (std::size_t i = 1; i < amounts.size(); ++i)
        EXPECT_LE(group_of(amounts[i - 1]), group_of(amounts[i])) << amounts[i];
}

TEST(Nomina, EmployerKeyHeadingsKeepConceptsApart) {
    std::string xml = slurp(shared_path("nomina12/nomina12_03.xml"));
    // Without the catalog, each heading carries the document's Clave and Concepto. The two
    // perceptions of type 001 therefore keep separate columns instead of being summed into one.
    const Record nomina = section(read_text(xml, false), "nomina");
    expect_amounts(nomina.at("P 001 408 PROPORCION DE VACACIONES importe gravado"),
                   L({3460.66, null}), "408");
    expect_amounts(nomina.at("P 001 409 VACACIONES PENDIENTES importe gravado"),
                   L({1019.34, null}), "409");
    // Deductions stay negative under these headings too.
    expect_amounts(nomina.at("D 002 601 ISR importe"), L({-600.99, null}), "601");
    expect_amounts(nomina.at("D 002 604 ISR LIQUIDACION importe"), L({-4768.94, null}), "604");
    expect_amounts(nomina.at("P 025 130 GRAVADO INDEMNIZACION importe gravado"),
                   L({null, 39959.24}), "130");
    // The catalog-style heading is absent when headings carry the key and concept.
    EXPECT_FALSE(nomina.contains("D 002 ISR importe"));

    // Missing heading parts take the placeholder word, with either style.
    std::string no_key = replaced(xml, "Clave=\"408\" ", "");
    EXPECT_TRUE(section(read_text(no_key, false), "nomina")
                    .contains("P 001 Desconocido PROPORCION DE VACACIONES importe gravado"));
    // With the catalog on, a type code the catalog lacks gets "Desconocido" in place of its name.
    std::string unknown_code = replaced(xml, "TipoPercepcion=\"021\"", "TipoPercepcion=\"998\"");
    EXPECT_TRUE(section(read_text(unknown_code, true), "nomina")
                    .contains("P 998 Desconocido importe exento"));
}

TEST(Nomina, SubsidyAndBalanceCompensation) {
    std::string xml = slurp(shared_path("nomina12/cfdi40-nomina-compensacion-valid.xml"));
    // One payroll complement that has a zero subsidy and one balance compensation (CSAF).
    const Record nomina = section(read_text(xml, true), "nomina");
    expect_amounts(nomina.at("Subsidio al empleo"), L({0.0}), "subsidio");
    // The CSAF year is text, and the balance and remainder are numbers.
    EXPECT_EQ(nomina.at("CSAF Año"), L({"2025"}));
    expect_amounts(nomina.at("CSAF Saldo a favor"), L({263.5}), "saldo");
    expect_amounts(nomina.at("CSAF Remanente"), L({0.0}), "remanente");
    expect_amounts(
        nomina.at("O 004 Aplicación de saldo a favor por compensación anual importe"),
        L({263.5}), "O 004");
    // The social-security deduction is negated like any other deduction.
    expect_amounts(nomina.at("D 001 Seguridad social importe"), L({-416.98}), "D 001");
    EXPECT_EQ(nomina.at("Sindicalizado"), L({"No"}));

    // Two compensations add up and list both years; an item that also has a
    // subsidy counts only the subsidy; a zero deduction is not shown as -0.
    std::string two = replaced(
        xml, R"(<nomina12:CompensacionSaldosAFavor SaldoAFavor="263.50" Año="2025" RemanenteSalFav="0.00"/>)",
        R"(<nomina12:CompensacionSaldosAFavor SaldoAFavor="100.00" Año="2022" RemanenteSalFav="10.00"/>
           <nomina12:CompensacionSaldosAFavor SaldoAFavor="163.50" Año="2023" RemanenteSalFav="0.50"/>)");
    // The added 9.00 compensation sits beside a subsidy, so it must not count: the balance stays
    // 100.00 + 163.50 = 263.5 and the remainder 10.00 + 0.50 = 10.5.
    two = replaced(two, R"(<nomina12:SubsidioAlEmpleo SubsidioCausado="0.00"/>)",
                   R"(<nomina12:SubsidioAlEmpleo SubsidioCausado="200.00"/>
                      <nomina12:CompensacionSaldosAFavor SaldoAFavor="9.00" Año="2019" RemanenteSalFav="9.00"/>)");
    // A deduction of zero is the case where negation could give -0.0.
    two = replaced(two, R"(Importe="416.98")", R"(Importe="0.00")");
    const Record both = section(read_text(two, true), "nomina");
    // Years of several compensations are joined with " \n" into one text per complement, and the
    // excluded 2019 entry does not appear.
    EXPECT_EQ(both.at("CSAF Año"), L({"2022 \n2023"}));
    expect_amounts(both.at("CSAF Saldo a favor"), L({263.5}), "saldo");
    expect_amounts(both.at("CSAF Remanente"), L({10.5}), "remanente");
    expect_amounts(both.at("Subsidio al empleo"), L({200.0}), "subsidio");
    const Cell& zero = both.at("D 001 Seguridad social importe");
    ASSERT_TRUE(zero.is_list() && zero.list()[0].is_number());
    EXPECT_EQ(zero.list()[0].number(), 0.0);
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit is checked on its own to catch a
    // negated zero.
    EXPECT_FALSE(std::signbit(zero.list()[0].number()));
}

TEST(Nomina, SeveralSubcontractorsAndSubsidiesInOneComplement) {
    // A single payroll complement whose items hold several subcontractors and subsidies.
    const Record nomina = section(read_file(shared_path("nomina12/nom_complete.xml"), true),
                                   "nomina");
    // Several subcontractors in one complement join their RFCs, and separately their percentages,
    // with " \n" into one text entry.
    EXPECT_EQ(nomina.at("Subcontratación RFC"), L({"&ÑEL561104H5A \nÑÑL&020703408"}));
    EXPECT_EQ(nomina.at("Subcontratación porcentaje"), L({"91.44 \n50.81"}));
    // Subsidies from the three items add into one number per complement.
    expect_amounts(nomina.at("Subsidio al empleo"),
                   L({8913760.23 + 8574770.23 + 3608130.23}), "subsidio");
    EXPECT_EQ(nomina.at("CSAF Año"), L({"9858"}));
}

TEST(Nomina, ComplementWithoutNominaGivesEmptyListsAndNoAmounts) {
    // Removes the whole nomina12:Nomina element and leaves the rest of the CFDI.
    std::string xml = slurp(shared_path("nomina12/cfdi40-nomina-compensacion-valid.xml"));
    std::size_t from = xml.find("<nomina12:Nomina");
    std::size_t to = xml.find("</nomina12:Nomina>") + std::string("</nomina12:Nomina>").size();
    xml.erase(from, to - from);
    const Record nomina = section(read_text(xml, true), "nomina");
    // With no payroll complement, only the 40 fixed headings remain and no amount columns are
    // made.
    EXPECT_THAT(headings(nomina), ElementsAreArray(kNominaFixed));
    // Per-complement columns are empty lists, since there is no complement to give them an entry.
    EXPECT_EQ(nomina.at("CURP"), L({}));
    // Total still comes from the CFDI itself, so it stays text.
    EXPECT_TRUE(nomina.at("Total").is_text());
}

// ------------------------------------------------- withholding certificates

const std::vector<std::string> kRetencionFixed = {
    "Documento", "Fecha", "Clave de retención", "Versión", "UUID", "Folio", "RFC de emisor",
    "CURP de emisor", "Nombre de emisor", "Régimen fiscal de emisor", "Lugar de expedición",
    "Nacionalidad", "RFC o ID fiscal de receptor", "CURP de receptor", "Nombre de receptor",
    "Domicilio fiscal de receptor", "UUID relacionado", "Tipo de relación",
    "Descripción de retención", "Mes inicial", "Mes final", "Ejercicio",
    "Total de la operacion", "Total gravado", "Total exento", "Total retenido",
    "Utilidad bimestral", "ISR bimestral"};

std::vector<std::string> after_fixed(const Record& r) {
    // The first 28 headings are the fixed certificate columns. Tax and complement columns follow,
    // and std::min guards shorter records.
    std::vector<std::string> all = headings(r);
    return {all.begin() + std::min<std::size_t>(28, all.size()), all.end()};
}

TEST(Retencion, Version10ForeignReceiverWithoutComplementColumns) {
    std::string path = shared_path("retenciones10/retenciones10.xml");
    ParsedInvoice invoice = read_file(path);
    // A withholding certificate gives only its own section, with no global or concept sections.
    EXPECT_THAT(keys(invoice), ElementsAre("retencion"));
    const Record r = section(invoice, "retencion");
    std::vector<std::string> all = headings(r);
    ASSERT_GE(all.size(), 28u);
    EXPECT_THAT(std::vector<std::string>(all.begin(), all.begin() + 28),
                ElementsAreArray(kRetencionFixed));
    // Dividendos is there, but 1.0 certificates get no complement columns.
    EXPECT_THAT(after_fixed(r), ElementsAre("ISR base de retención", "ISR monto retenido",
                                            "ISR tipo de pago"));
    EXPECT_EQ(r.at("Documento"), Cell(path));
    EXPECT_EQ(r.at("Fecha"), Cell("2021-01-13T14:15:16-06:00"));
    EXPECT_EQ(r.at("Clave de retención"), Cell("14 Dividendos o utilidades distribuidas"));
    EXPECT_EQ(r.at("Versión"), Cell("1.0"));
    // A certificate without a stamp gives a null UUID.
    EXPECT_EQ(r.at("UUID"), null);
    EXPECT_EQ(r.at("RFC de emisor"), Cell("EKU9003173C9"));
    EXPECT_EQ(r.at("Régimen fiscal de emisor"), null);
    EXPECT_EQ(r.at("Nacionalidad"), Cell("Extranjero"));
    // A foreign receiver's tax ID fills the same column a national RFC would.
    EXPECT_EQ(r.at("RFC o ID fiscal de receptor"), Cell("998877665544332211"));
    EXPECT_EQ(r.at("Nombre de receptor"), Cell("WORLD WIDE COMPANY INC"));
    EXPECT_EQ(r.at("CURP de receptor"), null);
    EXPECT_EQ(r.at("Domicilio fiscal de receptor"), null);
    EXPECT_EQ(r.at("UUID relacionado"), null);
    EXPECT_EQ(r.at("Tipo de relación"), null);
    // Months and years are kept as written: "5" here, "05" in the 2.0 sample.
    EXPECT_EQ(r.at("Mes inicial"), Cell("5"));
    EXPECT_EQ(r.at("Ejercicio"), Cell("2018"));
    EXPECT_EQ(r.at("Total de la operacion"), Cell("55578643"));
    EXPECT_EQ(r.at("Total exento"), Cell("55578643"));
    EXPECT_EQ(r.at("Utilidad bimestral"), null);
    // Each withheld tax adds three columns (base, amount and payment type) named after the tax.
    EXPECT_EQ(r.at("ISR base de retención"), Cell("0"));
    EXPECT_EQ(r.at("ISR monto retenido"), Cell("0"));
    // "Pago provisional" is not a code of the 2.0 payment-type catalog.
    EXPECT_EQ(r.at("ISR tipo de pago"), null);
}

TEST(Retencion, Version10NationalReceiverWithTwoTaxes) {
    const Record r =
        section(read_file(shared_path("retenciones10/ret10-mexican-real.xml")), "retencion");
    EXPECT_EQ(r.at("UUID"), Cell("48C4CE37-E218-4AAE-97BE-20634A36C628"));
    EXPECT_EQ(r.at("Folio"), Cell("00120217301660926"));
    EXPECT_EQ(r.at("Clave de retención"),
              Cell("26 Servicios mediante Plataformas Tecnológicas"));
    EXPECT_EQ(r.at("RFC o ID fiscal de receptor"), Cell("SAZD861013FU2"));
    EXPECT_EQ(r.at("Nombre de receptor"), Cell("DANIEL SANCHEZ"));
    EXPECT_EQ(r.at("Total retenido"), Cell("38.7903"));
    // Tax column groups follow the order of the withheld taxes in the document.
    EXPECT_THAT(after_fixed(r),
                ElementsAre("IVA base de retención", "IVA monto retenido", "IVA tipo de pago",
                            "ISR base de retención", "ISR monto retenido", "ISR tipo de pago"));
    EXPECT_EQ(r.at("IVA base de retención"), Cell("68.96"));
    EXPECT_EQ(r.at("IVA monto retenido"), Cell("34.48"));
    EXPECT_EQ(r.at("ISR monto retenido"), Cell("4.3103"));
}

TEST(Retencion, Version20ForeignReceiverWithDividendColumns) {
    // Version 2.0 certificate with a related CFDI and the dividends complement.
    const Record r =
        section(read_file(shared_path("retenciones20/retenciones20.xml")), "retencion");
    EXPECT_EQ(r.at("Versión"), Cell("2.0"));
    EXPECT_EQ(r.at("Régimen fiscal de emisor"), Cell("601 General de Ley Personas Morales"));
    EXPECT_EQ(r.at("Lugar de expedición"), Cell("91778"));
    EXPECT_EQ(r.at("Nacionalidad"), Cell("Extranjero"));
    EXPECT_EQ(r.at("RFC o ID fiscal de receptor"), Cell("998877665544332211"));
    EXPECT_EQ(r.at("Nombre de receptor"), Cell("WORLD WIDE COMPANY INC"));
    EXPECT_EQ(r.at("UUID relacionado"), Cell("1474b7d3-61fc-41c4-a8b8-3f22e1161bb4"));
    // Relation types are read with their catalog names.
    EXPECT_EQ(r.at("Tipo de relación"),
              Cell("01 Nota de crédito de los documentos relacionados"));
    EXPECT_EQ(r.at("Mes inicial"), Cell("05"));
    EXPECT_EQ(r.at("Ejercicio"), Cell("2021"));
    EXPECT_EQ(r.at("Utilidad bimestral"), Cell("0.1"));
    EXPECT_EQ(r.at("ISR bimestral"), Cell("0.1"));
    EXPECT_EQ(r.at("ISR monto retenido"), Cell("200.00"));
    EXPECT_EQ(r.at("ISR tipo de pago"), Cell("01 Pago definitivo IVA"));
    // Complement columns in a 2.0 certificate use the raw attribute names after the tax columns,
    // not readable headings.
    EXPECT_THAT(after_fixed(r),
                ElementsAre("ISR base de retención", "ISR monto retenido", "ISR tipo de pago",
                            "Version", "CveTipDivOUtil", "MontDivAcumExt", "MontDivAcumNal",
                            "MontISRAcredNal", "MontISRAcredRetExtranjero",
                            "MontISRAcredRetMexico", "MontRetExtDivExt", "TipoSocDistrDiv"));
    EXPECT_EQ(r.at("Version"), Cell("1.0"));
    EXPECT_EQ(r.at("CveTipDivOUtil"), Cell("06"));
    EXPECT_EQ(r.at("TipoSocDistrDiv"), Cell("Sociedad Nacional"));
}

TEST(Retencion, LaterTaxOfTheSameNameReplacesEarlierValues) {
    // After the ISR withholding, adds an IVA withholding, a second ISR given as code "1", and one
    // with no tax code.
    std::string xml = replaced(
        slurp(shared_path("retenciones20/retenciones20.xml")),
        R"(<retenciones:ImpRetenidos BaseRet="0" ImpuestoRet="001" MontoRet="200.00" TipoPagoRet="01"/>)",
        R"(<retenciones:ImpRetenidos BaseRet="0" ImpuestoRet="001" MontoRet="200.00" TipoPagoRet="01"/>
           <retenciones:ImpRetenidos BaseRet="10.00" ImpuestoRet="002" MontoRet="1.60" TipoPagoRet="02"/>
           <retenciones:ImpRetenidos BaseRet="500.00" ImpuestoRet="1" MontoRet="50.00" TipoPagoRet="09"/>
           <retenciones:ImpRetenidos BaseRet="7.00" MontoRet="0.70"/>)");
    const Record r = section(read_text(xml), "retencion");
    std::vector<std::string> rest = after_fixed(r);
    // Only the first nine extra headings are checked: three groups, with the codeless tax under
    // the generic "Impuesto" name.
    EXPECT_THAT(std::vector<std::string>(rest.begin(), rest.begin() + 9),
                ElementsAre("ISR base de retención", "ISR monto retenido", "ISR tipo de pago",
                            "IVA base de retención", "IVA monto retenido", "IVA tipo de pago",
                            "Impuesto base de retención", "Impuesto monto retenido",
                            "Impuesto tipo de pago"));
    // "001" and "1" are taken as the same tax, so the later element's base and amount replace the
    // earlier 0 and 200.00.
    EXPECT_EQ(r.at("ISR base de retención"), Cell("500.00"));
    EXPECT_EQ(r.at("ISR monto retenido"), Cell("50.00"));
    // The later element's payment type gives null, and it replaces the earlier "01" value as well.
    EXPECT_EQ(r.at("ISR tipo de pago"), null);
    EXPECT_EQ(r.at("IVA tipo de pago"), Cell("02 Pago definitivo IEPS"));
    // A withholding without a tax code still gets its own columns.
    EXPECT_EQ(r.at("Impuesto monto retenido"), Cell("0.70"));
}

TEST(Retencion, RepeatedComplementElementsShareOneLinePerOccurrence) {
    const Record r =
        section(read_file(shared_path("retenciones20/ret20-mexican-real.xml")), "retencion");
    EXPECT_EQ(r.at("UUID"), Cell("7874D580-DA5B-558F-B8EC-D92C57197242"));
    EXPECT_EQ(r.at("Domicilio fiscal de receptor"), Cell("03810"));
    EXPECT_EQ(r.at("ISR tipo de pago"), Cell("03 Pago definitivo ISR "));
    EXPECT_EQ(r.at("IVA tipo de pago"), Cell("01 Pago definitivo IVA"));
    EXPECT_EQ(r.at("MonTotServSIVA"), Cell("16269.76"));
    EXPECT_EQ(r.at("NumServ"), Cell("2"));
    // Values of a repeated element join with " \n", one line per occurrence, into a single text
    // cell.
    EXPECT_EQ(r.at("FormaPagoServ"), Cell("02 \n09"));
    EXPECT_EQ(r.at("FechaServ"), Cell("2023-06-30 \n2023-06-30"));
    EXPECT_EQ(r.at("PrecioServSinIVA"), Cell("16214.760000 \n55.000000"));
    // The second service has no taxes: its line is empty.
    EXPECT_EQ(r.at("TasaCuota"), Cell("0.160000 \n"));
    EXPECT_EQ(r.at("Base"), Cell("16214.760000 \n"));
    // Within one service the commission's Importe comes after the tax's and
    // takes its place, as for elements that occur once.
    EXPECT_EQ(r.at("Importe"), Cell("3678.690000 \n"));
}

TEST(Retencion, LeafValuesListAttributesThenChildrenWithRepeatsAsOneValue) {
    ElementMap leaf;
    leaf.attributes = {{"c", "3"}};
    // other starts as a copy of leaf and gets its own attribute value, so the two occurrences of
    // Rep differ only in c.
    ElementMap other = leaf;
    other.attributes = {{"c", "4"}};
    ElementMap single;
    single.attributes = {{"b", "2"}};
    ElementMap root;
    root.attributes = {{"a", "1"}};
    // Each child maps to its elements and a flag that marks it as repeated: Single appears once,
    // and Rep twice.
    root.children = {{"Single", {{single}, false}}, {"Rep", {{leaf, other}, true}}};
    CellList values = get_leaf_values(root);
    // Three values: a from the root's attributes, b from the single child, and one value for the
    // repeated child.
    ASSERT_EQ(values.size(), 3u);
    // Each attribute appears as a name/value pair inside the list of its element.
    EXPECT_EQ(values[0], L({L({"a", "1"})}));
    // The single child's leaf values come out at the same level as the root's, not nested.
    EXPECT_EQ(values[1], L({L({"b", "2"})}));
    // The repeated child is one value with a list per occurrence. Each of these holds that
    // element's own leaf-value list, so each name and value sit four lists deep.
    EXPECT_EQ(values[2], L({L({L({L({"c", "3"})})}), L({L({L({"c", "4"})})})}));
}

// ------------------------------------------------------- other complements

const std::vector<std::string> kHead = {
    "Documento", "Fecha", "Tipo", "Versión", "UUID", "Serie", "Folio", "RFC de emisor",
    "Nombre de emisor", "RFC de receptor", "Nombre de receptor"};

std::vector<std::string> with_head(std::initializer_list<std::string> rest) {
    // Copies the eleven common CFDI headings and appends the complement's own, in the order given.
    std::vector<std::string> out = kHead;
    out.insert(out.end(), rest);
    return out;
}

TEST(Despensa, VoucherLinesAreListsAfterTheFifteenthColumn) {
    // Food-voucher CFDI: eleven common headings plus four single-value complement columns make
    // fifteen, and the columns after them are per-employee lists.
    ParsedInvoice invoice = read_file(shared_path("complementos/food-vouchers.xml"));
    EXPECT_THAT(keys(invoice), ElementsAre("global", "concepto", "despensa"));
    const Record d = section(invoice, "despensa");
    EXPECT_THAT(headings(d),
                ElementsAreArray(with_head({"Tipo de operación", "Registro patronal",
                                            "Número de cuenta", "Total",
                                            "Fecha de la operación", "Identificador", "RFC",
                                            "Número de seguridad social", "CURP", "Nombre",
                                            "Importe"})));
    EXPECT_EQ(d.at("Versión"), Cell("1.0"));
    EXPECT_EQ(d.at("Tipo"), Cell("I"));
    EXPECT_EQ(d.at("Folio"), Cell("00002"));
    // The sample has no stamp, so UUID is null.
    EXPECT_EQ(d.at("UUID"), null);
    EXPECT_EQ(d.at("Total"), Cell("30.52"));
    EXPECT_EQ(d.at("Registro patronal"), Cell("12345678901234567890"));
    // One entry per voucher line, here two employees.
    EXPECT_EQ(d.at("Identificador"), L({"ABC1234", "BCD4321"}));
    // A missing social-security number leaves null in that employee's entry.
    EXPECT_EQ(d.at("Número de seguridad social"), L({"12345678901", null}));
    EXPECT_EQ(d.at("Nombre"), L({"Adriana Juarez Fernández", "Oscar Kala Haak"}));
    // The line amounts 10.12 + 20.40 add up to the complement Total "30.52", which stays text as
    // written.
    EXPECT_EQ(d.at("Importe"), L({"10.12", "20.40"}));
}

const std::vector<std::string> kCombustibleHeadings = with_head(
    {"Tipo de operación", "Número de cuenta", "Subtotal", "Total", "RFC",
     "Fecha de la operación", "Folio de operación", "Identificador", "Número de identificación",
     "Clave de estación", "Tipo de combustible", "Nombre de combustible", "Unidad", "Cantidad",
     "Valor unitario", "Importe", "IVA importe traslado", "IVA tasaocuota traslado",
     "IEPS importe traslado", "IEPS tasaocuota traslado"});

TEST(Combustible, Version12ReadsTasaOCuota) {
    const Record c =
        section(read_file(shared_path("complementos/fuel-account-balance.xml")), "combustible");
    EXPECT_THAT(headings(c), ElementsAreArray(kCombustibleHeadings));
    EXPECT_EQ(c.at("Versión"), Cell("1.2"));
    EXPECT_EQ(c.at("Subtotal"), Cell("246.13"));
    EXPECT_EQ(c.at("Total"), Cell("400.00"));
    // Fuel types are read with their catalog names.
    EXPECT_EQ(c.at("Tipo de combustible"), L({"3 Diesel", "1 Gasolina menor a 92 octanos"}));
    // A concept without a unit gets null.
    EXPECT_EQ(c.at("Unidad"), L({"LTR", null}));
    EXPECT_EQ(c.at("Folio de operación"), L({"2794668", "2794669"}));
    EXPECT_EQ(c.at("IVA importe traslado"), L({"19.70", "19.68"}));
    // Version 1.2 reads the rate from its own spelling of the attribute into the same column.
    EXPECT_EQ(c.at("IVA tasaocuota traslado"), L({"0.1600", "0.1600"}));
    EXPECT_EQ(c.at("IEPS importe traslado"), L({"57.19", "57.30"}));
    EXPECT_EQ(c.at("IEPS tasaocuota traslado"), L({"5.9195", "5.9195"}));
}

TEST(Combustible, FuelAndDoneeComplementsInOneDocument) {
    // Hand-made CFDI carrying a fuel statement, a fuel consumption complement and a donee
    // complement.
    ParsedInvoice invoice = read_file(local_path("fuel-donee.xml"));
    // Each complement adds its own section in this order, after the global and concept ones.
    EXPECT_THAT(keys(invoice), ElementsAre("global", "concepto", "combustible",
                                           "estado combustible", "donataria"));
    const Record c = section(invoice, "combustible");
    EXPECT_THAT(headings(c), ElementsAreArray(kCombustibleHeadings));
    EXPECT_EQ(c.at("Versión"), Cell("1.1"));
    // Version 1.1 spells the rate TasaoCuota; two IVA transfers are joined.
    EXPECT_EQ(c.at("IVA tasaocuota traslado"), L({"0.16, 0.08"}));
    // Amounts of the same tax in one concept join with ", " into a single text, like their rates.
    EXPECT_EQ(c.at("IVA importe traslado"), L({"16.00, 8.00"}));
    EXPECT_EQ(c.at("IEPS importe traslado"), L({"45.90"}));
    EXPECT_EQ(c.at("Tipo de combustible"), L({"2 Gasolina mayor o igual a 92 octanos"}));

    const Record e = section(invoice, "estado combustible");
    // The consumption complement keeps its own headings, with "determinado" tax columns.
    EXPECT_THAT(headings(e),
                ElementsAreArray(with_head(
                    {"Tipo de operación", "Número de cuenta", "Subtotal", "Total", "RFC",
                     "Fecha de la operación", "Folio de operación", "Identificador",
                     "Clave de estación", "Tipo de combustible", "Nombre de combustible",
                     "Cantidad", "Valor unitario", "Importe", "IVA importe determinado",
                     "IVA tasa determinado", "IEPS importe determinado",
                     "IEPS tasa determinado"})));
    EXPECT_EQ(e.at("Versión"), Cell("1.0"));
    EXPECT_EQ(e.at("Subtotal"), Cell("50.00"));
    // A concept without a fuel type is null, while the fuel type of the second concept is read
    // with its catalog name.
    EXPECT_EQ(e.at("Tipo de combustible"), L({null, "4 Diesel Marino"}));
    // Tax columns give empty text for a concept that lacks that tax, not null.
    EXPECT_EQ(e.at("IVA importe determinado"), L({"8.00", ""}));
    EXPECT_EQ(e.at("IVA tasa determinado"), L({"0.16", ""}));
    EXPECT_EQ(e.at("IEPS importe determinado"), L({"", ""}));

    const Record d = section(invoice, "donataria");
    // The donee complement adds only three single-value columns after the common ones.
    EXPECT_THAT(headings(d), ElementsAreArray(with_head({"Fecha de autorización",
                                                         "Número de autorización",
                                                         "Leyenda"})));
    EXPECT_EQ(d.at("Versión"), Cell("1.1"));
    EXPECT_EQ(d.at("Número de autorización"), Cell("400-1"));
    EXPECT_EQ(d.at("Leyenda"), Cell("Este comprobante ampara un donativo"));
    // Receiver columns come from the CFDI itself, not from the complement.
    EXPECT_EQ(d.at("RFC de receptor"), Cell("URE180429TM6"));
}

TEST(Combustible, ConsumptionVersion11ReadsTasaOCuota) {
    std::string xml = slurp(local_path("fuel-donee.xml"));
    // Switching the consumption complement to version 1.1 must change both the attribute read and
    // the heading.
    xml = replaced(xml, R"(<consumodecombustibles:ConsumoDeCombustibles version="1.0")",
                   R"(<consumodecombustibles:ConsumoDeCombustibles version="1.1")");
    // Version 1.1 spells the IVA rate attribute tasaOCuota.
    xml = replaced(xml, R"(tasa="0.16")", R"(tasaOCuota="0.16")");
    const Record e = section(read_text(xml), "estado combustible");
    // The 1.0 heading disappears rather than sitting beside the new one.
    EXPECT_FALSE(e.contains("IVA tasa determinado"));
    EXPECT_EQ(e.at("IVA tasaocuota determinado"), L({"0.16", ""}));
    // The IEPS column switches spelling too, and stays the last heading.
    EXPECT_EQ(headings(e).back(), "IEPS tasaocuota determinado");
}

// ----------------------------------------------------------------- failures

struct FailureCase {
    // Shown through SCOPED_TRACE so a failure names its case.
    const char* name;
    // The full document text, already edited to trigger the failure.
    std::string xml;
    const char* source;  // the source file that raises, when it is this section's own
};

std::string without(const std::string& text, const std::string& begin, const std::string& end) {
    // Removes from the first match of begin through the first match of end after it, including
    // end. With "/>" as end, this cuts a self-closing element.
    std::size_t from = text.find(begin);
    std::size_t to = text.find(end, from);
    EXPECT_TRUE(from != std::string::npos && to != std::string::npos) << begin;
    // When a marker is missing, the failure is recorded and the text comes back unchanged.
    if (from == std::string::npos || to == std::string::npos) return text;
    std::string out = text;
    out.erase(from, to + end.size() - from);
    return out;
}

TEST(ComplementFailures, BecomeErrorRecordsNamingTheirPlace) {
    // The base documents are read once, and each case edits its own copy.
    std::string pago = slurp(local_path("pagos-shapes.xml"));
    std::string nomina = slurp(shared_path("nomina12/cfdi40-nomina-compensacion-valid.xml"));
    std::string ret20 = slurp(shared_path("retenciones20/retenciones20.xml"));
    std::string fuel = slurp(local_path("fuel-donee.xml"));
    const std::vector<FailureCase> cases = {
        {"payment without Complemento",
         without(pago, "<cfdi:Complemento>", "</cfdi:Complemento>"), nullptr},
        {"ImporteDR not a number", replaced(pago, R"(ImporteDR="5.50")", R"(ImporteDR="5,50")"),
         nullptr},
        {"payroll without Complemento",
         without(nomina, "<cfdi:Complemento>", "</cfdi:Complemento>"), nullptr},
        {"Nómina without Receptor", without(nomina, "<nomina12:Receptor", "/>"), "nomina.cpp"},
        {"payroll amount not a number",
         replaced(nomina, R"(ImporteGravado="15000.00")", R"(ImporteGravado="quince mil")"),
         nullptr},
        {"SubsidioCausado not a number",
         replaced(nomina, R"(SubsidioCausado="0.00")", R"(SubsidioCausado="")"), nullptr},
        {"certificate without Totales",
         without(ret20, "<retenciones:Totales", "</retenciones:Totales>"), "retencion.cpp"},
        {"withheld-tax code not a number",
         replaced(ret20, R"(ImpuestoRet="001")", R"(ImpuestoRet="ISR")"), nullptr},
        {"unknown fuel statement version",
         replaced(fuel, R"(Version="1.1" TipoOperacion)", R"(Version="1.3" TipoOperacion)"),
         "complementos.cpp"},
        {"fuel consumption without version",
         replaced(fuel, R"(ConsumoDeCombustibles version="1.0")", "ConsumoDeCombustibles"),
         "complementos.cpp"},
    };
    // Each case must fail the whole file: the invoice then holds only an error record, with no
    // partial sections.
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case goes through the in-memory reader with the catalog off.
        ParsedInvoice invoice = read_text(c.xml);
        EXPECT_THAT(keys(invoice), ElementsAre("error"));
        // The guard keeps the check from dereferencing a missing record when the keys check above
        // has already failed.
        if (const Record* error = invoice.find("error")) {
            ASSERT_TRUE(error->at("Error").is_text());
            // The source name is only checked for cases whose error is raised by that section's
            // own code.
            if (c.source) EXPECT_THAT(error->at("Error").text(), HasSubstr(c.source));
        }
    }
}

}  // namespace
}  // namespace dovrel
