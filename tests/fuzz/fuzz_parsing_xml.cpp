// tests/fuzz/fuzz_parsing_xml.cpp
//
// The XML reader on arbitrary file contents: every input must become
// sections, the error record or nothing, without an exception, a crash, a
// leak, undefined behaviour or unbounded memory (libFuzzer's -rss_limit_mb). The bytes are written to a real file so
// that the file-reading checks run too.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cfdi/parsing_xml.h"

namespace {

std::string g_path;

void remove_file() { std::remove(g_path.c_str()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* dir = std::getenv("TMPDIR");
    g_path = std::string(dir && *dir ? dir : "/tmp") + "/dovrel_fuzz_" + std::to_string(getpid()) + ".xml";
    std::atexit(remove_file);
    dovrel::init_xml_reader();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The last byte chooses the payroll option, so both headings are reached.
    const bool catalogo_nomina = size > 0 && (data[size - 1] & 1);
    std::FILE* f = std::fopen(g_path.c_str(), "wb");
    if (!f) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    // Never throws by contract; an escaping exception ends the run as a finding.
    dovrel::parsing_xml(g_path, false, catalogo_nomina, false);
    return 0;
}
