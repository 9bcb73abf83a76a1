// reports/tax_workbook.h
//
// The "Calcular impuestos con CFDI" workbook of one RFC.
#pragma once

#include <string>
#include <vector>

#include "reports/report_table.h"

namespace dovrel {

//! General-table amounts carried into pesos, then the rate column.
extern const std::vector<std::string> fill_na_gobal;
//! Payment-table amounts carried into pesos, then the rate column.
extern const std::vector<std::string> fill_na_payment;

//! Writes the tax workbook at save_file from the general, payment, payroll
//! and error tables. Returns false, writing nothing, when every summary is
//! empty (nothing to report). Throws std::runtime_error on a failure (a date
//! that gives no "Año Mes", a workbook that cannot be written).
//! cfdi_status: the tables were read with SAT's status query, so the sums
//! are kept apart by the CFDI's "Estado".
bool write_tax_workbook(const std::string& save_file, const std::string& rfc, bool cfdi_status,
                        const ReportTable& global, const ReportTable& pago,
                        const ReportTable& nomina, const ReportTable& error);

//! Same, with the status option taken from the general table: it carries the
//! column "Estado" exactly when the files were read with the status query.
bool write_tax_workbook(const std::string& save_file, const std::string& rfc,
                        const ReportTable& global, const ReportTable& pago,
                        const ReportTable& nomina, const ReportTable& error);

//! A payment column's name under the general table's wording: the whole words
//! "traslado" and "retencion" become "trasladado" and "retenido".
std::string tax_payment_column_name(const std::string& name);

}  // namespace dovrel
