// tests/support/fake_firestore.h
//
// A throw-away service account (a fresh RSA key) and a loopback stand-in for
// Google's token endpoint and Firestore's commit call. The token endpoint
// verifies the JWT's signature with the account's public key and its claims;
// the commit applies the writes the way Firestore does (update mask, array
// union), so what the program sends shows in the stored documents.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_https.h"

namespace dovrel::test {

class TestServiceAccount {
public:
    TestServiceAccount();  //!< a fresh 2048-bit RSA key
    ~TestServiceAccount();
    TestServiceAccount(const TestServiceAccount&) = delete;
    TestServiceAccount& operator=(const TestServiceAccount&) = delete;

    const std::string project_id = "dovrel-telemetry-test";
    const std::string client_email = "launches@dovrel-telemetry-test.iam.gserviceaccount.com";
    const std::string key_id = "3f1c0d2b9a8e7f6a5b4c3d2e1f0a9b8c7d6e5f4a";

    //! PKCS#8 PEM ("-----BEGIN PRIVATE KEY-----").
    std::string private_pem() const;
    //! The key file as Google issues it.
    nlohmann::json key_file() const;
    //! Base64 of the key file's text: the value of FIREBASE_ADMIN_CREDENTIALS.
    std::string credentials() const;
    //! Whether signature is a valid RS256 signature of input by this key.
    bool verifies(const std::string& input, const std::string& signature) const;

private:
    void* key_;  // EVP_PKEY
};

std::string base64(const std::string& bytes);
//! base64url without padding; nothing when the text is not base64url.
std::optional<std::string> base64url_decode(const std::string& text);

class FakeGoogle {
public:
    struct Reply {
        int status = 200;
        std::string body;
    };

    //! Serves on 127.0.0.1 and points google_token_url and firestore_url at
    //! itself (DOVREL_ variables; removed again by the destructor).
    explicit FakeGoogle(const TestServiceAccount& account);
    ~FakeGoogle();

    //! Replaces the real answers of the next requests (set before them).
    //! "{assertion}" in a token reply and "{authorization}" in a commit reply
    //! stand for what the request sent, as a server quoting it back would.
    //! Nothing restores the real answers.
    void fail_token(std::optional<Reply> reply);
    void fail_commit(std::optional<Reply> reply);

    //! What the fake found wrong in the requests it got (empty when all was right).
    std::vector<std::string> problems() const;
    int token_requests() const;
    std::vector<std::string> commit_bodies() const;
    std::vector<std::string> issued_tokens() const;
    std::vector<std::string> assertions() const;

    //! A stored document's fields (Firestore Value JSON), by path
    //! "user_activities/ID"; nothing when it does not exist.
    std::optional<nlohmann::json> document(const std::string& path) const;
    void put_document(const std::string& path, nlohmann::json fields);

    std::string token_url() const { return server_.url("/token"); }

private:
    void on_token(const httplib::Request& req, httplib::Response& res);
    void on_commit(const httplib::Request& req, httplib::Response& res);
    void problem(const std::string& what);  // mutex held

    const TestServiceAccount& account_;
    FakeHttpsServer server_;
    mutable std::mutex mutex_;
    std::vector<std::string> problems_, commits_, tokens_, assertions_;
    int token_requests_ = 0;
    std::optional<Reply> token_failure_, commit_failure_;
    std::map<std::string, nlohmann::json> documents_;
};

}  // namespace dovrel::test
