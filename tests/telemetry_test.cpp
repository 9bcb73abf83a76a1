// Usage telemetry against loopback stand-ins of Google's token endpoint and
// Firestore: the signed token request, the commit that appends to a user's
// events without touching the rest of the document, the ".env" file, the
// ways telemetry stays off, and failures that are one log line each and
// never carry a secret. Log lines are read from the real standard output.
#include <gtest/gtest.h>

#include <QString>
#include <QSysInfo>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>

#include "app/login_event.h"
#include "app/startup.h"
#include "support/fake_firestore.h"
#include "support/fake_https.h"
#include "support/test_ca.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace dovrel::test {
namespace {

using Lines = std::vector<std::string>;

// A single service account shared by every test, created on first use, so the credentials put in
// the environment and the key each FakeGoogle is built with are always the same pair.
const TestServiceAccount& account() {
    static TestServiceAccount a;
    return a;
}

//! The lines the call writes to standard output.
Lines stdout_of(const std::function<void()>& run) {
    ::testing::internal::CaptureStdout();
    // Everything run prints between the two gtest capture calls is collected. The text is then
    // split on newlines, so an empty output gives no lines at all.
    run();
    std::istringstream in(::testing::internal::GetCapturedStdout());
    Lines lines;
    // A trailing newline adds no empty element: "a\nb\n" gives {"a", "b"}, and a last line without
    // a newline still counts.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string joined(const Lines& lines) {
    std::string out;
    // Each line gets its newline back, so the joined text of captured lines matches output that
    // ended in a newline.
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// rfind with start position 0 can only match at the beginning, so this is a prefix test. An empty
// prefix always matches.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

class Telemetry : public ::testing::Test {
protected:
    // Every variable the telemetry code reads here is cleared before each test, so nothing from
    // the shell or an earlier test leaks in.
    void SetUp() override {
        use_test_ca();
        for (const char* v : kVariables) unsetenv(v);
    }
    // The variables are cleared first, so the init call below finds no credentials. Its "not set"
    // line is captured and dropped rather than printed among the test output.
    void TearDown() override {
        for (const char* v : kVariables) unsetenv(v);
        stdout_of([] { init_firestore_client(); });  // off again for the next test
    }

    // The overwrite flag 1 replaces any value set earlier in the same test.
    static void use_credentials(const std::string& value) {
        setenv("FIREBASE_ADMIN_CREDENTIALS", value.c_str(), 1);
    }

    //! Nothing secret in `output`: the credentials, the private key, and the
    //! assertions and tokens the fake saw.
    static void expect_no_secrets(const std::string& output, const FakeGoogle* google = nullptr) {
        // The secrets are the whole Base64 credentials, then each body line of the PEM key. The
        // "-----" BEGIN/END marker lines are skipped because they are not secret and appear in any
        // PEM text.
        std::vector<std::string> secrets = {account().credentials()};
        std::istringstream pem(account().private_pem());
        for (std::string line; std::getline(pem, line);)
            if (!starts_with(line, "-----")) secrets.push_back(line);
        // When a fake is given, every token it issued and every signed assertion it received are
        // secrets too. Empty assertions are skipped because the check below rejects empty entries.
        if (google) {
            for (const auto& t : google->issued_tokens()) secrets.push_back(t);
            for (const auto& a : google->assertions()) {
                if (a.empty()) continue;
                secrets.push_back(a);
                secrets.push_back(a.substr(a.rfind('.') + 1));  // the signature
            }
        }
        // An empty entry would be found at position 0 of any output, so it fails at once. Only the
        // first 24 characters go into the failure message, so a failing test does not print the
        // whole secret.
        for (const auto& s : secrets) {
            ASSERT_FALSE(s.empty());
            EXPECT_EQ(output.find(s), std::string::npos) << "secret in the log: " << s.substr(0, 24);
        }
    }

    // This is the full list of variables that SetUp, TearDown and the table-driven cases clear
    // between runs.
    static constexpr const char* kVariables[] = {"FIREBASE_ADMIN_CREDENTIALS", "DOVREL_TELEMETRY",
                                                 "DOVREL_TELEMETRY_TIMEOUT_S", "DOVREL_FIRESTORE_URL",
                                                 "DOVREL_GOOGLE_TOKEN_URL"};
    // made_ is declared before dir_ and members are built in declaration order, so the directory
    // already exists when dir_ copies its path.
    TempDir made_{"dovrel_telemetry"};
    fs::path dir_ = made_.path();
};

// The typed-value form Firestore documents use for a string field, as in {"stringValue":
// "Windows"}.
json string_value(const std::string& s) { return {{"stringValue", s}}; }

// Two starts by one user append two records to one document; its other
// fields and earlier events stay. A new user gets a new document.
TEST_F(Telemetry, StartsAppendRecordsToTheUsersDocument) {
    FakeGoogle google(account());
    // An earlier event with a six-digit fraction, stored ahead of time. It must come back byte for
    // byte as the first element after two appends.
    const json earlier = {{"mapValue",
                           {{"fields",
                             {{"event", string_value("Program Launched")},
                              {"timestamp", string_value("2025-12-14T15:03:12.123456")},
                              {"os", string_value("Windows")},
                              {"version", string_value("10.0.19045")}}}}}};
    // The document also has a "plan" field, which must survive the commits. A commit that replaced
    // the whole document would drop it.
    google.put_document("user_activities/uid-1",
                        {{"plan", string_value("anual")}, {"events", {{"arrayValue", {{"values", json::array({earlier})}}}}}});
    use_credentials(account().credentials());

    Lines log;
    // The user uid-1 starts twice and uid-2 once. Each start runs init and then log, and must
    // print exactly one line, which is kept for the format check below.
    for (const char* user : {"uid-1", "uid-1", "uid-2"}) {
        const Lines lines = stdout_of([&] {
            init_firestore_client();
            log_event_with_metadata(user, "Program Launched");
        });
        ASSERT_EQ(lines.size(), 1u) << joined(lines);
        log.push_back(lines[0]);
    }
    EXPECT_EQ(google.problems(), Lines{});
    // Three token requests means each of the three start-ups fetched its own token.
    EXPECT_EQ(google.token_requests(), 3);
    expect_no_secrets(joined(log), &google);

    // value_or gives an empty object, so a missing document fails at the lookups below instead of
    // through an empty optional.
    const json doc = google.document("user_activities/uid-1").value_or(json::object());
    EXPECT_EQ(doc.value("plan", json()), string_value("anual"));
    const json events = doc.at("events").at("arrayValue").at("values");
    // Three events: the seeded one plus the two appended by uid-1's starts.
    ASSERT_EQ(events.size(), 3u) << doc.dump(1);
    EXPECT_EQ(events[0], earlier);
    const json created = google.document("user_activities/uid-2").value_or(json::object());
    // The new user's document holds only "events", with the single record of its one start.
    EXPECT_EQ(created.size(), 1u);
    ASSERT_EQ(created.at("events").at("arrayValue").at("values").size(), 1u);

    // The expected "os" is uname's sysname, and the expected "version" is Qt's kernel version,
    // both read on the machine running the test.
    utsname system{};
    ASSERT_EQ(uname(&system), 0);
    // The fraction is optional because the timestamp leaves out microseconds when they are zero,
    // as the last test checks.
    const std::regex iso(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)");
    // Indices 1 and 2 are the two new records. log[i - 1] is the line printed by the matching
    // start of uid-1.
    for (int i = 1; i <= 2; ++i) {
        const json fields = events[i]["mapValue"]["fields"];
        EXPECT_EQ(fields.size(), 4u);
        EXPECT_EQ(fields["event"], string_value("Program Launched"));
        EXPECT_EQ(fields["os"], string_value(system.sysname));
        EXPECT_EQ(fields["version"], string_value(QSysInfo::kernelVersion().toStdString()));
        const std::string stamp = fields["timestamp"]["stringValue"];
        EXPECT_TRUE(std::regex_match(stamp, iso)) << stamp;
        // The expected line is rebuilt from the stored fields. dump() adds the JSON quotes and
        // escapes that the log line should carry.
        EXPECT_EQ(log[i - 1], "Logged event: {\"event\": \"Program Launched\", \"timestamp\": \"" + stamp +
                                  "\", \"os\": " + fields["os"]["stringValue"].dump() +
                                  ", \"version\": " + fields["version"]["stringValue"].dump() + "}");
    }
    // The record's keys go out in their order (read back, Firestore keeps none).
    const std::string body = google.commit_bodies().at(0);
    // The chain e < t < o < v together with v != npos proves all four keys were found. npos is the
    // largest size_t, so a missing earlier key could not sit before v.
    const auto e = body.find("\"event\""), t = body.find("\"timestamp\""), o = body.find("\"os\""),
               v = body.find("\"version\"");
    EXPECT_TRUE(e < t && t < o && o < v && v != std::string::npos) << body;
}

// The ".env" beside the program feeds what the environment lacks; the
// environment's own value wins.
TEST_F(Telemetry, EnvFileFillsTheEnvironmentWithoutOverriding) {
    // The .env file is written in the test's temporary directory, and its path is passed
    // explicitly to load_environment.
    const fs::path dotenv = dir_ / ".env";
    struct Case {
        std::string name;
        std::optional<std::string> environment;  // FIREBASE_ADMIN_CREDENTIALS before loading
        std::string file;
        bool enabled;
    };
    const std::string good = account().credentials();
    // In the first case the file's value is not Base64, so telemetry staying on proves the
    // environment's value was kept. The second case checks that a comment line is skipped and
    // quotes are stripped. The third case shows a file setting that turns telemetry off.
    const Case cases[] = {
        {"environment wins", good, "FIREBASE_ADMIN_CREDENTIALS=not*base64\n", true},
        {"file fills", std::nullopt, "# telemetry\nFIREBASE_ADMIN_CREDENTIALS=\"" + good + "\"\n", true},
        {"file's opt-out", good, "DOVREL_TELEMETRY=off\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case because the previous case's file may have set variables in this
        // process.
        for (const char* v : kVariables) unsetenv(v);
        if (c.environment) use_credentials(*c.environment);
        // The temporary ofstream is destroyed at the end of the statement, so the file is flushed
        // and closed before it is loaded.
        std::ofstream(dotenv) << c.file;
        const Lines lines = stdout_of([&] { load_environment(dotenv); init_firestore_client(); });
        ASSERT_GE(lines.size(), 1u);
        EXPECT_EQ(lines[0], "Environment variables loaded successfully from: " + dotenv.string());
        // When enabled, only the load line appears. When turned off, the opt-out line follows it.
        EXPECT_EQ(lines.size(), c.enabled ? 1u : 2u) << joined(lines);
        EXPECT_EQ(telemetry_enabled(), c.enabled);
        expect_no_secrets(joined(lines));
    }

    // A ".env" that cannot be read is one line; start-up goes on without it.
    fs::remove(dotenv);
    // A directory named .env exists but cannot be read as a file, which gives the error path
    // rather than the "not found" one.
    fs::create_directory(dotenv);
    for (const char* v : kVariables) unsetenv(v);
    const Lines lines = stdout_of([&] { load_environment(dotenv); init_firestore_client(); });
    ASSERT_EQ(lines.size(), 2u) << joined(lines);
    EXPECT_TRUE(starts_with(lines[0], "Error loading .env file: ")) << lines[0];
    EXPECT_EQ(lines[1], "FIREBASE_ADMIN_CREDENTIALS not set in environment. Analytics disabled.");
}

// Without credentials, or turned off by the user, telemetry says so once and
// never reaches the network.
TEST_F(Telemetry, StaysOffAndSendsNothing) {
    FakeGoogle google(account());
    struct Case {
        std::optional<std::string> credentials;
        std::optional<std::string> setting;
        std::string line;
    };
    // An empty FIREBASE_ADMIN_CREDENTIALS counts as unset. The opt-out accepts "off", "0" and
    // "FALSE", which includes an upper-case spelling.
    const std::string not_set = "FIREBASE_ADMIN_CREDENTIALS not set in environment. Analytics disabled.";
    const std::string opted_out = "Telemetry turned off in the settings. Analytics disabled.";
    const Case cases[] = {
        {std::nullopt, std::nullopt, not_set},
        {"", std::nullopt, not_set},
        {account().credentials(), "off", opted_out},
        {account().credentials(), "0", opted_out},
        {account().credentials(), "FALSE", opted_out},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line + " / " + c.setting.value_or("default"));
        unsetenv("FIREBASE_ADMIN_CREDENTIALS");
        unsetenv("DOVREL_TELEMETRY");
        if (c.credentials) use_credentials(*c.credentials);
        if (c.setting) setenv("DOVREL_TELEMETRY", c.setting->c_str(), 1);
        // init must print exactly the one expected line, and the following log call must print
        // nothing.
        EXPECT_EQ(stdout_of([] { init_firestore_client(); }), Lines{c.line});
        EXPECT_FALSE(telemetry_enabled());
        EXPECT_EQ(stdout_of([] { log_event_with_metadata("uid", "Program Launched"); }), Lines{});
    }
    // Across all cases the fake saw neither a token request nor a commit.
    EXPECT_EQ(google.token_requests(), 0);
    EXPECT_EQ(google.commit_bodies(), Lines{});

    // And without any ".env" beside the program: the two lines of a plain start.
    for (const char* v : {"FIREBASE_ADMIN_CREDENTIALS", "DOVREL_TELEMETRY"}) unsetenv(v);
    // With no .env at all, the load step reports the missing path and start-up goes on.
    const Lines lines = stdout_of([&] { load_environment(dir_ / ".env"); init_firestore_client(); });
    EXPECT_EQ(lines, (Lines{".env file not found at: " + (dir_ / ".env").string(), not_set}));
}

// The key is written unencrypted into a memory BIO. The BIO's buffer is copied into the string
// before BIO_free releases it.
std::string pem_of(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

// Credentials that cannot be used give one line naming the step, never any
// of their content, and telemetry stays off.
TEST_F(Telemetry, UnusableCredentialsAreOneLineAndTelemetryStaysOff) {
    FakeGoogle google(account());
    // Each call takes a fresh copy of the valid key file, applies one change and re-encodes it, so
    // every case breaks exactly one thing.
    auto with = [](const std::function<void(json&)>& change) {
        json key = account().key_file();
        change(key);
        return base64(key.dump());
    };
    // A P-256 key gives a well-formed PEM, so its case can only fail at the check that the key is
    // RSA.
    EVP_PKEY* ec = EVP_EC_gen("P-256");
    const std::string ec_pem = pem_of(ec);
    EVP_PKEY_free(ec);
    const std::string text = account().key_file().dump();
    struct Case {
        std::string credentials;
        std::string error;
    };
    // Appending "=" to valid Base64 breaks its padding. The bytes \xff\xfe are not UTF-8. Cutting
    // before "-----END" leaves the JSON inside the private_key string.
    const Case cases[] = {
        {"este no es base64!", "the credentials are not valid Base64"},
        {account().credentials() + "=", "the credentials are not valid Base64"},
        {base64("{\"type\": \"service_account\", \"x\": \"\xff\xfe\"}"), "the credentials are not UTF-8 text"},
        // Cut short: a parser would quote the key it stopped in.
        {base64(text.substr(0, text.find("-----END"))), "the credentials are not a JSON object"},
        {with([](json& k) { k["type"] = "authorized_user"; }),
         "the credentials are not a service account key (\"type\" must be \"service_account\")"},
        {with([](json& k) { k.erase("private_key"); }), "the credentials have no \"private_key\""},
        {with([](json& k) { k.erase("client_email"); }), "the credentials have no \"client_email\""},
        {with([](json& k) { k["project_id"] = "../../otro/proyecto"; }),
         "the \"project_id\" of the credentials is not a valid project id"},
        {with([](json& k) {
             // The key keeps its header and the first 200 characters, then gets an END marker. It
             // looks like PEM, but its body is cut short.
             const std::string pem = k["private_key"];
             k["private_key"] = pem.substr(0, 200) + "\n-----END PRIVATE KEY-----\n";
         }),
         "the private key of the credentials is not a readable PEM key"},
        {with([&](json& k) { k["private_key"] = ec_pem; }), "the private key of the credentials is not an RSA key"},
    };
    // The log call after each failed init must add no line, because telemetry is off.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        use_credentials(c.credentials);
        const Lines lines = stdout_of([] {
            init_firestore_client();
            log_event_with_metadata("uid", "Program Launched");
        });
        // Exactly one line, naming the failed step with the "Error initializing Firebase: "
        // prefix.
        EXPECT_EQ(lines, Lines{"Error initializing Firebase: " + c.error});
        EXPECT_FALSE(telemetry_enabled());
        expect_no_secrets(joined(lines));
    }
    // None of the broken credentials got as far as asking for a token.
    EXPECT_EQ(google.token_requests(), 0);
}

// Every failure of the exchange is one "Failed to log event" line that never
// quotes the assertion, the token or the key, even when the server does.
TEST_F(Telemetry, FailedEventIsOneLineWithoutSecrets) {
    FakeGoogle google(account());
    // It serves as an endpoint that never answers, for the timeout cases.
    SilentServer silent;
    use_credentials(account().credentials());
    // A one-second timeout keeps the never-answering cases short.
    setenv("DOVREL_TELEMETRY_TIMEOUT_S", "1", 1);
    struct Case {
        std::string name;
        std::string user_id = "uid";
        // The reply the fake gives in place of its normal answer. nullopt means the normal answer.
        std::optional<FakeGoogle::Reply> token, commit;
        std::string firestore_url;  // empty: the fake
        std::string token_url;      // empty: the fake
        std::string error;          // part of the line after the prefix
    };
    // As the case names say, the server's replies quote the assertion or the Authorization header,
    // and the expected lines show it as [hidden]. A token with CR LF counts as unusable. An HTML
    // error page leaves only the status. The cases with an empty error have varying text, so only
    // the prefix is checked.
    const Case cases[] = {
        {"token refused, quoting the assertion", "uid",
         FakeGoogle::Reply{400, R"({"error": "invalid_grant", "error_description": "bad JWT {assertion}"})"},
         std::nullopt, "", "", "the token endpoint answered 400 Bad Request: invalid_grant (bad JWT [hidden])"},
        {"token endpoint gives no token", "uid", FakeGoogle::Reply{200, R"({"token_type": "Bearer"})"},
         std::nullopt, "", "", "the token endpoint gave no usable access token"},
        {"token with a line break", "uid",
         FakeGoogle::Reply{200, R"({"access_token": "ya29.x\r\nX-Injected: 1"})"}, std::nullopt, "", "",
         "the token endpoint gave no usable access token"},
        {"commit refused, quoting the header", "uid", std::nullopt,
         FakeGoogle::Reply{403, R"({"error": {"code": 403, "status": "PERMISSION_DENIED",
                                    "message": "Missing permissions for {authorization}"}})"},
         "", "", "Firestore answered 403 Forbidden: PERMISSION_DENIED: Missing permissions for Bearer [hidden]"},
        {"commit answered by a proxy page", "uid", std::nullopt,
         FakeGoogle::Reply{502, "<html><body>\n<h1>Bad Gateway</h1>\n</body></html>"}, "", "",
         "Firestore answered 502 Bad Gateway"},
        {"empty user id", "", std::nullopt, std::nullopt, "", "", "the user id is empty"},
        {"user id with a slash", "uid/otro/doc", std::nullopt, std::nullopt, "", "",
         "the user id is not a valid document id"},
        {"Firestore never answers", "uid", std::nullopt, std::nullopt, silent.url(""), "", ""},
        {"token endpoint never answers", "uid", std::nullopt, std::nullopt, "", silent.url("/token"), ""},
        {"nothing listens", "uid", std::nullopt, std::nullopt,
         "https://127.0.0.1:" + std::to_string(unused_port()), "", ""},
    };
    // SetUp cleared this variable, so the value read here is the one left by the FakeGoogle built
    // above. Cases with an empty URL put it back.
    const std::string fake_firestore = std::getenv("DOVREL_FIRESTORE_URL");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both overrides are set on every case, so a nullopt case restores the fake's normal
        // replies.
        google.fail_token(c.token);
        google.fail_commit(c.commit);
        setenv("DOVREL_FIRESTORE_URL", c.firestore_url.empty() ? fake_firestore.c_str() : c.firestore_url.c_str(), 1);
        setenv("DOVREL_GOOGLE_TOKEN_URL", c.token_url.empty() ? google.token_url().c_str() : c.token_url.c_str(), 1);
        const Lines lines = stdout_of([&] {
            init_firestore_client();
            log_event_with_metadata(c.user_id, "Program Launched");
        });
        // Whatever the failure, it is exactly one line.
        ASSERT_EQ(lines.size(), 1u) << joined(lines);
        if (c.error.empty())
            EXPECT_TRUE(starts_with(lines[0], "Failed to log event: ")) << lines[0];
        else
            EXPECT_EQ(lines[0], "Failed to log event: " + c.error);
        expect_no_secrets(joined(lines), &google);
    }
    // No case got a commit through for "uid".
    EXPECT_FALSE(google.document("user_activities/uid").has_value());
}

