// reports/tax_workbook.h
//
// The "Calcular impuestos con CFDI" workbook of one RFC.
#pragma once

#include <string>

#include "reports/report_table.h"

namespace dovrel {

//! Writes the tax workbook at save_file from the general, payment, payroll
//! and error tables. Returns false, writing nothing, when every summary is
//! empty (nothing to report). Throws std::runtime_error on a failure (a date
//! that gives no "Año Mes", a workbook that cannot be written).
bool write_tax_workbook(const std::string& save_file, const std::string& rfc,
                        const ReportTable& global, const ReportTable& pago,
                        const ReportTable& nomina, const ReportTable& error);

}  // namespace dovrel
