// tests/pdf_text_test.cpp
//
// The texts of the printed CFDI that need no page: amounts in words, amount
// formatting, the label-and-value lines, payroll amount rows, and the
// conversion of text to the fonts' WinAnsi encoding.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/log_line.h"
#include "pdf/currency_to_text.h"
#include "pdf/layout.h"
#include "pdf/nomina_block.h"
#include "pdf/xml_to_pdf.h"

#include <variant>

using namespace dovrel;

namespace {

// Holds every line passed to capture; capture is a plain function with no state of its own, so the
// lines go to this namespace-scope vector, which the test that installs the sink clears first.
std::vector<std::string> logged;
void capture(const std::string& line) { logged.push_back(line); }

// Only the integer part is spelled out: 1160.99 loses its cents, and -0.5 gives "cero" with no
// "menos". "un" replaces "uno" before "mil" and "millon(es)" (21000 gives "veintiun mil"), and
// 999999999999 is the largest value accepted.
TEST(NumeroALetras, WordsOfTheIntegerPart) {
    const std::pair<double, const char*> cases[] = {
        {0, "cero"},
        {16, "dieciseis"},
        {20, "veinte"},
        {21, "veintiuno"},
        {31, "treinta y uno"},
        {100, "cien"},
        {101, "ciento uno"},
        {120, "ciento veinte"},
        {400, "cuatrocientos"},
        {1000, "mil"},
        {1001, "mil uno"},
        {1100, "mil cien"},
        {1160.99, "mil ciento sesenta"},
        {21000, "veintiun mil"},
        {31000, "treinta y un mil"},
        {101000, "ciento un mil"},
        {1000000, "un millon"},
        {1000050, "un millon cincuenta"},
        {1001000, "un millon mil"},
        {2000000, "dos millones"},
        {21000000, "veintiun millones"},
        {1000000000, "mil millones"},
        {1001000000, "mil un millones"},
        {1000000001, "mil millones uno"},
        {999999999999, "novecientos noventa y nueve mil novecientos noventa y nueve millones "
                       "novecientos noventa y nueve mil novecientos noventa y nueve"},
        {-5, "menos cinco"},
        {-0.5, "cero"},
    };
    // Streaming the number after the check names the failing case in the report.
    for (const auto& [number, words] : cases) EXPECT_EQ(numero_a_letras(number), words) << number;
}

// Both signs are refused at 1e12, one past the largest value the previous test spells out.
TEST(NumeroALetras, RefusesNumbersBeyondTheLimit) {
    for (double n : {1e12, -1e12, 1e300}) {
        try {
            numero_a_letras(n);
            // ADD_FAILURE records a failure without leaving the loop, so the other values are
            // still tried; an exception of another type would escape the catch and fail the test.
            ADD_FAILURE() << n << " accepted";
        } catch (const std::out_of_range& e) {
            EXPECT_STREQ(e.what(), "Número demasiado alto");
        }
    }
}

// Each item of a comma-separated text is formatted on its own, so "0.160000, 0.080000" gives
// "0.16, 0.08". A negative amount keeps its sign ahead of the commas, and an empty cell or an
// empty string gives "".
TEST(FormatCurrency, TwoDecimalsWithThousandsCommas) {
    const std::pair<Cell, const char*> cases[] = {
        {Cell("1234.5"), "1,234.50"},
        {Cell("1160"), "1,160.00"},
        {Cell(0.5), "0.50"},
        {Cell(-1234.567), "-1,234.57"},
        {Cell("0.160000, 0.080000"), "0.16, 0.08"},
        {Cell("1234567.891"), "1,234,567.89"},
        {Cell(2.675), "2.67"},  // decided on the stored double, just below 2.675
        {Cell(-350.5), "-350.50"},
        {Cell(), ""},
        {Cell(""), ""},
    };
    // debug_string identifies the cell when a case fails, since a Cell is not streamed directly.
    for (const auto& [value, text] : cases) EXPECT_EQ(format_currency(value), text) << value.debug_string();
}

// Text that is not an amount comes back unchanged, and each of the four calls below writes one log
// line.
TEST(FormatCurrency, TextThatIsNoNumberIsLoggedAndKept) {
    logged.clear();
    set_log_sink(capture);
    EXPECT_EQ(format_currency(Cell("abc")), "abc");
    // One bad item keeps the whole list as it came, with no item formatted.
    EXPECT_EQ(format_currency(Cell("1.5, x")), "1.5, x");
    // Not finite, so not an amount either: no "nan" or "inf" on an invoice.
    EXPECT_EQ(format_currency(Cell("nan")), "nan");
    EXPECT_EQ(format_currency(Cell("1.5, -inf")), "1.5, -inf");
    // The sink is reset before the ASSERT, so a failing count cannot return early and leave
    // capture installed for later tests.
    set_log_sink(nullptr);
    ASSERT_EQ(logged.size(), 4u);
    // rfind from position 0 is a prefix test: it is 0 only when the line starts with the message.
    EXPECT_EQ(logged[0].rfind("Error formatting currency: ", 0), 0u) << logged[0];
}

// Traced from the expected text: the empty value "Vacío", the zero "Cero" and the label "Falta",
// which has no record entry, give no line. The empty label for "Nombre" leaves the value alone,
// the date's "T" becomes a space, "Total pagos" is formatted as currency, and the "<br/>" label
// gives a blank line.
TEST(StringConcatenation, LabelsPresentValuesAfterTheHeading) {
    Record record{{"Fecha", Cell("2024-05-02T10:11:12")},
                  {"Nombre", Cell("A & B <b>C</b>")},
                  {"Vacío", Cell("")},
                  {"Cero", Cell(0.0)},
                  {"Total pagos", Cell("1234.5")},
                  {"Cadena original", Cell("||a<br>b||")}};
    const KeyLabels labels{{"Fecha", "<b>Fecha:</b> "},     {"Nombre", ""},
                           {"Vacío", "Vacío: "},           {"Cero", "Cero: "},
                           {"Falta", "Falta: "},           {"Total pagos", "<b>Total :</b> "},
                           {"Cadena original", "<br/>C: "}};
    const pdf::RichText text = string_concatenation(labels, record, {"<b>Emisor</b><br/>"});
    // "<b>C</b>" in a value stays literal text, while "<br>" in "Cadena original" becomes a line
    // break in the flat text.
    EXPECT_EQ(text.flat(), "Emisor\n\nFecha: 2024-05-02 10:11:12\nA & B <b>C</b>\nTotal : 1,234.50\n\nC: ||a\nb||");
    // Labels are bold where marked; values, even with markup in them, are not.
    bool value_bold = false, label_bold = false;
    // Spans are found by their exact text, so the label "Fecha:" must be a span of its own for
    // label_bold to be set.
    for (const auto& span : text.spans) {
        if (span.text == "A & B <b>C</b>") value_bold = span.bold;
        if (span.text == "Fecha:") label_bold = span.bold;
    }
    EXPECT_FALSE(value_bold);
    EXPECT_TRUE(label_bold);
    // With an empty record only the heading and its break remain.
    EXPECT_EQ(string_concatenation(labels, Record{}, {"<b>Receptor</b><br/>"}).flat(), "Receptor\n");
}

// The leading "P " or "D " is dropped from a label. With 0 as the third argument, the exento
// entry, whose first element is 0.0, gives no row, while gravado's 1500.0 gives "1,500.00".
TEST(ProcessDictData, RowsOfOneNomina) {
    Record perceptions{{"P 001 Sueldos importe exento", Cell(CellList{Cell(0.0), Cell(10.0)})},
                       {"P 001 Sueldos importe gravado", Cell(CellList{Cell(1500.0), Cell()})}};
    auto [labels, amounts] = process_dict_data(perceptions, "<b>Percepciones</b>", 0);
    EXPECT_EQ(labels, std::vector<std::string>{"001 Sueldos importe gravado"});
    EXPECT_EQ(amounts, std::vector<std::string>{"1,500.00"});

    Record deductions{{"D 002 ISR", Cell(CellList{Cell(-350.5)})}};
    // The trailing true makes the negative deduction appear without its sign, as 350.50.
    std::tie(labels, amounts) = process_dict_data(deductions, "<b>Deducciones</b>", 0, true);
    EXPECT_EQ(amounts, std::vector<std::string>{"350.50"});

    // Labels that start with neither "P " nor "D " stay whole. The year, given as text, is kept as
    // it is, while 1200.0 is formatted as an amount.
    Record compensation{{"CSAF Año", Cell(CellList{Cell("2022")})},
                        {"CSAF Saldo a favor", Cell(CellList{Cell(1200.0)})}};
    std::tie(labels, amounts) = process_dict_data(compensation, "<b>Compensación de saldos a favor</b>", 0);
    EXPECT_EQ(labels, (std::vector<std::string>{"CSAF Año", "CSAF Saldo a favor"}));
    EXPECT_EQ(amounts, (std::vector<std::string>{"2022", "1,200.00"}));
}

TEST(WinAnsi, SpanishLettersKeptOtherCharactersBecomeQuestionMarks) {
    // ñ maps to the single byte 0xF1 and € to 0x80, the positions of these characters in the
    // WinAnsi table.
    EXPECT_EQ(pdf::to_winansi("Año €"), std::string("A\xF1o \x80"));
    // The arrow (three UTF-8 bytes) and the emoji (four) each become one '?', not one per byte.
    EXPECT_EQ(pdf::to_winansi("a→b😀c"), "a?b?c");
    EXPECT_EQ(pdf::to_winansi(std::string("x\xC3")), "x?");  // cut UTF-8 sequence
}

// The markup splits into bold "Total:", plain " 5", a break span and "x"; flat writes the break as
// '\n'.
TEST(RichTextMarkup, BoldRunsAndBreaks) {
    pdf::RichText t;
    t.markup("<b>Total:</b> 5<br/>x");
    ASSERT_EQ(t.spans.size(), 4u);
    EXPECT_TRUE(t.spans[0].bold);
    EXPECT_FALSE(t.spans[1].bold);
    EXPECT_TRUE(t.spans[2].line_break);
    EXPECT_EQ(t.flat(), "Total: 5\nx");
}

}  // namespace

