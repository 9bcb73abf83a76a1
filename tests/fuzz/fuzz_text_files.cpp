// tests/fuzz/fuzz_text_files.cpp
//
// Delimited text files to rows, through text_files_to_excel as the `texto`
// command calls it. The last byte names the file: even, a data-stage
// "datos_501.asc" split at "|"; odd, SAT's "metadata.txt" split at "~"; the
// other bytes are the file. One input in four (bits 1 and 2 of that byte
// clear) also goes through the whole conversion, whose workbook costs many
// times the reading. Properties: the table read has at least one
// column and every row the heading's width, or the file is refused with
// std::runtime_error; the conversion then reports that same file as a sheet,
// a failure or (no rows) neither, and never throws for a file of its own.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "fuzz_support.h"
#include "reports/text_files.h"

namespace {

std::filesystem::path g_dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_dir = dovrel::fuzz::make_scratch("fuzz_text_files");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dovrel;
    if (size == 0) return 0;
    const bool asc = (data[size - 1] & 1) == 0;
    const std::filesystem::path file = g_dir / (asc ? "datos_501.asc" : "metadata.txt");
    const std::filesystem::path workbook = g_dir / "salida.xlsx";
    fuzz::write_file(file, data, size - 1);

    bool refused = false;
    bool has_rows = false;
    try {
        ReportTable table = read_text_file(file.string(), asc ? '|' : '~');
        fuzz::check(table.column_count() > 0, "a table read without a heading");
        fuzz::check_rectangular(table);
        has_rows = !table.empty();
    } catch (const std::runtime_error&) {
        refused = true;
    }

    if ((data[size - 1] & 6) != 0) return 0;
    // The workbook writer's own refusals (a cell beyond its limits) also show
    // as a failure of the file, so a refusal of the reader implies one, and a
    // file read with rows gives a sheet or a failure.
    const TextFilesResult result = text_files_to_excel({file.string()}, workbook.string(), EmptyWorkbook::skip);
    fuzz::check(result.sheets + result.failures.size() <= 1, "one file gave more than one outcome");
    if (refused) fuzz::check(result.failures.size() == 1, "a refused file not listed as a failure");
    if (has_rows) fuzz::check(result.sheets + result.failures.size() == 1, "a file with rows lost");
    std::error_code ec;
    std::filesystem::remove(workbook, ec);
    return 0;
}
