// Package download and unpacking: 20 packages of 10 MB from the loopback
// stand-in of SAT's download service with 50 ms of latency per call, with
// the program's worker count (2 x processors).
//
// Prints the wall time of the download and of the unpacking, the bare
// transfer time of the same answers (same workers and requests, the body
// thrown away unread), and the process's peak resident memory before and
// after. The stand-in runs in a child process so that only the client's
// memory is measured.
#include <sys/resource.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "bench/forked_sat.h"
#include "download/descarga_masiva.h"
#include "download/validar.h"
#include "net/https_client.h"

namespace fs = std::filesystem;
using namespace dovrel;
using bench::peak_kib;

namespace {

// Ids run from BENCH_01 to BENCH_20.
constexpr int kPackages = 20;
// 10 << 20 bytes, that is 10 MiB per package.
constexpr std::size_t kPackageBytes = 10u << 20;

double mib(long kib) { return kib / 1024.0; }
std::string make_zip(int n) {
    // Seeded with n, so each package has its own bytes, and the same ones on every run.
    std::mt19937_64 rng(n);
    // The data is 200 bytes short of kPackageBytes, so data plus zip headers stays near 10 MiB.
    // 10,485,560 is a multiple of 8, so the loop fills every byte.
    std::string data(kPackageBytes - 200, '\0');
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
        auto v = rng();
        std::memcpy(&data[i], &v, 8);
    }
    // Named after the process id so that parallel runs do not share the file. It is read back into
    // memory and then removed.
    const fs::path p = fs::temp_directory_path() / ("bench_zip_" + std::to_string(getpid()) + ".zip");
    int err = 0;
    zip_t* z = zip_open(p.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    zip_int64_t i = zip_file_add(z, ("paquete_" + std::to_string(n) + ".bin").c_str(),
                                 zip_source_buffer(z, data.data(), data.size(), 0), 0);
    // ZIP_CM_STORE keeps the entry uncompressed, so the archive is about as large as its data.
    zip_set_file_compression(z, i, ZIP_CM_STORE, 0);
    zip_close(z);
    std::string bytes = test::read_file(p.string());
    fs::remove(p);
    return bytes;
}

std::string id(int n) {
    char buf[32];
    // Zero-padded to two digits: n = 7 gives "BENCH_07".
    std::snprintf(buf, sizeof buf, "BENCH_%02d", n);
    return buf;
}

// Processor time of this process (all threads), user plus system: steadier
// than wall time on a loaded machine, and free of the stand-in's share.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    // Adds user and system seconds, with the microseconds divided by 1e6. 1 s 500000 us of user
    // time and 0 s 250000 us of system time give 1.75.
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
    // This setup runs in the child. It sets 50 ms per call, adds one zip per id and adds one
    // verificaciones entry whose count is kPackages.
    bench::ForkedSat stand_in([](test::FakeSat& sat) {
        sat.latencia_ms = 50;
        for (int n = 1; n <= kPackages; ++n) sat.paquete(id(n), make_zip(n));
        sat.verificaciones({{"3", "5000", "5000", "", kPackages, {}}});
    });
    // An empty base means the child did not start or never reported its port.
    if (stand_in.base().empty()) return 1;
    const std::string& base = stand_in.base();
    setenv("DOVREL_SAT_AUTH_URL", (base + "/Autenticacion/Autenticacion.svc").c_str(), 1);
    setenv("DOVREL_SAT_DOWNLOAD_URL", (base + "/DescargaMasivaService.svc").c_str(), 1);

    const auto& f = test::test_fiel();
    Fiel fiel = Fiel::crear(f.cer, f.key, f.password);
    const ServicioSat sat = ServicioSat::desde_ajustes();
    const std::string token = get_token(fiel, sat);
    // Twice the processor count, treating a reported 0 as 1. For example, 8 processors give 16
    // workers and an unknown count gives 2.
    const int workers = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::string> ids;
    for (int n = 1; n <= kPackages; ++n) ids.push_back(id(n));

