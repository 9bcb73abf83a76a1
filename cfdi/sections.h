// cfdi/sections.h
//
// The section builders that the dispatcher (parsing_tree) calls, and the
// helpers they share. Each builder reads one document's ElementMap and
// returns its record; a builder raises ReadError (DOVREL_READ_ERROR) for a
// document that cannot be read, which becomes that file's error record.
#pragma once

#include <span>
#include <string>
#include <string_view>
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

//! Appends the columns that open both "global" and "concepto": Documento,
//! Fecha, Tipo, Versión, UUID, Serie, Folio, RFC and name of the issuer.
void append_document_head(Record& r, const GeneralValues& g);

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

//! The same tax elements without copying them: the found elements, or an
//! empty span where get_attribute_taxes gives its one empty map.
std::span<const ElementMap> tax_element_span(const ElementMap& item, std::string_view group,
                                             std::string_view element, std::string_view type);

//! Keeps the elements with attributes whose tax attribute ("Impuesto", or
//! "impuesto" when lower) equals code; joins their `attribute` values (empty
//! text when absent) with ", ". No match gives empty text.
std::string join_tax_values(const std::vector<ElementMap>& elements, const std::string& attribute,
                            const std::string& code, bool lower);

//! Parses an amount attribute as a number; a text that is not a decimal
//! number raises ReadError (the file becomes an error record). Surrounding
//! blanks and a leading sign are accepted; "inf", "nan" and empty text are not.
double to_amount(const std::string& text);

//! join_tax_values over tax_element_span's elements.
std::string join_tax_span(std::span<const ElementMap> elements, std::string_view attribute,
                          std::string_view code, bool lower);

//! One row of list_impuesto: which tax (the InvoiceNames member holding its
//! code), the group and tax elements, the attribute, and the column heading
//! ("IVA base traslado").
struct TaxColumn {
    const std::string InvoiceNames::*tax;  //!< &InvoiceNames::iva, ::ieps or ::isr
    std::string tax_name;                  //!< "IVA", "IEPS" or "ISR"
    std::string group;                     //!< "Traslados" or "Retenciones"
    std::string element;                   //!< "Traslado" or "Retencion"
    std::string attribute;                 //!< "Base", "Importe", "TasaOCuota", "TipoFactor"
    std::string heading;                   //!< "IVA base traslado"
};

//! The 20 line-item tax columns, in column order (IVA transfers, IVA
//! withholdings, IEPS transfers, IEPS withholdings, ISR withholdings).
const std::vector<TaxColumn>& list_impuesto();

//! Document-level tax sums: over root/Impuestos/Traslados/Traslado ("traslado")
//! and root/Impuestos/Retenciones/Retencion ("retencion"), key "{kind} {code}"
//! to the sum of the amounts. An occurrence without amount creates no key but
//! adds 0 to an existing one. A non-numeric amount raises ReadError.
OrderedMap<double> get_tax_value(const ElementMap& root, const InvoiceNames& names);

//! "global", columns 1 to 31 (the line-item summary columns come later).
//! Raises when a value it needs cannot be read.
Record build_global(const ElementMap& root, const InvoiceNames& names,
                    const GeneralValues& general);

//! Appends "global" columns 32 to 44: the IVA rate summary from the
//! line-item section, product keys, descriptions, subtotal, tax sums,
//! local taxes, discount and total. Raises when a line item has no description.
void append_global_summary(Record& global, const Record& concepto, const ElementMap& root,
                           const InvoiceNames& names);

//! "concepto": one record whose line-item columns are lists, one element per
//! Conceptos/Concepto.
Record build_concepto(const ElementMap& root, const InvoiceNames& names,
                      const GeneralValues& general);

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
