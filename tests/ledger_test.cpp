// The download ledger on its own: what it keeps, what counts as the same
// request, the guards read from it, and how it refuses a file it must not
// touch (damaged, newer, held by another run) without losing a byte.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "download/ledger.h"
#include "support/fake_sat.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace dovrel;
using dovrel::test::read_file;

namespace {

// The base request used by every test: an issued CFDI request for January 2024, with the same RFC
// as requester and subject and the Vigente filter. Tests vary one field from here.
ParametrosSolicitud cfdi(const std::string& desde = "2024-01-01T00:00:00",
                         const std::string& hasta = "2024-01-31T23:59:59") {
    ParametrosSolicitud p;
    p.rfc_solicitante = p.rfc = "EKU9003173C9";
    p.fecha_inicial = desde;
    p.fecha_final = hasta;
    p.tipo_solicitud = "CFDI";
    p.estado_comprobante = "Vigente";
    return p;
}

// An accepted answer: the id, code 5000 and its text, in that member order.
RespuestaSolicitud aceptada(const std::string& id) { return {id, "5000", "Solicitud Aceptada"}; }

Verificacion estado(const std::string& e, std::vector<std::string> paquetes = {}) {
    Verificacion v;
    v.estado_solicitud = e;
    v.cod_estatus = v.codigo_estado_solicitud = "5000";
    // Ten CFDIs per package, so two packages give the 20 checked for request a-1.
    v.numero_cfdis = static_cast<std::int64_t>(paquetes.size()) * 10;
    v.paquetes = std::move(paquetes);
    return v;
}

// Something the ledger must refuse: the message names the file, and the
// file is left byte for byte as it was.
void expect_refused(const fs::path& file, const std::string& words) {
    // The bytes are read before the open attempt, so the final check shows that a refused open
    // left the file unchanged.
    const std::string before = read_file(file.string());
    try {
        Ledger l(file);
        // Reached only if the constructor returned normally, so the file was opened when it should
        // have been refused.
        ADD_FAILURE() << "opened " << file;
    } catch (const LedgerError& e) {
        EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(words), std::string::npos) << e.what();
    }
    EXPECT_TRUE(read_file(file.string()) == before) << file << " changed";
}

std::int64_t count(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr);
    std::int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
    sqlite3_finalize(st);
    sqlite3_close(db);
    return n;
}

class LedgerTest : public ::testing::Test {
protected:
    TempDir made{"ledger"};
    fs::path dir = made.path();
    // The sub folder is not created by the fixture; the first test opens the ledger there without
    // making it.
    fs::path file = dir / "sub" / "descargas.sqlite";
};

}  // namespace

