// The shell's core: version numbers, the log line, the user id, the
// background loads, and the installer's signature check.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "base/console_progress.h"
#include "base/log_line.h"
#include "app/startup.h"
#include "app/update_check.h"
#include "app/version.h"
#include "support/signing_key.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace dovrel {
namespace {

using Version = std::vector<long long>;

// Each case pairs raw text with the parts parse_version must return. Blanks around the text and
// around each part, and a sign on a part, are accepted, so " 5 . +2 . 0 " gives {5, 2, 0}. Any
// other text, including an empty part, trailing junk, a lone sign or a part too large for long
// long, gives {0, 0, 0}.
TEST(ParseVersion, ReadsDottedNumbersAndFallsBackToZero) {
    struct Case {
        const char* text;
        Version expected;
    } cases[] = {
        {"5.2.0", {5, 2, 0}},
        {"  5.2.0 \r\n", {5, 2, 0}},
        {"5.3.0\n", {5, 3, 0}},
        {"5.10.0", {5, 10, 0}},
        {"5.2", {5, 2}},
        {"7", {7}},
        {" 5 . +2 . 0 ", {5, 2, 0}},
        {"5.-1.0", {5, -1, 0}},
        {"5.x", {0, 0, 0}},
        {"5..0", {0, 0, 0}},
        {"5.2.", {0, 0, 0}},
        {"", {0, 0, 0}},
        {"   ", {0, 0, 0}},
        {"5.2.0a", {0, 0, 0}},
        {"5.2 0", {0, 0, 0}},
        {"+", {0, 0, 0}},
        {"99999999999999999999.0", {0, 0, 0}},
        {"<html><body>404 Not Found</body></html>", {0, 0, 0}},
    };
    // The streamed text names the failing input, since the failure message otherwise shows only
    // the two vectors.
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.expected) << '"' << c.text << '"';
}

// Version is a std::vector<long long>, so < compares part by part and a shorter prefix is less:
// 5.2 < 5.2.0, and 5.10.0 > 5.9.9 because 10 > 9 as numbers.
TEST(ParseVersion, ComparesPartByPartWithPrefixesOlder) {
    EXPECT_LT(parse_version("5.2"), parse_version("5.2.0"));
    EXPECT_GT(parse_version("5.10.0"), parse_version("5.9.9"));
    EXPECT_LT(parse_version("5.2.0"), parse_version("5.2.0.1"));
    EXPECT_FALSE(parse_version("5.2.0") < parse_version("5.2.0"));

    struct Case {
        const char* latest;
        bool offered;
    } cases[] = {
        {"5.10.0", true}, {"5.3.0\n", true}, {"6", true},     {"5.2.0.1", true},
        {"5.2.0", false}, {"5.2", false},    {"5.1.9", false}, {"oops", false},
        {"", false},
    };
    // These cases expect an offer only for text that parses above 5.2.0. Unreadable or empty text
    // parses to zeros, so it is never offered.
    for (const auto& c : cases) EXPECT_EQ(update_offered(c.latest), c.offered) << c.latest;
}

