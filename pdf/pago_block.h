// pdf/pago_block.h
//
// The payment blocks of the printed CFDI: the payment totals, then for each
// payment its data and its related documents.
#pragma once

#include <vector>

#include "cfdi/cell.h"
#include "pdf/layout.h"

namespace dovrel {

//! Appends the blocks of the "pago" section to the document; `pdf_data` (the
//! "pdf" section, may be null) gives Pagos 1.0's TipoCambioDR.
void append_payment_blocks(const Record& pago, const Record* pdf_data, std::vector<pdf::Flowable>& out);

}  // namespace dovrel
