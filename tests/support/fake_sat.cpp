#include "support/fake_sat.h"

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <zip.h>

#include <chrono>
#include <climits>
#include <cstdio>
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

std::string request_body(bool recibidos, const std::string& id, const std::string& cod, const std::string& mensaje) {
    std::string body = fixture(recibidos ? "query/response-received.xml" : "query/response-issued.xml");
    body = with_attr(body, "IdSolicitud", id);
    body = with_attr(body, "CodEstatus", cod);
    return with_attr(body, "Mensaje", mensaje);
}

std::string verify_body(const FakeSat::Estado& e) {
    std::string body = fixture("verify/response-2-packages.xml");
    body = with_attr(body, "EstadoSolicitud", e.estado);
    body = with_attr(body, "CodEstatus", e.cod_estatus);
    body = with_attr(body, "CodigoEstadoSolicitud", e.codigo);
    body = with_attr(body, "NumeroCFDIs", std::to_string(e.numero_cfdis));
    body = with_attr(body, "Mensaje", e.mensaje);
    std::string ids;
    for (const auto& p : e.paquetes) ids += "<IdsPaquetes>" + p + "</IdsPaquetes>";
    return std::regex_replace(body, std::regex("(\\s*<IdsPaquetes>[^<]*</IdsPaquetes>)+"), ids);
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A ZIP built in memory from (name, bytes) members.
std::string zip_bytes(const std::vector<std::pair<std::string, std::string>>& members) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_source_keep(src);
    zip_t* z = zip_open_from_source(src, ZIP_TRUNCATE, &error);
    for (const auto& [name, data] : members) {
        zip_source_t* m = zip_source_buffer(z, data.data(), data.size(), 0);
        zip_file_add(z, name.c_str(), m, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    zip_close(z);
    std::string out;
    if (zip_source_open(src) == 0) {
        zip_source_seek(src, 0, SEEK_END);
        out.resize(static_cast<std::size_t>(zip_source_tell(src)));
        zip_source_seek(src, 0, SEEK_SET);
        zip_source_read(src, out.data(), out.size());
        zip_source_close(src);
    }
    zip_source_free(src);
    zip_error_fini(&error);
    return out;
}

std::string nombre_emisor(const FakeSat::CfdiFalso& c) {
    return c.nombre_emisor.empty() ? "EMISOR " + c.rfc_emisor : c.nombre_emisor;
}

// "YYYY-MM-DD" <-> days since the epoch.
int days_of(const std::string& day) {
    using namespace std::chrono;
    const year_month_day ymd{year{std::stoi(day.substr(0, 4))}, month{unsigned(std::stoi(day.substr(5, 2)))},
                             std::chrono::day{unsigned(std::stoi(day.substr(8, 2)))}};
    return sys_days{ymd}.time_since_epoch().count();
}
std::string day_text(int days) {
    using namespace std::chrono;
    const year_month_day ymd{sys_days{std::chrono::days{days}}};
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()));
    return buf;
}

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
        if (latencia_ms) std::this_thread::sleep_for(std::chrono::milliseconds(latencia_ms));
        if (periodo_activo()) return answer_solicitud_periodo(r, res);
        res.set_content(request_body(recibidos, id_solicitud, cod_solicitud, mensaje_solicitud), "text/xml");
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
        if (latencia_ms) std::this_thread::sleep_for(std::chrono::milliseconds(latencia_ms));
        if (periodo_activo()) {
            answer_verificacion_periodo(r, res);
            return;
        }
        Estado e;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            e = estados_[std::min(estado_idx_, estados_.size() - 1)];
            ++estado_idx_;
        }
        res.set_content(verify_body(e), "text/xml");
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
        if (!known && !fail && answer_descarga_periodo(id, res)) return;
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
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++entregas_[id];
            }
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

// ---- Period mode ----

void FakeSat::periodo(std::vector<CfdiFalso> cfdis) {
    std::lock_guard<std::mutex> lock(mutex_);
    periodo_ = true;
    cfdis_ = std::move(cfdis);
}

bool FakeSat::periodo_activo() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return periodo_;
}

