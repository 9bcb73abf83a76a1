// download/descarga_masiva.cpp
//
// Messages are built as text and canonicalised through libxml2, so the
// digest and the signature are computed over exactly the bytes SAT
// recomputes: each signed element is canonicalised as a document of its own,
// which for exclusive C14N equals its canonical form inside the envelope.
#include "download/descarga_masiva.h"

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>
#include <random>
#include <system_error>

#include "net/https_client.h"
#include "net/settings.h"

namespace dovrel {

namespace {

constexpr const char* kNsSoap = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char* kNsUtil =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
constexpr const char* kNsSecext =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
constexpr const char* kNsDsig = "http://www.w3.org/2000/09/xmldsig#";
constexpr const char* kNsDes = "http://DescargaMasivaTerceros.sat.gob.mx";
constexpr const char* kExcC14n = "http://www.w3.org/2001/10/xml-exc-c14n#";
constexpr const char* kX509v3 =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-x509-token-profile-1.0#X509v3";

constexpr const char* kActionAutentica = "http://DescargaMasivaTerceros.gob.mx/IAutenticacion/Autentica";
constexpr const char* kActionBase = "http://DescargaMasivaTerceros.sat.gob.mx/";

std::string escapar(std::string_view s) {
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

std::string signed_info(const std::string& uri, const std::string& digest_b64) {
    std::string s = "<SignedInfo xmlns=\"";
    s += kNsDsig;
    s += "\"><CanonicalizationMethod Algorithm=\"";
    s += kExcC14n;
    s += "\"></CanonicalizationMethod><SignatureMethod Algorithm=\"";
    s += kNsDsig;
    s += "rsa-sha1\"></SignatureMethod><Reference URI=\"" + uri + "\"><Transforms><Transform Algorithm=\"";
    s += kExcC14n;
    s += "\"></Transform></Transforms><DigestMethod Algorithm=\"";
    s += kNsDsig;
    s += "sha1\"></DigestMethod><DigestValue>" + digest_b64 + "</DigestValue></Reference></SignedInfo>";
    return s;
}

// The Signature element: SignedInfo (whose own namespace declaration is
// dropped, the Signature declares the same default), its value, the key info.
std::string firma(const Fiel& fiel, const std::string& uri, const std::string& firmado,
                  const std::string& key_info) {
    const std::string digest = base64_codificar(sha1(detail::c14n_exclusiva(firmado)));
    const std::string info = signed_info(uri, digest);
    const std::string valor = base64_codificar(fiel.firmar_sha1(detail::c14n_exclusiva(info)));
    std::string inner_info = info;
    inner_info.replace(0, std::string("<SignedInfo xmlns=\"").size() + std::string(kNsDsig).size() + 1,
                       "<SignedInfo");
    return std::string("<Signature xmlns=\"") + kNsDsig + "\">" + inner_info + "<SignatureValue>" + valor +
           "</SignatureValue><KeyInfo>" + key_info + "</KeyInfo></Signature>";
}

std::string iso_utc(std::int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    return buf;
}

std::string uuid_aleatorio() {
    std::random_device rd;
    std::uniform_int_distribution<int> d(0, 15);
    std::string s = "uuid-xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx-1";
    for (char& c : s) {
        if (c == 'x') c = "0123456789abcdef"[d(rd)];
        else if (c == 'y') c = "89ab"[d(rd) & 3];
    }
    return s;
}

// ---- reading answers -------------------------------------------------------

using Doc = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

Doc leer_xml(const std::string& text) {
    return Doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                             XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
               xmlFreeDoc);
}

xmlNode* buscar(xmlNode* node, const char* local) {
    for (xmlNode* n = node; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (xmlStrcmp(n->name, BAD_CAST local) == 0) return n;
        if (xmlNode* hit = buscar(n->children, local)) return hit;
    }
    return nullptr;
}

std::string texto(xmlNode* n) {
    xmlChar* c = xmlNodeGetContent(n);
    std::string s = c ? reinterpret_cast<const char*>(c) : "";
    xmlFree(c);
    const char* blanks = " \t\r\n";
    auto b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

std::optional<std::string> atributo(xmlNode* n, const char* name) {
    xmlChar* v = xmlGetProp(n, BAD_CAST name);
    if (!v) return std::nullopt;
    std::string s = reinterpret_cast<const char*>(v);
    xmlFree(v);
    return s;
}

std::string falla_soap(const std::string& faultstring, const std::string& faultcode) {
    std::string t = "El servicio del SAT respondió con un error";
    if (!faultcode.empty()) t += " (" + faultcode + ")";
    if (!faultstring.empty()) t += ": " + faultstring;
    return t;
}

// SAT reports a fault before anything else; then the HTTP status; then the
// answer must be readable.
Doc revisar(const HttpResponse& r) {
    Doc doc = leer_xml(r.body);
    if (doc) {
        if (xmlNode* f = buscar(xmlDocGetRootElement(doc.get()), "Fault")) {
            xmlNode* fs = buscar(f->children, "faultstring");
            xmlNode* fc = buscar(f->children, "faultcode");
            throw DescargaError(falla_soap(fs ? texto(fs) : "", fc ? texto(fc) : ""));
        }
    }
    if (!r.ok())
        throw DescargaError("El servicio del SAT respondió HTTP " + std::to_string(r.status) +
                            (r.reason.empty() ? "" : " " + r.reason));
    if (!doc) throw DescargaError("La respuesta del SAT no se pudo leer.");
    return doc;
}

// One connection per thread: the download workers each reuse their own.
HttpsClient& cliente(int timeout_s) {
    thread_local HttpsClient client;
    client.set_timeout(timeout_s);
    return client;
}

std::vector<std::pair<std::string, std::string>> cabeceras(const std::string& action,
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

HttpResponse enviar(const std::string& url, const std::string& action, const std::string& body,
                    const std::string* token, int timeout_s) {
    try {
        return cliente(timeout_s).post(url, body, cabeceras(action, token));
    } catch (const HttpError& e) {
        throw ConexionError(std::string("No hay conexión con el servicio del SAT: ") + e.what());
    }
}

std::string json_texto(const std::string& s) {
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

}  // namespace

// ---- signing ---------------------------------------------------------------

namespace detail {

std::string c14n_exclusiva(const std::string& xml) {
    Doc doc = leer_xml(xml);
    if (!doc) throw DescargaError("No se pudo formar el mensaje para el SAT.");
    xmlChar* out = nullptr;
    int n = xmlC14NDocDumpMemory(doc.get(), nullptr, XML_C14N_EXCLUSIVE_1_0, nullptr, 0, &out);
    if (n < 0) throw DescargaError("No se pudo formar el mensaje para el SAT.");
    std::string s(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    xmlFree(out);
    return s;
}

std::string sobre_firmado(const Fiel& fiel, const std::string& operacion, const std::string& interno,
                          const std::vector<std::pair<std::string, std::string>>& atributos) {
    std::string attrs;
    for (const auto& [name, value] : atributos) attrs += " " + name + "=\"" + escapar(value) + "\"";
    const std::string abre = "<des:" + operacion + " xmlns:des=\"" + kNsDes + "\"><des:" + interno + attrs + ">";
    const std::string cierra = "</des:" + interno + "></des:" + operacion + ">";
    const std::string key_info = "<X509Data><X509IssuerSerial><X509IssuerName>" + escapar(fiel.emisor()) +
                                 "</X509IssuerName><X509SerialNumber>" + fiel.serie() +
                                 "</X509SerialNumber></X509IssuerSerial><X509Certificate>" +
                                 fiel.certificado_b64() + "</X509Certificate></X509Data>";
    const std::string sig = firma(fiel, "", abre + cierra, key_info);
    return std::string("<s:Envelope xmlns:s=\"") + kNsSoap + "\" xmlns:des=\"" + kNsDes +
           "\" xmlns:xd=\"" + kNsDsig + "\"><s:Header/><s:Body>" + abre + sig + cierra +
           "</s:Body></s:Envelope>";
}

std::string sobre_autenticacion(const Fiel& fiel, std::int64_t ahora_utc) {
    const std::string timestamp = std::string("<u:Timestamp xmlns:u=\"") + kNsUtil + "\" u:Id=\"_0\"><u:Created>" +
                                  iso_utc(ahora_utc) + "</u:Created><u:Expires>" + iso_utc(ahora_utc + 300) +
                                  "</u:Expires></u:Timestamp>";
    const std::string token_id = uuid_aleatorio();
    const std::string key_info = "<o:SecurityTokenReference><o:Reference URI=\"#" + token_id +
                                 "\" ValueType=\"" + kX509v3 + "\"/></o:SecurityTokenReference>";
    const std::string sig = firma(fiel, "#_0", timestamp, key_info);
    std::string ts_in_doc = timestamp;
    ts_in_doc.replace(0, ts_in_doc.find(" u:Id"), "<u:Timestamp");
    return std::string("<s:Envelope xmlns:s=\"") + kNsSoap + "\" xmlns:u=\"" + kNsUtil +
           "\"><s:Header><o:Security xmlns:o=\"" + kNsSecext + "\" s:mustUnderstand=\"1\">" + ts_in_doc +
           "<o:BinarySecurityToken u:Id=\"" + token_id + "\" ValueType=\"" + kX509v3 +
           "\" EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">" +
           fiel.certificado_b64() + "</o:BinarySecurityToken>" + sig +
           "</o:Security></s:Header><s:Body><Autentica xmlns=\"http://DescargaMasivaTerceros.gob.mx\"/>"
           "</s:Body></s:Envelope>";
}

}  // namespace detail

// ---- operations ------------------------------------------------------------

ServicioSat ServicioSat::desde_ajustes() {
    ServicioSat s;
    s.autenticacion = settings::get("sat_auth_url");
    s.solicitud = settings::get("sat_request_url");
    s.verificacion = settings::get("sat_verify_url");
    s.descarga = settings::get("sat_download_url");
    s.timeout_s = settings::get_seconds("sat_descarga_timeout_s");
    s.paquete_timeout_s = settings::get_seconds("sat_paquete_timeout_s");
    return s;
}

std::string texto_registro(const RespuestaSolicitud& r) {
    return "{\"id_solicitud\": " + (r.id_solicitud ? json_texto(*r.id_solicitud) : std::string("null")) +
           ", \"cod_estatus\": " + json_texto(r.cod_estatus) + ", \"mensaje\": " + json_texto(r.mensaje) + "}";
}

std::string texto_registro(const Verificacion& v) {
    std::string paquetes = "[";
    for (std::size_t i = 0; i < v.paquetes.size(); ++i)
        paquetes += (i ? ", " : "") + json_texto(v.paquetes[i]);
    paquetes += "]";
    return "{\"estado_solicitud\": " + json_texto(v.estado_solicitud) +
           ", \"cod_estatus\": " + json_texto(v.cod_estatus) +
           ", \"codigo_estado_solicitud\": " + json_texto(v.codigo_estado_solicitud) +
           ", \"mensaje\": " + json_texto(v.mensaje) + ", \"numero_cfdis\": " + std::to_string(v.numero_cfdis) +
           ", \"paquetes\": " + paquetes + "}";
}

std::string obtener_token(const Fiel& fiel, const ServicioSat& sat) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    HttpResponse r = enviar(sat.autenticacion, kActionAutentica, detail::sobre_autenticacion(fiel, now),
                            nullptr, sat.timeout_s);
    Doc doc = revisar(r);
    xmlNode* result = buscar(xmlDocGetRootElement(doc.get()), "AutenticaResult");
    std::string token = result ? texto(result) : "";
    if (token.empty()) throw DescargaError("El SAT no entregó el token de acceso.");
    return token;
}

RespuestaSolicitud solicitar_descarga(const Fiel& fiel, const std::string& token, const ServicioSat& sat,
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
    std::sort(a.begin(), a.end());

    const std::string op = p.recibidos ? "SolicitaDescargaRecibidos" : "SolicitaDescargaEmitidos";
    HttpResponse r = enviar(sat.solicitud, std::string(kActionBase) + "ISolicitaDescargaService/" + op,
                            detail::sobre_firmado(fiel, op, "solicitud", a), &token, sat.timeout_s);
    Doc doc = revisar(r);
    xmlNode* result = buscar(xmlDocGetRootElement(doc.get()), (op + "Result").c_str());
    if (!result) throw DescargaError("La respuesta del SAT a la solicitud no se pudo leer.");
    RespuestaSolicitud out;
    out.id_solicitud = atributo(result, "IdSolicitud");
    if (out.id_solicitud && out.id_solicitud->empty()) out.id_solicitud.reset();
    out.cod_estatus = atributo(result, "CodEstatus").value_or("");
    out.mensaje = atributo(result, "Mensaje").value_or("");
    return out;
}

Verificacion verificar_solicitud(const Fiel& fiel, const std::string& token, const ServicioSat& sat,
                                 const std::string& rfc, const std::string& id_solicitud) {
    HttpResponse r = enviar(sat.verificacion,
                            std::string(kActionBase) +
                                "IVerificaSolicitudDescargaService/VerificaSolicitudDescarga",
                            detail::sobre_firmado(fiel, "VerificaSolicitudDescarga", "solicitud",
                                                  {{"IdSolicitud", id_solicitud}, {"RfcSolicitante", rfc}}),
                            &token, sat.timeout_s);
    Doc doc = revisar(r);
    xmlNode* result = buscar(xmlDocGetRootElement(doc.get()), "VerificaSolicitudDescargaResult");
    if (!result) throw DescargaError("La respuesta del SAT a la verificación no se pudo leer.");
    Verificacion v;
    v.estado_solicitud = atributo(result, "EstadoSolicitud").value_or("");
    v.cod_estatus = atributo(result, "CodEstatus").value_or("");
    v.codigo_estado_solicitud = atributo(result, "CodigoEstadoSolicitud").value_or("");
    v.mensaje = atributo(result, "Mensaje").value_or("");
    const std::string n = atributo(result, "NumeroCFDIs").value_or("0");
    try {
        std::size_t used = 0;
        v.numero_cfdis = n.empty() ? 0 : std::stoll(n, &used);
        if (!n.empty() && used != n.size()) throw std::invalid_argument(n);
    } catch (const std::exception&) {
        throw DescargaError("El SAT informó un número de CFDI ilegible: " + n);
    }
    for (xmlNode* c = result->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && xmlStrcmp(c->name, BAD_CAST "IdsPaquetes") == 0) {
            std::string id = texto(c);
            if (!id.empty()) v.paquetes.push_back(id);
        }
    return v;
}

// ---- package download --------------------------------------------------------

namespace {

// SAX reading of the download answer: the status from the header, the
// package decoded from Base64 straight into the file as the text arrives.
struct LecturaPaquete {
    std::ofstream* out = nullptr;
    EVP_ENCODE_CTX* b64 = nullptr;
    bool en_paquete = false, b64_malo = false, vio_paquete = false;
    int en_falla = 0;  // 1 faultstring, 2 faultcode
    std::string cod_estatus, mensaje, faultstring, faultcode;
    std::uint64_t bytes = 0;
    std::string buffer;
};

void al_abrir(void* ctx, const xmlChar* local, const xmlChar*, const xmlChar*, int, const xmlChar**,
              int nb_attributes, int, const xmlChar** attrs) {
    auto* l = static_cast<LecturaPaquete*>(static_cast<xmlParserCtxt*>(ctx)->_private);
    const std::string_view name(reinterpret_cast<const char*>(local));
    if (name == "respuesta") {
        for (int i = 0; i < nb_attributes; ++i) {
            const char* an = reinterpret_cast<const char*>(attrs[i * 5]);
            std::string value(reinterpret_cast<const char*>(attrs[i * 5 + 3]),
                              static_cast<std::size_t>(attrs[i * 5 + 4] - attrs[i * 5 + 3]));
            if (std::string_view(an) == "CodEstatus") l->cod_estatus = value;
            if (std::string_view(an) == "Mensaje") l->mensaje = value;
        }
    } else if (name == "Paquete") {
        l->en_paquete = true;
        l->vio_paquete = true;
    } else if (name == "faultstring") {
        l->en_falla = 1;
    } else if (name == "faultcode") {
        l->en_falla = 2;
    }
}

void al_cerrar(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    auto* l = static_cast<LecturaPaquete*>(static_cast<xmlParserCtxt*>(ctx)->_private);
    l->en_paquete = false;
    l->en_falla = 0;
}

void al_texto(void* ctx, const xmlChar* ch, int len) {
    auto* l = static_cast<LecturaPaquete*>(static_cast<xmlParserCtxt*>(ctx)->_private);
    if (l->en_falla == 1) l->faultstring.append(reinterpret_cast<const char*>(ch), len);
    if (l->en_falla == 2) l->faultcode.append(reinterpret_cast<const char*>(ch), len);
    if (!l->en_paquete || l->b64_malo) return;
    l->buffer.resize(static_cast<std::size_t>(len) / 4 * 3 + 80);
    int n = 0;
    if (EVP_DecodeUpdate(l->b64, reinterpret_cast<unsigned char*>(l->buffer.data()), &n, ch, len) < 0) {
        l->b64_malo = true;
        return;
    }
    l->out->write(l->buffer.data(), n);
    l->bytes += static_cast<std::uint64_t>(n);
}

std::string recortar(const std::string& s) {
    const char* blanks = " \t\r\n";
    auto b = s.find_first_not_of(blanks);
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

}  // namespace

void descargar_paquete(const Fiel& fiel, const std::string& token, const ServicioSat& sat,
                       const std::string& rfc, const std::string& id_paquete,
                       const std::filesystem::path& destino) {
    const std::filesystem::path parcial = destino.string() + ".parcial";
    std::ofstream out(parcial, std::ios::binary | std::ios::trunc);
    if (!out) throw DescargaError("No se pudo escribir " + parcial.string());

    LecturaPaquete lectura;
    lectura.out = &out;
    std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> b64(EVP_ENCODE_CTX_new(),
                                                                        EVP_ENCODE_CTX_free);
    EVP_DecodeInit(b64.get());
    lectura.b64 = b64.get();

    xmlSAXHandler sax{};
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = al_abrir;
    sax.endElementNs = al_cerrar;
    sax.characters = al_texto;
    std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> parser(
        xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr), xmlFreeParserCtxt);
    if (!parser) throw DescargaError("No se pudo preparar la lectura del paquete.");
    parser->_private = &lectura;
    // A package is one text node far above libxml2's default 10 MB cap.
    xmlCtxtUseOptions(parser.get(), XML_PARSE_HUGE | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);

    bool xml_malo = false;
    auto quitar = [&] {
        out.close();
        std::error_code ec;
        std::filesystem::remove(parcial, ec);
    };
    HttpResponse r;
    try {
        r = cliente(sat.paquete_timeout_s)
                .post_streamed(sat.descarga,
                               detail::sobre_firmado(fiel, "PeticionDescargaMasivaTercerosEntrada",
                                                     "peticionDescarga",
                                                     {{"IdPaquete", id_paquete}, {"RfcSolicitante", rfc}}),
                               cabeceras(std::string(kActionBase) +
                                             "IDescargaMasivaTercerosService/Descargar",
                                         &token),
                               [&](const char* data, std::size_t size) {
                                   if (xmlParseChunk(parser.get(), data, static_cast<int>(size), 0) != 0)
                                       xml_malo = true;
                                   return !xml_malo && !lectura.b64_malo && out.good();
                               });
        if (!xml_malo && xmlParseChunk(parser.get(), nullptr, 0, 1) != 0) xml_malo = true;
    } catch (const HttpError& e) {
        quitar();
        if (lectura.b64_malo) throw DescargaError("El paquete del SAT no es Base64 válido.");
        if (!out.good()) throw DescargaError("No se pudo escribir " + parcial.string());
        if (xml_malo) throw DescargaError("La respuesta del SAT al descargar el paquete no se pudo leer.");
        throw ConexionError(std::string("No hay conexión con el servicio del SAT: ") + e.what());
    }
    unsigned char tail[80];
    int n = 0;
    if (!lectura.b64_malo && EVP_DecodeFinal(b64.get(), tail, &n) == 1) {
        out.write(reinterpret_cast<char*>(tail), n);
        lectura.bytes += static_cast<std::uint64_t>(n);
    } else {
        lectura.b64_malo = true;
    }
    out.flush();

    std::string fallo;
    if (!lectura.faultstring.empty() || !lectura.faultcode.empty())
        fallo = falla_soap(recortar(lectura.faultstring), recortar(lectura.faultcode));
    else if (!r.ok())
        fallo = "El servicio del SAT respondió HTTP " + std::to_string(r.status) +
                (r.reason.empty() ? "" : " " + r.reason);
    else if (xml_malo)
        fallo = "La respuesta del SAT al descargar el paquete no se pudo leer.";
    else if (lectura.cod_estatus != "5000")
        fallo = "El SAT no entregó el paquete: " + lectura.cod_estatus + " " + lectura.mensaje;
    else if (lectura.b64_malo)
        fallo = "El paquete del SAT no es Base64 válido.";
    else if (!lectura.vio_paquete || lectura.bytes == 0)
        fallo = "El SAT entregó un paquete vacío.";
    else if (!out.good())
        fallo = "No se pudo escribir " + parcial.string();
    if (!fallo.empty()) {
        quitar();
        throw DescargaError(fallo);
    }
    out.close();
    std::error_code ec;
    std::filesystem::rename(parcial, destino, ec);
    if (ec) {
        quitar();
        throw DescargaError("No se pudo escribir " + destino.string() + ": " + ec.message());
    }
}

}  // namespace dovrel
