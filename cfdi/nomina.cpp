// cfdi/nomina.cpp
//
// The "nomina" section of a payroll receipt (voucher type "N"): forty fixed
// columns, each a list with one element per Nómina complement (or a single
// general value), followed by one amount column per payroll concept found.
#include <array>

#include "cfdi/catalogo.h"
#include "cfdi/complement_tables.h"
#include "cfdi/parsing_xml.h"
#include "cfdi/sections.h"

namespace dovrel {

namespace {

// Which element a fixed column reads. Nomina, Emisor and Receptor give one cell per complement.
// General gives a single value shared with the other sections. Subcontratacion reads every
// SubContratacion element under Receptor.
enum class From { Nomina, Emisor, Receptor, General, Subcontratacion };

// A fixed column: where its value comes from. For General the attribute
// names the general value; labelled columns go through their catalog.
struct FixedColumn {
    const char* heading;
    From from;
    const char* attribute;
    // Returns the catalog that turns the attribute's code into a label. When null, the column
    // keeps the raw text. In the table only five Receptor columns set it.
    const Catalog& (*catalog)() = nullptr;
};

// The order here is the section's column order. Every non-General column becomes a list with one
// cell per Nomina complement, in document order. General "file" is not one of general_value's
// names and is read by build_nomina itself.
constexpr std::array<FixedColumn, 40> kFixed = {{
    {"Documento", From::General, "file"},
    {"Fecha", From::General, "date"},
    {"Tipo", From::General, "type"},
    {"Versión", From::Nomina, "Version"},
    {"UUID", From::General, "uuid"},
    {"Serie", From::General, "series"},
    {"Folio", From::General, "folio"},
    {"RFC de emisor", From::General, "issuer_rfc"},
    {"Nombre de emisor", From::General, "issuer_name"},
    {"Registro patronal", From::Emisor, "RegistroPatronal"},
    {"Subcontratación RFC", From::Subcontratacion, "RfcLabora"},
    {"Subcontratación porcentaje", From::Subcontratacion, "PorcentajeTiempo"},
    {"RFC de receptor", From::General, "receiver_rfc"},
    {"CURP", From::Receptor, "Curp"},
    {"Nombre de receptor", From::General, "receiver_name"},
    {"Tipo de nómina", From::Nomina, "TipoNomina"},
    {"Moneda", From::General, "currency"},
    {"Número de seguridad social", From::Receptor, "NumSeguridadSocial"},
    {"Fecha de inicio de relación laboral", From::Receptor, "FechaInicioRelLaboral"},
    {"Antigüedad", From::Receptor, "Antigüedad"},
    {"Sindicalizado", From::Receptor, "Sindicalizado"},
    {"Número de empleado", From::Receptor, "NumEmpleado"},
    {"Departamento", From::Receptor, "Departamento"},
    {"Puesto", From::Receptor, "Puesto"},
    {"Riesgo de puesto", From::Receptor, "RiesgoPuesto", c_RiesgoPuesto},
    {"Tipo de contrato", From::Receptor, "TipoContrato", c_TipoContrato},
    {"Tipo de régimen", From::Receptor, "TipoRegimen", c_TipoRegimen},
    {"Tipo de jornada", From::Receptor, "TipoJornada", c_TipoJornada},
    {"Periodicidad de pago", From::Receptor, "PeriodicidadPago",
     c_PeriodicidadPago},
    {"Salario base de cot apor", From::Receptor, "SalarioBaseCotApor"},
    {"Salario diario integrado", From::Receptor, "SalarioDiarioIntegrado"},
    {"Clave entidad federativa", From::Receptor, "ClaveEntFed"},
    {"Número de días pagados", From::Nomina, "NumDiasPagados"},
    {"Fecha inicial de pago", From::Nomina, "FechaInicialPago"},
    {"Fecha final de pago", From::Nomina, "FechaFinalPago"},
    {"Fecha de pago", From::Nomina, "FechaPago"},
    {"Total de percepciones", From::Nomina, "TotalPercepciones"},
    {"Total de deducciones", From::Nomina, "TotalDeducciones"},
    {"Total de otros pagos", From::Nomina, "TotalOtrosPagos"},
    {"Total", From::General, "total"},
}};

// Any name not matched falls through to total. So "file" must be caught before this call, as
// build_nomina does, and a misspelt General attribute in kFixed would show the total.
const Cell& general_value(const GeneralValues& g, std::string_view name) {
    if (name == "date") return g.date;
    if (name == "type") return g.type;
    if (name == "uuid") return g.uuid;
    if (name == "series") return g.series;
    if (name == "folio") return g.folio;
    if (name == "issuer_rfc") return g.issuer_rfc;
    if (name == "issuer_name") return g.issuer_name;
    if (name == "receiver_rfc") return g.receiver_rfc;
    if (name == "receiver_name") return g.receiver_name;
    if (name == "currency") return g.currency;
    return g.total;
}

// A receiver may work for several subcontracting RFCs. Their values share
// the complement's one cell, one per line, so none is dropped and the n-th
// RFC stays beside the n-th percentage.
Cell subcontratacion_value(const ElementMap& receptor, const char* attribute) {
    // No SubContratacion gives a null cell. A single one keeps a null when the attribute is
    // absent. With several, a missing attribute leaves an empty line, so with values "A", none,
    // "C" the cell is "A \n \nC" and the third RFC stays on the third line.
    std::vector<const ElementMap*> items = receptor.occurrences("SubContratacion");
    if (items.empty()) return Cell();
    if (items.size() == 1) return Cell::text_or_null(items.front()->attr(attribute));
    std::string joined;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) joined += " \n";
        if (const std::string* v = items[i]->attr(attribute)) joined += *v;
    }
    return Cell(joined);
}

