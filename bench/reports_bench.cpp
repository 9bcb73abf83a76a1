// bench/reports_bench.cpp
//
// Times the report build and the workbook writing on synthetic read results
// and prints peak memory, so that changes to either can be compared.
//
// Build against a configured tree (BUILD = the build directory):
//   g++ -O2 -std=c++20 -I. bench/reports_bench.cpp $BUILD/libdovrel_core.a \
//     $(pkg-config --cflags --libs Qt6Core xlsxwriter libzip libxml-2.0 libxslt libexslt libcurl openssl) \
//     -o $BUILD/reports_bench
// Run: reports_bench [files] [out.xlsx] [move]   (times are CPU seconds; "move"
// hands the results over to the build)
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cfdi/report_columns.h"
#include "reports/report_table.h"
#include "reports/workbook.h"

using namespace dovrel;

namespace {

// CPU time of the process: the work is single-threaded, and wall time on a
// shared machine says more about the neighbours than about this code.
struct Stamp {
    // User plus system CPU seconds of the whole process, summed from a single getrusage call.
    double cpu;
};
// Adds user and system time, each as whole seconds plus microseconds over 1e6. For example, 2 s
// 500000 µs of user time and 0 s 250000 µs of system time gives 2.75.
Stamp now_stamp() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return {usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
            usage.ru_stime.tv_usec / 1e6};
}
// Subtracts two process-wide CPU totals, so CPU used by any other thread of the process during the
// interval is counted too.
double seconds_since(Stamp t0) { return now_stamp().cpu - t0.cpu; }

// ru_maxrss is the high-water mark so far, not the current size, so each printed figure also
// covers every earlier phase. On Linux it is in KiB, so 524288 becomes 512 MiB.
long peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// Gives each index its own UUID-shaped text of 36 characters, which with the terminator fits the
// 40-byte buffer. The first group is i*7919 in hex and the last is i padded to twelve digits, so
// i=1 gives 00001EEF-AAAA-4BBB-8CCC-000000000001.
std::string uuid_of(int i) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08X-AAAA-4BBB-8CCC-%012d", i * 7919, i);
    return buf;
}

