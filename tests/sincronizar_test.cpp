// dovrel-cli sat sincronizar: the planning of a period into requests SAT
// accepts, and whole runs of the command against the loopback stand-in of
// SAT in its period mode (splitting, resume after kill -9, dedupe, pending
// requests, two runs at once, the reconciliation workbook).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <sqlite3.h>

#include <QDate>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "download/indice_uuid.h"
#include "download/ledger.h"
#include "download/sincronizacion.h"
#include "download/solicitud.h"
#include "support/cli_process.h"
#include "support/fake_sat.h"
#include "support/syscall_trace.h"
#include "support/temp_dir.h"
#include "support/xlsx_reader.h"

using dovrel::Plan;
using dovrel::Tramo;

namespace {

QDate d(const char* iso) { return QDate::fromString(iso, "yyyy-MM-dd"); }

}  // namespace

namespace dovrel {
void PrintTo(const Tramo& t, std::ostream* os) {
    *os << t.desde.toString("yyyy-MM-dd").toStdString() << ".." << t.hasta.toString("yyyy-MM-dd").toStdString();
}
}  // namespace dovrel

// Every planned stretch is within the cap, the stretches are in order and
// apart, and together they hold every CFDI of the period: a day the plan
// drops is a day whose CFDI are never asked for.
TEST(PlanTramos, StretchesCoverEveryCfdiWithinTheCap) {
    struct Caso {
        const char* nombre;
        Tramo periodo;
        std::map<QDate, std::int64_t> por_dia;
        std::int64_t cap;
        std::vector<Tramo> esperados;  // empty: only the properties are checked
        std::vector<Tramo> excedidos;
    };
    std::map<QDate, std::int64_t> enero;  // 5 a day
    for (QDate x = d("2024-01-01"); x <= d("2024-01-31"); x = x.addDays(1)) enero[x] = 5;
    std::map<QDate, std::int64_t> anio;  // 2,000 a month, uneven days
    for (QDate x = d("2024-01-01"); x <= d("2024-12-31"); x = x.addDays(1)) anio[x] = 40 + x.day() % 30;
    const std::vector<Caso> casos = {
        {"under the cap: one request", {d("2024-01-01"), d("2024-01-31")}, enero, 155,
         {{d("2024-01-01"), d("2024-01-31")}}, {}},
        {"one over: halves, the first the shorter", {d("2024-01-01"), d("2024-01-31")}, enero, 154,
         {{d("2024-01-01"), d("2024-01-15")}, {d("2024-01-16"), d("2024-01-31")}}, {}},
        {"empty stretches are not asked for", {d("2024-01-01"), d("2024-01-31")},
         {{d("2024-01-01"), 3}, {d("2024-01-31"), 3}}, 4,
         {{d("2024-01-01"), d("2024-01-15")}, {d("2024-01-16"), d("2024-01-31")}}, {}},
        {"an empty half is left out", {d("2024-01-01"), d("2024-01-31")},
         {{d("2024-01-20"), 3}, {d("2024-01-31"), 3}}, 4,
         {{d("2024-01-16"), d("2024-01-23")}, {d("2024-01-24"), d("2024-01-31")}}, {}},
        {"a day over the cap is reported, not looped", {d("2024-01-01"), d("2024-01-04")},
         {{d("2024-01-02"), 9}, {d("2024-01-04"), 1}}, 5,
         {{d("2024-01-03"), d("2024-01-04")}}, {{d("2024-01-02"), d("2024-01-02")}}},
        {"nothing at all", {d("2024-01-01"), d("2024-01-31")}, {}, 10, {}, {}},
        {"counts outside the period are ignored", {d("2024-02-01"), d("2024-02-29")}, enero, 1, {}, {}},
        {"a year with a small cap", {d("2024-01-01"), d("2024-12-31")}, anio, 1000, {}, {}},
        {"a single day", {d("2024-03-05"), d("2024-03-05")}, anio, 1000,
         {{d("2024-03-05"), d("2024-03-05")}}, {}},
    };
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nombre);
        const Plan plan = dovrel::plan_tramos(c.periodo, c.por_dia, c.cap);
        if (!c.esperados.empty() || c.por_dia.empty()) EXPECT_EQ(plan.tramos, c.esperados);
        EXPECT_EQ(plan.excedidos, c.excedidos);
        std::int64_t cubiertos = 0, total = 0;
        for (const auto& [dia, n] : c.por_dia)
            if (dia >= c.periodo.desde && dia <= c.periodo.hasta) total += n;
        QDate previo = c.periodo.desde.addDays(-1);
        for (const auto& t : plan.tramos) {
            EXPECT_GT(t.desde, previo);
            EXPECT_LE(t.desde, t.hasta);
            EXPECT_LE(t.hasta, c.periodo.hasta);
            previo = t.hasta;
            std::int64_t n = 0;
            for (const auto& [dia, k] : c.por_dia)
                if (dia >= t.desde && dia <= t.hasta) n += k;
            EXPECT_LE(n, c.cap);
            EXPECT_GT(n, 0);
            cubiertos += n;
        }
        for (const auto& t : plan.excedidos)
            for (const auto& [dia, k] : c.por_dia)
                if (dia == t.desde) cubiertos += k;
        EXPECT_EQ(cubiertos, total);
    }
}

