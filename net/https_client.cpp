// net/https_client.cpp
//
// The handle is reset, not remade, between requests: curl_easy_reset keeps
// the live connections and TLS sessions, so SAT's multi-step exchanges and
// repeated downloads reuse one connection.
#include "net/https_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/text.h"
#include "net/settings.h"

namespace dovrel {

namespace {

// The hashed folder of the system store; set beside CURLOPT_CAINFO so that the
// extra bundle adds to the system's authorities instead of replacing them.
constexpr const char* kSystemCaPath = "/etc/ssl/certs";
constexpr int kMaxConnectSeconds = 15;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw HttpError("libcurl could not be initialised");
    });
}

// What one request gathers. The body is bounded after decoding: a small
// compressed answer can expand a thousandfold.
struct Transfer {
    HttpResponse response;
    std::size_t max_body = 0;
    bool too_large = false;
    const std::atomic<bool>* cancel = nullptr;
    int sent = 0;
    int budget = 0;        // requests this transfer may still send; 0: no bound
    int prepared = 0;      // requests about to go out, counted before sending
    bool budget_spent = false;
    long code = 0;         // status of the response being received
    bool skip_redirect_body = false;
    const HttpsClient::BodySink* sink = nullptr;
};

bool is_redirect(long code) {
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // A redirect followed by the client carries no part of the answer.
    if (t->skip_redirect_body && is_redirect(t->code)) return n;
    // A streamed body goes to its sink, which bounds what it keeps itself.
    if (t->sink) return (*t->sink)(data, n) ? n : 0;
    if (n > t->max_body - t->response.body.size()) {
        t->too_large = true;
        return 0;  // libcurl ends the transfer with a write error
    }
    t->response.body.append(data, n);
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    return t && t->cancel && t->cancel->load() ? 1 : 0;
}

// Only counts the requests sent (each goes out as one block of header lines);
// nothing that passes through here is kept or printed, as it may carry
// credentials.
int on_debug(CURL*, curl_infotype type, char*, std::size_t, void* user) {
    if (type == CURLINFO_HEADER_OUT && user) ++static_cast<Transfer*>(user)->sent;
    return 0;
}

// Called by libcurl right before each request goes out, a resend on a new
// connection after a kept one was found dropped included: the one place where
// a bound on the requests holds before they reach the wire.
int on_prereq(void* user, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(user);
    if (!t || t->budget <= 0) return CURL_PREREQFUNC_OK;
    if (t->prepared >= t->budget) {
        t->budget_spent = true;
        return CURL_PREREQFUNC_ABORT;
    }
    ++t->prepared;
    return CURL_PREREQFUNC_OK;
}

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// Failures where no answer came at all: the service could not be reached.
// An address that cannot be used (malformed, or of a scheme other than HTTP,
// or a secure request redirected to plain HTTP) never reaches it either.
bool is_unreachable(CURLcode rc) {
    switch (rc) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            return true;
        default:
            return false;
    }
}

std::size_t default_max_body() {
    try {
        return settings::get_bytes("http_max_body_bytes");
    } catch (const std::exception&) {
        return std::size_t{256} << 20;
    }
}

// Each response of the exchange (a 100 Continue, a redirect, the final answer)
// starts with its status line; only the last one's fields are kept.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        t->response.headers.clear();
        t->response.reason.clear();
        t->code = 0;
        // "HTTP/1.1 404 Not Found": the reason is whatever follows the code.
        auto sp1 = line.find(' ');
        if (sp1 != std::string_view::npos) {
            long code = 0;
            const char* digits = line.data() + sp1 + 1;
            std::from_chars(digits, line.data() + line.size(), code);
            t->code = code;
            auto sp2 = line.find(' ', sp1 + 1);
            if (sp2 != std::string_view::npos) t->response.reason = std::string(trim(line.substr(sp2 + 1)));
        }
        return size * count;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    std::string name(trim(line.substr(0, colon)));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value(trim(line.substr(colon + 1)));
    auto [it, fresh] = t->response.headers.emplace(name, value);
    if (!fresh) it->second += ", " + value;
    return size * count;
}