// One invoice shaped like a CFDI 4.0 with three line items; every tenth is a
// payment receipt with two payments, every fifth a payroll receipt.
ParsedInvoice make_invoice(int i) {
    // The folder's month is i%12+1, so consecutive indices cycle through months 1 to 12.
    const std::string doc = "/datos/cfdi/2023/" + std::to_string(i % 12 + 1) + "/" + uuid_of(i) + ".xml";
    // Zero-pads month and day to two digits. For example, i=3 gives 2023-04-04T10:15:00 and i=10
    // gives 2023-11-11T10:15:00.
    const std::string fecha = "2023-" + std::string(i % 12 < 9 ? "0" : "") + std::to_string(i % 12 + 1) +
                              "-" + std::string(i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1) + "T10:15:00";
    const std::string uuid = uuid_of(i);
    // The tests run in order, so the multiple of ten wins. i=0 and i=10 give "P", i=35 gives "N"
    // rather than "E", i=14 gives "E", and i=1 gives "I".
    const std::string tipo = i % 10 == 0 ? "P" : (i % 5 == 0 ? "N" : (i % 7 == 0 ? "E" : "I"));
    ParsedInvoice p;
    Record g{{"Documento", doc}, {"Fecha", fecha}, {"Tipo", tipo}, {"Versión", "4.0"}, {"UUID", uuid},
             {"Serie", "A"}, {"Folio", std::to_string(i)}, {"RFC de emisor", "AAA010101AAA"},
             {"Nombre de emisor", "EMPRESA DE PRUEBA SA DE CV"}, {"Régimen fiscal de emisor", "601 General de Ley Personas Morales"}};
    // 21 filler columns. Indices 0, 3, 6 and so on hold empty texts, and the rest hold "texto".
    for (int c = 0; c < 21; ++c) g.set("Columna " + std::to_string(c), c % 3 ? "texto" : "");
    g.set("Tasa o cuota de IVA traladado", "0.160000");
    g.set("Clave de prodserv", "01010101 \n01010101 \n01010101");
    g.set("Concepto", "Servicio uno \nServicio dos \nServicio tres");
    g.set("Subtotal", "1000.00");
    // IVA is stored as a number while the other amounts are texts. ISR carries 100.0 only when i
    // is a multiple of three and is null otherwise.
    g.set("IVA trasladado", 160.0);
    g.set("IEPS trasladado", Cell());
    g.set("Impuesto local trasladado", Cell());
    g.set("ISR retenido", i % 3 ? Cell() : Cell(100.0));
    g.set("IVA retenido", Cell());
    g.set("IEPS retenido", Cell());
    g.set("Impuesto local retenido", Cell());
    g.set("Descuento", "10.00");
    g.set("Total", "1160.00");
    p.set("global", g);

    Record c{{"Documento", doc}, {"Fecha", fecha}, {"Tipo", tipo}, {"Versión", "4.0"}, {"UUID", uuid},
             {"Serie", "A"}, {"Folio", std::to_string(i)}, {"RFC de emisor", "AAA010101AAA"},
             {"Nombre de emisor", "EMPRESA DE PRUEBA SA DE CV"}, {"RFC de receptor", "XAXX010101000"},
             {"Nombre de receptor", "PUBLICO EN GENERAL"}, {"Moneda", "MXN"}, {"Tipo de cambio", Cell()}};
    // Every exploded column first gets a three-element list of empty texts, matching the three
    // line items. The columns set just below overwrite their own lists with real values.
    for (const auto& name : concept_explode) c.set(name, Cell(CellList(3, Cell(""))));
    c.set("Descripción", Cell(CellList{"Servicio uno", "Servicio dos", "Servicio tres"}));
    c.set("Valor unitario", Cell(CellList{"100.00", "200.00", "700.00"}));
    c.set("Importe", Cell(CellList{"100.00", "200.00", "700.00"}));
    c.set("IVA tasaocuota traslado", Cell(CellList(3, Cell("0.160000"))));
    p.set("concepto", c);

    // Only payment receipts get a "pago" record. Each payment column lists two payments, and each
    // related-document column nests two documents under the first payment and one under the
    // second.
    if (tipo == "P") {
        Record r{{"Documento", doc}, {"Fecha", fecha}, {"Tipo", tipo}, {"Versión", "2.0"}, {"UUID", uuid}};
        for (int k = 0; k < 6; ++k) r.set("Cabecera " + std::to_string(k), "x");
        r.set("Total pagos", "1160.00");
        for (const auto& name : payment_explode_1) r.set(name, Cell(CellList(2, Cell("1.00"))));
        CellList docs{Cell(CellList{"D1", "D2"}), Cell(CellList{"D3"})};
        for (const auto& name : payment_explode_2) r.set(name, Cell(docs));
        p.set("pago", r);
    }
    if (tipo == "N") {
        Record r{{"Documento", doc}, {"Fecha", fecha}, {"Tipo", tipo}, {"UUID", uuid}};
        for (const auto& name : payroll_explode) r.set(name, Cell(CellList{"1"}));
        // Pads with header columns until the record holds 40 fields, counting the four base fields
        // and the payroll ones already set.
        for (int k = 0; r.size() < 40; ++k) r.set("Cabecera " + std::to_string(k), "x");
        // The i%4 offset shifts the names, so each receipt has 12 such columns while all receipts
        // together use 15 names, P 0 to P 14.
        for (int k = 0; k < 12; ++k) r.set("P " + std::to_string(k + (i % 4)) + " concepto importe gravado", Cell(CellList{100.0}));
        p.set("nomina", r);
    }
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi yields 0 for a non-numeric argument, which generates no results.
    const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
    const std::string out = argc > 2 ? argv[2] : "/tmp/reports_bench.xlsx";

    Stamp t0 = now_stamp();
    std::vector<ParsedInvoice> results;
    // Reserving up front avoids reallocation while generating, so the peak RSS reflects the
    // results rather than a vector being copied as it grows.
    results.reserve(static_cast<std::size_t>(files));
    for (int i = 0; i < files; ++i) results.push_back(make_invoice(i));
    std::printf("results: %d files in %.3f s, peak RSS %ld MiB\n", files, seconds_since(t0), peak_rss_mib());

    t0 = now_stamp();
    // Hands over only when the third argument is exactly "move"; after that, results is moved from
    // and must not be read.
    const bool hand_over = argc > 3 && std::string(argv[3]) == "move";
    auto tables = hand_over ? build_report_tables(std::move(results)) : build_report_tables(results);
    std::printf("build: %.3f s (global %zu, concepto %zu, pago %zu, nomina %zu rows), peak RSS %ld MiB\n",
                seconds_since(t0), tables->global.row_count(), tables->concepto.row_count(),
                tables->pago.row_count(), tables->nomina.row_count(), peak_rss_mib());

    // Counts the full grid of each table, rows times columns, nulls included; this is the figure
    // the write rate is based on.
    std::size_t cells = 0;
    for (const ReportTable* t : {&tables->global, &tables->concepto, &tables->pago, &tables->nomina})
        cells += t->row_count() * t->column_count();
    t0 = now_stamp();
    write_standard_workbook(out, *tables, ReportTable());
    const double write_s = seconds_since(t0);
    // For example, 1,000,000 cells written in 0.5 s prints 2.00 M cells/s.
    std::printf("write: %zu cells in %.3f s (%.2f M cells/s), peak RSS %ld MiB\n", cells, write_s,
                static_cast<double>(cells) / write_s / 1e6, peak_rss_mib());

    // A plain million cells: 50,000 rows by 20 columns of numbers, texts and date-times.
    std::vector<std::string> names;
    for (int c = 0; c < 20; ++c) names.push_back("c" + std::to_string(c));
    ReportTable million(names);
    for (int r = 0; r < 50000; ++r) {
        std::vector<Cell> row;
        for (int c = 0; c < 20; ++c) {
            // Columns 0, 4, 8, 12 and 16 hold date-times, the odd ones numbers, and 2, 6, 10, 14
            // and 18 texts drawn from 500 distinct values. 50,000 rows times 20 columns makes
            // exactly one million cells.
            if (c % 4 == 0) row.emplace_back(DateTime{2023, 1 + r % 12, 1 + r % 28, 10, 0, 0});
            else if (c % 2) row.emplace_back(r * 1.25 + c);
            else row.emplace_back("texto " + std::to_string(r % 500));
        }
        million.append_row(std::move(row));
    }
    t0 = now_stamp();
    {
        // Writes to the same path as the standard workbook above, replacing it. The scope ends the
        // writer before the function returns.
        WorkbookWriter writer(out);
        writer.set_author("Dovrel CFDI");
        style_sheet("datos", million, writer);
        // Taken before close so that the second figure isolates the time close takes.
        const double styled = seconds_since(t0);
        writer.close();
        std::printf("1,000,000 cells: style_sheet %.3f s, close %.3f s, peak RSS %ld MiB\n", styled,
                    seconds_since(t0) - styled, peak_rss_mib());
    }
    return 0;
}
