// tests/fuzz/fuzz_status_answer.cpp
//
// The answer of SAT's CFDI status service through parse_consulta_answer:
// the four fields or nothing, never an exception (one escaping ends the run
// as a finding), a crash or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cfdi/status_query.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)dovrel::parse_consulta_answer(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
