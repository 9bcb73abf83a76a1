// tests/support/fake_sat.h
//
// A loopback stand-in for SAT's four mass-download services (version 1.5),
// answering with the shared sample responses. It checks everything it
// receives on its own, without the client's code: the SOAPAction of each
// operation, the token header, the attributes of version 1.5, and every XML
// signature against the test FIEL's certificate (libxml2's exclusive C14N of
// the referenced node set in the received document, OpenSSL RSA-SHA1).
// Whatever does not hold is recorded in problems() and refused.
#pragma once

#include <atomic>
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
    std::map<std::string, int> fallas_, descargas_;
    std::vector<std::string> tokens_;
    std::atomic<int> auth_count_{0}, verify_count_{0};
};

}  // namespace dovrel::test