// The stamps of a known local time: a 12-hour clock with the marker where
// the time locale has one (C), a 24-hour clock and no trailing blank where it
// has none (es_MX, whose empty marker once gave "08_56_09  XML_a_Excel").
TEST(LogLine, StampsInTheEnvironmentsTimeLocale) {
    // LC_ALL overrides LC_TIME, so it is cleared first; otherwise each setenv of LC_TIME below
    // would have no effect on the stamps.
    unsetenv("LC_ALL");
    std::tm t{};
    // tm_year counts from 1900 and tm_mon from 0, so 11 is December.
    t.tm_year = 2025 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 14;
    t.tm_min = 15;
    t.tm_sec = 42;
    auto at = [&t](int hour) {
        t.tm_hour = hour;
        // A value of -1 lets mktime decide on daylight saving itself, so the local hour stays the
        // one that was set.
        t.tm_isdst = -1;
        return std::mktime(&t);
    };
    struct Case {
        const char* locale;
        int hour;
        std::string log, file, day_first, date;
    } cases[] = {
        {"C", 15, "2025 Dec 14, 03:15:42 PM", "2025 Dec 14, 03_15_42 PM",
         "14 Dec 2025, 03:15:42 PM", "2025 Dec 14"},
        {"C", 9, "2025 Dec 14, 09:15:42 AM", "2025 Dec 14, 09_15_42 AM",
         "14 Dec 2025, 09:15:42 AM", "2025 Dec 14"},
        {"es_MX.UTF-8", 15, "2025 dic 14, 15:15:42", "2025 dic 14, 15_15_42",
         "14 dic 2025, 15:15:42", "2025 dic 14"},
        {"es_MX.UTF-8", 8, "2025 dic 14, 08:15:42", "2025 dic 14, 08_15_42",
         "14 dic 2025, 08:15:42", "2025 dic 14"},
    };
    // Holds the last locale that could not be adopted. Its cases are skipped, the others still
    // run, and the test is marked skipped only at the end.
    std::string missing;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + std::to_string(c.hour));
        setenv("LC_TIME", c.locale, 1);
        init_time_locale();
        // Passing nullptr only asks for the current LC_TIME name. If init_time_locale could not
        // adopt the requested locale, the name differs from it.
        if (std::string(std::setlocale(LC_TIME, nullptr)) != c.locale) {
            missing = c.locale;  // scripts/setup.sh generates es_MX.UTF-8
            continue;
        }
        const std::time_t when = at(c.hour);
        EXPECT_EQ(log_stamp(when), c.log);
        EXPECT_EQ(file_stamp(when), c.file);
        EXPECT_EQ(day_first_stamp(when), c.day_first);
        EXPECT_EQ(date_stamp(when), c.date);
    }
    // C is restored so later tests, such as the many-thread log test, get English months and
    // AM/PM.
    setenv("LC_TIME", "C", 1);
    init_time_locale();
    if (!missing.empty()) GTEST_SKIP() << "time locale " << missing << " is not installed";
}

// The progress line is rewritten in place; a log line (from any thread) or
// an error written while it is open starts on a line of its own.
TEST(ConsoleProgress, EndsItsLineBeforeAnythingElseIsWritten) {
    // A temporary file stands in for the terminal so every byte written to it can be read back.
    std::FILE* terminal = std::tmpfile();
    ASSERT_TRUE(terminal);
    // Flushes and rewinds, then reads the file from the start. Each call therefore returns
    // everything written so far, not just the newest part.
    auto contents = [terminal] {
        std::fflush(terminal);
        std::rewind(terminal);
        std::string text;
        for (int c; (c = std::fgetc(terminal)) != EOF;) text += static_cast<char>(c);
        return text;
    };
    std::vector<std::string> logged;
    // The sink lambda captures nothing, so it reaches the vector through a static pointer.
    static std::vector<std::string>* sink = nullptr;
    sink = &logged;
    set_log_sink([](const std::string& line) { sink->push_back(line); });
    {
        // With true the progress writes each update after a carriage return, as the expected text
        // shows.
        ConsoleProgress progress(terminal, true);
        progress.attach_to_log();
        progress.update("Leyendo", 1, 3);
        // The thread is joined before contents() is read, so the newline that ends the open line
        // is already written. The message itself goes to the sink, not to this file.
        std::thread([] { log_line("Sin internet."); }).join();
        EXPECT_EQ(contents(), "\rLeyendo 1/3\n");
        progress.update("Leyendo", 2, 3);
        progress.end_line();  // before an error text
        // The second call writes nothing: the expected text has a single newline after 2/3.
        progress.end_line();  // nothing open: nothing written
        progress.update("Leyendo", 3, 3);
        log_line("Lectura completada.");
        EXPECT_EQ(contents(), "\rLeyendo 1/3\n\rLeyendo 2/3\n\rLeyendo 3/3\n");
        progress.update("Leyendo", 1, 2);
    }
    // Destroyed with the line open: ended, and no longer attached to the log.
    EXPECT_EQ(contents(), "\rLeyendo 1/3\n\rLeyendo 2/3\n\rLeyendo 3/3\n\rLeyendo 1/2\n");
    log_line("Proceso concluido.");
    set_log_sink(nullptr);
    // The three messages are "Sin internet.", "Lectura completada." and "Proceso concluido.". The
    // last one still reaches the sink after the progress is gone.
    EXPECT_EQ(logged.size(), 3u);
    std::fclose(terminal);
}

