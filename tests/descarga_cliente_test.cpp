// The FIEL credential and the mass-download client against the loopback
// stand-in of SAT's services, which checks every signature on its own.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "download/descarga_masiva.h"
#include "download/fiel.h"
#include "net/https_client.h"
#include "support/fake_sat.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace dovrel;
using dovrel::test::FakeSat;
using dovrel::test::test_fiel;

namespace {

// Makes a fresh 2048-bit RSA key; the caller owns it and frees it with EVP_PKEY_free, as each test
// here does once it is done with its keys.
EVP_PKEY* new_rsa() { return EVP_RSA_gen(2048); }

// A self-signed certificate with the given subject entries (short name, value).
std::string make_cert(EVP_PKEY* key, const std::vector<std::pair<std::string, std::string>>& subject) {
    // Builds the certificate in memory: serial 7, valid from now for one hour (3600 s), then
    // returned as DER bytes, the form a .cer file takes.
    X509* x = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    X509_NAME* n = X509_get_subject_name(x);
    // Each pair becomes its own entry, appended at the end of the subject (loc -1); length -1 lets
    // OpenSSL take the value's length up to its terminating NUL.
    for (const auto& [k, v] : subject)
        X509_NAME_add_entry_by_txt(n, k.c_str(), MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.c_str()),
                                   -1, -1, 0);
    // The issuer is copied from the finished subject, so it includes every entry above; because
    // the issuer equals the subject and the certificate is signed with its own key, it is
    // self-signed.
    X509_set_issuer_name(x, n);
    X509_sign(x, key, EVP_sha256());
    // With a null output pointer, i2d_X509 allocates the buffer itself, so it is copied into a
    // string and then released with OPENSSL_free.
    unsigned char* der = nullptr;
    int len = i2d_X509(x, &der);
    std::string out(reinterpret_cast<char*>(der), len);
    OPENSSL_free(der);
    X509_free(x);
    return out;
}

// Encodes the key as DER PKCS#8, encrypted with AES-256-CBC under the given password, the form a
// .key file takes; a wrong password or a mismatched key can then be built for any test.
std::string encrypted_key(EVP_PKEY* key, const std::string& password) {
    BIO* bio = BIO_new(BIO_s_mem());
    i2d_PKCS8PrivateKey_bio(bio, key, EVP_aes_256_cbc(), const_cast<char*>(password.c_str()),
                            static_cast<int>(password.size()), nullptr, nullptr);
    char* data = nullptr;
    // The pointer refers to the BIO's own buffer, so the bytes are copied into out before BIO_free
    // releases it.
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, n);
    BIO_free(bio);
    return out;
}

// The fixed seed gives the same bytes on every run, so a failure can be repeated; each char keeps
// the low 8 bits of one 64-bit draw.
std::string random_bytes(std::size_t n) {
    std::mt19937_64 rng(42);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// Opens the shared test credential: its certificate, its encrypted key and its password.
Fiel the_fiel() { return Fiel::crear(test_fiel().cer, test_fiel().key, test_fiel().password); }

}  // namespace

// Reads the RFC, the serial number in decimal and the start of the issuer from the test
// certificate, and the RFC again through the function that reads only the certificate.
TEST(Fiel, OpensTheTestCredentialAndReadsItsRfc) {
    Fiel f = the_fiel();
    EXPECT_EQ(f.rfc(), "EKU9003173C9");
    EXPECT_EQ(f.serie(), "292233162870206001759766198462772978647764840757");
    EXPECT_EQ(f.emisor().rfind("CN=AC UAT,O=SERVICIO DE ADMINISTRACION TRIBUTARIA,OU=SAT-IES Authority", 0), 0u);
    EXPECT_EQ(rfc_de_certificado(test_fiel().cer), "EKU9003173C9");
}

