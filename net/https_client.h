// net/https_client.h
//
// HTTPS over libcurl with certificate verification (the system store, plus
// the PEM file of the ca_bundle setting when set) and a time limit per request.
#pragma once

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace dovrel {

struct HttpResponse {
    long status = 0;           //!< HTTP status code
    std::string reason;        //!< reason phrase ("OK", "Not Found")
    std::string body;          //!< body bytes
    std::map<std::string, std::string> headers;  //!< lower-case names
    bool ok() const { return status >= 200 && status < 300; }
};

//! A failure to get any answer: refused connection, certificate not trusted,
//! time limit reached, name not resolved.
class HttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

//! One client per thread; it reuses its connections between requests.
class HttpsClient {
public:
    explicit HttpsClient(int timeout_seconds = 15);
    ~HttpsClient();
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;

    void set_timeout(int seconds) { timeout_s_ = seconds; }

    HttpResponse get(const std::string& url,
                     const std::vector<std::pair<std::string, std::string>>& headers = {});
    HttpResponse post(const std::string& url, const std::string& body,
                      const std::vector<std::pair<std::string, std::string>>& headers = {});

    //! Receives a response body piece by piece as it arrives; false aborts
    //! the transfer (an HttpError follows).
    using BodySink = std::function<bool(const char* data, std::size_t size)>;
    //! POST whose body goes to `sink` instead of HttpResponse::body, so that
    //! answers of any size (SAT's packages) pass through without being held.
    HttpResponse post_streamed(const std::string& url, const std::string& body,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               const BodySink& sink);

private:
    HttpResponse perform(const std::string& method, const std::string& url,
                         const std::string* body,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         const BodySink* sink = nullptr);
    void* curl_ = nullptr;
    int timeout_s_;
};

}  // namespace dovrel
