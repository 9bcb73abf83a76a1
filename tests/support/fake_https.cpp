// tests/support/fake_https.cpp
#include "support/fake_https.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/test_ca.h"

namespace dovrel::test {

namespace {

// A listening (or merely bound) loopback socket on a port the kernel picks.
int bound_socket(bool listening, int* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        (listening && ::listen(fd, 64) != 0)) {
        ::close(fd);
        throw std::runtime_error("cannot bind a loopback port");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

std::string loopback_url(int port, const std::string& path) {
    return "https://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace

FakeHttpsServer::FakeHttpsServer()
    : server_(std::make_unique<httplib::SSLServer>(test_ca().cert_path.c_str(),
                                                   test_ca().key_path.c_str())) {
    if (!server_->is_valid()) throw std::runtime_error("fake server: bad certificate or key");
}

FakeHttpsServer::~FakeHttpsServer() {
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

void FakeHttpsServer::start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake server: cannot bind");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only acts on a running server, so the destructor must not race
    // the thread's start; the socket already queues connections meanwhile.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running()) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("fake server: did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string FakeHttpsServer::url(const std::string& path) const { return loopback_url(port_, path); }

SilentServer::SilentServer() { fd_ = bound_socket(true, &port_); }

SilentServer::~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
}

std::string SilentServer::url(const std::string& path) const { return loopback_url(port_, path); }

int unused_port() {
    int port = 0;
    int fd = bound_socket(false, &port);
    ::close(fd);
    return port;
}

}  // namespace dovrel::test