// Standard error sent to a file: no "\r", no half lines, and a short run
// logs only its last count of each stage.
TEST(ConsoleProgress, AFileGetsWholeLines) {
    std::FILE* file = std::tmpfile();
    ASSERT_TRUE(file);
    {
        // Built without the flag, so lines carry no carriage return. Of 500 updates only "500/500"
        // appears, and the destructor ends the open "Escribiendo" line.
        ConsoleProgress progress(file);
        for (int i = 1; i <= 500; ++i) progress.update("Leyendo", i, 500);
        progress.end_line();
        progress.update("Escribiendo", 1, 2);
        progress.update("Escribiendo", 2, 2);
    }
    std::fflush(file);
    std::rewind(file);
    std::string text;
    for (int c; (c = std::fgetc(file)) != EOF;) text += static_cast<char>(c);
    EXPECT_EQ(text, "Leyendo 500/500\nEscribiendo 2/2\n");
    std::fclose(file);
}

// Lines reach standard output whole and stamped even when many threads log
// at once.
TEST(LogLine, WritesWholeStampedLinesFromManyThreads) {
    // The C locale keeps month names and AM/PM in the form the regex below expects.
    setenv("LC_TIME", "C", 1);
    init_time_locale();
    const fs::path out = fs::temp_directory_path() / ("dovrel_log_" + std::to_string(getpid()));
    // Flushing first keeps earlier buffered output out of the capture file.
    std::fflush(stdout);
    // dup keeps the real standard output descriptor, and freopen sends stdout to the file. dup2
    // later puts the saved descriptor back.
    const int saved = dup(fileno(stdout));
    ASSERT_TRUE(std::freopen(out.c_str(), "w", stdout));

    // 8 threads of 200 lines each make 1600 lines, plus the two final lines, so 1602 are expected.
    constexpr int threads = 8, per_thread = 200;
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([i] {
            for (int j = 0; j < per_thread; ++j)
                log_line("Hilo " + std::to_string(i) + " línea " + std::to_string(j) + " de prueba.");
        });
    for (auto& t : pool) t.join();
    log_line("Proceso concluido.");
    log_plain("sin estampa");

    std::fflush(stdout);
    dup2(saved, fileno(stdout));
    close(saved);

    std::ifstream in(out);
    // Group 2 holds the message after the stamp; the month is three letters starting with a
    // capital, as in the C locale.
    const std::regex stamped(R"(\d{4} [A-Z][a-z]{2} \d{2}, \d{2}:\d{2}:\d{2} (AM|PM) (.*))");
    const std::regex thread_line(R"(Hilo (\d) línea (\d+) de prueba\.)");
    // next[i] is the line number expected next from thread i, so a line that is lost, repeated or
    // out of order fails.
    std::vector<int> next(threads, 0);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    fs::remove(out);
    ASSERT_EQ(lines.size(), threads * per_thread + 2u);
    // The bound k + 2 < size leaves out the last two lines, which are checked separately below.
    for (std::size_t k = 0; k + 2 < lines.size(); ++k) {
        std::smatch m, t;
        ASSERT_TRUE(std::regex_match(lines[k], m, stamped)) << lines[k];
        const std::string message = m[2];
        ASSERT_TRUE(std::regex_match(message, t, thread_line)) << lines[k];
        // Each thread's lines keep the order in which it wrote them.
        EXPECT_EQ(std::stoi(t[2]), next[std::stoi(t[1])]++);
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[lines.size() - 2], m, stamped));
    EXPECT_EQ(m[2], "Proceso concluido.");
    // log_plain writes its text without a stamp.
    EXPECT_EQ(lines.back(), "sin estampa");
}

