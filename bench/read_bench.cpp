// bench/read_bench.cpp
//
// Reads every XML file under a folder with parsing_xml on a pool of threads,
// as the export workers do, and prints files per second.
//
//   read_bench FOLDER [THREADS] [ROUNDS]
//
// THREADS defaults to the number of processors; with ROUNDS > 1 the best
// round is reported (the first one also warms the page cache). With KEEP=1 in
// the environment every result is held until the round ends, as the export
// holds them for the report tables, which shows the memory they take.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cfdi/parsing_xml.h"

using namespace dovrel;

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool is_xml(const std::filesystem::path& p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext == ".xml";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FOLDER [THREADS] [ROUNDS]\n", argv[0]);
        return 2;
    }
    unsigned threads = argc > 2 ? std::atoi(argv[2]) : std::max(1u, std::thread::hardware_concurrency());
    int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(argv[1]))
        if (e.is_regular_file() && is_xml(e.path())) files.push_back(e.path().string());
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fprintf(stderr, "no XML files under %s\n", argv[1]);
        return 1;
    }
    init_xml_reader();
    const char* keep_env = std::getenv("KEEP");
    const bool keep = keep_env && *keep_env == '1';

    double best = 1e300, best_cpu = 0;
    std::size_t errors = 0, sections = 0;
    for (int round = 0; round < rounds; ++round) {
        std::atomic<std::size_t> next{0}, error_count{0}, section_count{0};
        std::vector<ParsedInvoice> kept(keep ? files.size() : 0);
        const double cpu0 = cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        for (unsigned t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                for (std::size_t i; (i = next++) < files.size();) {
                    ParsedInvoice inv = parsing_xml(files[i], false, false, false);
                    if (inv.contains("error")) ++error_count;
                    section_count += inv.size();
                    if (keep) kept[i] = std::move(inv);
                }
            });
        for (auto& t : pool) t.join();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (wall < best) {
            best = wall;
            best_cpu = cpu_seconds() - cpu0;
        }
        errors = error_count;
        sections = section_count;
    }
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    std::printf("parsing_xml: %zu files, %u threads, %.3f s, %.0f files/s, CPU %.3f s, "
                "%zu sections, %zu error records, peak RSS %ld MB\n",
                files.size(), threads, best, files.size() / best, best_cpu, sections, errors,
                u.ru_maxrss / 1024);
    return 0;
}
