// bench/fuzz_workbook.cpp
//
// Fuzzes the workbook writer with arbitrary bytes as cell texts, headings,
// sheet name and author: every workbook it closes must be a well-formed
// package (each part parses as XML without recovery), and every refusal must
// be an exception, never a crash. Built on demand with clang's libFuzzer
// (BUILD = a configured build directory whose libdovrel_core.a is built):
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -I. \
//     $(pkg-config --cflags Qt6Core libxml-2.0) bench/fuzz_workbook.cpp reports/workbook.cpp \
//     $BUILD/libdovrel_core.a $(pkg-config --libs Qt6Core xlsxwriter libzip libxml-2.0) \
//     -o $BUILD/fuzz_workbook
//   $BUILD/fuzz_workbook -max_total_time=600 -max_len=4096
#include <libxml/parser.h>
#include <unistd.h>
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "reports/workbook.h"

using namespace dovrel;

namespace {

// The input cut into pieces at each 0xFE byte (a byte no UTF-8 text holds).
std::vector<std::string> pieces(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> out(1);
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFE) out.emplace_back();
        else out.back() += static_cast<char>(data[i]);
    }
    return out;
}

void require_well_formed(const std::string& path) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
    if (!archive) std::abort();
    const zip_int64_t entries = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < entries; ++i) {
        const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
        std::string entry = name ? name : "";
        if (entry.size() < 4 || (entry.compare(entry.size() - 4, 4, ".xml") != 0 &&
                                 entry.compare(entry.size() - 5, 5, ".rels") != 0))
            continue;
        zip_stat_t st;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st);
        std::string xml(st.size, '\0');
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        if (!file || zip_fread(file, xml.data(), st.size) != static_cast<zip_int64_t>(st.size)) std::abort();
        zip_fclose(file);
        xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), entry.c_str(), nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
        if (!doc) {
            std::fprintf(stderr, "ill-formed part %s\n", entry.c_str());
            std::abort();
        }
        xmlFreeDoc(doc);
    }
    zip_close(archive);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string folder = [] {
        std::string f = "/tmp/dovrel_fuzz_workbook_" + std::to_string(::getpid());
        std::filesystem::create_directories(f);
        return f;
    }();
    const std::string path = folder + "/f.xlsx";
    const std::vector<std::string> texts = pieces(data, size);
    try {
        WorkbookWriter writer(path);
        writer.set_author(texts[0]);
        int sheet;
        try {
            sheet = writer.add_sheet(texts.size() > 1 ? texts[1] : "Hoja");
        } catch (const std::runtime_error&) {
            sheet = writer.add_sheet("Hoja");
        }
        CellFormat heading;
        heading.text_wrap = true;
        const int format = writer.add_format(heading);
        for (std::size_t i = 0; i < texts.size(); ++i)
            writer.write(sheet, 1 + static_cast<int>(i / 4), static_cast<int>(i % 4), Cell(texts[i]),
                         i < 4 ? format : -1);
        writer.autofilter(sheet, 1, 0, 1 + static_cast<int>(texts.size() / 4), 3);
        writer.close();
    } catch (const std::runtime_error&) {
        return 0;  // refused: fine, as long as it is said
    }
    require_well_formed(path);
    return 0;
}
