// cfdi/pdf_section.cpp
#include "cfdi/pdf_section.h"

#include <libxml/tree.h>

#include <cstring>
#include <stdexcept>

#include "cfdi/cadena.h"
#include "cfdi/catalogo.h"
#include "cfdi/read_error.h"
#include "cfdi/sections.h"

namespace dovrel {

namespace {

constexpr const char* kTimbreNamespace = "http://www.sat.gob.mx/TimbreFiscalDigital";

// The stamp element itself, found the way the record finds its attributes
// (Complemento/TimbreFiscalDigital; a repeated one is a reading failure there).
const xmlNode* find_child(const xmlNode* parent, const char* local_name) {
    for (const xmlNode* n = parent ? parent->children : nullptr; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(n->name), local_name) == 0)
            return n;
    return nullptr;
}

const xmlNode* find_timbre(const xmlNode* root) {
    const xmlNode* complemento = find_child(root, "Complemento");
    for (const xmlNode* n = complemento ? complemento->children : nullptr; n; n = n->next)
        if (n->type == XML_ELEMENT_NODE &&
            std::strcmp(reinterpret_cast<const char*>(n->name), "TimbreFiscalDigital") == 0 &&
            n->ns && std::strcmp(reinterpret_cast<const char*>(n->ns->href), kTimbreNamespace) == 0)
            return n;
    return nullptr;
}

Cell related_pairs(const ElementMap& tree) {
    CellList pairs;
    for (const ElementMap& group : tree.each("CfdiRelacionados")) {
        const Cell type = label_or_code_or_empty(c_TipoRelacion(), group.attr("TipoRelacion"));
        for (const ElementMap& related : group.each("CfdiRelacionado"))
            pairs.push_back(Cell(CellList{type, Cell::text_or_null(related.attr("UUID"))}));
    }
    return Cell(std::move(pairs));
}

// Each local tax of the implocal complement as [name, rate, amount]; the
// federal totals leave them out, so the printed totals would not add up.
Cell local_taxes(const ElementMap& tree, const char* element, const char* name, const char* rate) {
    CellList taxes;
    for (const ElementMap& complemento : tree.each("Complemento"))
        for (const ElementMap& locales : complemento.each("ImpuestosLocales"))
            for (const ElementMap& tax : locales.each(element))
                taxes.push_back(Cell(CellList{Cell::text_or_null(tax.attr(name)), Cell::text_or_null(tax.attr(rate)),
                                              Cell::text_or_null(tax.attr("Importe"))}));
    return Cell(std::move(taxes));
}

// TipoCambioDR of Pagos 1.0, shaped as the "pago" section's document
// columns: one list per payment, one place per related document (a payment
// without documents still takes one place).
Cell document_exchange_rates(const ElementMap& tree) {
    CellList payments;
    for (const ElementMap& complemento : tree.each("Complemento"))
        for (const ElementMap& pagos : complemento.each("Pagos"))
            for (const ElementMap& pago : pagos.each("Pago")) {
                CellList rates;
                for (const ElementMap& doc : pago.each("DoctoRelacionado"))
                    rates.push_back(Cell::text_or_null(doc.attr("TipoCambioDR")));
                if (rates.empty()) rates.emplace_back();
                payments.push_back(Cell(std::move(rates)));
            }
    return Cell(std::move(payments));
}

// What a CFDI 3.2 gives that the general record reads under 3.3 names only:
// each line item's `unidad` and the issuer's RegimenFiscal elements.
Cell units_32(const ElementMap& tree) {
    CellList units;
    if (const ElementMap* conceptos = tree.child("Conceptos"))
        for (const ElementMap& concepto : conceptos->each("Concepto"))
            units.push_back(Cell::text_or_null(concepto.attr("unidad")));
    return Cell(std::move(units));
}

Cell regimes_32(const ElementMap& tree) {
    std::string joined;
    if (const ElementMap* emisor = tree.child("Emisor"))
        for (const ElementMap& regimen : emisor->each("RegimenFiscal"))
            if (const std::string* r = regimen.attr("Regimen"); r && !r->empty())
                joined += (joined.empty() ? "" : ", ") + *r;
    return joined.empty() ? Cell() : Cell(std::move(joined));
}

}  // namespace

Record build_pdf_section(const ElementMap& tree, const _xmlNode* root, const Cell& version,
                         const CadenaSet& transforms) {
    const InvoiceNames& names = c_invoice(version);
    const char* timbre = "Complemento/TimbreFiscalDigital";
    Record r;
    r.reserve(14);
    r.append("Condiciones de pago", Cell::text_or_null(tree.attr(names.condicionespago)));
    r.append("Certificado", Cell::text_or_null(tree.attr(names.certificado)));
    r.append("Certificado SAT", Cell::text_or_null(tree.path_attr(timbre, names.certificadosat)));
    r.append("Sello", Cell::text_or_null(tree.attr(names.sello)));
    r.append("Sello SAT", Cell::text_or_null(tree.path_attr(timbre, names.sellosat)));
    r.append("RFC certificación", Cell::text_or_null(tree.path_attr(timbre, "RfcProvCertif")));
    r.append("Fecha certificación", Cell::text_or_null(tree.path_attr(timbre, "FechaTimbrado")));

    std::string cadena_timbre;
    try {
        // The CFDI's own cadena: its stylesheet must accept the document even
        // though the printed text is the stamp's.
        (void)transforms.cfdi(version.is_text() ? std::string(version.text()) : std::string(), root->doc);
        if (const xmlNode* tfd = find_timbre(root)) cadena_timbre = transforms.timbre(tfd);
    } catch (const std::runtime_error& e) {
        DOVREL_READ_ERROR(e.what());
    }
    r.append("Cadena original", cadena_timbre.empty() ? Cell() : Cell(std::move(cadena_timbre)));
    r.append("CFDI relacionados", related_pairs(tree));
    r.append("Traslados locales", local_taxes(tree, "TrasladosLocales", "ImpLocTrasladado", "TasadeTraslado"));
    r.append("Retenciones locales", local_taxes(tree, "RetencionesLocales", "ImpLocRetenido", "TasadeRetencion"));
    r.append("Tipo de cambio de documento", document_exchange_rates(tree));
    const bool v32 = version.is_text() && version.text() == "3.2";
    r.append("Unidad", v32 ? units_32(tree) : Cell());
    r.append("Régimen fiscal de emisor", v32 ? regimes_32(tree) : Cell());
    return r;
}

}  // namespace dovrel
