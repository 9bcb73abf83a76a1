#include "support/fake_firestore.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace dovrel::test {

using nlohmann::json;

namespace {

EVP_PKEY* pkey(void* p) { return static_cast<EVP_PKEY*>(p); }

std::string random_hex(int bytes) {
    std::string raw(bytes, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), bytes);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = s.find(sep, start)) != std::string::npos; start = at + 1)
        parts.push_back(s.substr(start, at - start));
    parts.push_back(s.substr(start));
    return parts;
}

void reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

json google_error(int code, const std::string& status, const std::string& message) {
    return {{"error", {{"code", code}, {"message", message}, {"status", status}}}};
}

// A misbehaving server that quotes the request back in its error.
std::string echo(std::string body, const std::string& marker, const std::string& what) {
    for (auto at = body.find(marker); at != std::string::npos; at = body.find(marker, at + what.size()))
        body.replace(at, marker.size(), what);
    return body;
}

}  // namespace

TestServiceAccount::TestServiceAccount() {
    key_ = EVP_RSA_gen(2048);
    if (!key_) throw std::runtime_error("RSA key generation failed");
}

TestServiceAccount::~TestServiceAccount() { EVP_PKEY_free(pkey(key_)); }

std::string TestServiceAccount::private_pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, pkey(key_), nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

json TestServiceAccount::key_file() const {
    return {
        {"type", "service_account"},
        {"project_id", project_id},
        {"private_key_id", key_id},
        {"private_key", private_pem()},
        {"client_email", client_email},
        {"client_id", "104729000000000000001"},
        {"auth_uri", "https://accounts.google.com/o/oauth2/auth"},
        {"token_uri", "https://oauth2.googleapis.com/token"},
        {"auth_provider_x509_cert_url", "https://www.googleapis.com/oauth2/v1/certs"},
        {"universe_domain", "googleapis.com"},
    };
}

std::string TestServiceAccount::credentials() const { return base64(key_file().dump(2)); }

bool TestServiceAccount::verifies(const std::string& input, const std::string& signature) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, pkey(key_)) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()),
                               signature.size(), reinterpret_cast<const unsigned char*>(input.data()),
                               input.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> base64url_decode(const std::string& text) {
    if (text.find('=') != std::string::npos || text.size() % 4 == 1) return std::nullopt;
    std::string standard = text;
    for (char& c : standard) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
        else if (c == '+' || c == '/') return std::nullopt;
    }
    while (standard.size() % 4) standard += '=';
    std::string out(standard.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(standard.data()),
                            static_cast<int>(standard.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts the bytes the padding stands for.
    std::size_t pad = standard.size() - text.size();
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

FakeGoogle::FakeGoogle(const TestServiceAccount& account) : account_(account) {
    server_.http().Post("/token", [this](const httplib::Request& req, httplib::Response& res) {
        on_token(req, res);
    });
    server_.http().Post(R"(/v1/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        on_commit(req, res);
    });
    server_.start();
    setenv("DOVREL_GOOGLE_TOKEN_URL", token_url().c_str(), 1);
    setenv("DOVREL_FIRESTORE_URL", server_.url("").c_str(), 1);
}

FakeGoogle::~FakeGoogle() {
    unsetenv("DOVREL_GOOGLE_TOKEN_URL");
    unsetenv("DOVREL_FIRESTORE_URL");
}

void FakeGoogle::fail_token(std::optional<Reply> r) {
    std::lock_guard<std::mutex> lock(mutex_);
    token_failure_ = std::move(r);
}

void FakeGoogle::fail_commit(std::optional<Reply> r) {
    std::lock_guard<std::mutex> lock(mutex_);
    commit_failure_ = std::move(r);
}

std::vector<std::string> FakeGoogle::problems() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return problems_;
}

int FakeGoogle::token_requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return token_requests_;
}

std::vector<std::string> FakeGoogle::commit_bodies() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return commits_;
}

std::vector<std::string> FakeGoogle::issued_tokens() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tokens_;
}

std::vector<std::string> FakeGoogle::assertions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return assertions_;
}

std::optional<json> FakeGoogle::document(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = documents_.find(path);
    if (it == documents_.end()) return std::nullopt;
    return it->second;
}

void FakeGoogle::put_document(const std::string& path, json fields) {
    std::lock_guard<std::mutex> lock(mutex_);
    documents_[path] = std::move(fields);
}

void FakeGoogle::problem(const std::string& what) { problems_.push_back(what); }

