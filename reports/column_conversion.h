// reports/column_conversion.h
//
// custom_conversion: a column to numbers or dates, all or nothing. Numbers
// are read as base/decimal.h reads them; dates as "YYYY-MM-DD" or
// "YYYY-MM-DDTHH:MM:SS", one form for the whole column.
#pragma once

#include <string>
#include <vector>

#include "cfdi/cell.h"

namespace dovrel {

//! kind "numeric" or "date": the column converted, or unchanged.
std::vector<Cell> custom_conversion(const std::vector<Cell>& column, const std::string& kind);
//! The same conversion on the cells in place: all of them, and true, or none.
bool convert_cells(const std::vector<Cell*>& cells, const std::string& kind);

}  // namespace dovrel