std::string FakeSat::uuid_falso(int i) {
    // Distinct per i and shaped like a version 4 UUID.
    const unsigned long long h = 0x9E3779B97F4A7C15ull * static_cast<unsigned long long>(i + 1);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08X-%04X-4%03X-8%03X-%012llX", static_cast<unsigned>(i),
                  static_cast<unsigned>(h >> 48) & 0xFFFF, static_cast<unsigned>(h >> 36) & 0xFFF,
                  static_cast<unsigned>(h >> 24) & 0xFFF, h & 0xFFFFFFFFFFFFull);
    return buf;
}

std::vector<FakeSat::CfdiFalso> FakeSat::generar(int n, const std::string& desde, const std::string& hasta,
                                                 bool recibidos, int cada_cancelado) {
    const int first = days_of(desde);
    const int span = days_of(hasta) - first + 1;
    std::vector<CfdiFalso> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        CfdiFalso c;
        c.uuid = uuid_falso(i);
        // Even spread over the days, and over the hours of each day.
        const long long slot = static_cast<long long>(i) * span;
        const int day = first + static_cast<int>(slot / n);
        const int second = static_cast<int>((slot % n) * 86400 / n);
        char hms[16];
        std::snprintf(hms, sizeof hms, "T%02d:%02d:%02d", second / 3600, second / 60 % 60, second % 60);
        c.fecha = day_text(day) + hms;
        const std::string otro = "AAA0101" + std::to_string(100 + i % 900).substr(0, 3) + "A1";
        if (recibidos) {
            c.rfc_emisor = otro.substr(0, 12);
            c.rfc_receptor = "EKU9003173C9";
        } else {
            c.rfc_emisor = "EKU9003173C9";
            c.rfc_receptor = otro.substr(0, 12);
        }
        c.total = std::to_string(100 + i % 1000) + "." + (i % 2 ? "50" : "00");
        if (cada_cancelado > 0 && (i + 1) % cada_cancelado == 0) {
            c.cancelado = true;
            c.fecha_cancelacion = day_text(day + 1) + " 12:00:00";
        }
        out.push_back(std::move(c));
    }
    return out;
}

std::string FakeSat::xml_cfdi(const CfdiFalso& c) {
    std::string subtotal = c.total;
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<cfdi:Comprobante xmlns:cfdi=\"http://www.sat.gob.mx/cfd/4\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" Version=\"4.0\" Serie=\"F\" Folio=\"" +
           c.uuid.substr(0, 8) + "\" Fecha=\"" + c.fecha +
           "\" Sello=\"\" NoCertificado=\"30001000000500003416\" Certificado=\"\" SubTotal=\"" + subtotal +
           "\" Moneda=\"MXN\" Total=\"" + c.total + "\" TipoDeComprobante=\"" + c.tipo +
           "\" Exportacion=\"01\" MetodoPago=\"PUE\" FormaPago=\"01\" LugarExpedicion=\"86000\">"
           "<cfdi:Emisor Rfc=\"" + c.rfc_emisor + "\" Nombre=\"" + nombre_emisor(c) +
           "\" RegimenFiscal=\"601\"/>"
           "<cfdi:Receptor Rfc=\"" + c.rfc_receptor + "\" Nombre=\"RECEPTOR " + c.rfc_receptor +
           "\" DomicilioFiscalReceptor=\"86000\" RegimenFiscalReceptor=\"601\" UsoCFDI=\"G03\"/>"
           "<cfdi:Conceptos><cfdi:Concepto ClaveProdServ=\"84111506\" Cantidad=\"1\" ClaveUnidad=\"E48\" "
           "Descripcion=\"Servicio\" ValorUnitario=\"" + subtotal + "\" Importe=\"" + subtotal +
           "\" ObjetoImp=\"01\"/></cfdi:Conceptos>"
           "<cfdi:Complemento><tfd:TimbreFiscalDigital xmlns:tfd=\"http://www.sat.gob.mx/TimbreFiscalDigital\" "
           "Version=\"1.1\" UUID=\"" + c.uuid + "\" FechaTimbrado=\"" + c.fecha +
           "\" RfcProvCertif=\"SAT970701NN3\" SelloCFD=\"\" NoCertificadoSAT=\"30001000000500003456\" "
           "SelloSAT=\"\"/></cfdi:Complemento></cfdi:Comprobante>\n";
}

