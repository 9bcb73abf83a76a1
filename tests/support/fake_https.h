// tests/support/fake_https.h
//
// Loopback stand-ins for outside services: an HTTPS server signed by the test
// CA, a server that accepts connections and never answers, and a port where
// nothing listens.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

namespace dovrel::test {

//! HTTPS on 127.0.0.1 at a free port, served on a background thread. Register
//! handlers through http() before start().
class FakeHttpsServer {
public:
    FakeHttpsServer();
    ~FakeHttpsServer();  //!< stops and joins
    FakeHttpsServer(const FakeHttpsServer&) = delete;
    FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

    httplib::SSLServer& http() { return *server_; }
    //! Binds, starts the thread and returns once the server accepts requests.
    void start();
    int port() const { return port_; }
    //! "https://127.0.0.1:PORT" + path
    std::string url(const std::string& path = "/") const;

private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
};

//! Accepts TCP connections (the kernel completes them) and never answers:
//! requests to it only end by their time limit.
class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path = "/") const;

private:
    int fd_ = -1;
    int port_ = 0;
};

//! A loopback port with nothing listening (connections are refused).
int unused_port();

}  // namespace dovrel::test