// Both certificates share the key own. The FIEL subject uses the "RFC / CURP" form; the second
// adds an OU, and the expected message shows that such a certificate counts as a seal certificate,
// not a FIEL.
TEST(Fiel, EachBadCredentialHasItsOwnMessageAndNeverTheSecret) {
    EVP_PKEY* own = new_rsa();
    EVP_PKEY* other = new_rsa();
    const std::string pass = "s3creta-Clave";
    const std::string fiel_cert = make_cert(own, {{"CN", "PRUEBA"}, {"x500UniqueIdentifier", "AAA010101AAA / CURP"}});
    const std::string csd_cert = make_cert(own, {{"CN", "PRUEBA"}, {"OU", "Sucursal 1"},
                                                 {"x500UniqueIdentifier", "AAA010101AAA"}});
    struct Case {
        const char* name;
        std::string cer, key, password, message;
    } cases[] = {
        {"wrong password", test_fiel().cer, test_fiel().key, "12345678b", "La contraseña de la llave privada es incorrecta."},
        {"key of another certificate", fiel_cert, encrypted_key(other, pass), pass,
         "La llave privada no corresponde al certificado."},
        {"a CSD, not a FIEL", csd_cert, encrypted_key(own, pass), pass,
         "El certificado no es una FIEL (e.firma); un certificado de sello digital no sirve para la descarga masiva."},
        {"not a certificate", "no soy un certificado", test_fiel().key, test_fiel().password,
         "El archivo .cer no es un certificado válido."},
        {"not a key", test_fiel().cer, "no soy una llave", test_fiel().password,
         "El archivo .key no contiene una llave privada cifrada de la FIEL."},
    };
    // Each case must throw FielError with its exact message, and the message must not contain the
    // password given; an exception of any other type escapes and fails the test.
    for (const auto& c : cases) {
        try {
            Fiel::crear(c.cer, c.key, c.password);
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const FielError& e) {
            EXPECT_EQ(e.what(), c.message) << c.name;
            EXPECT_EQ(std::string(e.what()).find(c.password), std::string::npos) << c.name;
        }
    }
    // The generated FIEL itself is fine: its RFC is cut at " / ".
    EXPECT_EQ(Fiel::crear(fiel_cert, encrypted_key(own, pass), pass).rfc(), "AAA010101AAA");
    EVP_PKEY_free(own);
    EVP_PKEY_free(other);
}

// The RFC is uppercased and cut at " / ": "abc850101xy1 / ABCD850101HDFRRR09" gives
// "ABC850101XY1". A subject without the identifier, or bytes that are not a certificate, give
// nullopt.
TEST(Fiel, RfcFromCertificateSubject) {
    EVP_PKEY* k = new_rsa();
    EXPECT_EQ(rfc_de_certificado(make_cert(k, {{"x500UniqueIdentifier", "abc850101xy1 / ABCD850101HDFRRR09"}})),
              "ABC850101XY1");
    EXPECT_EQ(rfc_de_certificado(make_cert(k, {{"CN", "sin identificador"}})), std::nullopt);
    // It becomes part of file names: no way out of the requests folder.
    EXPECT_EQ(rfc_de_certificado(make_cert(k, {{"x500UniqueIdentifier", "AAAAAA/../../fuera"}})), std::nullopt);
    EXPECT_EQ(rfc_de_certificado("basura"), std::nullopt);
    EVP_PKEY_free(k);
}

class Cliente : public ::testing::Test {
protected:
    // desde_ajustes reads the settings when it is called, as the auth URL case below relies on, so
    // it runs after sat.use().
    void SetUp() override {
        sat.use();
        servicio = ServicioSat::desde_ajustes();
    }
    void TearDown() override {
        if (sat_expected_problems) return;
        for (const auto& p : sat.problems()) ADD_FAILURE() << "SAT fake: " << p;
    }
    // Set only by a test that provokes refusals on purpose.
    bool sat_expected_problems = false;
    FakeSat sat;
    Fiel fiel = the_fiel();
    ServicioSat servicio;
};

