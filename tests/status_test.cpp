// tests/status_test.cpp
//
// SAT's CFDI status query against a loopback stand-in of the service that
// checks each SOAP request it receives and answers by the UUID asked for.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cfdi/parsing_xml.h"
#include "cfdi/read_error.h"
#include "cfdi/sections.h"
#include "cfdi/status_query.h"
#include "reports/export_pipeline.h"
#include "support/fake_https.h"
#include "support/test_ca.h"
#include "support/temp_dir.h"

namespace dovrel {

void PrintTo(const Cell& cell, std::ostream* os) { *os << cell.debug_string(); }
void PrintTo(const CfdiStatus& s, std::ostream* os) {
    *os << "(" << s.es_cancelable.debug_string() << ", " << s.estado.debug_string() << ", "
        << s.estatus_cancelacion.debug_string() << ", " << s.validacion_efos.debug_string() << ")";
}

namespace {

using test::FakeHttpsServer;

const char* kPath = "/ConsultaCFDIService.svc";

std::string answer(const std::string& fields) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
           "<ConsultaResponse xmlns=\"http://tempuri.org/\">"
           "<ConsultaResult xmlns:a=\"http://schemas.datacontract.org/2004/07/Sat.Cfdi.Negocio.ConsultaCfdi.Servicio\" "
           "xmlns:i=\"http://www.w3.org/2001/XMLSchema-instance\">" +
           fields + "</ConsultaResult></ConsultaResponse></s:Body></s:Envelope>";
}

const std::string kVigente = answer(
    "<a:CodigoEstatus>S - Comprobante obtenido satisfactoriamente.</a:CodigoEstatus>"
    "<a:EsCancelable>Cancelable sin aceptación</a:EsCancelable><a:Estado>Vigente</a:Estado>"
    "<a:EstatusCancelacion/><a:ValidacionEFOS>200</a:ValidacionEFOS>");
const std::string kCancelado = answer(
    "<a:CodigoEstatus>S - Comprobante obtenido satisfactoriamente.</a:CodigoEstatus>"
    "<a:EsCancelable>No cancelable</a:EsCancelable><a:Estado>Cancelado</a:Estado>"
    "<a:EstatusCancelacion>Cancelado sin aceptación</a:EstatusCancelacion>"
    "<a:ValidacionEFOS>100</a:ValidacionEFOS>");
const std::string kNoEncontrado = answer(
    "<a:CodigoEstatus>N - 602: Comprobante no encontrado.</a:CodigoEstatus>"
    "<a:EsCancelable i:nil=\"true\"/><a:Estado>No Encontrado</a:Estado>");
const std::string kFault =
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
    "<faultcode>s:Client</faultcode><faultstring>Error</faultstring></s:Fault></s:Body></s:Envelope>";

// The text of the one element at Envelope/Body/Consulta/expresionImpresa, in
// the namespaces of the service description; an explanation otherwise.
std::string expression_of(const std::string& body, std::string& problem) {
    xmlDoc* doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), "req.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) {
        problem = "request is not XML";
        return {};
    }
    auto in = [](const xmlNode* n, const char* name, const char* ns) {
        return n && n->type == XML_ELEMENT_NODE && std::string((const char*)n->name) == name && n->ns &&
               std::string((const char*)n->ns->href) == ns;
    };
    auto first_element = [](const xmlNode* n) {
        for (n = n ? n->children : nullptr; n && n->type != XML_ELEMENT_NODE; n = n->next) {}
        return n;
    };
    const char* soap = "http://schemas.xmlsoap.org/soap/envelope/";
    const char* tempuri = "http://tempuri.org/";
    const xmlNode* env = xmlDocGetRootElement(doc);
    const xmlNode* body_node = first_element(env);
    while (body_node && !in(body_node, "Body", soap)) body_node = body_node->next;
    const xmlNode* consulta = first_element(body_node);
    const xmlNode* expr = first_element(consulta);
    std::string out;
    if (!in(env, "Envelope", soap) || !in(consulta, "Consulta", tempuri) ||
        !in(expr, "expresionImpresa", tempuri)) {
        problem = "unexpected envelope: " + body;
    } else {
        xmlChar* text = xmlNodeGetContent(expr);
        out = (const char*)text;
        xmlFree(text);
    }
    xmlFreeDoc(doc);
    return out;
}

