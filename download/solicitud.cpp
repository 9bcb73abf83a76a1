/*
 * Builds and reads the request files kept for each SAT mass-download request: their name, the one
 * line of JSON they hold, the parameters sent to SAT, and a bounded read of the id back.
 * contenido_solicitud and parametros_solicitud both start from one SolicitudUsuario, so the saved
 * file and the sent request cover the same days. save_solicitud writes through a hidden temporary
 * file and a rename.
 */
#include "download/solicitud.h"

#include <nlohmann/json.hpp>

#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/log_line.h"

namespace dovrel {

namespace {

// The first n characters (code points) of UTF-8 text, or all from the n-th on.
std::size_t byte_offset(const std::string& s, std::size_t chars) {
    std::size_t i = 0, seen = 0;
    // Steps over one lead byte, then every continuation byte (10xxxxxx). For example, "Nómina"
    // with chars 2 gives 3, since 'ó' takes two bytes. Text shorter than `chars` gives s.size().
    while (i < s.size() && seen < chars) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
        ++seen;
    }
    return i;
}

std::string mes_corto(QDate d) {
    std::tm tm{};
    tm.tm_year = d.year() - 1900;
    tm.tm_mon = d.month() - 1;
    tm.tm_mday = d.day();
    char buf[64];
    // %b follows the C library's current LC_TIME locale. strftime returns 0 when the name does not
    // fit, which leaves the month empty.
    std::size_t n = std::strftime(buf, sizeof buf, "%b", &tm);
    return std::string(buf, n);
}

std::string fecha_corta(QDate d) {
    char yy[8];
    // Two-digit year, e.g. 2024 gives "24"; the day is not padded.
    std::snprintf(yy, sizeof yy, "%02d", d.year() % 100);
    return std::to_string(d.day()) + " " + mes_corto(d) + " " + yy;
}

std::string iso(QDate d) { return d.toString("yyyy-MM-dd").toStdString(); }

// JSON text with every character outside ASCII as \u escapes.
std::string json_ascii(const std::string& s) {
    return nlohmann::json(s).dump(-1, ' ', true);
}

}  // namespace

// For example, hoy 2025-03-10 gives 2019-03-10, while hoy 2023-06-01 gives 2017-06-01, raised to
// 2018-01-01.
QDate fecha_minima(QDate hoy) { return std::max(QDate(2018, 1, 1), hoy.addYears(-6)); }

std::optional<std::string> valor_tipo_comprobante(const std::string& texto) {
    if (texto == "Todos" || texto.empty()) return std::nullopt;
    // Takes the first byte; each listed kind starts with an ASCII letter.
    return texto.substr(0, 1);
}

std::string nombre_solicitud(const SolicitudUsuario& s, QDate hoy) {
    char digits[16];
    // For 2024-02-05 the digits are "24", "02" and "5", so "24025". stol then drops a leading zero
    // when year % 100 is below 10.
    std::snprintf(digits, sizeof digits, "%02d%02d%d", hoy.year() % 100, hoy.month(), hoy.day());
    const std::string stamp = std::to_string(std::stol(digits));
    std::string name = stamp + " " + s.tipo_consulta.substr(0, 1) + " " + s.tipo_datos.substr(0, 1) + " " +
                       s.tipo_comprobante.substr(0, byte_offset(s.tipo_comprobante, 2)) + " " +
                       s.rfc.substr(byte_offset(s.rfc, 6)) + " " + fecha_corta(s.inicio);
    return name + " - " + fecha_corta(s.fin) + ".txt";
}

std::string texto_fecha_inicial(QDate d) { return iso(d) + " 00:00:00"; }
// The file keeps microseconds; parametros_solicitud sends 23:59:59.
std::string texto_fecha_final(QDate d) { return iso(d) + " 23:59:59.999999"; }

