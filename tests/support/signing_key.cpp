/*
 * Holds one OpenSSL Ed25519 key, made when the object is built and freed when it is destroyed.
 * public_pem writes the public half through a memory BIO. sign makes a detached signature with a
 * one-shot EVP_DigestSign and a null digest, because Ed25519 hashes the message itself and cannot
 * sign in streamed updates.
 */
#include "support/signing_key.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <stdexcept>

namespace dovrel::test {

SigningKey::SigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    if (!key_) throw std::runtime_error("Ed25519 key generation failed");
}

SigningKey::~SigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string SigningKey::public_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, static_cast<EVP_PKEY*>(key_));
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

std::string SigningKey::sign(std::string_view data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // An Ed25519 signature is 64 bytes, so the buffer is sized for it up front. `len` passes the
    // buffer size in and gets the written size back, and the resize below uses it.
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    const bool ok =
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok) throw std::runtime_error("Ed25519 signing failed");
    sig.resize(len);
    return sig;
}

}  // namespace dovrel::test
