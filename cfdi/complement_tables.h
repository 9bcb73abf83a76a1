// cfdi/complement_tables.h
//
// Name tables and shared helpers of the complement sections: the payroll
// kinds, the attribute names of withholding certificates by version, the tax
// tables of the two fuel complements, and the tax sums of payment documents.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cfdi/cell.h"
#include "cfdi/element_map.h"

namespace dovrel {

//! One payroll kind (perceptions, deductions, other payments).
struct NominaType {
    std::string group;           //!< "Percepciones"
    std::string item;            //!< "Percepcion"
    std::string code_attribute;  //!< "TipoPercepcion"; its fifth character is the letter
    std::string letter;          //!< "P", "D" or "O"
    //! Amount attribute and its heading suffix ("ImporteExento", "importe exento").
    std::vector<std::pair<std::string, std::string>> amounts;
    bool negative = false;  //!< deductions are shown as negative amounts
};

//! The three payroll kinds in heading order: perceptions, deductions, other payments.
const std::vector<NominaType>& nomina_types();

//! The word that stands in a payroll heading for a part the document or
//! catalog does not give (unknown code, missing Clave or Concepto).
inline constexpr std::string_view kNominaPlaceholder = "Desconocido";

//! Attribute names of one withholding-certificate version (c_retenciones).
struct RetencionNames {
    std::string rfc_emisor, nacionalidad, rfc_receptor, curp, tax_id, ejercicio, total,
        total_gravado, total_exento, total_retenido, impuesto_retenido, monto_retenido;
};

//! c_retenciones(version): the "1.0" table when the version is exactly
//! "1.0", the general (2.0) table otherwise, also for a null version.
const RetencionNames& c_retenciones(const Cell& version);

//! One row of a fuel tax table: (tax, group element, tax element, attribute).
struct GasTaxRow {
    std::string tax, group, element, attribute;
    //! "IVA tasaocuota traslado": tax, attribute and element in lower case.
    std::string heading() const;
};

//! list_impuesto_gas: the tax rows of EstadoDeCuentaCombustible by its
//! Version ("1.1", "1.2"); nullptr for any other version or a null one.
const std::vector<GasTaxRow>* list_impuesto_gas(const Cell& version);

//! list_impuesto_gas_statement: the tax rows of ConsumoDeCombustibles by its
//! version ("1.0", "1.1"); nullptr for any other version or a null one.
const std::vector<GasTaxRow>* list_impuesto_gas_statement(const Cell& version);

//! Over the elements with attributes whose ImpuestoDR equals code: null when
//! none of them has the attribute, else the sum of those that have it. A
//! value that is not a number raises ReadError.
Cell sum_tax_values(const std::vector<ElementMap>& elements, const std::string& attribute,
                    const std::string& code);

//! The occurrences of group/item in one Nómina complement; absent gives a
//! list of one empty map.
std::vector<const ElementMap*> get_nomina(const ElementMap& nomina, const std::string& group,
                                          const std::string& item);

//! The amount map of one Nómina complement for one kind: heading to number
//! ("CSAF Año" to text). Amounts that are not numbers raise ReadError.
Record get_attribute_nomina(const std::vector<const ElementMap*>& items, const NominaType& kind,
                            bool catalogo_nomina);

}  // namespace dovrel
