// tests/net_test.cpp
//
// The HTTPS client against loopback fakes signed by the test CA, and the
// settings it reads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "base/dotenv.h"
#include "net/https_client.h"
#include "net/settings.h"
#include "support/fake_https.h"
#include "support/test_ca.h"

namespace dovrel {
namespace {

using test::FakeHttpsServer;

// Each test starts out trusting the test CA and ends with DOVREL_CA_BUNDLE removed. This keeps a
// bundle set by one test, including the unreadable path set in TransportFailuresThrow, from
// reaching the next test or the Settings tests.
class HttpsClientTest : public ::testing::Test {
protected:
    void SetUp() override { test::use_test_ca(); }
    void TearDown() override { unsetenv("DOVREL_CA_BUNDLE"); }
};

TEST_F(HttpsClientTest, GetAndPostCarryHeadersAndBinaryBodies) {
    FakeHttpsServer server;
    std::string seen_auth, seen_type, seen_body;
    // The explicit length of 8 is required because the first byte is NUL, and the pointer-only
    // constructor would stop there and give an empty string. The bytes include 0xFF, CR LF and
    // 0x7F, so any text or line-ending handling of a body would show up as a mismatch.
    const std::string binary("\x00\x01\xff\r\n\x7f" "PK", 8);
    // The handler writes into locals captured by reference, so each request overwrites seen_auth.
    // A request without Authorization leaves it empty, which the third request relies on.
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
    // Header names come back in lower case whatever case the server sent, so "X-Token-Name" is
    // found as "x-token-name".
    EXPECT_EQ(got.headers.at("x-token-name"), "abc");
    EXPECT_EQ(got.headers.at("content-type"), "application/octet-stream");
    EXPECT_EQ(seen_auth, "WRAP access_token=\"x\"");

    // The same client posts next: nothing of the GET (headers, method) leaks in.
    HttpResponse posted = client.post(server.url("/soap"), binary, {{"Content-Type", "text/xml; charset=utf-8"}});
    EXPECT_EQ(posted.status, 201);
    // The reason phrase follows the status: 201 gives "Created" here, and 404 gives "Not Found"
    // below.
    EXPECT_EQ(posted.reason, "Created");
    EXPECT_EQ(posted.body, "<ok/>");
    EXPECT_EQ(seen_type, "text/xml; charset=utf-8");
    EXPECT_EQ(seen_body, binary);

    // The third request sends no headers, and seen_auth must end empty. That proves the
    // Authorization passed to the first get applied to that call only and was not kept on the
    // client.
    HttpResponse again = client.get(server.url("/file"));
    EXPECT_EQ(again.body, binary);
    EXPECT_EQ(seen_auth, "");
}

// A 404 returns normally with its status, reason and body. Only ok() reports it, as false; nothing
// is thrown.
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
    // Only the final answer's headers are returned, so the X-Old header set on the redirecting
    // response is absent after following it to /new.
    EXPECT_EQ(got.headers.count("x-old"), 0u);
}

TEST_F(HttpsClientTest, TransportFailuresThrow) {
    FakeHttpsServer server;
    server.http().Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("secret", "text/plain");
    });
    server.start();

    // Turns a call into the text of the HttpError it throws, or "no failure", so the checks can
    // search the message. Any other exception type escapes.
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
    // The call is repeated after << only to print the message when the search fails.
    EXPECT_NE(failure(server.url()).find("certificate"), std::string::npos) << failure(server.url());
    try {
        HttpsClient(5).get(server.url());
    } catch (const HttpError& e) {
        // A certificate rejection is classed as unreachable, the same kind as the refused
        // connection below.
        EXPECT_EQ(e.kind(), HttpError::Kind::unreachable);
    }
    // A bundle that cannot be read fails closed rather than skipping checks.
    setenv("DOVREL_CA_BUNDLE", "/nonexistent/ca.pem", 1);
    // With the bundle path unreadable the request must still fail, not fall back to no
    // verification.
    EXPECT_NE(failure(server.url()), "no failure");
    test::use_test_ca();
    EXPECT_NO_THROW(HttpsClient(5).get("https://localhost:" + std::to_string(server.port()) + "/"));

    try {
        // unused_port gives a port with nothing listening, so the connection is refused before any
        // TLS happens.
        HttpsClient(5).get("https://127.0.0.1:" + std::to_string(test::unused_port()) + "/");
        ADD_FAILURE() << "connection refused did not throw";
    } catch (const HttpError& e) {
        EXPECT_NE(std::string(e.what()), "");
        EXPECT_EQ(e.kind(), HttpError::Kind::unreachable);
    }
}

