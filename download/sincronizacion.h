// download/sincronizacion.h
//
// The synchronisation of a period with SAT's mass download, as
// `dovrel-cli sat sincronizar` runs it: one call that a scheduler may repeat,
// each run continuing from the ledger where the last one stopped.
//
// A run plans the period with a Metadata request (its records tell how many
// CFDI each day holds), cuts the period into stretches SAT accepts in one
// request, sends the CFDI requests through the ledger's guards, polls the
// open ones with a growing pause, downloads each finished request's packages
// in parallel, places every CFDI once per UUID under the destination, and
// ends with the reconciliation workbook. Nothing SAT limits is spent twice:
// identical requests already in the ledger are taken up again, packages
// already delivered are not fetched again.
#pragma once

#include <QDate>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "download/descarga_masiva.h"

namespace dovrel {

class Ledger;

//! What to synchronise and how patiently. Defaults match the settings'.
struct OpcionesSincronizacion {
    std::string rfc;                                 //!< the FIEL's RFC
    bool recibidos = false;                          //!< Recibidos, else Emitidos
    QDate desde, hasta;                              //!< whole days, both included
    std::optional<std::string> tipo_comprobante;     //!< "I", "E", "P", "N", "T"; none = all
    bool sin_metadata = false;                       //!< plan without a Metadata request
    std::filesystem::path destino;                   //!< CFDI, metadata and the reconciliation
    //! Pause before the first verification of a pass, doubled after every pass
    //! up to espera_maxima_s (settings sat_espera_inicial_s, sat_espera_maxima_s).
    //! Fractions of a second are allowed, so tests need not sleep.
    double espera_inicial_s = 20, espera_maxima_s = 600;
    double max_horas = 6;                            //!< setting sat_sincronizar_max_h
    std::int64_t cap_cfdi = 200000;                  //!< most CFDI per request (setting sat_cfdi_por_solicitud)
    bool forzar = false;                             //!< allow the last request SAT allows for a period
    //! A request open longer than this is left to SAT: verified once per run,
    //! never waited for and never sent again.
    std::int64_t espera_sat_s = 72 * 3600;
    int trabajadores = 4;                            //!< parallel package downloads
    //! Request files ("Solicitudes Dovrel CFDI") to import into the ledger
    //! first, so that requests made from the window are not spent again.
    std::optional<std::filesystem::path> carpeta_solicitudes;

    //! The settings and 2 x processors workers. Throws std::invalid_argument
    //! naming a setting that is not a positive number, sat_zip_max_bytes
    //! included (the packages are read under it).
    static OpcionesSincronizacion desde_ajustes();
};

struct ResultadoSincronizacion {
    enum class Fin {
        completa,   //!< every CFDI SAT listed is on disk
        pendiente,  //!< requests still open at SAT; run again later
        error,      //!< something could not be done; `errores` says what
        cancelada,  //!< stopped (Ctrl+C); the next run resumes
    } fin = Fin::completa;
    int solicitudes_enviadas = 0, reutilizadas = 0, paquetes_descargados = 0, nuevos = 0, existentes = 0;
    //! The requests still open: "{id} ({period}, {age})".
    std::vector<std::string> pendientes;
    std::vector<std::string> errores;
    std::filesystem::path conciliacion;  //!< empty when not written (cancelled, or it failed)
};

struct HooksSincronizacion {
    //! One line of progress (requests sent, pending with their age, packages,
    //! files new and existing). Called one line at a time, from the calling
    //! thread or a download worker.
    std::function<void(const std::string& linea)> progress = [](const std::string&) {};
    //! Waits `ms` between passes; false when the wait was cut short by a stop.
    //! The default sleeps, ending early when `sat.cancel` is raised.
    std::function<bool(int ms)> wait;
    //! Unix seconds; tests move the clock to age a request.
    std::function<std::int64_t()> now;
};

//! Runs one synchronisation. Holds the ledger for the run (Ledger::lock_run:
//! throws LedgerOcupado when another run holds it) and writes the
//! reconciliation workbook at the end unless cancelled. Every other failure
//! comes back in `errores`. A stop is `sat.cancel` raised.
ResultadoSincronizacion run_sincronizacion(Ledger& ledger, const Fiel& fiel, const ServicioSat& sat,
                                           const OpcionesSincronizacion& opciones,
                                           const HooksSincronizacion& hooks = {});

// The planning, apart so that it can be checked alone.

//! A stretch of whole days, both ends included.
struct Tramo {
    QDate desde, hasta;
    int dias() const { return static_cast<int>(desde.daysTo(hasta)) + 1; }
    bool operator==(const Tramo&) const = default;
};

//! The two halves of a stretch of two days or more: the first gets the
//! shorter half when the days are odd.
std::pair<Tramo, Tramo> split_tramo(const Tramo& t);

struct Plan {
    std::vector<Tramo> tramos;     //!< in date order, each within the cap
    std::vector<Tramo> excedidos;  //!< single days still over the cap
};
//! Cuts `periodo` into halves by date, recursively, until each stretch holds
//! at most `cap` CFDI by the counts per day; stretches with none are left
//! out (nothing to ask for).
Plan plan_tramos(const Tramo& periodo, const std::map<QDate, std::int64_t>& por_dia, std::int64_t cap);

//! The pause after `actual`: doubled, at most `maxima`.
double next_espera(double actual, double maxima);

//! "3 h 05 min", "12 min", "40 s": the age of a request as progress shows it.
std::string texto_edad(std::int64_t segundos);

}  // namespace dovrel
