// download/solicitud.h
//
// The request file: what the request screen and `dovrel-cli sat solicitar`
// save for each request SAT accepted, in the folder "Solicitudes Dovrel CFDI"
// of the working directory, and what the verification reads back.
#pragma once

#include <QDate>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "download/descarga_masiva.h"

namespace dovrel {

inline constexpr const char* kCarpetaSolicitudes = "Solicitudes Dovrel CFDI";

//! The choices of a request as the screen shows them.
struct SolicitudUsuario {
    std::string rfc;
    std::string tipo_datos;        //!< "CFDI" or "Metadata"
    std::string tipo_consulta;     //!< "Emitidos" or "Recibidos"
    std::string tipo_comprobante;  //!< "Todos", "Ingreso", "Egreso", "Pago", "Nómina", "Traslado"
    QDate inicio, fin;
};

//! Earliest start date SAT accepts: six years back from today, and never
//! before 1 January 2018.
QDate fecha_minima(QDate hoy);

//! "Todos" sends nothing; every other kind its first letter.
std::optional<std::string> valor_tipo_comprobante(const std::string& texto);

//! The file name, e.g. "24025 E C To 101XY1 1 Jan 24 - 31 Jan 24.txt"
//! (month names of the current LC_TIME).
std::string nombre_solicitud(const SolicitudUsuario& s, QDate hoy);

//! "2024-01-01 00:00:00" and "2024-01-31 23:59:59.999999": the period as the
//! request file records it.
std::string texto_fecha_inicial(QDate d);
std::string texto_fecha_final(QDate d);

//! The request file's single line of JSON.
std::string contenido_solicitud(const std::string& id_solicitud, const SolicitudUsuario& s);

//! What goes to SAT: the same period in whole seconds (the last day ends at
//! 23:59:59), the own RFC as issuer or receiver, and "Vigente" whenever CFDI
//! themselves are asked for (SAT no longer hands out cancelled XML and
//! refuses received CFDI requests without it).
ParametrosSolicitud parametros_solicitud(const SolicitudUsuario& s);

//! A request file that cannot be used; what() names the file and the reason.
class SolicitudError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

//! The `id_solicitud` member of a request file; none when it is missing or
//! null. Throws SolicitudError when the file cannot be read, is not a JSON
//! object, nests deeper than any request file does, or holds an id that is
//! not text.
std::optional<std::string> read_id_solicitud(const std::filesystem::path& archivo);

//! Writes a request file, replacing one of that name, and creates its
//! folder when missing, with the log line of either case. The file is
//! written beside under a temporary name and renamed into place, so a failed
//! write leaves the earlier file as it was. Throws std::runtime_error.
void save_solicitud(const std::filesystem::path& archivo, const std::string& contenido);

}  // namespace dovrel
