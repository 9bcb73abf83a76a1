// pdf/xml_to_pdf.cpp
//
// The printed form of a CFDI, block by block from the top: issuer and
// receiver, invoice data, line items, totals with the amount in words,
// complements, related CFDI, payment or payroll blocks, seals with the
// verification QR code, the stamp's certification data and the closing
// legend.
#include "pdf/xml_to_pdf.h"

#include <qrencode.h>
#include <png.h>

#include <cctype>
#include <charconv>
#include <filesystem>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "base/decimal.h"
#include "base/log_line.h"
#include "cfdi/report_columns.h"
#include "net/settings.h"
#include "pdf/currency_to_text.h"
#include "pdf/timings.h"

namespace dovrel {

using pdf::Align;
using pdf::Colour;
using pdf::Flowable;
using pdf::Image;
using pdf::Paragraph;
using pdf::ParagraphStyle;
using pdf::PlainText;
using pdf::RichText;
using pdf::Spacer;
using pdf::Table;
using pdf::VAlign;

namespace {

// ------------------------------------------------------------------ styles

const ParagraphStyle kTitle{9, 22, Align::centre, 6};
const ParagraphStyle kRightAligned{9, 12, Align::right, 0};
const ParagraphStyle kItems{8, 12, Align::left, 0};
const ParagraphStyle kNormal{9, 12, Align::justify, 0};

const Colour kItemHeading = Colour::hex("#0068B8");
const Colour kRelatedHeading = Colour::hex("#1F497D");
const Colour kWhite{1, 1, 1};
const Colour kWhitesmoke{245 / 255.0, 245 / 255.0, 245 / 255.0};

constexpr double cm(double v) { return v * pdf::kCm; }
const std::vector<double> kTwoColumns{cm(9.5), cm(9.5)};
const std::vector<double> kItemColumns{cm(2), cm(6), cm(1.5), cm(1.5), cm(2.5), cm(2.5), cm(2.5)};
const std::vector<double> kFullLine{cm(18.5)};
const std::vector<double> kTotals{cm(13), cm(6)};
const std::vector<double> kRelated{cm(8), cm(6)};
const std::vector<double> kSeals{cm(15), cm(4)};
const std::vector<double> kPayrollRow{cm(7), cm(2.5), cm(7), cm(2.5)};

// ------------------------------------------------------------ label tables

const std::vector<std::string> kIssuer{"<b>Emisor</b><br/>"};
const std::vector<std::string> kReceiver{"<b>Receptor</b><br/>"};

const KeyLabels key_label_e{
    {"Nombre de emisor", ""},
    {"RFC de emisor", "RFC: "},
    {"Régimen fiscal de emisor", "Régimen fiscal: "},
    {"Lugar de expedición", "Lugar de expedición: "},
};
const KeyLabels key_label_r{
    {"Nombre de receptor", ""},
    {"RFC de receptor", "RFC: "},
    {"Número de ID fiscal receptor", "ID fiscal: "},
    {"Residencia fiscal receptor", "Residencia fiscal: "},
    {"Régimen fiscal de receptor", "Régimen fiscal: "},
    {"Domicilio fiscal de receptor", "Domicilio fiscal: "},
};
const KeyLabels key_label_i_1{
    {"UUID", "Folio fiscal: "},
    {"Tipo", "Tipo de comprobante: "},
    {"Versión", "Versión: "},
    {"Moneda", "Moneda: "},
    {"Fecha", "Fecha y hora de emisión: "},
    {"Periodicidad", "Periodicidad: "},
    {"Meses", "Meses: "},
    {"Año", "Año: "},
};
const KeyLabels key_label_i_2{
    {"Serie", "Serie: "},
    {"Folio", "Folio: "},
    {"Uso", "Uso de CFDI: "},
    {"Forma de pago", "Forma de pago: "},
    {"Método de pago", "Método de pago: "},
    {"Exportación", "Exportación: "},
};
const KeyLabels key_label_s{
    {"Sello", "<b>Sello digital del CFDI:</b><br/>"},
    {"Sello SAT", "<br/><b>Sello digital del SAT:</b><br/>"},
};
const KeyLabels key_label_c{
    {"Cadena original",
     "<br/><b>Cadena Original del complemento de certificación digital del SAT:</b><br/>"},
    {"RFC certificación", "<br/>RFC del proveedor de certificación: "},
    {"Fecha certificación", "Fecha y hora de certificación: "},
    {"Certificado SAT", "Certificado SAT: "},
};
const KeyLabels key_label_p{
    {"Total base IVA exento", "<b>Total base IVA exento:</b> "},
    {"Total base IVA 0% traslado", "<b>Total base IVA 0% traslado:</b> "},
    {"Total IVA 0% traslado", "<b>Total IVA 0% traslado:</b> "},
    {"Total base IVA 8% traslado", "<b>Total base IVA 8% traslado:</b> "},
    {"Total IVA 8% traslado", "<b>Total IVA 8% traslado:</b> "},
    {"Total base IVA 16% traslado", "<b>Total base IVA 16% traslado:</b> "},
    {"Total IVA 16% traslado", "<b>Total IVA 16% traslado:</b> "},
    {"Total retenciones ISR", "<b>Total retenciones ISR:</b> "},
    {"Total retenciones IVA", "<b>Total retenciones IVA:</b> "},
    {"Total retenciones IEPS", "<b>Total retenciones IEPS:</b> "},
    {"Total pagos", "<b>Total :</b> "},
};

const std::vector<std::string> nomina_receptor_pdf{
    "CURP", "Número de seguridad social", "Fecha de inicio de relación laboral", "Antigüedad",
    "Tipo de contrato", "Sindicalizado", "Tipo de jornada", "Tipo de régimen", "Número de empleado",
    "Riesgo de puesto", "Periodicidad de pago", "Clave entidad federativa", "Departamento", "Puesto",
    "Registro patronal", "Subcontratación RFC", "Subcontratación porcentaje",
    "Total de percepciones", "Total de deducciones", "Total de otros pagos"};
const std::vector<std::string> nomina_datos_pdf{
    "Versión", "Salario base de cot apor", "Salario diario integrado", "Tipo de nómina",
    "Número de días pagados", "Fecha de pago", "Fecha inicial de pago", "Fecha final de pago"};

// ------------------------------------------------------------------ values

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
    for (const auto& x : list)
        if (x == s) return true;
    return false;
}

// A cell shown as text: text as read, numbers in their shortest form.
std::string cell_text(const Cell& c) {
    if (c.is_text()) return c.text();
    if (c.is_integer()) return std::to_string(c.integer());
    if (c.is_number()) {
        char buf[64];
        auto r = std::to_chars(buf, buf + sizeof buf, c.number());
        return std::string(buf, r.ptr);
    }
    if (c.is_bool()) return c.boolean() ? "True" : "False";
    return {};
}

const Cell kNull;

const Cell& entry(const Record* record, std::string_view name) {
    if (!record) return kNull;
    const Cell* c = record->find(name);
    return c ? *c : kNull;
}

const Cell& item(const Cell& list, std::size_t i) {
    if (!list.is_list() || i >= list.list().size()) return kNull;
    return list.list()[i];
}

std::size_t length(const Cell& list) { return list.is_list() ? list.list().size() : 0; }

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        const std::size_t first = line.find_first_not_of(" \r");
        line = first == std::string::npos ? std::string()
                                          : line.substr(first, line.find_last_not_of(" \r") - first + 1);
        out.push_back(std::move(line));
        start = end + 1;
    }
    return out;
}

