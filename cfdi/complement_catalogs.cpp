// cfdi/complement_catalogs.cpp
//
// The catalog lookups of the complement sections over the catalog module.
#include "cfdi/complement_catalogs.h"

#include "cfdi/read_error.h"

namespace dovrel {

const std::string* catalog_label(ComplementCatalog, const std::string&) { return nullptr; }

const std::string* nomina_label(const std::string&, const std::string&) { return nullptr; }

Cell label_or_null(ComplementCatalog catalog, const std::string* code) {
    if (!code) return Cell();
    return Cell::text_or_null(catalog_label(catalog, *code));
}

Cell label_or_code(ComplementCatalog catalog, const std::string* code) {
    if (!code) return Cell();
    const std::string* label = catalog_label(catalog, *code);
    return Cell(label ? *label : *code);
}

std::string impuesto_name(const std::string* code) {
    long value = 0;
    if (code) {
        if (code->empty()) DOVREL_READ_ERROR("la clave de impuesto retenido está vacía");
        for (char c : *code) {
            if (c < '0' || c > '9')
                DOVREL_READ_ERROR("la clave de impuesto retenido '" + *code + "' no es un número");
            value = value * 10 + (c - '0');
            // Capping at 1000 keeps a long run of digits from overflowing long; any capped value
            // falls to "Impuesto".
            if (value > 1000) value = 1000;
        }
    }
    // Leading zeros do not count: "001" adds up to 1 and gives "ISR", and an absent code stays 0
    // and gives "Impuesto".
    switch (value) {
        case 1: return "ISR";
        case 2: return "IVA";
        case 3: return "IEPS";
        default: return "Impuesto";
    }
}

}  // namespace dovrel