// The service stand-in. Answers by the UUID of the expression; counts the
// attempts per UUID and remembers anything wrong in a request.
class FakeStatusService {
public:
    FakeStatusService() {
        // Idle kept-alive connections hold the server's shutdown for this long.
        server_.http().set_keep_alive_timeout(1);
        server_.http().Post(kPath, [this](const httplib::Request& req, httplib::Response& res) {
            handle(req, res);
        });
        server_.start();
    }
    std::string url() const { return server_.url(kPath); }

    int attempts(const std::string& id) {
        std::lock_guard lock(m_);
        return attempts_[id];
    }
    int requests() {
        std::lock_guard lock(m_);
        return static_cast<int>(expressions_.size());
    }
    std::vector<std::string> expressions() {
        std::lock_guard lock(m_);
        return expressions_;
    }
    std::vector<int> ports() {
        std::lock_guard lock(m_);
        return ports_;
    }
    std::vector<std::string> problems() {
        std::lock_guard lock(m_);
        return problems_;
    }

private:
    void handle(const httplib::Request& req, httplib::Response& res) {
        std::string problem;
        if (req.get_header_value("SOAPAction") != "\"http://tempuri.org/IConsultaCFDIService/Consulta\"")
            problem = "SOAPAction: " + req.get_header_value("SOAPAction");
        if (req.get_header_value("Content-Type").rfind("text/xml", 0) != 0)
            problem = "Content-Type: " + req.get_header_value("Content-Type");
        std::string expression = expression_of(req.body, problem);
        std::string id = expression.substr(expression.find("&id=") + 4);
        int attempt;
        {
            std::lock_guard lock(m_);
            if (!problem.empty()) problems_.push_back(problem);
            expressions_.push_back(expression);
            ports_.push_back(req.remote_port);
            attempt = ++attempts_[id];
        }
        const std::string xml = "text/xml; charset=utf-8";
        if (id == "vigente") {
            res.set_content(kVigente, xml);
        } else if (id == "cancelado") {
            res.set_content(kCancelado, xml);
        } else if (id == "no-encontrado") {
            res.set_content(kNoEncontrado, xml);
        } else if (id == "falla") {
            res.status = 500;
            res.set_content(kFault, xml);
        } else if (id == "roto") {
            res.set_content(kVigente.substr(0, kVigente.size() / 2), xml);
        } else if (id == "sin-estado") {
            res.set_content(answer("<a:EsCancelable>No cancelable</a:EsCancelable>"), xml);
        } else if (id == "entidad") {
            // An answer that would carry its Estado in through an entity.
            res.set_content("<?xml version=\"1.0\"?><!DOCTYPE s:Envelope [<!ENTITY e \"Vigente\">]>" +
                                answer("<a:Estado>&e;</a:Estado>").substr(std::string("<?xml version=\"1.0\" encoding=\"utf-8\"?>").size()),
                            xml);
        } else if (id == "intermitente") {
            if (attempt < 3) {
                res.status = 503;
                res.set_content("Service Unavailable", "text/plain");
            } else {
                res.set_content(kVigente, xml);
            }
        } else if (id == "lento") {
            std::this_thread::sleep_for(std::chrono::milliseconds(1600));
            res.set_content(kVigente, xml);
        } else {
            res.status = 404;
        }
    }

    FakeHttpsServer server_;
    std::mutex m_;
    std::map<std::string, int> attempts_;
    std::vector<std::string> expressions_;
    std::vector<int> ports_;
    std::vector<std::string> problems_;
};

class StatusQueryTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::use_test_ca();
        setenv("DOVREL_SAT_STATUS_URL", service_.url().c_str(), 1);
        setenv("DOVREL_SAT_STATUS_TIMEOUT_S", "1", 1);
    }
    void TearDown() override {
        EXPECT_EQ(service_.problems(), std::vector<std::string>{});
        unsetenv("DOVREL_SAT_STATUS_URL");
        unsetenv("DOVREL_SAT_STATUS_TIMEOUT_S");
        unsetenv("DOVREL_CA_BUNDLE");
    }

    static GeneralValues general(const std::string& uuid) {
        GeneralValues g;
        g.issuer_rfc = "EKU9003173C9";
        g.receiver_rfc = "XAXX010101000";
        g.total = "116.00";
        g.uuid = uuid;
        return g;
    }

    FakeStatusService service_;
};

// Columns 45 to 48 of "global" for each kind of answer, and how many
// attempts the query spent on it.
TEST_F(StatusQueryTest, AnswersBecomeTheFourStatusColumns) {
    const Cell failed = "Validación fallida";
    struct Case {
        std::string id;
        std::vector<Cell> columns;  // "Es cancelable", "Estado", "Estatus de cancelacion", "EFO"
        int attempts;
    };
    const std::vector<Case> cases = {
        {"vigente", {"Cancelable sin aceptación", "Vigente", Cell(), Cell()}, 1},
        {"cancelado", {"No cancelable", "Cancelado", "Cancelado sin aceptación", "Se encontro en el listado de EFOS"}, 1},
        {"no-encontrado", {Cell(), "No Encontrado", Cell(), Cell()}, 1},
        {"intermitente", {"Cancelable sin aceptación", "Vigente", Cell(), Cell()}, 3},
        {"falla", {Cell(), failed, Cell(), Cell()}, 3},
        {"roto", {Cell(), failed, Cell(), Cell()}, 3},
        {"sin-estado", {Cell(), failed, Cell(), Cell()}, 3},
        {"entidad", {Cell(), failed, Cell(), Cell()}, 3},
        {"lento", {Cell(), failed, Cell(), Cell()}, 3},
    };
    for (const auto& c : cases) {
        Record global{{"Documento", "a.xml"}, {"Total", "116.00"}};
        append_status_columns(global, general(c.id));
        ASSERT_EQ(global.size(), 6u) << c.id;
        const char* names[] = {"Es cancelable", "Estado", "Estatus de cancelacion", "EFO"};
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(global.entry(i + 2).first, names[i]) << c.id;
            EXPECT_EQ(global.entry(i + 2).second, c.columns[i]) << c.id << " " << names[i];
        }
        EXPECT_EQ(service_.attempts(c.id), c.attempts) << c.id;
    }
}

// The expression is the four values as read, escaped only as XML text; the
// attempts of one thread share their connection.
TEST_F(StatusQueryTest, ExpressionTravelsAsRead) {
    CfdiStatus status = validate_uuid("Ñ&A010101AA1", "X<Y>", "1234.5000", "vigente");
    EXPECT_EQ(status.estado, Cell("Vigente"));
    validate_uuid("EKU9003173C9", "XAXX010101000", "7", "vigente");
    EXPECT_EQ(service_.expressions(),
              (std::vector<std::string>{"?re=Ñ&A010101AA1&rr=X<Y>&tt=1234.5000&id=vigente",
                                        "?re=EKU9003173C9&rr=XAXX010101000&tt=7&id=vigente"}));
    auto ports = service_.ports();
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0], ports[1]);
}