bool parse_double(std::string_view text, double& out) {
    const std::optional<double> value = parse_decimal(text);
    if (value) out = *value;
    return value.has_value();
}

std::string two_decimals(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f", v);
    std::string s = buf;
    const bool negative = !s.empty() && s.front() == '-';
    const std::size_t digits_start = negative ? 1 : 0;
    const std::size_t point = s.find('.');
    if (point == std::string::npos) return s;
    std::string integer = s.substr(digits_start, point - digits_start);
    std::string grouped;
    for (std::size_t i = 0; i < integer.size(); ++i) {
        if (i > 0 && (integer.size() - i) % 3 == 0) grouped += ',';
        grouped += integer[i];
    }
    return (negative ? "-" : "") + grouped + s.substr(point);
}

RichText join_lines(const std::vector<RichText>& lines) {
    RichText out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out.line_break();
        out.append(lines[i]);
    }
    return out;
}

RichText labelled(std::string_view label_markup, std::string_view value) {
    RichText t;
    t.markup(label_markup);
    t.plain(value);
    return t;
}

Paragraph para(RichText text, const ParagraphStyle& style) { return Paragraph{std::move(text), style}; }

Table table(std::vector<double> widths, std::vector<pdf::CellContent> row) {
    Table t;
    t.widths = std::move(widths);
    t.rows.push_back(std::move(row));
    return t;
}

