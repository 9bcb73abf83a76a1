// net/https_client.h
//
// HTTPS over libcurl with certificate verification (the system store, plus
// the PEM file of the ca_bundle setting when set) and a time limit per request.
#pragma once

#include <atomic>
#include <cstddef>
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
//! time limit reached, name not resolved; or an answer refused for its size,
//! or a request given up because the user cancelled.
class HttpError : public std::runtime_error {
public:
    enum class Kind {
        unreachable,  //!< no answer at all: name, connection, TLS, time limit
        too_large,    //!< the decoded body passed the client's limit
        cancelled,    //!< the cancellation flag was raised
        other,
    };
    explicit HttpError(const std::string& what, Kind kind = Kind::other)
        : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

//! One client per thread; it reuses its connections between requests.
class HttpsClient {
public:
    explicit HttpsClient(int timeout_seconds = 15);
    ~HttpsClient();
    HttpsClient(const HttpsClient&) = delete;
    HttpsClient& operator=(const HttpsClient&) = delete;

    //! Time limit of each request, in seconds (kept between 1 and a day).
    void set_timeout(int seconds) { timeout_s_ = seconds; }
    //! The largest body accepted, counted after decompression; a longer one
    //! ends the request with HttpError (Kind::too_large). The default is the
    //! http_max_body_bytes setting; a use with its own bound sets it.
    void set_max_body_bytes(std::size_t bytes) { max_body_ = bytes; }
    std::size_t max_body_bytes() const { return max_body_; }
    //! A flag that, once raised, ends the request within about a second
    //! with HttpError (Kind::cancelled); nullptr for none.
    void set_cancel_flag(const std::atomic<bool>* flag) { cancel_ = flag; }
    //! The next request opens a new connection instead of reusing a kept one.
    //! libcurl sends a request again, silently, when a kept connection turns
    //! out to have been dropped; on a new connection it never does.
    void set_fresh_connection(bool fresh) { fresh_ = fresh; }
    //! How many times the last request went out on the wire: redirects, and
    //! libcurl's silent resend on a dropped kept connection, each count one.
    int last_request_count() const { return sent_; }
    //! The next request may go out on the wire at most `requests` times,
    //! redirects and libcurl's silent resends included; one more is stopped
    //! before it is sent and the request ends with HttpError
    //! (Kind::unreachable). 0: no bound.
    void set_request_budget(int requests) { budget_ = requests; }
    //! Connections kept open for reuse between requests (libcurl keeps 5).
    void set_max_kept_connections(long connections) { max_kept_ = connections; }
    //! Names of headers (any letter case) that only the host of the address
    //! asked for may receive, such as an API token. A request carrying one is
    //! redirected by the client itself: to the same scheme, host and port
    //! with every header, elsewhere without the request's own headers (only
    //! Accept and Content-Type go on). libcurl would pass them on to any host.
    void set_private_headers(std::vector<std::string> names);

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
    //! One exchange; `follow`: libcurl follows redirects itself.
    HttpResponse perform_hop(const std::string& method, const std::string& url,
                             const std::string* body,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             const BodySink* sink, bool fresh, int budget, bool follow);
    void* curl_ = nullptr;
    int timeout_s_;
    std::size_t max_body_;
    const std::atomic<bool>* cancel_ = nullptr;
    bool fresh_ = false;
    int sent_ = 0;
    int budget_ = 0;
    long max_kept_ = 0;
    std::vector<std::string> private_headers_;  // lower case
};

}  // namespace dovrel
