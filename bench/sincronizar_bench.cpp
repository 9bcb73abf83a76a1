// A year of received CFDI synchronised from the loopback stand-in of SAT
// with 50 ms of latency per call: 24,000 CFDI over the twelve months of 2025,
// SAT's per-request cap scaled down to 1,500 so that the year must be split.
//
// Three runs, each on its own ledger and destination unless said:
//   planned   the metadata's counts split the period before asking;
//   again     the planned run repeated on the same ledger and destination,
//             which finds everything done (no request should be sent);
//   blind     --sin-metadata: the period is halved only when SAT answers 5003.
// Prints the requests sent, packages fetched, files written, wall time and
// the process's peak resident memory after each run. The stand-in runs in a
// child process so that only the client's memory is measured.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "bench/forked_sat.h"
#include "download/ledger.h"
#include "download/sincronizacion.h"

namespace fs = std::filesystem;
using namespace dovrel;
using bench::peak_kib;

namespace {

constexpr int kCfdi = 24000;
constexpr long long kCap = 1500;

bool run(const char* name, const fs::path& ledger_path, const fs::path& destino, bool sin_metadata,
         const Fiel& fiel, const ServicioSat& sat) {
    OpcionesSincronizacion o;
    o.rfc = fiel.rfc();
    o.recibidos = true;
    o.desde = QDate(2025, 1, 1);
    o.hasta = QDate(2025, 12, 31);
    o.destino = destino;
    o.sin_metadata = sin_metadata;
    o.cap_cfdi = kCap;
    o.espera_inicial_s = 0.05;
    o.espera_maxima_s = 0.4;
    o.trabajadores = 2 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    int lineas = 0;
    HooksSincronizacion hooks;
    hooks.progress = [&](const std::string&) { ++lineas; };
    const auto t0 = std::chrono::steady_clock::now();
    Ledger ledger(ledger_path);
    const ResultadoSincronizacion r = run_sincronizacion(ledger, fiel, sat, o, hooks);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%-8s requests sent %3d, taken up %3d, packages %3d, files new %5d / existing %5d, "
                "%7.2f s wall, peak RSS %6.1f MiB, %d progress lines\n",
                name, r.solicitudes_enviadas, r.reutilizadas, r.paquetes_descargados, r.nuevos, r.existentes, s,
                peak_kib() / 1024.0, lineas);
    for (const auto& e : r.errores) std::fprintf(stderr, "%s: %s\n", name, e.c_str());
    return r.fin == ResultadoSincronizacion::Fin::completa;
}

}  // namespace

int main() {
    bench::ForkedSat stand_in([](test::FakeSat& sat) {
        sat.latencia_ms = 50;
        sat.periodo(test::FakeSat::generar(kCfdi, "2025-01-01", "2025-12-31", true, 40));
        sat.cap_cfdi = kCap;
    });
    if (stand_in.base().empty()) return 1;
    const std::string& base = stand_in.base();
    setenv("DOVREL_SAT_AUTH_URL", (base + "/Autenticacion/Autenticacion.svc").c_str(), 1);
    setenv("DOVREL_SAT_REQUEST_URL", (base + "/SolicitaDescargaService.svc").c_str(), 1);
    setenv("DOVREL_SAT_VERIFY_URL", (base + "/VerificaSolicitudDescargaService.svc").c_str(), 1);
    setenv("DOVREL_SAT_DOWNLOAD_URL", (base + "/DescargaMasivaService.svc").c_str(), 1);

    const auto& f = test::test_fiel();
    const Fiel fiel = Fiel::crear(f.cer, f.key, f.password);
    const ServicioSat sat = ServicioSat::desde_ajustes();
    const fs::path dir = fs::temp_directory_path() / ("sincronizar_bench_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);

    std::printf("%d received CFDI over 2025 (every 40th cancelled), cap %lld per request, latency 50 ms per call\n",
                kCfdi, kCap);
    std::printf("peak RSS before: %.1f MiB\n", peak_kib() / 1024.0);
    bool ok = run("planned", dir / "a.sqlite", dir / "a", false, fiel, sat);
    ok = run("again", dir / "a.sqlite", dir / "a", false, fiel, sat) && ok;
    ok = run("blind", dir / "b.sqlite", dir / "b", true, fiel, sat) && ok;

    const bool served = stand_in.finish();
    fs::remove_all(dir);
    return ok && served ? 0 : 1;
}