// The host part of an address, for messages (never the path or query, which
// may carry tokens).
std::string host_of(const std::string& url) {
    auto start = url.find("://");
    start = start == std::string::npos ? 0 : start + 3;
    auto end = url.find_first_of("/?#", start);
    std::string host = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (auto at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
    return host;
}

// Scheme, host and port of an address, in lower case, the port written out
// ("https://Example.org/x" and "https://example.org:443/y" are one origin).
std::string origin_of(const std::string& url) {
    CURLU* u = curl_url();
    std::string out;
    if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char *scheme = nullptr, *host = nullptr, *port = nullptr;
        curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
        curl_url_get(u, CURLUPART_HOST, &host, 0);
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
        out = std::string(scheme ? scheme : "") + "://" + (host ? host : "") + ":" + (port ? port : "");
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

constexpr long kMaxRedirects = 5;

}  // namespace

void HttpsClient::set_private_headers(std::vector<std::string> names) {
    private_headers_.clear();
    for (auto& name : names) private_headers_.push_back(lower(std::move(name)));
}

HttpsClient::HttpsClient(int timeout_seconds)
    : timeout_s_(timeout_seconds), max_body_(default_max_body()) {
    global_init();
    curl_ = curl_easy_init();
    if (!curl_) throw HttpError("libcurl could not create a handle");
}

HttpsClient::~HttpsClient() {
    if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

HttpResponse HttpsClient::get(const std::string& url,
                              const std::vector<std::pair<std::string, std::string>>& headers) {
    return perform("GET", url, nullptr, headers);
}

HttpResponse HttpsClient::post(const std::string& url, const std::string& body,
                               const std::vector<std::pair<std::string, std::string>>& headers) {
    return perform("POST", url, &body, headers);
}

HttpResponse HttpsClient::post_streamed(
    const std::string& url, const std::string& body,
    const std::vector<std::pair<std::string, std::string>>& headers, const BodySink& sink) {
    return perform("POST", url, &body, headers, &sink);
}

HttpResponse HttpsClient::perform(const std::string& method, const std::string& url,
                                  const std::string* body,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  const BodySink* sink) {
    const bool fresh = std::exchange(fresh_, false);
    const int budget = std::exchange(budget_, 0);
    sent_ = 0;
    bool keeps_private = false;
    for (const auto& header : headers)
        for (const auto& name : private_headers_)
            if (lower(header.first) == name) keeps_private = true;
    if (!keeps_private) return perform_hop(method, url, body, headers, sink, fresh, budget, true);

    // Redirects followed here, so that the private headers never leave the
    // origin of the address asked for.
    const std::string origin = origin_of(url);
    const bool secure = starts_with_nocase(url, "https://");
    std::string hop_method = method;
    std::string hop_url = url;
    const std::string* hop_body = body;
    std::vector<std::pair<std::string, std::string>> hop_headers = headers;
    for (long redirects = 0;; ++redirects) {
        const int left = budget > 0 ? budget - sent_ : 0;
        if (budget > 0 && left <= 0)
            throw HttpError("se alcanzó el límite de solicitudes a " + host_of(url),
                            HttpError::Kind::unreachable);
        HttpResponse response =
            perform_hop(hop_method, hop_url, hop_body, hop_headers, sink, fresh && redirects == 0, left, false);
        char* location = nullptr;
        curl_easy_getinfo(static_cast<CURL*>(curl_), CURLINFO_REDIRECT_URL, &location);
        if (!is_redirect(response.status) || !location || !*location) return response;
        const std::string next(location);
        if (redirects + 1 > kMaxRedirects)
            throw HttpError("demasiadas redirecciones desde " + host_of(url));
        // A redirect never downgrades a secure request to plain HTTP.
        if (!starts_with_nocase(next, "https://") && (secure || !starts_with_nocase(next, "http://")))
            throw HttpError("redirección no permitida desde " + host_of(url), HttpError::Kind::unreachable);
        if (origin_of(next) != origin) {
            std::erase_if(hop_headers, [](const auto& header) {
                const std::string name = lower(header.first);
                return name != "accept" && name != "content-type";
            });
        }
        // As libcurl does by default: 303 always, 301 and 302 after a POST,
        // go on as GET; 307 and 308 repeat the request as it was.
        if (response.status == 303 || (hop_body && (response.status == 301 || response.status == 302))) {
            hop_method = "GET";
            hop_body = nullptr;
        }
        hop_url = next;
    }
}

HttpResponse HttpsClient::perform_hop(const std::string& method, const std::string& url,
                                      const std::string* body,
                                      const std::vector<std::pair<std::string, std::string>>& headers,
                                      const BodySink* sink, bool fresh, int budget, bool follow) {
    CURL* h = static_cast<CURL*>(curl_);
    curl_easy_reset(h);

    Transfer transfer;
    transfer.max_body = max_body_;
    transfer.cancel = cancel_;
    transfer.budget = budget;
    transfer.skip_redirect_body = !follow;
    transfer.sink = sink;
    char error[CURL_ERROR_SIZE] = {0};
    curl_slist* header_list = nullptr;
    for (const auto& [name, value] : headers)
        header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
    // Waiting for "100 Continue" only costs a round trip (or a second with
    // servers that never send it).
    if (body) header_list = curl_slist_append(header_list, "Expect:");

    // Schemes are case-insensitive: "HTTPS://" is as secure as "https://".
    const bool secure = starts_with_nocase(url, "https://");
    const int timeout = std::clamp(timeout_s_, 1, settings::kMaxSeconds);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    // A redirect never downgrades a secure request to plain HTTP.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    std::string bundle = settings::get("ca_bundle");
    if (!bundle.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, bundle.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, kSystemCaPath);
    }
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(timeout));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT,
                     static_cast<long>(std::min(timeout, kMaxConnectSeconds)));
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Dovrel-CFDI/" DOVREL_VERSION);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    // An announced length over the limit is refused before any body comes.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<std::size_t>(
                         max_body_, std::numeric_limits<curl_off_t>::max())));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, on_debug);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
    if (max_kept_ > 0) curl_easy_setopt(h, CURLOPT_MAXCONNECTS, max_kept_);
    if (fresh) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    if (body) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    } else if (method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(header_list);
    sent_ += transfer.sent;
    // The error buffer and the callbacks' data live in this frame; the
    // handle outlives it.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(h, CURLOPT_DEBUGDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, nullptr);
    if (rc != CURLE_OK) {
        if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED)
            throw HttpError("la respuesta de " + host_of(url) + " rebasa el límite de " +
                                std::to_string(max_body_) + " bytes",
                            HttpError::Kind::too_large);
        if (transfer.budget_spent)
            throw HttpError("se alcanzó el límite de solicitudes a " + host_of(url),
                            HttpError::Kind::unreachable);
        if (rc == CURLE_ABORTED_BY_CALLBACK)
            throw HttpError("solicitud cancelada", HttpError::Kind::cancelled);
        throw HttpError(error[0] ? error : curl_easy_strerror(rc),
                        is_unreachable(rc) ? HttpError::Kind::unreachable : HttpError::Kind::other);
    }

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = status;
    if (!follow && is_redirect(status)) transfer.response.body.clear();
    return std::move(transfer.response);
}

}  // namespace dovrel
