/*
 * Shared helpers of the SAT client: escaping for outgoing XML and JSON text, parsing answers into
 * a libxml DOM, finding elements by local name, and sending SOAP posts. post_soap builds the
 * headers with soap_headers and sends on the calling thread's HttpsClient from client_for_thread,
 * mapping transport failures to DescargaCancelada or ConexionError. check_answer then turns a SOAP
 * fault, a failing status or an unreadable body into DescargaError, and otherwise returns the
 * parsed document.
 */
#include "download/sat_soap.h"

#include <libxml/parser.h>

#include <cstdio>

#include "base/text.h"

namespace dovrel::soap {

// Every other byte, non-ASCII UTF-8 included, passes unchanged; e.g. a"b<c becomes a&quot;b&lt;c.
std::string escape_xml(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\r': out += "&#xD;"; break;
            case '\n': out += "&#xA;"; break;
            case '\t': out += "&#x9;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

Doc parse_xml(const std::string& text) {
    return Doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                             XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
               xmlFreeDoc);
}

// Searches depth first: each element is tested, then its subtree, before its next sibling; the
// name compared is the local name, so any namespace prefix is ignored.
xmlNode* find_element(xmlNode* node, const char* local) {
    for (xmlNode* n = node; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (xmlStrcmp(n->name, BAD_CAST local) == 0) return n;
        if (xmlNode* hit = find_element(n->children, local)) return hit;
    }
    return nullptr;
}

std::string element_text(xmlNode* n) {
    // The content joins the text of all descendants; a null result gives an empty string.
    xmlChar* c = xmlNodeGetContent(n);
    std::string s = c ? reinterpret_cast<const char*>(c) : "";
    xmlFree(c);
    return std::string(trim(s));
}

std::optional<std::string> attribute(xmlNode* n, const char* name) {
    xmlChar* v = xmlGetProp(n, BAD_CAST name);
    if (!v) return std::nullopt;
    std::string s = reinterpret_cast<const char*>(v);
    xmlFree(v);
    return s;
}

std::string fault_text(const std::string& faultstring, const std::string& faultcode) {
    std::string t = "El servicio del SAT respondió con un error";
    if (!faultcode.empty()) t += " (" + faultcode + ")";
    if (!faultstring.empty()) t += ": " + faultstring;
    return t;
}

std::string http_error_text(const HttpResponse& r) {
    return "El servicio del SAT respondió HTTP " + std::to_string(r.status) +
           (r.reason.empty() ? "" : " " + r.reason);
}

Doc check_answer(const HttpResponse& r) {
    Doc doc = parse_xml(r.body);
    // A fault in a readable body wins even over a failing status, so SAT's own message is the one
    // reported; faultstring and faultcode are searched only inside that Fault.
    if (doc) {
        if (xmlNode* f = find_element(xmlDocGetRootElement(doc.get()), "Fault")) {
            xmlNode* fs = find_element(f->children, "faultstring");
            xmlNode* fc = find_element(f->children, "faultcode");
            throw DescargaError(fault_text(fs ? element_text(fs) : "", fc ? element_text(fc) : ""));
        }
    }
    if (!r.ok()) throw DescargaError(http_error_text(r));
    if (!doc) throw DescargaError("La respuesta del SAT no se pudo leer.");
    return doc;
}

// One connection per thread: the download workers each reuse their own.
HttpsClient& client_for_thread(int timeout_s, const std::atomic<bool>* cancel) {
    // Built once per thread on first use; the timeout and the flag are set again on every call, so
    // the previous call's values never linger.
    thread_local HttpsClient client;
    client.set_timeout(timeout_s);
    client.set_cancel_flag(cancel);
    return client;
}

std::vector<std::pair<std::string, std::string>> soap_headers(const std::string& action,
                                                              const std::string* token) {
    std::vector<std::pair<std::string, std::string>> h = {
        {"Content-Type", "text/xml; charset=\"utf-8\""},
        {"Accept", "text/xml"},
        {"Cache-Control", "no-cache"},
        {"SOAPAction", action},
    };
    if (token) h.emplace_back("Authorization", "WRAP access_token=\"" + *token + "\"");
    return h;
}

HttpResponse post_soap(const ServicioSat& sat, const std::string& url, const std::string& action,
                  const std::string& body, const std::string* token) {
    try {
        return client_for_thread(sat.timeout_s, sat.cancel).post(url, body, soap_headers(action, token));
    } catch (const HttpError& e) {
        // Only HttpError is mapped; other exceptions pass through unchanged.
        if (e.kind() == HttpError::Kind::cancelled) throw DescargaCancelada();
        throw ConexionError(std::string("No hay conexión con el servicio del SAT: ") + e.what());
    }
}

}  // namespace dovrel::soap
