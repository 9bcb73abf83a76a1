// app/login_event.cpp
//
// Firestore without Google's SDK: the service account signs a JWT (RS256)
// that the token endpoint exchanges for an access token, and one commit
// request does what the SDK's set(..., merge=True) with an array union does.
// The commit's update mask is present and empty, so the document's other
// fields stay as they are and "events" is only appended to.
#include "app/login_event.h"

#include <QString>
#include <QSysInfo>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include "base/base64.h"
#include "base/log_line.h"
#include "net/https_client.h"
#include "net/settings.h"

namespace dovrel {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

constexpr const char* kCredentialsVariable = "FIREBASE_ADMIN_CREDENTIALS";
constexpr const char* kScope = "https://www.googleapis.com/auth/datastore";
constexpr const char* kCollection = "user_activities";
// Added to iat for the assertion's exp claim: an assertion made at iat 1700000000 expires at
// 1700003600.
constexpr long kTokenLifetimeSeconds = 3600;
// Server messages go into one log line; a page of HTML must not.
constexpr std::size_t kMaxServerText = 300;

// Wipes a copy of secret text before its memory goes back to the heap.
struct Wiped {
    // The secret itself; the destructor overwrites its bytes with OPENSSL_cleanse, which the
    // compiler may not drop as a dead store.
    std::string text;
    ~Wiped() {
        if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    }
};

// Walks the text one encoded character at a time: the lead byte gives the length and its payload
// bits, and each continuation byte must be 10xxxxxx and adds six bits. For example, C3 A9 gives
// 0x03<<6 | 0x29 = 0xE9 and is accepted because 0xE9 >= 0x80, while C0 80 decodes to 0, below the
// two-byte minimum, and is rejected.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4, cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is invalid, so nothing past the end is read.
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        // kMin is indexed by len, so kMin[2] is the smallest value a two-byte form may carry; ED
        // A0 80, for instance, decodes to 0xD800 and fails as a surrogate.
        if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// Base64url without '=' padding, as JWT segments are written: each full three-byte group gives
// four characters, and a trailing one or two bytes give two or three. Five bytes thus become 4 + 3
// = 7 characters, and the reserve rounds up to 8.
std::string base64url(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        if (rest == 2) out += kAlphabet[(n >> 6) & 63];
    }
    return out;
}

// Google project ids are lower-case letters, digits and hyphens; older
// domain-scoped ones add "example.com:". The id becomes part of a URL path,
// so nothing else may pass.
bool valid_project_id(const std::string& id) {
    // The length must also be 1 to 100 characters; upper-case letters, slashes and query
    // characters all fail, so the id sits between path separators as it is.
    if (id.empty() || id.size() > 100) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
    });
}

// A password callback that always fails, so an encrypted key makes the PEM read return null
// instead of prompting.
int refuse_password(char*, int, int, void*) { return -1; }

std::shared_ptr<void> parse_private_key(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) throw TelemetryError("out of memory reading the private key");
    // An encrypted key would otherwise make OpenSSL ask for a password on
    // the console.
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, refuse_password, nullptr);
    // The BIO only reads pem's buffer and is freed before the key is checked. ERR_clear_error
    // drops any failure the read queued, so nothing is left on this thread's OpenSSL error queue.
    BIO_free(bio);
    ERR_clear_error();
    if (!key) throw TelemetryError("the private key of the credentials is not a readable PEM key");
    // Ownership is taken before the RSA check, so the key is freed when that check throws; the
    // deleter casts back because ServiceAccount stores the key type-erased.
    std::shared_ptr<void> owned(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
    if (EVP_PKEY_base_id(key) != EVP_PKEY_RSA)
        throw TelemetryError("the private key of the credentials is not an RSA key");
    return owned;
}

