// tests/status_test.cpp
//
// SAT's CFDI status query against a loopback stand-in of the service that
// checks each SOAP request it receives and answers by the UUID asked for.
#include <gtest/gtest.h>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cfdi/parsing_xml.h"
#include "cfdi/read_error.h"
#include "cfdi/sections.h"
#include "cfdi/status_query.h"
#include "support/fake_https.h"
#include "support/test_ca.h"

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
        std::string(DOVREL_SHARED_DIR) + "/fixtures/cfdi/retenciones20/retenciones20.xml", true, false, false);
    EXPECT_TRUE(retencion.contains("retencion"));
    EXPECT_FALSE(retencion.contains("global"));

    EXPECT_EQ(service_.requests(), 1);
}

}  // namespace
}  // namespace dovrel
