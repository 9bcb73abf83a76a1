// download/sat_soap.h
//
// What the client's three parts (signing, operations, package reader) share:
// escaping for the messages they build, the XML answers they read, and the
// one HTTPS connection per thread they send through. Internal to download/.
#pragma once

#include <libxml/tree.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "download/descarga_masiva.h"
#include "net/https_client.h"

namespace dovrel::soap {

constexpr const char* kNsSoap = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* kNsDsig = "http://www.w3.org/2000/09/xmldsig#";
constexpr const char* kNsDes = "http://DescargaMasivaTerceros.sat.gob.mx";
constexpr const char* kActionBase = "http://DescargaMasivaTerceros.sat.gob.mx/";

//! Attribute or text value escaped for the messages (line ends and tabs as
//! character references, so the canonical form keeps them).
std::string escape_xml(std::string_view s);

//! A JSON string literal of s (control characters as \u escapes).
std::string json_text(const std::string& s);

using Doc = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

//! A DOM of text that never touches the network; null when it is not XML.
Doc parse_xml(const std::string& text);
//! The first element of that local name in document order, from node on.
xmlNode* find_element(xmlNode* node, const char* local);
//! The element's text, blanks trimmed.
std::string element_text(xmlNode* n);
std::optional<std::string> attribute(xmlNode* n, const char* name);

//! "El servicio del SAT respondió con un error (code): string".
std::string fault_text(const std::string& faultstring, const std::string& faultcode);
//! "El servicio del SAT respondió HTTP 500 Internal Server Error".
std::string http_error_text(const HttpResponse& r);

//! SAT reports a fault before anything else; then the HTTP status; then the
//! answer must be readable. Throws DescargaError; returns the DOM.
Doc check_answer(const HttpResponse& r);

//! This thread's connection, with the call's time limit and the
//! cancellation flag of the service (none when it has none).
HttpsClient& client_for_thread(int timeout_s, const std::atomic<bool>* cancel);

std::vector<std::pair<std::string, std::string>> soap_headers(const std::string& action,
                                                              const std::string* token);

//! POST of one message; a failure to get an answer becomes DescargaError
//! (DescargaCancelada when the service's flag was raised).
HttpResponse post_soap(const ServicioSat& sat, const std::string& url, const std::string& action,
                  const std::string& body, const std::string* token);

// The readers of the answers, apart from the network (the fuzz harnesses
// feed them directly). Each throws DescargaError as its operation does.

//! The token of an authentication answer.
std::string read_token(const HttpResponse& r);
//! The record of a request answer (of SolicitaDescargaRecibidos when
//! `recibidos`, else SolicitaDescargaEmitidos).
RespuestaSolicitud read_respuesta_solicitud(const HttpResponse& r, bool recibidos);
//! The record of a verification answer, refused beyond max_paquetes packages.
Verificacion read_verificacion(const HttpResponse& r, std::size_t max_paquetes);
//! Receives a package answer: calls the sink with each piece as it arrives
//! (stopping when it returns false) and returns the answer's status. Throws
//! HttpError when no answer arrives.
using ReceivePaquete = std::function<HttpResponse(const HttpsClient::BodySink& sink)>;
//! Reads a package answer as download_paquete does, writing the ZIP to
//! `destino`; no partial file stays behind on any failure.
void read_paquete(const ReceivePaquete& receive, const std::filesystem::path& destino);

}  // namespace dovrel::soap