// An absent amount counts as 0, so its heading is still created with 0 rather than left out.
double amount_or_zero(const ElementMap& element, const char* attribute) {
    const std::string* v = element.attr(attribute);
    return v ? to_amount(*v) : 0.0;
}

// Amounts under the same heading are summed, so items sharing a stem merge. Two perceptions with
// the same code, Clave and Concepto, paying 100 and 50, give one column of 150. When the heading
// is new, the value is set as is.
void add_amount(Record& map, const std::string& heading, double value) {
    if (Cell* cell = map.find(heading))
        *cell = Cell(cell->number() + value);
    else
        map.set(heading, Cell(value));
}

// Keeps headings of a fixed shape when a code, label, Clave or Concepto is missing.
std::string part_or_placeholder(const std::string* part) {
    return part ? *part : std::string(kNominaPlaceholder);
}

// The stem is the kind's letter, the code and a space. With catalogo_nomina it is followed by the
// code's catalog label. The label is the placeholder when the code attribute has no catalog or no
// match. Otherwise it is followed by "Clave Concepto". The amount suffix is appended by the
// caller.
std::string heading_stem(const ElementMap& item, const NominaType& kind, bool catalogo_nomina) {
    const std::string* code = item.attr(kind.code_attribute);
    std::string stem = kind.letter + " " + part_or_placeholder(code) + " ";
    if (catalogo_nomina) {
        const Catalog* catalog = c_nomina(kind.code_attribute);
        return stem + part_or_placeholder(catalog ? lookup(*catalog, code) : nullptr);
    }
    return stem + part_or_placeholder(item.attr("Clave")) + " " +
           part_or_placeholder(item.attr("Concepto"));
}

// True for the static placeholder that get_nomina returns, so a missing group adds no columns.
bool is_empty_element(const ElementMap& m) { return m.attributes.empty() && m.children.empty(); }

}  // namespace

// Always returns at least one pointer. When the group is absent or holds no such item, it returns
// the shared, read-only empty map, which callers skip with is_empty_element.
std::vector<const ElementMap*> get_nomina(const ElementMap& nomina, const std::string& group,
                                          const std::string& item) {
    static const ElementMap empty;
    std::vector<const ElementMap*> items;
    if (const ElementMap* g = nomina.child(group)) items = g->occurrences(item);
    if (items.empty()) items.push_back(&empty);
    return items;
}

