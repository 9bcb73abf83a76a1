/*
 * Opens a FIEL and signs with it. Crear parses the DER certificate, takes the RFC from its
 * subject, refuses a certificate that names an organisational unit, decrypts the PKCS#8 key with
 * the password and checks that the key belongs to the certificate. Only then does it fill a Fiel.
 * The certificate and key go into shared_ptr<void> owners with OpenSSL deleters, so copies of a
 * Fiel share them. sign_sha1 later signs with that key. Failure paths clear OpenSSL's error queue
 * so stale errors do not reach later calls.
 */
#include "download/fiel.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>

namespace dovrel {

namespace {

// d2i_X509 returns null on bytes that are no DER certificate, and the queue is cleared in both
// cases. On success the caller owns the certificate and must free it with X509_free.
X509* read_certificate(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ERR_clear_error();
    return cert;
}

// A failed conversion returns a negative length, which gives an empty string. On success the UTF-8
// buffer is OpenSSL's and is freed here after copying.
std::string entry_text(X509_NAME_ENTRY* entry) {
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (n < 0) return {};
    std::string out(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    return out;
}

// Only the first x500UniqueIdentifier counts. The text is cut, upper-cased, then checked, in that
// order. For example "aaa010101aaa / bbb" becomes "AAA010101AAA". Bytes from 0x80 up pass the
// check, so UTF-8 letters such as Ñ are kept.
std::optional<std::string> subject_rfc(X509* cert) {
    X509_NAME* subject = X509_get_subject_name(cert);
    int idx = X509_NAME_get_index_by_NID(subject, NID_x500UniqueIdentifier, -1);
    if (idx < 0) return std::nullopt;
    std::string text = entry_text(X509_NAME_get_entry(subject, idx));
    if (auto cut = text.find(" / "); cut != std::string::npos) text.resize(cut);
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (text.empty()) return std::nullopt;
    // The RFC names request files and folders: a certificate whose identifier
    // holds separators, dots or control characters is not taken as an RFC.
    for (unsigned char c : text)
        if (!(std::isalnum(c) || c == '&' || c >= 0x80)) return std::nullopt;
    return text;
}

// SAT issues a FIEL to the person and a CSD to each branch: only the latter
// names an organisational unit.
bool is_fiel(X509* cert) {
    // Any organisational unit entry in the subject, whatever its value, makes the certificate
    // count as no FIEL.
    return X509_NAME_get_index_by_NID(X509_get_subject_name(cert), NID_organizationalUnitName,
                                      -1) < 0;
}

// Each issuer entry is written as short name, "=" and its text, in certificate order. Entries are
// joined by "," with no space. An attribute OpenSSL has no name for is written as its dotted OID
// instead.
std::string nombre_emisor(X509* cert) {
    X509_NAME* name = X509_get_issuer_name(cert);
    std::string out;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
        int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
        const char* sn = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
        char oid[80];
        if (!sn) {
            OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(e), 1);
            sn = oid;
        }
        if (!out.empty()) out += ',';
        out += sn;
        out += '=';
        out += entry_text(e);
    }
    return out;
}

// The serial is converted through a BIGNUM to decimal, so an issuer serial of 0x1F gives "31". Any
// failed step leaves an empty string, and the frees accept null.
std::string serie_decimal(X509* cert) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr);
    char* dec = bn ? BN_bn2dec(bn) : nullptr;
    std::string out = dec ? dec : "";
    OPENSSL_free(dec);
    BN_free(bn);
    return out;
}