TEST_F(Cliente, RequestsIssuedAndReceivedWithVersion15Attributes) {
    const std::string token = get_token(fiel, servicio);
    EXPECT_EQ(token, "TOKEN-1");

    ParametrosSolicitud p;
    p.rfc_solicitante = p.rfc = "EKU9003173C9";
    p.fecha_inicial = "2024-01-01T00:00:00";
    p.fecha_final = "2024-01-31T23:59:59";
    p.tipo_solicitud = "Metadata";
    RespuestaSolicitud r = request_descarga(fiel, token, servicio, p);
    EXPECT_EQ(r.id_solicitud, "d49af78d-1c80-4221-a48d-345ace91626b");
    EXPECT_EQ(r.cod_estatus, "5000");

    p.recibidos = true;
    p.tipo_solicitud = "CFDI";
    p.tipo_comprobante = "N";
    p.estado_comprobante = "Vigente";
    sat.id_solicitud = "";
    sat.cod_solicitud = "5002";
    sat.mensaje_solicitud = "Se agotó las solicitudes de por vida";
    r = request_descarga(fiel, token, servicio, p);
    EXPECT_EQ(r.id_solicitud, std::nullopt);
    EXPECT_EQ(r.cod_estatus, "5002");
    EXPECT_EQ(r.mensaje, "Se agotó las solicitudes de por vida");
    // A missing id is written as JSON null, the same text that would be stored as the record of
    // the answer.
    EXPECT_EQ(texto_registro(r),
              "{\"id_solicitud\": null, \"cod_estatus\": \"5002\", \"mensaje\": \"Se agotó las solicitudes de por vida\"}");

    auto got = sat.recibidas();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].operacion, "SolicitaDescargaEmitidos");
    // The issued request carries exactly these five attributes; the received-only ones
    // (RfcReceptor, EstadoComprobante, TipoComprobante) appear only in the second request.
    EXPECT_EQ(got[0].atributos, (std::map<std::string, std::string>{{"FechaFinal", "2024-01-31T23:59:59"},
                                                                   {"FechaInicial", "2024-01-01T00:00:00"},
                                                                   {"RfcEmisor", "EKU9003173C9"},
                                                                   {"RfcSolicitante", "EKU9003173C9"},
                                                                   {"TipoSolicitud", "Metadata"}}));
    EXPECT_EQ(got[1].operacion, "SolicitaDescargaRecibidos");
    EXPECT_EQ(got[1].atributos["RfcReceptor"], "EKU9003173C9");
    EXPECT_EQ(got[1].atributos["EstadoComprobante"], "Vigente");
    EXPECT_EQ(got[1].atributos["TipoComprobante"], "N");
}

TEST_F(Cliente, VerificationRecordHoldsEveryField) {
    // The default Estado gives state "3", both codes "5000" and "Solicitud Aceptada", as the
    // expectations below show; only the count and the package ids are set here.
    FakeSat::Estado e;
    e.numero_cfdis = 12345;
    e.paquetes = {"4E80345D_01", "4E80345D_02"};
    sat.verificaciones({e});
    const std::string token = get_token(fiel, servicio);
    Verificacion v = verify_solicitud(fiel, token, servicio, "EKU9003173C9", "4e80345d");
    EXPECT_EQ(v.estado_solicitud, "3");
    EXPECT_EQ(v.cod_estatus, "5000");
    EXPECT_EQ(v.codigo_estado_solicitud, "5000");
    EXPECT_EQ(v.mensaje, "Solicitud Aceptada");
    EXPECT_EQ(v.numero_cfdis, 12345);
    EXPECT_EQ(v.paquetes, (std::vector<std::string>{"4E80345D_01", "4E80345D_02"}));

    // Fields in order: state, status code, request state code, message, CFDI count, package ids.
    FakeSat::Estado en_proceso{"2", "5000", "5000", "Solicitud Aceptada", 0, {}};
    sat.verificaciones({en_proceso});
    v = verify_solicitud(fiel, token, servicio, "EKU9003173C9", "4e80345d");
    EXPECT_EQ(v.estado_solicitud, "2");
    EXPECT_TRUE(v.paquetes.empty());
}

// 12 MiB is 12,582,912 bytes; Base64 turns every 3 bytes into 4 characters, giving 16,777,216
// characters in one text node, above libxml2's default limit of 10,000,000 bytes for a single text
// node.
TEST_F(Cliente, PackagesAboveLibxml2sTextCapArriveWhole) {
    // 12 MB of package is 16 MB of Base64 in one text node.
    const std::string big = random_bytes(12 * 1024 * 1024);
    sat.paquete("P_01", big);
    sat.paquete("P_02", "PK\x03\x04 pequeño");
    const TempDir made("descarga_cliente");
    const fs::path dir = made.path();
    const std::string token = get_token(fiel, servicio);
    download_paquete(fiel, token, servicio, "EKU9003173C9", "P_01", dir / "P_01.zip");
    download_paquete(fiel, token, servicio, "EKU9003173C9", "P_02", dir / "P_02.zip");
    // EXPECT_TRUE on the comparison keeps a failure from printing 12 MiB of both values.
    EXPECT_TRUE(test::read_file((dir / "P_01.zip").string()) == big);
    EXPECT_EQ(test::read_file((dir / "P_02.zip").string()), "PK\x03\x04 pequeño");
}

