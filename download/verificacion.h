// download/verificacion.h
//
// The verification of a saved request and the download of its packages, as
// the verification page and `dovrel-cli sat verificar` both run them. The
// callers decide how to wait, when to stop and how to show each outcome;
// what happened comes back typed, and the log lines are written here, the
// same for both.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "download/descarga_masiva.h"
#include "download/ledger.h"
#include "download/validar.h"

namespace dovrel {

//! What one verification answer means.
enum class EstadoVerificacion {
    en_proceso,      //!< state 1 or 2
    token_invalido,  //!< state 0: a new credential and token may help
    desconocida,     //!< state 0 with code 5004: SAT does not know the request
    rechazada,       //!< state 4 or more
    terminada,       //!< state 3: the packages are ready
    ilegible,        //!< a state that is not a whole number
};
EstadoVerificacion classify(const Verificacion& v);

//! How a verification, once or repeated, ended.
struct ResultadoVerificacion {
    enum class Fin {
        en_proceso,          //!< once, and SAT is still preparing it
        terminada,           //!< packages ready; `token` is the one to download them with
        rechazada,
        desconocida,         //!< SAT does not know the request id
        token_invalido,      //!< once, answered state 0: the credential was renewed, nothing more
        token_agotado,       //!< the third state 0 of one verification
        renovacion_fallida,  //!< the credential could not be created again
        fallo_llamada,       //!< the token or verification call failed; `error` says why
        ilegible,            //!< the record breaks the service's contract
        detenida,            //!< the caller stopped a repeated verification
    } fin = Fin::detenida;
    Verificacion v;
    std::string token;
    std::string error;
    bool sin_conexion = false;  //!< fallo_llamada because SAT could not be reached
};

struct VerificationHooks {
    //! Before every pass (`first` for the first one): false ends the
    //! verification without a pass (stop pressed, window closed, Ctrl+C).
    std::function<bool(bool first)> keep_going = [](bool) { return true; };
    //! Between passes while SAT is preparing the request; false when the
    //! wait was cut short by a stop.
    std::function<bool(const Verificacion& v, int ms)> wait;
    //! A new credential after an invalid-token answer; throws when it cannot
    //! be created.
    std::function<Fiel()> renew;
    //! Every answer SAT gave, as it came (the ledger keeps the history).
    std::function<void(const Verificacion& v)> on_record;
};

//! Verifies the request once, or (repeat) until SAT settles it, waiting
//! `wait_ms` between passes. Each pass gets a new token. Writes the record
//! and the log lines of each pass; the caller shows the outcome.
ResultadoVerificacion run_verification(Fiel& fiel, const ServicioSat& sat, const std::string& rfc,
                                       const std::string& id_solicitud, bool repeat, int wait_ms,
                                       const VerificationHooks& hooks);

//! How a download and its unpacking ended.
struct ResultadoDescarga {
    enum class Fin {
        completa,           //!< every package saved and unpacked (or unpacked before)
        fallo_descarga,     //!< one or more packages could not be downloaded; nothing was unpacked
        fallo_desempaque,   //!< downloaded, but one or more packages did not unpack; their ZIPs stay
        cancelada,          //!< cancelled; no partial file stays
    } fin = Fin::completa;
    std::vector<ResultadoPaquete> paquetes;
    //! The package whose unpacking thread could not be started, and why.
    std::optional<std::pair<std::string, std::string>> sin_iniciar;
    //! (id, failure) of each package that did not unpack.
    std::vector<std::pair<std::string, std::string>> errores_desempaque;
};

//! Downloads the packages into `destino` with `trabajadores` threads, logs
//! each outcome ("{id} procesado exitosamente.", "Error al descargar paquete
//! {id}: Error: {text}"), and when all arrived unpacks them into
//! `subcarpeta` (each failure on the error output as "Error al descomprimir
//! {id}: {text}").
//!
//! With a ledger, attempts, deliveries (size and SHA-256 of the ZIP) and the
//! unpacking are recorded, and packages the ledger refuses are not fetched
//! (see download_paquetes): a verified ZIP still on disk is unpacked without
//! a download, and one delivered twice already is reported as failed.
ResultadoDescarga download_and_unpack(const Fiel& fiel, const std::string& token, const ServicioSat& sat,
                                      const std::string& rfc, const std::vector<std::string>& paquetes,
                                      const std::filesystem::path& destino,
                                      const std::filesystem::path& subcarpeta, int trabajadores,
                                      std::uint64_t max_bytes, Ledger* ledger = nullptr);

//! The dialog text when one or more packages could not be downloaded.
inline constexpr const char* kFalloDescarga =
    "La descarga no se completó con éxito. Asegúrate de que<br>tu conexión a internet esté activa. Este "
    "problema puede<br>presentarse si la solicitud ya ha sido descargada<br>anteriormente o si el servicio web "
    "del SAT no está<br>operando correctamente.";

}  // namespace dovrel
