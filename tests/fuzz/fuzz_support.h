// tests/fuzz/fuzz_support.h
//
// What the harnesses share: a scratch folder of their own per process
// (removed at exit), writing an input to a file, and the check that fails a
// run with a message when a property does not hold.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "reports/report_table.h"

namespace dovrel::fuzz {

inline std::filesystem::path& scratch_root() {
    static std::filesystem::path root;
    return root;
}

inline void remove_scratch() {
    std::error_code ec;
    std::filesystem::remove_all(scratch_root(), ec);
}

//! Creates the process's scratch folder under $TMPDIR (or /tmp).
inline const std::filesystem::path& make_scratch(const char* name) {
    const char* dir = std::getenv("TMPDIR");
    scratch_root() = std::filesystem::path(dir && *dir ? dir : "/tmp") /
                     (std::string("dovrel_") + name + "_" + std::to_string(getpid()));
    remove_scratch();
    std::filesystem::create_directories(scratch_root());
    std::atexit(remove_scratch);
    return scratch_root();
}

inline void write_file(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) std::abort();
}

//! A property that must hold: otherwise the run ends as a finding.
inline void check(bool holds, const char* what) {
    if (holds) return;
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}

//! Every column of the table has one cell per row: every row has the
//! heading's width.
inline void check_rectangular(const ReportTable& table) {
    for (std::size_t c = 0; c < table.column_count(); ++c)
        check(table.column(c).size() == table.row_count(), "a row does not have the heading's width");
}

}  // namespace dovrel::fuzz
