// The loopback SAT answering from a set of CFDI, driven through the real
// client calls: SAT's limits on repeated and oversized requests, requests
// that stay in process, packages that agree with their metadata, and the
// refused third download.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "cfdi/parsing_xml.h"
#include "download/descarga_masiva.h"
#include "download/fiel.h"
#include "download/indice_uuid.h"
#include "download/metadata.h"
#include "support/fake_sat.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace dovrel;
using dovrel::test::FakeSat;
using dovrel::test::test_fiel;

namespace {

class Periodo : public ::testing::Test {
protected:
    void SetUp() override {
        sat.use();
        servicio = ServicioSat::desde_ajustes();
        token = get_token(fiel, servicio);
    }
    void TearDown() override {
        for (const auto& p : sat.problems()) ADD_FAILURE() << "SAT fake: " << p;
    }
    RespuestaSolicitud pide(const std::string& tipo, const std::string& desde, const std::string& hasta) {
        ParametrosSolicitud p;
        p.recibidos = true;
        p.rfc_solicitante = p.rfc = "EKU9003173C9";
        p.fecha_inicial = desde;
        p.fecha_final = hasta;
        p.tipo_solicitud = tipo;
        p.estado_comprobante = tipo == "CFDI" ? "Vigente" : "Todos";
        return request_descarga(fiel, token, servicio, p);
    }
    Verificacion verifica(const std::string& id) { return verify_solicitud(fiel, token, servicio, "EKU9003173C9", id); }
    fs::path baja(const std::string& paquete) {
        const fs::path zip = fs::path(dir.path()) / (paquete + ".zip");
        download_paquete(fiel, token, servicio, "EKU9003173C9", paquete, zip);
        return zip;
    }

    FakeSat sat;
    Fiel fiel = Fiel::crear(test_fiel().cer, test_fiel().key, test_fiel().password);
    ServicioSat servicio;
    std::string token;
    TempDir dir{"periodo"};
};

const std::string kEnero = "2025-01-01T00:00:00", kFinEnero = "2025-01-31T23:59:59";

}  // namespace