std::string contenido_solicitud(const std::string& id_solicitud, const SolicitudUsuario& s) {
    const auto tipo = valor_tipo_comprobante(s.tipo_comprobante);
    return "{\"id_solicitud\": " + json_ascii(id_solicitud) +
           ", \"Fecha_inicial\": " + json_ascii(texto_fecha_inicial(s.inicio)) +
           ", \"Fecha_final\": " + json_ascii(texto_fecha_final(s.fin)) +
           ", \"Tipo_de_datos\": " + json_ascii(s.tipo_datos) +
           ", \"Tipo_de_consulta\": " + json_ascii(s.tipo_consulta) +
           ", \"Tipo_de_comprobante\": " + (tipo ? json_ascii(*tipo) : std::string("null")) + "}";
}

ParametrosSolicitud parametros_solicitud(const SolicitudUsuario& s) {
    ParametrosSolicitud p;
    // Any value other than "Recibidos" is treated as Emitidos.
    p.recibidos = s.tipo_consulta == "Recibidos";
    p.rfc_solicitante = p.rfc = s.rfc;
    p.fecha_inicial = iso(s.inicio) + "T00:00:00";
    p.fecha_final = iso(s.fin) + "T23:59:59";
    p.tipo_solicitud = s.tipo_datos;
    p.tipo_comprobante = valor_tipo_comprobante(s.tipo_comprobante);
    // Only Emitidos Metadata requests go without a state.
    if (p.recibidos || s.tipo_datos == "CFDI") p.estado_comprobante = "Vigente";
    return p;
}

std::optional<std::string> read_id_solicitud(const std::filesystem::path& archivo) {
    const std::string where = archivo.string();
    std::error_code ec;
    // With the error_code, a failed check counts as a missing file instead of throwing.
    if (!std::filesystem::exists(archivo, ec))
        throw SolicitudError("no existe el archivo de la solicitud " + where);
    if (std::filesystem::is_directory(archivo, ec))
        throw SolicitudError("la solicitud " + where + " es una carpeta, no un archivo");
    std::ifstream in(archivo, std::ios::binary);
    std::stringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad()) throw SolicitudError("no se pudo leer el archivo de la solicitud " + where);
    // A request file is one flat object. The depth is bounded while parsing:
    // a hostile file of deeply nested arrays would otherwise exhaust the
    // stack of whatever walks the parsed value.
    constexpr int kMaxDepth = 16;
    bool too_deep = false;
    // Returning false discards the element. Once too_deep is set, every later event is discarded
    // too.
    const auto bound = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if (depth > kMaxDepth && (event == nlohmann::json::parse_event_t::object_start ||
                                  event == nlohmann::json::parse_event_t::array_start)) {
            too_deep = true;
            return false;
        }
        return !too_deep;
    };
    // With exceptions off, malformed text yields a discarded value that the next checks reject.
    nlohmann::json j = nlohmann::json::parse(text.str(), bound, false);
    if (too_deep) throw SolicitudError("la solicitud " + where + " anida más de lo que admite un archivo de solicitud");
    if (j.is_discarded() || !j.is_object()) throw SolicitudError("la solicitud " + where + " no es un objeto JSON");
    auto it = j.find("id_solicitud");
    if (it == j.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw SolicitudError("el id_solicitud de " + where + " no es texto");
    return it->get<std::string>();
}

void save_solicitud(const std::filesystem::path& archivo, const std::string& contenido) {
    namespace fs = std::filesystem;
    const fs::path carpeta = archivo.parent_path();
    if (!fs::exists(carpeta)) {
        fs::create_directories(carpeta);
        log_plain(day_first_stamp() + " Directorio creado.");
    } else {
        log_plain(day_first_stamp() + " Ya existe el directorio.");
    }
    // The leading dot hides the temporary file, and keeping it in the same folder keeps the rename
    // within one filesystem.
    const fs::path temp = carpeta / ("." + archivo.filename().string() + ".tmp");
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << contenido;
    out.close();
    std::error_code ec;
    // Checked after close, so a failed final flush also counts.
    if (out.fail()) {
        fs::remove(temp, ec);
        throw std::runtime_error("no se pudo escribir " + archivo.string());
    }
    fs::rename(temp, archivo, ec);
    if (ec) {
        fs::remove(temp, ec);
        throw std::runtime_error("no se pudo escribir " + archivo.string() + ": " + ec.message());
    }
}

}  // namespace dovrel
