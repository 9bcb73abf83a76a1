// cfdi/general.cpp
//
// The version name table, the general values shared by every CFDI section,
// amount parsing and the "global" section.
#include <charconv>
#include <string_view>

#include "cfdi/sections.h"

namespace dovrel {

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
    return version.is_text() && version.text() == "3.2" ? v32 : general;
}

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
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
        if (ec == std::errc() && end == s.data() + s.size()) return value;
    }
    DOVREL_READ_ERROR("el importe '" + text + "' no es un número");
}

}  // namespace dovrel
