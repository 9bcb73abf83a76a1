// tests/support/test_ca.cpp
//
// Keys are P-256 so that a test process pays milliseconds, not seconds, for
// its CA. The files live in a mkdtemp folder removed when the process exits.
#include "support/test_ca.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace dovrel::test {

namespace {

// Binds an OpenSSL free function into a unique_ptr deleter, so keys and certificates are released
// on every exception that check() throws.
template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

// Turns any failed OpenSSL step into a runtime_error prefixed "test CA: ".
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

KeyPtr make_key() {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation failed");
    return key;
}

// Setting both issuer and subject in the context lets "hash" and "keyid:always" compute key
// identifiers from the certificates. Without a config database, `value` must be a literal
// extension string. X509_add_ext stores its own copy, so the local one is freed.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "bad extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null `issuer` makes a self-signed CA certificate whose issuer is itself; `issuer_key` must
// then be `key`. Otherwise it must be the private key belonging to `issuer`.
CertPtr make_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer,
                  EVP_PKEY* issuer_key) {
    CertPtr cert(X509_new());
    check(cert != nullptr, "X509_new failed");
    // The version field is zero-based, so 2 means X.509 v3, which extensions need.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Backdated a day so clock differences never make the certificate "not yet valid".
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
    // Valid for 30 days from now, enough for any single test process.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Dovrel test"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    // For the CA the signer is the certificate itself. Its subject name must already be filled in
    // before this copy to the issuer name.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    // The subject key identifier comes first: for the self-signed CA, "keyid:always" below reads
    // it back from the signer, which is this same certificate.
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer) {
        add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    } else {
        add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing failed");
    return cert;
}

// The file is closed before the write result is checked, so a failed write does not leave the FILE
// open.
void write_cert(const std::string& path, X509* cert) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "cannot write certificate");
    bool ok = PEM_write_X509(f, cert) == 1;
    std::fclose(f);
    check(ok, "cannot write certificate");
}

// The private key is written unencrypted (no cipher or password), so the fake server can load it
// directly.
void write_key(const std::string& path, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "cannot write key");
    bool ok = PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::fclose(f);
    check(ok, "cannot write key");
}

// Folder of this process's CA files, read by the atexit handler.
std::string g_dir;

void remove_dir() {
    std::error_code ec;
    if (!g_dir.empty()) std::filesystem::remove_all(g_dir, ec);
}

// Runs once per process through the static in test_ca(). The CA gets serial 1 and the server
// certificate serial 2.
TestCa create() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dovrel-ca-XXXXXX").string();
    check(mkdtemp(pattern.data()) != nullptr, "cannot make a temporary folder");
    g_dir = pattern;
    // Registered right after the folder exists, so the folder is removed at exit even if key or
    // certificate creation later throws.
    std::atexit(remove_dir);

    KeyPtr ca_key = make_key();
    CertPtr ca = make_cert(ca_key.get(), "Dovrel test CA", 1, nullptr, ca_key.get());
    KeyPtr server_key = make_key();
    CertPtr server = make_cert(server_key.get(), "localhost", 2, ca.get(), ca_key.get());

    TestCa out{g_dir + "/ca.pem", g_dir + "/server.pem", g_dir + "/server.key"};
    write_cert(out.ca_pem_path, ca.get());
    write_cert(out.cert_path, server.get());
    write_key(out.key_path, server_key.get());
    return out;
}

}  // namespace

// A function-local static: the first caller creates the CA, concurrent first calls wait for it,
// and later calls reuse it.
const TestCa& test_ca() {
    static const TestCa ca = create();
    return ca;
}

// Overwrites any existing values (last argument 1), so settings inherited from the environment
// never point the client at another bundle or proxy.
void use_test_ca() {
    setenv("DOVREL_CA_BUNDLE", test_ca().ca_pem_path.c_str(), 1);
    // A proxy configured on the test machine must not intercept the fakes.
    for (const char* name : {"no_proxy", "NO_PROXY"}) setenv(name, "127.0.0.1,localhost", 1);
}

}  // namespace dovrel::test