TEST(PlanTramos, HalvesAreWholeDaysAndMeet) {
    for (const auto& [desde, hasta] : std::vector<std::pair<const char*, const char*>>{
             {"2024-01-01", "2024-01-02"}, {"2024-01-01", "2024-01-31"}, {"2024-02-01", "2024-02-29"},
             {"2023-12-31", "2024-01-01"}, {"2024-01-01", "2024-12-31"}}) {
        const Tramo t{d(desde), d(hasta)};
        const auto [a, b] = dovrel::split_tramo(t);
        EXPECT_EQ(a.desde, t.desde) << desde;
        EXPECT_EQ(b.hasta, t.hasta) << desde;
        EXPECT_EQ(a.hasta.addDays(1), b.desde) << desde;
        EXPECT_LE(a.dias(), b.dias()) << desde;
        EXPECT_LE(b.dias() - a.dias(), 1) << desde;
    }
}

// ------------------------------------------------------------ whole runs

namespace {

using dovrel::test::CliRun;
using dovrel::test::FakeSat;
using dovrel::test::test_fiel;
namespace fs = std::filesystem;

const std::string kRfc = "EKU9003173C9";

// UUID -> how many XML files under `carpeta` carry it (by their stamp).
std::map<std::string, int> uuids_on_disk(const fs::path& carpeta) {
    std::map<std::string, int> n;
    for (const auto& e : fs::recursive_directory_iterator(carpeta)) {
        if (!e.is_regular_file() || e.path().extension() != ".xml") continue;
        const std::string u = dovrel::uuid_timbre(dovrel::test::read_file(e.path().string()));
        if (!u.empty()) ++n[u];
    }
    return n;
}

std::set<std::string> vigentes(const std::vector<FakeSat::CfdiFalso>& cfdis) {
    std::set<std::string> s;
    for (const auto& c : cfdis)
        if (!c.cancelado && !c.sin_xml) s.insert(c.uuid);
    return s;
}

class Sincronizar : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(dovrel::test::cli_path())) GTEST_SKIP() << "build the target dovrel-cli first";
        sat.use();
        setenv("DOVREL_SAT_LEDGER_PATH", ledger_path.c_str(), 1);
        setenv("DOVREL_SAT_ESPERA_INICIAL_S", "0.01", 1);
        setenv("DOVREL_SAT_ESPERA_MAXIMA_S", "0.05", 1);
        setenv("DOVREL_SAT_SINCRONIZAR_MAX_H", "0.02", 1);  // 72 s: far more than any run here needs
        unsetenv("DOVREL_SAT_CFDI_POR_SOLICITUD");
        setenv("DOVREL_FIEL_PASSWORD", test_fiel().password.c_str(), 1);
        setenv("LC_ALL", "C", 1);
        fs::create_directories(destino);
    }
    void TearDown() override {
        for (const auto& p : sat.problems()) ADD_FAILURE() << "SAT fake: " << p;
    }
    std::vector<std::string> args(const std::vector<std::string>& more = {}) const {
        std::vector<std::string> v = {"sat", "sincronizar", "--cer", test_fiel().cer_path, "--key",
                                      test_fiel().key_path, "--desde", "2026-01-01", "--hasta", "2026-01-31",
                                      "--consulta", "Recibidos", "--destino", destino.string()};
        v.insert(v.end(), more.begin(), more.end());
        return v;
    }
    CliRun run(const std::vector<std::string>& more = {}) { return dovrel::test::run_cli(dir, args(more)); }
    //! The CFDI requests the fake received, as (FechaInicial, FechaFinal).
    std::vector<std::pair<std::string, std::string>> cfdi_requests() const {
        std::vector<std::pair<std::string, std::string>> v;
        for (const auto& r : sat.recibidas())
            if (r.operacion.rfind("SolicitaDescarga", 0) == 0 && r.atributos.at("TipoSolicitud") == "CFDI")
                v.emplace_back(r.atributos.at("FechaInicial"), r.atributos.at("FechaFinal"));
        return v;
    }
    int requests_sent() const {
        int n = 0;
        for (const auto& r : sat.recibidas()) n += r.operacion.rfind("SolicitaDescarga", 0) == 0;
        return n;
    }

    FakeSat sat;
    dovrel::TempDir made{"sincronizar"};
    fs::path dir = made.path();
    fs::path destino = dir / "CFDI recibidos";
    std::string ledger_path = (dir / "descargas.sqlite").string();
};

}  // namespace