// A value that is absent fails the file's reading before any attempt.
TEST_F(StatusQueryTest, AbsentValueFailsBeforeAnyAttempt) {
    for (int missing = 0; missing < 4; ++missing) {
        GeneralValues g = general("vigente");
        Cell* fields[] = {&g.issuer_rfc, &g.receiver_rfc, &g.total, &g.uuid};
        *fields[missing] = Cell();
        Record global;
        EXPECT_THROW(append_status_columns(global, g), ReadError) << missing;
        EXPECT_TRUE(global.empty());
    }
    EXPECT_EQ(service_.requests(), 0);
}

// A service that cannot be reached, never answers, or whose certificate is
// not trusted leaves the failure result.
TEST_F(StatusQueryTest, UnreachableServiceGivesTheFailureResult) {
    unsetenv("DOVREL_CA_BUNDLE");
    EXPECT_EQ(validate_uuid("EKU9003173C9", "XAXX010101000", "1.00", "vigente"), status_failure());
    EXPECT_EQ(service_.requests(), 0);

    test::SilentServer silent;
    for (const std::string& url : {silent.url(kPath), "https://127.0.0.1:" + std::to_string(test::unused_port()) + kPath}) {
        setenv("DOVREL_SAT_STATUS_URL", url.c_str(), 1);
        EXPECT_EQ(validate_uuid("EKU9003173C9", "XAXX010101000", "1.00", "vigente"), status_failure()) << url;
    }
}

const char* kCfdi =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<cfdi:Comprobante xmlns:cfdi=\"http://www.sat.gob.mx/cfd/4\" Version=\"4.0\" "
    "Fecha=\"2023-04-01T10:00:00\" TipoDeComprobante=\"I\" SubTotal=\"100.00\" Total=\"116.00\" "
    "Moneda=\"MXN\" MetodoPago=\"PUE\" LugarExpedicion=\"01000\" Exportacion=\"01\">"
    "<cfdi:Emisor Rfc=\"EKU9003173C9\" Nombre=\"ESCUELA KEMPER URGATE\" RegimenFiscal=\"601\"/>"
    "<cfdi:Receptor Rfc=\"XAXX010101000\" Nombre=\"PUBLICO EN GENERAL\"/>"
    "<cfdi:Conceptos><cfdi:Concepto ClaveProdServ=\"01010101\" Cantidad=\"1\" Descripcion=\"Venta\" "
    "ValorUnitario=\"100.00\" Importe=\"100.00\"/></cfdi:Conceptos>"
    "%COMPLEMENTO%</cfdi:Comprobante>";

std::string cfdi(bool stamped) {
    std::string xml = kCfdi;
    std::string complemento =
        stamped ? "<cfdi:Complemento><tfd:TimbreFiscalDigital xmlns:tfd=\"http://www.sat.gob.mx/TimbreFiscalDigital\" "
                  "Version=\"1.1\" UUID=\"cancelado\"/></cfdi:Complemento>"
                : "";
    xml.replace(xml.find("%COMPLEMENTO%"), 13, complemento);
    return xml;
}

// The reader asks only for CFDI with a general record, and only with the option.
TEST_F(StatusQueryTest, ReaderAppendsStatusColumnsOnlyWithTheOption) {
    ParsedInvoice on = parsing_xml_buffer("a.xml", cfdi(true), true, false, false);
    ASSERT_TRUE(on.contains("global"));
    const Record& g = on.at("global");
    EXPECT_EQ(g.size(), 48u);
    EXPECT_EQ(g.entry(43).first, "Total");
    EXPECT_EQ(g.at("Estado"), Cell("Cancelado"));
    EXPECT_EQ(g.entry(47).first, "EFO");
    EXPECT_EQ(g.at("EFO"), Cell("Se encontro en el listado de EFOS"));
    EXPECT_EQ(service_.expressions(),
              (std::vector<std::string>{"?re=EKU9003173C9&rr=XAXX010101000&tt=116.00&id=cancelado"}));

    ParsedInvoice off = parsing_xml_buffer("a.xml", cfdi(true), false, false, false);
    EXPECT_EQ(off.at("global").size(), 44u);

    // Without TimbreFiscalDigital there is no UUID: with the option the file
    // is an error record, without it a general record with a null UUID.
    ParsedInvoice unstamped_on = parsing_xml_buffer("b.xml", cfdi(false), true, false, false);
    EXPECT_EQ(unstamped_on.size(), 1u);
    EXPECT_TRUE(unstamped_on.contains("error"));
    ParsedInvoice unstamped_off = parsing_xml_buffer("b.xml", cfdi(false), false, false, false);
    ASSERT_TRUE(unstamped_off.contains("global"));
    EXPECT_TRUE(unstamped_off.at("global").at("UUID").is_null());

    // Withholding certificates are not asked for.
    ParsedInvoice retencion = parsing_xml(
        std::string(DOVREL_TEST_DATA_DIR) + "/fixtures/cfdi/retenciones20/retenciones20.xml", true, false, false);
    EXPECT_TRUE(retencion.contains("retencion"));
    EXPECT_FALSE(retencion.contains("global"));

    EXPECT_EQ(service_.requests(), 1);
}

