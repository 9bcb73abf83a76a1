// tests/fuzz/fuzz_listado_69b.cpp
//
// SAT's 69-B list (bytes as downloaded) through listado_69b_from_csv.
// Properties: a table read has an "RFC" column, at least one record and
// every row the heading's width; otherwise the list is refused with
// std::runtime_error.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "fuzz_support.h"
#include "refdata/efo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dovrel;
    try {
        ReportTable table = listado_69b_from_csv(std::string_view(reinterpret_cast<const char*>(data), size));
        fuzz::check(table.has_column("RFC"), "a list read without its RFC column");
        fuzz::check(table.row_count() > 0, "a list read without records");
        fuzz::check_rectangular(table);
    } catch (const std::runtime_error&) {
    }
    return 0;
}
