// cfdi/sections.h
//
// The section builders that the dispatcher (parsing_tree) calls, and the
// helpers they share. Each builder reads one document's ElementMap and
// returns its record; a builder raises ReadError (DOVREL_READ_ERROR) for a
// document that cannot be read, which becomes that file's error record.
#pragma once

#include <string>
#include <vector>

#include "cfdi/cell.h"
#include "cfdi/element_map.h"

namespace dovrel {

//! Attribute names of one CFDI version (c_invoice): the "3.2" table or the
//! general one. Entries name attributes, except isr/iva/ieps, which are the
//! tax codes as written ("ISR"/"IVA"/"IEPS" or "001"/"002"/"003").
struct InvoiceNames {
    std::string rfc, total, tipo, fecha, serie, folio, nombre, metodo, forma, descripcion,
        noidentificacion, cantidad, valor, importe, subtotal, impuesto, isr, iva, ieps,
        descuento, sello, certificado, certificadosat, sellosat, condicionespago;
};

//! c_invoice(version): the "3.2" table when the version is exactly "3.2",
//! the general table otherwise (also for a null version).
const InvoiceNames& c_invoice(const Cell& version);

//! The general values, read once per CFDI and repeated at the head of
//! several sections. Each is text as read, or null when absent.
struct GeneralValues {
    std::string file;  //!< the path passed to the reader
    Cell version;      //!< the detected version
    Cell issuer_rfc, issuer_name, receiver_rfc, receiver_name, total, uuid, type, date, series,
        folio, currency;
};

//! Reads the general values of a CFDI root. Raises when Emisor or Receptor is missing.
GeneralValues read_general_values(const ElementMap& root, const InvoiceNames& names,
                                  const std::string& file, const Cell& version);

//! The tax elements of one item: with a type, item/container/group/element
//! where the container is "ImpuestosDR" for type "P" and "Impuestos"
//! otherwise; without a type (empty text), item/group/element. A single
//! element gives a list of one; any absent step gives a list of one empty map.
std::vector<ElementMap> get_attribute_taxes(const ElementMap& item, const std::string& group,
                                            const std::string& element,
                                            const std::string& type);

//! Keeps the elements with attributes whose tax attribute ("Impuesto", or
//! "impuesto" when lower) equals code; joins their `attribute` values (empty
//! text when absent) with ", ". No match gives empty text.
std::string join_tax_values(const std::vector<ElementMap>& elements, const std::string& attribute,
                            const std::string& code, bool lower);

//! Parses an amount attribute as a number; a text that is not a decimal
//! number raises ReadError (the file becomes an error record).
double to_amount(const std::string& text);

// Section builders. `root` is the document's root ElementMap.

//! "global" and "concepto" are built by the reading core itself.

//! "pago": voucher type "P".
Record build_pago(const ElementMap& root, const InvoiceNames& names, const GeneralValues& general);
//! "nomina": voucher type "N"; catalogo_nomina chooses the heading style.
Record build_nomina(const ElementMap& root, const InvoiceNames& names,
                    const GeneralValues& general, bool catalogo_nomina);
//! "despensa": Complemento/ValesDeDespensa.
Record build_despensa(const ElementMap& root, const InvoiceNames& names,
                      const GeneralValues& general);
//! "combustible": Complemento/EstadoDeCuentaCombustible.
Record build_combustible(const ElementMap& root, const InvoiceNames& names,
                         const GeneralValues& general);
//! "estado combustible": Complemento/ConsumoDeCombustibles.
Record build_estado_combustible(const ElementMap& root, const InvoiceNames& names,
                                const GeneralValues& general);
//! "donataria": Complemento/Donatarias.
Record build_donataria(const ElementMap& root, const InvoiceNames& names,
                       const GeneralValues& general);
//! "retencion": a withholding certificate (root Retenciones).
Record build_retencion(const ElementMap& root, const std::string& file, const Cell& version);

//! Appends the four SAT status columns to "global" (status option on).
//! Raises before any query when issuer RFC, receiver RFC, total or UUID is absent.
void append_status_columns(Record& global, const GeneralValues& general);

}  // namespace dovrel