// The DER read is tried first. The PEM read gets a fresh BIO over the same bytes because the
// failed DER attempt may have consumed part of the first one. The caller owns the returned key.
EVP_PKEY* open_key(std::string_view key_file, std::string_view password) {
    BIO* bio = BIO_new_mem_buf(key_file.data(), static_cast<int>(key_file.size()));
    // SAT delivers the key as DER; a PEM copy is accepted too.
    X509_SIG* p8 = d2i_PKCS8_bio(bio, nullptr);
    if (!p8) {
        BIO_free(bio);
        bio = BIO_new_mem_buf(key_file.data(), static_cast<int>(key_file.size()));
        p8 = PEM_read_bio_PKCS8(bio, nullptr, nullptr, nullptr);
    }
    BIO_free(bio);
    if (!p8) {
        ERR_clear_error();
        throw FielError("El archivo .key no contiene una llave privada cifrada de la FIEL.");
    }
    // Any failure to decrypt is reported as a wrong password. The password is passed with its
    // length, so it needs no terminating NUL.
    PKCS8_PRIV_KEY_INFO* info = PKCS8_decrypt(p8, password.data(), static_cast<int>(password.size()));
    X509_SIG_free(p8);
    if (!info) {
        ERR_clear_error();
        throw FielError("La contraseña de la llave privada es incorrecta.");
    }
    EVP_PKEY* key = EVP_PKCS82PKEY(info);
    PKCS8_PRIV_KEY_INFO_free(info);
    ERR_clear_error();
    // A key that decrypts but cannot become an EVP_PKEY is a separate error from a wrong password.
    if (!key) throw FielError("El archivo .key no contiene una llave privada válida.");
    return key;
}

}  // namespace

// The certificate is freed on the success path as well; only the RFC text leaves this function.
std::optional<std::string> rfc_de_certificado(std::string_view cer_der) {
    X509* cert = read_certificate(cer_der);
    if (!cert) return std::nullopt;
    auto rfc = subject_rfc(cert);
    X509_free(cert);
    return rfc;
}

// Each OpenSSL object is wrapped in its owner right after it is made, so every FielError thrown
// below frees what was already opened.
Fiel Fiel::crear(std::string_view cer_der, std::string_view key_file, std::string_view password) {
    X509* cert = read_certificate(cer_der);
    if (!cert) throw FielError("El archivo .cer no es un certificado válido.");
    std::shared_ptr<void> cert_owner(cert, [](void* p) { X509_free(static_cast<X509*>(p)); });
    auto rfc = subject_rfc(cert);
    if (!rfc || !is_fiel(cert))
        throw FielError(
            "El certificado no es una FIEL (e.firma); un certificado de sello digital no sirve "
            "para la descarga masiva.");
    EVP_PKEY* key = open_key(key_file, password);
    std::shared_ptr<void> key_owner(key, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
    // The check compares the certificate's public key with the private key, so a key from another
    // FIEL with a valid password still fails here.
    if (X509_check_private_key(cert, key) != 1) {
        ERR_clear_error();
        throw FielError("La llave privada no corresponde al certificado.");
    }
    Fiel f;
    f.cert_ = cert_owner;
    f.key_ = key_owner;
    f.rfc_ = *rfc;
    f.cert_b64_ = base64_codificar(cer_der);
    f.issuer_ = nombre_emisor(cert);
    f.serial_ = serie_decimal(cert);
    return f;
}

// Signing makes two passes. The first EVP_DigestSign call, with no buffer, gives the maximum
// signature length. The second writes the signature and sets the real length, which the final
// resize keeps. Each call uses its own context, freed on every path.
std::string Fiel::sign_sha1(std::string_view data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string sig;
    std::size_t len = 0;
    bool ok = ctx &&
              EVP_DigestSignInit(ctx, nullptr, EVP_sha1(), nullptr, static_cast<EVP_PKEY*>(key_.get())) == 1 &&
              EVP_DigestSign(ctx, nullptr, &len,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    if (ok) {
        sig.resize(len);
        ok = EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                            reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
        sig.resize(len);
    }
    EVP_MD_CTX_free(ctx);
    ERR_clear_error();
    if (!ok) throw FielError("No se pudo firmar el mensaje con la FIEL.");
    return sig;
}

std::string base64_codificar(std::string_view data) {
    // Base64 text takes four characters for every three input bytes, rounded up. For example 5
    // bytes give 4*((5+2)/3) = 8 characters. The string is then cut to the length EVP_EncodeBlock
    // reports, and a negative result gives an empty string.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<int>(data.size()));
    out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
}

// The digest is the raw 20 bytes of SHA-1, not hex text.
std::string sha1(std::string_view data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<char*>(md), len);
}

}  // namespace dovrel
