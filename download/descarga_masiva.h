// download/descarga_masiva.h
//
// Client of SAT's mass-download web service, version 1.5: authentication
// with a WS-Security signed timestamp, the requests for issued and received
// CFDI, their verification and the download of packages. Every call is SOAP
// 1.1 over verified HTTPS, signed with the FIEL (RSA-SHA1 over exclusive
// C14N); addresses and time limits come from the settings.
//
// A call that gets no usable answer (no connection, a SOAP fault, an HTTP
// error, an answer that cannot be read) throws DescargaError. SAT's refusals
// come back inside the records. Calls may run on several threads at once with
// the same credential and token; each thread keeps its own connection.
//
// The client is built from three parts: sat_signing.cpp (the signed
// envelopes), descarga_masiva.cpp (the operations) and paquete_stream.cpp
// (the streamed package reader); sat_soap.h holds what they share.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "download/fiel.h"

namespace dovrel {

class DescargaError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

//! SAT's service could not be reached at all (no network, name lookup, TLS,
//! time limit): told apart from a refusal so that a screen does not blame
//! the credentials or the request for a dead connection.
class ConexionError : public DescargaError {
public:
    using DescargaError::DescargaError;
};

//! The call ended because the service's cancellation flag was raised.
class DescargaCancelada : public DescargaError {
public:
    DescargaCancelada();
};

//! What a request for CFDI or metadata asks for.
struct ParametrosSolicitud {
    bool recibidos = false;         //!< false: issued by the RFC; true: received
    std::string rfc_solicitante;    //!< the FIEL's RFC
    std::string rfc;                //!< RfcEmisor (issued) or RfcReceptor (received)
    std::string fecha_inicial;      //!< "YYYY-MM-DDTHH:MM:SS", local time, whole seconds
    std::string fecha_final;        //!< same form; must be later than fecha_inicial
    std::string tipo_solicitud;     //!< "CFDI" or "Metadata"
    std::optional<std::string> tipo_comprobante;    //!< "I", "E", "P", "N", "T"; none = all
    std::optional<std::string> estado_comprobante;  //!< "Vigente", "Cancelado", "Todos"
};

struct RespuestaSolicitud {
    std::optional<std::string> id_solicitud;  //!< none when SAT did not accept
    std::string cod_estatus;
    std::string mensaje;
};

struct Verificacion {
    std::string estado_solicitud;         //!< "1".."6" (or "0", an invalid token)
    std::string cod_estatus;
    std::string codigo_estado_solicitud;
    std::string mensaje;
    std::int64_t numero_cfdis = 0;
    std::vector<std::string> paquetes;
};

//! The records as one line of JSON for the log.
std::string texto_registro(const RespuestaSolicitud& r);
std::string texto_registro(const Verificacion& v);

//! The service's four addresses, from the settings sat_auth_url,
//! sat_request_url, sat_verify_url and sat_download_url.
struct ServicioSat {
    std::string autenticacion, solicitud, verificacion, descarga;
    int timeout_s = 60;          //!< setting sat_descarga_timeout_s
    int paquete_timeout_s = 900; //!< setting sat_paquete_timeout_s
    //! The most package ids a verification answer may list (setting
    //! sat_max_paquetes); a longer answer is refused.
    std::size_t max_paquetes = 10000;
    //! Raised by the caller (Ctrl+C): a call under way ends within about a
    //! second with DescargaCancelada. None by default.
    const std::atomic<bool>* cancel = nullptr;
    static ServicioSat desde_ajustes();
};

//! Authenticates and returns the token for the calls that follow (valid
//! for five minutes).
std::string get_token(const Fiel& fiel, const ServicioSat& sat);

RespuestaSolicitud request_descarga(const Fiel& fiel, const std::string& token,
                                      const ServicioSat& sat, const ParametrosSolicitud& p);

//! The record of SAT's answer; a package id listed twice is kept once.
//! Throws DescargaError when the answer lists more than sat.max_paquetes.
Verificacion verify_solicitud(const Fiel& fiel, const std::string& token,
                                 const ServicioSat& sat, const std::string& rfc,
                                 const std::string& id_solicitud);

//! Downloads one package and writes the ZIP it holds to `destino`. The
//! Base64 text is decoded as it arrives, so a package is never held in
//! memory; the file appears only once complete (written beside it under a
//! temporary name, then renamed). Throws DescargaError on any failure,
//! including SAT's refusal (its code and message in the text), and
//! DescargaCancelada when cancelled; no partial file stays behind.
void download_paquete(const Fiel& fiel, const std::string& token, const ServicioSat& sat,
                       const std::string& rfc, const std::string& id_paquete,
                       const std::filesystem::path& destino);

namespace detail {
//! Exclusive canonical form (no comments) of an XML document given as text.
std::string c14n_exclusiva(const std::string& xml);
//! The signed SOAP envelope of an operation: `operacion` holds the operation
//! element with one inner element whose attributes are `atributos` (sorted).
std::string sobre_firmado(const Fiel& fiel, const std::string& operacion,
                          const std::string& interno,
                          const std::vector<std::pair<std::string, std::string>>& atributos);
std::string sobre_autenticacion(const Fiel& fiel, std::int64_t ahora_utc);
}  // namespace detail

}  // namespace dovrel
