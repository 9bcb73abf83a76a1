// download/descarga_masiva.cpp
//
// The operations of the service: authentication, the requests for issued
// and received CFDI, and their verification. Signing lives in
// sat_signing.cpp, the streamed package download in paquete_stream.cpp.
#include "base/text.h"
#include "download/descarga_masiva.h"

#include <libxml/xmlreader.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "download/sat_soap.h"
#include "net/settings.h"

namespace dovrel {

using namespace soap;

namespace {

// The SOAPAction of authentication. The other operations build theirs from kActionBase plus the
// service and operation names.
constexpr const char* kActionAutentica = "http://DescargaMasivaTerceros.gob.mx/IAutenticacion/Autentica";

// Returns the trimmed text content of the node the reader is on. A null result from libxml becomes
// an empty string.
std::string reader_string(xmlTextReaderPtr r) {
    xmlChar* s = xmlTextReaderReadString(r);
    std::string out = s ? reinterpret_cast<const char*>(s) : "";
    xmlFree(s);
    return std::string(trim(out));
}

// Tells an absent attribute (nullopt) apart from one present but empty. The text is copied before
// libxml's buffer is freed.
std::optional<std::string> reader_attribute(xmlTextReaderPtr r, const char* name) {
    xmlChar* v = xmlTextReaderGetAttribute(r, BAD_CAST name);
    if (!v) return std::nullopt;
    std::string s = reinterpret_cast<const char*>(v);
    xmlFree(v);
    return s;
}

}  // namespace

namespace soap {

// The verification answer is read as a stream, never as a tree: a tree of
// an answer listing millions of packages costs many times its size, and the
// package count is bounded as it is read.
Verificacion read_verificacion(const HttpResponse& r, std::size_t max_paquetes) {
    // The reader is owned by a unique_ptr, so every throw below releases it. XML_PARSE_NONET keeps
    // the parser from fetching anything over the network.
    std::unique_ptr<xmlTextReader, decltype(&xmlFreeTextReader)> reader(
        xmlReaderForMemory(r.body.data(), static_cast<int>(r.body.size()), nullptr, nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        xmlFreeTextReader);
    Verificacion v;
    // broken starts true when no reader could be made. The loop then never runs and the answer is
    // reported as unreadable.
    bool fault = false, result = false, broken = !reader, too_many = false;
    int result_depth = -1;
    // numero defaults to "0", so an answer without NumeroCFDIs counts zero CFDI.
    std::string faultstring, faultcode, numero = "0";
    std::unordered_set<std::string> seen;
    int rc = 0;
    // xmlTextReaderRead gives 1 per node, 0 at the end and a negative value on a parse error. rc
    // keeps that value so the two endings can be told apart after the loop.
    while (!broken && (rc = xmlTextReaderRead(reader.get())) == 1) {
        if (xmlTextReaderNodeType(reader.get()) != XML_READER_TYPE_ELEMENT) continue;
        // The local name ignores the namespace prefix, so a Fault element matches whatever prefix
        // the envelope uses.
        const std::string_view local(reinterpret_cast<const char*>(xmlTextReaderConstLocalName(reader.get())));
        const int depth = xmlTextReaderDepth(reader.get());
        if (local == "Fault") {
            fault = true;
        } else if (fault && local == "faultstring" && faultstring.empty()) {
            faultstring = reader_string(reader.get());
        } else if (fault && local == "faultcode" && faultcode.empty()) {
            faultcode = reader_string(reader.get());
        } else if (!result && local == "VerificaSolicitudDescargaResult") {
            result = true;
            result_depth = depth;
            v.estado_solicitud = reader_attribute(reader.get(), "EstadoSolicitud").value_or("");
            v.cod_estatus = reader_attribute(reader.get(), "CodEstatus").value_or("");
            v.codigo_estado_solicitud = reader_attribute(reader.get(), "CodigoEstadoSolicitud").value_or("");
            v.mensaje = reader_attribute(reader.get(), "Mensaje").value_or("");
            numero = reader_attribute(reader.get(), "NumeroCFDIs").value_or("0");
        } else if (result && depth == result_depth + 1 && local == "IdsPaquetes") {
            std::string id = reader_string(reader.get());
            // A package listed twice is one package: downloading it twice at
            // once spends SAT's delivery limit and races on its file.
            if (id.empty() || !seen.insert(id).second) continue;
            // The limit is checked before adding. Empty and repeated ids never count toward it.
            // With max_paquetes 2, a third distinct id stops the read.
            if (v.paquetes.size() >= max_paquetes) {
                too_many = true;
                break;
            }
            v.paquetes.push_back(std::move(id));
        }
    }
    // After a break for too many packages rc is still 1, so an early stop is not taken for a parse
    // error.
    if (rc < 0) broken = true;
    // A fault is reported before the HTTP status, so SAT's own text wins over a generic HTTP
    // error.
    if (fault) throw DescargaError(fault_text(faultstring, faultcode));
    if (!r.ok()) throw DescargaError(http_error_text(r));
    // The limit is reported before unreadability, because the rest of the document was never
    // parsed after the early stop.
    if (too_many)
        throw DescargaError("La respuesta del SAT lista más de " + std::to_string(max_paquetes) +
                            " paquetes, el límite del ajuste sat_max_paquetes; no se descargó nada.");
    if (broken) throw DescargaError("La respuesta del SAT no se pudo leer.");
    if (!result) throw DescargaError("La respuesta del SAT a la verificación no se pudo leer.");
    // The count must be digits only. For example "12" gives 12, "12a" stops after 2 of 3
    // characters and is refused, and an overflow throws out_of_range. Each failure becomes one
    // DescargaError naming the text.
    try {
        std::size_t used = 0;
        v.numero_cfdis = numero.empty() ? 0 : std::stoll(numero, &used);
        if (!numero.empty() && used != numero.size()) throw std::invalid_argument(numero);
    } catch (const std::exception&) {
        throw DescargaError("El SAT informó un número de CFDI ilegible: " + numero);
    }
    return v;
}

// check_answer parses the answer and checks it. A missing AutenticaResult and an empty one both
// end in the same error.
std::string read_token(const HttpResponse& r) {
    Doc doc = check_answer(r);
    xmlNode* result = find_element(xmlDocGetRootElement(doc.get()), "AutenticaResult");
    std::string token = result ? element_text(result) : "";
    if (token.empty()) throw DescargaError("El SAT no entregó el token de acceso.");
    return token;
}

// The result element's name depends on direction. An empty IdSolicitud is treated as absent, so
// callers need only test whether the id is present.
RespuestaSolicitud read_respuesta_solicitud(const HttpResponse& r, bool recibidos) {
    const std::string op = recibidos ? "SolicitaDescargaRecibidos" : "SolicitaDescargaEmitidos";
    Doc doc = check_answer(r);
    xmlNode* result = find_element(xmlDocGetRootElement(doc.get()), (op + "Result").c_str());
    if (!result) throw DescargaError("La respuesta del SAT a la solicitud no se pudo leer.");
    RespuestaSolicitud out;
    out.id_solicitud = attribute(result, "IdSolicitud");
    if (out.id_solicitud && out.id_solicitud->empty()) out.id_solicitud.reset();
    out.cod_estatus = attribute(result, "CodEstatus").value_or("");
    out.mensaje = attribute(result, "Mensaje").value_or("");
    return out;
}

}  // namespace soap

DescargaCancelada::DescargaCancelada() : DescargaError("Descarga cancelada.") {}

// The settings values replace the header's defaults. The package limit is read with get_bytes, the
// time limits with get_seconds.
ServicioSat ServicioSat::desde_ajustes() {
    ServicioSat s;
    s.autenticacion = settings::get("sat_auth_url");
    s.solicitud = settings::get("sat_request_url");
    s.verificacion = settings::get("sat_verify_url");
    s.descarga = settings::get("sat_download_url");
    s.timeout_s = settings::get_seconds("sat_descarga_timeout_s");
    s.paquete_timeout_s = settings::get_seconds("sat_paquete_timeout_s");
    s.max_paquetes = settings::get_bytes("sat_max_paquetes");
    return s;
}

// The JSON is built by hand with json_text quoting each string. A request SAT did not accept logs
// its id as null.
std::string texto_registro(const RespuestaSolicitud& r) {
    return "{\"id_solicitud\": " + (r.id_solicitud ? json_text(*r.id_solicitud) : std::string("null")) +
           ", \"cod_estatus\": " + json_text(r.cod_estatus) + ", \"mensaje\": " + json_text(r.mensaje) + "}";
}

// Package ids form a JSON array joined by ", "; an empty list gives [].
std::string texto_registro(const Verificacion& v) {
    std::string paquetes = "[";
    for (std::size_t i = 0; i < v.paquetes.size(); ++i)
        paquetes += (i ? ", " : "") + json_text(v.paquetes[i]);
    paquetes += "]";
    return "{\"estado_solicitud\": " + json_text(v.estado_solicitud) +
           ", \"cod_estatus\": " + json_text(v.cod_estatus) +
           ", \"codigo_estado_solicitud\": " + json_text(v.codigo_estado_solicitud) +
           ", \"mensaje\": " + json_text(v.mensaje) + ", \"numero_cfdis\": " + std::to_string(v.numero_cfdis) +
           ", \"paquetes\": " + paquetes + "}";
}

// The current Unix time in whole seconds goes into the signed envelope. No token is sent, because
// this call is the one that obtains it.
std::string get_token(const Fiel& fiel, const ServicioSat& sat) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return read_token(
        post_soap(sat, sat.autenticacion, kActionAutentica, detail::sobre_autenticacion(fiel, now), nullptr));
}

RespuestaSolicitud request_descarga(const Fiel& fiel, const std::string& token, const ServicioSat& sat,
                                      const ParametrosSolicitud& p) {
    // Attribute names in code-point order: the canonical form sorts them, and
    // keeping the message in that order makes the text and its digest agree.
    std::vector<std::pair<std::string, std::string>> a;
    if (p.estado_comprobante) a.emplace_back("EstadoComprobante", *p.estado_comprobante);
    a.emplace_back("FechaFinal", p.fecha_final);
    a.emplace_back("FechaInicial", p.fecha_inicial);
    a.emplace_back(p.recibidos ? "RfcReceptor" : "RfcEmisor", p.rfc);
    a.emplace_back("RfcSolicitante", p.rfc_solicitante);
    if (p.tipo_comprobante) a.emplace_back("TipoComprobante", *p.tipo_comprobante);
    a.emplace_back("TipoSolicitud", p.tipo_solicitud);
    // The pairs are sorted by name; names never repeat, so values play no part. This makes the
    // order independent of the emplace calls above.
    std::sort(a.begin(), a.end());

    const std::string op = p.recibidos ? "SolicitaDescargaRecibidos" : "SolicitaDescargaEmitidos";
    // The SOAPAction joins kActionBase, the service interface and the operation, and the token
    // from get_token goes with the call.
    HttpResponse r = post_soap(sat, sat.solicitud, std::string(kActionBase) + "ISolicitaDescargaService/" + op,
                          detail::sobre_firmado(fiel, op, "solicitud", a), &token);
    return read_respuesta_solicitud(r, p.recibidos);
}

// The two attribute names are already in code-point order, as the signed envelope needs. The
// answer goes through the streamed reader with the limit from sat.max_paquetes.
Verificacion verify_solicitud(const Fiel& fiel, const std::string& token, const ServicioSat& sat,
                                 const std::string& rfc, const std::string& id_solicitud) {
    HttpResponse r = post_soap(sat, sat.verificacion,
                          std::string(kActionBase) + "IVerificaSolicitudDescargaService/VerificaSolicitudDescarga",
                          detail::sobre_firmado(fiel, "VerificaSolicitudDescarga", "solicitud",
                                                {{"IdSolicitud", id_solicitud}, {"RfcSolicitante", rfc}}),
                          &token);
    return read_verificacion(r, sat.max_paquetes);
}

}  // namespace dovrel
