// cfdi/concepto.cpp
//
// Line items and their taxes: the tax-column table, the two tax helpers
// shared with the payment and fuel sections, and the "concepto" section.
#include <string_view>

#include "cfdi/catalogo.h"
#include "cfdi/sections.h"

namespace dovrel {

namespace {

const ElementMap& empty_map() {
    static const ElementMap empty;
    return empty;
}

// The tax elements of one item without copying them; an absent step gives
// one empty map, as the copying interface does.
std::vector<const ElementMap*> tax_elements(const ElementMap& item, std::string_view group,
                                            std::string_view element, std::string_view type) {
    const ElementMap* cur = &item;
    if (!type.empty()) cur = cur->child(type == "P" ? "ImpuestosDR" : "Impuestos");
    if (cur) cur = cur->child(group);
    std::vector<const ElementMap*> out;
    if (cur) out = cur->occurrences(element);
    if (out.empty()) out.push_back(&empty_map());
    return out;
}

std::string join_tax_pointers(const std::vector<const ElementMap*>& elements,
                              std::string_view attribute, std::string_view code, bool lower) {
    std::string out;
    bool first = true;
    const char* tax_attribute = lower ? "impuesto" : "Impuesto";
    for (const ElementMap* e : elements) {
        if (e->attributes.empty()) continue;
        const std::string* tax = e->attr(tax_attribute);
        if (!tax || *tax != code) continue;
        if (!first) out += ", ";
        first = false;
        if (const std::string* v = e->attr(attribute)) out += *v;
    }
    return out;
}

}  // namespace

std::vector<ElementMap> get_attribute_taxes(const ElementMap& item, const std::string& group,
                                            const std::string& element,
                                            const std::string& type) {
    std::vector<ElementMap> out;
    for (const ElementMap* e : tax_elements(item, group, element, type)) out.push_back(*e);
    return out;
}

std::string join_tax_values(const std::vector<ElementMap>& elements, const std::string& attribute,
                            const std::string& code, bool lower) {
    std::vector<const ElementMap*> ptrs;
    ptrs.reserve(elements.size());
    for (const auto& e : elements) ptrs.push_back(&e);
    return join_tax_pointers(ptrs, attribute, code, lower);
}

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
            for (int kind = tax.transfers ? 0 : 1; kind < 2; ++kind) {
                const char* group = kind == 0 ? "Traslados" : "Retenciones";
                const char* element = kind == 0 ? "Traslado" : "Retencion";
                const char* lower_element = kind == 0 ? "traslado" : "retencion";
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
    r.reserve(44);
    r.set("Documento", g.file);
    r.set("Fecha", g.date);
    r.set("Tipo", g.type);
    r.set("Versión", g.version);
    r.set("UUID", g.uuid);
    r.set("Serie", g.series);
    r.set("Folio", g.folio);
    r.set("RFC de emisor", g.issuer_rfc);
    r.set("Nombre de emisor", g.issuer_name);
    r.set("RFC de receptor", g.receiver_rfc);
    r.set("Nombre de receptor", g.receiver_name);
    r.set("Moneda", g.currency);
    r.set("Tipo de cambio", Cell::text_or_null(root.attr("TipoCambio")));

    const ElementMap* conceptos = root.child("Conceptos");
    const std::vector<const ElementMap*> items =
        conceptos ? conceptos->occurrences("Concepto") : std::vector<const ElementMap*>{};
    const auto& tax_columns = list_impuesto();
    constexpr std::size_t kItemColumns = 11;
    std::vector<CellList> columns(kItemColumns + tax_columns.size());
    for (auto& c : columns) c.reserve(items.size());

    auto joined = [](const ElementMap& item, const char* element, const char* attribute) {
        std::string out;
        bool first = true;
        for (const ElementMap* e : item.occurrences(element)) {
            if (!first) out += ", ";
            first = false;
            if (const std::string* v = e->attr(attribute)) out += *v;
        }
        return out;
    };
    auto text_or_empty = [](const std::string* v) { return v ? Cell(*v) : Cell(std::string()); };
    const std::string type = g.type.is_text() ? g.type.text() : std::string();

    for (const ElementMap* item : items) {
        columns[0].emplace_back(joined(*item, "CuentaPredial", "Numero"));
        columns[1].emplace_back(joined(*item, "InformacionAduanera", "NumeroPedimento"));
        columns[2].push_back(text_or_empty(item->attr("ClaveProdServ")));
        columns[3].push_back(Cell::text_or_null(item->attr(names.descripcion)));
        columns[4].push_back(text_or_empty(item->attr(names.noidentificacion)));
        columns[5].push_back(text_or_empty(item->attr("ClaveUnidad")));
        columns[6].push_back(Cell::text_or_null(item->attr(names.cantidad)));
        columns[7].push_back(Cell::text_or_null(item->attr(names.valor)));
        columns[8].push_back(Cell::text_or_null(item->attr(names.importe)));
        columns[9].push_back(text_or_empty(item->attr(names.descuento)));
        columns[10].push_back(label_or_code_or_empty(c_objetoImpuesto(), item->attr("ObjetoImp")));
        // The tax elements of one group are the same for its four attribute
        // columns, so they are looked up once per group.
        std::string_view last_group;
        std::vector<const ElementMap*> elements;
        for (std::size_t t = 0; t < tax_columns.size(); ++t) {
            const TaxColumn& col = tax_columns[t];
            if (col.group != last_group) {
                elements = tax_elements(*item, col.group, col.element, type);
                last_group = col.group;
            }
            columns[kItemColumns + t].emplace_back(
                join_tax_pointers(elements, col.attribute, names.*col.tax, false));
        }
    }

    static const char* const item_headings[kItemColumns] = {
        "Cuenta predial", "Número de pedimento", "Clave de prodserv", "Descripción",
        "Número identificación", "Clave de unidad", "Cantidad", "Valor unitario", "Importe",
        "Descuento", "Objeto de impuesto"};
    for (std::size_t i = 0; i < kItemColumns; ++i) r.set(item_headings[i], std::move(columns[i]));
    for (std::size_t t = 0; t < tax_columns.size(); ++t)
        r.set(tax_columns[t].heading, std::move(columns[kItemColumns + t]));
    return r;
}

}  // namespace dovrel