namespace {

// The payroll blocks of one Nómina, read off the layout without rendering.
struct PayrollLayout {
    std::vector<std::pair<std::string, std::string>> receptor;  // left, right cell of the receptor table
    std::vector<std::vector<std::string>> amount_rows;           // four cells per row
};

// Paragraph cells give their flattened rich text and PlainText cells their text. Any other
// alternative gives "", so it compares as an empty cell.
std::string cell_text(const pdf::CellContent& c) {
    if (const auto* p = std::get_if<pdf::Paragraph>(&c)) return p->text.flat();
    if (const auto* t = std::get_if<pdf::PlainText>(&c)) return t->text;
    return {};
}

// Fills in the first receptor_entries labels of kReceptor, so the argument must be at most 10,
// with values "v0", "v1" and so on. It then keeps only the single-row tables of the built PDF:
// two-cell rows headed "Datos del receptor" and every four-cell row.
PayrollLayout payroll_layout(std::size_t receptor_entries) {
    static const char* kReceptor[] = {"CURP", "Número de seguridad social", "Antigüedad", "Tipo de contrato",
                                      "Sindicalizado", "Tipo de jornada", "Tipo de régimen",
                                      "Número de empleado", "Departamento", "Puesto"};
    // Each nómina field holds a one-element list, the same shape used in the process_dict_data
    // test.
    auto one = [](Cell c) { return Cell(CellList{std::move(c)}); };
    Record nomina{{"Versión", one(Cell("1.2"))}};
    for (std::size_t i = 0; i < receptor_entries; ++i) nomina.set(kReceptor[i], one(Cell("v" + std::to_string(i))));
    nomina.set("P 001 Sueldos importe gravado", one(Cell(100.0)));
    nomina.set("P 002 Aguinaldo importe exento", one(Cell(50.0)));
    nomina.set("P 002 Aguinaldo importe gravado", one(Cell(0.0)));
    nomina.set("P 019 Horas extra importe gravado", one(Cell(25.0)));
    nomina.set("D 002 ISR", one(Cell(-350.5)));
    // A key that is neither a receptor label nor a P or D amount, expected to appear in no row.
    nomina.set("Otro dato", one(Cell("no se muestra")));
    ParsedInvoice invoice;
    // A global record with Tipo "N" and a Total goes with the nómina record in the invoice.
    invoice.set("global", Record{{"Tipo", Cell("N")}, {"Total", Cell("1000")}});
    invoice.set("nomina", nomina);
    PayrollLayout out;
    for (const pdf::Flowable& f : pdf_content(invoice, "n.xml").blocks) {
        const auto* t = std::get_if<pdf::Table>(&f);
        // Skipping every table that does not have exactly one row keeps the other blocks of the
        // page out of the result.
        if (!t || t->rows.size() != 1) continue;
        const auto& row = t->rows[0];
        if (row.size() == 2 && cell_text(row[0]).rfind("Datos del receptor", 0) == 0)
            out.receptor.emplace_back(cell_text(row[0]), cell_text(row[1]));
        if (row.size() == 4) out.amount_rows.push_back({cell_text(row[0]), cell_text(row[1]), cell_text(row[2]), cell_text(row[3])});
    }
    return out;
}

// Eight entries plus the heading fit the left column and leave the right cell empty.
TEST(PayrollBlocks, ReceptorColumnsAndAmountRows) {
    PayrollLayout nine = payroll_layout(8);  // heading and eight entries: all on the left
    ASSERT_EQ(nine.receptor.size(), 1u);
    EXPECT_EQ(nine.receptor[0].second, "");
    PayrollLayout ten = payroll_layout(9);  // the ninth entry moves right, level with the first
    ASSERT_EQ(ten.receptor.size(), 1u);
    // The leading "\n" puts the moved entry level with the first entry below the heading.
    EXPECT_EQ(ten.receptor[0].second, "\nDepartamento: v8");
    EXPECT_EQ(ten.receptor[0].first.find("Departamento"), std::string::npos);

    // Perceptions go on the left and deductions on the right, and the shorter column is padded
    // with empty cells. The zero Aguinaldo gravado row and "Otro dato" give no row, and the
    // deduction shows without its sign.
    const std::vector<std::vector<std::string>> expected{
        {"Percepciones", "", "Deducciones", ""},
        {"001 Sueldos importe gravado", "100.00", "002 ISR", "350.50"},
        {"002 Aguinaldo importe exento", "50.00", "", ""},
        {"019 Horas extra importe gravado", "25.00", "", ""},
    };
    EXPECT_EQ(ten.amount_rows, expected);
}

}  // namespace