// Reads one request (header lines and a body of Content-Length bytes).
bool read_request(SSL* ssl) {
    std::string data;
    char buffer[4096];
    std::size_t body_start = std::string::npos, length = 0;
    for (;;) {
        if (body_start == std::string::npos) {
            body_start = data.find("\r\n\r\n");
            if (body_start != std::string::npos) {
                body_start += 4;
                auto at = data.find("Content-Length:");
                if (at != std::string::npos) length = std::stoul(data.substr(at + 15));
            }
        }
        if (body_start != std::string::npos && data.size() >= body_start + length) return true;
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) return false;
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

// A TLS listener on a free loopback port, with the test CA's certificate,
// for the stand-ins below that HTTP libraries cannot play.
void listen_tls(int& fd, int& port, SSL_CTX*& ctx) {
    std::signal(SIGPIPE, SIG_IGN);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 64) != 0)
        throw std::runtime_error("cannot listen");
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    ctx = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(ctx, test::test_ca().cert_path.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, test::test_ca().key_path.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("test certificate");
}

// A stand-in below HTTP, for what an HTTP server library cannot do: take a
// request and close the connection without a word. It serves one connection
// at a time; request n (from 1) is answered, keeping the connection open,
// when answer(n) says so, otherwise the connection is closed once the
// request has been read. With answer null, every connection is closed as
// soon as it is accepted (before the TLS handshake).
class DroppingService {
public:
    explicit DroppingService(std::function<bool(int)> answer) : answer_(std::move(answer)) {
        listen_tls(listen_fd_, port_, ctx_);
        thread_ = std::thread([this] { serve(); });
    }
    ~DroppingService() {
        stop_ = true;
        if (int fd = conn_fd_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
        thread_.join();
        ::close(listen_fd_);
        SSL_CTX_free(ctx_);
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + kPath; }
    int requests() const { return requests_.load(); }
    int connections() const { return connections_.load(); }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            ++connections_;
            if (answer_) {
                conn_fd_ = fd;
                timeval t{5, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
                SSL* ssl = SSL_new(ctx_);
                SSL_set_fd(ssl, fd);
                if (SSL_accept(ssl) == 1)
                    while (!stop_ && read_request(ssl)) {
                        if (!answer_(++requests_)) break;
                        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\n"
                                                 "Content-Length: " + std::to_string(kVigente.size()) + "\r\n\r\n";
                        const std::string reply = head + kVigente;
                        if (SSL_write(ssl, reply.data(), static_cast<int>(reply.size())) <= 0) break;
                    }
                SSL_free(ssl);
                conn_fd_ = -1;
            }
            ::close(fd);
        }
    }
    std::function<bool(int)> answer_;
    int listen_fd_ = -1, port_ = 0;
    SSL_CTX* ctx_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> conn_fd_{-1}, requests_{0}, connections_{0};
};

