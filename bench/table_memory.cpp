// bench/table_memory.cpp
//
// Where the memory of the gathered report tables goes: reads every XML file
// under a folder on one thread, gathers the records as the export does, and
// prints for each table its rows, columns and cells by kind, the bytes the
// cells take in their column vectors, the text bytes kept on the heap and how
// many of the texts repeat, beside the allocator's own count of bytes in use,
// packed (as a run holds them while reading) and as cells, and then what each
// table holds once finished as the export finishes it.
//
//   table_memory FOLDER
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <vector>

#include "cfdi/parsing_xml.h"
#include "reports/record_store.h"
#include "reports/report_table.h"

using namespace dovrel;

namespace {

struct Tally {
    std::size_t cells = 0, nulls = 0, texts = 0, heap_texts = 0, heap_bytes = 0, lists = 0,
                list_cells = 0, others = 0, slack = 0;
    std::unordered_set<std::string> distinct;
    std::size_t distinct_heap_bytes = 0;
};

void count(const Cell& cell, Tally& t, bool in_list) {
    if (in_list) ++t.list_cells;
    else ++t.cells;
    if (cell.is_null()) ++t.nulls;
    else if (cell.is_text()) {
        ++t.texts;
        const std::string_view s = cell.text();
        if (s.size() > 14) {  // longer texts are held on the heap
            ++t.heap_texts;
            t.heap_bytes += s.size();
            if (t.distinct.insert(std::string(s)).second) t.distinct_heap_bytes += s.size();
        }
    } else if (cell.is_list()) {
        ++t.lists;
        t.slack += (cell.list().capacity() - cell.list().size()) * sizeof(Cell);
        for (const Cell& e : cell.list()) count(e, t, true);
    } else ++t.others;
}

double mib(std::size_t b) { return double(b) / (1024 * 1024); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(argv[1]))
        if (e.is_regular_file() && e.path().extension() == ".xml") files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    init_xml_reader();
    auto in_use = [] {
        const struct mallinfo2 m = mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    const std::size_t before = in_use();
    RecordStore store;
    for (const auto& f : files) store.add(parsing_xml(f, false, false, false));
    const std::size_t packed = in_use();
    ReportTables tables;
    std::size_t as_cells[report_sheet_count];
    for (std::size_t i = 0; i < report_sheet_count; ++i) {
        const std::size_t b = in_use();
        store.unpack(i, tables);
        as_cells[i] = in_use() - b;
    }
    const std::size_t unpacked = in_use();

    std::printf("%zu files; sizeof(Cell) %zu; allocator bytes in use: packed %.1f MiB (%.0f B/file), "
                "as table cells %.1f MiB (%.0f B/file)\n",
                files.size(), sizeof(Cell), mib(packed - before), double(packed - before) / files.size(),
                mib(unpacked - packed), double(unpacked - packed) / files.size());
    std::printf("%-20s %7s %5s %9s %8s %8s %8s %7s %9s %9s %9s %9s\n", "table", "rows", "cols", "cells",
                "nulls", "texts", "heaptxt", "lists", "listcell", "cellMiB", "heapMiB", "uniqMiB");
    for (const auto& sheet : report_sheets) {
        const ReportTable& table = tables.*sheet.table;
        Tally t;
        std::size_t vector_bytes = 0;
        for (std::size_t c = 0; c < table.column_count(); ++c) {
            vector_bytes += table.column(c).capacity() * sizeof(Cell);
            for (const Cell& cell : table.column(c)) count(cell, t, false);
        }
        std::printf("%-20s %7zu %5zu %9zu %8zu %8zu %8zu %7zu %9zu %9.1f %9.1f %9.1f\n", sheet.key,
                    table.row_count(), table.column_count(), t.cells, t.nulls, t.texts, t.heap_texts, t.lists,
                    t.list_cells, mib(vector_bytes + t.list_cells * sizeof(Cell) + t.slack), mib(t.heap_bytes),
                    mib(t.distinct_heap_bytes));
    }

    // Each table finished as the export finishes it (folded where it can be)
    // and held as it is while its sheet is written; then released. "held" is
    // what the finished table takes, "growth" what finishing added to the
    // table as cells (intermediate steps may take more for a moment).
    std::printf("\n%-20s %9s %10s %10s %10s\n", "finished", "sheetrows", "cellsMiB", "heldMiB", "growthMiB");
    for (std::size_t i = 0; i < report_sheet_count; ++i) {
        const std::size_t b = in_use();
        std::size_t held = 0, rows = 0;
        {
            const FoldedTable finished = finish_folded_report_table(tables, i);
            rows = finished.sheet_rows();
            held = in_use();
        }
        const std::size_t released = in_use();
        std::printf("%-20s %9zu %10.1f %10.1f %+10.1f\n", report_sheets[i].key, rows, mib(as_cells[i]),
                    mib(held - released), (double(held) - double(b)) / (1024 * 1024));
        malloc_trim(0);
    }
    return 0;
}
