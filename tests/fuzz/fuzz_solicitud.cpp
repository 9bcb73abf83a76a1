// tests/fuzz/fuzz_solicitud.cpp
//
// A request file (any bytes) through read_id_solicitud, as the download
// reads one back from disk. The only refusal is SolicitudError.
#include <cstddef>
#include <cstdint>

#include "download/solicitud.h"
#include "fuzz_support.h"

namespace {

std::filesystem::path g_file;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_file = dovrel::fuzz::make_scratch("fuzz_solicitud") / "solicitud.json";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    dovrel::fuzz::write_file(g_file, data, size);
    try {
        (void)dovrel::read_id_solicitud(g_file);
    } catch (const dovrel::SolicitudError&) {
    }
    return 0;
}