TEST_F(Cliente, FailuresRaiseWithSatsWordsAndLeaveNoFile) {
    const TempDir made("descarga_fallas");
    const fs::path dir = made.path();
    const std::string token = get_token(fiel, servicio);
    // The expected message shows how this package is set up to answer: with a SOAP fault.
    sat.paquete("P_01", "zip", 1);
    try {
        download_paquete(fiel, token, servicio, "EKU9003173C9", "P_01", dir / "P_01.zip");
        ADD_FAILURE() << "fault accepted";
    } catch (const DescargaError& e) {
        EXPECT_STREQ(e.what(), "El servicio del SAT respondió con un error (s:Server): Error no controlado");
    }
    try {
        download_paquete(fiel, token, servicio, "EKU9003173C9", "NO_EXISTE", dir / "NO_EXISTE.zip");
        ADD_FAILURE() << "unknown package accepted";
    } catch (const DescargaError& e) {
        EXPECT_STREQ(e.what(), "El SAT no entregó el paquete: 5004 No se encontró la solicitud");
    }
    // Neither failed download left a file in the folder, partial or whole.
    EXPECT_TRUE(fs::is_empty(dir));

    sat.rechazar_autenticacion = true;
    try {
        get_token(fiel, servicio);
        ADD_FAILURE() << "refused authentication accepted";
    } catch (const DescargaError& e) {
        EXPECT_STREQ(e.what(),
                     "El servicio del SAT respondió con un error (a:InvalidSecurity): An error occurred when "
                     "verifying security for the message.");
    }
    // Nothing listens on the chosen port, so the connection itself fails and must still raise
    // DescargaError; a new ServicioSat is built because servicio took its URLs in SetUp.
    setenv("DOVREL_SAT_AUTH_URL", ("https://127.0.0.1:" + std::to_string(test::unused_port()) + "/").c_str(), 1);
    EXPECT_THROW(get_token(fiel, ServicioSat::desde_ajustes()), DescargaError);
}

// The stand-in's checks are what make the other tests mean something: a
// message altered after signing, or signed with another key, must not pass.
TEST_F(Cliente, StandInRefusesAlteredOrForeignSignatures) {
    const std::string token = get_token(fiel, servicio);
    auto post = [&](const std::string& body) {
        HttpsClient client;
        return client.post(servicio.verificacion, body,
                           {{"Content-Type", "text/xml; charset=\"utf-8\""},
                            {"SOAPAction",
                             "http://DescargaMasivaTerceros.sat.gob.mx/IVerificaSolicitudDescargaService/"
                             "VerificaSolicitudDescarga"},
                            {"Authorization", "WRAP access_token=\"" + token + "\""}});
    };
    // The envelope is signed first and only then changed: five characters, "uno" with its quotes,
    // become "dos", so the digest no longer matches the signed body.
    std::string altered = detail::sobre_firmado(fiel, "VerificaSolicitudDescarga", "solicitud",
                                                {{"IdSolicitud", "uno"}, {"RfcSolicitante", "EKU9003173C9"}});
    altered.replace(altered.find("\"uno\""), 5, "\"dos\"");
    EXPECT_EQ(post(altered).status, 500);

    EVP_PKEY* other = new_rsa();
    const std::string pass = "x";
    // Same RFC, different key: only the certificate and the signature differ from the real FIEL.
    Fiel foreign = Fiel::crear(make_cert(other, {{"x500UniqueIdentifier", "EKU9003173C9"}}), encrypted_key(other, pass), pass);
    EXPECT_EQ(post(detail::sobre_firmado(foreign, "VerificaSolicitudDescarga", "solicitud",
                                         {{"IdSolicitud", "uno"}, {"RfcSolicitante", "EKU9003173C9"}}))
                  .status,
              500);
    EVP_PKEY_free(other);

    // The altered body gives one problem (the digest); the foreign signature gives two (the
    // certificate carried and the signature value), in that order.
    const auto problems = sat.problems();
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_EQ(problems[0], "/VerificaSolicitudDescargaService.svc: digest does not match");
    EXPECT_EQ(problems[1], "/VerificaSolicitudDescargaService.svc: certificate carried differs");
    EXPECT_EQ(problems[2], "/VerificaSolicitudDescargaService.svc: signature value does not verify");
    EXPECT_EQ(sat.verificaciones_hechas(), 2);
    // Expected here; nothing for TearDown to report.
    sat_expected_problems = true;
}