TEST_F(Periodo, RequestsFollowSatsLimitsAndPackagesMatchTheirMetadata) {
    // 12 received in January: every 4th cancelled (3), one vigente without XML.
    auto cfdis = FakeSat::generar(12, "2025-01-01", "2025-01-31", true, 4);
    cfdis[0].sin_xml = true;
    cfdis[5].nombre_emisor = "COMERCIAL\nDEL NORTE";
    // One of the month issued by the RFC and one of February: never selected.
    cfdis.push_back(FakeSat::generar(1, "2025-01-10", "2025-01-10", false)[0]);
    cfdis.back().uuid = FakeSat::uuid_falso(100);
    cfdis.push_back(FakeSat::generar(1, "2025-02-01", "2025-02-01", true)[0]);
    cfdis.back().uuid = FakeSat::uuid_falso(101);
    sat.periodo(cfdis);
    sat.verificaciones_en_proceso = 2;
    sat.xml_por_paquete = 3;

    RespuestaSolicitud primera = pide("CFDI", kEnero, kFinEnero);
    ASSERT_TRUE(primera.id_solicitud) << primera.cod_estatus << " " << primera.mensaje;
    // Identical while the first is open: duplicate.
    RespuestaSolicitud abierta = pide("CFDI", kEnero, kFinEnero);
    EXPECT_FALSE(abierta.id_solicitud);
    EXPECT_EQ(abierta.cod_estatus, "5005");
    // One second less is another period.
    EXPECT_TRUE(pide("CFDI", kEnero, "2025-01-31T23:59:58").id_solicitud);

    for (int i = 0; i < 2; ++i) {
        Verificacion v = verifica(*primera.id_solicitud);
        EXPECT_EQ(v.estado_solicitud, "1");
        EXPECT_TRUE(v.paquetes.empty());
    }
    Verificacion hecha = verifica(*primera.id_solicitud);
    ASSERT_EQ(hecha.estado_solicitud, "3");
    EXPECT_EQ(hecha.codigo_estado_solicitud, "5000");
    EXPECT_EQ(hecha.numero_cfdis, 8);  // 12 less 3 cancelled, less the one without XML
    ASSERT_EQ(hecha.paquetes.size(), 3u);
    EXPECT_EQ(hecha.paquetes[0], [&] {
        std::string id = *primera.id_solicitud + "_01";
        for (auto& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return id;
    }());

    // The packages hold exactly the vigente XML with a file, readable by the
    // program's own reader.
    IndiceUuid indice;
    const fs::path xml = fs::path(dir.path()) / "xml";
    for (const auto& p : hecha.paquetes) EXPECT_EQ(place_paquete(baja(p), xml, indice).errores, 0);
    std::set<std::string> esperados;
    for (int i = 0; i < 12; ++i)
        if (i != 0 && (i + 1) % 4 != 0) esperados.insert(cfdis[static_cast<std::size_t>(i)].uuid);
    std::set<std::string> recibidos;
    for (const auto& [uuid, archivo] : indice.archivos()) recibidos.insert(uuid);
    EXPECT_EQ(recibidos, esperados);
    const ParsedInvoice leido = parsing_xml((xml / (cfdis[1].uuid + ".xml")).string(), false, false, false);
    EXPECT_FALSE(leido.contains("error"));
    EXPECT_TRUE(leido.contains("global"));

    // The metadata lists all 12, cancelled ones and the one without XML too,
    // however often it is asked.
    std::string id_metadata;
    for (int i = 0; i < 3; ++i) {
        RespuestaSolicitud m = pide("Metadata", kEnero, kFinEnero);
        ASSERT_TRUE(m.id_solicitud) << m.cod_estatus;
        id_metadata = *m.id_solicitud;
    }
    verifica(id_metadata);
    verifica(id_metadata);
    Verificacion vm = verifica(id_metadata);
    ASSERT_EQ(vm.paquetes.size(), 1u);
    const auto registros = read_metadata(baja(vm.paquetes[0]));
    ASSERT_EQ(registros.size(), 12u);
    int cancelados = 0;
    for (const auto& r : registros) {
        cancelados += r.cancelado();
        EXPECT_EQ(r.cancelado(), !r.fecha_cancelacion.empty()) << r.uuid;
        EXPECT_EQ(r.rfc_receptor, "EKU9003173C9");
        if (r.uuid == cfdis[5].uuid) EXPECT_EQ(r.nombre_emisor, "COMERCIAL DEL NORTE");
    }
    EXPECT_EQ(cancelados, 3);

    // A package goes out twice, never a third time.
    EXPECT_NO_THROW(baja(hecha.paquetes[0]));
    try {
        baja(hecha.paquetes[0]);
        ADD_FAILURE() << "third download delivered";
    } catch (const DescargaError& e) {
        EXPECT_NE(std::string(e.what()).find("Maximo de descargas permitidas."), std::string::npos) << e.what();
    }
    EXPECT_EQ(sat.entregas(hecha.paquetes[0]), 2);

    // Settled, the period may be asked once more, and then never again.
    EXPECT_TRUE(pide("CFDI", kEnero, kFinEnero).id_solicitud);
    const auto ids = sat.solicitudes_periodo();
    verifica(ids.back().id), verifica(ids.back().id), verifica(ids.back().id);
    RespuestaSolicitud tercera = pide("CFDI", kEnero, kFinEnero);
    EXPECT_FALSE(tercera.id_solicitud);
    EXPECT_EQ(tercera.cod_estatus, "5002");
}

TEST_F(Periodo, APeriodOverTheCapIsRejectedAndItsHalvesAreNot) {
    sat.periodo(FakeSat::generar(10, "2025-01-01", "2025-01-31", true));
    sat.cap_cfdi = 6;
    sat.cap_metadata = 100;
    struct Case {
        std::string tipo, desde, hasta, estado, codigo;
        long long numero;
    } cases[] = {
        {"CFDI", kEnero, kFinEnero, "5", "5003", 0},
        {"CFDI", kEnero, "2025-01-15T23:59:59", "3", "5000", 5},
        {"Metadata", kEnero, kFinEnero, "3", "5000", 10},
        // Nothing in the period.
        {"CFDI", "2025-03-01T00:00:00", "2025-03-31T23:59:59", "5", "5004", 0},
    };
    for (const auto& c : cases) {
        RespuestaSolicitud r = pide(c.tipo, c.desde, c.hasta);
        ASSERT_TRUE(r.id_solicitud) << c.desde;
        Verificacion v = verifica(*r.id_solicitud);
        EXPECT_EQ(v.estado_solicitud, c.estado) << c.tipo << " " << c.hasta;
        EXPECT_EQ(v.codigo_estado_solicitud, c.codigo) << c.tipo << " " << c.hasta;
        EXPECT_EQ(v.numero_cfdis, c.numero) << c.tipo << " " << c.hasta;
    }

    // Told at once instead, when the fake is set so.
    sat.tope_al_solicitar = true;
    RespuestaSolicitud r = pide("CFDI", kEnero, "2025-01-31T23:00:00");
    EXPECT_FALSE(r.id_solicitud);
    EXPECT_EQ(r.cod_estatus, "5003");

    // An id the fake never gave.
    EXPECT_EQ(verifica("00000000-0000-4000-8000-000000000000").codigo_estado_solicitud, "5004");
}
