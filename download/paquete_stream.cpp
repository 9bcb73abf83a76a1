// download/paquete_stream.cpp
//
// The package download: SAX reading of the answer as it arrives, the status
// from the SOAP header, the package decoded from Base64 straight into its
// file, so that a package of any size passes without being held.
#include <libxml/parser.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <system_error>

#include "base/durable.h"
#include "base/text.h"
#include "download/descarga_masiva.h"
#include "download/sat_soap.h"

namespace dovrel {

using namespace soap;

namespace {

// State that the SAX callbacks share through the parser's _private. out and b64 belong to
// read_paquete. saw_paquete stays true once a Paquete element has opened, while in_paquete lasts
// only until the next end tag.
struct PaqueteReader {
    std::ofstream* out = nullptr;
    EVP_ENCODE_CTX* b64 = nullptr;
    bool in_paquete = false, bad_b64 = false, saw_paquete = false;
    int in_fault = 0;  // 1 faultstring, 2 faultcode
    std::string cod_estatus, mensaje, faultstring, faultcode;
    std::uint64_t bytes = 0;
    std::string buffer;
};

// Relies on read_paquete setting _private before the first chunk is parsed.
PaqueteReader* reader_of(void* ctx) {
    return static_cast<PaqueteReader*>(static_cast<xmlParserCtxt*>(ctx)->_private);
}

// Matches on local names only, so namespace prefixes do not matter. libxml2 passes five pointers
// per attribute (local name, prefix, URI, value start, value end); the value is not
// NUL-terminated, hence the length taken as end minus start.
void on_open(void* ctx, const xmlChar* local, const xmlChar*, const xmlChar*, int, const xmlChar**,
             int nb_attributes, int, const xmlChar** attrs) {
    PaqueteReader* l = reader_of(ctx);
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
        l->in_paquete = true;
        l->saw_paquete = true;
    } else if (name == "faultstring") {
        l->in_fault = 1;
    } else if (name == "faultcode") {
        l->in_fault = 2;
    }
}

// Any end tag clears both states.
void on_close(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    PaqueteReader* l = reader_of(ctx);
    l->in_paquete = false;
    l->in_fault = 0;
}

// libxml2 may split a text node across many calls, so fault text is appended and Paquete text is
// decoded call by call into the file.
void on_text(void* ctx, const xmlChar* ch, int len) {
    PaqueteReader* l = reader_of(ctx);
    if (l->in_fault == 1) l->faultstring.append(reinterpret_cast<const char*>(ch), len);
    if (l->in_fault == 2) l->faultcode.append(reinterpret_cast<const char*>(ch), len);
    if (!l->in_paquete || l->bad_b64) return;
    // Four Base64 characters give at most three bytes (4000 characters give 3000 bytes); the 80
    // extra bytes leave room for input the decoder held back from earlier calls.
    l->buffer.resize(static_cast<std::size_t>(len) / 4 * 3 + 80);
    int n = 0;
    // Invalid Base64 stops further decoding; the sink then returns false.
    if (EVP_DecodeUpdate(l->b64, reinterpret_cast<unsigned char*>(l->buffer.data()), &n, ch, len) < 0) {
        l->bad_b64 = true;
        return;
    }
    l->out->write(l->buffer.data(), n);
    l->bytes += static_cast<std::uint64_t>(n);
}

}  // namespace

// Sends the signed Descargar envelope with IdPaquete and RfcSolicitante plus the token header,
// using the package timeout and cancel flag; the response body streams into read_paquete.
void download_paquete(const Fiel& fiel, const std::string& token, const ServicioSat& sat,
                       const std::string& rfc, const std::string& id_paquete,
                       const std::filesystem::path& destino) {
    read_paquete(
        [&](const HttpsClient::BodySink& sink) {
            return client_for_thread(sat.paquete_timeout_s, sat.cancel)
                .post_streamed(sat.descarga,
                               detail::sobre_firmado(fiel, "PeticionDescargaMasivaTercerosEntrada",
                                                     "peticionDescarga",
                                                     {{"IdPaquete", id_paquete}, {"RfcSolicitante", rfc}}),
                               soap_headers(std::string(kActionBase) + "IDescargaMasivaTercerosService/Descargar",
                                            &token),
                               sink);
        },
        destino);
}

