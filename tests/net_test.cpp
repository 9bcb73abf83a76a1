// tests/net_test.cpp
//
// The HTTPS client against loopback fakes signed by the test CA, and the
// settings it reads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "net/https_client.h"
#include "net/settings.h"
#include "support/fake_https.h"
#include "support/test_ca.h"

namespace dovrel {
namespace {

using test::FakeHttpsServer;

class HttpsClientTest : public ::testing::Test {
protected:
    void SetUp() override { test::use_test_ca(); }
    void TearDown() override { unsetenv("DOVREL_CA_BUNDLE"); }
};

TEST_F(HttpsClientTest, GetAndPostCarryHeadersAndBinaryBodies) {
    FakeHttpsServer server;
    std::string seen_auth, seen_type, seen_body;
    const std::string binary("\x00\x01\xff\r\n\x7f" "PK", 8);
    server.http().Get("/file", [&](const httplib::Request& req, httplib::Response& res) {
        seen_auth = req.get_header_value("Authorization");
        res.set_header("X-Token-Name", "abc");
        res.set_content(binary, "application/octet-stream");
    });
    server.http().Post("/soap", [&](const httplib::Request& req, httplib::Response& res) {
        seen_type = req.get_header_value("Content-Type");
        seen_body = req.body;
        res.status = 201;
        res.set_content("<ok/>", "text/xml");
    });
    server.start();

    HttpsClient client(5);
    HttpResponse got = client.get(server.url("/file"), {{"Authorization", "WRAP access_token=\"x\""}});
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.reason, "OK");
    EXPECT_TRUE(got.ok());
    EXPECT_EQ(got.body, binary);
    EXPECT_EQ(got.headers.at("x-token-name"), "abc");
    EXPECT_EQ(got.headers.at("content-type"), "application/octet-stream");
    EXPECT_EQ(seen_auth, "WRAP access_token=\"x\"");

    // The same client posts next: nothing of the GET (headers, method) leaks in.
    HttpResponse posted = client.post(server.url("/soap"), binary, {{"Content-Type", "text/xml; charset=utf-8"}});
    EXPECT_EQ(posted.status, 201);
    EXPECT_EQ(posted.reason, "Created");
    EXPECT_EQ(posted.body, "<ok/>");
    EXPECT_EQ(seen_type, "text/xml; charset=utf-8");
    EXPECT_EQ(seen_body, binary);

    HttpResponse again = client.get(server.url("/file"));
    EXPECT_EQ(again.body, binary);
    EXPECT_EQ(seen_auth, "");
}

TEST_F(HttpsClientTest, ErrorStatusIsAnAnswerNotAFailure) {
    FakeHttpsServer server;
    server.http().Get("/gone", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("no such page", "text/plain");
    });
    server.start();
    HttpsClient client(5);
    HttpResponse got = client.get(server.url("/gone"));
    EXPECT_EQ(got.status, 404);
    EXPECT_EQ(got.reason, "Not Found");
    EXPECT_FALSE(got.ok());
    EXPECT_EQ(got.body, "no such page");
}

TEST_F(HttpsClientTest, FollowsRedirectsAndKeepsTheLastAnswer) {
    FakeHttpsServer server;
    server.http().Get("/old", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Old", "1");
        res.set_redirect("/new");
    });
    server.http().Get("/new", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("here", "text/plain");
    });
    server.start();
    HttpResponse got = HttpsClient(5).get(server.url("/old"));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, "here");
    EXPECT_EQ(got.headers.count("x-old"), 0u);
}

TEST_F(HttpsClientTest, TransportFailuresThrow) {
    FakeHttpsServer server;
    server.http().Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("secret", "text/plain");
    });
    server.start();

    auto failure = [](const std::string& url) -> std::string {
        try {
            HttpsClient(5).get(url);
        } catch (const HttpError& e) {
            return e.what();
        }
        return "no failure";
    };
    // Without the test CA the server's certificate is not trusted.
    unsetenv("DOVREL_CA_BUNDLE");
    EXPECT_NE(failure(server.url()).find("certificate"), std::string::npos) << failure(server.url());
    // A bundle that cannot be read fails closed rather than skipping checks.
    setenv("DOVREL_CA_BUNDLE", "/nonexistent/ca.pem", 1);
    EXPECT_NE(failure(server.url()), "no failure");
    test::use_test_ca();
    EXPECT_NO_THROW(HttpsClient(5).get("https://localhost:" + std::to_string(server.port()) + "/"));

    try {
        HttpsClient(5).get("https://127.0.0.1:" + std::to_string(test::unused_port()) + "/");
        ADD_FAILURE() << "connection refused did not throw";
    } catch (const HttpError& e) {
        EXPECT_NE(std::string(e.what()), "");
    }
}

TEST_F(HttpsClientTest, TimeLimitEndsASilentExchange) {
    test::SilentServer silent;
    HttpsClient client(1);
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(client.get(silent.url()), HttpError);
    EXPECT_THROW(client.post(silent.url(), "x"), HttpError);
    // Generous bound: only a missing limit (minutes) must fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST(Settings, EnvironmentOverridesDefaultsAndDotenvFillsOnlyUnset) {
    unsetenv("DOVREL_DOF_TIMEOUT_S");
    EXPECT_EQ(settings::get_seconds("dof_timeout_s"), 30);
    setenv("DOVREL_DOF_TIMEOUT_S", "3", 1);
    EXPECT_EQ(settings::get("dof_timeout_s"), "3");
    EXPECT_EQ(settings::get_seconds("dof_timeout_s"), 3);
    for (const char* bad : {"0", "-2", "3s", ""}) {
        setenv("DOVREL_DOF_TIMEOUT_S", bad, 1);
        EXPECT_THROW(settings::get_seconds("dof_timeout_s"), std::invalid_argument) << bad;
    }
    unsetenv("DOVREL_DOF_TIMEOUT_S");
    EXPECT_THROW(settings::get("no_such_setting"), std::invalid_argument);

    auto path = std::filesystem::temp_directory_path() / "dovrel-net-test.env";
    {
        std::ofstream out(path);
        // A byte-order mark, as Windows editors write, before the first name.
        out << "\xEF\xBB\xBF" "DOVREL_BANXICO_TOKEN = tok=en\r\n"
               "# comment\n"
               "\n"
               "export DOVREL_CONTACT_EMAIL=\"a@b.mx\"\n"
               "DOVREL_SAT_RESOURCES_DIR='/tmp/x y'\n"
               "DOVREL_HTTP_TIMEOUT_S=99\n"
               "not a pair\n";
    }
    unsetenv("DOVREL_BANXICO_TOKEN");
    unsetenv("DOVREL_CONTACT_EMAIL");
    unsetenv("DOVREL_SAT_RESOURCES_DIR");
    setenv("DOVREL_HTTP_TIMEOUT_S", "7", 1);
    settings::load_dotenv(path.string());
    EXPECT_EQ(settings::get("banxico_token"), "tok=en");
    EXPECT_EQ(settings::get("contact_email"), "a@b.mx");
    EXPECT_EQ(settings::get("sat_resources_dir"), "/tmp/x y");
    EXPECT_EQ(settings::get("http_timeout_s"), "7");  // the environment wins
    EXPECT_NO_THROW(settings::load_dotenv("/nonexistent/.env"));
    std::filesystem::remove(path);
    for (const char* v : {"DOVREL_BANXICO_TOKEN", "DOVREL_CONTACT_EMAIL", "DOVREL_SAT_RESOURCES_DIR",
                          "DOVREL_HTTP_TIMEOUT_S"})
        unsetenv(v);
}

}  // namespace
}  // namespace dovrel