// Builds one Record for one complement, with headings mapped to summed amounts. Items with equal
// stems accumulate through add_amount.
Record get_attribute_nomina(const std::vector<const ElementMap*>& items, const NominaType& kind,
                            bool catalogo_nomina) {
    Record map;
    for (const ElementMap* item : items) {
        if (is_empty_element(*item)) continue;
        std::vector<const ElementMap*> subsidies = item->occurrences("SubsidioAlEmpleo");
        std::vector<const ElementMap*> compensations =
            item->occurrences("CompensacionSaldosAFavor");
        // When an item has any SubsidioAlEmpleo, its CompensacionSaldosAFavor elements are not
        // read at all.
        if (!subsidies.empty()) {
            for (const ElementMap* s : subsidies)
                add_amount(map, "Subsidio al empleo", amount_or_zero(*s, "SubsidioCausado"));
        } else {
            for (const ElementMap* c : compensations) {
                // Years from all compensations join in one cell, one per line, and a missing year
                // is written as "0". Saldo and Remanente are summed across compensations instead.
                const std::string* year = c->attr("Año");
                std::string text = year ? *year : "0";
                if (Cell* cell = map.find("CSAF Año"))
                    *cell = Cell(std::string(cell->text()) + " \n" + text);
                else
                    map.set("CSAF Año", Cell(text));
                add_amount(map, "CSAF Saldo a favor", amount_or_zero(*c, "SaldoAFavor"));
                add_amount(map, "CSAF Remanente", amount_or_zero(*c, "RemanenteSalFav"));
            }
        }
        std::string stem = heading_stem(*item, kind, catalogo_nomina);
        // One column per amount attribute of the kind, each named stem plus its suffix.
        for (const auto& [attribute, suffix] : kind.amounts) {
            double value = amount_or_zero(*item, attribute.c_str());
            // Negating a zero deduction would show as -0 in a workbook.
            if (kind.negative && value != 0) value = -value;
            add_amount(map, stem + " " + suffix, value);
        }
    }
    return map;
}

// The InvoiceNames argument is not used. Reading stops with a read error when Complemento is
// missing, or when any Nomina lacks Receptor. A missing Emisor only yields null cells. With no
// Nomina elements, every list column is empty.
Record build_nomina(const ElementMap& root, const InvoiceNames&, const GeneralValues& general,
                    bool catalogo_nomina) {
    const ElementMap* complemento = root.child("Complemento");
    if (!complemento) DOVREL_READ_ERROR("el CFDI de nómina no tiene el elemento Complemento");
    std::vector<const ElementMap*> nominas = complemento->occurrences("Nomina");

    struct Parts {
        const ElementMap* nomina;
        const ElementMap* emisor;
        const ElementMap* receptor;
    };
    std::vector<Parts> parts;
    for (const ElementMap* nomina : nominas) {
        const ElementMap* receptor = nomina->child("Receptor");
        if (!receptor) DOVREL_READ_ERROR("el complemento de nómina no tiene el elemento Receptor");
        parts.push_back({nomina, nomina->child("Emisor"), receptor});
    }

    Record record;
    // Only the fixed columns are known in advance; concept columns are added after them.
    record.reserve(kFixed.size());
    for (const FixedColumn& column : kFixed) {
        if (column.from == From::General) {
            std::string_view name = column.attribute;
            record.append(column.heading,
                       name == "file" ? Cell(general.file) : general_value(general, name));
            continue;
        }
        CellList values;
        for (const Parts& p : parts) {
            // For Subcontratacion this picks Receptor, but that branch below reads p.receptor
            // directly.
            const ElementMap* element = column.from == From::Nomina   ? p.nomina
                                        : column.from == From::Emisor ? p.emisor
                                                                      : p.receptor;
            if (column.from == From::Subcontratacion)
                values.push_back(subcontratacion_value(*p.receptor, column.attribute));
            else if (!element)
                values.emplace_back();
            else if (column.catalog)
                values.push_back(label_or_null(column.catalog(), element->attr(column.attribute)));
            else
                values.push_back(Cell::text_or_null(element->attr(column.attribute)));
        }
        record.append(column.heading, Cell(std::move(values)));
    }

    // One Record per complement and kind. flatten_maps turns them into one list column per
    // heading, one position per complement. A complement without that heading keeps a default cell
    // at its position. record.set replaces a heading that is already present.
    for (const NominaType& kind : nomina_types()) {
        std::vector<Record> maps;
        for (const Parts& p : parts)
            maps.push_back(
                get_attribute_nomina(get_nomina(*p.nomina, kind.group, kind.item), kind,
                                     catalogo_nomina));
        for (auto& [heading, cell] : flatten_maps(maps)) record.set(heading, std::move(cell));
    }
    // The headings depend on the document, so the record grew by doubling;
    // it is kept until the workbook is written.
    record.shrink_to_fit();
    return record;
}

}  // namespace dovrel
