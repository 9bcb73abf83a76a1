// bench/refdata_bench.cpp
//
// Reference data and text files at their real sizes, on generated data:
//
//   refdata_bench 69b [ROWS]      the 69-B list (default 15,000 records, about
//                                 the size SAT publishes) read and written
//   refdata_bench texto [ROWS]    SAT metadata text (default 1,000,000 rows, the
//                                 most one request returns) to a workbook
//
// Prints the time of each stage, rows per second and the process's peak
// resident memory. The inputs are written to a temporary folder first (not
// timed) and removed at the end.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "base/log_line.h"
#include "refdata/efo.h"
#include "refdata/indicadores.h"
#include "reports/text_files.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// ru_maxrss is in KiB, and integer division rounds down, so 153,700 KiB reports 150 MiB.
long peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// The values of the fourth column; each row draws one at random.
const char* kSituations[] = {"Definitivo", "Sentencia Favorable", "Presunto", "Desvirtuado"};
// Latin-1 bytes, as SAT's file carries them: Ñ, É, Ó.
const char* kNames[] = {"COMERCIALIZADORA PE\xD1" "A", "SERVICIOS INTEGRALES DEL NORTE",
                        "\"GRUPO \xC9XITO, S.A. DE C.V.\"", "CONSTRUCCIONES Y PROYECTOS G\xD3MEZ",
                        "\"ASESORES \"\"EL FARO\"\", S.C.\""};

// Builds the list in memory as CSV with CRLF line ends. It holds a title line, a list line padded
// with empty fields, the 20 column headings, and then one row per record.
std::string list_69b(std::size_t rows) {
    std::string csv =
        "\"Informaci\xF3n actualizada al 31 de marzo de 2026; los listados a que se hace menci\xF3n, son de "
        "car\xE1" "cter p\xFA" "blico.\",,,,,,,,,,,,,,,,,,,\r\n"
        "Listado completo de contribuyentes (Art\xED" "culo 69-B del CFF),,,,,,,,,,,,,,,,,,,\r\n"
        "No,RFC,Nombre del Contribuyente,Situaci\xF3n del contribuyente,"
        "N\xFAmero y fecha de oficio global de presunci\xF3n SAT,Publicaci\xF3n p\xE1gina SAT presuntos,"
        "N\xFAmero y fecha de oficio global de presunci\xF3n DOF,Publicaci\xF3n DOF presuntos,"
        "N\xFAmero y fecha de oficio global de contribuyentes que desvirtuaron SAT,"
        "Publicaci\xF3n p\xE1gina SAT desvirtuados,"
        "N\xFAmero y fecha de oficio global de contribuyentes que desvirtuaron DOF,Publicaci\xF3n DOF desvirtuados,"
        "N\xFAmero y fecha de oficio global de definitivos SAT,Publicaci\xF3n p\xE1gina SAT definitivos,"
        "N\xFAmero y fecha de oficio global de definitivos DOF,Publicaci\xF3n DOF definitivos,"
        "N\xFAmero y fecha de oficio global de sentencia favorable SAT,"
        "Publicaci\xF3n p\xE1gina SAT sentencia favorable,"
        "N\xFAmero y fecha de oficio global de sentencia favorable DOF,Publicaci\xF3n DOF sentencia favorable\r\n";
    // The fixed seed means every run benchmarks the same text.
    std::mt19937 rng(69);
    for (std::size_t i = 1; i <= rows; ++i) {
        char rfc[16];
        // The RFC comes from the record number: i = 1 gives "AAA100001H01" and i = 97 gives
        // "AAA100097H00". 100000 + i % 800000 always has six digits and i % 97 at most two, so 16
        // bytes hold it.
        std::snprintf(rfc, sizeof rfc, "AAA%06zuH%02zu", 100000 + i % 800000, i % 97);
        csv += std::to_string(i) + "," + rfc + "," + kNames[rng() % 5] + "," + kSituations[rng() % 4];
        // Four stages of (oficio, date) pairs for SAT and DOF; about half used.
        for (int stage = 0; stage < 8; ++stage) {
            if (rng() % 2) {
                // A used pair holds an oficio number from 10000 to 18999 and a day from 01 to 09
                // of June 2018.
                csv += ",500-05-2018-" + std::to_string(10000 + rng() % 9000) + " de fecha 01 de junio de 2018";
                csv += ",0" + std::to_string(1 + rng() % 9) + "/06/2018";
            } else {
                csv += ",,";
            }
        }
        csv += "\r\n";
    }
    return csv;
}