// ------------------------------------------------------------------ blocks

struct Builder {
    const Record* global;
    const Record* concepto;
    const Record* pago;
    const Record* nomina;
    const Record* pdf_data;
    double total = 0;
    std::vector<Flowable> out;

    void gap(double h) { out.push_back(Spacer{h}); }

    void parties() {
        Table t = table(kTwoColumns, {para(string_concatenation(key_label_e, *global, kIssuer), kNormal),
                                      para(string_concatenation(key_label_r, *global, kReceiver), kNormal)});
        t.valign = VAlign::top;
        out.push_back(std::move(t));
        gap(6);
    }

    void invoice_data() {
        Table t = table(kTwoColumns, {para(string_concatenation(key_label_i_1, *global), kNormal),
                                      para(string_concatenation(key_label_i_2, *global), kNormal)});
        t.valign = VAlign::top;
        out.push_back(std::move(t));
        gap(12);
    }

    void line_items() {
        Table heading;
        heading.widths = kItemColumns;
        heading.rows.push_back({PlainText{"Claveprodserv"}, PlainText{"Descripción"}, PlainText{"Unidad"},
                                PlainText{"Cantidad"}, PlainText{"Valor unitario"}, PlainText{"Descuento"},
                                PlainText{"Importe"}});
        heading.background = kItemHeading;
        heading.text_colour = kWhite;
        heading.inner_grid = kWhite;
        heading.align = Align::centre;
        heading.valign = VAlign::middle;
        out.push_back(std::move(heading));

        const Cell& descriptions = entry(concepto, "Descripción");
        auto value = [&](const char* name, std::size_t i) -> const Cell& {
            return item(entry(concepto, name), i);
        };
        for (std::size_t i = 0; i < length(descriptions); ++i) {
            Table row;
            row.widths = kItemColumns;
            row.rows.push_back({PlainText{cell_text(value("Clave de prodserv", i))},
                                para(RichText().plain(cell_text(value("Descripción", i))), kItems),
                                PlainText{cell_text(value("Clave de unidad", i))},
                                PlainText{cell_text(value("Cantidad", i))},
                                PlainText{format_currency(value("Valor unitario", i))},
                                PlainText{format_currency(value("Descuento", i))},
                                PlainText{format_currency(value("Importe", i))}});
            row.background = kWhitesmoke;
            row.align = Align::right;
            row.column_align = {std::nullopt, Align::left};
            row.valign = VAlign::middle;
            row.box = kWhite;
            row.inner_grid = kWhite;
            out.push_back(std::move(row));

            RichText details;
            const std::pair<const char*, const char*> parts[] = {
                {"<b>Cuenta predial:</b> ", "Cuenta predial"},
                {"<b>Pedimento:</b> ", "Número de pedimento"},
                {"<b>Número de identificación:</b> ", "Número identificación"},
                {"<b>Objeto de impuesto:</b> ", "Objeto de impuesto"},
            };
            for (const auto& [label, name] : parts) {
                const Cell& v = value(name, i);
                if (!is_present(v)) continue;
                if (!details.empty()) details.plain(" ");
                details.append(labelled(label, cell_text(v)));
            }
            if (!details.empty()) out.push_back(table(kFullLine, {para(details, kItems)}));

            struct TaxLine {
                const char* label;
                const char* tax;
                const char* kind;
            };
            static const TaxLine kTaxLines[] = {
                {"<b>ISR Retención Tasa:</b>", "ISR", "retencion"},
                {"<b>IVA Traslado Tasa:</b>", "IVA", "traslado"},
                {"<b>IVA Retención Tasa:</b>", "IVA", "retencion"},
                {"<b>IEPS Traslado Tasa:</b>", "IEPS", "traslado"},
                {"<b>IEPS Retención Tasa:</b>", "IEPS", "retencion"},
            };
            std::vector<RichText> taxes;
            for (const TaxLine& line : kTaxLines) {
                auto tax_value = [&](const char* attribute) -> const Cell& {
                    return value((std::string(line.tax) + " " + attribute + " " + line.kind).c_str(), i);
                };
                const Cell& factor = tax_value("tipofactor");
                if (!is_present(factor)) continue;
                RichText t;
                t.markup(line.label).plain(" " + cell_text(tax_value("tasaocuota")) + " ");
                t.markup("<b>Tipo factor:</b> ").plain(cell_text(factor) + " ");
                t.markup("<b>Base:</b> ").plain(format_currency(tax_value("base")) + " ");
                t.markup("<b>Importe:</b> ").plain(format_currency(tax_value("importe")));
                taxes.push_back(std::move(t));
            }
            if (!taxes.empty()) out.push_back(table(kFullLine, {para(join_lines(taxes), kItems)}));
        }
    }