// A month over SAT's cap is answered 5003 and halved until each half fits,
// with or without the metadata plan; no period is asked for twice, every
// vigente CFDI lands once, and the reconciliation workbook has its sheets.
TEST_F(Sincronizar, MonthOverTheCapIsSplitUntilItFits) {
    for (const bool sin_metadata : {false, true}) {
        SCOPED_TRACE(sin_metadata ? "--sin-metadata" : "with metadata");
        FakeSat& s = sat;
        auto cfdis = FakeSat::generar(40, "2026-01-01", "2026-01-31", true, 8);
        s.periodo(cfdis);
        s.cap_cfdi = 12;
        s.xml_por_paquete = 4;
        const std::size_t antes = cfdi_requests().size();
        fs::remove_all(destino);
        fs::remove(ledger_path);
        const CliRun r = run(sin_metadata ? std::vector<std::string>{"--sin-metadata"} : std::vector<std::string>{});
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_NE(r.err.find("se divide"), std::string::npos) << r.err;

        const auto pedidos = cfdi_requests();
        const std::set<std::pair<std::string, std::string>> distintos(pedidos.begin() + antes, pedidos.end());
        EXPECT_EQ(distintos.size(), pedidos.size() - antes) << "a period was requested twice";
        EXPECT_GT(distintos.size(), 2u);
        for (const auto& sp : s.solicitudes_periodo())
            if (!sp.metadata && sp.codigo == "5000") EXPECT_LE(sp.numero, 12);

        const auto en_disco = uuids_on_disk(destino);
        std::set<std::string> vistos;
        for (const auto& [u, n] : en_disco) {
            EXPECT_EQ(n, 1) << u;
            vistos.insert(u);
        }
        EXPECT_EQ(vistos, vigentes(cfdis));

        const fs::path libro = destino / "Conciliación EKU9003173C9 2026-01-01 a 2026-01-31.xlsx";
        ASSERT_TRUE(fs::exists(libro)) << r.out;
        EXPECT_EQ(r.out, libro.string() + "\n");
        const auto nombres = dovrel::read_xlsx(libro.string()).sheet_names();
        for (const char* hoja : {"Resumen", "Faltantes", "Cancelados", "Sin metadata"})
            EXPECT_NE(std::find(nombres.begin(), nombres.end(), hoja), nombres.end()) << hoja;
    }
}