// Writes '~'-separated rows under a 12-column heading, with CRLF line ends. The fixed seed 2026
// makes the file the same on every run.
void write_metadata(const fs::path& path, std::size_t rows) {
    std::ofstream out(path, std::ios::binary);
    out << "Uuid~RfcEmisor~NombreEmisor~RfcReceptor~NombreReceptor~RfcPac~FechaEmision~"
           "FechaCertificacionSat~Monto~EfectoComprobante~Estatus~FechaCancelacion\r\n";
    std::mt19937_64 rng(2026);
    std::string line;
    for (std::size_t i = 0; i < rows; ++i) {
        char uuid[40];
        std::uint64_t a = rng(), b = rng();
        // Builds a UUID-shaped key from two 64-bit draws. It uses the top 32 bits of a, then two
        // 16-bit groups of a, then the top 16 bits of b and the low 48 bits of b, printed as
        // 8-4-4-4-12 hex digits.
        std::snprintf(uuid, sizeof uuid, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(a >> 32),
                      static_cast<unsigned>(a >> 16) & 0xFFFF, static_cast<unsigned>(a) & 0xFFFF,
                      static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
        // About one row in 20 is cancelled, with status 0 and a cancellation date. The other rows
        // have status 1 and leave that field empty.
        const bool cancelled = rng() % 20 == 0;
        // line is reused for every row rather than declared inside the loop.
        line = uuid;
        line += "~EKU9003173C9~ESCUELA KEMPER URGATE SA DE CV~XAXX010101000~PÚBLICO EN GENERAL~SAT970701NN3~"
                "2026-03-11 07:10:23~2026-03-11 07:10:51~";
        // Gives an amount like "4521.37": a whole part from 0 to 99999 and cents from 10 to 99.
        line += std::to_string(rng() % 100000) + "." + std::to_string(10 + rng() % 90);
        line += "~I~";
        line += cancelled ? "0~2026-03-12 10:00:00" : "1~";
        line += "\r\n";
        out << line;
    }
}

int bench_69b(std::size_t rows, const fs::path& dir) {
    const std::string csv = list_69b(rows);
    auto t0 = Clock::now();
    // Only parsing is timed; the CSV was built before t0.
    dovrel::ReportTable table = dovrel::listado_69b_from_csv(csv);
    const double read_s = seconds_since(t0);
    auto t1 = Clock::now();
    dovrel::write_indicador((dir / "69b.xlsx").string(), dovrel::Indicador::lista_69b, table);
    const double write_s = seconds_since(t1);
    std::printf("69-B list: %zu records, %.1f MB of CSV\n", table.row_count(), csv.size() / 1e6);
    std::printf("  read   %.3f s\n  write  %.3f s\n  total  %.3f s (%.0f records/s)\n", read_s, write_s,
                read_s + write_s, table.row_count() / (read_s + write_s));
    std::printf("  workbook %.1f MB, peak memory %ld MiB\n", fs::file_size(dir / "69b.xlsx") / 1e6, peak_rss_mib());
    return 0;
}

int bench_texto(std::size_t rows, const fs::path& dir) {
    const fs::path input = dir / "metadata_01.txt";
    write_metadata(input, rows);
    const double mb = fs::file_size(input) / 1e6;
    // The peak before any reading, printed beside the final peak for comparison.
    const long before = peak_rss_mib();
    // Reading alone first (its table is dropped), then the whole command.
    auto tr = Clock::now();
    // Only the cell count, rows times columns, leaves the lambda.
    const std::size_t cells = [&] {
        dovrel::ReportTable t = dovrel::read_text_file(input.string(), '~');
        return t.row_count() * t.column_count();
    }();
    const double read_s = seconds_since(tr);
    auto t0 = Clock::now();
    // The whole command reads the same file again, so its time includes a second read as well as
    // the workbook.
    dovrel::TextFilesResult result = dovrel::text_files_to_excel({input.string()}, (dir / "texto.xlsx").string());
    const double s = seconds_since(t0);
    std::printf("SAT metadata text: %zu rows, %.1f MB, %zu sheet(s), %zu failure(s)\n", rows, mb, result.sheets,
                result.failures.size());
    std::printf("  reading alone %.2f s (%zu cells)\n", read_s, cells);
    // Rates over the command's time: 1,000,000 rows in 4 s print 250000 rows/s.
    std::printf("  text to workbook %.2f s: %.0f rows/s, %.1f MB/s\n", s, rows / s, mb / s);
    std::printf("  workbook %.1f MB, peak memory %ld MiB (before the run %ld MiB)\n",
                fs::file_size(dir / "texto.xlsx") / 1e6, peak_rss_mib(), before);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "uso: refdata_bench {69b|texto} [FILAS]\n");
        return 1;
    }
    const std::string which = argv[1];
    // Defaults to 15,000 rows for 69b and 1,000,000 for anything else. strtoull turns text without
    // leading digits into 0.
    const std::size_t rows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : (which == "69b" ? 15000 : 1000000);
    // mkdtemp rewrites the XXXXXX in place and creates the folder, so pattern must be a writable
    // array.
    char pattern[] = "/tmp/dovrel_refbench_XXXXXX";
    const fs::path dir = mkdtemp(pattern);
    // Stays 1 for an unknown mode, after the usage line is printed.
    int code = 1;
    if (which == "69b") code = bench_69b(rows, dir);
    else if (which == "texto") code = bench_texto(rows, dir);
    else std::fprintf(stderr, "uso: refdata_bench {69b|texto} [FILAS]\n");
    // The folder, with every input and workbook in it, is removed whatever the result.
    fs::remove_all(dir);
    return code;
}
