#include "support/fake_sat.h"

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/test_ca.h"

namespace dovrel::test {

namespace {

constexpr const char* kDsig = "http://www.w3.org/2000/09/xmldsig#";
constexpr const char* kExc = "http://www.w3.org/2001/10/xml-exc-c14n#";
constexpr const char* kDes = "http://DescargaMasivaTerceros.sat.gob.mx";
// The fake's server library would compress a text/xml answer on the fly
// (the client accepts any encoding), which costs seconds per package and
// measures the compressor instead of the client.
constexpr const char* kPackageType = "application/soap+xml; charset=utf-8";

std::string b64(const std::string& data) {
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(n);
    return out;
}

std::string unb64(std::string text) {
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
               text.end());
    std::string out(text.size() / 4 * 3 + 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return {};
    int pad = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) ++pad;
    out.resize(static_cast<std::size_t>(n - pad));
    return out;
}

xmlNode* child(xmlNode* n, const char* local) {
    for (xmlNode* c = n ? n->children : nullptr; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && xmlStrcmp(c->name, BAD_CAST local) == 0) return c;
    return nullptr;
}

xmlNode* find(xmlNode* n, const char* local, const char* ns = nullptr) {
    for (; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE) continue;
        if (xmlStrcmp(n->name, BAD_CAST local) == 0 &&
            (!ns || (n->ns && xmlStrcmp(n->ns->href, BAD_CAST ns) == 0)))
            return n;
        if (xmlNode* hit = find(n->children, local, ns)) return hit;
    }
    return nullptr;
}

std::string content(xmlNode* n) {
    xmlChar* c = n ? xmlNodeGetContent(n) : nullptr;
    std::string s = c ? reinterpret_cast<char*>(c) : "";
    xmlFree(c);
    return s;
}

std::string prop(xmlNode* n, const char* name) {
    xmlChar* v = xmlGetProp(n, BAD_CAST name);
    std::string s = v ? reinterpret_cast<char*>(v) : "";
    xmlFree(v);
    return s;
}

bool within(xmlNode* n, xmlNode* root) {
    for (; n; n = n->parent)
        if (n == root) return true;
    return false;
}

// The node set of a same-document reference: the subtree of `root` less the
// subtree of `excluded` (the enveloped Signature when the reference is "").
struct NodeSet {
    xmlNode* root;
    xmlNode* excluded;
};
int visible(void* user, xmlNodePtr node, xmlNodePtr parent) {
    auto* set = static_cast<NodeSet*>(user);
    xmlNode* n = (node->type == XML_NAMESPACE_DECL || node->type == XML_ATTRIBUTE_NODE) ? parent : node;
    if (node->type == XML_ATTRIBUTE_NODE) n = node->parent;
    return within(n, set->root) && !(set->excluded && within(n, set->excluded)) ? 1 : 0;
}

std::string c14n(xmlDoc* doc, xmlNode* root, xmlNode* excluded) {
    NodeSet set{root, excluded};
    xmlOutputBuffer* buf = xmlAllocOutputBuffer(nullptr);
    int rc = xmlC14NExecute(doc, visible, &set, XML_C14N_EXCLUSIVE_1_0, nullptr, 0, buf);
    std::string out;
    if (rc >= 0)
        out.assign(reinterpret_cast<const char*>(xmlOutputBufferGetContent(buf)), xmlOutputBufferGetSize(buf));
    xmlOutputBufferClose(buf);
    return out;
}

std::string sha1(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char*>(md), len);
}

