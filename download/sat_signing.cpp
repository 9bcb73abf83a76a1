// download/sat_signing.cpp
//
// Messages are built as text and canonicalised through libxml2, so the
// digest and the signature are computed over exactly the bytes SAT
// recomputes: each signed element is canonicalised as a document of its own,
// which for exclusive C14N equals its canonical form inside the envelope.
#include <libxml/c14n.h>

#include <ctime>
#include <random>

#include "download/descarga_masiva.h"
#include "download/sat_soap.h"

namespace dovrel {

namespace {

using namespace soap;

constexpr const char* kNsUtil =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
constexpr const char* kNsSecext =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
constexpr const char* kExcC14n = "http://www.w3.org/2001/10/xml-exc-c14n#";
constexpr const char* kX509v3 =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-x509-token-profile-1.0#X509v3";

// Builds SignedInfo with its own default namespace, so it parses and canonicalises as a document
// of its own; the algorithm URIs are suffixes joined to kNsDsig, and uri goes into the Reference
// unescaped.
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
std::string signature(const Fiel& fiel, const std::string& uri, const std::string& signed_xml,
                      const std::string& key_info) {
    // The digest covers the canonical bytes of the signed element alone, and the RSA-SHA1 value
    // covers the canonical SignedInfo, not its raw text.
    const std::string digest = base64_codificar(sha1(detail::c14n_exclusiva(signed_xml)));
    const std::string info = signed_info(uri, digest);
    const std::string value = base64_codificar(fiel.sign_sha1(detail::c14n_exclusiva(info)));
    std::string inner_info = info;
    // Cuts the opening text, the namespace and its closing quote, so `<SignedInfo xmlns="...">`
    // becomes `<SignedInfo>`; the count holds only while signed_info starts with exactly that
    // text.
    inner_info.replace(0, std::string("<SignedInfo xmlns=\"").size() + std::string(kNsDsig).size() + 1,
                       "<SignedInfo");
    return std::string("<Signature xmlns=\"") + kNsDsig + "\">" + inner_info + "<SignatureValue>" + value +
           "</SignatureValue><KeyInfo>" + key_info + "</KeyInfo></Signature>";
}

// Seconds since the epoch as UTC with zero milliseconds, e.g. 0 gives 1970-01-01T00:00:00.000Z.
std::string iso_utc(std::int64_t t) {
    std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
    return buf;
}

// Fills the template from a fresh random_device: each x becomes a hex digit, y one of 8, 9, a or
// b, and the fixed 4 stays, between the uuid- prefix and the -1 suffix.
std::string random_token_id() {
    std::random_device rd;
    std::uniform_int_distribution<int> d(0, 15);
    std::string s = "uuid-xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx-1";
    for (char& c : s) {
        if (c == 'x') c = "0123456789abcdef"[d(rd)];
        else if (c == 'y') c = "89ab"[d(rd) & 3];
    }
    return s;
}

}  // namespace

namespace detail {

// Parses the text and dumps the whole document in exclusive C14N 1.0 without comments or inclusive
// prefixes; text that does not parse, or a dump that fails, throws DescargaError.
std::string c14n_exclusiva(const std::string& xml) {
    Doc doc = parse_xml(xml);
    if (!doc) throw DescargaError("No se pudo formar el mensaje para el SAT.");
    xmlChar* out = nullptr;
    int n = xmlC14NDocDumpMemory(doc.get(), nullptr, XML_C14N_EXCLUSIVE_1_0, nullptr, 0, &out);
    if (n < 0) throw DescargaError("No se pudo formar el mensaje para el SAT.");
    // n is the byte count of the libxml buffer, which is copied and then released.
    std::string s(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    xmlFree(out);
    return s;
}

std::string sobre_firmado(const Fiel& fiel, const std::string& operacion, const std::string& interno,
                          const std::vector<std::pair<std::string, std::string>>& atributos) {
    std::string attrs;
    // Only the values are escaped; the names are written as given.
    for (const auto& [name, value] : atributos) attrs += " " + name + "=\"" + escape_xml(value) + "\"";
    const std::string open = "<des:" + operacion + " xmlns:des=\"" + kNsDes + "\"><des:" + interno + attrs + ">";
    const std::string close = "</des:" + interno + "></des:" + operacion + ">";
    const std::string key_info = "<X509Data><X509IssuerSerial><X509IssuerName>" + escape_xml(fiel.emisor()) +
                                 "</X509IssuerName><X509SerialNumber>" + fiel.serie() +
                                 "</X509SerialNumber></X509IssuerSerial><X509Certificate>" +
                                 fiel.certificado_b64() + "</X509Certificate></X509Data>";
    // The digest is taken over the operation element before the Signature is placed in it, with
    // the empty URI as reference; the Signature then goes just inside des:interno, before its
    // closing tag.
    const std::string sig = signature(fiel, "", open + close, key_info);
    return std::string("<s:Envelope xmlns:s=\"") + kNsSoap + "\" xmlns:des=\"" + kNsDes +
           "\" xmlns:xd=\"" + kNsDsig + "\"><s:Header/><s:Body>" + open + sig + close +
           "</s:Body></s:Envelope>";
}

std::string sobre_autenticacion(const Fiel& fiel, std::int64_t ahora_utc) {
    // Created is ahora_utc and Expires 300 seconds later, so 0 gives 00:00:00.000Z to
    // 00:05:00.000Z; the u:Id _0 is what the #_0 reference points at.
    const std::string timestamp = std::string("<u:Timestamp xmlns:u=\"") + kNsUtil + "\" u:Id=\"_0\"><u:Created>" +
                                  iso_utc(ahora_utc) + "</u:Created><u:Expires>" + iso_utc(ahora_utc + 300) +
                                  "</u:Expires></u:Timestamp>";
    const std::string token_id = random_token_id();
    // The KeyInfo points at the BinarySecurityToken below through the random id, not at the
    // certificate itself.
    const std::string key_info = "<o:SecurityTokenReference><o:Reference URI=\"#" + token_id +
                                 "\" ValueType=\"" + kX509v3 + "\"/></o:SecurityTokenReference>";
    const std::string sig = signature(fiel, "#_0", timestamp, key_info);
    std::string ts_in_doc = timestamp;
    // Drops the xmlns:u declaration by replacing everything before " u:Id" with the bare tag,
    // since the envelope declares u; the signature was already computed over the text that keeps
    // the declaration.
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

}  // namespace dovrel
