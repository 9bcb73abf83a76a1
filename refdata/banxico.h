// refdata/banxico.h
//
// Banco de México's SIE REST service: the INPC and UDI series and the
// exchange rates of other currencies, each as a ReportTable.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "reports/report_table.h"

namespace dovrel {

class HttpsClient;

//! How a reference-data download ended.
enum class RefdataFailure {
    none,    //!< the table is at hand
    status,  //!< the service answered with a status other than 200
    other,   //!< no answer, TLS failure, or a body that is not the expected data
};

//! A download's table, or its failure. A status failure carries the status
//! code and the reason phrase; detail is a short text for the command line
//! (the service's own error message, or the network error) and is never shown
//! by the screens, which follow their fixed messages.
struct RefdataDownload {
    ReportTable table;
    RefdataFailure failure = RefdataFailure::none;
    long status = 0;
    std::string reason;
    std::string detail;

    bool ok() const { return failure == RefdataFailure::none; }
};

//! The series groups of "OTRAS", in request order (at most 20 ids each, the
//! service's cap per request).
const std::vector<std::vector<std::string>>& otras_divisas_series();

//! The addresses of a kind ("INPC", "UDIS" one each, "OTRAS" four), each
//! ending in "/datos/{start}/"; the caller appends the end date. Throws
//! std::invalid_argument for another kind.
std::vector<std::string> banxico_request(const std::string& kind);

//! The headers of every SIE request: Accept and the token (setting
//! banxico_token). The token must never reach a log line.
std::vector<std::pair<std::string, std::string>> banxico_headers();

//! Today's local date as YYYY-MM-DD, the end date of every request.
std::string banxico_today();

//! Single-series download of "INPC" or "UDIS": columns "fecha" (date) and
//! "dato" (number), in the service's order. today is the end date
//! (YYYY-MM-DD). Time limit per request: setting banxico_timeout_s.
RefdataDownload banxico_series(const std::string& kind, const std::string& today = banxico_today());
//! Other-currencies download: "Fecha" (date) then one column per series
//! title, one row per date of any group, oldest first.
RefdataDownload banxico_otras_divisas(const std::string& today = banxico_today());

// The readers of the service's answers, apart from the network for tests.

//! The table of one series body. Throws std::runtime_error when the body is
//! not the expected JSON or lacks "fecha"/"dato".
ReportTable serie_from_json(const std::string& body);
//! Accumulates one group's body into the joined table (full outer join on the
//! date text); the table starts as a single "Fecha" column. Throws
//! std::runtime_error when the body is not the expected JSON.
void join_otras_divisas(ReportTable& table, const std::string& body);
//! Converts the joined table: values all or nothing, dates day first, rows
//! oldest first with empty dates last.
void finish_otras_divisas(ReportTable& table);

//! A date written day first (13/01/2025), or null.
Cell day_first_date(std::string_view text);

}  // namespace dovrel
