// cfdi/complementos.cpp
//
// The sections of the meal-voucher, fuel account statement, fuel consumption
// and donee complements. Each begins with eleven head columns; the first
// three continue with the complement's own values and one list per line.
#include <array>

#include "cfdi/catalogo.h"
#include "cfdi/complement_tables.h"
#include "cfdi/sections.h"

namespace dovrel {

namespace {

// A column read from each line of a complement.
struct LineColumn {
    // Column heading in the output record.
    const char* heading;
    // Attribute read from each line element; when it is absent the list gets a null cell at that
    // line's position.
    const char* attribute;
    bool fuel_type = false;  // label of c_Combustible
};

// child() raises a read error when Complemento or the named complement occurs more than once. When
// either one is absent, this raises instead of returning null.
const ElementMap& complement_element(const ElementMap& root, const char* name) {
    const ElementMap* c = root.path(std::string("Complemento/") + name);
    if (!c) DOVREL_READ_ERROR(std::string("el CFDI no tiene el complemento ") + name);
    return *c;
}

// Builds the version part of the error message, for example "'2.0'" in quotes, or "(sin versión)"
// when the attribute was absent.
std::string version_text(const Cell& version) {
    return version.is_text() ? "'" + std::string(version.text()) + "'" : std::string("(sin versión)");
}

// Produces the eleven head columns shared by the four complement sections. Version is read from
// the complement's own attribute rather than from the CFDI, and its name differs in case between
// complements ("version" or "Version").
Record head_columns(const GeneralValues& general, const ElementMap& complement,
                    const char* version_attribute) {
    Record record;
    record.set("Documento", Cell(general.file));
    record.set("Fecha", general.date);
    record.set("Tipo", general.type);
    record.set("Versión", Cell::text_or_null(complement.attr(version_attribute)));
    record.set("UUID", general.uuid);
    record.set("Serie", general.series);
    record.set("Folio", general.folio);
    record.set("RFC de emisor", general.issuer_rfc);
    record.set("Nombre de emisor", general.issuer_name);
    record.set("RFC de receptor", general.receiver_rfc);
    record.set("Nombre de receptor", general.receiver_name);
    return record;
}

// Every listed attribute becomes one column. An absent attribute gives a null cell, so the set of
// columns is the same for every document.
void set_attributes(Record& record, const ElementMap& element,
                    std::initializer_list<std::pair<const char*, const char*>> columns) {
    for (const auto& [heading, attribute] : columns)
        record.set(heading, Cell::text_or_null(element.attr(attribute)));
}

// A complement without Conceptos gives no lines, so every list column it builds is an empty list
// rather than missing.
std::vector<const ElementMap*> lines_of(const ElementMap& complement, const char* line) {
    const ElementMap* conceptos = complement.child("Conceptos");
    return conceptos ? conceptos->occurrences(line) : std::vector<const ElementMap*>{};
}

// Appends one list column per line attribute and, for the fuel complements,
// one per tax row of the version's table.
void set_line_columns(Record& record, const std::vector<const ElementMap*>& lines,
                      const std::vector<LineColumn>& columns,
                      const std::vector<GasTaxRow>* taxes, bool lower_tax_attribute) {
    // Each column gets one list with one cell per line, all in the same line order. Position i of
    // every list column therefore describes line i.
    for (const LineColumn& column : columns) {
        CellList values;
        for (const ElementMap* line : lines) {
            const std::string* v = line->attr(column.attribute);
            // The fuel-type column goes through label_or_null with the c_Combustible catalog
            // instead of keeping the raw attribute text.
            values.push_back(column.fuel_type ? label_or_null(c_Combustible(), v)
                                              : Cell::text_or_null(v));
        }
        record.set(column.heading, Cell(std::move(values)));
    }
    // Vouchers pass no tax table and get only the attribute columns.
    if (!taxes) return;
    for (const GasTaxRow& row : *taxes) {
        CellList values;
        // An empty type makes the lookup start at the line itself, for example
        // line/Traslados/Traslado, with no Impuestos step. The matching elements' attribute values
        // are joined with ", ".
        for (const ElementMap* line : lines)
            values.push_back(Cell(join_tax_span(
                tax_element_span(*line, row.group, row.element, ""), row.attribute, row.tax,
                lower_tax_attribute)));
        // One column per tax row, headed for example "IEPS importe traslado".
        record.set(row.heading(), Cell(std::move(values)));
    }
}

}  // namespace

Record build_despensa(const ElementMap& root, const InvoiceNames&, const GeneralValues& general) {
    const ElementMap& c = complement_element(root, "ValesDeDespensa");
    // The meal-voucher complement spells its version attribute in lower case.
    Record record = head_columns(general, c, "version");
    set_attributes(record, c,
                   {{"Tipo de operación", "tipoOperacion"},
                    {"Registro patronal", "registroPatronal"},
                    {"Número de cuenta", "numeroDeCuenta"},
                    {"Total", "total"}});
    set_line_columns(record, lines_of(c, "Concepto"),
                     {{"Fecha de la operación", "fecha"},
                      {"Identificador", "identificador"},
                      {"RFC", "rfc"},
                      {"Número de seguridad social", "numSeguridadSocial"},
                      {"CURP", "curp"},
                      {"Nombre", "nombre"},
                      {"Importe", "importe"}},
                     nullptr, false);
    return record;
}

Record build_combustible(const ElementMap& root, const InvoiceNames&,
                         const GeneralValues& general) {
    const ElementMap& c = complement_element(root, "EstadoDeCuentaCombustible");
    Record record = head_columns(general, c, "Version");
    // The version is read back from the record's "Versión" cell, so the tax lookup and the error
    // message see the same text-or-null value that the output shows.
    const std::vector<GasTaxRow>* taxes = list_impuesto_gas(record.at("Versión"));
    // An unknown or missing version stops the whole section before any other column is set.
    if (!taxes)
        DOVREL_READ_ERROR("versión desconocida del complemento EstadoDeCuentaCombustible: " +
                          version_text(record.at("Versión")));
    set_attributes(record, c,
                   {{"Tipo de operación", "TipoOperacion"},
                    {"Número de cuenta", "NumeroDeCuenta"},
                    {"Subtotal", "SubTotal"},
                    {"Total", "Total"}});
    set_line_columns(record, lines_of(c, "ConceptoEstadoDeCuentaCombustible"),
                     {{"RFC", "Rfc"},
                      {"Fecha de la operación", "Fecha"},
                      {"Folio de operación", "FolioOperacion"},
                      {"Identificador", "Identificador"},
                      {"Número de identificación", "NoIdentificacion"},
                      {"Clave de estación", "ClaveEstacion"},
                      {"Tipo de combustible", "TipoCombustible", true},
                      {"Nombre de combustible", "NombreCombustible"},
                      {"Unidad", "Unidad"},
                      {"Cantidad", "Cantidad"},
                      {"Valor unitario", "ValorUnitario"},
                      {"Importe", "Importe"}},
                     taxes, false);
    return record;
}

Record build_estado_combustible(const ElementMap& root, const InvoiceNames&,
                                const GeneralValues& general) {
    const ElementMap& c = complement_element(root, "ConsumoDeCombustibles");
    Record record = head_columns(general, c, "version");
    const std::vector<GasTaxRow>* taxes = list_impuesto_gas_statement(record.at("Versión"));
    if (!taxes)
        DOVREL_READ_ERROR("versión desconocida del complemento ConsumoDeCombustibles: " +
                          version_text(record.at("Versión")));
    set_attributes(record, c,
                   {{"Tipo de operación", "tipoOperacion"},
                    {"Número de cuenta", "numeroDeCuenta"},
                    {"Subtotal", "subTotal"},
                    {"Total", "total"}});
    set_line_columns(record, lines_of(c, "ConceptoConsumoDeCombustibles"),
                     {{"RFC", "rfc"},
                      {"Fecha de la operación", "fecha"},
                      {"Folio de operación", "folioOperacion"},
                      {"Identificador", "identificador"},
                      {"Clave de estación", "claveEstacion"},
                      {"Tipo de combustible", "tipoCombustible", true},
                      {"Nombre de combustible", "nombreCombustible"},
                      {"Cantidad", "cantidad"},
                      {"Valor unitario", "valorUnitario"},
                      {"Importe", "importe"}},
                     taxes, true);
    return record;
}

// Donee receipts have no lines or taxes, only the head columns and three complement attributes.
Record build_donataria(const ElementMap& root, const InvoiceNames&, const GeneralValues& general) {
    const ElementMap& c = complement_element(root, "Donatarias");
    Record record = head_columns(general, c, "version");
    set_attributes(record, c,
                   {{"Fecha de autorización", "fechaAutorizacion"},
                    {"Número de autorización", "noAutorizacion"},
                    {"Leyenda", "leyenda"}});
    return record;
}

}  // namespace dovrel
