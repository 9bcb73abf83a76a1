// tests/support/fake_sat.h
//
// A loopback stand-in for SAT's four mass-download services (version 1.5),
// answering with the shared sample responses. It checks everything it
// receives on its own, without the client's code: the SOAPAction of each
// operation, the token header, the attributes of version 1.5, and every XML
// signature against the test FIEL's certificate (libxml2's exclusive C14N of
// the referenced node set in the received document, OpenSSL RSA-SHA1).
// Whatever does not hold is recorded in problems() and refused.
//
// Period mode: periodo(cfdis) makes the fake answer like SAT from a set of
// CFDI instead of the fixed answers. A request selects the CFDI of its
// period (FechaInicial..FechaFinal, both included, compared with the
// emission date), direction (RfcEmisor for Emitidos, RfcReceptor for
// Recibidos), counterpart RfcEmisor (Recibidos), TipoComprobante and
// EstadoComprobante. Then:
//   - each accepted request gets its own IdSolicitud, and verifies
//     `verificaciones_en_proceso` times in state 1 before it settles;
//   - settled: state 3 with its packages ("<ID>_01", "<ID>_02", ...); state 5
//     with CodigoEstadoSolicitud 5003 when the selection holds more than
//     `cap_cfdi` (CFDI) or `cap_metadata` (Metadata) records; state 5 with
//     5004 when there is nothing to deliver;
//   - a CFDI package holds at most `xml_por_paquete` "<UUID>.xml" files, the
//     vigente CFDI only (a cancelled one or one marked sin_xml never has an
//     XML); a Metadata package is "<package>.txt" in SAT's ~-separated form
//     (CRLF) listing every selected record, cancelled ones with Estatus 0 and
//     FechaCancelacion, beside an empty "<request>_tercero.txt";
//   - CFDI requests: an identical one (same operation and attributes) still
//     open is refused with 5005, the third identical one with 5002; Metadata
//     requests are never limited;
//   - a package delivered twice is refused on the next download with
//     "Maximo de descargas permitidas." and `cod_maximo_descargas`.
// Example:
//   FakeSat sat;
//   sat.periodo(FakeSat::generar(60, "2025-01-01", "2025-01-31", true, 10));
//   sat.cap_cfdi = 40;                     // a month over the cap: 5003
//   sat.verificaciones_en_proceso = 2;     // two answers in state 1 first
//   sat.use();
// recibidas() lists every request the fake received; solicitudes_periodo()
// what the period mode made of them; descargas()/entregas() count downloads.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_https.h"

namespace dovrel::test {

//! Path of a file under tests/data/fixtures.
std::string fixture_path(const std::string& relative);
std::string read_file(const std::string& path);

//! The test FIEL: EKU9003173C9 with its password.
struct TestFiel {
    std::string cer, key, password, cer_path, key_path;
};
const TestFiel& test_fiel();

class FakeSat {
public:
    struct Estado {
        std::string estado = "3", cod_estatus = "5000", codigo = "5000", mensaje = "Solicitud Aceptada";
        long long numero_cfdis = 0;
        std::vector<std::string> paquetes;
    };
    struct Recibida {
        std::string operacion;                       //!< e.g. "SolicitaDescargaEmitidos"
        std::map<std::string, std::string> atributos;  //!< of the inner element
    };

    FakeSat();
    //! Points the sat_*_url settings of this process at the fake.
    void use();

    // Answers (set before the client calls).
    std::string id_solicitud = "d49af78d-1c80-4221-a48d-345ace91626b";
    std::string cod_solicitud = "5000", mensaje_solicitud = "Solicitud Aceptada";  //!< refusal when id empty
    //! Verification answers in order; the last one repeats.
    void verificaciones(std::vector<Estado> estados);
    //! A package and how many times its download fails first (HTTP 500 with a fault).
    void paquete(const std::string& id, std::string zip_bytes, int fallas = 0);
    //! Serves this package body (already Base64) from memory without copies.
    void paquete_compartido(const std::string& id, const std::string* b64);
    //! Answers the download of `id` with exactly this status and body. When
    //! `declarada` is longer than the body, the answer announces that length
    //! and the connection is cut after the body (a transfer cut short).
    void respuesta_cruda(const std::string& id, int status, std::string body, std::size_t declarada = 0);
    //! The download answer with `contenido` as the text of Paquete.
    static std::string sobre_paquete(const std::string& contenido, const std::string& cod_estatus = "5000");
    //! Answers the download of `id` with the start of a package and then
    //! sends nothing more until the client goes away (or the fake stops).
    void paquete_atascado(const std::string& id);
    int latencia_ms = 0;
    bool rechazar_autenticacion = false;

    // What came in.
    std::vector<std::string> problems() const;
    std::vector<Recibida> recibidas() const;
    int descargas(const std::string& id) const;
    int autenticaciones() const { return auth_count_; }
    int verificaciones_hechas() const { return verify_count_; }

