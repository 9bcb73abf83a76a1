// cfdi/status_query.cpp
//
// One attempt is one POST of a prepared envelope. The reading threads each
// keep one HTTPS client, so the attempts of one thread share a live
// connection instead of paying a TLS handshake per CFDI.
#include "cfdi/status_query.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

#include "base/log_line.h"
#include "cfdi/catalogo.h"
#include "cfdi/read_error.h"
#include "cfdi/sections.h"
#include "net/https_client.h"
#include "net/settings.h"

namespace dovrel {

namespace {

// At most this many requests reach the service for one CFDI.
constexpr int kAttempts = 3;

thread_local StatusQueryRun* current_run = nullptr;
constexpr const char* kXsiNamespace = "http://www.w3.org/2001/XMLSchema-instance";

std::string_view required_text(const Cell& value, const char* what) {
    if (!value.is_text()) DOVREL_READ_ERROR(std::string("No se puede consultar el estatus del CFDI: falta ") + what);
    return value.text();
}

void append_escaped(std::string& out, std::string_view text) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            // A bare carriage return would reach the service as a line feed.
            case '\r': out += "&#13;"; break;
            default: out += c;
        }
    }
}

bool is_named(const xmlNode* node, const char* local_name) {
    return node && node->type == XML_ELEMENT_NODE &&
           std::strcmp(reinterpret_cast<const char*>(node->name), local_name) == 0;
}

const xmlNode* child_named(const xmlNode* parent, const char* local_name) {
    if (!parent) return nullptr;
    for (const xmlNode* c = parent->children; c; c = c->next)
        if (is_named(c, local_name)) return c;
    return nullptr;
}

bool is_nil(const xmlNode* node) {
    xmlChar* nil = xmlGetNsProp(node, BAD_CAST "nil", BAD_CAST kXsiNamespace);
    bool result = nil && (std::strcmp(reinterpret_cast<const char*>(nil), "true") == 0 ||
                          std::strcmp(reinterpret_cast<const char*>(nil), "1") == 0);
    xmlFree(nil);
    return result;
}

// A field left out, sent empty or sent as nil is null.
Cell field(const xmlNode* result, const char* name) {
    const xmlNode* node = child_named(result, name);
    if (!node || is_nil(node)) return Cell();
    xmlChar* content = xmlNodeGetContent(node);
    if (!content) return Cell();
    std::string text(reinterpret_cast<const char*>(content));
    xmlFree(content);
    if (text.empty()) return Cell();
    return Cell(std::move(text));
}

struct XmlDocument {
    xmlDoc* doc = nullptr;
    ~XmlDocument() {
        if (doc) xmlFreeDoc(doc);
    }
};

HttpsClient& status_client() {
    thread_local HttpsClient client;
    return client;
}

struct Attempt {
    std::optional<CfdiStatus> status;
    bool unreachable = false;  //!< no answer at all from the service
    bool cancelled = false;
    int requests = 1;  //!< requests that went out (at least one is counted)
};

// `fresh`: on a new connection, which libcurl never resends on. `budget`:
// the requests this attempt may still put on the wire.
Attempt attempt(const std::string& url, const std::string& envelope, int timeout_s,
                std::size_t max_body, bool fresh, int budget, const std::atomic<bool>* cancel) {
    Attempt out;
    HttpsClient* client = nullptr;
    try {
        client = &status_client();
        client->set_timeout(timeout_s);
        client->set_max_body_bytes(max_body);
        client->set_cancel_flag(cancel);
        client->set_fresh_connection(fresh);
        client->set_request_budget(budget);
        // One kept connection: a service that drops connections after
        // answering would otherwise leave several behind, and libcurl tries
        // each of them in turn, resending the request every time.
        client->set_max_kept_connections(1);
        HttpResponse response =
            client->post(url, envelope,
                         {{"Content-Type", "text/xml; charset=utf-8"},
                          {"SOAPAction", std::string("\"") + kConsultaAction + "\""}});
        out.requests = std::max(1, client->last_request_count());
        // A SOAP fault comes with status 500; any other status is no answer either.
        if (response.ok()) out.status = parse_consulta_answer(response.body);
    } catch (const HttpError& e) {
        if (client) out.requests = std::max(1, client->last_request_count());
        out.unreachable = e.kind() == HttpError::Kind::unreachable;
        out.cancelled = e.kind() == HttpError::Kind::cancelled;
    } catch (const std::exception&) {
    }
    if (client) client->set_cancel_flag(nullptr);
    return out;
}

bool raised(const std::atomic<bool>* flag) { return flag && flag->load(); }

}  // namespace

CfdiStatus status_failure() { return CfdiStatus{Cell(), Cell(kValidacionFallida), Cell(), Cell()}; }