TEST_F(LedgerTest, KeepsRequestsVerificationsAndPackagesAcrossReopening) {
    {
        Ledger l(file);
        auto p = cfdi();
        p.recibidos = true;
        p.tipo_comprobante = "N";
        l.record_solicitud(p, aceptada("a-1"), 1000);
        // A refusal has no id, yet it is stored as a request row with an empty id and its code.
        l.record_solicitud(cfdi(), {std::nullopt, "5002", "Se agotó las solicitudes de por vida"}, 1001);
        l.record_verificacion("a-1", estado("1"), 1100);
        l.record_verificacion("a-1", estado("0"), 1150);  // no state of SAT's: history only
        // The last verification sets the state, the packages and the time 1200 that becomes
        // actualizada.
        l.record_verificacion("a-1", estado("3", {"A-1_01", "A-1_02"}), 1200);
        l.record_intento("a-1", "A-1_01");
        l.record_entrega("A-1_01", dir / "A-1_01.zip", 1234, "ab12");
        l.record_desempacado("A-1_01");
    }
    Ledger l(file);
    const auto all = l.solicitudes();
    ASSERT_EQ(all.size(), 2u);
    const auto& s = all[0];
    EXPECT_EQ(s.id_solicitud, "a-1");
    EXPECT_EQ(s.rfc, "EKU9003173C9");
    EXPECT_EQ(s.consulta, "Recibidos");
    EXPECT_EQ(s.tipo_datos, "CFDI");
    EXPECT_EQ(s.fecha_inicial, "2024-01-01T00:00:00");
    EXPECT_EQ(s.fecha_final, "2024-01-31T23:59:59");
    // Both filters go into one string, each as name=value, joined by ';'.
    EXPECT_EQ(s.filtros, "EstadoComprobante=Vigente;TipoComprobante=N");
    EXPECT_EQ(s.estado, "3");
    EXPECT_EQ(s.numero_cfdis, 20);
    EXPECT_EQ(s.paquetes, (std::vector<std::string>{"A-1_01", "A-1_02"}));
    EXPECT_EQ(s.creada, 1000);
    EXPECT_EQ(s.actualizada, 1200);
    EXPECT_FALSE(s.abierta());
    // Rows come back in the order they were recorded.
    EXPECT_EQ(all[1].id_solicitud, "");  // SAT's refusal is kept too
    EXPECT_EQ(all[1].cod_estatus, "5002");
    // All three verifications are kept, including the "0" one that did not change the state.
    EXPECT_EQ(count(file, "SELECT count(*) FROM verificaciones"), 3);

    const PaqueteRegistrado p = l.paquete("A-1_01");
    EXPECT_EQ(p.id_solicitud, "a-1");
    EXPECT_EQ(p.intentos, 1);
    EXPECT_EQ(p.entregas, 1);
    // bytes and sha256 come from record_entrega, which also makes the package count as verified.
    EXPECT_EQ(p.bytes, 1234u);
    EXPECT_EQ(p.sha256, "ab12");
    EXPECT_TRUE(p.verificado);
    EXPECT_TRUE(p.desempacado);
    // An unknown package yields a record with zero deliveries rather than an error.
    EXPECT_EQ(l.paquete("nadie").entregas, 0);
}

TEST_F(LedgerTest, SameRequestMeansEveryFilterAndThePeriodToTheSecond) {
    Ledger l(file);
    // Only this one request is stored, so each case finds one match or none.
    l.record_solicitud(cfdi(), aceptada("base"), 1);
    struct Case {
        const char* what;
        std::function<void(ParametrosSolicitud&)> change;
        bool same;
    };
    const std::vector<Case> cases = {
        {"identical", [](ParametrosSolicitud&) {}, true},
        {"end one second earlier", [](ParametrosSolicitud& p) { p.fecha_final = "2024-01-31T23:59:58"; }, false},
        {"start one second later", [](ParametrosSolicitud& p) { p.fecha_inicial = "2024-01-01T00:00:01"; }, false},
        {"received", [](ParametrosSolicitud& p) { p.recibidos = true; }, false},
        {"metadata", [](ParametrosSolicitud& p) { p.tipo_solicitud = "Metadata"; }, false},
        {"one kind of CFDI", [](ParametrosSolicitud& p) { p.tipo_comprobante = "I"; }, false},
        {"cancelled ones", [](ParametrosSolicitud& p) { p.estado_comprobante = "Cancelado"; }, false},
        {"another RFC", [](ParametrosSolicitud& p) { p.rfc_solicitante = p.rfc = "AAA010101AAA"; }, false},
    };
    for (const auto& c : cases) {
        auto p = cfdi();
        c.change(p);
        // Only the unchanged copy matches: a one-second shift of either end, or any other single
        // changed field, makes a different request.
        EXPECT_EQ(l.same_solicitudes(p).size(), c.same ? 1u : 0u) << c.what;
    }
}

