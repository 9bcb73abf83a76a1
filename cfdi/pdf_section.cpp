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

}  // namespace

Record build_pdf_section(const ElementMap& tree, const _xmlNode* root, const Cell& version,
                         const CadenaSet& transforms) {
    const InvoiceNames& names = c_invoice(version);
    const char* timbre = "Complemento/TimbreFiscalDigital";
    Record r;
    r.reserve(9);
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
        (void)transforms.cfdi(version.is_text() ? version.text() : std::string(), root->doc);
        if (const xmlNode* tfd = find_timbre(root)) cadena_timbre = transforms.timbre(tfd);
    } catch (const std::runtime_error& e) {
        DOVREL_READ_ERROR(e.what());
    }
    r.append("Cadena original", cadena_timbre.empty() ? Cell() : Cell(std::move(cadena_timbre)));
    r.append("CFDI relacionados", related_pairs(tree));
    return r;
}

}  // namespace dovrel