    const fs::path dir = fs::temp_directory_path() / ("descarga_bench_" + std::to_string(getpid()));
    // Cleared and recreated, so files left by an earlier run with the same pid cannot be counted.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // Taken after setup, so the growth printed below covers only the transfers. ru_maxrss never
    // falls, so each later reading is a peak too.
    const long rss_before = peak_kib();

    // Bare transfer: the same signed requests, the answers read and dropped.
    std::atomic<int> next{0};
    std::atomic<std::uint64_t> bytes{0};
    double c0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    {
        std::vector<std::thread> threads;
        for (int w = 0; w < workers; ++w)
            threads.emplace_back([&] {
                HttpsClient client(600);
                // Each thread claims the next index with an atomic post-increment, so every
                // package is fetched exactly once, whichever thread gets it.
                for (int i; (i = next++) < kPackages;) {
                    const std::string body = detail::sobre_firmado(
                        fiel, "PeticionDescargaMasivaTercerosEntrada", "peticionDescarga",
                        {{"IdPaquete", ids[i]}, {"RfcSolicitante", fiel.rfc()}});
                    client.post_streamed(sat.descarga, body,
                                         {{"Content-Type", "text/xml; charset=\"utf-8\""},
                                          {"SOAPAction",
                                           "http://DescargaMasivaTerceros.sat.gob.mx/"
                                           "IDescargaMasivaTercerosService/Descargar"},
                                          {"Authorization", "WRAP access_token=\"" + token + "\""}},
                                         [&](const char*, std::size_t n) {
                                             // Only each chunk's size is counted and the body is
                                             // never kept. This gives a floor for the transfer,
                                             // without decoding or writing.
                                             bytes += n;
                                             return true;
                                         });
                }
            });
        for (auto& t : threads) t.join();
    }
    const double bare = seconds_since(t0);
    const double bare_cpu = cpu_seconds() - c0;

    c0 = cpu_seconds();
    t0 = std::chrono::steady_clock::now();
    auto results = download_paquetes(fiel, token, sat, fiel.rfc(), ids, dir, dir / "solicitud", workers);
    const double download = seconds_since(t0);
    const double download_cpu = cpu_seconds() - c0;
    int failed = 0;
    // Any package not left in the descargado state counts as a failure, and its error goes to
    // stderr.
    for (const auto& r : results)
        if (r.estado != EstadoPaquete::descargado) {
            ++failed;
            std::fprintf(stderr, "%s: %s\n", r.id.c_str(), r.error.c_str());
        }
    const long rss_download = peak_kib();

    t0 = std::chrono::steady_clock::now();
    // Unpacking errors reported through the callback add to the same failure count.
    auto not_started = unpack_paquetes(ids, dir, dir / "solicitud", limite_zip(),
                                           [&](const std::string& pid, const std::string& e) {
                                               ++failed;
                                               std::fprintf(stderr, "%s: %s\n", pid.c_str(), e.c_str());
                                           });
    const double unpack = seconds_since(t0);
    const long rss_after = peak_kib();

    std::printf("packages: %d x %.1f MiB, workers: %d, latency 50 ms per call\n", kPackages,
                kPackageBytes / 1048576.0, workers);
    std::printf("bare transfer (Base64 answers, %.1f MiB): %.2f s wall, %.2f s processor\n", bytes / 1048576.0,
                bare, bare_cpu);
    std::printf("download (decode + write):              %.2f s wall, %.2f s processor  (%.2fx bare wall)\n",
                download, download_cpu, download / bare);
    std::printf("unpacking (one thread per package):     %.2f s\n", unpack);
    std::printf("peak RSS: before %.1f MiB, after download %.1f MiB, after unpacking %.1f MiB\n", mib(rss_before),
                mib(rss_download), mib(rss_after));
    // A difference of two peaks, printed beside the size of one package for comparison.
    std::printf("growth during download: %.1f MiB (one package is %.1f MiB)\n", mib(rss_download - rss_before),
                kPackageBytes / 1048576.0);

    // finish closes the stop pipe and waits for the child. It gives false if the child reported
    // problems or did not exit normally.
    const bool served = stand_in.finish();
    fs::remove_all(dir);
    return failed || not_started || !served ? 1 : 0;
}
