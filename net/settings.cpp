#include "net/settings.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <utility>

#include "base/text.h"

namespace dovrel::settings {

namespace {

struct Setting {
    std::string_view name;
    std::string_view default_value;
};

// The maker sets file_server_url, contact_email and update_public_key for a
// release; empty values make those features fail closed (no connection, no
// verified update).
constexpr Setting kSettings[] = {
    {"file_server_url", ""},
    {"contact_email", ""},
    {"update_public_key", ""},
    {"ca_bundle", ""},
    {"http_timeout_s", "15"},
    {"dof_timeout_s", "30"},
    {"sat_status_timeout_s", "20"},
    {"sat_status_url", "https://consultaqr.facturaelectronica.sat.gob.mx/ConsultaCFDIService.svc"},
    {"sat_verification_url", "https://verificacfdi.facturaelectronica.sat.gob.mx/default.aspx"},
    {"sat_resources_url", "https://www.sat.gob.mx/sitio_internet/"},
    {"sat_resources_dir", ""},
    {"sat_auth_url",
     "https://cfdidescargamasivasolicitud.clouda.sat.gob.mx/Autenticacion/Autenticacion.svc"},
    {"sat_request_url",
     "https://cfdidescargamasivasolicitud.clouda.sat.gob.mx/SolicitaDescargaService.svc"},
    {"sat_verify_url",
     "https://cfdidescargamasivasolicitud.clouda.sat.gob.mx/VerificaSolicitudDescargaService.svc"},
    {"sat_download_url", "https://cfdidescargamasiva.clouda.sat.gob.mx/DescargaMasivaService.svc"},
    // The SQLite book of mass-download requests and packages; empty means
    // "Dovrel CFDI/descargas.sqlite" in the user's data folder.
    {"sat_ledger_path", ""},
    {"tc_website", "https://www.banxico.org.mx/tipcamb/tipCamIHAction.do"},
    {"banxico_api_url", "https://www.banxico.org.mx"},
    {"banxico_web_url", "https://www.banxico.org.mx"},
    {"banxico_token", ""},
    {"efo_website",
     "https://omawww.sat.gob.mx/cifras_sat/Documents/Listado_Completo_69-B.csv"},
    {"google_token_url", "https://oauth2.googleapis.com/token"},
    {"firestore_url", "https://firestore.googleapis.com"},
    {"documentation_url", ""},
    // Usage telemetry: "on" unless the user turns it off; the start-up waits
    // for Firestore, so the exchange is held to a few seconds.
    {"telemetry", "on"},
    {"telemetry_timeout_s", "5"},
    // Bounds on hostile or broken input: the largest XML file read (far above
    // any real CFDI), the largest decoded HTTPS body in general (the
    // installer and SAT's 69-B list are the largest answers, tens of
    // megabytes) and for a status answer (a few hundred bytes in practice).
    {"max_xml_bytes", "67108864"},
    {"http_max_body_bytes", "268435456"},
    {"sat_status_max_body_bytes", "1048576"},
    // Reference data: time limits of the SIE requests and of the 69-B list
    // (a file of several MB), and the SIE pages opened when a download fails
    // (path and query on banxico_web_url).
    {"banxico_timeout_s", "30"},
    {"efo_timeout_s", "120"},
    {"ex_alternate",
     "/SieInternet/consultarDirectorioInternetAction.do?accion=consultarCuadroAnalitico&idCuadro=CA113&locale=es"},
    {"inpc_alternate",
     "/SieInternet/consultarDirectorioInternetAction.do?accion=consultarCuadro&idCuadro=CP154&locale=es"},
    {"udi_alternate",
     "/SieInternet/consultarDirectorioInternetAction.do?accion=consultarCuadro&idCuadro=CP150&locale=es"},
    // SAT mass download: time limits of the calls, the pause between
    // verifications, the ceiling on what one package may unpack to, and the
    // most package ids a verification answer may list.
    {"sat_descarga_timeout_s", "60"},
    {"sat_paquete_timeout_s", "900"},
    {"sat_verificacion_espera_ms", "20000"},
    {"sat_zip_max_bytes", "4294967296"},
    {"sat_max_paquetes", "10000"},
    // `sat sincronizar`: the first pause between verifications, doubled up
    // to the longest, and the longest a run may last (hours). Fractions allowed.
    {"sat_espera_inicial_s", "20"},
    {"sat_espera_maxima_s", "600"},
    {"sat_sincronizar_max_h", "6"},
    // The most CFDI SAT hands out in one request; a period holding more by
    // its metadata is split before asking.
    {"sat_cfdi_por_solicitud", "200000"},
};

std::string env_name(std::string_view name) {
    std::string out = "DOVREL_";
    for (char c : name) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::string get(std::string_view name) {
    for (const auto& s : kSettings) {
        if (s.name != name) continue;
        if (const char* v = std::getenv(env_name(name).c_str())) return v;
        return std::string(s.default_value);
    }
    throw std::invalid_argument("unknown setting: " + std::string(name));
}

namespace {

// A positive whole number, saturated at `most` however many digits it has.
unsigned long long positive_number(std::string_view name, unsigned long long most) {
    const std::string v(trim(get(name)));
    unsigned long long n = 0;
    bool any = false;
    for (char c : v) {
        if (c < '0' || c > '9') {
            any = false;
            break;
        }
        any = true;
        n = n > most / 10 ? most : std::min(most, n * 10 + static_cast<unsigned>(c - '0'));
    }
    if (!any || n == 0)
        throw std::invalid_argument("setting " + std::string(name) + " is not a positive number");
    return n;
}

}  // namespace

int get_seconds(std::string_view name) {
    return static_cast<int>(positive_number(name, kMaxSeconds));
}

std::size_t get_bytes(std::string_view name) {
    return static_cast<std::size_t>(
        positive_number(name, std::numeric_limits<std::size_t>::max() / 2));
}

}  // namespace dovrel::settings