std::vector<std::size_t> FakeSat::seleccion(const std::string& operacion,
                                            const std::map<std::string, std::string>& at, bool cfdi) const {
    auto get = [&](const char* k) -> std::string {
        auto it = at.find(k);
        return it == at.end() ? std::string() : it->second;
    };
    const bool rec = operacion == "SolicitaDescargaRecibidos";
    const std::string desde = get("FechaInicial"), hasta = get("FechaFinal");
    const std::string propio = get("RfcSolicitante"), contraparte = rec ? get("RfcEmisor") : std::string();
    const std::string tipo = get("TipoComprobante");
    std::string estado = get("EstadoComprobante");
    if (cfdi) estado = "Vigente";  // a cancelled XML is never delivered
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < cfdis_.size(); ++i) {
        const CfdiFalso& c = cfdis_[i];
        if (c.fecha < desde || c.fecha > hasta) continue;
        if ((rec ? c.rfc_receptor : c.rfc_emisor) != propio) continue;
        if (!contraparte.empty() && c.rfc_emisor != contraparte) continue;
        if (!tipo.empty() && c.tipo != tipo) continue;
        if (estado == "Vigente" && c.cancelado) continue;
        if (estado == "Cancelado" && !c.cancelado) continue;
        out.push_back(i);
    }
    return out;
}

void FakeSat::answer_solicitud_periodo(const Recibida& r, httplib::Response& res) {
    const bool rec = r.operacion == "SolicitaDescargaRecibidos";
    const bool metadata = r.atributos.count("TipoSolicitud") && r.atributos.at("TipoSolicitud") == "Metadata";
    std::lock_guard<std::mutex> lock(mutex_);
    if (!metadata) {
        int iguales = 0;
        for (const auto& s : sol_periodo_) {
            if (s.operacion != r.operacion || s.atributos != r.atributos) continue;
            if (!s.cerrada) {
                res.set_content(request_body(rec, "", "5005", "Solicitud duplicada"), "text/xml");
                return;
            }
            ++iguales;
        }
        if (iguales >= 2) {
            res.set_content(request_body(rec, "", "5002", "Se agotó las solicitudes de por vida"), "text/xml");
            return;
        }
    }
    SolicitudPeriodo s;
    s.operacion = r.operacion;
    s.atributos = r.atributos;
    s.metadata = metadata;
    s.numero = static_cast<long long>(seleccion(r.operacion, r.atributos, !metadata).size());
    if (tope_al_solicitar && s.numero > (metadata ? cap_metadata : cap_cfdi)) {
        res.set_content(request_body(rec, "", "5003", "Tope máximo de elementos de la consulta"), "text/xml");
        return;
    }
    // Lower case, as SAT writes request ids; the packages take it upper case.
    char id[40];
    const unsigned n = static_cast<unsigned>(sol_periodo_.size() + 1);
    std::snprintf(id, sizeof id, "5a7e%04x-0000-4000-8000-%012x", n & 0xFFFF, n * 2654435761u);
    s.id = id;
    sol_periodo_.push_back(s);
    res.set_content(request_body(rec, s.id, "5000", "Solicitud Aceptada"), "text/xml");
}

