// refdata/efo.h
//
// SAT's list of taxpayers under article 69-B of the CFF (issuers of simulated
// operations), published as one CSV file.
#pragma once

#include <string>
#include <string_view>

#include "refdata/banxico.h"
#include "reports/report_table.h"

namespace dovrel {

//! Downloads the list at efo_website (time limit efo_timeout_s) and reads it.
//! Every failure, an error status included, is RefdataFailure::other.
RefdataDownload listado_69b();

//! Reads the list's bytes: single-byte Western text (Windows-1252, which is
//! Latin-1 for every letter SAT writes), two lines of legend, the header, then
//! one row per record. Fields follow RFC 4180 quoting; a comma closing a line
//! adds no column. Each column takes the type all its non-empty cells share
//! (whole numbers, doubles when the column has empty cells, doubles, text);
//! dates stay text. Throws std::runtime_error when the third line is no
//! header of the list (no "RFC" column, empty or repeated names), when a
//! quoted field never closes, when a record has more values than the header,
//! or when there is no record at all.
ReportTable listado_69b_from_csv(std::string_view bytes);

}  // namespace dovrel
