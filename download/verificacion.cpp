/*
 * Runs the verification passes of a saved request and, once SAT reports it finished, the download
 * and unpacking of its packages. Waiting, stopping and showing the outcome are left to the
 * caller's hooks and to its switch over the result. classify turns SAT's state text into one of
 * six meanings. Each pass of run_verification asks for a new token and a verification, hands the
 * answer to on_record, and then loops or returns according to that meaning. download_and_unpack
 * fetches through download_paquetes, unpacks only when no package failed or was cancelled, and
 * then records in the ledger each package whose marker exists.
 */
#include "download/verificacion.h"

#include <iostream>
#include <mutex>

#include "base/log_line.h"

namespace fs = std::filesystem;

namespace dovrel {

EstadoVerificacion classify(const Verificacion& v) {
    int estado = 0;
    try {
        std::size_t used = 0;
        // The used count rejects trailing text: "3x" parses 1 of 2 characters and is ilegible. An
        // empty text or an out-of-range number throws and is ilegible too.
        estado = std::stoi(v.estado_solicitud, &used);
        if (used != v.estado_solicitud.size()) return EstadoVerificacion::ilegible;
    } catch (const std::exception&) {
        return EstadoVerificacion::ilegible;
    }
    if (estado == 1 || estado == 2) return EstadoVerificacion::en_proceso;
    // State 0 is no state of SAT's. With 5004 ("not found") it is an unknown
    // request id, which no new token will find.
    if (estado == 0)
        return v.codigo_estado_solicitud == "5004" ? EstadoVerificacion::desconocida
                                                   : EstadoVerificacion::token_invalido;
    // For example, "4" and "6" are rechazada and "-1" is ilegible, so only 3 reaches terminada.
    if (estado >= 4) return EstadoVerificacion::rechazada;
    if (estado < 0) return EstadoVerificacion::ilegible;
    return EstadoVerificacion::terminada;
}

ResultadoVerificacion run_verification(Fiel& fiel, const ServicioSat& sat, const std::string& rfc,
                                       const std::string& id_solicitud, bool repeat, int wait_ms,
                                       const VerificationHooks& hooks) {
    using Fin = ResultadoVerificacion::Fin;
    // This count spans every pass of one call and is never reset by a successful renewal.
    int invalid_tokens = 0;
    for (bool first = true;; first = false) {
        // A new result on each pass means an early return carries the default fin, detenida, with
        // an empty token.
        ResultadoVerificacion out;
        // Without repeat a second pass comes only after an invalid token:
        // the credential is renewed and the verification ends there.
        if (!first && !repeat) {
            out.fin = Fin::token_invalido;
            return out;
        }
        // Returning here gives detenida, because `out.fin` was never set.
        if (!hooks.keep_going(first)) return out;  // detenida
        try {
            out.token = get_token(fiel, sat);
            out.v = verify_solicitud(fiel, out.token, sat, rfc, id_solicitud);
        } catch (const DescargaCancelada&) {
            return out;  // detenida
        } catch (const std::exception& e) {
            out.fin = Fin::fallo_llamada;
            out.error = e.what();
            // Only a ConexionError sets sin_conexion, which lets the caller show the reason
            // itself.
            out.sin_conexion = dynamic_cast<const ConexionError*>(&e) != nullptr;
            return out;
        }
        // The answer is recorded before it is classified, so even an unreadable one reaches the
        // ledger.
        if (hooks.on_record) hooks.on_record(out.v);
        const std::string record = texto_registro(out.v);
        switch (classify(out.v)) {
            case EstadoVerificacion::ilegible:
                out.fin = Fin::ilegible;
                return out;
            case EstadoVerificacion::en_proceso:
                log_plain(record);
                log_line("Solicitud en proceso.");
                if (!repeat) {
                    out.fin = Fin::en_proceso;
                    return out;
                }
                // Without a wait hook, the next pass follows at once.
                if (hooks.wait && !hooks.wait(out.v, wait_ms)) return out;  // detenida
                continue;
            case EstadoVerificacion::token_invalido:
                // Example: with repeat, state 0 on passes 1 and 2 renews the credential, and the
                // third returns token_agotado without renewing. Without repeat, the first state 0
                // renews, and the next pass returns token_invalido at the top of the loop.
                if (++invalid_tokens >= 3) {
                    log_plain(record);
                    out.fin = Fin::token_agotado;
                    return out;
                }
                if (hooks.renew) {
                    try {
                        // The caller's credential is replaced through the reference, so the caller
                        // downloads with the renewed one. Without a renew hook, the same
                        // credential is tried again.
                        fiel = hooks.renew();
                    } catch (const std::exception&) {
                        log_plain(record);
                        out.fin = Fin::renovacion_fallida;
                        return out;
                    }
                }
                continue;
            case EstadoVerificacion::desconocida:
                log_plain(record);
                out.fin = Fin::desconocida;
                return out;
            case EstadoVerificacion::rechazada:
                log_plain(record);
                out.fin = Fin::rechazada;
                return out;
            case EstadoVerificacion::terminada:
                log_plain(record);
                out.fin = Fin::terminada;
                return out;
        }
    }
}

ResultadoDescarga download_and_unpack(const Fiel& fiel, const std::string& token, const ServicioSat& sat,
                                      const std::string& rfc, const std::vector<std::string>& paquetes,
                                      const std::filesystem::path& destino,
                                      const std::filesystem::path& subcarpeta, int trabajadores,
                                      std::uint64_t max_bytes, Ledger* ledger) {
    using Fin = ResultadoDescarga::Fin;
    ResultadoDescarga out;
    out.paquetes = download_paquetes(fiel, token, sat, rfc, paquetes, destino, subcarpeta, trabajadores, ledger);
    bool failed = false, cancelled = false;
    std::vector<std::string> to_unpack;
    // ya_desempacado packages are logged but never unpacked again.
    for (const auto& r : out.paquetes) {
        switch (r.estado) {
            case EstadoPaquete::fallido:
                failed = true;
                log_line("Error al descargar paquete " + r.id + ": Error: " + r.error);
                break;
            case EstadoPaquete::ya_desempacado:
                log_plain(r.id + " ya estaba descargado y desempacado.");
                break;
            case EstadoPaquete::descargado:
                log_plain(r.id + " procesado exitosamente.");
                to_unpack.push_back(r.id);
                break;
            case EstadoPaquete::cancelado:
                cancelled = true;
                break;
        }
    }
    // Cancellation is checked before failure, so a cancelled run reports cancelada even when a
    // package also failed. Neither case unpacks anything.
    if (cancelled) {
        out.fin = Fin::cancelada;
        return out;
    }
    if (failed) {
        out.fin = Fin::fallo_descarga;
        return out;
    }
    log_line("Descarga completada.");
    // The mutex serialises the error callback, which unpack_paquetes calls from its own threads.
    std::mutex m;
    out.sin_iniciar = unpack_paquetes(to_unpack, destino, subcarpeta, max_bytes,
                                      [&](const std::string& id, const std::string& error) {
                                          std::lock_guard<std::mutex> lock(m);
                                          out.errores_desempaque.emplace_back(id, error);
                                          std::cerr << "Error al descomprimir " << id << ": " << error
                                                    << std::endl;
                                      });
    if (ledger) {
        // The marker is written only once every member is in place.
        for (const auto& id : to_unpack) {
            // Only packages whose marker exists are recorded, so one that failed to unpack is not
            // marked in the ledger.
            if (!fs::exists(marcador_desempacado(subcarpeta, id))) continue;
            try {
                ledger->record_desempacado(id);
            } catch (const LedgerError& e) {
                // The files are in place; only the book missed it, and the
                // marker beside them says the same on the next run.
                std::cerr << e.what() << std::endl;
            }
        }
    }
    if (out.sin_iniciar)
        log_line("Error al descomprimir " + out.sin_iniciar->first + ": " + out.sin_iniciar->second);
    // Either a thread that could not start or any reported error makes the whole result
    // fallo_desempaque.
    out.fin = out.sin_iniciar || !out.errores_desempaque.empty() ? Fin::fallo_desempaque : Fin::completa;
    return out;
}

}  // namespace dovrel