void FakeGoogle::on_token(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++token_requests_;
    const std::string assertion = req.get_param_value("assertion");
    assertions_.push_back(assertion);
    if (token_failure_) {
        res.status = token_failure_->status;
        res.set_content(echo(token_failure_->body, "{assertion}", assertion), "application/json");
        return;
    }
    auto refuse = [&](const std::string& why) {
        problem("token: " + why);
        reply(res, 400, {{"error", "invalid_grant"}, {"error_description", why}});
    };
    if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0)
        return refuse("not a form");
    if (req.get_param_value("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer")
        return refuse("wrong grant_type");
    const auto parts = split(assertion, '.');
    if (parts.size() != 3) return refuse("assertion is not a compact JWT");
    const auto header_text = base64url_decode(parts[0]);
    const auto claims_text = base64url_decode(parts[1]);
    const auto signature = base64url_decode(parts[2]);
    if (!header_text || !claims_text || !signature) return refuse("JWT part is not unpadded base64url");
    if (!account_.verifies(parts[0] + "." + parts[1], *signature)) return refuse("Invalid JWT Signature.");
    const json header = json::parse(*header_text, nullptr, false);
    const json claims = json::parse(*claims_text, nullptr, false);
    if (!header.is_object() || !claims.is_object()) return refuse("JWT part is not a JSON object");
    if (header.value("alg", "") != "RS256" || header.value("typ", "") != "JWT" ||
        header.value("kid", "") != account_.key_id)
        return refuse("header " + header.dump());
    const long long now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    if (!claims.contains("iat") || !claims["iat"].is_number_integer() || !claims.contains("exp") ||
        !claims["exp"].is_number_integer())
        return refuse("iat/exp missing");
    const long long iat = claims["iat"], exp = claims["exp"];
    if (iat > now + 5 || iat < now - 300) return refuse("iat is not now");
    if (exp - iat != 3600) return refuse("lifetime is not one hour");
    if (claims.value("iss", "") != account_.client_email) return refuse("iss");
    if (claims.value("aud", "") != token_url()) return refuse("aud " + claims.value("aud", ""));
    if (claims.value("scope", "") != "https://www.googleapis.com/auth/datastore") return refuse("scope");
    if (claims.contains("sub")) return refuse("sub present");

    const std::string token = "ya29.fake-" + random_hex(24);
    tokens_.push_back(token);
    reply(res, 200, {{"access_token", token}, {"expires_in", 3599}, {"token_type", "Bearer"}});
}

void FakeGoogle::on_commit(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    commits_.push_back(req.body);
    const std::string database = "projects/" + account_.project_id + "/databases/(default)";
    auto invalid = [&](const std::string& why) {
        problem("commit: " + why);
        reply(res, 400, google_error(400, "INVALID_ARGUMENT", why));
    };
    if (req.path != "/v1/" + database + "/documents:commit") return invalid("path " + req.path);
    const std::string auth = req.get_header_value("Authorization");
    bool known = false;
    for (const auto& t : tokens_) known = known || auth == "Bearer " + t;
    if (!known) {
        problem("commit: unknown bearer");
        return reply(res, 401, google_error(401, "UNAUTHENTICATED", "Request had invalid authentication credentials."));
    }
    if (commit_failure_) {
        res.status = commit_failure_->status;
        res.set_content(echo(commit_failure_->body, "{authorization}", auth), "application/json");
        return;
    }
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) return invalid("not JSON");
    const json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || !body.contains("writes") || !body["writes"].is_array()) return invalid("no writes");

    // Firestore applies all writes of a commit or none.
    auto documents = documents_;
    const std::string prefix = database + "/documents/";
    for (const json& write : body["writes"]) {
        for (const auto& [key, value] : write.items()) {
            if (key != "update" && key != "updateMask" && key != "updateTransforms" && key != "currentDocument")
                return invalid("unexpected write member " + key);
        }
        if (!write.contains("update")) return invalid("write without update");
        const json& update = write["update"];
        const std::string name = update.value("name", "");
        if (name.rfind(prefix, 0) != 0) return invalid("document outside the database: " + name);
        const std::string path = name.substr(prefix.size());
        const auto segments = split(path, '/');
        bool empty_segment = false;
        for (const auto& s : segments) empty_segment = empty_segment || s.empty();
        if (segments.size() % 2 != 0 || empty_segment) return invalid("not a document name: " + name);

        const json fields = update.value("fields", json::object());
        json document = documents.count(path) ? documents[path] : json::object();
        if (write.contains("updateMask")) {
            for (const json& field : write["updateMask"].value("fieldPaths", json::array())) {
                const std::string f = field.get<std::string>();
                if (fields.contains(f)) document[f] = fields[f];
                else document.erase(f);
            }
        } else {
            document = fields;  // no mask: the whole document is replaced
        }
        for (const json& transform : write.value("updateTransforms", json::array())) {
            const std::string field = transform.value("fieldPath", "");
            if (!transform.contains("appendMissingElements")) return invalid("unsupported transform");
            json values = json::array();
            if (document.contains(field) && document[field].contains("arrayValue"))
                values = document[field]["arrayValue"].value("values", json::array());
            for (const json& v : transform["appendMissingElements"].value("values", json::array())) {
                bool present = false;
                for (const json& have : values) present = present || have == v;
                if (!present) values.push_back(v);
            }
            document[field] = {{"arrayValue", {{"values", values}}}};
        }
        documents[path] = document;
    }
    documents_ = std::move(documents);
    json results = json::array();
    for (std::size_t i = 0; i < body["writes"].size(); ++i)
        results.push_back({{"updateTime", "2026-12-15T10:00:00.000000Z"},
                           {"transformResults", json::array({{{"nullValue", nullptr}}})}});
    reply(res, 200, {{"writeResults", results}, {"commitTime", "2026-12-15T10:00:00.000000Z"}});
}

}  // namespace dovrel::test