bool rsa_sha1_ok(const std::string& cert_der, const std::string& data, const std::string& sig) {
    const auto* p = reinterpret_cast<const unsigned char*>(cert_der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
    if (!cert) return false;
    EVP_PKEY* key = X509_get_pubkey(cert);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha1(), nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(key);
    X509_free(cert);
    return ok;
}

// Checks one enveloped or detached signature; returns the problem or "".
std::string check_signature(xmlDoc* doc, xmlNode* sig, const std::string& cert_der) {
    xmlNode* info = child(sig, "SignedInfo");
    xmlNode* ref = child(info, "Reference");
    if (!info || !ref) return "signature without SignedInfo/Reference";
    if (prop(child(info, "CanonicalizationMethod"), "Algorithm") != kExc) return "c14n method";
    if (prop(child(info, "SignatureMethod"), "Algorithm") != std::string(kDsig) + "rsa-sha1")
        return "signature method";
    if (prop(child(ref, "DigestMethod"), "Algorithm") != std::string(kDsig) + "sha1") return "digest method";
    xmlNode* tr = child(child(ref, "Transforms"), "Transform");
    if (!tr || prop(tr, "Algorithm") != kExc) return "transform";
    const std::string uri = prop(ref, "URI");
    xmlNode* target = nullptr;
    xmlNode* excluded = nullptr;
    if (uri.empty()) {
        // Enveloped in the inner element; the reference is the operation element.
        target = sig->parent ? sig->parent->parent : nullptr;
        excluded = sig;
    } else if (uri[0] == '#') {
        std::function<xmlNode*(xmlNode*)> by_id = [&](xmlNode* n) -> xmlNode* {
            for (; n; n = n->next) {
                if (n->type != XML_ELEMENT_NODE) continue;
                for (xmlAttr* a = n->properties; a; a = a->next)
                    if (xmlStrcmp(a->name, BAD_CAST "Id") == 0 && content(reinterpret_cast<xmlNode*>(a)) == uri.substr(1))
                        return n;
                if (xmlNode* hit = by_id(n->children)) return hit;
            }
            return nullptr;
        };
        target = by_id(xmlDocGetRootElement(doc));
    }
    if (!target) return "reference target not found: " + uri;
    const std::string digest = b64(sha1(c14n(doc, target, excluded)));
    if (digest != content(child(ref, "DigestValue"))) return "digest does not match";
    const std::string value = unb64(content(child(sig, "SignatureValue")));
    if (!rsa_sha1_ok(cert_der, c14n(doc, info, nullptr), value)) return "signature value does not verify";
    return {};
}

std::string with_attr(std::string tpl, const std::string& name, const std::string& value) {
    std::regex re(name + "=\"[^\"]*\"");
    return std::regex_replace(tpl, re, name + "=\"" + value + "\"");
}

std::string fixture(const std::string& rel) { return read_file(fixture_path("sat-ws/descarga-masiva/" + rel)); }

}  // namespace

