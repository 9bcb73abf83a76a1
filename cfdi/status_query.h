// cfdi/status_query.h
//
// SAT's CFDI status query (ConsultaCFDIService, operation Consulta): is a
// CFDI still valid, can it be cancelled, where does its cancellation stand,
// and is its issuer on the EFOS list. The SOAP exchange is built ahead of
// time from the service's published description, so each attempt is one
// HTTPS POST and nothing is fetched per file.
#pragma once

#include <atomic>
#include <optional>
#include <string>

#include "cfdi/cell.h"

namespace dovrel {

//! The four fields of the service's answer, as the service returns them
//! (null when the answer leaves a field out or empty).
struct CfdiStatus {
    Cell es_cancelable;        //!< EsCancelable
    Cell estado;               //!< Estado, or "Validación fallida"
    Cell estatus_cancelacion;  //!< EstatusCancelacion
    Cell validacion_efos;      //!< ValidacionEFOS ("100": issuer on the EFOS list)

    bool operator==(const CfdiStatus&) const = default;
};

//! The value of "Estado" when the service could not be asked.
inline constexpr const char* kValidacionFallida = "Validación fallida";

//! (null, "Validación fallida", null, null).
CfdiStatus status_failure();

//! SOAPAction of Consulta, from the service description.
inline constexpr const char* kConsultaAction = "http://tempuri.org/IConsultaCFDIService/Consulta";

//! "?re={issuer}&rr={receiver}&tt={total}&id={uuid}", each value exactly as
//! read. Raises ReadError (the file's reading ends) when a value is absent.
std::string status_expression(const Cell& issuer_rfc, const Cell& receiver_rfc,
                              const Cell& total, const Cell& uuid);

//! The SOAP 1.1 envelope of Consulta carrying the expression as XML text.
std::string consulta_envelope(const std::string& expression);

//! The four fields of a Consulta answer body, or nullopt when the body is
//! not such an answer (a fault, a broken document, no Estado).
std::optional<CfdiStatus> parse_consulta_answer(const std::string& body);

//! What the user is told, and the log says, when SAT's status service could
//! not be reached during a run.
inline constexpr const char* kStatusUnreachableMessage =
    "No se pudo conectar con el servicio de consulta de estatus del SAT: los CFDI que no se "
    "validaron muestran \"Validación fallida\" en la columna \"Estado\".";

//! The status queries of one run (one export with the status option). A file
//! all of whose attempts found the service unreachable at the connection
//! level (name not resolved, connection refused or dropped, TLS failure, time
//! limit) counts against the service; after kUnreachableFiles such files in a
//! row (in the order they end), the run stops asking and every later file
//! gets the failure result at once. Any answer from the service, even a
//! fault, starts the count again. Shared by the reading threads.
class StatusQueryRun {
public:
    static constexpr int kUnreachableFiles = 3;

    //! `cancel`, when given, ends waiting queries as soon as it is raised.
    explicit StatusQueryRun(const std::atomic<bool>* cancel = nullptr) : cancel_(cancel) {}
    StatusQueryRun(const StatusQueryRun&) = delete;
    StatusQueryRun& operator=(const StatusQueryRun&) = delete;

    //! The run has stopped asking.
    bool gave_up() const { return gave_up_.load(); }
    //! The service could not be reached: the run gave up asking, or files
    //! found it unreachable and none got any answer from it.
    bool service_unreachable() const {
        return gave_up() || (unreachable_files_.load() > 0 && answered_files_.load() == 0);
    }
    const std::atomic<bool>* cancel_flag() const { return cancel_; }

    //! One file's queries have ended: `unreachable` when every attempt failed
    //! at the connection level.
    void file_ended(bool unreachable);

private:
    const std::atomic<bool>* cancel_;
    std::atomic<int> in_a_row_{0};
    std::atomic<int> unreachable_files_{0};
    std::atomic<int> answered_files_{0};
    std::atomic<bool> gave_up_{false};
};

//! While it lives, the calling thread's status queries belong to `run`
//! (nullptr: to none, each file on its own, as outside an export).
class StatusQueryScope {
public:
    explicit StatusQueryScope(StatusQueryRun* run);
    ~StatusQueryScope();
    StatusQueryScope(const StatusQueryScope&) = delete;
    StatusQueryScope& operator=(const StatusQueryScope&) = delete;

private:
    StatusQueryRun* previous_;
};

//! Asks SAT for the status of one CFDI at the sat_status_url setting: up to
//! three attempts, each limited by sat_status_timeout_s, then the failure
//! result. Never more than three requests go out for one CFDI, a resend by
//! the network library included. Within a run (StatusQueryScope) that has
//! given up, or whose cancellation flag is raised, it returns the failure
//! result without asking. Raises ReadError, before any attempt, when a value
//! is absent.
CfdiStatus validate_uuid(const Cell& issuer_rfc, const Cell& receiver_rfc, const Cell& total,
                         const Cell& uuid);

}  // namespace dovrel
