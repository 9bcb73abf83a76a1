// pdf/pago_block.h
//
// The payment blocks of the printed CFDI: the payment totals, then for each
// payment its data and its related documents.
#pragma once

#include <vector>

#include "cfdi/cell.h"
#include "pdf/layout.h"

namespace dovrel {

//! Appends the blocks of the "pago" section to the document.
void append_payment_blocks(const Record& pago, std::vector<pdf::Flowable>& out);

}  // namespace dovrel
