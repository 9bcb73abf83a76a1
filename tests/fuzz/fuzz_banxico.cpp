// tests/fuzz/fuzz_banxico.cpp
//
// Banco de México's SIE answers to the series table. The first byte picks
// the reader: even, one series body through serie_from_json; odd, the
// other-currencies join, where the rest is split at "\n--\n" into group
// bodies joined one by one and then finished. Properties: every row has the
// heading's width, the join keeps its "Fecha" column first, and the only
// refusal is std::runtime_error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "refdata/banxico.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dovrel;
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 1) == 0) {
        try {
            ReportTable table = serie_from_json(std::string(rest));
            fuzz::check_rectangular(table);
        } catch (const std::runtime_error&) {
        }
        return 0;
    }
    ReportTable table;
    table.add_column("Fecha");
    std::size_t start = 0;
    try {
        for (int groups = 0; start <= rest.size() && groups < 16; ++groups) {
            const std::size_t end = std::min(rest.find("\n--\n", start), rest.size());
            join_otras_divisas(table, std::string(rest.substr(start, end - start)));
            fuzz::check_rectangular(table);
            start = end + 4;
        }
        finish_otras_divisas(table);
        fuzz::check_rectangular(table);
        fuzz::check(table.column_count() > 0 && table.column_names()[0] == "Fecha", "the join lost its date column");
    } catch (const std::runtime_error&) {
        fuzz::check_rectangular(table);
    }
    return 0;
}