// kill -9 while packages arrive: the next run finishes the job without
// sending a request again or fetching a package the ledger saw delivered.
TEST_F(Sincronizar, RunKilledWhileDownloadingResumesWithoutSpendingAnything) {
    const auto cfdis = FakeSat::generar(80, "2026-01-01", "2026-01-31", true);
    sat.periodo(cfdis);
    sat.xml_por_paquete = 2;  // 40 packages, a second or more of downloads
    sat.latencia_ms = 100;
    const pid_t pid = dovrel::test::spawn_cli(dir, args());

    // Wait for the ledger to hold a delivery, then kill.
    std::set<std::string> entregados;
    const auto hasta = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (entregados.empty() && std::chrono::steady_clock::now() < hasta) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        try {
            dovrel::Ledger ledger(ledger_path);
            for (const auto& s : ledger.solicitudes())
                if (s.tipo_datos == "CFDI")
                    for (const auto& p : s.paquetes)
                        if (ledger.paquete(p).entregas > 0) entregados.insert(p);
        } catch (const dovrel::LedgerError&) {
            // Not created yet, or busy: look again.
        }
    }
    kill(pid, SIGKILL);
    EXPECT_EQ(dovrel::test::wait_cli(pid, 10), 128 + SIGKILL);
    ASSERT_FALSE(entregados.empty()) << "no package was delivered within a minute";

    // What the ledger holds once the process is gone (a delivery may have
    // landed between the last look and the kill).
    std::map<std::string, int> descargas;
    {
        dovrel::Ledger ledger(ledger_path);
        for (const auto& s : ledger.solicitudes())
            for (const auto& p : s.paquetes)
                if (ledger.paquete(p).entregas > 0) descargas[p] = sat.descargas(p);
    }
    ASSERT_LT(descargas.size(), 40u) << "the run ended before the kill; nothing was interrupted";
    const int enviadas = requests_sent();

    sat.latencia_ms = 0;
    const CliRun r = run();
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(requests_sent(), enviadas) << "a request was sent again";
    for (const auto& [p, n] : descargas) EXPECT_EQ(sat.descargas(p), n) << p << " fetched again";
    std::set<std::string> vistos;
    for (const auto& [u, n] : uuids_on_disk(destino)) {
        EXPECT_EQ(n, 1) << u;
        vistos.insert(u);
    }
    EXPECT_EQ(vistos, vigentes(cfdis));
}

// UUIDs already under the destination, under other names and in a subfolder,
// are not written again and count as "ya existente".
TEST_F(Sincronizar, CfdiAlreadyOnDiskUnderOtherNamesAreNotWrittenAgain) {
    const auto cfdis = FakeSat::generar(10, "2026-01-01", "2026-01-31", true);
    sat.periodo(cfdis);
    fs::create_directories(destino / "2026" / "enero");
    std::ofstream(destino / "2026" / "enero" / "factura proveedor.xml") << FakeSat::xml_cfdi(cfdis[2]);
    std::ofstream(destino / "copia.XML.xml") << FakeSat::xml_cfdi(cfdis[7]);
    std::ofstream(destino / "5.xml") << FakeSat::xml_cfdi(cfdis[5]);

    const CliRun r = run();
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("Archivos nuevos: 7, ya existentes: 3"), std::string::npos) << r.err;
    std::set<std::string> vistos;
    for (const auto& [u, n] : uuids_on_disk(destino)) {
        EXPECT_EQ(n, 1) << u;
        vistos.insert(u);
    }
    EXPECT_EQ(vistos, vigentes(cfdis));
    EXPECT_TRUE(fs::exists(destino / "2026" / "enero" / "factura proveedor.xml"));
}

// A CFDI request SAT keeps in state 1 past the run's time: exit 2, the
// request kept open in the ledger and listed as pending; the next run takes
// it up instead of sending it again.
TEST_F(Sincronizar, RequestStillInProcessEndsWithTwoAndIsTakenUpNextRun) {
    const auto cfdis = FakeSat::generar(12, "2026-01-01", "2026-01-31", true);
    sat.periodo(cfdis);
    std::atomic<bool> atascada{true};
    sat.en_proceso = [&](const std::map<std::string, std::string>& a) {
        return a.at("TipoSolicitud") == "CFDI" && atascada ? INT_MAX : 0;
    };
    setenv("DOVREL_SAT_SINCRONIZAR_MAX_H", "0.0002", 1);  // under a second
    CliRun r = run();
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("Pendiente"), std::string::npos) << r.err;
    ASSERT_EQ(cfdi_requests().size(), 1u);
    {
        dovrel::Ledger ledger(ledger_path);
        int abiertas = 0;
        for (const auto& s : ledger.solicitudes())
            if (s.tipo_datos == "CFDI") {
                // A slow machine may spend the run's second before the first
                // verification; either way the request stays open.
                EXPECT_TRUE(s.estado.empty() || s.estado == "1") << s.estado;
                abiertas += s.abierta();
            }
        EXPECT_EQ(abiertas, 1);
    }
    EXPECT_TRUE(fs::exists(destino / "Conciliación EKU9003173C9 2026-01-01 a 2026-01-31.xlsx"));

    atascada = false;
    setenv("DOVREL_SAT_SINCRONIZAR_MAX_H", "0.02", 1);
    r = run();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(cfdi_requests().size(), 1u) << "the open request was sent again";
    EXPECT_EQ(uuids_on_disk(destino).size(), 12u);
}