bool FakeSat::answer_verificacion_periodo(const Recibida& r, httplib::Response& res) {
    const std::string id = r.atributos.count("IdSolicitud") ? r.atributos.at("IdSolicitud") : std::string();
    Estado e;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = std::find_if(sol_periodo_.begin(), sol_periodo_.end(),
                               [&](const SolicitudPeriodo& s) { return s.id == id; });
        if (it == sol_periodo_.end()) {
            e = {"0", "5004", "5004", "No se encontró la solicitud", 0, {}};
        } else {
            SolicitudPeriodo& s = *it;
            const int espera = en_proceso ? en_proceso(s.atributos) : verificaciones_en_proceso;
            if (!s.cerrada && s.verificaciones < espera) {
                ++s.verificaciones;
                e = {"1", "5000", "5000", "Solicitud Aceptada", 0, {}};
            } else {
                if (!s.cerrada) {
                    s.cerrada = true;
                    const std::size_t entregables =
                        s.metadata ? static_cast<std::size_t>(s.numero) : [&] {
                            std::size_t k = 0;
                            for (std::size_t i : seleccion(s.operacion, s.atributos, true))
                                if (!cfdis_[i].sin_xml) ++k;
                            return k;
                        }();
                    const std::size_t index = static_cast<std::size_t>(it - sol_periodo_.begin());
                    if (s.numero > (s.metadata ? cap_metadata : cap_cfdi)) {
                        s.codigo = "5003";
                    } else if (entregables == 0) {
                        s.codigo = "5004";
                    } else {
                        s.codigo = "5000";
                        const std::size_t por = static_cast<std::size_t>(
                            std::max(1, s.metadata ? registros_por_metadata : xml_por_paquete));
                        const std::size_t partes = (entregables + por - 1) / por;
                        for (std::size_t p = 0; p < partes; ++p) {
                            char suffix[8];
                            std::snprintf(suffix, sizeof suffix, "_%02zu", p + 1);
                            s.paquetes.push_back(upper(s.id) + suffix);
                            paquetes_periodo_[s.paquetes.back()] = {index, static_cast<int>(p)};
                        }
                        s.numero = static_cast<long long>(entregables);
                    }
                }
                if (s.codigo == "5000")
                    e = {"3", "5000", "5000", "Solicitud Aceptada", s.numero, s.paquetes};
                else if (s.codigo == "5003")
                    e = {"5", "5000", "5003", "Tope máximo de elementos de la consulta", 0, {}};
                else
                    e = {"5", "5000", "5004", "No se encontró la información", 0, {}};
            }
        }
    }
    res.set_content(verify_body(e), "text/xml");
    return true;
}

bool FakeSat::answer_descarga_periodo(const std::string& id, httplib::Response& res) {
    std::vector<std::pair<std::string, std::string>> members;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!periodo_) return false;
        auto it = paquetes_periodo_.find(id);
        if (it == paquetes_periodo_.end()) return false;
        if (entregas_[id] >= 2) {
            std::string tpl = fixture("download/response-with-package-template.xml");
            tpl = with_attr(tpl, "CodEstatus", cod_maximo_descargas);
            res.set_content(with_attr(tpl, "Mensaje", "Maximo de descargas permitidas."), "text/xml");
            return true;
        }
        ++entregas_[id];
        const SolicitudPeriodo& s = sol_periodo_[it->second.first];
        std::vector<std::size_t> sel = seleccion(s.operacion, s.atributos, !s.metadata);
        if (!s.metadata)
            sel.erase(std::remove_if(sel.begin(), sel.end(), [&](std::size_t i) { return cfdis_[i].sin_xml; }),
                      sel.end());
        const std::size_t por = static_cast<std::size_t>(
            std::max(1, s.metadata ? registros_por_metadata : xml_por_paquete));
        const std::size_t from = static_cast<std::size_t>(it->second.second) * por;
        const std::size_t to = std::min(sel.size(), from + por);
        if (s.metadata) {
            std::string txt =
                "Uuid~RfcEmisor~NombreEmisor~RfcReceptor~NombreReceptor~RfcPac~FechaEmision~"
                "FechaCertificacionSat~Monto~EfectoComprobante~Estatus~FechaCancelacion\r\n";
            for (std::size_t k = from; k < to; ++k) {
                const CfdiFalso& c = cfdis_[sel[k]];
                std::string fecha = c.fecha;
                fecha[10] = ' ';
                txt += c.uuid + "~" + c.rfc_emisor + "~" + nombre_emisor(c) + "~" + c.rfc_receptor +
                       "~RECEPTOR " + c.rfc_receptor + "~SAT970701NN3~" + fecha + "~" + fecha + "~" + c.total +
                       "~" + c.tipo + "~" + (c.cancelado ? "0" : "1") + "~" + c.fecha_cancelacion + "\r\n";
            }
            members.emplace_back(id + ".txt", std::move(txt));
            members.emplace_back(upper(s.id) + "_tercero.txt", "Uuid~RfcACuentaTerceros~NombreACuentaTerceros\r\n");
        } else {
            for (std::size_t k = from; k < to; ++k)
                members.emplace_back(cfdis_[sel[k]].uuid + ".xml", xml_cfdi(cfdis_[sel[k]]));
        }
    }
    res.set_content(sobre_paquete(b64(zip_bytes(members))), kPackageType);
    return true;
}

std::vector<FakeSat::SolicitudPeriodo> FakeSat::solicitudes_periodo() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sol_periodo_;
}

int FakeSat::entregas(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entregas_.find(id);
    return it == entregas_.end() ? 0 : it->second;
}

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