std::string fixture_path(const std::string& relative) {
    return std::string(DOVREL_TEST_DATA_DIR) + "/fixtures/" + relative;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

const TestFiel& test_fiel() {
    static const TestFiel f = [] {
        TestFiel t;
        t.cer_path = fixture_path("fiel/EKU9003173C9.cer");
        t.key_path = fixture_path("fiel/EKU9003173C9.key");
        t.cer = read_file(t.cer_path);
        t.key = read_file(t.key_path);
        t.password = read_file(fixture_path("fiel/EKU9003173C9-password.txt"));
        while (!t.password.empty() && std::isspace(static_cast<unsigned char>(t.password.back())))
            t.password.pop_back();
        return t;
    }();
    return f;
}

FakeSat::FakeSat() {
    estados_.push_back({});
    auto& http = server_.http();
    // Stopping waits for idle keep-alive connections; the client keeps one per thread.
    http.set_keep_alive_timeout(1);
    http.Post("/Autenticacion/Autenticacion.svc", [this](const httplib::Request& req, httplib::Response& res) {
        ++auth_count_;
        if (latencia_ms) std::this_thread::sleep_for(std::chrono::milliseconds(latencia_ms));
        Recibida r;
        if (!revisar(req, "http://DescargaMasivaTerceros.gob.mx/IAutenticacion/Autentica", false, &r) ||
            rechazar_autenticacion) {
            res.status = 500;
            res.set_content(fixture("authenticate/response-with-error.xml"), "text/xml");
            return;
        }
        std::string token;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            token = "TOKEN-" + std::to_string(tokens_.size() + 1);
            tokens_.push_back(token);
        }
        std::string body = fixture("authenticate/response-with-token.xml");
        std::regex re("<AutenticaResult>[^<]*</AutenticaResult>");
        res.set_content(std::regex_replace(body, re, "<AutenticaResult>" + token + "</AutenticaResult>"),
                        "text/xml");
    });
    http.Post("/SolicitaDescargaService.svc", [this](const httplib::Request& req, httplib::Response& res) {
        Recibida r;
        const std::string action = req.get_header_value("SOAPAction");
        const bool recibidos = action.ends_with("/SolicitaDescargaRecibidos");
        if (!revisar(req,
                     std::string("http://DescargaMasivaTerceros.sat.gob.mx/ISolicitaDescargaService/") +
                         (recibidos ? "SolicitaDescargaRecibidos" : "SolicitaDescargaEmitidos"),
                     true, &r)) {
            res.status = 500;
            res.set_content(fixture("authenticate/response-with-error.xml"), "text/xml");
            return;
        }
        std::string body = fixture(recibidos ? "query/response-received.xml" : "query/response-issued.xml");
        body = with_attr(body, "IdSolicitud", id_solicitud);
        body = with_attr(body, "CodEstatus", cod_solicitud);
        body = with_attr(body, "Mensaje", mensaje_solicitud);
        res.set_content(body, "text/xml");
    });
    http.Post("/VerificaSolicitudDescargaService.svc", [this](const httplib::Request& req, httplib::Response& res) {
        ++verify_count_;
        Recibida r;
        if (!revisar(req,
                     "http://DescargaMasivaTerceros.sat.gob.mx/IVerificaSolicitudDescargaService/"
                     "VerificaSolicitudDescarga",
                     true, &r)) {
            res.status = 500;
            res.set_content(fixture("authenticate/response-with-error.xml"), "text/xml");
            return;
        }
        Estado e;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            e = estados_[std::min(estado_idx_, estados_.size() - 1)];
            ++estado_idx_;
        }
        std::string body = fixture("verify/response-2-packages.xml");
        body = with_attr(body, "EstadoSolicitud", e.estado);
        body = with_attr(body, "CodEstatus", e.cod_estatus);
        body = with_attr(body, "CodigoEstadoSolicitud", e.codigo);
        body = with_attr(body, "NumeroCFDIs", std::to_string(e.numero_cfdis));
        body = with_attr(body, "Mensaje", e.mensaje);
        std::string ids;
        for (const auto& p : e.paquetes) ids += "<IdsPaquetes>" + p + "</IdsPaquetes>";
        body = std::regex_replace(body, std::regex("(\\s*<IdsPaquetes>[^<]*</IdsPaquetes>)+"), ids);
        res.set_content(body, "text/xml");
    });
    http.Post("/DescargaMasivaService.svc", [this](const httplib::Request& req, httplib::Response& res) {
        if (latencia_ms) std::this_thread::sleep_for(std::chrono::milliseconds(latencia_ms));
        Recibida r;
        if (!revisar(req,
                     "http://DescargaMasivaTerceros.sat.gob.mx/IDescargaMasivaTercerosService/Descargar",
                     true, &r)) {
            res.status = 500;
            res.set_content(fixture("authenticate/response-with-error.xml"), "text/xml");
            return;
        }
        const std::string id = r.atributos["IdPaquete"];
        std::string zip;
        const std::string* shared = nullptr;
        bool fail = false, known = false, stalled = false;
        std::optional<Cruda> raw;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++descargas_[id];
            if (auto it = crudas_.find(id); it != crudas_.end()) raw = it->second;
            stalled = atascados_.count(id) > 0;
            if (fallas_[id] > 0) {
                --fallas_[id];
                fail = true;
            }
            if (auto it = compartidos_.find(id); it != compartidos_.end()) {
                shared = it->second;
                known = true;
            } else if (auto it2 = paquetes_.find(id); it2 != paquetes_.end()) {
                zip = it2->second;
                known = true;
            }
        }
        if (raw && raw->declarada <= raw->body.size()) {
            res.status = raw->status;
            res.set_content(raw->body, kPackageType);
            return;
        }
        if (raw) {
            const std::string body = raw->body;
            res.status = raw->status;
            res.set_content_provider(raw->declarada, kPackageType,
                                     [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset < body.size()) sink.write(body.data() + offset, body.size() - offset);
                                         return false;  // the rest never comes
                                     });
            return;
        }
        if (stalled) {
            const std::string whole = sobre_paquete("");
            const std::string start = whole.substr(0, whole.find("</Paquete>")) + "UEsDBBQAAAAIAA";
            res.set_content_provider(start.size() + (1 << 20), kPackageType,
                                     [closing = cerrando_, start](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset == 0) sink.write(start.data(), start.size());
                                         const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                                         while (!*closing && sink.is_writable() &&
                                                std::chrono::steady_clock::now() < until)
                                             std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                         return false;
                                     });
            return;
        }
        std::string tpl = fixture("download/response-with-package-template.xml");
        if (fail) {
            res.status = 500;
            res.set_content("<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
                            "<faultcode>s:Server</faultcode><faultstring>Error no controlado</faultstring>"
                            "</s:Fault></s:Body></s:Envelope>",
                            "text/xml");
            return;
        }
        if (!known) {
            tpl = with_attr(tpl, "CodEstatus", "5004");
            res.set_content(with_attr(tpl, "Mensaje", "No se encontró la solicitud"), "text/xml");
            return;
        }
        const auto cut = tpl.find("<Paquete />");
        const std::string head = tpl.substr(0, cut) + "<Paquete>";
        const std::string tail = "</Paquete>" + tpl.substr(cut + std::string("<Paquete />").size());
        if (!shared) {
            res.set_content(head + b64(zip) + tail, kPackageType);
            return;
        }
        // Streamed from the one shared buffer, so the fake itself stays small.
        const std::size_t total = head.size() + shared->size() + tail.size();
        res.set_content_provider(total, kPackageType,
                                 [head, tail, shared](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     std::size_t pos = offset;
                                     const std::size_t end = offset + std::min<std::size_t>(length, 1 << 16);
                                     while (pos < end) {
                                         const std::string* part;
                                         std::size_t base;
                                         if (pos < head.size()) { part = &head; base = 0; }
                                         else if (pos < head.size() + shared->size()) { part = shared; base = head.size(); }
                                         else { part = &tail; base = head.size() + shared->size(); }
                                         const std::size_t n = std::min(end, base + part->size()) - pos;
                                         if (!sink.write(part->data() + (pos - base), n)) return false;
                                         pos += n;
                                     }
                                     return true;
                                 });
    });
    server_.start();
}

