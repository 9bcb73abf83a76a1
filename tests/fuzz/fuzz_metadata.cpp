// tests/fuzz/fuzz_metadata.cpp
//
// A metadata package (any bytes: a ZIP when they start like one, a text
// otherwise) through read_metadata, as a synchronisation reads what SAT
// delivered. Properties: the only refusal is std::runtime_error; every
// record has an upper-case UUID and no line break left in any field.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "download/metadata.h"
#include "fuzz_support.h"

namespace {

std::filesystem::path g_file;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_file = dovrel::fuzz::make_scratch("fuzz_metadata") / "paquete_01.txt";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dovrel;
    fuzz::write_file(g_file, data, size);
    try {
        for (const RegistroMetadata& r : read_metadata(g_file)) {
            fuzz::check(!r.uuid.empty(), "a record without UUID");
            for (char c : r.uuid) fuzz::check(!std::islower(static_cast<unsigned char>(c)), "a UUID in lower case");
            for (const std::string* f : {&r.uuid, &r.rfc_emisor, &r.nombre_emisor, &r.rfc_receptor,
                                         &r.nombre_receptor, &r.rfc_pac, &r.fecha_emision,
                                         &r.fecha_certificacion_sat, &r.monto, &r.efecto_comprobante, &r.estatus,
                                         &r.fecha_cancelacion})
                fuzz::check(f->find_first_of("\r\n~") == std::string::npos, "a line break or separator in a field");
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
