// cfdi/general.cpp
//
// The version name table, the general values shared by every CFDI section,
// amount parsing and the "global" section.
#include <charconv>
#include <span>
#include <string_view>

#include "cfdi/catalogo.h"
#include "cfdi/sections.h"

namespace dovrel {

// Only the exact version "3.2" gets the lower-case attribute names, and its tax entries are the
// tax names. Every other version, null included, gets the capitalised names with the codes "001"
// to "003" in those places.
const InvoiceNames& c_invoice(const Cell& version) {
    static const InvoiceNames v32{
        "rfc",       "total",         "tipoDeComprobante", "fecha",       "serie",
        "folio",     "nombre",        "metodoDePago",      "formaDePago", "descripcion",
        "noIdentificacion", "cantidad", "valorUnitario",   "importe",     "subTotal",
        "impuesto",  "ISR",           "IVA",               "IEPS",        "descuento",
        "sello",     "noCertificado", "noCertificadoSAT",  "selloSAT",    "CondicionesDePago"};
    static const InvoiceNames general{
        "Rfc",       "Total",         "TipoDeComprobante", "Fecha",     "Serie",
        "Folio",     "Nombre",        "MetodoPago",        "FormaPago", "Descripcion",
        "NoIdentificacion", "Cantidad", "ValorUnitario",   "Importe",   "SubTotal",
        "Impuesto",  "001",           "002",               "003",       "Descuento",
        "Sello",     "NoCertificado", "NoCertificadoSAT",  "SelloSAT",  "CondicionesDePago"};
    // For "3.3", "4.0" or a null version the general table is returned.
    return version.is_text() && version.text() == "3.2" ? v32 : general;
}

// Adds the first nine columns shared by the invoice sections, in this fixed order. Unlike
// head_columns, the version here is the CFDI's own.
void append_document_head(Record& r, const GeneralValues& g) {
    r.append("Documento", g.file);
    r.append("Fecha", g.date);
    r.append("Tipo", g.type);
    r.append("Versión", g.version);
    r.append("UUID", g.uuid);
    r.append("Serie", g.series);
    r.append("Folio", g.folio);
    r.append("RFC de emisor", g.issuer_rfc);
    r.append("Nombre de emisor", g.issuer_name);
}

// Emisor and Receptor are required and their absence raises a read error. The version is passed in
// rather than read again, so it matches the value used to choose names.
GeneralValues read_general_values(const ElementMap& root, const InvoiceNames& names,
                                  const std::string& file, const Cell& version) {
    const ElementMap* emisor = root.child("Emisor");
    if (!emisor) DOVREL_READ_ERROR("el CFDI no tiene el elemento Emisor");
    const ElementMap* receptor = root.child("Receptor");
    if (!receptor) DOVREL_READ_ERROR("el CFDI no tiene el elemento Receptor");
    GeneralValues g;
    g.file = file;
    g.version = version;
    g.issuer_rfc = Cell::text_or_null(emisor->attr(names.rfc));
    g.issuer_name = Cell::text_or_null(emisor->attr(names.nombre));
    g.receiver_rfc = Cell::text_or_null(receptor->attr(names.rfc));
    g.receiver_name = Cell::text_or_null(receptor->attr(names.nombre));
    g.total = Cell::text_or_null(root.attr(names.total));
    // UUID comes from the stamp complement; a document without the stamp gives null.
    g.uuid = Cell::text_or_null(root.path_attr("Complemento/TimbreFiscalDigital", "UUID"));
    g.type = Cell::text_or_null(root.attr(names.tipo));
    g.date = Cell::text_or_null(root.attr(names.fecha));
    g.series = Cell::text_or_null(root.attr(names.serie));
    g.folio = Cell::text_or_null(root.attr(names.folio));
    g.currency = Cell::text_or_null(root.attr("Moneda"));
    return g;
}

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

// Trims ASCII whitespace, allows one leading sign and requires a digit or '.' next. The whole
// remaining text must then parse. " +12.50 " gives 12.5, while "1,000", "abc", "-inf" and "" all
// raise a read error.
double to_amount(const std::string& text) {
    std::string_view s(text);
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    std::string_view digits = s;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-'))
        digits.remove_prefix(1);
    // from_chars also takes "inf" and "nan", which no amount may be.
    bool starts_ok = !digits.empty() && ((digits.front() >= '0' && digits.front() <= '9') ||
                                         digits.front() == '.');
    double value = 0;
    if (starts_ok) {
        // std::from_chars does not accept a leading '+', so it is removed here. A '-' stays
        // because from_chars reads it.
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
        if (ec == std::errc() && end == s.data() + s.size()) return value;
    }
    DOVREL_READ_ERROR("el importe '" + text + "' no es un número");
}

namespace {

// Joins pieces with a separator; an empty joiner gives empty text, not null.
class Joiner {
public:
    explicit Joiner(std::string_view separator) : separator_(separator) {}
    void add(std::string_view piece) {
        if (!first_) out_ += separator_;
        first_ = false;
        out_ += piece;
    }
    // A missing piece still adds its separator with empty text, so positions stay aligned with the
    // other column built over the same elements.
    void add(const std::string* piece) { add(piece ? std::string_view(*piece) : std::string_view()); }
    std::string take() { return std::move(out_); }

private:
    std::string_view separator_;
    std::string out_;
    bool first_ = true;
};

// A space followed by a newline goes between the pieces of the multi-line global columns.
constexpr std::string_view kLineSeparator = " \n";

std::span<const ElementMap> line_items(const ElementMap& root) {
    const ElementMap* conceptos = root.child("Conceptos");
    return conceptos ? conceptos->each("Concepto") : std::span<const ElementMap>{};
}

// Raises a read error naming the element when it is absent; child() raises one when it is
// repeated.
const ElementMap& required_child(const ElementMap& root, std::string_view name) {
    const ElementMap* m = root.child(name);
    if (!m) DOVREL_READ_ERROR("el CFDI no tiene el elemento " + std::string(name));
    return *m;
}

// Splits on ", " keeping empty pieces, as a list of views into `text`.
template <class F>
void split_pieces(std::string_view text, F&& each) {
    for (;;) {
        auto pos = text.find(", ");
        each(text.substr(0, pos));
        if (pos == std::string_view::npos) return;
        text.remove_prefix(pos + 2);
    }
}

// Column 32: the distinct IVA rates and factors of the line items.
std::string iva_rate_summary(const Record& concepto) {
    std::vector<std::string> distinct;
    auto keep = [&](std::string_view piece) {
        // The factor "Tasa" is dropped; "Exento" and "Cuota" are kept.
        if (piece == "Tasa") return;
        // An empty factor piece, meaning an item with no IVA transfer, is counted as "No objeto".
        // Empty rate pieces are filtered out before keep.
        std::string value = piece.empty() ? std::string("No objeto") : std::string(piece);
        for (const auto& d : distinct)
            if (d == value) return;
        distinct.push_back(std::move(value));
    };
    auto cells = [&](const char* column) -> const CellList* {
        const Cell* c = concepto.find(column);
        return c && c->is_list() ? &c->list() : nullptr;
    };
    // Example: rates "0.160000" and "0.160000, 0.080000" with factors "Tasa" and "Exento" give
    // "0.160000, 0.080000, Exento".
    if (const CellList* rates = cells("IVA tasaocuota traslado"))
        for (const Cell& c : *rates)
            if (c.is_text())
                split_pieces(c.text(), [&](std::string_view p) {
                    if (!p.empty()) keep(p);
                });
    if (const CellList* factors = cells("IVA tipofactor traslado"))
        for (const Cell& c : *factors)
            if (c.is_text()) split_pieces(c.text(), keep);
    Joiner j(", ");
    for (const auto& d : distinct) j.add(d);
    return j.take();
}

}  // namespace

// Sums the document-level tax amounts by key kind and code, for example "traslado 002". A tax
// without an amount creates no key, so its later lookup is null rather than 0.
OrderedMap<double> get_tax_value(const ElementMap& root, const InvoiceNames& names) {
    OrderedMap<double> sums;
    const ElementMap* impuestos = root.child("Impuestos");
    if (!impuestos) return sums;
    struct Kind {
        const char* key;
        const char* group;
        const char* element;
    };
    for (const Kind& kind : {Kind{"traslado", "Traslados", "Traslado"},
                             Kind{"retencion", "Retenciones", "Retencion"}}) {
        const ElementMap* group = impuestos->child(kind.group);
        if (!group) continue;
        for (const ElementMap& tax : group->each(kind.element)) {
            const std::string* code = tax.attr(names.impuesto);
            const std::string* amount = tax.attr(names.importe);
            // A tax with no code attribute is summed under the kind followed by a space, such as
            // "traslado ".
            std::string key = std::string(kind.key) + " " + (code ? *code : std::string());
            if (double* sum = sums.find(key)) {
                // An amount that is not a number raises a read error through to_amount.
                if (amount) *sum += to_amount(*amount);
            } else if (amount) {
                sums.set(key, to_amount(*amount));
            }
        }
    }
    return sums;
}

Record build_global(const ElementMap& root, const InvoiceNames& names,
                    const GeneralValues& g) {
    const ElementMap& emisor = required_child(root, "Emisor");
    const ElementMap& receptor = required_child(root, "Receptor");
    Record r;
    r.reserve(44);  // 31 here, 13 from append_global_summary
    append_document_head(r, g);
    r.append("Régimen fiscal de emisor", label_or_null(c_RegimenFiscal(), emisor.attr("RegimenFiscal")));
    r.append("Lugar de expedición", Cell::text_or_null(root.attr("LugarExpedicion")));
    r.append("RFC de receptor", g.receiver_rfc);
    r.append("Nombre de receptor", g.receiver_name);
    r.append("Número de ID fiscal receptor", Cell::text_or_null(receptor.attr("NumRegIdTrib")));
    r.append("Residencia fiscal receptor", Cell::text_or_null(receptor.attr("ResidenciaFiscal")));
    r.append("Régimen fiscal de receptor",
          label_or_null(c_RegimenFiscal(), receptor.attr("RegimenFiscalReceptor")));
    // Takes the older Domicilio/codigoPostal first. An absent or empty one falls back to
    // DomicilioFiscalReceptor.
    const std::string* postal = receptor.path_attr("Domicilio", "codigoPostal");
    if (!postal || postal->empty()) postal = receptor.attr("DomicilioFiscalReceptor");
    r.append("Domicilio fiscal de receptor", Cell::text_or_null(postal));
    const ElementMap* global_info = root.child("InformacionGlobal");
    auto info = [&](const char* name) { return global_info ? global_info->attr(name) : nullptr; };
    r.append("Periodicidad", label_or_null(c_Periodicidad(), info("Periodicidad")));
    r.append("Meses", label_or_null(c_Meses(), info("Meses")));
    r.append("Año", Cell::text_or_null(info("Año")));

    Joiner related(kLineSeparator), relation(kLineSeparator);
    // Each CfdiRelacionados group adds one relation label and one UUID piece per related document.
    // A group with none adds one empty piece, so both columns always get at least one piece per
    // group.
    for (const ElementMap& group : root.each("CfdiRelacionados")) {
        const auto uuids = group.each("CfdiRelacionado");
        if (uuids.empty()) related.add(std::string_view());
        for (const ElementMap& u : uuids) related.add(u.attr("UUID"));
        Cell label = label_or_code_or_empty(c_TipoRelacion(), group.attr("TipoRelacion"));
        relation.add(label.text());
    }
    r.append("UUID relacionado", related.take());
    r.append("Tipo de relación", relation.take());
    r.append("Exportación", label_or_null(c_Exportacion(), root.attr("Exportacion")));
    r.append("Moneda", g.currency);
    r.append("Tipo de cambio", Cell::text_or_null(root.attr("TipoCambio")));
    r.append("Uso", label_or_null(c_UsoCFDI(), receptor.attr("UsoCFDI")));
    r.append("Método de pago", Cell::text_or_null(root.attr(names.metodo)));
    r.append("Forma de pago", label_or_code(c_FormaPago(), root.attr(names.forma)));

    const auto items = line_items(root);
    Joiner predial(kLineSeparator), pedimento(kLineSeparator);
    // The property accounts and customs numbers of all items go into one newline-separated cell
    // each.
    for (const ElementMap& item : items) {
        for (const ElementMap& cuenta : item.each("CuentaPredial"))
            predial.add(cuenta.attr("Numero"));
        for (const ElementMap& aduana : item.each("InformacionAduanera"))
            pedimento.add(aduana.attr("NumeroPedimento"));
    }
    r.append("Cuenta predial", predial.take());
    Joiner complements(", ");
    // Lists the complement names in order of first appearance and leaves out the stamp; a document
    // without Complemento gives empty text.
    if (const ElementMap* complemento = root.child("Complemento"))
        for (const auto& [name, entry] : complemento->children)
            if (name != "TimbreFiscalDigital") complements.add(name);
    r.append("Complemento en CFDI", complements.take());
    r.append("Número de pedimento", pedimento.take());
    return r;
}

// Completes a record from build_global with 13 more columns. It needs the concepto record of the
// same document for the IVA rate summary.
void append_global_summary(Record& global, const Record& concepto, const ElementMap& root,
                           const InvoiceNames& names) {
    global.set("Tasa o cuota de IVA traladado", iva_rate_summary(concepto));
    const auto items = line_items(root);
    Joiner keys(kLineSeparator), descriptions(kLineSeparator);
    for (const ElementMap& item : items) {
        keys.add(item.attr("ClaveProdServ"));
        const std::string* description = item.attr(names.descripcion);
        // Every line item must have a description, or the whole global row fails with a read
        // error.
        if (!description)
            DOVREL_READ_ERROR("un concepto no tiene el atributo " + names.descripcion);
        descriptions.add(*description);
    }
    global.set("Clave de prodserv", keys.take());
    global.set("Concepto", descriptions.take());
    global.set("Subtotal", Cell::text_or_null(root.attr(names.subtotal)));
    const OrderedMap<double> taxes = get_tax_value(root, names);
    auto sum = [&](const char* kind, const std::string& code) {
        // A kind and code with no summed amount gives an empty Cell instead of 0.
        const double* v = taxes.find(std::string(kind) + " " + code);
        return v ? Cell(*v) : Cell();
    };
    // The local-tax totals come straight from the ImpuestosLocales complement as text; without it
    // both columns are null.
    const ElementMap* locales = root.path("Complemento/ImpuestosLocales");
    auto local = [&](const char* name) {
        return Cell::text_or_null(locales ? locales->attr(name) : nullptr);
    };
    global.set("IVA trasladado", sum("traslado", names.iva));
    global.set("IEPS trasladado", sum("traslado", names.ieps));
    global.set("Impuesto local trasladado", local("TotaldeTraslados"));
    global.set("ISR retenido", sum("retencion", names.isr));
    global.set("IVA retenido", sum("retencion", names.iva));
    global.set("IEPS retenido", sum("retencion", names.ieps));
    global.set("Impuesto local retenido", local("TotaldeRetenciones"));
    global.set("Descuento", Cell::text_or_null(root.attr(names.descuento)));
    global.set("Total", Cell::text_or_null(root.attr(names.total)));
}

}  // namespace dovrel
