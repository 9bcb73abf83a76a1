// pdf/nomina_block.h
//
// The payroll blocks of the printed CFDI: one full set per Nómina
// complement, with the receptor's and the general data, the amount rows and
// the totals.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "cfdi/cell.h"
#include "pdf/layout.h"

namespace dovrel {

//! Appends the blocks of the "nomina" section. Each complement's blocks end
//! with its own net (perceptions plus other payments minus deductions);
//! `total`, the CFDI's total, stands in when a complement gives none of them.
void append_payroll_blocks(const Record& nomina, double total, std::vector<pdf::Flowable>& out);

//! The labels and formatted amounts of one payroll group for Nómina `index`.
std::pair<std::vector<std::string>, std::vector<std::string>> process_dict_data(
    const Record& group, const std::string& label, std::size_t index, bool is_deduction = false);

}  // namespace dovrel
