// tests/fuzz/fuzz_colocacion.cpp
//
// A CFDI package (any bytes as its ZIP) placed by place_paquete into a
// scratch destination that already holds one CFDI under a name of its own.
// Properties: nothing escapes (errors come back counted); afterwards nothing
// exists in the harness's folder tree outside the destination but the ZIP
// and an untouched sentinel folder; inside it, besides the earlier file,
// exactly `nuevos` files, each named "<UUID>.xml" after the stamp it holds,
// and no temporary file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "download/indice_uuid.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;

fs::path g_root, g_destino, g_previo, g_sentinel, g_zip;
std::string g_previo_xml;

bool under(const fs::path& p, const fs::path& folder) {
    const auto rel = p.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_root = dovrel::fuzz::make_scratch("fuzz_colocacion");
    // Deep enough that "../" parts, were they followed, would land in the tree.
    g_destino = g_root / "a" / "b" / "c" / "destino";
    g_sentinel = g_root / "a" / "b" / "c" / "centinela";
    g_zip = g_root / "paquete.zip";
    g_previo = g_destino / "anterior" / "factura.xml";
    fs::create_directories(g_previo.parent_path());
    fs::create_directories(g_sentinel);
    std::ofstream(g_sentinel / "dato.txt") << "sin cambios";
    g_previo_xml =
        "<cfdi:Comprobante xmlns:cfdi=\"http://www.sat.gob.mx/cfd/4\" Version=\"4.0\" Fecha=\"2025-01-01T00:00:00\">"
        "<cfdi:Complemento><tfd:TimbreFiscalDigital xmlns:tfd=\"http://www.sat.gob.mx/TimbreFiscalDigital\" "
        "UUID=\"AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE\"/></cfdi:Complemento></cfdi:Comprobante>";
    std::ofstream(g_previo) << g_previo_xml;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dovrel;
    fuzz::write_file(g_zip, data, size);
    IndiceUuid indice = IndiceUuid::build(g_destino);
    fuzz::check(indice.size() == 1, "the earlier CFDI was not indexed");
    const ResultadoColocacion r = place_paquete(g_zip, g_destino, indice);
    fuzz::check(r.nuevos >= 0 && r.existentes >= 0 && r.errores >= 0, "a negative count");
    fuzz::check(indice.size() == 1 + static_cast<std::size_t>(r.nuevos), "the index does not hold the new ones");
    int placed = 0, sentinel_files = 0;
    std::vector<fs::path> created;
    for (auto it = fs::recursive_directory_iterator(g_root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& p = it->path();
        fuzz::check(!it->is_symlink(), "a link was created");
        if (p == g_zip) continue;
        if (p == g_sentinel / "dato.txt") {
            ++sentinel_files;
            fuzz::check(fs::file_size(p) == 11, "the sentinel file was changed");
            continue;
        }
        if (p == g_previo) {
            fuzz::check(read(p) == g_previo_xml, "the earlier CFDI was changed");
            continue;
        }
        if (it->is_directory()) {
            fuzz::check(p == g_sentinel || p == g_previo.parent_path() || p == g_destino || under(g_destino, p),
                        "a folder was created");
            continue;
        }
        fuzz::check(p.parent_path() == g_destino, "a file was written outside the destination");
        const std::string name = p.filename().string();
        fuzz::check(name.size() == 40 && name.substr(36) == ".xml", "a file not named after a UUID");
        fuzz::check(uuid_timbre(read(p)) == name.substr(0, 36), "a file named after another UUID");
        ++placed;
        created.push_back(p);
    }
    fuzz::check(sentinel_files == 1, "the sentinel file was removed");
    fuzz::check(placed == r.nuevos, "files placed and counted differ");
    for (const auto& p : created) fs::remove(p);
    return 0;
}