// Each test runs with the working directory set to a fresh temporary directory, and TearDown
// restores the directory that was current before.
class InTempDir : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = fs::current_path();
        fs::current_path(root_);
    }
    void TearDown() override {
        fs::current_path(saved_);
    }
    // Reads the whole file in binary mode, so line ends are compared byte for byte.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path saved_;
    TempDir made_{"dovrel_app"};
    // Members are initialised in declaration order, so made_ already exists when its path is read
    // here.
    fs::path root_ = made_.path();
};

TEST_F(InTempDir, UserIdIsCreatedOnceAndKeptPerWorkingDirectory) {
    const std::string first = get_user_id();
    // The pattern is the textual form of a version 4 UUID: the version digit is 4 and the variant
    // digit is one of 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(
        first, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << first;
    EXPECT_EQ(read("user_id.txt"), first) << "written without a line end";
    EXPECT_EQ(get_user_id(), first);

    // The id belongs to the working directory. A new directory gets a new id, and the first file
    // keeps its own.
    fs::create_directory(root_ / "other");
    fs::current_path(root_ / "other");
    const std::string second = get_user_id();
    EXPECT_NE(second, first);
    EXPECT_EQ(read("user_id.txt"), second);
    EXPECT_EQ(read(root_ / "user_id.txt"), first);

    // Whatever the file holds is the id, unchanged, and never rewritten.
    std::ofstream(root_ / "other" / "user_id.txt", std::ios::binary) << "edited by hand\n";
    // The file's content is returned as it stands, trailing newline included.
    EXPECT_EQ(get_user_id(), "edited by hand\n");
    EXPECT_EQ(read("user_id.txt"), "edited by hand\n");

    // An empty file, left by a start that met a full disk, gets a new id.
    std::ofstream(root_ / "other" / "user_id.txt", std::ios::binary | std::ios::trunc);
    // An empty file counts as no id: a new one of the same 36-character length is made and
    // written.
    const std::string third = get_user_id();
    EXPECT_EQ(third.size(), first.size());
    EXPECT_EQ(read("user_id.txt"), third);
    EXPECT_FALSE(fs::exists("user_id.txt.tmp"));
}

TEST(BackgroundLoad, WaitReturnsOnlyAfterTheJobFromEveryWaiter) {
    BackgroundLoad never_started;
    // Waiting on a load that was never started returns at once, and the load does not report
    // finished.
    never_started.wait();  // returns at once
    EXPECT_FALSE(never_started.finished());

    std::atomic<bool> release{false};
    // The test relies on wait() ordering the job's write before every waiter's read.
    int result = 0;  // written by the job, read after wait without atomics
    BackgroundLoad load;
    load.start([&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        result = 42;
    });
    EXPECT_FALSE(load.finished());
    std::atomic<int> seen{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            load.wait();
            if (result == 42) ++seen;
        });
    // The pause gives the waiters time to block in wait(); seen staying 0 shows that none returned
    // before the job ended.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(seen.load(), 0);
    release = true;
    for (auto& t : waiters) t.join();
    EXPECT_EQ(seen.load(), 3);
    EXPECT_TRUE(load.finished());
    // start is refused even after the first job has finished.
    EXPECT_THROW(load.start([] {}), std::logic_error) << "a load runs once";

    BackgroundLoad failing;
    // A job that throws still ends the load: wait() returns without throwing, and finished() is
    // true.
    failing.start([] { throw std::runtime_error("boom"); });
    failing.wait();
    EXPECT_TRUE(failing.finished());
}