// A second run on the same ledger while one holds it is refused before it
// sends anything; Ctrl+C then ends the first with 130.
TEST_F(Sincronizar, SecondRunAtOnceIsRefusedAndCtrlCStopsTheFirst) {
    sat.periodo(FakeSat::generar(6, "2026-01-01", "2026-01-31", true));
    sat.en_proceso = [](const std::map<std::string, std::string>& a) {
        return a.at("TipoSolicitud") == "CFDI" ? INT_MAX : 0;
    };
    const pid_t primera = dovrel::test::spawn_cli(dir, args());
    const auto hasta = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (cfdi_requests().empty() && std::chrono::steady_clock::now() < hasta)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(cfdi_requests().size(), 1u);
    const int enviadas = requests_sent();

    const CliRun segunda = run();
    EXPECT_EQ(segunda.code, 1);
    EXPECT_NE(segunda.err.find("dovrel-cli: "), std::string::npos) << segunda.err;
    EXPECT_NE(segunda.err.find(ledger_path), std::string::npos) << "the message names the ledger: " << segunda.err;
    EXPECT_EQ(requests_sent(), enviadas);

    kill(primera, SIGINT);
    EXPECT_EQ(dovrel::test::wait_cli(primera, 30), 130);
    const std::string err = dovrel::test::read_file((dir / "bg.err.txt").string());
    EXPECT_NE(err.find("cancelada"), std::string::npos) << err;
}