// The limit holds for the body as decoded: 64 MiB of zeros travel as a few
// dozen kilobytes of gzip. An announced length over the limit, and a chunked
// body that grows past it, stop the same way; a body of exactly the limit
// passes, and the limit is per client.
TEST_F(HttpsClientTest, BodiesStopAtTheLimitAfterDecoding) {
    // 64 MiB of zeros (67,108,864 bytes) compressed with gzip, then served with Content-Encoding:
    // gzip. A limit checked only on the wire bytes would let it through.
    std::string bomb;
    {
        httplib::detail::gzip_compressor gzip;
        const std::string zeros(64 << 20, '\0');
        // The flag true marks this as the final input, so the stream is finished. Each output
        // piece is appended to bomb, and returning true continues.
        ASSERT_TRUE(gzip.compress(zeros.data(), zeros.size(), true, [&](const char* data, size_t n) {
            bomb.append(data, n);
            return true;
        }));
    }
    // Checks that the compressed form really is small, under 1,048,576 bytes, so the failure below
    // comes from the decoded size.
    ASSERT_LT(bomb.size(), 1u << 20);
    FakeHttpsServer server;
    server.http().Get("/gzip", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Encoding", "gzip");
        res.set_content(bomb, "application/octet-stream");
    });
    server.http().Get("/sized", [](const httplib::Request&, httplib::Response& res) {
        // 4097 bytes, one over the limit, sent with its length announced up front.
        res.set_content(std::string(4097, 'x'), "application/octet-stream");
    });
    // Exactly 4096 bytes: the limit is inclusive, so this one passes.
    server.http().Get("/exact", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(4096, 'x'), "application/octet-stream");
    });
    server.http().Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
        // Five 1000-byte pieces give 5000 bytes with no announced length, so only counting while
        // reading can stop it.
        res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
            const std::string piece(1000, 'x');
            for (int i = 0; i < 5; ++i) sink.write(piece.data(), piece.size());
            sink.done();
            return true;
        });
    });
    server.start();

    HttpsClient client(10);
    client.set_max_body_bytes(4096);
    for (const char* path : {"/gzip", "/sized", "/chunked"}) {
        try {
            client.get(server.url(path));
            ADD_FAILURE() << path << " passed the limit";
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), HttpError::Kind::too_large) << path << ": " << e.what();
            // All three paths give the same message. It names host and port from the URL but not
            // the path, along with the configured limit.
            EXPECT_EQ(std::string(e.what()),
                      "la respuesta de 127.0.0.1:" + std::to_string(server.port()) +
                          " rebasa el límite de 4096 bytes")
                << path;
        }
    }
    EXPECT_EQ(client.get(server.url("/exact")).body.size(), 4096u);

    // The setting gives every new client its limit.
    setenv("DOVREL_HTTP_MAX_BODY_BYTES", "1000", 1);
    HttpsClient by_setting(10);
    unsetenv("DOVREL_HTTP_MAX_BODY_BYTES");
    EXPECT_EQ(by_setting.max_body_bytes(), 1000u);
    // The 4096-byte /exact now exceeds that client's 1000-byte limit.
    EXPECT_THROW(by_setting.get(server.url("/exact")), HttpError);
    // With no setting, the default is 256 MiB, which is 268,435,456 bytes.
    EXPECT_EQ(HttpsClient(10).max_body_bytes(), std::size_t{256} << 20);
}

// A secure request never follows a redirect to plain HTTP, however the
// scheme of its address is written.
TEST_F(HttpsClientTest, SecureRequestsRefuseRedirectsToPlainHttp) {
    // A plain-HTTP httplib server on a loopback port chosen by the system, serving the redirect
    // target.
    httplib::Server plain;
    plain.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("plain", "text/plain");
    });
    const int plain_port = plain.bind_to_any_port("127.0.0.1");
    std::thread plain_thread([&] { plain.listen_after_bind(); });
    while (!plain.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    FakeHttpsServer server;
    server.http().Get("/down", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("http://127.0.0.1:" + std::to_string(plain_port) + "/");
    });
    server.start();
    const std::string rest = "://127.0.0.1:" + std::to_string(server.port()) + "/down";
    // Upper, lower and mixed case of the scheme must all be treated as secure. Each one must throw
    // when redirected to http.
    for (const std::string scheme : {"https", "HTTPS", "Https"})
        EXPECT_THROW(HttpsClient(5).get(scheme + rest), HttpError) << scheme;
    // A plain address may go either way.
    EXPECT_EQ(HttpsClient(5).get("http://127.0.0.1:" + std::to_string(plain_port) + "/").body, "plain");
    // stop() ends listen_after_bind so the join can return. Without it, the join would block
    // forever.
    plain.stop();
    plain_thread.join();
}

