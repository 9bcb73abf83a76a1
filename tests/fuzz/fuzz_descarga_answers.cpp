// tests/fuzz/fuzz_descarga_answers.cpp
//
// The answers of SAT's mass-download service to authentication, request
// (issued and received) and verification, read as the client reads them.
// The first byte picks the answer and its HTTP status (200, 500 or 404);
// the rest is the body. Properties: the only refusal is DescargaError; a
// token is never empty; a verification lists no package id twice, none
// empty and no more than the limit.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include "download/sat_soap.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dovrel;
    if (size == 0) return 0;
    HttpResponse r;
    const long statuses[] = {200, 200, 500, 404};
    r.status = statuses[(data[0] >> 2) & 3];
    r.reason = r.status == 200 ? "OK" : "Error";
    r.body.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    constexpr std::size_t kMaxPaquetes = 8;
    try {
        switch (data[0] & 3) {
            case 0:
                fuzz::check(!soap::read_token(r).empty(), "an empty token accepted");
                break;
            case 1:
            case 2: {
                const RespuestaSolicitud s = soap::read_respuesta_solicitud(r, (data[0] & 3) == 2);
                fuzz::check(!s.id_solicitud || !s.id_solicitud->empty(), "an empty request id accepted");
                (void)texto_registro(s);
                break;
            }
            default: {
                const Verificacion v = soap::read_verificacion(r, kMaxPaquetes);
                fuzz::check(v.paquetes.size() <= kMaxPaquetes, "more packages than the limit");
                const std::set<std::string> unique(v.paquetes.begin(), v.paquetes.end());
                fuzz::check(unique.size() == v.paquetes.size(), "a package listed twice");
                fuzz::check(!unique.count(""), "an empty package id");
                (void)texto_registro(v);
                break;
            }
        }
    } catch (const DescargaError&) {
    }
    return 0;
}
