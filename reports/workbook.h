// reports/workbook.h
//
// The workbook every caller includes: the writer (reports/workbook_writer.h),
// the column conversion (reports/column_conversion.h), and what is built on
// them here: style_sheet (one table as one styled sheet) and the standard
// "CFDI a Excel" workbook.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "reports/column_conversion.h"
#include "reports/report_table.h"
#include "reports/workbook_writer.h"

namespace dovrel {

//! The sheet name of a key: first character upper case, the rest lower case.
std::string sheet_name_for_key(const std::string& key);

//! The sheets one table went to: its own, and those it continued on.
struct TableSheets {
    std::string sheet;                   //!< empty when the table was empty
    std::vector<std::string> continued;  //!< "Concepto (2)", ... in order; empty when it fit
};

//! Writes a table as a styled sheet named by the capitalised key; an empty
//! table only logs "Reporte {key} sin datos.". A table with more rows than a
//! sheet holds (WorkbookWriter::max_sheet_rows, less the empty first row and
//! the headings) continues on sheets named after the first with a number,
//! "Concepto (2)", "Concepto (3)", right after it and alike in headings,
//! widths, frozen panes and filter. The rows of one CFDI (one stored row,
//! or neighbouring rows with the same "UUID") stay on one sheet unless they
//! alone fill more than one. A table wider than a sheet throws
//! std::runtime_error without adding a sheet.
TableSheets style_sheet(const std::string& key, const ReportTable& table, WorkbookWriter& writer);
//! Same for a folded table, expanded row by row as it is written.
TableSheets style_sheet(const std::string& key, const FoldedTable& table, WorkbookWriter& writer);

//! "La tabla Concepto continúa en 2 hojas más (Concepto (2), Concepto (3))."
std::string continuation_sentence(const TableSheets& sheets);

//! The standard "CFDI a Excel" workbook: exchange sheet, then the ten tables.
//! continued, when given, receives the tables that went past one sheet.
void write_standard_workbook(const std::string& save_file, const ReportTables& tables,
                             const ReportTable& exchange_df, std::vector<TableSheets>* continued = nullptr);

//! The same workbook written as its tables come: next_table(i) hands over the
//! table at index i of report_sheets (waiting for it if need be), and each is
//! released as soon as its sheet is written. When abandon, asked after the
//! last sheet or once the file is built, says so, no file is written (the
//! target untouched) and false is returned.
bool write_standard_workbook(const std::string& save_file, const ReportTable& exchange_df,
                             const std::function<FoldedTable(std::size_t)>& next_table,
                             const std::function<bool()>& abandon = {},
                             std::vector<TableSheets>* continued = nullptr);

}  // namespace dovrel