// Uses the two-call form of EVP_DigestSign: the first call, with a null buffer, reports the size
// needed, and the second writes the signature and sets size to the bytes written, to which the
// string is trimmed. Any failed step, or an account without a key, throws.
std::string rs256(const ServiceAccount& account, std::string_view input) {
    auto* key = static_cast<EVP_PKEY*>(account.private_key.get());
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::size_t size = 0;
    std::string signature;
    bool ok = ctx && key && EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSign(ctx.get(), nullptr, &size,
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    if (ok) {
        signature.resize(size);
        ok = EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                            reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
        signature.resize(size);
    }
    ERR_clear_error();
    if (!ok) throw TelemetryError("the token request could not be signed");
    return signature;
}

// Maps the kernel type Qt reports to the names stored in the record; any other kernel passes
// through as Qt names it.
std::string os_name() {
    const QString kernel = QSysInfo::kernelType();
    if (kernel == "winnt") return "Windows";
    if (kernel == "linux") return "Linux";
    if (kernel == "darwin") return "Darwin";
    return kernel.toStdString();
}

// Takes a copy so it can lowercase in place: "ON", "Yes" and "TRUE" count as on, while an empty or
// unknown value turns telemetry off.
bool setting_on(std::string value) {
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Anything but a plain yes counts as the user's no.
    return value == "on" || value == "1" || value == "true" || value == "yes";
}

// Secret values that a misbehaving server might echo back into its error
// message: they are cut out of every text that reaches the log.
class Redactor {
public:
    // Secrets shorter than eight characters are ignored, so short values that may occur by chance
    // in ordinary text are not blanked.
    void add(std::string_view secret) {
        if (secret.size() >= 8) secrets_.emplace_back(secret);
    }
    // Replaces every occurrence of each secret in turn, resuming the search where the replacement
    // starts, so each occurrence becomes one "[hidden]".
    std::string clean(std::string text) const {
        for (const auto& s : secrets_) {
            for (auto at = text.find(s); at != std::string::npos; at = text.find(s, at))
                text.replace(at, s.size(), "[hidden]");
        }
        return text;
    }

private:
    std::vector<std::string> secrets_;
};

// A server's words, fit for one log line.
std::string server_text(std::string text) {
    // Control characters, newlines included, become blanks so a server text stays on one line;
    // longer texts are cut to 300 characters plus "...", 303 in all.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    if (text.size() > kMaxServerText) text = text.substr(0, kMaxServerText) + "...";
    return text;
}

// Empty unless object is a JSON object holding a string under name, so a discarded parse, a number
// or a missing key all read as empty.
std::string string_field(const json& object, const char* name) {
    if (!object.is_object()) return {};
    auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The status code and reason phrase, such as "403 Forbidden", or the code alone when the reason is
// empty.
std::string status_text(const HttpResponse& r) {
    std::string out = std::to_string(r.status);
    if (!r.reason.empty()) out += " " + r.reason;
    return out;
}

std::string fetch_access_token(HttpsClient& client, const ServiceAccount& account,
                               const std::string& token_url, Redactor& redactor) {
    // Both the whole assertion and its signature segment (the part after the last dot) are
    // registered, so an echo of either in an error text is hidden.
    const std::string assertion = make_assertion(account, token_url, Clock::now());
    redactor.add(assertion);
    redactor.add(assertion.substr(assertion.rfind('.') + 1));
    // The assertion is base64url with dots: nothing in it needs escaping.
    const std::string body =
        "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + assertion;
    const HttpResponse r =
        client.post(token_url, body, {{"Content-Type", "application/x-www-form-urlencoded"}});
    // Parsed without exceptions: a body that is not JSON becomes a discarded value, which
    // string_field treats as holding nothing, so the error text then names only the status.
    const json answer = json::parse(r.body, nullptr, false);
    if (!r.ok()) {
        std::string text = "the token endpoint answered " + status_text(r);
        const std::string error = string_field(answer, "error");
        const std::string description = string_field(answer, "error_description");
        if (!error.empty()) text += ": " + error;
        if (!description.empty()) text += " (" + description + ")";
        throw TelemetryError(server_text(redactor.clean(text)));
    }
    std::string token = string_field(answer, "access_token");
    // The token goes into a request header: only printable ASCII may.
    const bool usable = !token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
        return c > 0x20 && c < 0x7F;
    });
    if (!usable) throw TelemetryError("the token endpoint gave no usable access token");
    redactor.add(token);
    return token;
}

void commit_event(HttpsClient& client, const ServiceAccount& account, const std::string& token,
                  const std::string& user_id, const EventRecord& record, const Redactor& redactor) {
    std::string base = settings::get("firestore_url");
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url =
        base + "/v1/projects/" + account.project_id + "/databases/(default)/documents:commit";
    const HttpResponse r = client.post(url, commit_body(account.project_id, user_id, record),
                                       {{"Authorization", "Bearer " + token},
                                        {"Content-Type", "application/json"}});
    if (r.ok()) return;
    std::string text = "Firestore answered " + status_text(r);
    const json answer = json::parse(r.body, nullptr, false);
    // Firestore's error object adds its status name and message after the HTTP status; the
    // combined text still passes through redaction and server_text before it is thrown.
    if (answer.is_object() && answer.contains("error")) {
        const json& error = answer["error"];
        const std::string status = string_field(error, "status");
        const std::string message = string_field(error, "message");
        if (!status.empty()) text += ": " + status;
        if (!message.empty()) text += ": " + message;
    }
    throw TelemetryError(server_text(redactor.clean(text)));
}

