// cfdi/concepto.cpp
//
// Line items and their taxes: the tax-column table, the two tax helpers
// shared with the payment and fuel sections, and the "concepto" section.
#include <string_view>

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

}  // namespace dovrel