// TZ is set to UTC so that local time equals UTC. The old value is saved and restored afterwards,
// since TZ and tzset affect the whole process.
TEST(TelemetryText, LocalTimeHasMicrosecondsOnlyWhenNotZero) {
    const char* saved = std::getenv("TZ");
    const std::string saved_tz = saved ? saved : "";
    setenv("TZ", "UTC", 1);
    tzset();
    using namespace std::chrono;
    const system_clock::time_point base{seconds(1765724592)};  // 2025-12-14 15:03:12 UTC
    // A zero fraction is left out entirely. Any other fraction is zero-padded to six digits, so 1
    // microsecond shows as ".000001".
    const std::pair<microseconds, std::string> cases[] = {
        {microseconds(0), "2025-12-14T15:03:12"},
        {microseconds(123456), "2025-12-14T15:03:12.123456"},
        {microseconds(1), "2025-12-14T15:03:12.000001"},
        {microseconds(999999), "2025-12-14T15:03:12.999999"},
    };
    for (const auto& [micro, text] : cases) EXPECT_EQ(iso_local_time(base + micro), text);
    // TZ is restored only if it was set before. Otherwise it is unset, and tzset re-reads it
    // either way.
    if (saved) setenv("TZ", saved_tz.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

}  // namespace
}  // namespace dovrel::test