TEST(BackgroundLoad, StartupLoadsPublishTheirResults) {
    setenv("DOVREL_TEST", "1", 1);
    AppState state;
    // The third argument replaces the exchange table with an empty one; the test then waits on
    // both loads.
    start_background_loads(state, {}, [&state] { state.exchange_df = ReportTable{}; });
    state.load_a.wait();
    state.load_b.wait();
    EXPECT_TRUE(state.load_a.finished());
    EXPECT_TRUE(state.load_b.finished());
    // No stylesheets lie beside the test program: load A records why PDFs
    // cannot be made.
    EXPECT_FALSE(state.xslt_error.empty());
}

// EVP_EncodeBlock writes 4 characters for each 3 bytes, rounded up, plus a terminating NUL, hence
// the +1. It returns the length without the NUL. A 64-byte signature gives 4 * 22 = 88 characters.
std::string base64(const std::string& raw) {
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(raw.data()),
                            static_cast<int>(raw.size()));
    out.resize(n);
    return out;
}

// Each newline becomes the two characters backslash and n.
std::string escaped_line_ends(std::string pem) {
    std::string out;
    for (char c : pem) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

// Removes every newline, leaving the PEM as one line.
std::string one_line(std::string pem) {
    std::string out;
    for (char c : pem) out += c == '\n' ? std::string() : std::string(1, c);
    return out;
}

// Makes a P-256 EC public key in PEM, so verification can be shown to refuse a key of the wrong
// type.
std::string ec_public_pem() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

TEST(InstallerSignature, AcceptsOnlyTheMakersSignatureOfTheseBytes) {
    test::SigningKey maker, stranger;
    // The explicit length of 19 is needed because the literal contains a NUL byte; without it the
    // string would stop after three bytes.
    const std::string installer = std::string("MZ\x90\0installer bytes", 19);
    const std::string sig = maker.sign(installer);
    std::string flipped = sig;
    // Flips the lowest bit of byte 10 so that one signature bit differs.
    flipped[10] ^= 1;

    struct Case {
        const char* name;
        std::string data, signature, key;
        bool valid;
    } cases[] = {
        {"raw signature", installer, sig, maker.public_pem(), true},
        {"base64 signature with line end", installer, base64(sig) + "\n", maker.public_pem(), true},
        {"key with escaped line ends", installer, sig, escaped_line_ends(maker.public_pem()), true},
        {"key on one line", installer, sig, one_line(maker.public_pem()), true},
        {"one byte changed", installer + "x", sig, maker.public_pem(), false},
        {"flipped signature bit", installer, flipped, maker.public_pem(), false},
        {"other key", installer, sig, stranger.public_pem(), false},
        {"not an Ed25519 key", installer, sig, ec_public_pem(), false},
        {"no key", installer, sig, "", false},
        {"garbage key", installer, sig, "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", false},
        {"empty signature", installer, "", maker.public_pem(), false},
        {"short signature", installer, sig.substr(0, 63), maker.public_pem(), false},
        {"html page as signature", installer, "<html>404</html>", maker.public_pem(), false},
    };
    // Accepted signatures are raw or base64 with a line end. Keys are accepted with real, escaped
    // or removed line ends. Any change to the data, signature or key must fail.
    for (const auto& c : cases) EXPECT_EQ(verify_ed25519(c.data, c.signature, c.key), c.valid) << c.name;
}

TEST_F(InTempDir, InstallerIsWrittenUnderItsVersionReplacingAnOldFile) {
    // The old file is longer than the new contents, so any leftover tail from writing in place
    // would show in the comparison below.
    std::ofstream("Dovrel CFDI 5.3.0.exe") << "an older download that is much longer";
    const fs::path written = write_installer("5.3.0", std::string("MZ\0\1", 4), fs::current_path());
    EXPECT_EQ(written, fs::current_path() / "Dovrel CFDI 5.3.0.exe");
    EXPECT_EQ(read(written), std::string("MZ\0\1", 4));
    // Only the installer remains in the directory; no temporary file stays beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator{}), 1)
        << "no partial file left behind";
    // Writing into a directory that does not exist throws std::runtime_error.
    EXPECT_THROW(write_installer("5.3.0", "x", root_ / "missing"), std::runtime_error);
}

}  // namespace
}  // namespace dovrel
