// What a synchronisation does with SAT's packages: metadata read back into
// records, CFDI placed once per UUID whatever their file names, and the
// reconciliation workbook joining the two.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "download/conciliacion.h"
#include "download/indice_uuid.h"
#include "download/metadata.h"
#include "support/fake_sat.h"
#include "support/temp_dir.h"
#include "support/xlsx_reader.h"

namespace fs = std::filesystem;
using namespace dovrel;
using dovrel::test::FakeSat;

namespace {

struct Member {
    std::string name, data;
    bool link = false;
};

// Builds the test ZIP at p, replacing any file already there. libzip reads each buffer only when
// zip_close runs, which is why the close happens here while `members` is still alive. An ASSERT
// failing inside this void helper returns from the helper only, so the calling test keeps going.
void write_zip(const fs::path& p, const std::vector<Member>& members) {
    int err = 0;
    zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (const auto& m : members) {
        zip_source_t* src = zip_source_buffer(z, m.data.data(), m.data.size(), 0);
        // ZIP_FL_OVERWRITE makes a repeated name replace the earlier entry instead of failing.
        // Member names are stored as UTF-8.
        const zip_int64_t i = zip_file_add(z, m.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        // A Unix mode sits in the high 16 bits of the external attributes. With S_IFLNK set, the
        // entry reads as a symbolic link whose target is `data` (for example "/etc/passwd" in the
        // hostile test).
        if (m.link) zip_file_set_external_attributes(z, i, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
    }
    ASSERT_EQ(zip_close(z), 0);
}

// The file is written in binary mode so that CR and LF bytes reach the reader exactly as given.
// The CRLF and stray-LF cases depend on this.
void write_file(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// Returns every non-directory entry as a path relative to root, using forward slashes. Tests can
// then compare whole trees as sets, whatever the listing order or the platform's separator.
std::set<std::string> files_under(const fs::path& root) {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (!e.is_directory()) out.insert(fs::relative(e.path(), root).generic_string());
    return out;
}

// Builds a fake CFDI whose UUID comes from i, so the same i always means the same document. The
// receiver is fixed at "EKU9003173C9", and the issuer defaults to "AAA010101AAA".
FakeSat::CfdiFalso cfdi(int i, const std::string& fecha, const std::string& emisor = "AAA010101AAA") {
    FakeSat::CfdiFalso c;
    c.uuid = FakeSat::uuid_falso(i);
    c.fecha = fecha;
    c.rfc_emisor = emisor;
    c.rfc_receptor = "EKU9003173C9";
    return c;
}

const std::string kHeader =
    "Uuid~RfcEmisor~NombreEmisor~RfcReceptor~NombreReceptor~RfcPac~FechaEmision~FechaCertificacionSat~Monto~"
    "EfectoComprobante~Estatus~FechaCancelacion";

}  // namespace

TEST(Metadata, ReadsSatsTextAndRefusesWhatIsNotMetadata) {
    TempDir dir("metadata");
    // The UUID is in lower case, status is "1" and the cancellation date is empty. The checks
    // further down expect it read back in upper case and not cancelled.
    const std::string r1 =
        "6f35d3b5-3651-5370-bc2c-14cdbe384cd7~AAA010101AAA~PROVEEDOR SA~EKU9003173C9~ESCUELA KEMPER~SAT970701NN3~"
        "2025-01-05 10:00:00~2025-01-05 10:01:00~1160.00~I~1~";
    // Status "0" with a cancellation date. It is the record expected to report cancelado().
    const std::string r2 =
        "A1B2C3D4-0000-4000-8000-000000000002~BBB010101BBB~OTRO~EKU9003173C9~ESCUELA KEMPER~SAT970701NN3~"
        "2025-01-06 11:00:00~2025-01-06 11:00:30~58.5~E~0~2025-01-20 09:00:00";
    // A line break inside a name splits the record over two lines.
    const std::string r2_partido =
        "A1B2C3D4-0000-4000-8000-000000000002~BBB010101BBB~OTRO\n~EKU9003173C9~ESCUELA\nKEMPER~SAT970701NN3~"
        "2025-01-06 11:00:00~2025-01-06 11:00:30~58.5~E~0~2025-01-20 09:00:00";
    // The third-party file has its own three-column header. Inside a ZIP it is skipped, and on its
    // own it yields no records rather than an error.
    const std::string tercero = "Uuid~RfcACuentaTerceros~NombreACuentaTerceros\r\nX~Y~Z\r\n";
    struct Case {
        std::string caso;
        // The extension given to the file follows this field: ".zip" when members are listed,
        // ".txt" otherwise.
        std::vector<Member> zip;  // empty: `texto` is a .txt file (or `fixture`, a sample package)
        std::string texto;
        std::vector<std::string> nombres_receptor;  // one per record expected
        std::string error;                          // expected in the message
    } cases[] = {
        {"CRLF", {}, kHeader + "\r\n" + r1 + "\r\n" + r2 + "\r\n", {"ESCUELA KEMPER", "ESCUELA KEMPER"}, ""},
        {"LF, BOM, no final line end", {}, "\xEF\xBB\xBF" + kHeader + "\n" + r1 + "\n" + r2, {"ESCUELA KEMPER", "ESCUELA KEMPER"}, ""},
        {"stray LF", {}, kHeader + "\r\n" + r2_partido + "\r\n" + r1 + "\r\n", {"ESCUELA KEMPER", "ESCUELA KEMPER"}, ""},
        {"ZIP with the third-party file",
         {{"5A7E_01.txt", kHeader + "\r\n" + r1 + "\r\n"}, {"5A7E_tercero.txt", tercero}},
         "",
         {"ESCUELA KEMPER"},
         ""},
        {"a CFDI renamed", {}, FakeSat::xml_cfdi(cfdi(1, "2025-01-01T00:00:00")), {}, "no es un archivo de metadatos"},
        {"ZIP of XML", {{"a.xml", FakeSat::xml_cfdi(cfdi(1, "2025-01-01T00:00:00"))}}, "", {}, "no contiene metadatos"},
        {"a field too many", {}, kHeader + "\r\n" + r1 + "~x\r\n", {}, "línea 2 tiene 13 campos"},
        {"a field short at the end", {}, kHeader + "\r\n" + r1 + "\r\nABC~DEF\r\n", {}, "línea 3 tiene 2 campos"},
    };
    // Success cases check names in order and then key fields. Error cases only check the thrown
    // message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caso);
        const fs::path p = fs::path(dir.path()) / (c.zip.empty() ? "m.txt" : "m.zip");
        if (c.zip.empty())
            write_file(p, c.texto);
        else
            write_zip(p, c.zip);
        // The read must throw std::runtime_error. If it returns instead, the case fails with
        // "read".
        if (!c.error.empty()) {
            try {
                read_metadata(p);
                ADD_FAILURE() << "read";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
                // The message must also name the file's path, not only the reason.
                EXPECT_NE(std::string(e.what()).find(p.string()), std::string::npos) << e.what();
            }
            continue;
        }
        const auto rs = read_metadata(p);
        // One record is expected per listed receiver name, in file order.
        ASSERT_EQ(rs.size(), c.nombres_receptor.size());
        for (std::size_t i = 0; i < rs.size(); ++i) EXPECT_EQ(rs[i].nombre_receptor, c.nombres_receptor[i]);
        // r1 is found by its amount because its position varies: it comes second in the "stray LF"
        // case.
        const auto& a = *std::find_if(rs.begin(), rs.end(), [](auto& r) { return r.monto == "1160.00"; });
        EXPECT_EQ(a.uuid, "6F35D3B5-3651-5370-BC2C-14CDBE384CD7");
        EXPECT_EQ(a.rfc_emisor, "AAA010101AAA");
        EXPECT_EQ(a.fecha_emision, "2025-01-05 10:00:00");
        EXPECT_FALSE(a.cancelado());
        EXPECT_EQ(a.fecha_cancelacion, "");
        // In the "stray LF" case these checks show how broken fields are read. "ESCUELA\nKEMPER"
        // comes back as "ESCUELA KEMPER", and "OTRO\n" as "OTRO", so the split record is joined
        // again.
        if (rs.size() == 2) {
            const auto& b = *std::find_if(rs.begin(), rs.end(), [](auto& r) { return r.monto == "58.5"; });
            EXPECT_EQ(b.nombre_emisor, "OTRO");
            EXPECT_TRUE(b.cancelado());
            EXPECT_EQ(b.fecha_cancelacion, "2025-01-20 09:00:00");
        }
    }
    // Sample packages: one among distractor files (a text of another kind,
    // an archiver's resource file, a file without extension), one beside its
    // third-party file.
    const std::string zips = test::fixture_path("sat-ws/descarga-masiva/zip/");
    // The sample package holds distractor files beside the metadata. Exactly two records must come
    // out of it, and the second is checked field by field.
    const auto distractores = read_metadata(zips + "metadata.zip");
    ASSERT_EQ(distractores.size(), 2u);
    EXPECT_EQ(distractores[1].uuid, "129C4D12-1415-4ACE-BE12-34E71C4EAB4E");
    EXPECT_EQ(distractores[1].nombre_receptor, "RAZON SOCIAL 2 SA DE CV");
    EXPECT_EQ(distractores[1].monto, "1485.17");
    const auto terceros = read_metadata(zips + "metadata-terceros.zip");
    ASSERT_EQ(terceros.size(), 5u);
    EXPECT_EQ(terceros[4].uuid, "11111111-AAAA-BBBB-0000-000000000005");
    EXPECT_EQ(terceros[4].monto, "999887.65");

    // The third-party file alone is no list of CFDI.
    write_file(fs::path(dir.path()) / "5A7E_tercero.txt", tercero);
    // Contrast with "a CFDI renamed", which throws: a recognised third-party file alone gives an
    // empty list, not an error.
    EXPECT_TRUE(read_metadata(fs::path(dir.path()) / "5A7E_tercero.txt").empty());
}

TEST(Colocacion, AUuidAlreadyUnderTheDestinationIsNotWrittenAgain) {
    TempDir dir("colocacion");
    const fs::path destino = fs::path(dir.path()) / "destino";
    const auto a = cfdi(1, "2025-01-02T10:00:00"), b = cfdi(2, "2025-01-03T10:00:00"),
               c = cfdi(3, "2025-01-04T10:00:00"), d = cfdi(4, "2025-01-05T10:00:00");
    // Two of them are there already, under names of their own, one with its
    // UUID in lower case.
    std::string b_minusculas = FakeSat::xml_cfdi(b);
    // Lower-cases b's UUID in place inside its XML. The index must still match it to b.uuid, so
    // UUID comparison ignores case.
    const auto at = b_minusculas.find(b.uuid);
    for (std::size_t i = 0; i < b.uuid.size(); ++i)
        b_minusculas[at + i] = static_cast<char>(std::tolower(static_cast<unsigned char>(b.uuid[i])));
    write_file(destino / "2024" / "factura enero.xml", FakeSat::xml_cfdi(a));
    // The upper-case ".XML" extension and an unrelated folder and file name still get indexed. The
    // index goes by content, not by name.
    write_file(destino / "otros" / "proveedor" / "F-17.XML", b_minusculas);
    // Not CFDI: ignored by the index.
    write_file(destino / "notas.xml", "<nota/>");
    // Neither file yields a UUID: one is not a CFDI and the other is cut short. So the index
    // counts only a and b.
    write_file(destino / "roto.xml", "<cfdi:Comprobante");

    const fs::path zip = fs::path(dir.path()) / "paquete.zip";
    // c appears twice, the second time as "copia.xml". Expected counts are 2 new (c, d) and 3
    // existing (a, b, copia). That means the index passed in learns c when it is written, so the
    // copy is not written again.
    write_zip(zip, {{a.uuid + ".xml", FakeSat::xml_cfdi(a)},
                    {b.uuid + ".xml", FakeSat::xml_cfdi(b)},
                    {c.uuid + ".xml", FakeSat::xml_cfdi(c)},
                    {"copia.xml", FakeSat::xml_cfdi(c)},
                    {d.uuid + ".xml", FakeSat::xml_cfdi(d)}});

    IndiceUuid indice = IndiceUuid::build(destino);
    EXPECT_EQ(indice.size(), 2u);
    EXPECT_EQ(indice.where(b.uuid), destino / "otros" / "proveedor" / "F-17.XML");
    const ResultadoColocacion r = place_paquete(zip, destino, indice);
    EXPECT_EQ(r.nuevos, 2);
    EXPECT_EQ(r.existentes, 3);
    EXPECT_EQ(r.errores, 0) << (r.mensajes.empty() ? "" : r.mensajes[0]);
    // New CFDI land at the destination's root as "<UUID>.xml". Existing files and non-CFDI files
    // are left where they were.
    EXPECT_EQ(files_under(destino), (std::set<std::string>{"2024/factura enero.xml", "otros/proveedor/F-17.XML",
                                                            "notas.xml", "roto.xml", c.uuid + ".xml",
                                                            d.uuid + ".xml"}));
    EXPECT_EQ(test::read_file((destino / (d.uuid + ".xml")).string()), FakeSat::xml_cfdi(d));

    // The next run finds them all.
    IndiceUuid otra = IndiceUuid::build(destino);
    const ResultadoColocacion again = place_paquete(zip, destino, otra);
    EXPECT_EQ(again.nuevos, 0);
    EXPECT_EQ(again.existentes, 5);
    EXPECT_EQ(files_under(destino).size(), 6u);
}

// Four threads share one index. Each UUID must be written by exactly one of them: 150 new across
// all threads, and 4 × 150 − 150 = 450 existing.
TEST(Colocacion, PackagesPlacedAtOnceWriteEachUuidOnce) {
    TempDir dir("paralelo");
    const fs::path destino = fs::path(dir.path()) / "destino";
    // Four packages over the same 150 CFDI, as overlapping requests give.
    std::vector<Member> members;
    for (const auto& c : FakeSat::generar(150, "2025-01-01", "2025-01-31", true))
        members.push_back({c.uuid + ".xml", FakeSat::xml_cfdi(c)});
    std::vector<fs::path> zips;
    for (int i = 0; i < 4; ++i) {
        zips.push_back(fs::path(dir.path()) / ("p" + std::to_string(i) + ".zip"));
        // Each package is rotated 37 places further than the last (offsets 37, 74, 111, 148). The
        // threads therefore reach the same UUIDs in different orders and at different times.
        std::rotate(members.begin(), members.begin() + 37, members.end());
        write_zip(zips.back(), members);
    }
    IndiceUuid indice = IndiceUuid::build(destino);
    std::vector<ResultadoColocacion> r(zips.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < zips.size(); ++i)
        threads.emplace_back([&, i] { r[i] = place_paquete(zips[i], destino, indice); });
    for (auto& t : threads) t.join();
    int nuevos = 0, existentes = 0;
    for (const auto& x : r) {
        nuevos += x.nuevos;
        existentes += x.existentes;
        EXPECT_EQ(x.errores, 0);
    }
    EXPECT_EQ(nuevos, 150);
    EXPECT_EQ(existentes, 450);
    EXPECT_EQ(files_under(destino).size(), 150u);
}

TEST(Colocacion, NoMemberLandsOutsideTheFolderOrOverAnotherFile) {
    TempDir dir("hostil");
    // Deep enough that every ".." of the names below stays inside the test's folder.
    const fs::path destino = fs::path(dir.path()) / "a" / "b" / "c" / "destino";
    const auto a = cfdi(1, "2025-01-02T10:00:00"), b = cfdi(2, "2025-01-02T11:00:00"), c = cfdi(3, "2025-01-02T12:00:00");
    auto con_uuid = [](FakeSat::CfdiFalso x, const std::string& uuid) {
        x.uuid = uuid;
        return FakeSat::xml_cfdi(x);
    };
    // A stamp inside an addenda belongs to another document.
    std::string en_addenda = FakeSat::xml_cfdi(cfdi(4, "2025-01-02T13:00:00"));
    // 18 and 19 are the lengths of "<cfdi:Complemento>" and "</cfdi:Complemento>". The stamp now
    // sits inside an addenda, so this document has no UUID of its own.
    en_addenda.replace(en_addenda.find("<cfdi:Complemento>"), 18, "<cfdi:Addenda>");
    en_addenda.replace(en_addenda.find("</cfdi:Complemento>"), 19, "</cfdi:Addenda>");
    // A file of the user's carrying a UUID's name, that is not that CFDI.
    write_file(destino / (c.uuid + ".xml"), "mío");

    const fs::path zip = fs::path(dir.path()) / "hostil.zip";
    // Expected: a and b are placed as "<UUID>.xml" whatever their member names. Four members fail:
    // the UUID containing "..", the symbolic link, the addenda-only stamp, and c, which would
    // overwrite the user's file.
    write_zip(zip, {{"../../fuera.xml", FakeSat::xml_cfdi(a)},
                    {dir.file("absoluto.xml"), FakeSat::xml_cfdi(b)},
                    {"../../../x.xml", con_uuid(a, "../../x")},
                    {"enlace.xml", "/etc/passwd", true},
                    {"addenda.xml", en_addenda},
                    {"c.xml", FakeSat::xml_cfdi(c)}});
    IndiceUuid indice = IndiceUuid::build(destino);
    const ResultadoColocacion r = place_paquete(zip, destino, indice);
    EXPECT_EQ(r.nuevos, 2);
    EXPECT_EQ(r.errores, 4);
    const std::string d = "a/b/c/destino/";
    // The whole test folder must hold only the package and three files under destino. No
    // "fuera.xml", no "x.xml" and no link appear anywhere.
    EXPECT_EQ(files_under(dir.path()), (std::set<std::string>{"hostil.zip", d + a.uuid + ".xml", d + b.uuid + ".xml",
                                                               d + c.uuid + ".xml"}));
    // The user's file keeps its bytes.
    EXPECT_EQ(test::read_file((destino / (c.uuid + ".xml")).string()), "mío");
}

TEST(Conciliacion, SheetsJoinMetadataWithTheFilesOnDisk) {
    TempDir dir("conciliacion");
    const fs::path destino = fs::path(dir.path());
    // Builds a metadata record for fake CFDI i. Emission and certification share one date, which
    // decides the record's month in the summary.
    auto reg = [](int i, const std::string& fecha, const std::string& estatus, const std::string& cancelacion = "") {
        RegistroMetadata r;
        r.uuid = FakeSat::uuid_falso(i);
        r.rfc_emisor = "AAA010101AAA";
        r.nombre_emisor = "PROVEEDOR";
        r.rfc_receptor = "EKU9003173C9";
        r.nombre_receptor = "ESCUELA KEMPER";
        r.rfc_pac = "SAT970701NN3";
        r.fecha_emision = r.fecha_certificacion_sat = fecha;
        r.monto = "1160.50";
        r.efecto_comprobante = "I";
        r.estatus = estatus;
        r.fecha_cancelacion = cancelacion;
        return r;
    };
    // UUID 5 is listed twice. The sheets show it once, with the second listing's status and
    // cancellation date.
    std::vector<RegistroMetadata> metadata = {
        reg(1, "2025-01-05 10:00:00", "1"),                         // on disk
        reg(2, "2025-01-20 08:30:00", "1"),                         // missing
        reg(3, "2025-02-03 12:00:00", "0", "2025-02-10 09:15:00"),  // cancelled, XML on disk
        reg(4, "2025-02-04 12:00:00", "0", "2025-02-11 09:15:00"),  // cancelled, never had an XML here
        reg(5, "2025-02-06 12:00:00", "1"),                         // listed twice, cancelled the second time
        reg(5, "2025-02-06 12:00:00", "0", "2025-02-28 18:00:00"),
    };
    write_file(destino / "x" / "uno.xml", FakeSat::xml_cfdi(cfdi(1, "2025-01-05T10:00:00")));
    write_file(destino / "x" / "tres.xml", FakeSat::xml_cfdi(cfdi(3, "2025-02-03T12:00:00")));
    // On disk, not in metadata: one of the period, one of another period,
    // one where the RFC is the issuer (the other direction).
    write_file(destino / "x" / "seis.xml", FakeSat::xml_cfdi(cfdi(6, "2025-02-15T16:45:00", "CCC010101CCC")));
    write_file(destino / "x" / "siete.xml", FakeSat::xml_cfdi(cfdi(7, "2024-12-31T23:59:59")));
    auto emitida = cfdi(8, "2025-01-09T09:00:00", "EKU9003173C9");
    emitida.rfc_receptor = "AAA010101AAA";
    write_file(destino / "x" / "ocho.xml", FakeSat::xml_cfdi(emitida));

    const IndiceUuid indice = IndiceUuid::build(destino);
    // The list of pending request IDs is printed under "Solicitudes pendientes" in the summary
    // sheet.
    const fs::path archivo =
        write_conciliacion(destino, "EKU9003173C9", "2025-01-01 a 2025-02-28", metadata, indice,
                           {"5a7e0001-0000-4000-8000-00009e3779b1"},
                           AlcanceConciliacion{"2025-01-01", "2025-02-28", true});
    // The book is named "Conciliación <RFC> <period text>.xlsx" inside the destination.
    EXPECT_EQ(archivo, destino / "Conciliación EKU9003173C9 2025-01-01 a 2025-02-28.xlsx");
    const XlsxBook book = read_xlsx(archivo.string());
    EXPECT_EQ(book.sheet_names(), (std::vector<std::string>{"Resumen", "Faltantes", "Cancelados", "Sin metadata"}));
    EXPECT_EQ(book.author, "Dovrel CFDI");

    auto text = [](const XlsxSheet& s, const std::string& ref) {
        const XlsxCell* c = s.at(ref);
        return c ? c->text : std::string("<none>");
    };
    // An absent or non-numeric cell gives -1. A count or amount written as text therefore fails
    // the check.
    auto number = [](const XlsxSheet& s, const std::string& ref) {
        const XlsxCell* c = s.at(ref);
        return c && c->type == XlsxCellType::number ? c->number : -1.0;
    };
    // Reads columns C to H of one row: metadata, vigentes, cancelados, en disco, faltantes, sin
    // metadata.
    auto row_numbers = [&](const XlsxSheet& s, int row) {
        std::vector<double> v;
        for (char col = 'C'; col <= 'H'; ++col) v.push_back(number(s, std::string(1, col) + std::to_string(row)));
        return v;
    };

    const XlsxSheet& resumen = book.sheet("Resumen");
    EXPECT_EQ(text(resumen, "B2"), "Mes");
    EXPECT_EQ(text(resumen, "H2"), "Sin metadata");
    EXPECT_EQ(book.format_of(*resumen.at("B2")).fill_color, "#0068B8");
    EXPECT_EQ(text(resumen, "B3"), "2025-01");
    //                            metadata vigentes cancelados en disco faltantes sin metadata
    EXPECT_EQ(row_numbers(resumen, 3), (std::vector<double>{2, 2, 0, 1, 1, 0}));
    EXPECT_EQ(text(resumen, "B4"), "2025-02");
    // February holds 3, 4 and 5, all cancelled, with 5 counted once. Only tres.xml is on disk.
    // Cancelled records are not counted as missing, and seis is the one file without metadata.
    EXPECT_EQ(row_numbers(resumen, 4), (std::vector<double>{3, 0, 3, 1, 0, 1}));
    EXPECT_EQ(text(resumen, "B5"), "Total");
    EXPECT_EQ(row_numbers(resumen, 5), (std::vector<double>{5, 2, 3, 2, 1, 1}));
    EXPECT_EQ(text(resumen, "B7"), "Solicitudes pendientes");
    EXPECT_EQ(text(resumen, "B8"), "5a7e0001-0000-4000-8000-00009e3779b1");

    const XlsxSheet& faltantes = book.sheet("Faltantes");
    EXPECT_EQ(text(faltantes, "B2"), "Uuid");
    EXPECT_EQ(text(faltantes, "M2"), "FechaCancelacion");
    // max_row counts from zero, so 2 means row 3 is last: the header plus one record.
    EXPECT_EQ(faltantes.max_row, 2);
    EXPECT_EQ(text(faltantes, "B3"), FakeSat::uuid_falso(2));
    EXPECT_EQ(text(faltantes, "D3"), "PROVEEDOR");
    // Dates are written as spreadsheet serial numbers, not text. The tolerance covers rounding of
    // the seconds.
    EXPECT_NEAR(number(faltantes, "H3"), xlsx_serial(2025, 1, 20, 8, 30, 0), 1e-6);
    // The text amount "1160.50" becomes the number 1160.5.
    EXPECT_EQ(number(faltantes, "J3"), 1160.5);
    // Status "1" is shown as "Vigente" and "0" as "Cancelado". An empty cancellation date leaves
    // no cell at all.
    EXPECT_EQ(text(faltantes, "L3"), "Vigente");
    EXPECT_EQ(faltantes.at("M3"), nullptr);

    const XlsxSheet& cancelados = book.sheet("Cancelados");
    EXPECT_EQ(text(cancelados, "N2"), "Archivo XML");
    EXPECT_EQ(cancelados.max_row, 4);
    EXPECT_EQ(text(cancelados, "B3"), FakeSat::uuid_falso(3));
    EXPECT_EQ(text(cancelados, "L3"), "Cancelado");
    EXPECT_NEAR(number(cancelados, "M3"), xlsx_serial(2025, 2, 10, 9, 15, 0), 1e-6);
    // Column N holds the path where the index found the cancelled CFDI. It is left empty (N4) when
    // no XML exists.
    EXPECT_EQ(text(cancelados, "N3"), (destino / "x" / "tres.xml").string());
    EXPECT_EQ(text(cancelados, "B4"), FakeSat::uuid_falso(4));
    EXPECT_EQ(cancelados.at("N4"), nullptr);
    EXPECT_EQ(text(cancelados, "B5"), FakeSat::uuid_falso(5));
    EXPECT_NEAR(number(cancelados, "M5"), xlsx_serial(2025, 2, 28, 18, 0, 0), 1e-6);

    const XlsxSheet& sin = book.sheet("Sin metadata");
    EXPECT_EQ(sin.max_row, 2);
    EXPECT_EQ(text(sin, "B3"), FakeSat::uuid_falso(6));
    EXPECT_EQ(text(sin, "C3"), (destino / "x" / "seis.xml").string());
    EXPECT_EQ(text(sin, "D3"), "CCC010101CCC");
    EXPECT_EQ(text(sin, "E3"), "EKU9003173C9");
    EXPECT_NEAR(number(sin, "F3"), xlsx_serial(2025, 2, 15, 16, 45, 0), 1e-6);
}

TEST(Conciliacion, EmptySheetsKeepTheirHeadingsAndARunReplacesTheBook) {
    TempDir dir("vacia");
    const fs::path destino = fs::path(dir.path());
    const IndiceUuid vacio;
    // No metadata, an empty index and no pending requests. The sheets must still carry their
    // header rows.
    const fs::path archivo = write_conciliacion(destino, "EKU9003173C9", "2025-01", {}, vacio, {});
    const XlsxBook book = read_xlsx(archivo.string());
    for (const char* hoja : {"Faltantes", "Cancelados", "Sin metadata"}) {
        EXPECT_EQ(book.sheet(hoja).max_row, 1) << hoja;
        EXPECT_EQ(book.sheet(hoja).at("B2")->text, "Uuid") << hoja;
    }
    EXPECT_EQ(book.sheet("Resumen").at("B3")->text, "Total");
    // The summary ends at "Total" in row 3. With a pending ID, the label and ID follow after one
    // blank row, at B5 and B6.
    EXPECT_EQ(book.sheet("Resumen").max_row, 2);

    // The next run, with something pending, takes its place whole.
    write_conciliacion(destino, "EKU9003173C9", "2025-01", {}, vacio, {"abc"});
    EXPECT_EQ(read_xlsx(archivo.string()).sheet("Resumen").at("B6")->text, "abc");
    // The same period gives the same file name, so the second run replaces the book. No other file
    // is left in the destination.
    EXPECT_EQ(files_under(destino), (std::set<std::string>{archivo.filename().string()}));
}