std::string status_expression(const Cell& issuer_rfc, const Cell& receiver_rfc,
                              const Cell& total, const Cell& uuid) {
    std::string out = "?re=";
    out += required_text(issuer_rfc, "el RFC del emisor");
    out += "&rr=";
    out += required_text(receiver_rfc, "el RFC del receptor");
    out += "&tt=";
    out += required_text(total, "el total");
    out += "&id=";
    out += required_text(uuid, "el UUID");
    return out;
}

std::string consulta_envelope(const std::string& expression) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<s:Body><c:Consulta xmlns:c=\"http://tempuri.org/\"><c:expresionImpresa>";
    append_escaped(out, expression);
    out += "</c:expresionImpresa></c:Consulta></s:Body></s:Envelope>";
    return out;
}

std::optional<CfdiStatus> parse_consulta_answer(const std::string& body) {
    static std::once_flag init;
    std::call_once(init, [] { xmlInitParser(); });
    if (body.empty()) return std::nullopt;
    // No network, no entity substitution, no DTD loading; the document below
    // refuses any DTD at all, which a SOAP message must not carry.
    XmlDocument doc;
    doc.doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), "consulta.xml", nullptr,
                            XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc.doc || doc.doc->intSubset || doc.doc->extSubset) return std::nullopt;
    const xmlNode* envelope = xmlDocGetRootElement(doc.doc);
    if (!is_named(envelope, "Envelope")) return std::nullopt;
    const xmlNode* soap_body = child_named(envelope, "Body");
    if (!soap_body || child_named(soap_body, "Fault")) return std::nullopt;
    const xmlNode* result = child_named(child_named(soap_body, "ConsultaResponse"), "ConsultaResult");
    if (!result || is_nil(result)) return std::nullopt;
    CfdiStatus status{field(result, "EsCancelable"), field(result, "Estado"),
                      field(result, "EstatusCancelacion"), field(result, "ValidacionEFOS")};
    // Every answer of the service states the CFDI's Estado ("No Encontrado"
    // included); one without it tells nothing and counts as failed.
    if (status.estado.is_null()) return std::nullopt;
    return status;
}

CfdiStatus validate_uuid(const Cell& issuer_rfc, const Cell& receiver_rfc, const Cell& total,
                         const Cell& uuid) {
    const std::string envelope =
        consulta_envelope(status_expression(issuer_rfc, receiver_rfc, total, uuid));
    StatusQueryRun* run = current_run;
    const std::atomic<bool>* cancel = run ? run->cancel_flag() : nullptr;
    if (run && (run->gave_up() || raised(cancel))) return status_failure();
    const std::string url = settings::get("sat_status_url");
    const int timeout_s = settings::get_seconds("sat_status_timeout_s");
    const std::size_t max_body = settings::get_bytes("sat_status_max_body_bytes");
    bool every_attempt_unreachable = true;
    // Only the first attempt may use the thread's kept connection: if that
    // connection was dropped, libcurl sends the request once more, and that
    // resend is counted here. Each attempt's budget stops the requests
    // beyond three before they go out, whatever libcurl decides to resend.
    for (int sent = 0, i = 0; sent < kAttempts; ++i) {
        Attempt a = attempt(url, envelope, timeout_s, max_body, i > 0, kAttempts - sent, cancel);
        if (a.status) {
            if (run) run->file_ended(false);
            return *a.status;
        }
        if (a.cancelled) return status_failure();
        every_attempt_unreachable = every_attempt_unreachable && a.unreachable;
        sent += a.requests;
        // Another file of the run has found the service gone meanwhile.
        if (run && sent < kAttempts && (run->gave_up() || raised(cancel))) return status_failure();
    }
    if (run) run->file_ended(every_attempt_unreachable);
    return status_failure();
}

void StatusQueryRun::file_ended(bool unreachable) {
    if (!unreachable) {
        answered_files_.fetch_add(1);
        in_a_row_.store(0);
        return;
    }
    unreachable_files_.fetch_add(1);
    if (in_a_row_.fetch_add(1) + 1 >= kUnreachableFiles && !gave_up_.exchange(true))
        log_line("El servicio de consulta de estatus del SAT no responde; ya no se consultan "
                 "los CFDI restantes.");
}

StatusQueryScope::StatusQueryScope(StatusQueryRun* run) : previous_(current_run) {
    current_run = run;
}

StatusQueryScope::~StatusQueryScope() { current_run = previous_; }

void append_status_columns(Record& global, const GeneralValues& general) {
    CfdiStatus status =
        validate_uuid(general.issuer_rfc, general.receiver_rfc, general.total, general.uuid);
    global.set("Es cancelable", status.es_cancelable);
    global.set("Estado", status.estado);
    global.set("Estatus de cancelacion", status.estatus_cancelacion);
    // "EFO" is the c_efos label: only "100" (issuer on the list) shows.
    global.set("EFO", efos_label(status.validacion_efos));
}

}  // namespace dovrel
