// bench/status_bench.cpp
//
// Reads CFDI with SAT's status query on against a loopback stand-in of the
// service that answers after a fixed delay, on a pool of the export
// worker's size, and compares the wall time with the ideal of that pool:
// count × delay / pool size. The queries of one file wait on the network,
// so the pool, not the processor, sets the pace.
//
//   status_bench [COUNT] [DELAY_MS] [FACTOR]     (defaults 1000, 50, 1.3)
//
// Prints the figures and exits non-zero when the time exceeds FACTOR × ideal
// or when any CFDI did not come back "Vigente".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cfdi/parsing_xml.h"
#include "support/fake_https.h"
#include "support/test_ca.h"

using namespace dovrel;

namespace {

const char* kPath = "/ConsultaCFDIService.svc";

const char* kAnswer =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
    "<ConsultaResponse xmlns=\"http://tempuri.org/\">"
    "<ConsultaResult xmlns:a=\"http://schemas.datacontract.org/2004/07/Sat.Cfdi.Negocio.ConsultaCfdi.Servicio\">"
    "<a:CodigoEstatus>S - Comprobante obtenido satisfactoriamente.</a:CodigoEstatus>"
    "<a:EsCancelable>Cancelable sin aceptación</a:EsCancelable><a:Estado>Vigente</a:Estado>"
    "<a:EstatusCancelacion/><a:ValidacionEFOS>200</a:ValidacionEFOS>"
    "</ConsultaResult></ConsultaResponse></s:Body></s:Envelope>";

std::string cfdi(int i) {
    char uuid[40];
    std::snprintf(uuid, sizeof uuid, "%08X-AAAA-4BBB-8CCC-%012d", i * 7919, i);
    return std::string(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
               "<cfdi:Comprobante xmlns:cfdi=\"http://www.sat.gob.mx/cfd/4\" Version=\"4.0\" "
               "Fecha=\"2023-04-01T10:00:00\" TipoDeComprobante=\"I\" SubTotal=\"100.00\" "
               "Total=\"116.00\" Moneda=\"MXN\" MetodoPago=\"PUE\" LugarExpedicion=\"01000\">"
               "<cfdi:Emisor Rfc=\"EKU9003173C9\" Nombre=\"ESCUELA KEMPER URGATE\" RegimenFiscal=\"601\"/>"
               "<cfdi:Receptor Rfc=\"XAXX010101000\" Nombre=\"PUBLICO EN GENERAL\"/>"
               "<cfdi:Conceptos><cfdi:Concepto ClaveProdServ=\"01010101\" Cantidad=\"1\" "
               "Descripcion=\"Venta\" ValorUnitario=\"100.00\" Importe=\"100.00\"/></cfdi:Conceptos>"
               "<cfdi:Complemento><tfd:TimbreFiscalDigital "
               "xmlns:tfd=\"http://www.sat.gob.mx/TimbreFiscalDigital\" Version=\"1.1\" UUID=\"") +
           uuid + "\"/></cfdi:Complemento></cfdi:Comprobante>";
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int delay_ms = argc > 2 ? std::atoi(argv[2]) : 50;
    const double factor = argc > 3 ? std::atof(argv[3]) : 1.3;
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    const int pool = static_cast<int>(std::min(32u, processors + 4));

    test::use_test_ca();
    test::FakeHttpsServer server;
    // One server thread per kept-alive connection, and connections that stay
    // for the whole run, as SAT's service keeps them.
    server.http().new_task_queue = [] { return new httplib::ThreadPool(64); };
    server.http().set_keep_alive_max_count(100000);
    // The stand-in writes an answer's head and body separately; with Nagle's
    // algorithm the body would wait for the client's delayed acknowledgement
    // (about 40 ms), which would time the stand-in rather than the client.
    server.http().set_tcp_nodelay(true);
    std::atomic<int> requests{0};
    server.http().Post(kPath, [&](const httplib::Request&, httplib::Response& res) {
        ++requests;
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        res.set_content(kAnswer, "text/xml; charset=utf-8");
    });
    server.start();
    setenv("DOVREL_SAT_STATUS_URL", server.url(kPath).c_str(), 1);

    std::vector<std::string> files(count);
    for (int i = 0; i < count; ++i) files[i] = cfdi(i);

    std::atomic<int> next{0}, vigentes{0};
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < pool; ++t)
        threads.emplace_back([&] {
            for (int i = next++; i < count; i = next++) {
                ParsedInvoice p = parsing_xml_buffer("cfdi" + std::to_string(i) + ".xml", files[i],
                                                     true, false, false);
                const Record* g = p.find("global");
                const Cell* estado = g ? g->find("Estado") : nullptr;
                if (estado && estado->is_text() && estado->text() == "Vigente") ++vigentes;
            }
        });
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    const double ideal = count * (delay_ms / 1000.0) / pool;
    const double limit = factor * ideal;
    std::printf("status query: %d CFDI, answer delay %d ms, pool %d (processors %u)\n", count, delay_ms,
                pool, processors);
    std::printf("  wall time %.3f s, ideal %.3f s, limit %.3f s (%.2f x ideal)\n", seconds, ideal,
                limit, seconds / ideal);
    std::printf("  %.1f CFDI/s; %d requests; %d answered \"Vigente\"\n", count / seconds,
                requests.load(), vigentes.load());
    const bool ok = seconds <= limit && vigentes == count;
    std::printf("  %s\n", ok ? "OK" : "FAILED");
    return ok ? 0 : 1;
}
