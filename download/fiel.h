// download/fiel.h
//
// The taxpayer's FIEL (e.firma): the SAT certificate and its private key,
// opened once and then used to sign the mass-download messages. The key
// stays inside OpenSSL; the password is used only to open it and never kept.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dovrel {

//! A credential that cannot be created. what() is a Spanish sentence fit to
//! show the user; it never contains the password or key material.
class FielError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Fiel {
public:
    //! Opens the credential from the .cer file (DER X.509) and the .key file
    //! (encrypted PKCS#8, DER or PEM) with its password. Throws FielError when
    //! the certificate cannot be read, the password does not open the key, the
    //! key does not belong to the certificate, or the certificate is not a
    //! FIEL (a CSD carries a branch in its subject and SAT refuses it here).
    static Fiel crear(std::string_view cer_der, std::string_view key_file,
                      std::string_view password);

    //! The RFC of the subject (upper case).
    const std::string& rfc() const { return rfc_; }
    //! The certificate, DER in Base64 without line breaks.
    const std::string& certificado_b64() const { return cert_b64_; }
    //! The issuer as "KEY=value" pairs in certificate order joined by ",".
    const std::string& emisor() const { return issuer_; }
    //! The serial number in decimal.
    const std::string& serie() const { return serial_; }

    //! RSA-SHA1 (PKCS#1 v1.5) signature of data, raw bytes. Thread-safe.
    std::string sign_sha1(std::string_view data) const;

private:
    std::shared_ptr<void> cert_;  // X509
    std::shared_ptr<void> key_;   // EVP_PKEY
    std::string rfc_, cert_b64_, issuer_, serial_;
};

//! The RFC of a certificate: the subject's x500UniqueIdentifier (2.5.4.45)
//! as text, cut at the first " / " (what follows is the legal
//! representative's RFC or CURP) and upper-cased. Nothing when the bytes are
//! no DER certificate, the attribute is missing or empty, or it holds more
//! than letters, digits and "&" (it names files: no separators or dots).
std::optional<std::string> rfc_de_certificado(std::string_view cer_der);

//! Base64 without line breaks (base/base64.h decodes it).
std::string base64_codificar(std::string_view data);
//! SHA-1 of data, raw bytes.
std::string sha1(std::string_view data);

}  // namespace dovrel