TEST_F(LedgerTest, GuardsBeforeACfdiRequest) {
    using D = GuardaSolicitud::Decision;
    Ledger l(file);
    const auto p = cfdi();
    // With an empty ledger the request is simply sent.
    EXPECT_EQ(check_solicitud(l, p).decision, D::enviar);

    // A 5005 refusal is no request of the period's two.
    l.record_solicitud(p, {std::nullopt, "5005", "Solicitud duplicada"}, 1);
    EXPECT_EQ(check_solicitud(l, p).decision, D::enviar);

    l.record_solicitud(p, aceptada("uno"), 2);
    // An accepted request that has no settling verification makes the guard say to reuse it; ids
    // lists the open ones.
    GuardaSolicitud g = check_solicitud(l, p);
    EXPECT_EQ(g.decision, D::reutilizar);  // never verified: still open as far as we know
    EXPECT_EQ(g.ids, std::vector<std::string>{"uno"});
    EXPECT_EQ(g.mensaje, "Ya hay una solicitud idéntica abierta en el SAT: uno.<br>No se envió otra; verifique esa solicitud.");
    l.record_verificacion("uno", estado("2"), 3);
    // State "2" still counts as open.
    EXPECT_EQ(check_solicitud(l, p).decision, D::reutilizar);

    l.record_verificacion("uno", estado("5"), 4);  // rejected: it still counted at SAT
    g = check_solicitud(l, p);
    EXPECT_EQ(g.decision, D::ultima);
    EXPECT_EQ(g.mensaje, "Este periodo ya se solicitó una vez: uno.<br>El SAT solo permite dos solicitudes idénticas "
                         "de CFDI; esta sería la última para este periodo.");

    // A second accepted request, once settled, uses up the period, and both ids are named in
    // order.
    l.record_solicitud(p, aceptada("dos"), 5);
    l.record_verificacion("dos", estado("3"), 6);
    g = check_solicitud(l, p);
    EXPECT_EQ(g.decision, D::agotada);
    EXPECT_EQ(g.ids, (std::vector<std::string>{"uno", "dos"}));
    EXPECT_EQ(g.mensaje, "Este periodo ya se solicitó dos veces: uno, dos.<br>El SAT no acepta una tercera solicitud "
                         "idéntica de CFDI; no se envió.");

    auto meta = p;
    meta.tipo_solicitud = "Metadata";
    l.record_solicitud(meta, aceptada("m1"), 7);
    l.record_solicitud(meta, aceptada("m2"), 8);
    l.record_solicitud(meta, aceptada("m3"), 9);
    // Three Metadata requests for the same period still allow sending; the two-request limit is
    // only applied to CFDI.
    EXPECT_EQ(check_solicitud(l, meta).decision, D::enviar);

    // SAT's own 5002 for a period the ledger saw no request of.
    const auto otro = cfdi("2024-02-01T00:00:00", "2024-02-29T23:59:59");
    l.record_solicitud(otro, {std::nullopt, "5002", "Se agotó las solicitudes de por vida"}, 10);
    g = check_solicitud(l, otro);
    // SAT's own 5002 exhausts the period even with no accepted request on record.
    EXPECT_EQ(g.decision, D::agotada);
    EXPECT_NE(g.mensaje.find("5002"), std::string::npos) << g.mensaje;
}