    void totals() {
        // Cents rounded half to even; a fraction that rounds to a whole 100
        // carries into the integer part, so 10.996 reads "Once 00/100".
        double whole = std::trunc(total);
        double cents = std::nearbyint((total - whole) * 100);
        if (std::fabs(cents) >= 100) {
            whole += cents > 0 ? 1 : -1;
            cents = 0;
        }
        std::string words = numero_a_letras(whole);
        if (!words.empty()) words[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(words[0])));
        char cents_text[32];
        std::snprintf(cents_text, sizeof cents_text, "%02d", static_cast<int>(cents));
        std::string left = words + " " + cents_text + "/100 " + cell_text(entry(global, "Moneda"));
        if (const Cell& v = entry(global, "Tipo de cambio"); is_present(v))
            left += "\nTipo de cambio: " + cell_text(v);
        if (const Cell& v = entry(pdf_data, "Condiciones de pago"); is_present(v))
            left += "\nCondiciones de pago: " + cell_text(v);

        std::vector<RichText> right;
        right.push_back(labelled("<b>Subtotal:</b> ", format_currency(entry(global, "Subtotal"))));
        if (const Cell& v = entry(global, "Descuento"); is_present(v))
            right.push_back(labelled("<b>Descuento:</b> ", format_currency(v)));
        for (const char* name :
             {"IVA trasladado", "IEPS trasladado", "ISR retenido", "IVA retenido", "IEPS retenido"}) {
            const Cell& v = entry(global, name);
            if (!is_present(v)) continue;
            RichText t;
            t.plain(std::string(name) + ":", true).plain(" " + format_currency(v));
            right.push_back(std::move(t));
        }
        right.push_back(labelled("<b>Total:</b> ", format_currency(Cell(total))));

