// cfdi/retencion.cpp
//
// The "retencion" section of a withholding certificate (root Retenciones,
// versions 1.0 and 2.0): twenty-eight fixed columns, three columns per
// withheld tax, and for certificates other than 1.0 every attribute of their
// complements.
#include "cfdi/catalogo.h"
#include "cfdi/complement_tables.h"
#include "cfdi/parsing_xml.h"
#include "cfdi/sections.h"

namespace dovrel {

// Leaf values are encoded as cells so that they fit the shared cell type:
// the attribute entry of an element is a list of [name, value] pairs, and a
// repeated child is a list holding, per occurrence, that occurrence's own
// leaf values (a list whose first element is again its attribute entry).
CellList get_leaf_values(const ElementMap& map) {
    CellList leaves;
    CellList attributes;
    attributes.reserve(map.attributes.size());
    for (const auto& [name, value] : map.attributes)
        attributes.push_back(Cell(CellList{Cell(name), Cell(value)}));
    leaves.push_back(Cell(std::move(attributes)));
    for (const auto& [name, child] : map.children) {
        if (child.repeated) {
            CellList occurrences;
            for (const ElementMap& item : child.items)
                occurrences.push_back(Cell(get_leaf_values(item)));
            leaves.push_back(Cell(std::move(occurrences)));
        } else {
            for (Cell& leaf : get_leaf_values(child.items.front()))
                leaves.push_back(std::move(leaf));
        }
    }
    return leaves;
}

namespace {

// An attribute entry holds [name, value] pairs; a repeated child holds leaf
// lists, whose first element is a list.
bool is_attribute_entry(const CellList& leaf) {
    return leaf.empty() || leaf.front().list().empty() || leaf.front().list().front().is_text();
}

// Copies leaf values into the record under their attribute names. A name met
// again replaces the earlier value in place. The occurrences of a repeated
// element share one column per attribute name: each occurrence gives one
// line (" \n" between lines; an occurrence without the attribute gives an
// empty line), so every value stays visible and the n-th lines of the
// columns belong together. Repetitions nested inside one occurrence are
// joined with ", " so that they stay on that occurrence's line.
void copy_leaves(Record& out, const CellList& leaves, bool nested) {
    for (const Cell& leaf : leaves) {
        const CellList& entry = leaf.list();
        if (is_attribute_entry(entry)) {
            for (const Cell& pair : entry) out.set(pair.list()[0].text(), pair.list()[1]);
            continue;
        }
        std::vector<Record> occurrences;
        std::vector<std::string> names;
        for (const Cell& occurrence : entry) {
            Record flat;
            copy_leaves(flat, occurrence.list(), true);
            for (const auto& [name, value] : flat) {
                bool known = false;
                for (const std::string& n : names) known = known || n == name;
                if (!known) names.push_back(name);
            }
            occurrences.push_back(std::move(flat));
        }
        const char* separator = nested ? ", " : " \n";
        for (const std::string& name : names) {
            std::string joined;
            for (std::size_t i = 0; i < occurrences.size(); ++i) {
                if (i) joined += separator;
                if (const Cell* v = occurrences[i].find(name)) joined += v->text();
            }
            out.set(name, Cell(joined));
        }
    }
}

Cell attr_of(const ElementMap* element, const std::string& name) {
    return element ? Cell::text_or_null(element->attr(name)) : Cell();
}

}  // namespace

Record build_retencion(const ElementMap& root, const std::string& file, const Cell& version) {
    const RetencionNames& names = c_retenciones(version);
    const ElementMap* totales = root.child("Totales");
    if (!totales) DOVREL_READ_ERROR("el certificado de retenciones no tiene el elemento Totales");
    const ElementMap* emisor = root.child("Emisor");
    const ElementMap* receptor = root.child("Receptor");
    const ElementMap* nacional = receptor ? receptor->child("Nacional") : nullptr;
    const ElementMap* extranjero = receptor ? receptor->child("Extranjero") : nullptr;
    const ElementMap* periodo = root.child("Periodo");
    const ElementMap* relacionados = root.child("CfdiRetenRelacionados");

    // The national value when its attribute is there, else the foreign one.
    auto receiver_value = [&](const std::string& national, const std::string& foreign) {
        if (nacional)
            if (const std::string* v = nacional->attr(national)) return Cell(*v);
        return attr_of(extranjero, foreign);
    };

    Record record;
    record.set("Documento", Cell(file));
    record.set("Fecha", Cell::text_or_null(root.attr("FechaExp")));
    record.set("Clave de retención",
               label_or_null(c_retencion(), root.attr("CveRetenc")));
    record.set("Versión", Cell::text_or_null(root.attr("Version")));
    record.set("UUID", Cell::text_or_null(root.path_attr("Complemento/TimbreFiscalDigital", "UUID")));
    record.set("Folio", Cell::text_or_null(root.attr("FolioInt")));
    record.set("RFC de emisor", attr_of(emisor, names.rfc_emisor));
    record.set("CURP de emisor", attr_of(emisor, "CURPE"));
    record.set("Nombre de emisor", attr_of(emisor, "NomDenRazSocE"));
    record.set("Régimen fiscal de emisor",
               label_or_null(c_RegimenFiscal(),
                             emisor ? emisor->attr("RegimenFiscalE") : nullptr));
    record.set("Lugar de expedición", Cell::text_or_null(root.attr("LugarExpRetenc")));
    record.set("Nacionalidad", attr_of(receptor, names.nacionalidad));
    record.set("RFC o ID fiscal de receptor", receiver_value(names.rfc_receptor, names.tax_id));
    record.set("CURP de receptor", attr_of(nacional, names.curp));
    record.set("Nombre de receptor", receiver_value("NomDenRazSocR", "NomDenRazSocR"));
    record.set("Domicilio fiscal de receptor", attr_of(nacional, "DomicilioFiscalR"));
    record.set("UUID relacionado", attr_of(relacionados, "UUID"));
    record.set("Tipo de relación",
               label_or_code(c_TipoRelacion(),
                             relacionados ? relacionados->attr("TipoRelacion") : nullptr));
    record.set("Descripción de retención", Cell::text_or_null(root.attr("DescRetenc")));
    record.set("Mes inicial", attr_of(periodo, "MesIni"));
    record.set("Mes final", attr_of(periodo, "MesFin"));
    record.set("Ejercicio", attr_of(periodo, names.ejercicio));
    record.set("Total de la operacion", attr_of(totales, names.total));
    record.set("Total gravado", attr_of(totales, names.total_gravado));
    record.set("Total exento", attr_of(totales, names.total_exento));
    record.set("Total retenido", attr_of(totales, names.total_retenido));
    record.set("Utilidad bimestral", attr_of(totales, "UtilidadBimestral"));
    record.set("ISR bimestral", attr_of(totales, "ISRCorrespondiente"));

    for (const ElementMap* tax : totales->occurrences("ImpRetenidos")) {
        std::string name = c_impuesto(tax->attr(names.impuesto_retenido));
        record.set(name + " base de retención", Cell::text_or_null(tax->attr("BaseRet")));
        record.set(name + " monto retenido", Cell::text_or_null(tax->attr(names.monto_retenido)));
        record.set(name + " tipo de pago",
                   label_or_null(c_pago(), tax->attr("TipoPagoRet")));
    }

    if (version.is_text() && version.text() == "1.0") return record;
    const ElementMap* complemento = root.child("Complemento");
    if (!complemento) return record;
    for (const auto& [name, child] : complemento->children) {
        if (name == "TimbreFiscalDigital") continue;
        if (child.repeated) {
            CellList occurrences;
            for (const ElementMap& item : child.items)
                occurrences.push_back(Cell(get_leaf_values(item)));
            copy_leaves(record, CellList{Cell(std::move(occurrences))}, false);
        } else {
            copy_leaves(record, get_leaf_values(child.items.front()), false);
        }
    }
    return record;
}

}  // namespace dovrel
