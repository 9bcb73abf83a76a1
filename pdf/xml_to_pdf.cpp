// pdf/xml_to_pdf.cpp
//
// The printed form of a CFDI, block by block from the top: issuer and
// receiver, invoice data, line items, totals with the amount in words,
// complements, related CFDI, payment or payroll blocks, seals with the
// verification QR code, the stamp's certification data and the closing
// legend.
#include "pdf/xml_to_pdf.h"

#include <cctype>
#include <charconv>
#include <filesystem>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "base/decimal.h"
#include "base/log_line.h"
#include "net/settings.h"
#include "pdf/currency_to_text.h"
#include "pdf/nomina_block.h"
#include "pdf/pago_block.h"
#include "pdf/pdf_parts.h"
#include "pdf/qr_code.h"
#include "pdf/timings.h"

namespace dovrel {

using namespace pdf_parts;
using pdf::Image;

namespace {

// ------------------------------------------------------------ label tables

const std::vector<std::string> kIssuer{"<b>Emisor</b><br/>"};
// The heading lines are passed to string_concatenation as markup, ahead of the fields.
const std::vector<std::string> kReceiver{"<b>Receptor</b><br/>"};

// An empty label prints the value alone, so the name heads the column.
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
// These go in the left column of the invoice data; the next table fills the right column.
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
// The leading break of "Sello SAT" separates it from the CFDI's seal above it.
const KeyLabels key_label_s{
    {"Sello", "<b>Sello digital del CFDI:</b><br/>"},
    {"Sello SAT", "<br/><b>Sello digital del SAT:</b><br/>"},
};
// In "Cadena original", each "<br>" marker of the text becomes a line break; see
// string_concatenation.
const KeyLabels key_label_c{
    {"Cadena original",
     "<br/><b>Cadena Original del complemento de certificación digital del SAT:</b><br/>"},
    {"RFC certificación", "<br/>RFC del proveedor de certificación: "},
    {"Fecha certificación", "Fecha y hora de certificación: "},
    {"Certificado", "No. de serie del certificado del emisor: "},
    {"Certificado SAT", "Certificado SAT: "},
};

// ------------------------------------------------------------------ values

std::vector<std::string> split_lines(const std::string& text) {
    // Each line is trimmed of spaces and carriage returns at both ends. Example: "a\n b \n" gives
    // "a", "b" and an empty last line; empty text gives one empty line.
    std::vector<std::string> out;
    std::size_t start = 0;
    // The `<=` also takes the piece after the last newline, even when it is empty.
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

// When parsing fails, `out` keeps its previous value.
bool parse_double(std::string_view text, double& out) {
    const std::optional<double> value = parse_decimal(text);
    if (value) out = *value;
    return value.has_value();
}

// Rounds to two decimals, then inserts a comma whenever the digits left to copy are a multiple of
// three. Example: 1234567.891 gives "1234567.89" and then "1,234,567.89"; -1000 gives "-1,000.00".
// Text without a point is returned unchanged.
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

// RFC 3986: unreserved characters stay, every other byte of the UTF-8 text
// becomes %XX. An RFC such as H&E951128469 would otherwise split the query.
std::string percent_encode(std::string_view text) {
    // Each escaped byte is written as its high and then its low hexadecimal digit, so "&" becomes
    // "%26".
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// ------------------------------------------------------------------ blocks

struct Builder {
    // The methods dereference `global` directly, so it must not be null; pdf_content checks this
    // first. The other records may be null, since entry() turns a null record into null cells.
    const Record* global;
    const Record* concepto;
    const Record* pago;
    const Record* nomina;
    const Record* pdf_data;
    // Set by pdf_content from the global "Total" before any block is built; totals and the 3.2 QR
    // code read it.
    double total = 0;
    // Flowables are stored in the order the methods are called, which is the order on the page.
    std::vector<Flowable> out;

    void gap(double h) { out.push_back(Spacer{h}); }

    void parties() {
        // A CFDI 3.2 names its regimes in elements of their own, which the
        // general record (read with the 3.3 names) leaves empty.
        Record issuer = *global;
        // The general record is copied so that filling in the fallback regime does not change
        // `global`.
        if (const Cell& regime = entry(pdf_data, "Régimen fiscal de emisor");
            !is_present(entry(global, "Régimen fiscal de emisor")) && is_present(regime))
            issuer.set("Régimen fiscal de emisor", regime);
        // The issuer's fields go in the left column and the receiver's in the right, each under
        // its bold heading.
        Table t = table(kTwoColumns, {para(string_concatenation(key_label_e, issuer, kIssuer), kNormal),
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

    // The heading row is added once to the page and also registered as the running heading; the
    // empty RunningHeading at the end of this method stops the repetition.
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
        heading.keep_with_next = true;
        out.push_back(heading);
        // Continuation pages repeat the heading row above their items.
        out.push_back(pdf::RunningHeading{heading});

        // The number of items is the length of the "Descripción" list; every column's list is
        // indexed by the same i.
        const Cell& descriptions = entry(concepto, "Descripción");
        auto value = [&](const char* name, std::size_t i) -> const Cell& {
            return item(entry(concepto, name), i);
        };
        // Used for items that have no "Clave de unidad".
        const Cell& units_32 = entry(pdf_data, "Unidad");
        for (std::size_t i = 0; i < length(descriptions); ++i) {
            const Cell& unit = is_present(value("Clave de unidad", i)) ? value("Clave de unidad", i) : item(units_32, i);
            Table row;
            row.widths = kItemColumns;
            row.rows.push_back({PlainText{cell_text(value("Clave de prodserv", i))},
                                para(RichText().plain(cell_text(value("Descripción", i))), kItems),
                                PlainText{cell_text(unit)},
                                PlainText{cell_text(value("Cantidad", i))},
                                PlainText{format_currency(value("Valor unitario", i))},
                                PlainText{format_currency(value("Descuento", i))},
                                PlainText{format_currency(value("Importe", i))}});
            row.background = kWhitesmoke;
            row.align = Align::right;
            // The first column keeps the table's right alignment and the description column is
            // left-aligned.
            row.column_align = {std::nullopt, Align::left};
            row.valign = VAlign::middle;
            row.box = kWhite;
            row.inner_grid = kWhite;
            // The item's detail and tax rows stay on its page.
            row.keep_with_next = true;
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
                // Parts are separated by a single space on one line.
                if (!details.empty()) details.plain(" ");
                details.append(labelled(label, cell_text(v)));
            }
            if (!details.empty()) {
                Table t = table(kFullLine, {para(details, kItems)});
                t.keep_with_next = true;
                out.push_back(std::move(t));
            }

            struct TaxLine {
                const char* label;
                const char* tax;
                const char* kind;
            };
            static const TaxLine kTaxLines[] = {
                {"<b>ISR Retención</b>", "ISR", "retencion"},
                {"<b>IVA Traslado</b>", "IVA", "traslado"},
                {"<b>IVA Retención</b>", "IVA", "retencion"},
                {"<b>IEPS Traslado</b>", "IEPS", "traslado"},
                {"<b>IEPS Retención</b>", "IEPS", "retencion"},
            };
            std::vector<RichText> taxes;
            for (const TaxLine& line : kTaxLines) {
                // Builds attribute names such as "IVA base traslado" or "ISR tasaocuota
                // retencion".
                auto tax_value = [&](const char* attribute) -> const Cell& {
                    return value((std::string(line.tax) + " " + attribute + " " + line.kind).c_str(), i);
                };
                const Cell& factor = tax_value("tipofactor");
                // Only taxes that carry a factor type are listed.
                if (!is_present(factor)) continue;
                // An exempt tax has neither rate nor amount: no empty labels.
                RichText t;
                t.markup(line.label);
                if (const Cell& v = tax_value("tasaocuota"); is_present(v))
                    t.markup(" <b>Tasa:</b>").plain(" " + cell_text(v));
                t.markup(" <b>Tipo factor:</b>").plain(" " + cell_text(factor));
                // format_currency is empty only for null or empty-text cells, so a zero base still
                // prints as "0.00".
                if (const std::string base = format_currency(tax_value("base")); !base.empty())
                    t.markup(" <b>Base:</b>").plain(" " + base);
                if (const std::string amount = format_currency(tax_value("importe")); !amount.empty())
                    t.markup(" <b>Importe:</b>").plain(" " + amount);
                taxes.push_back(std::move(t));
            }
            if (!taxes.empty()) out.push_back(table(kFullLine, {para(join_lines(taxes), kItems)}));
            // A break between items: the last kept row of this one ends here.
            std::get<Table>(out.back()).keep_with_next = false;
        }
        // An empty running heading ends the repetition once the items are done.
        out.push_back(pdf::RunningHeading{});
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
        // Only the first byte is upper-cased, so this works on a leading ASCII letter.
        std::string words = numero_a_letras(whole);
        if (!words.empty()) words[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(words[0])));
        char cents_text[32];
        std::snprintf(cents_text, sizeof cents_text, "%02d", static_cast<int>(cents));
        // The line reads: words, the two-digit cents, "/100" and the currency code.
        std::string left = words + " " + cents_text + "/100 " + cell_text(entry(global, "Moneda"));
        if (const Cell& v = entry(global, "Tipo de cambio"); is_present(v))
            left += "\nTipo de cambio: " + cell_text(v);
        if (const Cell& v = entry(pdf_data, "Condiciones de pago"); is_present(v))
            left += "\nCondiciones de pago: " + cell_text(v);

        std::vector<RichText> right;
        right.push_back(labelled("<b>Subtotal:</b> ", format_currency(entry(global, "Subtotal"))));
        if (const Cell& v = entry(global, "Descuento"); is_present(v))
            right.push_back(labelled("<b>Descuento:</b> ", format_currency(v)));
        // Federal taxes are listed in this fixed order; absent ones are skipped.
        for (const char* name :
             {"IVA trasladado", "IEPS trasladado", "ISR retenido", "IVA retenido", "IEPS retenido"}) {
            const Cell& v = entry(global, name);
            if (!is_present(v)) continue;
            RichText t;
            t.plain(std::string(name) + ":", true).plain(" " + format_currency(v));
            right.push_back(std::move(t));
        }
        // Local taxes (implocal), each with its name and rate, so that the
        // lines add up to the total.
        for (const auto& [section, kind] : {std::pair{"Traslados locales", "Traslado local"},
                                            std::pair{"Retenciones locales", "Retención local"}}) {
            // Each local tax is a list of name, rate and amount. The rate is optional, and when
            // present it is followed by "%".
            const Cell& taxes = entry(pdf_data, section);
            for (std::size_t k = 0; k < length(taxes); ++k) {
                const Cell& tax = item(taxes, k);
                std::string label = std::string(kind) + " " + cell_text(item(tax, 0));
                if (const Cell& rate = item(tax, 1); is_present(rate)) label += " " + cell_text(rate) + "%";
                RichText t;
                t.plain(label + ":", true).plain(" " + format_currency(item(tax, 2)));
                right.push_back(std::move(t));
            }
        }
        // The printed total is the parsed double, not the original text.
        right.push_back(labelled("<b>Total:</b> ", format_currency(Cell(total))));

        // The amount in words is a plain cell on the left; the right column is right-aligned.
        Table t = table(kTotals, {PlainText{left}, para(join_lines(right), kRightAligned)});
        t.valign = VAlign::middle;
        out.push_back(std::move(t));
        gap(12);
    }

    void complements() {
        // Without a "Complemento en CFDI" entry, no line or space is added.
        const Cell& v = entry(global, "Complemento en CFDI");
        if (!is_present(v)) return;
        RichText t;
        t.plain("Complemento en CFDI: ").plain(cell_text(v), true);
        out.push_back(para(t, kItems));
        gap(12);
    }

    void related() {
        const Cell& uuids = entry(global, "UUID relacionado");
        // Nothing is printed when the related UUIDs render as empty text.
        if (cell_text(uuids).empty()) return;
        std::vector<std::string> types, ids;
        const Cell& pairs = entry(pdf_data, "CFDI relacionados");
        // Pairs of [type, UUID] from the pdf record are preferred. Otherwise both texts are split
        // into lines and paired by position, and align_lists pads the shorter list with empty
        // strings so that both lists have the same length.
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
        // The first row is the heading, drawn with the dark blue background and white text.
        t.heading_row = true;
        t.row_background = {kRelatedHeading};
        t.row_text_colour = {kWhite};
        t.align = Align::centre;
        t.valign = VAlign::middle;
        out.push_back(std::move(t));
        gap(12);
    }

    void seals() {
        std::string png;
        const Cell& uuid = entry(global, "UUID");
        const Cell& issuer = entry(global, "RFC de emisor");
        const Cell& receiver = entry(global, "RFC de receptor");
        const Cell& total_text = entry(global, "Total");
        const Cell& seal = entry(pdf_data, "Sello");
        // The 3.2 check compares the version text exactly.
        const bool v32 = cell_text(entry(global, "Versión")) == "3.2";
        // The QR code needs the UUID, both RFCs and the total, and the seal unless the version is
        // 3.2. Otherwise the QR cell stays empty.
        if (!uuid.is_null() && !issuer.is_null() && !receiver.is_null() && !total_text.is_null() &&
            (v32 || !seal.is_null())) {
            const std::string base = settings::get("sat_verification_url");
            std::string payload;
            if (v32) {
                // SAT's expression for 3.2: the total as 10 integer digits,
                // a point and 6 decimals, and no seal.
                char tt[64];
                // Zero-padded to width 17, so 1234.5 gives "0000001234.500000".
                std::snprintf(tt, sizeof tt, "%017.6f", total);
                payload = base + "?re=" + percent_encode(cell_text(issuer)) + "&rr=" +
                          percent_encode(cell_text(receiver)) + "&tt=" + tt + "&id=" + percent_encode(cell_text(uuid));
            } else {
                const std::string s = cell_text(seal);
                // "fe" carries the last 8 characters of the seal, or the whole seal when it is 8
                // characters or shorter.
                payload = base + "?&id=" + percent_encode(cell_text(uuid)) + "&re=" + percent_encode(cell_text(issuer)) +
                          "&rr=" + percent_encode(cell_text(receiver)) + "&tt=" + percent_encode(cell_text(total_text)) +
                          "&fe=" + percent_encode(s.size() > 8 ? s.substr(s.size() - 8) : s);
            }
            png = create_qr_code(payload);
        }
        pdf::CellContent qr;
        // When no PNG was made, the cell keeps its default, empty content.
        if (!png.empty()) qr = Image{std::move(png)};
        // Without pdf data the seal column is empty.
        Table t = table(kSeals, {para(pdf_data ? string_concatenation(key_label_s, *pdf_data) : RichText(), kItems),
                                 std::move(qr)});
        t.valign = VAlign::middle;
        t.align = Align::right;
        out.push_back(std::move(t));
    }

    void certification() {
        Record empty;
        // A local empty record stands in for null pdf data, so every certification field is
        // skipped.
        const Record& data = pdf_data ? *pdf_data : empty;
        Paragraph p = para(string_concatenation(key_label_c, data), kItems);
        // The closing legend never stands alone on a page.
        p.keep_with_next = true;
        out.push_back(std::move(p));
    }

    void closing() {
        out.push_back(Spacer{12, true});
        out.push_back(para(RichText().plain("Este documento es una representación impresa de un CFDI", true), kTitle));
        gap(12);
    }
};

}  // namespace

// Zero numbers, empty text and empty lists count as absent, so, for example, a discount of 0 is
// not printed. Bools and other kinds are present even when false.
bool is_present(const Cell& v) {
    if (v.is_null()) return false;
    if (v.is_text()) return !v.text().empty();
    if (v.is_number()) return v.number() != 0.0;
    if (v.is_integer()) return v.integer() != 0;
    if (v.is_list()) return !v.list().empty();
    return true;
}

// Numbers are formatted directly. Text may hold several amounts separated by ", ", each formatted
// on its own: "1000, 25.5" gives "1,000.00, 25.50". If any piece is not a number, the problem is
// logged and the text is returned unchanged.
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

// Null, bool, list or non-numeric text gives std::nullopt.
std::optional<double> amount_of(const Cell& value) {
    if (value.is_number()) return value.number();
    if (value.is_integer()) return double(value.integer());
    double v = 0;
    if (value.is_text() && parse_double(value.text(), v)) return v;
    return std::nullopt;
}

// Heading lines come first as markup, then each present field in the table's order. The value's
// formatting depends on the field's name.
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
            // The 4 skipped characters are the length of "<br>".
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

// The shorter list is padded with empty strings; neither list is ever truncated.
void align_lists(std::vector<std::string>& first, std::vector<std::string>& second) {
    const std::size_t n = std::max(first.size(), second.size());
    first.resize(n);
    second.resize(n);
}

// Returns content without blocks when there is no global record or no "Tipo", and create_pdf then
// writes no file.
PdfContent pdf_content(const ParsedInvoice& invoice, const std::string& file) {
    (void)file;
    PdfContent content;
    // The initializers follow the order of Builder's fields.
    Builder b{invoice.find("global"), invoice.find("concepto"), invoice.find("pago"),
              invoice.find("nomina"), invoice.find("pdf"), 0.0, {}};
    if (!b.global || !is_present(entry(b.global, "Tipo"))) return content;
    const Cell& total = entry(b.global, "Total");
    // The total may be a number or numeric text; anything else throws before any block is built.
    if (total.is_number())
        b.total = total.number();
    else if (!parse_double(cell_text(total), b.total))
        throw std::runtime_error("el total no es un número: '" + cell_text(total) + "'");

    // The call order is the order of the blocks on the page.
    b.parties();
    b.invoice_data();
    b.line_items();
    b.totals();
    b.complements();
    b.related();
    if (b.pago && !b.pago->empty()) append_payment_blocks(*b.pago, b.pdf_data, b.out);
    // Payroll blocks come after the payment blocks and use the parsed total as their fallback.
    if (b.nomina && !b.nomina->empty()) append_payroll_blocks(*b.nomina, b.total, b.out);
    b.seals();
    b.certification();
    b.closing();

    content.blocks = std::move(b.out);
    content.info.author = "Dovrel CFDI";
    content.info.creator = "Dovrel CFDI";
    // The file name only: the local path says nothing to whoever receives the PDF.
    content.info.title = std::filesystem::path(cell_text(entry(b.global, "Documento"))).filename().string();
    content.info.page_footer = true;
    // The invoice's UUID becomes the page footer text.
    content.info.footer = cell_text(entry(b.global, "UUID"));
    content.info.subject = "CFDI";
    // The keywords are both RFCs, separated by a comma.
    content.info.keywords =
        cell_text(entry(b.global, "RFC de emisor")) + ", " + cell_text(entry(b.global, "RFC de receptor"));
    return content;
}

void create_pdf(const ParsedInvoice& invoice, const std::string& file) {
    PdfContent content;
    {
        // Each brace-delimited scope bounds the time of one stage.
        pdf::StageTimer timer(pdf::Stage::blocks);
        content = pdf_content(invoice, file);
    }
    // With no blocks nothing is rendered or written.
    if (content.blocks.empty()) return;
    std::string bytes;
    {
        pdf::StageTimer timer(pdf::Stage::layout);
        bytes = pdf::render(content.blocks, content.info);
    }
    // This timer runs until the function returns or throws.
    pdf::StageTimer timer(pdf::Stage::write);
    const std::string target = file + ".pdf";
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("no se puede escribir el archivo " + target);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // A failed write or close removes the partial file; the error_code overload of remove does not
    // throw, so the error reported is the write's.
    if (!out) {
        std::error_code ec;
        std::filesystem::remove(target, ec);
        throw std::runtime_error("no se pudo escribir el archivo " + target);
    }
}

}  // namespace dovrel
