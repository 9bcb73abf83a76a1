// tests/support/signing_key.h
//
// A throw-away Ed25519 key pair standing in for the maker's release key.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace dovrel::test {

class SigningKey {
public:
    SigningKey();  //!< a fresh random key pair
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;

    //! The public key as PEM ("-----BEGIN PUBLIC KEY-----" ... with line ends).
    std::string public_pem() const;
    //! The 64-byte detached signature of data.
    std::string sign(std::string_view data) const;

private:
    void* key_;  // EVP_PKEY
};

}  // namespace dovrel::test
