// net/https_client.cpp
//
// The handle is reset, not remade, between requests: curl_easy_reset keeps
// the live connections and TLS sessions, so SAT's multi-step exchanges and
// repeated downloads reuse one connection.
#include "net/https_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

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

std::string trim(std::string_view s) {
    const char* blanks = " \t\r\n";
    auto b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(blanks);
    return std::string(s.substr(b, e - b + 1));
}

struct Transfer {
    HttpResponse response;
    const HttpsClient::BodySink* sink = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->sink) return (*t->sink)(data, size * count) ? size * count : 0;
    t->response.body.append(data, size * count);
    return size * count;
}

// Each response of the exchange (a 100 Continue, a redirect, the final answer)
// starts with its status line; only the last one's fields are kept.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        t->response.headers.clear();
        t->response.reason.clear();
        // "HTTP/1.1 404 Not Found": the reason is whatever follows the code.
        auto sp1 = line.find(' ');
        if (sp1 != std::string_view::npos) {
            auto sp2 = line.find(' ', sp1 + 1);
            if (sp2 != std::string_view::npos) t->response.reason = trim(line.substr(sp2 + 1));
        }
        return size * count;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return size * count;
    std::string name = trim(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = trim(line.substr(colon + 1));
    auto [it, fresh] = t->response.headers.emplace(name, value);
    if (!fresh) it->second += ", " + value;
    return size * count;
}

}  // namespace

HttpsClient::HttpsClient(int timeout_seconds) : timeout_s_(timeout_seconds) {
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
    CURL* h = static_cast<CURL*>(curl_);
    curl_easy_reset(h);

    Transfer transfer;
    transfer.sink = sink;
    char error[CURL_ERROR_SIZE] = {0};
    curl_slist* header_list = nullptr;
    for (const auto& [name, value] : headers)
        header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
    // Waiting for "100 Continue" only costs a round trip (or a second with
    // servers that never send it).
    if (body) header_list = curl_slist_append(header_list, "Expect:");

    const bool secure = url.rfind("https://", 0) == 0;
    const int timeout = std::max(timeout_s_, 1);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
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
    if (body) {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    } else if (method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(header_list);
    // The error buffer points into this frame; the handle outlives it.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    if (rc != CURLE_OK) throw HttpError(error[0] ? error : curl_easy_strerror(rc));

    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = status;
    return std::move(transfer.response);
}

}  // namespace dovrel