// Time limits feed sums and products (a margin, a factor, milliseconds):
// any number of digits is cut to a day rather than overflowing.
TEST(Settings, HugeNumbersAreCutToTheirBound) {
    // 23 digits exceed any 64-bit integer, yet the result is clamped instead of an error. 86401 is
    // also clamped, to 86400, one day.
    setenv("DOVREL_DOF_TIMEOUT_S", "99999999999999999999999", 1);
    EXPECT_EQ(settings::get_seconds("dof_timeout_s"), settings::kMaxSeconds);
    setenv("DOVREL_DOF_TIMEOUT_S", "86401", 1);
    EXPECT_EQ(settings::get_seconds("dof_timeout_s"), 86400);
    unsetenv("DOVREL_DOF_TIMEOUT_S");
    setenv("DOVREL_MAX_XML_BYTES", "99999999999999999999999", 1);
    // Byte sizes are clamped to half the largest size_t, leaving room for sums without wraparound.
    EXPECT_EQ(settings::get_bytes("max_xml_bytes"), std::numeric_limits<std::size_t>::max() / 2);
    // Zero, a negative number, exponent notation and an empty value are rejected, not clamped.
    for (const char* bad : {"0", "-1", "1e9", ""}) {
        setenv("DOVREL_MAX_XML_BYTES", bad, 1);
        EXPECT_THROW(settings::get_bytes("max_xml_bytes"), std::invalid_argument) << bad;
    }
    unsetenv("DOVREL_MAX_XML_BYTES");
    // When unset, the default is 64 MiB, which is 67,108,864 bytes.
    EXPECT_EQ(settings::get_bytes("max_xml_bytes"), std::size_t{64} << 20);
}

// The silent server accepts but never answers. With a 1-second client limit, both get and post
// must throw well within the 20-second bound.
TEST_F(HttpsClientTest, TimeLimitEndsASilentExchange) {
    test::SilentServer silent;
    HttpsClient client(1);
    auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(client.get(silent.url()), HttpError);
    EXPECT_THROW(client.post(silent.url(), "x"), HttpError);
    // Generous bound: only a missing limit (minutes) must fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// A setting named "dof_timeout_s" is read from DOVREL_DOF_TIMEOUT_S, with 30 used when the
// variable is unset.
TEST(Settings, EnvironmentOverridesDefaultsAndDotenvFillsOnlyUnset) {
    unsetenv("DOVREL_DOF_TIMEOUT_S");
    EXPECT_EQ(settings::get_seconds("dof_timeout_s"), 30);
    setenv("DOVREL_DOF_TIMEOUT_S", "3", 1);
    // get returns the raw text, and get_seconds parses and checks it. A unit suffix such as "3s"
    // is rejected.
    EXPECT_EQ(settings::get("dof_timeout_s"), "3");
    EXPECT_EQ(settings::get_seconds("dof_timeout_s"), 3);
    for (const char* bad : {"0", "-2", "3s", ""}) {
        setenv("DOVREL_DOF_TIMEOUT_S", bad, 1);
        EXPECT_THROW(settings::get_seconds("dof_timeout_s"), std::invalid_argument) << bad;
    }
    unsetenv("DOVREL_DOF_TIMEOUT_S");
    // A name outside the known settings throws, even though no variable is set for it.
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
    // Three variables are cleared so the file can fill them. DOVREL_HTTP_TIMEOUT_S is set to 7 to
    // show the file's 99 does not replace a value already present.
    unsetenv("DOVREL_BANXICO_TOKEN");
    unsetenv("DOVREL_CONTACT_EMAIL");
    unsetenv("DOVREL_SAT_RESOURCES_DIR");
    setenv("DOVREL_HTTP_TIMEOUT_S", "7", 1);
    load_dotenv(path);
    EXPECT_EQ(settings::get("banxico_token"), "tok=en");
    EXPECT_EQ(settings::get("contact_email"), "a@b.mx");
    EXPECT_EQ(settings::get("sat_resources_dir"), "/tmp/x y");
    EXPECT_EQ(settings::get("http_timeout_s"), "7");  // the environment wins
    // A missing .env file is not an error.
    EXPECT_NO_THROW(load_dotenv("/nonexistent/.env"));
    std::filesystem::remove(path);
    // Clears every variable the file or test set, so later tests start from defaults.
    for (const char* v : {"DOVREL_BANXICO_TOKEN", "DOVREL_CONTACT_EMAIL", "DOVREL_SAT_RESOURCES_DIR",
                          "DOVREL_HTTP_TIMEOUT_S"})
        unsetenv(v);
}

}  // namespace
}  // namespace dovrel
