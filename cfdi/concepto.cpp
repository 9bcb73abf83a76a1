// cfdi/concepto.cpp
//
// Line items and their taxes: the tax-column table, the two tax helpers
// shared with the payment and fuel sections, and the "concepto" section.
#include <span>
#include <string_view>

#include "cfdi/catalogo.h"
#include "cfdi/sections.h"

namespace dovrel {

namespace {

// The tax elements of one item without copying them; an absent step gives
// no elements (the copying interface gives one empty map instead, which
// every reader of them skips).
std::span<const ElementMap> tax_elements(const ElementMap& item, std::string_view group,
                                         std::string_view element, std::string_view type) {
    // A type "P" (payment) document goes through ImpuestosDR and any other type through Impuestos.
    // An empty type starts at the item itself, which is how the fuel lines use it. child() raises
    // if a step in the path is repeated.
    const ElementMap* cur = &item;
    if (!type.empty()) cur = cur->child(type == "P" ? "ImpuestosDR" : "Impuestos");
    if (cur) cur = cur->child(group);
    // The span covers the entry's stored maps, whether the name occurred once or was repeated, so
    // nothing is copied.
    return cur ? cur->each(element) : std::span<const ElementMap>{};
}

// Joins, with ", ", the attribute of every element whose tax attribute equals code. A matching
// element without the attribute still adds an empty piece, so the pieces of a group's four
// attribute columns stay aligned by position.
template <class Elements>
std::string join_taxes(const Elements& elements, std::string_view attribute,
                       std::string_view code, bool lower) {
    std::string out;
    bool first = true;
    const char* tax_attribute = lower ? "impuesto" : "Impuesto";
    for (const ElementMap& e : elements) {
        // Skips the single empty map that get_attribute_taxes returns when nothing was found.
        if (e.attributes.empty()) continue;
        const std::string* tax = e.attr(tax_attribute);
        // lower chooses between "impuesto" and "Impuesto" as the attribute that holds the tax
        // code; elements of other taxes are left out.
        if (!tax || *tax != code) continue;
        if (!first) out += ", ";
        first = false;
        if (const std::string* v = e.attr(attribute)) out += *v;
    }
    return out;
}

}  // namespace

// The copying form: the elements come back as copies, or as one empty map when the path is absent.
// join_taxes skips such an empty map.
std::vector<ElementMap> get_attribute_taxes(const ElementMap& item, const std::string& group,
                                            const std::string& element,
                                            const std::string& type) {
    const std::span<const ElementMap> found = tax_elements(item, group, element, type);
    if (found.empty()) return std::vector<ElementMap>(1);
    return std::vector<ElementMap>(found.begin(), found.end());
}

std::span<const ElementMap> tax_element_span(const ElementMap& item, std::string_view group,
                                             std::string_view element, std::string_view type) {
    return tax_elements(item, group, element, type);
}

std::string join_tax_span(std::span<const ElementMap> elements, std::string_view attribute,
                          std::string_view code, bool lower) {
    return join_taxes(elements, attribute, code, lower);
}

std::string join_tax_values(const std::vector<ElementMap>& elements, const std::string& attribute,
                            const std::string& code, bool lower) {
    return join_taxes(elements, attribute, code, lower);
}

// Builds 20 columns: transfers and withholdings for IVA and IEPS (2 × 2 × 4) plus withholdings
// only for ISR (4). Each group's four attributes are adjacent, which build_concepto's per-group
// lookup relies on.
const std::vector<TaxColumn>& list_impuesto() {
    static const std::vector<TaxColumn> table = [] {
        std::vector<TaxColumn> t;
        struct Tax {
            const std::string InvoiceNames::*member;
            const char* name;
            bool transfers;
        };
        const Tax taxes[] = {{&InvoiceNames::iva, "IVA", true},
                             {&InvoiceNames::ieps, "IEPS", true},
                             {&InvoiceNames::isr, "ISR", false}};
        const char* attributes[] = {"Base", "Importe", "TasaOCuota", "TipoFactor"};
        const char* lower_attributes[] = {"base", "importe", "tasaocuota", "tipofactor"};
        for (const Tax& tax : taxes) {
            // ISR starts at kind 1, so it gets only Retenciones columns.
            for (int kind = tax.transfers ? 0 : 1; kind < 2; ++kind) {
                const char* group = kind == 0 ? "Traslados" : "Retenciones";
                const char* element = kind == 0 ? "Traslado" : "Retencion";
                const char* lower_element = kind == 0 ? "traslado" : "retencion";
                // Headings lower-case the attribute and element, for example "IVA tasaocuota
                // traslado", which is the name iva_rate_summary in general.cpp looks up.
                for (int a = 0; a < 4; ++a)
                    t.push_back({tax.member, tax.name, group, element, attributes[a],
                                 std::string(tax.name) + " " + lower_attributes[a] + " " +
                                     lower_element});
            }
        }
        return t;
    }();
    return table;
}

Record build_concepto(const ElementMap& root, const InvoiceNames& names,
                      const GeneralValues& g) {
    Record r;
    // 44 = 9 document-head columns + 4 receiver and currency columns + 11 item columns + 20 tax
    // columns.
    r.reserve(44);
    append_document_head(r, g);
    r.append("RFC de receptor", g.receiver_rfc);
    r.append("Nombre de receptor", g.receiver_name);
    r.append("Moneda", g.currency);
    r.append("Tipo de cambio", Cell::text_or_null(root.attr("TipoCambio")));

    const ElementMap* conceptos = root.child("Conceptos");
    const std::span<const ElementMap> items =
        conceptos ? conceptos->each("Concepto") : std::span<const ElementMap>{};
    const auto& tax_columns = list_impuesto();
    constexpr std::size_t kItemColumns = 11;
    // Builds the columns by column, one list per output column, then moves them into the record at
    // the end, so each item adds one cell to every list.
    std::vector<CellList> columns(kItemColumns + tax_columns.size());
    for (auto& c : columns) c.reserve(items.size());

    // Joins every occurrence of a repeated child with ", ". An occurrence without the attribute
    // adds an empty piece, and no occurrences gives empty text.
    auto joined = [](const ElementMap& item, const char* element, const char* attribute) {
        std::string out;
        bool first = true;
        for (const ElementMap& e : item.each(element)) {
            if (!first) out += ", ";
            first = false;
            if (const std::string* v = e.attr(attribute)) out += *v;
        }
        return out;
    };
    // Some columns show empty text for an absent attribute, while the text_or_null columns show
    // null.
    auto text_or_empty = [](const std::string* v) { return v ? Cell(*v) : Cell(std::string()); };
    // A null document type becomes an empty view, which makes tax_elements look for the groups
    // directly under the item.
    const std::string_view type = g.type.is_text() ? std::string_view(g.type.text()) : std::string_view();

    for (const ElementMap& item : items) {
        columns[0].emplace_back(joined(item, "CuentaPredial", "Numero"));
        columns[1].emplace_back(joined(item, "InformacionAduanera", "NumeroPedimento"));
        columns[2].push_back(text_or_empty(item.attr("ClaveProdServ")));
        columns[3].push_back(Cell::text_or_null(item.attr(names.descripcion)));
        columns[4].push_back(text_or_empty(item.attr(names.noidentificacion)));
        columns[5].push_back(text_or_empty(item.attr("ClaveUnidad")));
        columns[6].push_back(Cell::text_or_null(item.attr(names.cantidad)));
        columns[7].push_back(Cell::text_or_null(item.attr(names.valor)));
        columns[8].push_back(Cell::text_or_null(item.attr(names.importe)));
        columns[9].push_back(text_or_empty(item.attr(names.descuento)));
        // ObjetoImp goes through label_or_code_or_empty with the c_objetoImpuesto catalog rather
        // than staying raw text.
        columns[10].push_back(label_or_code_or_empty(c_objetoImpuesto(), item.attr("ObjetoImp")));
        // The tax elements of one group are the same for its four attribute
        // columns, so they are looked up once per group.
        std::string_view last_group;
        std::span<const ElementMap> elements;
        // Comparing by content, a new lookup happens whenever the group changes: IVA Traslados,
        // IVA Retenciones, IEPS Traslados, IEPS Retenciones, ISR Retenciones, five lookups per
        // item.
        for (std::size_t t = 0; t < tax_columns.size(); ++t) {
            const TaxColumn& col = tax_columns[t];
            if (col.group != last_group) {
                elements = tax_elements(item, col.group, col.element, type);
                last_group = col.group;
            }
            // names.*col.tax picks the tax code for the document's version from the InvoiceNames
            // table, so the same column matches either naming.
            columns[kItemColumns + t].emplace_back(
                join_taxes(elements, col.attribute, names.*col.tax, false));
        }
    }

    static const char* const item_headings[kItemColumns] = {
        "Cuenta predial", "Número de pedimento", "Clave de prodserv", "Descripción",
        "Número identificación", "Clave de unidad", "Cantidad", "Valor unitario", "Importe",
        "Descuento", "Objeto de impuesto"};
    // Headings are appended in the same order as the columns were filled.
    for (std::size_t i = 0; i < kItemColumns; ++i) r.append(item_headings[i], std::move(columns[i]));
    for (std::size_t t = 0; t < tax_columns.size(); ++t)
        r.append(tax_columns[t].heading, std::move(columns[kItemColumns + t]));
    return r;
}

}  // namespace dovrel