// Guards the parsed account: init_firestore_client replaces it, and the other functions read it
// under the same mutex.
struct ClientState {
    std::mutex mutex;
    std::optional<ServiceAccount> account;
};

ClientState& client_state() {
    static ClientState state;
    return state;
}

}  // namespace

// Each step is checked before the next: a lenient Base64 decode, the UTF-8 check, a JSON object
// whose type is service_account, then the fields. The decoded file is wiped through Wiped, the key
// string inside the parsed document by hand, and the extracted PEM through its own Wiped.
ServiceAccount read_service_account(std::string_view base64_text) {
    // A key pasted into a setting often loses its padding on the way.
    std::optional<std::string> decoded = decode_base64(base64_text, Base64Mode::lenient);
    if (!decoded || decoded->empty()) throw TelemetryError("the credentials are not valid Base64");
    Wiped text{std::move(*decoded)};
    if (!valid_utf8(text.text)) throw TelemetryError("the credentials are not UTF-8 text");
    // The parser's own messages quote the text they stopped at, which may be
    // part of the key: only this fixed text is ever reported.
    json document = json::parse(text.text, nullptr, false);
    if (document.is_discarded() || !document.is_object())
        throw TelemetryError("the credentials are not a JSON object");
    if (string_field(document, "type") != "service_account")
        throw TelemetryError("the credentials are not a service account key (\"type\" must be \"service_account\")");

    ServiceAccount account;
    account.project_id = string_field(document, "project_id");
    account.client_email = string_field(document, "client_email");
    account.private_key_id = string_field(document, "private_key_id");
    Wiped pem{string_field(document, "private_key")};
    // The parsed document holds its own copy of the key, which is overwritten here because the
    // document itself is destroyed without wiping.
    if (auto it = document.find("private_key"); it != document.end() && it->is_string()) {
        auto& stored = it->get_ref<std::string&>();
        OPENSSL_cleanse(stored.data(), stored.size());
    }
    // The project id is checked before the key is parsed, since it later goes into the commit URL
    // and the document name.
    if (account.project_id.empty()) throw TelemetryError("the credentials have no \"project_id\"");
    if (!valid_project_id(account.project_id))
        throw TelemetryError("the \"project_id\" of the credentials is not a valid project id");
    if (account.client_email.empty()) throw TelemetryError("the credentials have no \"client_email\"");
    if (pem.text.empty()) throw TelemetryError("the credentials have no \"private_key\"");
    account.private_key = parse_private_key(pem.text);
    return account;
}

std::string make_assertion(const ServiceAccount& account, const std::string& audience,
                           Clock::time_point now) {
    // ordered_json keeps insertion order, so the header serialises as typ, alg, then kid when
    // present, and the claims as iat, exp, iss, aud, scope.
    ordered_json header;
    header["typ"] = "JWT";
    header["alg"] = "RS256";
    if (!account.private_key_id.empty()) header["kid"] = account.private_key_id;
    const long long iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    ordered_json claims;
    claims["iat"] = iat;
    claims["exp"] = iat + kTokenLifetimeSeconds;
    claims["iss"] = account.client_email;
    claims["aud"] = audience;
    claims["scope"] = kScope;
    // The signing input is the base64url header and claims joined by a dot; the signature over
    // exactly those bytes becomes the third segment.
    const std::string input = base64url(header.dump()) + "." + base64url(claims.dump());
    return input + "." + base64url(rs256(account, input));
}

std::string iso_local_time(Clock::time_point when) {
    const auto since = when.time_since_epoch();
    // duration_cast truncates toward zero, so 0.25 s before the epoch gives 0 s and -250000
    // microseconds, which the adjustment below turns into -1 s and 750000, printed as the previous
    // second plus .750000.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since - seconds).count();
    if (micros < 0) {  // before 1970: the fraction counts up from the second below
        micros += 1000000;
        seconds -= std::chrono::seconds(1);
    }
    const std::time_t t = static_cast<std::time_t>(seconds.count());
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    std::string out(buf, n);
    if (micros != 0) {
        char frac[16];
        // %06lld pads with zeros, so 1234 microseconds print as .001234.
        std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
        out += frac;
    }
    return out;
}

EventRecord make_event_record(const std::string& event, Clock::time_point when) {
    // The fields are the event name, local time, kernel name and kernel version, in EventRecord's
    // order.
    return {event, iso_local_time(when), os_name(), QSysInfo::kernelVersion().toStdString()};
}

std::string record_text(const EventRecord& r) {
    // Each value is quoted by the JSON serialiser, which escapes quotes and control characters;
    // error_handler_t::replace turns invalid UTF-8 into U+FFFD instead of throwing, as in the
    // commit body.
    auto quoted = [](const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); };
    return "{\"event\": " + quoted(r.event) + ", \"timestamp\": " + quoted(r.timestamp) +
           ", \"os\": " + quoted(r.os) + ", \"version\": " + quoted(r.version) + "}";
}

