// cfdi/complement_tables.cpp
//
// The fixed name tables of the complement sections. They are built once, on
// first use, and only read afterwards, so reading threads share them freely.
#include "cfdi/complement_tables.h"

#include <cctype>

namespace dovrel {

namespace {

// Each byte goes through unsigned char because std::tolower has undefined behaviour for negative
// char values, which bytes of non-ASCII text can have on platforms where char is signed.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A null or non-text cell never matches, so a missing version falls through to each lookup's
// default branch.
bool is_text(const Cell& cell, std::string_view value) {
    return cell.is_text() && cell.text() == value;
}

// Rows come in heading order: IVA amount, IVA rate, IEPS amount, IEPS rate. All four share the
// group and element and differ only in tax and attribute.
std::vector<GasTaxRow> gas_rows(const std::string& group, const std::string& element,
                                const std::string& amount, const std::string& rate) {
    return {{"IVA", group, element, amount},
            {"IVA", group, element, rate},
            {"IEPS", group, element, amount},
            {"IEPS", group, element, rate}};
}

}  // namespace

// The table is a function-local static, so it is built once on the first call; C++ makes that
// initialisation thread-safe.
const std::vector<NominaType>& nomina_types() {
    static const std::vector<NominaType> types = {
        {"Percepciones",
         "Percepcion",
         "TipoPercepcion",
         "P",
         {{"ImporteExento", "importe exento"}, {"ImporteGravado", "importe gravado"}},
         false},
        {"Deducciones", "Deduccion", "TipoDeduccion", "D", {{"Importe", "importe"}}, true},
        {"OtrosPagos", "OtroPago", "TipoOtroPago", "O", {{"Importe", "importe"}}, false},
    };
    return types;
}

const RetencionNames& c_retenciones(const Cell& version) {
    static const RetencionNames v10 = {
        "RFCEmisor", "Nacionalidad", "RFCRecep",     "CURPR",         "NumRegIdTrib", "Ejerc",
        "montoTotOperacion", "montoTotGrav", "montoTotExent", "montoTotRet", "Impuesto",
        "montoRet"};
    static const RetencionNames general = {
        "RfcE",      "NacionalidadR", "RfcR",         "CurpR",         "NumRegIdTribR",
        "Ejercicio", "MontoTotOperacion", "MontoTotGrav", "MontoTotExent", "MontoTotRet",
        "ImpuestoRet", "MontoRet"};
    // Only the exact text "1.0" selects the old names. "1.00", "2.0" and a null version all get
    // the general table.
    return is_text(version, "1.0") ? v10 : general;
}

// For the row IVA/Traslados/Traslado/TasaoCuota this gives "IVA tasaocuota traslado". The group
// never appears in the heading.
std::string GasTaxRow::heading() const {
    return tax + " " + lower(attribute) + " " + lower(element);
}

const std::vector<GasTaxRow>* list_impuesto_gas(const Cell& version) {
    // The two fuel tables differ only in the spelling of the rate attribute, "TasaoCuota" against
    // "TasaOCuota". Both lower-case to "tasaocuota", so versions 1.1 and 1.2 produce the same
    // column headings.
    static const std::vector<GasTaxRow> v11 =
        gas_rows("Traslados", "Traslado", "Importe", "TasaoCuota");
    static const std::vector<GasTaxRow> v12 =
        gas_rows("Traslados", "Traslado", "Importe", "TasaOCuota");
    if (is_text(version, "1.1")) return &v11;
    if (is_text(version, "1.2")) return &v12;
    // Returning nullptr rather than a default table lets the section builder stop with an error
    // that names the unknown version.
    return nullptr;
}

const std::vector<GasTaxRow>* list_impuesto_gas_statement(const Cell& version) {
    // Unlike the account statement, the two consumption versions keep different headings after
    // lowering: "IVA tasa determinado" in 1.0 against "IVA tasaocuota determinado" in 1.1.
    static const std::vector<GasTaxRow> v10 =
        gas_rows("Determinados", "Determinado", "importe", "tasa");
    static const std::vector<GasTaxRow> v11 =
        gas_rows("Determinados", "Determinado", "importe", "tasaOCuota");
    if (is_text(version, "1.0")) return &v10;
    if (is_text(version, "1.1")) return &v11;
    return nullptr;
}

}  // namespace dovrel
