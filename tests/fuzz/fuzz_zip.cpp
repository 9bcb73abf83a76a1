// tests/fuzz/fuzz_zip.cpp
//
// A downloaded package (any bytes as its ZIP) unpacked by
// extract_and_delete_zip into a scratch folder, with a limit of 1 MiB.
// Properties: the only refusal is std::runtime_error; after each input no
// file, folder or link exists anywhere in the harness's folder tree except
// inside the unpacking folder (no links even there), the package's ZIP
// while it was refused, and an untouched sentinel folder beside them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "download/validar.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kId = "4E2F6A1B-0C3D-4E5F-8A9B-0C1D2E3F4A5B_01";
fs::path g_root, g_destino, g_sub, g_sentinel;

bool under(const fs::path& p, const fs::path& folder) {
    const auto rel = p.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_root = dovrel::fuzz::make_scratch("fuzz_zip");
    // Deep enough that "../" parts, were they kept, would land in the tree.
    g_destino = g_root / "a" / "b" / "c" / "destino";
    g_sub = g_destino / "sub";
    g_sentinel = g_root / "a" / "b" / "c" / "centinela";
    fs::create_directories(g_destino);
    fs::create_directories(g_sentinel);
    std::ofstream(g_sentinel / "dato.txt") << "sin cambios";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dovrel;
    const fs::path zip = g_destino / (std::string(kId) + ".zip");
    fuzz::write_file(zip, data, size);
    fs::create_directories(g_sub);
    bool ok = true;
    try {
        extract_and_delete_zip(kId, g_destino, g_sub, 1 << 20);
    } catch (const std::runtime_error&) {
        ok = false;
    }
    std::size_t sentinel_files = 0;
    for (auto it = fs::recursive_directory_iterator(g_root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& p = it->path();
        fuzz::check(!it->is_symlink(), "a link was created");
        if (p == g_sub || under(p, g_sub)) continue;
        if (p == zip) {
            fuzz::check(!ok, "the ZIP stayed after a successful unpacking");
            continue;
        }
        if (p == g_sentinel / "dato.txt") {
            ++sentinel_files;
            fuzz::check(fs::file_size(p) == 11, "the sentinel file was changed");
            continue;
        }
        const bool folder_of_tree = it->is_directory() && (under(g_destino, p) || p == g_destino || p == g_sentinel);
        fuzz::check(folder_of_tree, "a member was written outside the unpacking folder");
    }
    fuzz::check(sentinel_files == 1, "the sentinel file was removed");
    if (ok) fuzz::check(fs::exists(g_sub / (std::string(".") + kId + ".descargado")), "no marker after unpacking");
    std::error_code ec;
    fs::remove_all(g_sub, ec);
    fs::remove(zip, ec);
    return 0;
}
