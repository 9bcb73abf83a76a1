// reports/workbook.h
//
// The workbook every caller includes: the writer (reports/workbook_writer.h),
// the column conversion (reports/column_conversion.h), and what is built on
// them here: style_sheet (one table as one styled sheet) and the standard
// "CFDI a Excel" workbook.
#pragma once

#include <functional>
#include <string>

#include "reports/column_conversion.h"
#include "reports/report_table.h"
#include "reports/workbook_writer.h"

namespace dovrel {

//! The sheet name of a key: first character upper case, the rest lower case.
std::string sheet_name_for_key(const std::string& key);

//! Writes a table as a styled sheet named by the capitalised key; an empty
//! table only logs "Reporte {key} sin datos.". A table larger than a sheet
//! throws std::runtime_error without adding the sheet.
void style_sheet(const std::string& key, const ReportTable& table, WorkbookWriter& writer);
//! Same for a folded table, expanded row by row as it is written.
void style_sheet(const std::string& key, const FoldedTable& table, WorkbookWriter& writer);

//! The standard "CFDI a Excel" workbook: exchange sheet, then the ten tables.
void write_standard_workbook(const std::string& save_file, const ReportTables& tables,
                             const ReportTable& exchange_df);

//! The same workbook written as its tables come: next_table(i) hands over the
//! table at index i of report_sheets (waiting for it if need be), and each is
//! released as soon as its sheet is written. When abandon, asked after the
//! last sheet or once the file is built, says so, no file is written (the
//! target untouched) and false is returned.
bool write_standard_workbook(const std::string& save_file, const ReportTable& exchange_df,
                             const std::function<FoldedTable(std::size_t)>& next_table,
                             const std::function<bool()>& abandon = {});

}  // namespace dovrel