// Builds one write: an update of user_activities/{user_id} with no fields, plus an
// appendMissingElements transform on "events" holding the record as a map of four string values.
// appendMissingElements is Firestore's array-union transform, so a record equal to one already in
// the array is not added again.
std::string commit_body(const std::string& project_id, const std::string& user_id,
                        const EventRecord& record) {
    auto text = [](const std::string& s) {
        ordered_json v;
        v["stringValue"] = s;
        return v;
    };
    ordered_json fields;
    fields["event"] = text(record.event);
    fields["timestamp"] = text(record.timestamp);
    fields["os"] = text(record.os);
    fields["version"] = text(record.version);
    ordered_json element;
    element["mapValue"]["fields"] = fields;

    ordered_json transform;
    transform["fieldPath"] = "events";
    transform["appendMissingElements"]["values"] = ordered_json::array({element});

    ordered_json write;
    // The user id goes in unescaped; log_event_with_metadata refuses empty ids and ids with a
    // slash before this is reached.
    write["update"]["name"] = "projects/" + project_id + "/databases/(default)/documents/" +
                              kCollection + "/" + user_id;
    write["update"]["fields"] = ordered_json::object();
    // Present and empty: fields not named are kept (an absent mask would
    // replace the whole document), and "events" is not named, since a named
    // field missing from "fields" would be deleted before the append.
    write["updateMask"]["fieldPaths"] = ordered_json::array();
    write["updateTransforms"] = ordered_json::array({transform});

    ordered_json body;
    body["writes"] = ordered_json::array({write});
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The account is cleared first, so ending in either off branch or a failed read leaves telemetry
// off, even after an earlier success. Errors other than TelemetryError are logged with a fixed
// text, since their messages are not known to be free of credential text.
void init_firestore_client() {
    ClientState& state = client_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.account.reset();
    if (!setting_on(settings::get("telemetry"))) {
        log_plain("Telemetry turned off in the settings. Analytics disabled.");
        return;
    }
    const char* credentials = std::getenv(kCredentialsVariable);
    if (!credentials || !*credentials) {
        log_plain("FIREBASE_ADMIN_CREDENTIALS not set in environment. Analytics disabled.");
        return;
    }
    try {
        state.account = read_service_account(credentials);
    } catch (const TelemetryError& e) {
        log_plain(std::string("Error initializing Firebase: ") + e.what());
    } catch (const std::exception&) {
        log_plain("Error initializing Firebase: the credentials could not be read");
    }
}

bool telemetry_enabled() {
    ClientState& state = client_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.account.has_value();
}

// The account is copied under the lock, sharing the parsed key through the shared_ptr, and the
// network work runs unlocked, so a slow exchange does not hold up telemetry_enabled or a new init.
// Every failure, the id checks included, ends in the single catch as one redacted log line.
void log_event_with_metadata(const std::string& user_id, const std::string& event_name) {
    std::optional<ServiceAccount> account;
    {
        ClientState& state = client_state();
        std::lock_guard<std::mutex> lock(state.mutex);
        account = state.account;
    }
    if (!account) return;

    const EventRecord record = make_event_record(event_name, Clock::now());
    Redactor redactor;
    // The raw Base64 credentials are redacted too, in case a server echoes them.
    if (const char* credentials = std::getenv(kCredentialsVariable)) redactor.add(credentials);
    try {
        // A document id is one path segment: a slash would write elsewhere.
        if (user_id.empty()) throw TelemetryError("the user id is empty");
        if (user_id.find('/') != std::string::npos)
            throw TelemetryError("the user id is not a valid document id");

        // One limit for the whole exchange, since the window waits for it.
        const int limit = settings::get_seconds("telemetry_timeout_s");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
        HttpsClient client(limit);
        const std::string token =
            fetch_access_token(client, *account, settings::get("google_token_url"), redactor);
        // The time left is rounded up to whole seconds: with a 10 s limit and 3.4 s spent on the
        // token, the commit gets ceil(6.6) = 7 s. When nothing is left, the commit is not
        // attempted.
        const auto left = std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            throw TelemetryError("the time limit of " + std::to_string(limit) + " s was reached");
        client.set_timeout(static_cast<int>(left.count()));
        commit_event(client, *account, token, user_id, record, redactor);
        log_plain("Logged event: " + record_text(record));
    } catch (const std::exception& e) {
        log_plain("Failed to log event: " + server_text(redactor.clean(e.what())));
    }
}

}  // namespace dovrel
