// pdf/xml_to_pdf.h
//
// One CFDI read in PDF mode becomes one printable PDF beside its XML file.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cfdi/cell.h"
#include "pdf/layout.h"

namespace dovrel {

//! Writes "<file>.pdf" for the record, replacing any file of that name.
//! Writes nothing and returns when "global" has no voucher type. Throws on
//! any failure (a total that is not a number, a file that cannot be written).
void create_pdf(const ParsedInvoice& invoice, const std::string& file);

//! The layout of the record, without writing it: the blocks in order and the
//! document information. Empty blocks when there is no voucher type.
struct PdfContent {
    std::vector<pdf::Flowable> blocks;
    pdf::DocumentInfo info;
};
PdfContent pdf_content(const ParsedInvoice& invoice, const std::string& file);

//! Amount with two decimals and thousands commas (1234.5 -> "1,234.50");
//! "a, b" texts are formatted piece by piece. Null or "" gives "". A value
//! that is not a number is logged and returned unchanged.
std::string format_currency(const Cell& value);

//! The number a cell holds (a number, or text that reads as one); nothing
//! for null, empty text and text that is no number.
std::optional<double> amount_of(const Cell& value);

//! Lines "label + value" of the present entries of the record, after the
//! heading lines, joined by line breaks.
using KeyLabels = std::vector<std::pair<std::string, std::string>>;
pdf::RichText string_concatenation(const KeyLabels& keys_and_labels, const Record& record,
                                   const std::vector<std::string>& heading = {});

//! Pads the shorter list with empty texts to the longer one's length.
void align_lists(std::vector<std::string>& first, std::vector<std::string>& second);

//! Present: not null, not empty text, not the number zero.
bool is_present(const Cell& value);

}  // namespace dovrel