// The ledger's quota guard on the command line: a period whose one earlier
// CFDI request expired needs --forzar for SAT's last; one requested twice is
// refused even with it. Nothing is sent to SAT for a refused period.
TEST_F(Sincronizar, QuotaGuardAsksForForzarAndRefusesAThird) {
    struct Caso {
        const char* nombre;
        int anteriores;
        bool forzar;
        int salida;
        const char* texto;  // on standard error
        int enviadas;       // CFDI requests sent to SAT
    };
    const std::vector<Caso> casos = {
        {"one earlier, no --forzar", 1, false, 1, "use --forzar", 0},
        {"one earlier, --forzar", 1, true, 0, "esta sería la última", 1},
        {"two earlier, --forzar", 2, true, 1, "ya se solicitó dos veces", 0},
    };
    const auto cfdis = FakeSat::generar(10, "2026-01-01", "2026-01-31", true);
    sat.periodo(cfdis);
    for (const auto& c : casos) {
        SCOPED_TRACE(c.nombre);
        fs::remove(ledger_path);
        fs::remove_all(destino);
        {
            // Earlier requests of the same month, expired at SAT.
            dovrel::Ledger ledger(ledger_path);
            dovrel::ParametrosSolicitud p;
            p.recibidos = true;
            p.rfc_solicitante = p.rfc = kRfc;
            p.fecha_inicial = "2026-01-01T00:00:00";
            p.fecha_final = "2026-01-31T23:59:59";
            p.tipo_solicitud = "CFDI";
            p.estado_comprobante = "Vigente";
            for (int i = 0; i < c.anteriores; ++i) {
                const std::string id = "0000000" + std::to_string(i) + "-aaaa-4bbb-8ccc-dddddddddddd";
                ledger.record_solicitud(p, {id, "5000", "Solicitud Aceptada"}, 1'700'000'000 + i);
                ledger.record_verificacion(id, {"6", "5000", "5000", "Vencida", 0, {}}, 1'700'000'100 + i);
            }
        }
        const std::size_t antes = cfdi_requests().size();
        const CliRun r = run(c.forzar ? std::vector<std::string>{"--forzar"} : std::vector<std::string>{});
        EXPECT_EQ(r.code, c.salida) << r.err;
        EXPECT_NE(r.err.find(c.texto), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("<br>"), std::string::npos) << r.err;
        EXPECT_EQ(cfdi_requests().size() - antes, static_cast<std::size_t>(c.enviadas));
        EXPECT_EQ(uuids_on_disk(destino).size(), c.salida == 0 ? 10u : 0u);
    }
}

// A package SAT delivers as a ZIP that does not read back still counts as a
// delivery: after two such, the ledger refuses a third fetch, in this run
// and the next, instead of asking SAT again for what it no longer hands out.
TEST_F(Sincronizar, UnreadablePackageCountsAsDelivered) {
    sat.periodo(FakeSat::generar(4, "2026-01-01", "2026-01-31", true));
    // The fake's id of its first request, and of that request's one package.
    char id[40];
    std::snprintf(id, sizeof id, "5A7E%04X-0000-4000-8000-%012X", 1u, 2654435761u);
    const std::string paquete = std::string(id) + "_01";
    sat.respuesta_cruda(paquete, 200, FakeSat::sobre_paquete("bm8gZXMgdW4gWklQ"));  // "no es un ZIP"

    CliRun r = run({"--sin-metadata"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(sat.descargas(paquete), 2);
    {
        dovrel::Ledger ledger(ledger_path);
        const dovrel::PaqueteRegistrado p = ledger.paquete(paquete);
        EXPECT_EQ(p.entregas, 2);
        EXPECT_FALSE(p.verificado);
    }

    r = run({"--sin-metadata"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find("ya se entregó 2 veces"), std::string::npos) << r.err;
    EXPECT_EQ(sat.descargas(paquete), 2) << "a third download was asked for";
}

// SAT accepts a CFDI request and the ledger then fails to record it (a full
// disk): the run ends with its id in the message and in a request file, and
// the next run takes that request up instead of spending another of the
// period's two.
TEST_F(Sincronizar, AcceptedRequestTheLedgerCannotRecordIsNotLost) {
    const auto cfdis = FakeSat::generar(4, "2026-01-01", "2026-01-31", true);
    sat.periodo(cfdis);
    char id[40];
    std::snprintf(id, sizeof id, "5a7e%04x-0000-4000-8000-%012x", 1u, 2654435761u);  // the fake's first request
    { dovrel::Ledger crear(ledger_path); }
    const auto sql = [&](const char* texto) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(ledger_path.c_str(), &db), SQLITE_OK);
        char* fallo = nullptr;
        EXPECT_EQ(sqlite3_exec(db, texto, nullptr, nullptr, &fallo), SQLITE_OK) << (fallo ? fallo : "");
        sqlite3_free(fallo);
        sqlite3_close(db);
    };
    sql("CREATE TRIGGER lleno BEFORE INSERT ON solicitudes BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END");

    CliRun r = run({"--sin-metadata"});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(std::string("El SAT aceptó la solicitud CFDI ") + id), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("la siguiente ejecución la retoma"), std::string::npos) << r.err;
    std::vector<fs::path> archivos;
    for (const auto& e : fs::directory_iterator(dir / dovrel::kCarpetaSolicitudes)) archivos.push_back(e.path());
    ASSERT_EQ(archivos.size(), 1u);
    EXPECT_EQ(dovrel::read_id_solicitud(archivos[0]), std::optional<std::string>(id));
    ASSERT_EQ(cfdi_requests().size(), 1u);

    sql("DROP TRIGGER lleno");
    r = run({"--sin-metadata"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(cfdi_requests().size(), 1u) << "the accepted request was sent again";
    EXPECT_NE(r.err.find("retomadas: 1"), std::string::npos) << r.err;
    EXPECT_EQ(uuids_on_disk(destino).size(), 4u);
}

// What a run deletes has another copy on the disk first: each package is
// flushed before it takes its name (its delivery is then recorded), and the
// CFDI placed from it before its ZIP goes, so that a power cut cannot take
// both. Seen from the system calls the command makes.
TEST_F(Sincronizar, PlacedFilesReachTheDiskBeforeTheirZipGoes) {
    using dovrel::test::first_line;
    if (!dovrel::test::can_trace()) GTEST_SKIP() << "strace cannot trace here";
    sat.periodo(FakeSat::generar(6, "2026-01-01", "2026-01-31", true));
    sat.xml_por_paquete = 2;
    using dovrel::test::shell_quote;
    std::string command = "cd " + shell_quote(dir.string()) + " && " +
                          dovrel::test::strace_prefix(dir / "trace.txt", "fsync,syncfs,rename,renameat,renameat2,unlink,unlinkat") +
                          shell_quote(dovrel::test::cli_path());
    for (const auto& a : args({"--sin-metadata"})) command += " " + shell_quote(a);
    command += " >run.out.txt 2>run.err.txt";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << dovrel::test::read_file((dir / "run.err.txt").string());
    EXPECT_EQ(uuids_on_disk(destino).size(), 6u);

    const std::vector<std::string> lines = dovrel::test::trace_lines(dir / "trace.txt");
    int zips = 0;
    for (long renamed = 0; (renamed = first_line(lines, {"rename", ".zip.parcial\", \""}, renamed)) >= 0; ++renamed) {
        ++zips;
        const std::string& line = lines[static_cast<std::size_t>(renamed)];
        const std::size_t from = line.find('"') + 1;
        const std::string parcial = line.substr(from, line.find('"', from) - from);
        const std::string zip = parcial.substr(0, parcial.size() - std::string(".parcial").size());
        SCOPED_TRACE(zip);
        const long flushed = first_line(lines, {"fsync(", parcial + ">"});
        EXPECT_GE(flushed, 0) << "the package was never flushed";
        EXPECT_LT(flushed, renamed);
        const long deleted = first_line(lines, {"unlink", "\"" + zip + "\""});
        ASSERT_GE(deleted, 0) << "the ZIP was kept";
        // By the thread that deletes it, after the ZIP was there.
        const std::string thread = dovrel::test::thread_of(lines[static_cast<std::size_t>(deleted)]);
        long placed = renamed;
        while ((placed = first_line(lines, {"syncfs(", destino.string() + ">"}, placed + 1)) >= 0 &&
               dovrel::test::thread_of(lines[static_cast<std::size_t>(placed)]) != thread) {
        }
        EXPECT_GE(placed, 0) << "the placed CFDI were never flushed";
        EXPECT_LT(placed, deleted);
    }
    EXPECT_EQ(zips, 3);
}

// ------------------------------------------------ the entry, with a clock

namespace {

class SincronizarReloj : public ::testing::Test {
protected:
    void SetUp() override {
        sat.use();
        servicio = dovrel::ServicioSat::desde_ajustes();
        sat.periodo(FakeSat::generar(8, "2026-01-01", "2026-01-31", true));
    }
    void TearDown() override {
        for (const auto& p : sat.problems()) ADD_FAILURE() << "SAT fake: " << p;
    }
    dovrel::OpcionesSincronizacion opciones() const {
        dovrel::OpcionesSincronizacion o;
        o.rfc = kRfc;
        o.recibidos = true;
        o.desde = d("2026-01-01");
        o.hasta = d("2026-01-31");
        o.destino = fs::path(made.path()) / "destino";
        o.espera_inicial_s = 0.01;
        o.espera_maxima_s = 0.04;
        o.max_horas = 0.05;
        o.trabajadores = 2;
        return o;
    }
    dovrel::ResultadoSincronizacion run(const dovrel::HooksSincronizacion& hooks) {
        dovrel::Ledger ledger(ledger_path);
        return dovrel::run_sincronizacion(ledger, fiel, servicio, opciones(), hooks);
    }
    int cfdi_requests() const {
        int n = 0;
        for (const auto& r : sat.recibidas())
            n += r.operacion.rfind("SolicitaDescarga", 0) == 0 && r.atributos.at("TipoSolicitud") == "CFDI";
        return n;
    }

    FakeSat sat;
    dovrel::ServicioSat servicio;
    dovrel::Fiel fiel = dovrel::Fiel::crear(test_fiel().cer, test_fiel().key, test_fiel().password);
    dovrel::TempDir made{"sincronizar_reloj"};
    fs::path ledger_path = fs::path(made.path()) / "descargas.sqlite";
};

}  // namespace

// The pause starts at sat_espera_inicial_s for each newly sent request and
// doubles up to sat_espera_maxima_s while SAT keeps it in process.
TEST_F(SincronizarReloj, PollingBacksOffWhileSatPrepares) {
    sat.en_proceso = [](const std::map<std::string, std::string>& a) { return a.at("TipoSolicitud") == "CFDI" ? 4 : 0; };
    std::vector<int> esperas;
    dovrel::HooksSincronizacion hooks;
    hooks.wait = [&](int ms) {
        esperas.push_back(ms);
        return true;
    };
    const auto r = run(hooks);
    EXPECT_EQ(r.fin, dovrel::ResultadoSincronizacion::Fin::completa);
    // Metadata: one pause before its first verification. CFDI: the first
    // pause again, then doubled, then held at the longest.
    EXPECT_EQ(esperas, (std::vector<int>{10, 10, 20, 40, 40, 40}));
}

// A request SAT has held past 72 hours is reported as waiting on SAT: the
// run stops waiting for it, and neither this run nor the next sends it again.
TEST_F(SincronizarReloj, RequestOlderThanSeventyTwoHoursIsLeftToSat) {
    sat.en_proceso = [](const std::map<std::string, std::string>& a) {
        return a.at("TipoSolicitud") == "CFDI" ? INT_MAX : 0;
    };
    std::int64_t reloj = 1'800'000'000;
    std::vector<std::string> lineas;
    int esperas = 0;
    dovrel::HooksSincronizacion hooks;
    hooks.now = [&] { return reloj; };
    hooks.wait = [&](int) {
        ++esperas;
        reloj += 25 * 3600;
        return true;
    };
    hooks.progress = [&](const std::string& l) { lineas.push_back(l); };

    auto r = run(hooks);
    EXPECT_EQ(r.fin, dovrel::ResultadoSincronizacion::Fin::pendiente);
    ASSERT_EQ(r.pendientes.size(), 1u);
    EXPECT_NE(r.pendientes[0].find("esperando al SAT"), std::string::npos) << r.pendientes[0];
    EXPECT_EQ(cfdi_requests(), 1);
    EXPECT_LE(esperas, 5) << "the run kept waiting for a request SAT holds";

    esperas = 0;
    reloj += 3600;
    r = run(hooks);
    EXPECT_EQ(r.fin, dovrel::ResultadoSincronizacion::Fin::pendiente);
    EXPECT_EQ(r.solicitudes_enviadas, 0);
    EXPECT_EQ(cfdi_requests(), 1);
    EXPECT_EQ(esperas, 0);
    ASSERT_EQ(r.pendientes.size(), 1u);
    EXPECT_NE(r.pendientes[0].find("esperando al SAT"), std::string::npos) << r.pendientes[0];
}

// A token SAT no longer takes fails the pass as a dropped connection does:
// the next pass authenticates again inside its own call, so a failed
// authentication there is one more failed pass, not an exception that ends
// the run without its reconciliation; and three in a row are an error even
// when every renewal succeeds, instead of polling until the run's time ends.
TEST(SincronizarToken, InvalidTokenFailsThePassNotTheRun) {
    for (const bool autenticacion_caida : {true, false}) {
        SCOPED_TRACE(autenticacion_caida ? "authentication down after the request" : "authentication working");
        FakeSat sat;
        sat.use();
        sat.verificaciones({{"0", "5000", "5000", "Token invalido", 0, {}}});
        dovrel::TempDir made{"sincronizar_token"};
        dovrel::Ledger ledger(fs::path(made.path()) / "descargas.sqlite");
        const dovrel::ServicioSat servicio = dovrel::ServicioSat::desde_ajustes();
        const dovrel::Fiel fiel = dovrel::Fiel::crear(test_fiel().cer, test_fiel().key, test_fiel().password);
        dovrel::OpcionesSincronizacion o;
        o.rfc = kRfc;
        o.recibidos = true;
        o.desde = d("2026-01-01");
        o.hasta = d("2026-01-31");
        o.sin_metadata = true;
        o.destino = fs::path(made.path()) / "destino";
        o.espera_inicial_s = 0.01;
        o.espera_maxima_s = 0.01;
        o.max_horas = 0.001;
        int esperas = 0;
        dovrel::HooksSincronizacion hooks;
        hooks.wait = [&](int) {
            ++esperas;
            sat.rechazar_autenticacion = autenticacion_caida;
            return true;
        };
        dovrel::ResultadoSincronizacion r;
        ASSERT_NO_THROW(r = dovrel::run_sincronizacion(ledger, fiel, servicio, o, hooks));
        EXPECT_EQ(r.fin, dovrel::ResultadoSincronizacion::Fin::error);
        ASSERT_EQ(r.errores.size(), 1u);
        EXPECT_NE(r.errores[0].find("No se pudo verificar la solicitud"), std::string::npos) << r.errores[0];
        EXPECT_FALSE(r.conciliacion.empty());
        EXPECT_EQ(esperas, 3);
        for (const auto& p : sat.problems()) ADD_FAILURE() << "SAT fake: " << p;
    }
}
