// cfdi/report_columns.h
//
// The column tables of the report build: which columns of each section are
// expanded into rows, converted to numbers or dates, and negated. They are
// catalog tables of the program: fixed names in a fixed order.
#pragma once

#include <string>
#include <vector>

namespace dovrel {

//! General table: amounts converted to numbers.
extern const std::vector<std::string> global_numeric;
//! General table: amounts shown negative on every row (withheld taxes, discount).
extern const std::vector<std::string> global_negative;
//! Line-item table: the per-item list columns, one row per line item.
extern const std::vector<std::string> concept_explode;
extern const std::vector<std::string> concept_numeric;
extern const std::vector<std::string> concept_negative;
//! Payment table: first expansion, one row per payment.
extern const std::vector<std::string> payment_explode_1;
//! Payment table: second expansion, one row per related document.
extern const std::vector<std::string> payment_explode_2;
extern const std::vector<std::string> payment_numeric;
extern const std::vector<std::string> payment_negative;
extern const std::vector<std::string> payment_date;
//! Payroll table: the per-complement list columns, one row per Nómina complement.
extern const std::vector<std::string> payroll_explode;
extern const std::vector<std::string> payroll_numeric;
extern const std::vector<std::string> payroll_date;
extern const std::vector<std::string> pantry_numeric;
extern const std::vector<std::string> pantry_date;
extern const std::vector<std::string> gas_numeric;
extern const std::vector<std::string> gas_statement_numeric;
extern const std::vector<std::string> gas_date;

}  // namespace dovrel
