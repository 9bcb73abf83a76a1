// cfdi/pdf_section.h
//
// PDF mode of the reader: the "pdf" section (certificates, seals, stamp
// data and cadena original). The renderer is not called from here: the PDF
// pipeline (reports/pdf_pipeline) installs the stage that builds this section
// and hands the document over, so that the reader stays free of pdf/.
#pragma once

#include "cfdi/cell.h"
#include "cfdi/element_map.h"

struct _xmlNode;

namespace dovrel {

class CadenaSet;

//! The "pdf" section of a CFDI. "Cadena original" holds the stamp's cadena
//! original (what a printed CFDI shows under that label; null when the
//! CFDI is not stamped); the CFDI's own cadena is produced as well, so a
//! document its stylesheet cannot transform fails here. A last column,
//! "CFDI relacionados", pairs each related UUID with its own group's
//! relation type (a list of [type, uuid] lists). Then what the printed form
//! needs beyond the reports: "Traslados locales" and "Retenciones locales"
//! (lists of [name, rate, amount] of the implocal complement), "Tipo de
//! cambio de documento" (Pagos 1.0 TipoCambioDR, shaped like the "pago"
//! document columns), and for CFDI 3.2 "Unidad" (per line item) and
//! "Régimen fiscal de emisor" (the issuer's RegimenFiscal elements).
Record build_pdf_section(const ElementMap& tree, const _xmlNode* root, const Cell& version,
                         const CadenaSet& transforms);

}  // namespace dovrel