// Files queried one after another within one run. The connection kept from
// the answered file is dropped by the service when the next file asks: the
// network library sends that request again on a new connection, and the
// resend counts as one of the file's three requests. After three files in a
// row without any answer the run stops asking.
TEST_F(StatusQueryTest, RunStopsAskingAfterThreeUnreachableFilesInARow) {
    DroppingService dropping([](int request) { return request == 7; });
    setenv("DOVREL_SAT_STATUS_URL", dropping.url().c_str(), 1);
    StatusQueryRun run;
    const StatusQueryScope scope(&run);
    std::vector<int> per_file;
    std::vector<Cell> estados;
    for (const char* id : {"a", "b", "c", "d", "e", "f", "g"}) {
        const int before = dropping.requests();
        estados.push_back(validate_uuid("EKU9003173C9", "XAXX010101000", "1.00", id).estado);
        per_file.push_back(dropping.requests() - before);
        if (std::string(id) == "e") {
            EXPECT_FALSE(run.gave_up()) << "an answer starts the count again";
        }
    }
    EXPECT_EQ(per_file, (std::vector<int>{3, 3, 1, 3, 3, 3, 0}));
    // "d" took two new connections for its three requests: the library's
    // resend happened, and was counted.
    EXPECT_EQ(dropping.connections(), 3 + 3 + 1 + 2 + 3 + 3);
    EXPECT_EQ(estados[2], Cell("Vigente"));
    EXPECT_EQ(estados[6], Cell(kValidacionFallida));
    EXPECT_TRUE(run.gave_up());
    EXPECT_TRUE(run.service_unreachable());
}

// SAT's service as it misbehaves under load, over TLS: each connection is
// served on its own thread and kept open between requests; what happens to
// request n (from 1) is up to the test: an answer (200 or 503, the
// connection kept), or the request read in full and the connection closed
// without a word.
class ClosingService {
public:
    enum class Reply { vigente, unavailable, close };

    explicit ClosingService(std::function<Reply(int)> reply) : reply_(std::move(reply)) {
        listen_tls(listen_fd_, port_, ctx_);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~ClosingService() {
        stop_ = true;
        acceptor_.join();
        {
            std::lock_guard lock(m_);
            for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : workers_) t.join();
        ::close(listen_fd_);
        SSL_CTX_free(ctx_);
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + kPath; }
    int requests() const { return requests_.load(); }

private:
    void accept_loop() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(m_);
            open_fds_.insert(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }
    void serve(int fd) {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            while (!stop_ && read_request(ssl)) {
                const Reply reply = reply_(++requests_);
                if (reply == Reply::close) break;
                const bool ok = reply == Reply::vigente;
                const std::string body = ok ? kVigente : "Service Unavailable";
                const std::string head = std::string(ok ? "HTTP/1.1 200 OK" : "HTTP/1.1 503 Service Unavailable") +
                                         "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n";
                const std::string out = head + body;
                if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0) break;
            }
        }
        SSL_free(ssl);
        std::lock_guard lock(m_);
        open_fds_.erase(fd);
        ::close(fd);
    }

    std::function<Reply(int)> reply_;
    int listen_fd_ = -1, port_ = 0;
    SSL_CTX* ctx_ = nullptr;
    std::thread acceptor_;
    std::mutex m_;
    std::set<int> open_fds_;
    std::vector<std::thread> workers_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
};

