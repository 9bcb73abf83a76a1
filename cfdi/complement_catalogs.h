// cfdi/complement_catalogs.h
//
// The catalog lookups of the complement sections, with the default each
// column uses when a code is absent or unknown. They keep the section code
// independent of how the catalog module stores its tables.
#pragma once

#include <string>

#include "cfdi/cell.h"

namespace dovrel {

//! The SAT catalogs that the complement sections read.
enum class ComplementCatalog {
    FormaPago,
    RegimenFiscal,
    TipoRelacion,
    RiesgoPuesto,
    TipoContrato,
    TipoRegimen,
    TipoJornada,
    PeriodicidadPago,
    Combustible,
    Retencion,
    Pago,
};

//! The label of a code, or nullptr when the catalog lacks it.
const std::string* catalog_label(ComplementCatalog catalog, const std::string& code);

//! Label of the code; null when the code is absent or unknown.
Cell label_or_null(ComplementCatalog catalog, const std::string* code);

//! Label of the code; the code as read when unknown; null when absent.
Cell label_or_code(ComplementCatalog catalog, const std::string* code);

//! "Forma de pago" of a payment: label, else the code, null when absent.
inline Cell forma_pago_label(const std::string* code) {
    return label_or_code(ComplementCatalog::FormaPago, code);
}

//! The payroll catalog label (description only) of a code of the kind named
//! by its code attribute ("TipoPercepcion", ...), or nullptr when unknown.
const std::string* nomina_label(const std::string& code_attribute, const std::string& code);

//! The bare tax name of a withheld-tax code by its numeric value ("ISR",
//! "IVA", "IEPS", else "Impuesto"); an absent code gives "Impuesto", and a
//! code that is not a whole number raises ReadError.
std::string impuesto_name(const std::string* code);

}  // namespace dovrel
