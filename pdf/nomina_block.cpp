// pdf/nomina_block.cpp
#include "pdf/nomina_block.h"

#include <algorithm>
#include <optional>

#include "cfdi/report_columns.h"
#include "pdf/pdf_parts.h"
#include "pdf/xml_to_pdf.h"

namespace dovrel {

using namespace pdf_parts;

namespace {

// Fields shown under "Datos del receptor"; only membership is tested, so the printed order follows
// the record's own order, not this list. Names starting with "Total " in this list go to the
// totals paragraph instead.
const std::vector<std::string> nomina_receptor_pdf{
    "CURP", "Número de seguridad social", "Fecha de inicio de relación laboral", "Antigüedad",
    "Tipo de contrato", "Sindicalizado", "Tipo de jornada", "Tipo de régimen", "Número de empleado",
    "Riesgo de puesto", "Periodicidad de pago", "Clave entidad federativa", "Departamento", "Puesto",
    "Registro patronal", "Subcontratación RFC", "Subcontratación porcentaje",
    "Total de percepciones", "Total de deducciones", "Total de otros pagos"};
// Fields shown under "Datos generales"; those whose name starts with "Salario" are printed as
// currency, the rest as plain text.
const std::vector<std::string> nomina_datos_pdf{
    "Versión", "Salario base de cot apor", "Salario diario integrado", "Tipo de nómina",
    "Número de días pagados", "Fecha de pago", "Fecha inicial de pago", "Fecha final de pago"};

}  // namespace

// Every entry of the nomina record is a list with one element per Nómina complement, and index i
// of the outer loop picks complement i from each list through item(). For each complement it
// appends a title, the receptor and general tables, the amount rows and a totals paragraph.
void append_payroll_blocks(const Record& nomina_record, double total, std::vector<Flowable>& out) {
    const Record* nomina = &nomina_record;
    auto gap = [&out](double h) { out.push_back(Spacer{h}); };
    Record perceptions, deductions, others, compensation, subsidy, data;
    // The prefix tests run in this order, so a name starting with "P " is a perception even if it
    // also appears in payroll_explode. Names that match none of the tests are dropped from the
    // blocks.
    for (const auto& [name, value] : *nomina) {
        if (starts_with(name, "P ")) perceptions.append(name, value);
        else if (starts_with(name, "D ")) deductions.append(name, value);
        else if (starts_with(name, "O ")) others.append(name, value);
        else if (starts_with(name, "CSAF ")) compensation.append(name, value);
        else if (starts_with(name, "Subsidio ")) subsidy.append(name, value);
        else if (contains(payroll_explode, name)) data.append(name, value);
    }
    // The number of complements is the length of the "Versión" list. When that entry is missing or
    // is not a list, length is 0 and nothing is appended.
    const std::size_t count = length(entry(nomina, "Versión"));
    for (std::size_t i = 0; i < count; ++i) {
        // Each complement's own net: with two complements the CFDI's total
        // belongs to neither.
        double net = 0;
        // Set once any of the three totals parses as a number; otherwise `total` is printed.
        // Example: perceptions 10000, other payments 500 and deductions 1500 give net = 10000 +
        // 500 - 1500 = 9000.
        bool any = false;
        for (const auto& [name, sign] : {std::pair{"Total de percepciones", 1.0}, std::pair{"Total de otros pagos", 1.0},
                                         std::pair{"Total de deducciones", -1.0}})
            if (const std::optional<double> v = amount_of(item(entry(nomina, name), i))) {
                net += sign * *v;
                any = true;
            }
        // format_currency of a number groups thousands and keeps two decimals, so a net of 9000
        // reads "9,000.00".
        const std::string total_line = format_currency(Cell(any ? net : total));
        std::vector<RichText> receptor{RichText().markup("<b>Datos del receptor</b>")};
        std::vector<RichText> general{RichText().markup("<b>Datos generales</b>")};
        std::vector<RichText> totals;
        // is_present treats a zero number or empty text as absent, so a total of 0 is not listed.
        for (const auto& [name, list] : data) {
            const Cell& v = item(list, i);
            if (!is_present(v)) continue;
            if (contains(nomina_receptor_pdf, name)) {
                // For example, "Total de percepciones" becomes a bold "Total de percepciones:"
                // followed by its amount in currency form.
                if (starts_with(name, "Total "))
                    totals.push_back(RichText().plain(name + ":", true).plain(" " + format_currency(v)));
                else
                    receptor.push_back(RichText().plain(name + ": " + cell_text(v)));
            } else if (contains(nomina_datos_pdf, name)) {
                general.push_back(RichText().plain(
                    name + ": " + (starts_with(name, "Salario") ? format_currency(v) : cell_text(v))));
            }
        }
        // The complement's net always closes the totals, after any listed totals.
        totals.push_back(labelled("<b>Total:</b> ", total_line));

        Paragraph title = para(RichText().markup("<b>Complemento de nómina</b>"), kNormal);
        // Keeps the title on the same page as what follows it.
        title.keep_with_next = true;
        out.push_back(std::move(title));
        out.push_back(Spacer{6, true});
        // The first `first` lines, heading included, stay on the left and the rest go to the right
        // after an empty line. Example: a receptor list of 14 lines split at 9 gives the heading
        // plus 8 fields on the left and a blank line plus 5 fields on the right. With `first` or
        // fewer lines the right cell is empty.
        auto two_columns = [&](const std::vector<RichText>& lines, std::size_t first) {
            std::vector<RichText> left(lines.begin(), lines.begin() + std::min(first, lines.size()));
            std::vector<RichText> right;
            if (lines.size() > first) {
                right.push_back(RichText());
                right.insert(right.end(), lines.begin() + first, lines.end());
            }
            // An empty first line keeps its height: the rest starts level
            // with the first entry on the left.
            RichText right_text;
            for (std::size_t k = 0; k < right.size(); ++k) {
                if (k > 0) right_text.line_break();
                right_text.append(right[k]);
            }
            Table t = table(kTwoColumns, {para(join_lines(left), kItems), para(right_text, kItems)});
            t.valign = VAlign::top;
            out.push_back(std::move(t));
            gap(6);
        };
        // The split counts include the bold heading line: 8 receptor fields and 4 general fields
        // sit beside their heading on the left.
        two_columns(receptor, 9);
        two_columns(general, 5);

        struct Row {
            RichText label;
            std::string amount;
        };
        // Appends a heading row with an empty amount, then one row per present entry of the group.
        // A group with no present values adds nothing, so no heading is left without items.
        auto rows_of = [&](const Record& group, const char* heading, bool is_deduction, std::vector<Row>& into) {
            auto [labels, amounts] = process_dict_data(group, heading, i, is_deduction);
            if (labels.empty()) return;
            into.push_back(Row{RichText().markup(heading), ""});
            for (std::size_t k = 0; k < labels.size(); ++k)
                into.push_back(Row{RichText().plain(labels[k]), amounts[k]});
        };
        // Perceptions, other payments, subsidy and compensation stack in that order in the left
        // half; deductions fill the right half.
        std::vector<Row> left, right;
        rows_of(perceptions, "<b>Percepciones</b>", false, left);
        rows_of(others, "<b>Otros pagos</b>", false, left);
        rows_of(subsidy, "<b>Subsidio al empleo</b>", false, left);
        rows_of(compensation, "<b>Compensación de saldos a favor</b>", false, left);
        rows_of(deductions, "<b>Deducciones</b>", true, right);
        // The shorter side is padded with default rows (empty label and amount), so every row
        // table gets its four cells.
        const std::size_t n = std::max(left.size(), right.size());
        left.resize(n);
        right.resize(n);
        for (std::size_t k = 0; k < n; ++k) {
            Table t = table(kPayrollRow, {para(left[k].label, kItems), PlainText{left[k].amount},
                                          para(right[k].label, kItems), PlainText{right[k].amount}});
            t.background = kWhitesmoke;
            t.align = Align::right;
            t.valign = VAlign::middle;
            // Draws a white line after column index 1, between the left amount and the right
            // label.
            t.line_after_column = {{1, kWhite}};
            // The group headings stand on the first row: keep it with the next.
            t.keep_with_next = k == 0 && n > 1;
            out.push_back(std::move(t));
        }
        gap(6);
        out.push_back(para(join_lines(totals), kRightAligned));
        gap(12);
    }
}

// For each entry of the group it takes element `index` of the entry's list and skips absent
// values. The label drops the first two characters, so "P Sueldo" becomes "Sueldo"; the subsidy
// and compensation groups keep whole names, since their prefixes are longer than two characters.
std::pair<std::vector<std::string>, std::vector<std::string>> process_dict_data(
    const Record& group, const std::string& label, std::size_t index, bool is_deduction) {
    std::vector<std::string> labels, amounts;
    // This matches the exact heading markup passed by append_payroll_blocks, so changing a
    // heading's text there silently turns prefix stripping back on for that group.
    const bool whole_name = label == "<b>Subsidio al empleo</b>" || label == "<b>Compensación de saldos a favor</b>";
    for (const auto& [name, list] : group) {
        const Cell& v = item(list, index);
        if (!is_present(v)) continue;
        labels.push_back(whole_name ? name : name.substr(std::min<std::size_t>(2, name.size())));
        // A year is not an amount: the balance compensation's year shows as written.
        std::string amount = name == "CSAF Año" ? cell_text(v) : format_currency(v);
        // Deductions have a column of their own, so every minus sign is removed from the formatted
        // amount, for example "-1,500.00" becomes "1,500.00".
        if (is_deduction) amount = replace_all(amount, "-", "");
        amounts.push_back(std::move(amount));
    }
    return {std::move(labels), std::move(amounts)};
}

}  // namespace dovrel
