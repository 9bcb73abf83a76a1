// tests/fuzz/fuzz_paquete_stream.cpp
//
// The streamed package answer, fed in pieces to the reader that
// download_paquete uses, which writes the ZIP into a scratch folder. The
// first byte picks the HTTP status (200 mostly), the piece size (1 to 64
// bytes, or all at once) and whether the connection breaks before the end;
// the rest is the answer. Properties: the only refusal is DescargaError;
// afterwards the folder holds the finished package when the read succeeded
// and nothing at all otherwise (no partial file stays behind).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "download/sat_soap.h"
#include "fuzz_support.h"

namespace {

std::filesystem::path g_dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_dir = dovrel::fuzz::make_scratch("fuzz_paquete_stream") / "paquetes";
    std::filesystem::create_directories(g_dir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dovrel;
    if (size == 0) return 0;
    const std::uint8_t control = data[0];
    const long status = (control & 7) == 7 ? 500 : 200;
    const std::size_t piece = (control >> 3) == 0 ? size : static_cast<std::size_t>((control >> 3) & 31) * 2 + 1;
    const bool breaks = (control & 0x80) && (control & 7) == 6;
    const char* body = reinterpret_cast<const char*>(data) + 1;
    const std::size_t body_size = size - 1;
    const std::filesystem::path destino = g_dir / "paquete.zip";

    bool ok = true;
    try {
        soap::read_paquete(
            [&](const HttpsClient::BodySink& sink) {
                for (std::size_t at = 0; at < body_size; at += piece) {
                    if (breaks && at + piece >= body_size) throw HttpError("conexión cortada");
                    if (!sink(body + at, std::min(piece, body_size - at))) break;
                }
                HttpResponse r;
                r.status = status;
                r.reason = status == 200 ? "OK" : "Internal Server Error";
                return r;
            },
            destino);
    } catch (const DescargaError&) {
        ok = false;
    }
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(g_dir)) {
        (void)entry;
        ++files;
    }
    if (ok) {
        fuzz::check(files == 1 && std::filesystem::is_regular_file(destino), "a package read but not written");
        fuzz::check(std::filesystem::file_size(destino) > 0, "an empty package accepted");
    } else {
        fuzz::check(files == 0, "a refused package left a file behind");
    }
    std::error_code ec;
    std::filesystem::remove(destino, ec);
    return 0;
}