TEST_F(LedgerTest, RequestFilesAreImportedOnceAndCountForTheGuards) {
    const fs::path carpeta = dir / "Solicitudes Dovrel CFDI";
    fs::create_directories(carpeta);
    // Fecha_final carries microseconds and a space rather than T. The guard below still matches
    // cfdi()'s 23:59:59, so the imported period compares equal to the second.
    std::ofstream(carpeta / "241225 R C Nó 3173C9 1 Jan 24 - 31 Jan 24.txt")
        << "{\"id_solicitud\": \"imp-1\", \"Fecha_inicial\": \"2024-01-01 00:00:00\", \"Fecha_final\": "
           "\"2024-01-31 23:59:59.999999\", \"Tipo_de_datos\": \"CFDI\", \"Tipo_de_consulta\": \"Recibidos\", "
           "\"Tipo_de_comprobante\": \"N\"}";
    std::ofstream(carpeta / "241226 E M To 3173C9 1 Jan 24 - 31 Jan 24.txt")
        << "{\"id_solicitud\": \"imp-2\", \"Fecha_inicial\": \"2024-01-01 00:00:00\", \"Fecha_final\": "
           "\"2024-01-31 23:59:59.999999\", \"Tipo_de_datos\": \"Metadata\", \"Tipo_de_consulta\": \"Emitidos\", "
           "\"Tipo_de_comprobante\": null}";
    // The file that is not JSON and the one with a null id are both skipped, which is why the
    // first import counts 2.
    std::ofstream(carpeta / "roto.txt") << "no es json";
    std::ofstream(carpeta / "sin id.txt") << "{\"id_solicitud\": null}";

    Ledger l(file);
    EXPECT_EQ(l.import_solicitudes(carpeta), 2);
    // A second import of the same folder adds nothing.
    EXPECT_EQ(l.import_solicitudes(carpeta), 0);
    ASSERT_EQ(l.solicitudes().size(), 2u);
    const auto s = l.solicitud("imp-1");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->archivo, "241225 R C Nó 3173C9 1 Jan 24 - 31 Jan 24.txt");

    // The file's period, as it was sent, is the request's: the guard sees it
    // for the certificate whose RFC ends as the file name says, and no other.
    auto p = cfdi();
    p.recibidos = true;
    p.tipo_comprobante = "N";
    GuardaSolicitud g = check_solicitud(l, p);
    EXPECT_EQ(g.decision, GuardaSolicitud::Decision::reutilizar);
    // The message names each request with its file name in parentheses.
    EXPECT_NE(g.mensaje.find("imp-1 (241225 R C Nó 3173C9 1 Jan 24 - 31 Jan 24.txt)"), std::string::npos) << g.mensaje;
    // SAT no longer knows that id: settled, not open for ever; it still counted.
    Verificacion desconocida = estado("0");
    desconocida.codigo_estado_solicitud = "5004";
    l.record_verificacion("imp-1", desconocida, 5);
    EXPECT_EQ(check_solicitud(l, p).decision, GuardaSolicitud::Decision::ultima);
    // Another RFC does not end as the file name says, so the imported request does not guard it.
    p.rfc_solicitante = p.rfc = "AAA010101AAA";
    EXPECT_EQ(check_solicitud(l, p).decision, GuardaSolicitud::Decision::enviar);

    // A request recorded when sent and its file imported afterwards is one request.
    l.record_solicitud(cfdi("2024-03-01T00:00:00", "2024-03-31T23:59:59"), aceptada("env-1"), 9);
    std::ofstream(carpeta / "240401 E C To 3173C9 1 Mar 24 - 31 Mar 24.txt") << "{\"id_solicitud\": \"env-1\"}";
    // The file's id already exists, so no row is added. The file name is attached, and the period
    // stays as it was recorded when sent.
    EXPECT_EQ(l.import_solicitudes(carpeta), 0);
    EXPECT_EQ(l.solicitud("env-1")->archivo, "240401 E C To 3173C9 1 Mar 24 - 31 Mar 24.txt");
    EXPECT_EQ(l.solicitud("env-1")->fecha_inicial, "2024-03-01T00:00:00");
}

