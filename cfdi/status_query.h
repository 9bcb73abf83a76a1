// cfdi/status_query.h
//
// SAT's CFDI status query (ConsultaCFDIService, operation Consulta): is a
// CFDI still valid, can it be cancelled, where does its cancellation stand,
// and is its issuer on the EFOS list. The SOAP exchange is built ahead of
// time from the service's published description, so each attempt is one
// HTTPS POST and nothing is fetched per file.
#pragma once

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

//! Asks SAT for the status of one CFDI at the sat_status_url setting: up to
//! three attempts, each limited by sat_status_timeout_s, then the failure
//! result. Raises ReadError, before any attempt, when a value is absent.
CfdiStatus validate_uuid(const Cell& issuer_rfc, const Cell& receiver_rfc, const Cell& total,
                         const Cell& uuid);

}  // namespace dovrel