        Table t = table(kTotals, {PlainText{left}, para(join_lines(right), kRightAligned)});
        t.valign = VAlign::middle;
        out.push_back(std::move(t));
        gap(12);
    }

    void complements() {
        const Cell& v = entry(global, "Complemento en CFDI");
        if (!is_present(v)) return;
        RichText t;
        t.plain("Complemento en CFDI: ").plain(cell_text(v), true);
        out.push_back(para(t, kItems));
        gap(12);
    }

    void related() {
        const Cell& uuids = entry(global, "UUID relacionado");
        if (cell_text(uuids).empty()) return;
        std::vector<std::string> types, ids;
        const Cell& pairs = entry(pdf_data, "CFDI relacionados");
        if (pairs.is_list()) {
            // Each UUID beside its own group's relation type.
            for (const Cell& pair : pairs.list()) {
                types.push_back(cell_text(item(pair, 0)));
                ids.push_back(cell_text(item(pair, 1)));
            }
        } else {
            types = split_lines(cell_text(entry(global, "Tipo de relación")));
            ids = split_lines(cell_text(uuids));
            align_lists(types, ids);
        }
        Table t;
        t.widths = kRelated;
        t.rows.push_back({PlainText{"Tipo de relación"}, PlainText{"UUID relacionado"}});
        for (std::size_t i = 0; i < types.size(); ++i) t.rows.push_back({PlainText{types[i]}, PlainText{ids[i]}});
        t.row_background = {kRelatedHeading};
        t.row_text_colour = {kWhite};
        t.align = Align::centre;
        t.valign = VAlign::middle;
        out.push_back(std::move(t));
        gap(12);
    }

    void payments();
    void payroll();

    void seals() {
        std::string png;
        const Cell& uuid = entry(global, "UUID");
        const Cell& issuer = entry(global, "RFC de emisor");
        const Cell& receiver = entry(global, "RFC de receptor");
        const Cell& total_text = entry(global, "Total");
        const Cell& seal = entry(pdf_data, "Sello");
        if (!uuid.is_null() && !issuer.is_null() && !receiver.is_null() && !total_text.is_null() &&
            !seal.is_null()) {
            const std::string s = cell_text(seal);
            const std::string payload = settings::get("sat_verification_url") + "?&id=" + cell_text(uuid) +
                                        "&re=" + cell_text(issuer) + "&rr=" + cell_text(receiver) +
                                        "&tt=" + cell_text(total_text) +
                                        "&fe=" + (s.size() > 8 ? s.substr(s.size() - 8) : s);
            png = create_qr_code(payload);
        }
        pdf::CellContent qr;
        if (!png.empty()) qr = Image{std::move(png)};
        Table t = table(kSeals, {para(pdf_data ? string_concatenation(key_label_s, *pdf_data) : RichText(), kItems),
                                 std::move(qr)});
        t.valign = VAlign::middle;
        t.align = Align::right;
        out.push_back(std::move(t));
    }

    void certification() {
        Record empty;
        const Record& data = pdf_data ? *pdf_data : empty;
        RichText text = string_concatenation(key_label_c, data);
        // The stamp's cadena is what SAT asks a printed CFDI to show; an
        // unstamped one keeps the label so the missing stamp is plain to see.
        if (!is_present(entry(&data, "Cadena original"))) {
            RichText with_label;
            with_label.markup(key_label_c.front().second);
            if (!text.empty()) with_label.line_break().append(text);
            text = std::move(with_label);
        }
        out.push_back(para(text, kItems));
    }

    void closing() {
        gap(12);
        out.push_back(para(RichText().plain("Este documento es una representación impresa de un CFDI", true), kTitle));
        gap(12);
    }
};