TEST_F(LedgerTest, RefusesFilesItMustNotTouch) {
    fs::create_directories(file.parent_path());
    {
        Ledger l(file);
        // 200 requests with ids over 200 characters make a file larger than 16 KiB, big enough
        // that cutting it in half goes through stored data.
        for (int i = 0; i < 200; ++i)
            l.record_solicitud(cfdi(), aceptada("id-" + std::to_string(i) + std::string(200, 'x')), i);
    }
    const std::string whole = read_file(file.string());
    ASSERT_GT(whole.size(), 16384u);

    // Only the first half of the file is kept, so the header is intact but pages are gone.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() / 2);
    expect_refused(file, "dañado");

    // A fixed seed makes the noise and the damage below the same on every run.
    std::mt19937 gen(7);
    std::string noise(8192, '\0');
    for (auto& c : noise) c = static_cast<char>(gen());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << noise;
    expect_refused(file, "dañado");

    // SQLite's header with damaged pages behind it.
    std::string hurt = whole;
    // Every 7th byte from offset 4096 on is overwritten; the first 4096 bytes, header included,
    // are untouched.
    for (std::size_t i = 4096; i < hurt.size(); i += 7) hurt[i] = static_cast<char>(gen());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << hurt;
    expect_refused(file, "dañado");

    // The intact bytes are restored first, so only the version number differs in this case.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << whole;
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // A user_version that the ledger reports as written by a newer version.
    sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    expect_refused(file, "versión más nueva");

    const fs::path other = dir / "otra.sqlite";
    sqlite3_open(other.c_str(), &db);
    // A valid SQLite file whose tables are not the ledger's.
    sqlite3_exec(db, "CREATE TABLE clientes(x)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    expect_refused(other, "no un registro de descargas");
}

TEST_F(LedgerTest, OneRunAtATime) {
    Ledger first(file);
    first.lock_run();
    Ledger second(file);  // reading is fine; holding it for a run is not
    // A second Ledger on the same file opens for reading, but taking the run lock while the first
    // holds it throws LedgerOcupado.
    EXPECT_THROW(second.lock_run(), LedgerOcupado);

    // The lock must also hold across processes. The child reports by exit code: 0 it got the lock,
    // 3 it was refused with the file named, 4 refused without the name, 5 any other error.
    const pid_t child = fork();
    if (child == 0) {
        try {
            Ledger other(file);
            other.lock_run();
            // _exit ends the child without running the test framework's exit handlers in the
            // copied process.
            _exit(0);
        } catch (const LedgerOcupado& e) {
            _exit(std::string(e.what()).find(file.string()) != std::string::npos ? 3 : 4);
        } catch (...) {
            _exit(5);
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

// A run killed at any moment loses at most the step it was writing: every
// step reported done is there, none is half there, and the file opens.
TEST_F(LedgerTest, KillNineLosesAtMostTheStepInFlight) {
    fs::create_directories(file.parent_path());
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(pipefd[0]);
        Ledger l(file);
        for (int i = 0;; ++i) {
            const std::string id = "k-" + std::to_string(i);
            l.record_solicitud(cfdi(), aceptada(id), i);
            l.record_verificacion(id, estado("3", {id + "_01"}), i);
            l.record_entrega(id + "_01", file.parent_path() / (id + ".zip"), 10, "00");
            // i is sent only after all three records for step i have returned, so each reported
            // step is complete.
            if (write(pipefd[1], &i, sizeof i) != sizeof i) _exit(1);
        }
    }
    close(pipefd[1]);
    int done = -1, got = 0;
    while (done < 60 && read(pipefd[0], &got, sizeof got) == sizeof got) done = got;
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(pipefd[0]);

    Ledger l(file);
    const auto all = l.solicitudes();
    ASSERT_GE(static_cast<int>(all.size()), done + 1);
    // Step done+1 may have stored its request before the kill, so at most one extra request is
    // allowed.
    ASSERT_LE(static_cast<int>(all.size()), done + 2);
    // Ids run from k-0 with no gap, in the order they were written.
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].id_solicitud, "k-" + std::to_string(i));
    for (int i = 0; i <= done; ++i) {
        EXPECT_EQ(l.solicitud("k-" + std::to_string(i))->estado, "3") << i;
        // Each reported step kept its settled state and its single delivery.
        EXPECT_EQ(l.paquete("k-" + std::to_string(i) + "_01").entregas, 1) << i;
    }
    EXPECT_EQ(count(file, "PRAGMA foreign_key_check"), -1);  // no row breaks a reference
}

TEST(MayFetch, AVerifiedZipOnDiskOrTwoDeliveriesStopAFetch) {
    TempDir d{"may_fetch"};
    const fs::path zip = fs::path(d.path()) / "P_01.zip";
    // The file exists, so the case that points to it counts as a zip on disk; movido.zip is never
    // created.
    std::ofstream(zip) << "zip";
    struct Case {
        int entregas;
        bool verificado;
        fs::path zip;
        bool may;
    };
    // Fewer than two deliveries allow a fetch unless a verified zip is still at its recorded path;
    // two deliveries forbid it either way.
    const std::vector<Case> cases = {
        {0, false, "", true},
        {1, false, "", true},
        {1, true, zip, false},                                  // saved and verified, still there
        {1, true, fs::path(d.path()) / "movido.zip", true},     // verified, but gone: one delivery left
        {2, false, "", false},
        {2, true, fs::path(d.path()) / "movido.zip", false},
    };
    for (const auto& c : cases) {
        PaqueteRegistrado p;
        p.entregas = c.entregas;
        p.verificado = c.verificado;
        p.zip = c.zip.string();
        EXPECT_EQ(may_fetch(p), c.may) << c.entregas << " " << c.verificado << " " << c.zip;
    }
}
