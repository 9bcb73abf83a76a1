// reports/tax_workbook.h
//
// The "Calcular impuestos con CFDI" workbook of one RFC.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "reports/report_table.h"
#include "reports/workbook.h"

namespace dovrel {

class CsvTables;

//! General-table amounts carried into pesos, then the rate column.
extern const std::vector<std::string> fill_na_gobal;
//! Payment-table amounts carried into pesos, then the rate column.
extern const std::vector<std::string> fill_na_payment;

//! Writes the tax workbook at save_file from the general, payment, payroll
//! and error tables. Returns false, writing nothing, when every summary is
//! empty (nothing to report). Throws std::runtime_error when the workbook
//! cannot be written. A row whose date gives no "Año Mes" or whose amount
//! is not a number leaves the computation and becomes a row of the "Error"
//! sheet naming its file, column and value.
//! cfdi_status: the tables were read with SAT's status query, so the sums
//! are kept apart by the CFDI's "Estado".
//! abandon: asked once the file is built; when it says so the target is
//! left as it was (true is still returned: there was something to write).
//! continued, when given, receives the sheets that went past one sheet.
//! csv: also writes each table of the workbook there (every one, the empty
//! ones included, so that it knows them all); the caller commits. With csv,
//! an empty save_file writes the CSV files alone.
bool write_tax_workbook(const std::string& save_file, const std::string& rfc, bool cfdi_status,
                        const ReportTable& global, const ReportTable& pago,
                        const ReportTable& nomina, const ReportTable& error,
                        const std::function<bool()>& abandon = {},
                        std::vector<TableSheets>* continued = nullptr, CsvTables* csv = nullptr);

//! Same, with the status option taken from the general table: it carries the
//! column "Estado" exactly when the files were read with the status query.
bool write_tax_workbook(const std::string& save_file, const std::string& rfc,
                        const ReportTable& global, const ReportTable& pago,
                        const ReportTable& nomina, const ReportTable& error);

//! A payment column's name under the general table's wording: the whole words
//! "traslado" and "retencion" become "trasladado" and "retenido".
std::string tax_payment_column_name(const std::string& name);

}  // namespace dovrel