// Payment blocks.
void Builder::payments() {
    out.push_back(para(string_concatenation(key_label_p, *pago), kRightAligned));
    gap(12);
    const Cell& dates = entry(pago, "Fecha de pago");
    for (std::size_t p = 0; p < length(dates); ++p) {
        auto value = [&](const char* name) -> const Cell& { return item(entry(pago, name), p); };
        std::vector<RichText> left{RichText().markup("<b>Información del pago</b>")};
        if (const Cell& v = value("Fecha de pago"); is_present(v))
            left.push_back(RichText().plain("Fecha de pago: " + replace_all(cell_text(v), "T", " ")));
        if (const Cell& v = value("Moneda"); is_present(v)) left.push_back(RichText().plain("Moneda: " + cell_text(v)));
        if (const Cell& v = value("Tipo de cambio"); is_present(v))
            left.push_back(RichText().plain("Tipo de cambio: " + cell_text(v)));
        std::vector<RichText> right;
        if (const Cell& v = value("Forma de pago"); is_present(v))
            right.push_back(RichText().plain("Forma de pago: " + cell_text(v)));
        if (const Cell& v = value("Monto"); is_present(v))
            right.push_back(RichText().plain("Monto: " + format_currency(v)));
        // The payment's identifying data shows even without form or amount.
        if (!right.empty() || left.size() > 1) {
            Table t = table(kTwoColumns, {para(join_lines(left), kNormal), para(join_lines(right), kNormal)});
            t.background = kWhitesmoke;
            t.valign = VAlign::middle;
            out.push_back(std::move(t));
            gap(6);
        }

        const Cell& documents = value("UUID de documento");
        for (std::size_t d = 0; d < length(documents); ++d) {
            auto doc_value = [&](const char* name) -> const Cell& { return item(item(entry(pago, name), p), d); };
            out.push_back(para(RichText().markup("<b>Documento relacionado</b>"), kItems));
            std::vector<RichText> dl, dr;
            const std::pair<const char*, const char*> ids[] = {
                {"UUID: ", "UUID de documento"},         {"Serie: ", "Serie de documento"},
                {"Folio: ", "Folio de documento"},       {"Método de pago: ", "Método de pago"},
                {"Moneda: ", "Moneda de documento"},     {"Equivalencia: ", "Equivalencia de documento"},
            };
            for (const auto& [label, name] : ids)
                if (const Cell& v = doc_value(name); is_present(v)) dl.push_back(RichText().plain(label + cell_text(v)));
            if (const Cell& v = doc_value("ISR retencion"); is_present(v))
                dl.push_back(RichText().plain("ISR retención: " + format_currency(v)));
            const std::pair<const char*, const char*> amounts[] = {
                {"Saldo anterior: ", "Saldo anterior"}, {"Importe pagado: ", "Importe pagado"},
                {"Saldo insoluto: ", "Saldo insoluto"}, {"IVA traslado: ", "IVA traslado"},
                {"IVA retención: ", "IVA retencion"},   {"IEPS traslado: ", "IEPS traslado"},
                {"IEPS retención: ", "IEPS retencion"},
            };
            for (const auto& [label, name] : amounts)
                if (const Cell& v = doc_value(name); is_present(v))
                    dr.push_back(RichText().plain(label + format_currency(v)));
            if (dr.empty() && dl.empty()) continue;
            Table t = table(kTwoColumns, {para(join_lines(dl), kItems), para(join_lines(dr), kItems)});
            t.valign = VAlign::top;
            out.push_back(std::move(t));
        }
    }
}

// Payroll blocks, one full set per Nómina complement.
void Builder::payroll() {
    Record perceptions, deductions, others, compensation, subsidy, data;
    for (const auto& [name, value] : *nomina) {
        if (starts_with(name, "P ")) perceptions.append(name, value);
        else if (starts_with(name, "D ")) deductions.append(name, value);
        else if (starts_with(name, "O ")) others.append(name, value);
        else if (starts_with(name, "CSAF ")) compensation.append(name, value);
        else if (starts_with(name, "Subsidio ")) subsidy.append(name, value);
        else if (contains(payroll_explode, name)) data.append(name, value);
    }
    const std::size_t count = length(entry(nomina, "Versión"));
    const std::string total_line = format_currency(Cell(total));
    for (std::size_t i = 0; i < count; ++i) {
        std::vector<RichText> receptor{RichText().markup("<b>Datos del receptor</b>")};
        std::vector<RichText> general{RichText().markup("<b>Datos generales</b>")};
        std::vector<RichText> totals;
        for (const auto& [name, list] : data) {
            const Cell& v = item(list, i);
            if (!is_present(v)) continue;
            if (contains(nomina_receptor_pdf, name)) {
                if (starts_with(name, "Total "))
                    totals.push_back(RichText().plain(name + ":", true).plain(" " + format_currency(v)));
                else
                    receptor.push_back(RichText().plain(name + ": " + cell_text(v)));
            } else if (contains(nomina_datos_pdf, name)) {
                general.push_back(RichText().plain(
                    name + ": " + (starts_with(name, "Salario") ? format_currency(v) : cell_text(v))));
            }
        }
        totals.push_back(labelled("<b>Total:</b> ", total_line));

        out.push_back(para(RichText().markup("<b>Complemento de nómina</b>"), kNormal));
        gap(6);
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
        two_columns(receptor, 9);
        two_columns(general, 5);

        struct Row {
            RichText label;
            std::string amount;
        };
        auto rows_of = [&](const Record& group, const char* heading, bool is_deduction, std::vector<Row>& into) {
            auto [labels, amounts] = process_dict_data(group, heading, i, is_deduction);
            if (labels.empty()) return;
            into.push_back(Row{RichText().markup(heading), ""});
            for (std::size_t k = 0; k < labels.size(); ++k)
                into.push_back(Row{RichText().plain(labels[k]), amounts[k]});
        };
        std::vector<Row> left, right;
        rows_of(perceptions, "<b>Percepciones</b>", false, left);
        rows_of(others, "<b>Otros pagos</b>", false, left);
        rows_of(subsidy, "<b>Subsidio al empleo</b>", false, left);
        rows_of(compensation, "<b>Compensación de saldos a favor</b>", false, left);
        rows_of(deductions, "<b>Deducciones</b>", true, right);
        const std::size_t n = std::max(left.size(), right.size());
        left.resize(n);
        right.resize(n);
        for (std::size_t k = 0; k < n; ++k) {
            Table t = table(kPayrollRow, {para(left[k].label, kItems), PlainText{left[k].amount},
                                          para(right[k].label, kItems), PlainText{right[k].amount}});
            t.background = kWhitesmoke;
            t.align = Align::right;
            t.valign = VAlign::middle;
            t.line_after_column = {{1, kWhite}};
            out.push_back(std::move(t));
        }
        gap(6);
        out.push_back(para(join_lines(totals), kRightAligned));
        gap(12);
    }
}

