// tests/fuzz/fuzz_workbook.cpp
//
// The workbook writer on arbitrary cells: the input is read as a small
// program of sheets, formats, cells (text of any bytes, numbers including
// NaN and infinities, whole numbers, yes/no, dates and date-times with
// fields out of range), frozen panes and whole tables written through
// style_sheet and custom_conversion. The only failure the writer may report
// is an exception derived from std::exception; anything else (crash, leak,
// undefined behaviour) is a finding.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "reports/workbook.h"

namespace {

using namespace dovrel;

std::string g_path;

void remove_file() { std::remove(g_path.c_str()); }

Cell any_cell(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: return Cell();
        case 1: return Cell(in.ConsumeRandomLengthString(64));
        case 2: return Cell(in.ConsumeFloatingPoint<double>());
        case 3: return Cell(in.ConsumeIntegral<std::int64_t>());
        case 4: return Cell(in.ConsumeBool());
        case 5: {
            DateTime t;
            t.year = in.ConsumeIntegral<int>();
            t.month = in.ConsumeIntegral<int>();
            t.day = in.ConsumeIntegral<int>();
            t.hour = in.ConsumeIntegral<int>();
            t.minute = in.ConsumeIntegral<int>();
            t.second = in.ConsumeIntegral<int>();
            return Cell(t);
        }
        case 6: {
            Date d;
            d.year = in.ConsumeIntegral<int>();
            d.month = in.ConsumeIntegral<int>();
            d.day = in.ConsumeIntegral<int>();
            return Cell(d);
        }
        default:
            // Texts that the conversions may turn into numbers or dates.
            return Cell(in.PickValueInArray<const char*>(
                {"12.50", "-1e308", " 7 ", "2023-04-15", "2023-04-15T10:20:30", "2023-02-30",
                 "1e999", "nan", "", "0x10", "2023-13-01T00:00:00"}));
    }
}

CellFormat any_format(FuzzedDataProvider& in) {
    CellFormat f;
    f.text_wrap = in.ConsumeBool();
    f.border = in.ConsumeIntegralInRange<int>(-2, 20);
    f.valign_center = in.ConsumeBool();
    f.align_center = in.ConsumeBool();
    f.font_color = in.ConsumeRandomLengthString(10);
    f.fill_color = in.ConsumeRandomLengthString(10);
    return f;
}

void write_program(FuzzedDataProvider& in) {
    WorkbookWriter writer(g_path);
    writer.set_author(in.ConsumeRandomLengthString(40));
    std::vector<int> sheets, formats{-1};
    std::vector<long long> next_row;  // rows go down, as the writer requires
    const int steps = in.ConsumeIntegralInRange<int>(0, 200);
    for (int step = 0; step < steps && in.remaining_bytes() > 0; ++step) {
        try {
            switch (in.ConsumeIntegralInRange<int>(0, 5)) {
                case 0:
                    sheets.push_back(writer.add_sheet(in.ConsumeRandomLengthString(40)));
                    next_row.push_back(0);
                    break;
                case 1:
                    formats.push_back(writer.add_format(any_format(in)));
                    break;
                case 2: {
                    if (sheets.empty()) break;
                    const std::size_t s = in.ConsumeIntegralInRange<std::size_t>(0, sheets.size() - 1);
                    // Mostly the current row or the next; sometimes far away or
                    // upwards, which the writer must refuse cleanly.
                    long long row = next_row[s] + in.ConsumeIntegralInRange<int>(-1, 2);
                    if (in.ConsumeIntegralInRange<int>(0, 15) == 0) row = in.ConsumeIntegral<int>();
                    row = std::clamp<long long>(row, INT_MIN, INT_MAX);
                    const int col = in.ConsumeIntegralInRange<int>(-1, 20000);
                    const int format = formats[in.ConsumeIntegralInRange<std::size_t>(0, formats.size() - 1)];
                    writer.write(sheets[s], static_cast<int>(row), col, any_cell(in), format);
                    if (row > next_row[s]) next_row[s] = row;
                    break;
                }
                case 3:
                    if (sheets.empty()) break;
                    writer.freeze_panes(sheets[in.ConsumeIntegralInRange<std::size_t>(0, sheets.size() - 1)],
                                        in.ConsumeIntegralInRange<int>(-1, 1100000),
                                        in.ConsumeIntegralInRange<int>(-1, 17000));
                    break;
                case 4: {
                    // A whole table, with a column converted first.
                    const int columns = in.ConsumeIntegralInRange<int>(0, 6);
                    std::vector<std::string> names;
                    for (int c = 0; c < columns; ++c) names.push_back(in.ConsumeRandomLengthString(20));
                    ReportTable table;
                    for (const auto& name : names)
                        if (!table.has_column(name)) table.add_column(name);
                    const int rows = in.ConsumeIntegralInRange<int>(0, 20);
                    for (int r = 0; r < rows; ++r) {
                        std::vector<Cell> row;
                        for (std::size_t c = 0; c < table.column_count(); ++c) row.push_back(any_cell(in));
                        table.append_row(std::move(row));
                    }
                    if (table.column_count() > 0) {
                        const std::size_t c = in.ConsumeIntegralInRange<std::size_t>(0, table.column_count() - 1);
                        table.column(c) = custom_conversion(table.column(c), in.ConsumeBool() ? "numeric" : "date");
                    }
                    style_sheet(in.ConsumeRandomLengthString(40), table, writer);
                    break;
                }
                default:
                    (void)writer.has_sheet(in.ConsumeRandomLengthString(40));
                    break;
            }
        } catch (const std::exception&) {
            // A refusal is the writer's contract for bad input; go on.
        }
    }
    try {
        writer.close();
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* dir = std::getenv("TMPDIR");
    g_path = std::string(dir && *dir ? dir : "/tmp") + "/dovrel_fuzz_" + std::to_string(getpid()) + ".xlsx";
    std::atexit(remove_file);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    try {
        write_program(in);
    } catch (const std::exception&) {
        // Opening the workbook may itself be refused.
    }
    return 0;
}