FakeSat::~FakeSat() { *cerrando_ = true; }

void FakeSat::respuesta_cruda(const std::string& id, int status, std::string body, std::size_t declarada) {
    std::lock_guard<std::mutex> lock(mutex_);
    crudas_[id] = {status, std::move(body), declarada};
}

std::string FakeSat::sobre_paquete(const std::string& contenido, const std::string& cod_estatus) {
    std::string tpl = with_attr(fixture("download/response-with-package-template.xml"), "CodEstatus", cod_estatus);
    const auto cut = tpl.find("<Paquete />");
    return tpl.substr(0, cut) + "<Paquete>" + contenido + "</Paquete>" + tpl.substr(cut + std::string("<Paquete />").size());
}

void FakeSat::paquete_atascado(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    atascados_[id] = true;
}

void FakeSat::use() {
    use_test_ca();
    setenv("DOVREL_SAT_AUTH_URL", server_.url("/Autenticacion/Autenticacion.svc").c_str(), 1);
    setenv("DOVREL_SAT_REQUEST_URL", server_.url("/SolicitaDescargaService.svc").c_str(), 1);
    setenv("DOVREL_SAT_VERIFY_URL", server_.url("/VerificaSolicitudDescargaService.svc").c_str(), 1);
    setenv("DOVREL_SAT_DOWNLOAD_URL", server_.url("/DescargaMasivaService.svc").c_str(), 1);
}

void FakeSat::verificaciones(std::vector<Estado> estados) {
    std::lock_guard<std::mutex> lock(mutex_);
    estados_ = std::move(estados);
    estado_idx_ = 0;
}

void FakeSat::paquete(const std::string& id, std::string zip_bytes, int fallas) {
    std::lock_guard<std::mutex> lock(mutex_);
    paquetes_[id] = std::move(zip_bytes);
    fallas_[id] = fallas;
}

void FakeSat::paquete_compartido(const std::string& id, const std::string* b64_body) {
    std::lock_guard<std::mutex> lock(mutex_);
    compartidos_[id] = b64_body;
}

std::vector<std::string> FakeSat::problems() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return problems_;
}

std::vector<FakeSat::Recibida> FakeSat::recibidas() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return recibidas_;
}

int FakeSat::descargas(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = descargas_.find(id);
    return it == descargas_.end() ? 0 : it->second;
}

void FakeSat::problema(const std::string& p) {
    std::lock_guard<std::mutex> lock(mutex_);
    problems_.push_back(p);
}