// --------------------------------------------------------------------- QR

void png_append(png_structp png, png_bytep data, png_size_t size) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), size);
}

void png_flush(png_structp) {}

}  // namespace

bool is_present(const Cell& v) {
    if (v.is_null()) return false;
    if (v.is_text()) return !v.text().empty();
    if (v.is_number()) return v.number() != 0.0;
    if (v.is_integer()) return v.integer() != 0;
    if (v.is_list()) return !v.list().empty();
    return true;
}

std::string format_currency(const Cell& value) {
    if (value.is_null()) return {};
    if (value.is_number()) return two_decimals(value.number());
    if (value.is_integer()) return two_decimals(double(value.integer()));
    const std::string text = cell_text(value);
    if (text.empty()) return {};
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = text.find(", ", start);
        pieces.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) break;
        start = at + 2;
    }
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        double v = 0;
        if (!parse_double(pieces[i], v)) {
            log_plain("Error formatting currency: no es un número: '" + pieces[i] + "'");
            return text;
        }
        if (i > 0) out += ", ";
        out += two_decimals(v);
    }
    return out;
}

RichText string_concatenation(const KeyLabels& keys_and_labels, const Record& record,
                              const std::vector<std::string>& heading) {
    std::vector<RichText> lines;
    for (const std::string& h : heading) lines.push_back(RichText().markup(h));
    for (const auto& [name, label] : keys_and_labels) {
        const Cell* v = record.find(name);
        if (!v || !is_present(*v)) continue;
        RichText line;
        line.markup(label);
        if (name == "Fecha" || name == "Fecha certificación") {
            line.plain(replace_all(cell_text(*v), "T", " "));
        } else if (name == "Cadena original") {
            const std::string text = cell_text(*v);
            std::size_t start = 0;
            for (std::size_t at = text.find("<br>"); at != std::string::npos; at = text.find("<br>", start)) {
                line.plain(std::string_view(text).substr(start, at - start)).line_break();
                start = at + 4;
            }
            line.plain(std::string_view(text).substr(start));
        } else if (starts_with(name, "Total")) {
            line.plain(format_currency(*v));
        } else {
            line.plain(cell_text(*v));
        }
        lines.push_back(std::move(line));
    }
    return join_lines(lines);
}

void align_lists(std::vector<std::string>& first, std::vector<std::string>& second) {
    const std::size_t n = std::max(first.size(), second.size());
    first.resize(n);
    second.resize(n);
}