// Earlier files leave connections open (answered with 503, then on new
// connections); then the service reads each request and closes without a
// word. libcurl resends a request on every kept connection it finds dropped;
// those resends count, and never more than three requests reach the service
// for one file.
TEST_F(StatusQueryTest, NoFileCostsMoreThanThreeRequests) {
    std::atomic<bool> closing{false};
    ClosingService service([&](int) {
        return closing ? ClosingService::Reply::close : ClosingService::Reply::unavailable;
    });
    setenv("DOVREL_SAT_STATUS_URL", service.url().c_str(), 1);
    StatusQueryRun run;
    const StatusQueryScope scope(&run);
    std::vector<int> per_file;
    for (const char* id : {"a", "b", "c", "d", "e"}) {
        closing = std::string(id) >= "c";
        const int before = service.requests();
        EXPECT_EQ(validate_uuid("EKU9003173C9", "XAXX010101000", "1.00", id), status_failure()) << id;
        per_file.push_back(service.requests() - before);
    }
    // The files answered with 503 spend their three attempts; the dropping
    // service gets three requests per file, resends included.
    EXPECT_EQ(per_file, (std::vector<int>{3, 3, 3, 3, 3}));
}

class StatusRunTest : public StatusQueryTest {
protected:
    void SetUp() override {
        StatusQueryTest::SetUp();
    }
    void TearDown() override {
        StatusQueryTest::TearDown();
    }
    ExportRequest request(int files) {
        ExportRequest r;
        for (int i = 0; i < files; ++i) {
            std::string xml = cfdi(true);
            const std::string stamped = "UUID=\"cancelado\"";
            xml.replace(xml.find(stamped), stamped.size(), "UUID=\"u" + std::to_string(i) + "\"");
            const std::string path = (dir_ / ("f" + std::to_string(i) + ".xml")).string();
            std::ofstream(path) << xml;
            r.directory_list.push_back(path);
        }
        r.cfdi_status = true;
        r.save_file = (dir_ / "out.xlsx").string();
        return r;
    }
    TempDir made_{"dovrel-status"};
    std::filesystem::path dir_ = made_.path();
};

// A service that refuses every connection, or drops it at once, or an
// address that cannot be used: the run
// ends with its workbook, says the service could not be reached, and has not
// asked for much more than the first files in flight.
TEST_F(StatusRunTest, UnreachableServiceEndsTheRunQuicklyAndIsReported) {
    DroppingService dropping(nullptr);
    const std::string refused =
        "https://127.0.0.1:" + std::to_string(test::unused_port()) + kPath;
    // An address that cannot be used at all reaches nothing either.
    const std::string malformed = "https://127.0.0.1:99999" + std::string(kPath);
    for (const std::string& url : {refused, dropping.url(), malformed}) {
        setenv("DOVREL_SAT_STATUS_URL", url.c_str(), 1);
        ExportResult result;
        EXPECT_EQ(run_export(request(40), {}, result), ExportOutcome::finished) << url;
        EXPECT_TRUE(result.status_unreachable) << url;
        EXPECT_EQ(result.global_len, 40u);
    }
    const int bound = 3 * (StatusQueryRun::kUnreachableFiles + static_cast<int>(reading_pool_size()) - 1);
    EXPECT_LE(dropping.connections(), bound);

    // A service that answers is not reported.
    setenv("DOVREL_SAT_STATUS_URL", service_.url().c_str(), 1);
    ExportResult result;
    EXPECT_EQ(run_export(request(4), {}, result), ExportOutcome::finished);
    EXPECT_FALSE(result.status_unreachable);
}

// Cancelling while every reading thread waits on a silent service ends the
// run long before the service's time limit would.
TEST_F(StatusRunTest, CancelEndsQueriesThatWaitOnTheService) {
    test::SilentServer silent;
    setenv("DOVREL_SAT_STATUS_URL", silent.url(kPath).c_str(), 1);
    setenv("DOVREL_SAT_STATUS_TIMEOUT_S", "120", 1);
    std::atomic<bool> cancel{false};
    ExportCallbacks callbacks;
    callbacks.cancel = &cancel;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel = true;
    });
    const auto started = std::chrono::steady_clock::now();
    ExportResult result;
    EXPECT_EQ(run_export(request(3), callbacks, result), ExportOutcome::cancelled);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "out.xlsx"));
}

}  // namespace
}  // namespace dovrel