    FakeHttpsServer& server() { return server_; }

    // ---- Period mode (see the top of this file) ----
    struct CfdiFalso {
        std::string uuid;   //!< upper case
        std::string fecha;  //!< emission, "YYYY-MM-DDTHH:MM:SS"
        std::string rfc_emisor = "EKU9003173C9", rfc_receptor = "XAXX010101000";
        std::string tipo = "I";
        std::string total = "116.00";
        //! Empty: "EMISOR <RFC>". A line feed in it reaches the metadata
        //! text as it is, as SAT writes one.
        std::string nombre_emisor;
        bool cancelado = false;
        std::string fecha_cancelacion;  //!< "YYYY-MM-DD HH:MM:SS"; when cancelled
        bool sin_xml = false;           //!< in metadata, never in a CFDI package
    };
    //! What the period mode made of one accepted request.
    struct SolicitudPeriodo {
        std::string id, operacion;
        std::map<std::string, std::string> atributos;
        bool metadata = false;
        int verificaciones = 0;
        bool cerrada = false;               //!< settled by a verification
        std::string codigo;                 //!< settled: "5000", "5003" or "5004"
        std::vector<std::string> paquetes;  //!< once settled with 5000
        long long numero = 0;               //!< records selected (the count the cap is checked on)
    };
    //! Turns the period mode on with these CFDI (replacing any earlier set).
    void periodo(std::vector<CfdiFalso> cfdis);
    //! `n` CFDI spread evenly over the days desde..hasta ("YYYY-MM-DD"),
    //! received by (recibidos) or issued by the test FIEL's RFC, every
    //! `cada_cancelado`-th one cancelled (0: none). Deterministic UUIDs.
    static std::vector<CfdiFalso> generar(int n, const std::string& desde, const std::string& hasta,
                                          bool recibidos, int cada_cancelado = 0);
    //! A small stamped CFDI 4.0 for the record.
    static std::string xml_cfdi(const CfdiFalso& c);
    //! The UUID generar() gives its i-th record.
    static std::string uuid_falso(int i);
    long long cap_cfdi = 200000, cap_metadata = 1000000;
    int verificaciones_en_proceso = 0;
    //! When set, the number of state-1 answers for a request with these
    //! attributes (overrides verificaciones_en_proceso; INT_MAX: never settles).
    std::function<int(const std::map<std::string, std::string>& atributos)> en_proceso;
    int xml_por_paquete = 5000;
    int registros_por_metadata = 1000000;
    //! Answers a request over the cap at once (CodEstatus 5003, no id)
    //! instead of settling it in state 5 at verification.
    bool tope_al_solicitar = false;
    std::string cod_maximo_descargas = "5008";
    std::vector<SolicitudPeriodo> solicitudes_periodo() const;  //!< accepted ones, in order
    int entregas(const std::string& id_paquete) const;          //!< downloads answered with the package

private:
    bool revisar(const httplib::Request& req, const std::string& action, bool con_token,
                 Recibida* out);
    void problema(const std::string& p);

    FakeHttpsServer server_;
    mutable std::mutex mutex_;
    std::vector<std::string> problems_;
    std::vector<Recibida> recibidas_;
    std::vector<Estado> estados_;
    std::size_t estado_idx_ = 0;
    std::map<std::string, std::string> paquetes_;
    std::map<std::string, const std::string*> compartidos_;
    struct Cruda {
        int status = 200;
        std::string body;
        std::size_t declarada = 0;
    };
    std::map<std::string, Cruda> crudas_;
    std::map<std::string, bool> atascados_;
    // Shared with the stalled answers, which may outlive the members.
    std::shared_ptr<std::atomic<bool>> cerrando_ = std::make_shared<std::atomic<bool>>(false);

public:
    ~FakeSat();

private:
    std::map<std::string, int> fallas_, descargas_, entregas_;
    // Period mode, under mutex_.
    bool periodo_ = false;
    bool periodo_activo() const;
    std::vector<CfdiFalso> cfdis_;
    std::vector<SolicitudPeriodo> sol_periodo_;
    std::map<std::string, std::pair<std::size_t, int>> paquetes_periodo_;  // id -> (request index, part)
    std::vector<std::size_t> seleccion(const std::string& operacion,
                                       const std::map<std::string, std::string>& at, bool con_xml) const;
    void answer_solicitud_periodo(const Recibida& r, httplib::Response& res);
    bool answer_verificacion_periodo(const Recibida& r, httplib::Response& res);
    bool answer_descarga_periodo(const std::string& id, httplib::Response& res);
    std::vector<std::string> tokens_;
    std::atomic<int> auth_count_{0}, verify_count_{0};
};

}  // namespace dovrel::test