std::string create_qr_code(const std::string& data) {
    QRcode* code = QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_L);
    if (!code) return {};
    constexpr int kModule = 2, kQuiet = 4;
    const int modules = code->width + 2 * kQuiet;
    const int pixels = modules * kModule;
    std::vector<unsigned char> image(static_cast<std::size_t>(pixels) * pixels, 255);
    for (int y = 0; y < code->width; ++y)
        for (int x = 0; x < code->width; ++x)
            if (code->data[y * code->width + x] & 1)
                for (int dy = 0; dy < kModule; ++dy)
                    for (int dx = 0; dx < kModule; ++dx)
                        image[static_cast<std::size_t>((y + kQuiet) * kModule + dy) * pixels +
                              (x + kQuiet) * kModule + dx] = 0;
    QRcode_free(code);

    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, png_append, png_flush);
    // Large flat areas compress well at the fastest level; the image is small.
    png_set_compression_level(png, 1);
    png_set_IHDR(png, info, pixels, pixels, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < pixels; ++y) png_write_row(png, &image[static_cast<std::size_t>(y) * pixels]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::pair<std::vector<std::string>, std::vector<std::string>> process_dict_data(
    const Record& group, const std::string& label, std::size_t index, bool is_deduction) {
    std::vector<std::string> labels, amounts;
    const bool whole_name = label == "<b>Subsidio al empleo</b>" || label == "<b>Compensación de saldos a favor</b>";
    for (const auto& [name, list] : group) {
        const Cell& v = item(list, index);
        if (!is_present(v)) continue;
        labels.push_back(whole_name ? name : name.substr(std::min<std::size_t>(2, name.size())));
        // A year is not an amount: the balance compensation's year shows as written.
        std::string amount = name == "CSAF Año" ? cell_text(v) : format_currency(v);
        if (is_deduction) amount = replace_all(amount, "-", "");
        amounts.push_back(std::move(amount));
    }
    return {std::move(labels), std::move(amounts)};
}

PdfContent pdf_content(const ParsedInvoice& invoice, const std::string& file) {
    (void)file;
    PdfContent content;
    Builder b{invoice.find("global"), invoice.find("concepto"), invoice.find("pago"),
              invoice.find("nomina"), invoice.find("pdf"), 0.0, {}};
    if (!b.global || !is_present(entry(b.global, "Tipo"))) return content;
    const Cell& total = entry(b.global, "Total");
    if (total.is_number())
        b.total = total.number();
    else if (!parse_double(cell_text(total), b.total))
        throw std::runtime_error("el total no es un número: '" + cell_text(total) + "'");

    b.parties();
    b.invoice_data();
    b.line_items();
    b.totals();
    b.complements();
    b.related();
    if (b.pago && !b.pago->empty()) b.payments();
    if (b.nomina && !b.nomina->empty()) b.payroll();
    b.seals();
    b.certification();
    b.closing();

    content.blocks = std::move(b.out);
    content.info.author = "Dovrel CFDI";
    content.info.creator = "Dovrel CFDI";
    content.info.title = cell_text(entry(b.global, "Documento"));
    content.info.subject = "CFDI";
    content.info.keywords =
        cell_text(entry(b.global, "RFC de emisor")) + ", " + cell_text(entry(b.global, "RFC de receptor"));
    return content;
}

void create_pdf(const ParsedInvoice& invoice, const std::string& file) {
    PdfContent content;
    {
        pdf::StageTimer timer(pdf::Stage::blocks);
        content = pdf_content(invoice, file);
    }
    if (content.blocks.empty()) return;
    std::string bytes;
    {
        pdf::StageTimer timer(pdf::Stage::layout);
        bytes = pdf::render(content.blocks, content.info);
    }
    pdf::StageTimer timer(pdf::Stage::write);
    const std::string target = file + ".pdf";
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("no se puede escribir el archivo " + target);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::error_code ec;
        std::filesystem::remove(target, ec);
        throw std::runtime_error("no se pudo escribir el archivo " + target);
    }
}

}  // namespace dovrel
