// cfdi/pdf_section.h
//
// PDF mode of the reader: the "pdf" section (certificates, seals, stamp
// data and cadena original) and the hand-over to the PDF renderer.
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

//! Installs the reader's PDF stage (build "pdf", then create_pdf). Call once
//! before reading in PDF mode; calling again is harmless.
void install_pdf_stage();

}  // namespace dovrel
