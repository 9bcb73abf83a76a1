// cfdi/parsing_xml.h
//
// The per-file entry of the reader: one XML file becomes a ParsedInvoice.
#pragma once

#include <string>
#include <vector>

#include "cfdi/cell.h"
#include "cfdi/element_map.h"

struct _xmlNode;

namespace dovrel {

//! Initialises the XML library once. Called automatically when the program
//! loads; calling it again (before starting reading threads) is harmless.
void init_xml_reader();

//! Reads one file. Never throws: any failure becomes the "error" record
//! (Documento, Extensión, Directorio, Error) with a trace on stderr.
//! status: query SAT for the CFDI's status; catalogo_nomina: payroll
//! headings by SAT grouping key; pdf: PDF mode. Only a regular file is
//! read, and anything else is looked at by name only, never opened; with
//! listed_regular (a folder's listing gave the name as a regular file) that
//! look is skipped unless the name is a link.
ParsedInvoice parsing_xml(const std::string& file, bool status, bool catalogo_nomina, bool pdf,
                          bool listed_regular = false);

//! PDF mode for a run that must tell failures apart: parsing_xml(file,
//! false, false, true), and kind_without_pdf set when the file is a document
//! of a kind that has no PDF (a withholding certificate); its error record
//! says why.
ParsedInvoice parsing_xml_pdf(const std::string& file, bool& kind_without_pdf);

//! Same as parsing_xml over XML already in memory (tests, benchmarks).
ParsedInvoice parsing_xml_buffer(const std::string& file, const std::string& xml, bool status,
                                 bool catalogo_nomina, bool pdf);

//! The ElementMap of an element and all its descendants: attributes in
//! document order ("{uri}name" for a namespaced one), child elements by local
//! name; comments, processing instructions and text are skipped.
ElementMap iter_xml(const _xmlNode* element);

//! The ElementMap of a whole document, read as the records are read: the
//! same map iter_xml gives from the document's tree, made without one.
//! Throws ReadError when the document is not well formed or is refused.
ElementMap read_element_map(const std::string& xml);

//! The dispatcher: which sections a document gets, in their order. `tree` is
//! the root's ElementMap and `root` the parsed root element (for the PDF
//! stage). Raises ReadError; parsing_xml turns that into the error record.
ParsedInvoice parsing_tree(const ElementMap& tree, const _xmlNode* root, bool status,
                           bool catalogo_nomina, const std::string& file, bool pdf);

//! PDF mode's last step: adds the "pdf" section, renders the document and
//! returns what the renderer returns. `invoice` holds the sections built so
//! far; `version` is the detected version ("3.2", "3.3" or "4.0").
using PdfStage = ParsedInvoice (*)(ParsedInvoice invoice, const ElementMap& tree,
                                   const _xmlNode* root, const Cell& version,
                                   const std::string& file);
//! Installs the PDF stage. Set it once before any reading thread starts;
//! without one, PDF mode returns the sections it built. The reader never
//! includes the renderer: reports/pdf_pipeline installs the real stage.
void set_pdf_stage(PdfStage stage);

//! Union of keys; each value is the list of the input maps' values (null
//! where a map lacks the key), in input order.
Record flatten_maps(const std::vector<Record>& records);

//! Every entry value of an ElementMap that is not a child map, depth first:
//! the attributes first, then child by child; a repeated child is one value.
CellList get_leaf_values(const ElementMap& map);

//! Pads the list cells of the named columns to the longest with nulls.
void equalize_row(Record& row, const std::vector<std::string>& columns);

}  // namespace dovrel
