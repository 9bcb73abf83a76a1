// Request files, verification texts, and the parallel download and safe
// unpacking of packages against the loopback stand-in of SAT.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <zip.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <openssl/sha.h>

#include "download/ledger.h"
#include "download/solicitud.h"
#include "download/validar.h"
#include "support/fake_sat.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace dovrel;
using dovrel::test::FakeSat;
using dovrel::test::test_fiel;

namespace {

// One entry of a test archive: its name, its bytes, and whether it is written as a symbolic link
// or left uncompressed.
struct Member {
    std::string name, data;
    bool link = false;
    bool stored = false;  //!< kept uncompressed, so its bytes can be altered in place
};

// Builds a ZIP on disk with libzip and returns its bytes, removing the temporary file. The path
// carries the process id so separate test processes do not share it, while calls within one
// process reuse and remove it in turn.
std::string make_zip(const std::vector<Member>& members) {
    const fs::path p = fs::temp_directory_path() / ("mk_" + std::to_string(getpid()) + ".zip");
    fs::remove(p);
    int err = 0;
    zip_t* z = zip_open(p.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (const auto& m : members) {
        // With a freep of 0, libzip does not take over the buffer and reads it only when the
        // archive is written, so the members must stay alive until zip_close.
        zip_source_t* src = zip_source_buffer(z, m.data.data(), m.data.size(), 0);
        zip_int64_t i = zip_file_add(z, m.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        // The upper 16 bits of the external attributes hold the Unix mode; S_IFLNK marks the entry
        // as a link whose data is its target.
        if (m.link) zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
        // Stored members keep their raw bytes in the archive, so a test can find them with
        // std::string::find and change one byte without breaking the compressed stream.
        if (m.stored) zip_set_file_compression(z, i, ZIP_CM_STORE, 0);
    }
    // The archive is written only here, so reading the file any earlier would give nothing.
    zip_close(z);
    std::string bytes = test::read_file(p.string());
    fs::remove(p);
    return bytes;
}

void write(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// The path member is initialised from made, which works because made is declared first and so is
// constructed first.
struct Folder {
    TempDir made{"descarga"};
    fs::path path = made.path();
};

// Lists every non-directory entry under root as a sorted relative path with forward slashes. Empty
// directories do not appear, and a missing root throws, which is why some checks test for
// existence first.
std::vector<std::string> files_under(const fs::path& root) {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (!e.is_directory()) out.push_back(fs::relative(e.path(), root).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// The month abbreviations come from the C locale. A name is built from the day (two-digit year,
// zero-padded month, unpadded day: 2024-02-05 gives 24025), the first letter of the query and data
// types, and the first two characters of the voucher type ("Nó" is two characters, not two bytes).
// Next come the RFC's last six characters, or seven for a 13-character RFC, then the period as "d
// Mon yy".
TEST(SolicitudArchivo, NamesFollowTheChoicesAndTheDay) {
    std::setlocale(LC_TIME, "C");
    struct Case {
        SolicitudUsuario s;
        QDate hoy;
        std::string name;
    } cases[] = {
        {{"ABC850101XY1", "CFDI", "Emitidos", "Todos", {2024, 1, 1}, {2024, 1, 31}}, {2024, 2, 5},
         "24025 E C To 101XY1 1 Jan 24 - 31 Jan 24.txt"},
        {{"ABCD850101XY1", "Metadata", "Recibidos", "Nómina", {2024, 12, 1}, {2024, 12, 9}}, {2024, 12, 25},
         "241225 R M Nó 0101XY1 1 Dec 24 - 9 Dec 24.txt"},
        {{"EKU9003173C9", "CFDI", "Recibidos", "Ingreso", {2025, 3, 10}, {2025, 3, 10}}, {2025, 10, 1},
         "25101 R C In 3173C9 10 Mar 25 - 10 Mar 25.txt"},
    };
    // Each case is checked separately, so one bad name does not hide the others.
    for (const auto& c : cases) EXPECT_EQ(nombre_solicitud(c.s, c.hoy), c.name);
}

TEST(SolicitudArchivo, ContentIsOneJsonLineByteForByte) {
    SolicitudUsuario s{"ABC850101XY1", "CFDI", "Emitidos", "Todos", {2024, 1, 1}, {2024, 1, 31}};
    EXPECT_EQ(contenido_solicitud("d49af78d-1c80", s),
              "{\"id_solicitud\": \"d49af78d-1c80\", \"Fecha_inicial\": \"2024-01-01 00:00:00\", "
              "\"Fecha_final\": \"2024-01-31 23:59:59.999999\", \"Tipo_de_datos\": \"CFDI\", "
              "\"Tipo_de_consulta\": \"Emitidos\", \"Tipo_de_comprobante\": null}");
    s.tipo_comprobante = "Nómina";
    s.tipo_consulta = "Recibidos";
    const std::string text = contenido_solicitud("ñ", s);
    EXPECT_EQ(text.substr(0, 27), "{\"id_solicitud\": \"\\u00f1\", ");
    EXPECT_TRUE(text.ends_with(", \"Tipo_de_comprobante\": \"N\"}")) << text;

    // To SAT: whole seconds, own RFC as receiver, Vigente.
    ParametrosSolicitud p = parametros_solicitud(s);
    EXPECT_TRUE(p.recibidos);
    // The parameters sent to SAT use a T separator and whole seconds, so the final date drops the
    // .999999 kept in the request file.
    EXPECT_EQ(p.fecha_inicial, "2024-01-01T00:00:00");
    EXPECT_EQ(p.fecha_final, "2024-01-31T23:59:59");
    EXPECT_EQ(p.rfc, "ABC850101XY1");
    EXPECT_EQ(p.tipo_comprobante, "N");
    EXPECT_EQ(p.estado_comprobante, "Vigente");
    s = {"ABC850101XY1", "Metadata", "Emitidos", "Todos", {2024, 1, 1}, {2024, 1, 31}};
    EXPECT_EQ(parametros_solicitud(s).estado_comprobante, std::nullopt);
    EXPECT_EQ(parametros_solicitud(s).tipo_comprobante, std::nullopt);

    // The two cases show a lower bound six years back from the given day, clamped so it never
    // falls before 2018-01-01.
    EXPECT_EQ(fecha_minima({2025, 1, 13}), QDate(2019, 1, 13));
    EXPECT_EQ(fecha_minima({2023, 6, 1}), QDate(2018, 1, 1));
}

TEST(Verificacion, ListingFiltersByRfcAndSortsNewestFirst) {
    Folder d;
    for (const char* n : {"240115 E C To 101XY1 1 Jan 24 - 2 Jan 24.txt", "241225 E C To 101XY1 1 Dec 24 - 2 Dec 24.txt",
                          "241225 E C To 999ZZ9 1 Dec 24 - 2 Dec 24.txt"})
        write(d.path / n, "{}");
    // Only names with the RFC's suffix are kept, without the .txt extension, ordered by the
    // leading date so that 241225 comes before 240115.
    EXPECT_EQ(list_solicitudes(d.path, "ABC850101XY1"),
              (std::vector<std::string>{"241225 E C To 101XY1 1 Dec 24 - 2 Dec 24",
                                        "240115 E C To 101XY1 1 Jan 24 - 2 Jan 24"}));
    // An empty RFC matches every file, and a folder that does not exist gives an empty list rather
    // than an error.
    EXPECT_EQ(list_solicitudes(d.path, "").size(), 3u);
    EXPECT_TRUE(list_solicitudes(d.path / "no existe", "").empty());
}

TEST(Verificacion, MessageTemplates) {
    // The status codes become their descriptive texts, the CFDI count gains a thousands separator
    // (12,345), and the package count is the size of the package list.
    Verificacion v{"5", "305", "5004", "Rechazada por el SAT", 12345, {"A_01"}};
    EXPECT_EQ(mensaje_rechazada(v),
              "<b>Solicitud rechazada</b><br>\n    Estado de la solicitud: Rechazada<br>\n    Código de estatus: "
              "Certificado Inválido El certificado puede ser invalido por múltiples razones como son el tipo, "
              "codificación incorrecta, etc<br>\n    Código de estado de solicitud: No se encontró la información");
    EXPECT_EQ(mensaje_oferta(v),
              "<b>Descarga disponible</b><br>\n    Número de CFDI: 12,345<br>\n    Número de paquetes: 1<br>\n    "
              "¿Desea realizar la descarga?");
    v = {"2", "5000", "5000", "Solicitud Aceptada", 0, {}};
    EXPECT_EQ(mensaje_en_proceso(v),
              "<b>Solicitud en proceso</b><br>\n    Estado de la solicitud: En proceso<br>\n    Código de estatus: "
              "5000<br>\n    Código de estado de solicitud: Solicitud recibida con éxito<br>\n    Mensaje: Solicitud "
              "Aceptada");
}

TEST(Desempaque, NoMemberEscapesTheSubfolder) {
    Folder d;
    const fs::path sub = d.path / "dentro" / "24025 E C To 101XY1 1 Jan 24 - 31 Jan 24";
    // Each hostile name is cut down to a relative path inside the subfolder. Leading "..", "/" and
    // a drive letter are dropped, backslashes count as separators, and "x/../../../arriba.xml"
    // becomes x/arriba.xml. The link member is not written at all.
    write(d.path / "dentro" / "P_01.zip",
          make_zip({{"../fuera.xml", "a"},
                    {"/absoluto.xml", "b"},
                    {"C:\\Windows\\unidad.xml", "c"},
                    {"x/../../../arriba.xml", "d"},
                    {"enlace", "/etc/passwd", true},
                    {"ok/uuid.xml", "<cfdi/>"}}));
    extract_and_delete_zip("P_01", d.path / "dentro", sub, 1 << 20);
    // After a successful run, the listing shows a hidden .P_01.descargado marker and no P_01.zip,
    // because the archive is deleted once it is unpacked.
    EXPECT_EQ(files_under(d.path / "dentro"),
              (std::vector<std::string>{
                  "24025 E C To 101XY1 1 Jan 24 - 31 Jan 24/.P_01.descargado",
                  "24025 E C To 101XY1 1 Jan 24 - 31 Jan 24/Windows/unidad.xml",
                  "24025 E C To 101XY1 1 Jan 24 - 31 Jan 24/absoluto.xml",
                  "24025 E C To 101XY1 1 Jan 24 - 31 Jan 24/fuera.xml",
                  "24025 E C To 101XY1 1 Jan 24 - 31 Jan 24/ok/uuid.xml",
                  "24025 E C To 101XY1 1 Jan 24 - 31 Jan 24/x/arriba.xml",
              }));
    EXPECT_FALSE(fs::exists(d.path / "fuera.xml"));

    // A link planted in the subfolder beforehand is not followed.
    fs::create_directories(d.path / "otro");
    // The link points outside the subfolder, so writing through it would place x.xml in otro.
    // Instead the extraction throws and keeps the ZIP for another attempt.
    fs::create_symlink(d.path / "otro", sub / "planta");
    write(d.path / "dentro" / "P_02.zip", make_zip({{"planta/x.xml", "x"}}));
    EXPECT_THROW(extract_and_delete_zip("P_02", d.path / "dentro", sub, 1 << 20), std::runtime_error);
    EXPECT_TRUE(fs::is_empty(d.path / "otro"));
    EXPECT_TRUE(fs::exists(d.path / "dentro" / "P_02.zip"));
}

TEST(Desempaque, ZipBombIsRefusedAndKept) {
    Folder d;
    // Two members of 8 << 20 bytes (8,388,608 each) add up to 16 MiB against a 10 << 20 limit, yet
    // they compress to under 100,000 bytes.
    const std::string zeros(8 << 20, '\0');
    write(d.path / "B_01.zip", make_zip({{"a.xml", zeros}, {"b.xml", zeros}}));
    EXPECT_LT(fs::file_size(d.path / "B_01.zip"), 100000u);
    EXPECT_THROW(extract_and_delete_zip("B_01", d.path, d.path / "sub", 10 << 20), std::runtime_error);
    EXPECT_TRUE(fs::exists(d.path / "B_01.zip"));
    // The running total passes the limit on the second member, so b.xml is never written.
    EXPECT_FALSE(fs::exists(d.path / "sub" / "b.xml"));

    // Sizes that lie: the central directory claims 10 bytes for 8 MB.
    std::string bytes = make_zip({{"c.xml", zeros}});
    const std::string real_size("\x00\x00\x80\x00", 4);
    // Every four-byte little-endian copy of the true size 8 << 20 is overwritten with 10. The
    // search resumes four bytes past each replacement, so the new bytes are never matched again.
    for (std::size_t pos = 0; (pos = bytes.find(real_size, pos)) != std::string::npos; pos += 4)
        bytes.replace(pos, 4, std::string("\x0a\x00\x00\x00", 4));
    write(d.path / "B_02.zip", bytes);
    EXPECT_THROW(extract_and_delete_zip("B_02", d.path, d.path / "sub2", 1 << 20), std::runtime_error);
    // Since the declared size cannot be trusted, the limit has to hold on the bytes actually
    // inflated. Any leftover file may not exceed 1 MiB.
    EXPECT_TRUE(!fs::exists(d.path / "sub2" / "c.xml") || fs::file_size(d.path / "sub2" / "c.xml") <= (1u << 20));
}

// A full disk, simulated by a file-size limit: every write past it fails
// (EFBIG), the last buffered piece of a small member only when it is closed.
TEST(Desempaque, FailedWriteKeepsTheZipAndLeavesNoMemberOrMarker) {
    Folder d;
    const std::string small(300, 'a'), large(20000, 'x');
    write(d.path / "F_01.zip", make_zip({{"a.txt", small}, {"b.txt", large}}));
    const fs::path sub = d.path / "sub";

    // The old limit is saved so it can be restored before any assertion or later write runs under
    // the tight one.
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    // Ignoring SIGXFSZ turns a write past the limit into an EFBIG error instead of ending the
    // process.
    auto* previous = signal(SIGXFSZ, SIG_IGN);
    rlimit tight = old;
    // With 4096 bytes, the 300-byte a.txt fits and the 20000-byte b.txt does not, so the failure
    // falls on the second member.
    tight.rlim_cur = 4096;
    setrlimit(RLIMIT_FSIZE, &tight);
    std::string error;
    try {
        extract_and_delete_zip("F_01", d.path, sub, 1 << 20);
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, previous);

    // The error names the member that failed. a.txt, which was written, is removed as well, and no
    // marker is left behind.
    EXPECT_NE(error.find("b.txt"), std::string::npos) << error;
    EXPECT_TRUE(fs::exists(d.path / "F_01.zip"));
    EXPECT_TRUE(files_under(sub).empty()) << testing::PrintToString(files_under(sub));

    // With room again the kept ZIP unpacks whole.
    extract_and_delete_zip("F_01", d.path, sub, 1 << 20);
    EXPECT_EQ(test::read_file((sub / "b.txt").string()), large);
    EXPECT_EQ(files_under(sub), (std::vector<std::string>{".F_01.descargado", "a.txt", "b.txt"}));
    EXPECT_FALSE(fs::exists(d.path / "F_01.zip"));

    // A member whose bytes do not match its CRC leaves nothing either.
    std::string bytes = make_zip({{"c.txt", "contenido original", false, true}});
    // Changing the first stored byte keeps the archive readable but makes the member's CRC check
    // fail.
    bytes[bytes.find("contenido original")] = 'C';
    write(d.path / "F_02.zip", bytes);
    EXPECT_THROW(extract_and_delete_zip("F_02", d.path, d.path / "sub2", 1 << 20), std::runtime_error);
    EXPECT_TRUE(fs::exists(d.path / "F_02.zip"));
    EXPECT_TRUE(!fs::exists(d.path / "sub2") || files_under(d.path / "sub2").empty());
}

class Paquetes : public ::testing::Test {
protected:
    // The fake is made active before the service is built from the settings and a token is
    // requested, so each test starts already authenticated.
    void SetUp() override {
        sat.use();
        servicio = ServicioSat::desde_ajustes();
        token = get_token(fiel, servicio);
    }
    void TearDown() override {
        // Anything the fake recorded as a protocol problem becomes a test failure after the test
        // body has run.
        for (const auto& p : sat.problems()) ADD_FAILURE() << "SAT fake: " << p;
    }
    FakeSat sat;
    Fiel fiel = Fiel::crear(test_fiel().cer, test_fiel().key, test_fiel().password);
    ServicioSat servicio;
    std::string token;
    Folder d;
};

TEST_F(Paquetes, ParallelDownloadRetriesOnceAndSkipsWhatIsAlreadyThere) {
    const std::string zip1 = make_zip({{"u1.xml", "<a/>"}});
    sat.paquete("P_01", zip1);
    // The third argument is how many times the fake answers with an error before delivering. The
    // result shows that one retry per package is allowed: P_02 succeeds on its second fetch, and
    // P_03 fails after two.
    sat.paquete("P_02", make_zip({{"u2.xml", "<b/>"}}), 1);  // fails once
    sat.paquete("P_03", zip1, 2);                            // fails twice
    sat.paquete("P_04", zip1);                               // already unpacked
    sat.paquete("P_05", zip1);                               // already saved, not unpacked
    const fs::path sub = d.path / "solicitud";
    write(sub / ".P_04.descargado", "");
    // A marker means the package counts as unpacked, and a saved ZIP means it counts as
    // downloaded; neither is fetched again.
    write(d.path / "P_05.zip", zip1);

    auto r = download_paquetes(fiel, token, servicio, "EKU9003173C9",
                                {"P_01", "P_02", "P_03", "P_04", "P_05", "../fuera"}, d.path, sub, 4);
    std::map<std::string, ResultadoPaquete> by_id;
    for (const auto& x : r) by_id[x.id] = x;
    EXPECT_EQ(r.size(), 6u);
    EXPECT_EQ(by_id["../fuera"].estado, EstadoPaquete::fallido);
    EXPECT_EQ(by_id["../fuera"].error, "identificador de paquete inválido: ../fuera");
    EXPECT_FALSE(fs::exists(d.path.parent_path() / "fuera.zip"));
    EXPECT_EQ(by_id["P_01"].estado, EstadoPaquete::descargado);
    EXPECT_EQ(by_id["P_02"].estado, EstadoPaquete::descargado);
    EXPECT_EQ(by_id["P_03"].estado, EstadoPaquete::fallido);
    EXPECT_EQ(by_id["P_03"].error, "El servicio del SAT respondió con un error (s:Server): Error no controlado");
    EXPECT_EQ(by_id["P_04"].estado, EstadoPaquete::ya_desempacado);
    EXPECT_EQ(by_id["P_05"].estado, EstadoPaquete::descargado);
    EXPECT_EQ(sat.descargas("P_02"), 2);
    EXPECT_EQ(sat.descargas("P_03"), 2);
    EXPECT_EQ(sat.descargas("P_04"), 0);
    EXPECT_EQ(sat.descargas("P_05"), 0);
    EXPECT_EQ(test::read_file((d.path / "P_01.zip").string()), zip1);
    EXPECT_FALSE(fs::exists(d.path / "P_03.zip"));

    std::mutex m;
    std::vector<std::string> errors;
    // The callback may be reached from several workers, so it appends under a mutex.
    auto fallo = unpack_paquetes({"P_01", "P_02", "P_05"}, d.path, sub, limite_zip(),
                                     [&](const std::string& id, const std::string& e) {
                                         std::lock_guard<std::mutex> lock(m);
                                         errors.push_back(id + e);
                                     });
    EXPECT_FALSE(fallo);
    EXPECT_TRUE(errors.empty());
    // P_04's marker from the setup stays, and each unpacked ZIP is deleted.
    EXPECT_EQ(files_under(sub), (std::vector<std::string>{".P_01.descargado", ".P_02.descargado", ".P_04.descargado",
                                                          ".P_05.descargado", "u1.xml", "u2.xml"}));
    EXPECT_FALSE(fs::exists(d.path / "P_01.zip"));
}

// Each way a download answer can fail leaves a failure with its reason and
// no file, and a ZIP cut short by an earlier run is fetched again.
TEST_F(Paquetes, FailedAnswersLeaveNothingAndATruncatedZipIsFetchedAgain) {
    const std::string zip = make_zip({{"u.xml", std::string(5000, 'u')}});
    const std::string whole = FakeSat::sobre_paquete("");
    // The declared length is 4096 bytes longer than the body actually sent, so the connection ends
    // mid-package and is reported as a lost connection.
    sat.respuesta_cruda("CORTE_01", 200, whole.substr(0, whole.find("<Paquete>") + 9) + "UEsDBBQAAAAI", whole.size() + 4096);
    sat.respuesta_cruda("B64_01", 200, FakeSat::sobre_paquete("esto no es base64!!"));
    sat.respuesta_cruda("VACIO_01", 200, FakeSat::sobre_paquete(""));
    sat.respuesta_cruda("HTTP_01", 503, "Service Unavailable");
    struct Case {
        std::string id, error_starts;
    } cases[] = {
        {"CORTE_01", "No hay conexión con el servicio del SAT: "},
        {"B64_01", "El paquete del SAT no es Base64 válido."},
        {"VACIO_01", "El SAT entregó un paquete vacío."},
        {"HTTP_01", "El servicio del SAT respondió HTTP 503"},
    };
    std::vector<std::string> ids;
    for (const auto& c : cases) ids.push_back(c.id);
    sat.paquete("TRUNCO_01", zip);
    // Half a ZIP left on disk is not taken as downloaded and is fetched again exactly once.
    write(d.path / "TRUNCO_01.zip", zip.substr(0, zip.size() / 2));
    // Whole in its structure, but a byte of a member differs from its CRC.
    const std::string stored = make_zip({{"v.xml", "<cfdi:Comprobante/>", false, true}});
    std::string damaged = stored;
    damaged[damaged.find("<cfdi:Comprobante/>")] = '[';
    sat.paquete("DANADO_01", stored);
    // The saved copy has the right structure but a wrong CRC, so the check on the saved file
    // rejects it and the good copy replaces it.
    write(d.path / "DANADO_01.zip", damaged);
    ids.insert(ids.end(), {"TRUNCO_01", "DANADO_01"});

    const auto results = download_paquetes(fiel, token, servicio, "EKU9003173C9", ids, d.path, d.path / "sub", 4);
    std::map<std::string, ResultadoPaquete> by_id;
    for (const auto& r : results) by_id[r.id] = r;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(by_id[c.id].estado, EstadoPaquete::fallido);
        // rfind with position 0 returns 0 only when the message starts with the expected prefix.
        EXPECT_EQ(by_id[c.id].error.rfind(c.error_starts, 0), 0u) << by_id[c.id].error;
        EXPECT_EQ(sat.descargas(c.id), 2);  // tried once more on its own
    }
    EXPECT_EQ(by_id["TRUNCO_01"].estado, EstadoPaquete::descargado);
    EXPECT_EQ(by_id["DANADO_01"].estado, EstadoPaquete::descargado);
    EXPECT_EQ(sat.descargas("TRUNCO_01"), 1);
    EXPECT_EQ(sat.descargas("DANADO_01"), 1);
    // Failed packages leave no ZIP, and nothing is unpacked because download_paquetes only saves.
    EXPECT_EQ(files_under(d.path), (std::vector<std::string>{"DANADO_01.zip", "TRUNCO_01.zip"}));
    EXPECT_EQ(test::read_file((d.path / "TRUNCO_01.zip").string()), zip);
    EXPECT_EQ(test::read_file((d.path / "DANADO_01.zip").string()), stored);
}

// Many workers record into one ledger at once: every fetch is counted once,
// with the size and SHA-256 of the ZIP as saved; a whole ZIP found on disk is
// recorded as verified without counting a delivery SAT never made.
TEST_F(Paquetes, ParallelWorkersRecordEachFetchInTheLedger) {
    Ledger ledger(d.path / "descargas.sqlite");
    Verificacion v;
    v.estado_solicitud = "3";
    std::map<std::string, std::string> zips;
    // Packages L_101 to L_116 have members of 100 × i bytes, so each ZIP has a distinct size and
    // hash.
    for (int i = 1; i <= 16; ++i) {
        const std::string id = "L_" + std::to_string(100 + i);
        zips[id] = make_zip({{"u" + std::to_string(i) + ".xml", std::string(static_cast<std::size_t>(100 * i), 'x')}});
        sat.paquete(id, zips[id], i == 3 ? 1 : 0);  // one fails once first
        v.paquetes.push_back(id);
    }
    // Recording the verification ties every package to "sol-l", which the ledger later reports as
    // its request.
    ledger.record_verificacion("sol-l", v, 1);
    write(d.path / "L_105.zip", zips["L_105"]);  // left whole by an earlier run

    // Eight workers share one ledger, so each row has to be written once and only once.
    const auto r = download_paquetes(fiel, token, servicio, "EKU9003173C9", v.paquetes, d.path, d.path / "sub", 8, &ledger);
    for (const auto& x : r) EXPECT_EQ(x.estado, EstadoPaquete::descargado) << x.id << " " << x.error;
    for (const auto& [id, zip] : zips) {
        SCOPED_TRACE(id);
        const PaqueteRegistrado p = ledger.paquete(id);
        unsigned char md[SHA256_DIGEST_LENGTH];
        SHA256(reinterpret_cast<const unsigned char*>(zip.data()), zip.size(), md);
        std::string hex;
        // The digest is written as lowercase hex, two characters per byte, high nibble first,
        // which is the form the ledger is compared against.
        for (unsigned char c : md) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
        EXPECT_EQ(p.id_solicitud, "sol-l");
        EXPECT_EQ(p.sha256, hex);
        EXPECT_EQ(p.bytes, zip.size());
        EXPECT_EQ(p.zip, (d.path / (id + ".zip")).string());
        EXPECT_TRUE(p.verificado);
        EXPECT_EQ(p.entregas, id == "L_105" ? 0 : 1);
        // L_103 failed once, so it shows two attempts and one delivery. L_105 was already on disk,
        // so it shows no attempt and no delivery yet is still verified.
        EXPECT_EQ(p.intentos, id == "L_103" ? 2 : id == "L_105" ? 0 : 1);
    }
}