namespace soap {

// The package is written to "<destino>.parcial" and renamed to destino only after every check and
// a sync. Any failure before the rename deletes the partial file and leaves destino unchanged.
void read_paquete(const ReceivePaquete& receive, const std::filesystem::path& destino) {
    const std::filesystem::path parcial = destino.string() + ".parcial";
    // trunc overwrites a partial file left by an earlier run.
    std::ofstream out(parcial, std::ios::binary | std::ios::trunc);
    if (!out) throw DescargaError("No se pudo escribir " + parcial.string());

    PaqueteReader reader;
    reader.out = &out;
    std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> b64(EVP_ENCODE_CTX_new(),
                                                                        EVP_ENCODE_CTX_free);
    EVP_DecodeInit(b64.get());
    reader.b64 = b64.get();

    xmlSAXHandler sax{};
    // XML_SAX2_MAGIC makes libxml2 call the namespace-aware startElementNs and endElementNs
    // handlers.
    sax.initialized = XML_SAX2_MAGIC;
    sax.startElementNs = on_open;
    sax.endElementNs = on_close;
    sax.characters = on_text;
    std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> parser(
        xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr), xmlFreeParserCtxt);
    if (!parser) throw DescargaError("No se pudo preparar la lectura del paquete.");
    parser->_private = &reader;
    // A package is one text node far above libxml2's default 10 MB cap.
    xmlCtxtUseOptions(parser.get(), XML_PARSE_HUGE | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);

    // Once set, no further chunks reach the parser.
    bool bad_xml = false;
    constexpr std::size_t kMaxErrorPage = 1 << 16;
    std::size_t unread = 0;
    // Errors while removing the partial file are ignored.
    auto discard = [&] {
        out.close();
        std::error_code ec;
        std::filesystem::remove(parcial, ec);
    };
    HttpResponse r;
    try {
        r = receive([&](const char* data, std::size_t size) {
            // An answer that is no XML is most often an error page: its HTTP
            // status, known once it ends, says more than "unreadable", so a
            // short one is let through.
            if (bad_xml) return (unread += size) <= kMaxErrorPage;
            // A nonzero return from xmlParseChunk marks the answer as unreadable XML.
            if (xmlParseChunk(parser.get(), data, static_cast<int>(size), 0) != 0) bad_xml = true;
            return !reader.bad_b64 && out.good();
        });
        // The terminating call completes the parse, so a document cut off mid-element counts as
        // unreadable.
        if (!bad_xml && xmlParseChunk(parser.get(), nullptr, 0, 1) != 0) bad_xml = true;
    } catch (const HttpError& e) {
        discard();
        if (e.kind() == HttpError::Kind::cancelled) throw DescargaCancelada();
        if (reader.bad_b64) throw DescargaError("El paquete del SAT no es Base64 válido.");
        if (!out.good()) throw DescargaError("No se pudo escribir " + parcial.string());
        if (bad_xml) throw DescargaError("La respuesta del SAT al descargar el paquete no se pudo leer.");
        throw ConexionError(std::string("No hay conexión con el servicio del SAT: ") + e.what());
    }
    unsigned char tail[80];
    int n = 0;
    // EVP_DecodeFinal returns 1 on success and flushes the last decoded bytes; any other result
    // marks the package as bad Base64.
    if (!reader.bad_b64 && EVP_DecodeFinal(b64.get(), tail, &n) == 1) {
        out.write(reinterpret_cast<char*>(tail), n);
        reader.bytes += static_cast<std::uint64_t>(n);
    } else {
        reader.bad_b64 = true;
    }
    // What the buffer still holds reaches the disk here: a full disk shows
    // only at this point for a small package.
    out.close();

    // The first match wins, in this order: SOAP fault, HTTP status, unreadable XML, CodEstatus
    // other than "5000", bad Base64, empty package, write failure. An HTTP 500 that carries a
    // fault reports the fault text, and a response with no respuesta element fails on an empty
    // CodEstatus.
    std::string failure;
    if (!reader.faultstring.empty() || !reader.faultcode.empty())
        failure = fault_text(std::string(trim(reader.faultstring)), std::string(trim(reader.faultcode)));
    else if (!r.ok())
        failure = http_error_text(r);
    else if (bad_xml)
        failure = "La respuesta del SAT al descargar el paquete no se pudo leer.";
    else if (reader.cod_estatus != "5000")
        failure = "El SAT no entregó el paquete: " + reader.cod_estatus + " " + reader.mensaje;
    else if (reader.bad_b64)
        failure = "El paquete del SAT no es Base64 válido.";
    else if (!reader.saw_paquete || reader.bytes == 0)
        failure = "El SAT entregó un paquete vacío.";
    else if (out.fail())
        failure = "No se pudo escribir " + parcial.string();
    if (!failure.empty()) {
        discard();
        throw DescargaError(failure);
    }
    // On disk before it takes its name: a delivery is recorded once the
    // package is there, and SAT hands a package out twice at most.
    try {
        // The contents reach the disk before the file takes its final name.
        sync_file(parcial);
    } catch (const std::exception& e) {
        discard();
        throw DescargaError(e.what());
    }
    std::error_code ec;
    std::filesystem::rename(parcial, destino, ec);
    if (ec) {
        discard();
        throw DescargaError("No se pudo escribir " + destino.string() + ": " + ec.message());
    }
    try {
        // Syncing the folder makes the rename itself durable. A failure here does not discard
        // anything, because the package is already at destino.
        sync_folder(destino.has_parent_path() ? destino.parent_path() : std::filesystem::path("."));
    } catch (const std::exception& e) {
        throw DescargaError(e.what());
    }
}

}  // namespace soap

}  // namespace dovrel
