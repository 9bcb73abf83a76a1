// tests/support/test_ca.h
//
// A throw-away certificate authority for the loopback HTTPS fakes: one CA and
// one server certificate for 127.0.0.1 and localhost, made once per process.
#pragma once

#include <string>

namespace dovrel::test {

//! PEM files of the test CA and of the server certificate and key it signed.
struct TestCa {
    std::string ca_pem_path, cert_path, key_path;
};

//! The process's test CA, created on first use in a private temporary folder.
const TestCa& test_ca();

//! Makes the system under test trust the test CA (DOVREL_CA_BUNDLE) and
//! reach loopback addresses without any configured proxy.
void use_test_ca();

}  // namespace dovrel::test
