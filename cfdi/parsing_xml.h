// cfdi/parsing_xml.h
//
// The per-file entry of the reader: one XML file becomes a ParsedInvoice.
#pragma once

#include <string>
#include <vector>

#include "cfdi/cell.h"
#include "cfdi/element_map.h"

namespace dovrel {

//! Reads one file. Never throws: any failure becomes the "error" record
//! (Documento, Extensión, Directorio, Error) with a trace on stderr.
//! status: query SAT for the CFDI's status; catalogo_nomina: payroll
//! headings by SAT grouping key; pdf: PDF mode.
ParsedInvoice parsing_xml(const std::string& file, bool status, bool catalogo_nomina, bool pdf);

//! Same as parsing_xml over XML already in memory (tests, benchmarks).
ParsedInvoice parsing_xml_buffer(const std::string& file, const std::string& xml, bool status,
                                 bool catalogo_nomina, bool pdf);

//! Union of keys; each value is the list of the input maps' values (null
//! where a map lacks the key), in input order.
Record flatten_maps(const std::vector<Record>& records);

//! Every entry value of an ElementMap that is not a child map, depth first:
//! the attributes first, then child by child; a repeated child is one value.
CellList get_leaf_values(const ElementMap& map);

//! Pads the list cells of the named columns to the longest with nulls.
void equalize_row(Record& row, const std::vector<std::string>& columns);

}  // namespace dovrel
