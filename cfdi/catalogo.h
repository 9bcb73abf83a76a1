// cfdi/catalogo.h
//
// SAT's catalogs: fixed code-to-label tables built once on first use and read
// by every reading thread without locks.
//
// Codes are matched exactly as written in the XML (leading zeros count: "01"
// and "1" differ). Most labels are the code, a space and SAT's description
// ("03 Transferencia electrónica de fondos"); the payroll catalogs, c_efos and
// c_impuesto give the bare description.
//
// Each use has its own rule for a code that is absent or not in its table;
// the rule helpers below name them, so a builder writes, for example,
//     record.set("Uso", label_or_null(c_UsoCFDI(), receptor->attr("UsoCFDI")));
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cfdi/cell.h"

namespace dovrel {

//! One fixed catalog: rows in SAT's order, looked up by exact code.
class Catalog {
public:
    struct Row {
        std::string code;
        std::string label;
    };
    struct Source {
        const char* code;
        const char* description;
    };

    //! Builds the rows; with code_prefix the label is "{code} {description}",
    //! otherwise the description alone.
    template <std::size_t N>
    Catalog(const Source (&rows)[N], bool code_prefix) {
        rows_.reserve(N);
        for (const Source& r : rows) add(r, code_prefix);
    }

    //! The label of a code, or nullptr when the code is not in the table.
    const std::string* find(std::string_view code) const {
        for (const Row& r : rows_)
            if (r.code == code) return &r.label;
        return nullptr;
    }
    const std::vector<Row>& rows() const { return rows_; }
    std::size_t size() const { return rows_.size(); }

private:
    void add(const Source& r, bool code_prefix);
    std::vector<Row> rows_;
};

//! The label of a code, or nullptr when it is not in the table.
inline const std::string* lookup(const Catalog& catalog, std::string_view code) {
    return catalog.find(code);
}
//! The label of a code read from an attribute; nullptr when absent or unknown.
inline const std::string* lookup(const Catalog& catalog, const std::string* code) {
    return code ? catalog.find(*code) : nullptr;
}

// Rules for a code that is absent or not in the table.

//! Label; null when the code is absent or unknown.
Cell label_or_null(const Catalog& catalog, const std::string* code);
//! Label; else the code as read; null when absent.
Cell label_or_code(const Catalog& catalog, const std::string* code);
//! Label; else the code as read; empty text when absent.
Cell label_or_code_or_empty(const Catalog& catalog, const std::string* code);

// Anexo 20 catalogs ("global", "concepto", "pago", "retencion").

const Catalog& c_TipoRelacion();    //!< "global"/"retencion" "Tipo de relación": label_or_code(_or_empty)
const Catalog& c_UsoCFDI();         //!< "global" "Uso": label_or_null
const Catalog& c_FormaPago();       //!< "global"/"pago" "Forma de pago": label_or_code
const Catalog& c_Exportacion();     //!< "global" "Exportación": label_or_null
const Catalog& c_RegimenFiscal();   //!< "global"/"retencion" régimen fiscal: label_or_null
const Catalog& c_Periodicidad();    //!< "global" "Periodicidad": label_or_null
const Catalog& c_Meses();           //!< "global" "Meses": label_or_null
const Catalog& c_objetoImpuesto();  //!< "concepto" "Objeto de impuesto": label_or_code_or_empty

// Nómina 1.2 catalogs ("nomina"): label_or_null.

const Catalog& c_RiesgoPuesto();      //!< keys without leading zeros ("1" to "5", "99")
const Catalog& c_TipoContrato();
const Catalog& c_TipoRegimen();
const Catalog& c_TipoJornada();
const Catalog& c_PeriodicidadPago();

//! Payroll amount kinds: labels are the bare description (the payroll
//! heading adds the code itself). "001" has two blanks before "Rayas".
const Catalog& c_percepciones();
//! All 107 deduction codes "001" to "107"; "065" ends with one blank.
const Catalog& c_deducciones();
const Catalog& c_otrospagos();
//! c_nomina: "TipoPercepcion", "TipoDeduccion" or "TipoOtroPago" to its
//! catalog; nullptr for any other kind attribute.
const Catalog* c_nomina(std::string_view kind_attribute);

// Fuel complements and withholding certificates.

const Catalog& c_Combustible();  //!< "Tipo de combustible": label_or_null; keys "1" to "5"
const Catalog& c_retencion();    //!< "Clave de retención": label_or_null
const Catalog& c_pago();         //!< withheld tax "tipo de pago": label_or_null; "03" ends with a blank

//! c_impuesto: the bare tax name for the numeric value of a withheld-tax
//! code ("01", "001" and "1" give "ISR"; 2 "IVA"; 3 "IEPS"); any other number,
//! and an absent code (counted as 0), give "Impuesto". A code that is not a
//! whole number raises ReadError.
std::string c_impuesto(const std::string* code);

//! c_efos: "100" gives "Se encontro en el listado de EFOS"; anything else,
//! and null, give null.
const Catalog& c_efos();
Cell efos_label(const Cell& result_code);

}  // namespace dovrel