bool FakeSat::revisar(const httplib::Request& req, const std::string& action, bool con_token, Recibida* out) {
    const std::string where = req.path + ": ";
    if (req.get_header_value("SOAPAction") != action) {
        problema(where + "SOAPAction " + req.get_header_value("SOAPAction"));
        return false;
    }
    if (req.get_header_value("Content-Type").rfind("text/xml", 0) != 0) problema(where + "content type");
    if (con_token) {
        const std::string auth = req.get_header_value("Authorization");
        bool known = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& t : tokens_)
                if (auth == "WRAP access_token=\"" + t + "\"") known = true;
        }
        if (!known) {
            problema(where + "token header missing or unknown: " + auth);
            return false;
        }
    }
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
        xmlReadMemory(req.body.data(), static_cast<int>(req.body.size()), nullptr, nullptr,
                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
        xmlFreeDoc);
    if (!doc) {
        problema(where + "body is not XML");
        return false;
    }
    xmlNode* root = xmlDocGetRootElement(doc.get());
    xmlNode* sig = find(root, "Signature", kDsig);
    if (!sig) {
        problema(where + "no signature");
        return false;
    }
    const std::string& cert = test_fiel().cer;
    // The certificate the message carries must be the FIEL's.
    xmlNode* carried = con_token ? find(sig, "X509Certificate") : find(root, "BinarySecurityToken");
    if (!carried || unb64(content(carried)) != cert) problema(where + "certificate carried differs");
    if (std::string p = check_signature(doc.get(), sig, cert); !p.empty()) {
        problema(where + p);
        return false;
    }
    if (!con_token) {
        out->operacion = "Autentica";
        return true;
    }
    // Operation element = parent of the inner element holding the signature.
    xmlNode* inner = sig->parent;
    xmlNode* op = inner ? inner->parent : nullptr;
    if (!op || !op->ns || xmlStrcmp(op->ns->href, BAD_CAST kDes) != 0 || !inner->ns ||
        xmlStrcmp(inner->ns->href, BAD_CAST kDes) != 0) {
        problema(where + "operation not in SAT's namespace");
        return false;
    }
    out->operacion = reinterpret_cast<const char*>(op->name);
    for (xmlAttr* a = inner->properties; a; a = a->next)
        out->atributos[reinterpret_cast<const char*>(a->name)] = content(reinterpret_cast<xmlNode*>(a));
    auto& at = out->atributos;
    const std::string expected_action_op = action.substr(action.rfind('/') + 1);
    std::vector<std::string> bad;
    if (out->operacion == "SolicitaDescargaEmitidos" || out->operacion == "SolicitaDescargaRecibidos") {
        const bool rec = out->operacion == "SolicitaDescargaRecibidos";
        if (expected_action_op != out->operacion) bad.push_back("action/operation mismatch");
        std::set<std::string> allowed = {"RfcSolicitante", "TipoSolicitud", "FechaInicial", "FechaFinal",
                                         "TipoComprobante", "EstadoComprobante", "RfcACuentaTerceros",
                                         "Complemento", rec ? "RfcReceptor" : "RfcEmisor"};
        if (rec) allowed.insert("RfcEmisor");
        for (const auto& [k, v] : at)
            if (!allowed.count(k)) bad.push_back("attribute not allowed: " + k);
        std::regex fecha("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d");
        if (!std::regex_match(at["FechaInicial"], fecha) || !std::regex_match(at["FechaFinal"], fecha))
            bad.push_back("dates not in whole seconds");
        if (!(at["FechaInicial"] < at["FechaFinal"])) bad.push_back("start not before end");
        if (at["TipoSolicitud"] != "CFDI" && at["TipoSolicitud"] != "Metadata") bad.push_back("TipoSolicitud");
        if (at.count("TipoComprobante") && std::string("IETNP").find(at["TipoComprobante"]) == std::string::npos)
            bad.push_back("TipoComprobante");
        if (at.count("EstadoComprobante") && at["EstadoComprobante"] != "Todos" &&
            at["EstadoComprobante"] != "Vigente" && at["EstadoComprobante"] != "Cancelado")
            bad.push_back("EstadoComprobante");
        if (rec && at["TipoSolicitud"] == "CFDI" && at["EstadoComprobante"] != "Vigente")
            bad.push_back("received CFDI without EstadoComprobante Vigente");
        if (at[rec ? "RfcReceptor" : "RfcEmisor"] != at["RfcSolicitante"]) bad.push_back("own RFC");
        if (at["RfcSolicitante"] != "EKU9003173C9") bad.push_back("RfcSolicitante");
    } else if (out->operacion == "VerificaSolicitudDescarga") {
        if (at.size() != 2 || at["IdSolicitud"].empty() || at["RfcSolicitante"] != "EKU9003173C9")
            bad.push_back("verification attributes");
    } else if (out->operacion == "PeticionDescargaMasivaTercerosEntrada") {
        if (xmlStrcmp(inner->name, BAD_CAST "peticionDescarga") != 0) bad.push_back("inner element");
        if (at.size() != 2 || at["IdPaquete"].empty() || at["RfcSolicitante"] != "EKU9003173C9")
            bad.push_back("download attributes");
    } else {
        bad.push_back("unknown operation");
    }
    for (const auto& b : bad) problema(where + b);
    std::lock_guard<std::mutex> lock(mutex_);
    recibidas_.push_back(*out);
    return bad.empty();
}

}  // namespace dovrel::test
