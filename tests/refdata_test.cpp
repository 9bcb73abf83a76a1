// tests/refdata_test.cpp
//
// The DOF exchange-rate load against saved pages served over loopback HTTPS.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/log_line.h"
#include "refdata/tipo_cambio.h"
#include "support/fake_https.h"
#include "support/test_ca.h"

namespace dovrel {
namespace {

// Lines given to the log sink; capture appends under this mutex and logged_offline reads under it.
std::mutex g_log_mutex;
std::vector<std::string> g_log;

void capture(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_log.push_back(line);
}

// A missing file leaves the stream without content, so this returns an empty string, which the
// server route turns into a 404.
std::string read_page(const std::string& name) {
    std::ifstream in(std::string(DOVREL_SOURCE_DIR) + "/tests/data/dof/" + name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

const std::vector<std::string> kColumns = {"Fecha", "Determinación", "Publicación DOF",
                                           "Para solventar obligaciones"};

// One server for the whole suite serves every saved page at "/<name>".
class TipoCambioTest : public ::testing::Test {
protected:
    // The route accepts only lower-case names with underscores ending in .html, and each matching
    // request is read from tests/data/dof at that moment.
    static void SetUpTestSuite() {
        server_ = new test::FakeHttpsServer;
        server_->http().Get(R"(/([a-z_]+\.html))", [](const httplib::Request& req, httplib::Response& res) {
            std::string page = read_page(req.matches[1]);
            // The empty body is still set, so a missing page is an empty 404, not a page without
            // tables.
            if (page.empty()) res.status = 404;
            // The page declares a single-byte charset, as Banco de México's does.
            res.set_content(page, "text/html; charset=ISO-8859-1");
        });
        // An error page with no table in it.
        server_->http().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("<html><body><p>Not Found</p></body></html>", "text/html");
        });
        server_->start();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // Each test starts with an empty log and the capture sink installed; use_test_ca runs again
    // here because one test removes the CA bundle.
    void SetUp() override {
        test::use_test_ca();
        g_log.clear();
        set_log_sink(capture);
    }
    // Clears both variables so one test's URL or timeout cannot leak into the next test.
    void TearDown() override {
        set_log_sink(nullptr);
        unsetenv("DOVREL_TC_WEBSITE");
        unsetenv("DOVREL_DOF_TIMEOUT_S");
    }
    // tipo_cambio takes its URL only from DOVREL_TC_WEBSITE.
    static ReportTable load(const std::string& url) {
        setenv("DOVREL_TC_WEBSITE", url.c_str(), 1);
        return tipo_cambio();
    }
    static bool logged_offline() {
        std::lock_guard<std::mutex> lock(g_log_mutex);
        // The size check above makes sure there are at least 15 characters, the length of " Sin
        // internet.\n", before substr reads them; exactly one log line must be present.
        return g_log.size() == 1 && g_log[0].size() > 14 &&
               g_log[0].substr(g_log[0].size() - 15) == " Sin internet.\n";
    }
    static test::FakeHttpsServer* server_;
};

test::FakeHttpsServer* TipoCambioTest::server_ = nullptr;

// Joins each row's debug strings with " | " only for failure messages.
std::vector<std::string> row_strings(const ReportTable& t) {
    std::vector<std::string> out;
    for (std::size_t r = 0; r < t.row_count(); ++r) {
        std::string line;
        for (const Cell& c : t.row(r)) line += (line.empty() ? "" : " | ") + c.debug_string();
        out.push_back(line);
    }
    return out;
}

TEST_F(TipoCambioTest, GoodPageGivesDatedRatesNewestFirst) {
    ReportTable t = load(server_->url("/good.html"));
    // A successful load writes no log line at all.
    EXPECT_TRUE(g_log.empty());
    ASSERT_EQ(t.column_names(), kColumns);
    ASSERT_EQ(t.row_count(), 4u) << ::testing::PrintToString(row_strings(t));

    // 2025-01-02 comes before 2024-12-31 although the page lists it later.
    EXPECT_EQ(t.cell(0, 0), Cell(Date{2025, 1, 3}));
    EXPECT_EQ(t.cell(1, 0), Cell(Date{2025, 1, 2}));
    EXPECT_EQ(t.cell(2, 0), Cell(Date{2025, 1, 1}));
    EXPECT_EQ(t.cell(3, 0), Cell(Date{2024, 12, 31}));
    // "1,020.6458" on the page is read as 1020.6458.
    EXPECT_EQ(t.cell(0, 3), Cell(1020.6458));  // thousands separator
    EXPECT_EQ(t.cell(1, 1), Cell(20.6458));
    EXPECT_EQ(t.cell(1, 2), Cell(20.7862));
    // N/E on a holiday: the rates are empty, the row and its settlement rate stay.
    EXPECT_TRUE(t.cell(2, 1).is_null());
    EXPECT_TRUE(t.cell(2, 2).is_null());
    EXPECT_EQ(t.cell(2, 3), Cell(20.7862));
    EXPECT_EQ(t.cell(3, 3), Cell(20.5103));
}

TEST_F(TipoCambioTest, CellsHoldingSeveralDaysSpreadIntoRows) {
    ReportTable t = load(server_->url("/stacked.html"));
    EXPECT_TRUE(g_log.empty());
    ASSERT_EQ(t.column_names(), kColumns);
    // Output row k takes the k-th value of every cell (line breaks, tabs, <br>
    // and no-break spaces all separate values); newest date first.
    const std::vector<std::vector<Cell>> want = {
        {Date{2025, 1, 15}, 20.4717, 20.514, 20.6535},
        {Date{2025, 1, 14}, 20.514, 20.6535, 20.5},
        {Date{2025, 1, 13}, 20.6535, 20.5, 20.4},
    };
    ASSERT_EQ(t.row_count(), want.size()) << ::testing::PrintToString(row_strings(t));
    // Whole rows are compared, so the values of each column line up with the right date.
    for (std::size_t r = 0; r < want.size(); ++r) EXPECT_EQ(t.row(r), want[r]) << r;
}

// Each failure gives a table with no columns, not the four-column header, plus the single offline
// log line.
TEST_F(TipoCambioTest, UnusablePagesAndDeadServersGiveTheEmptyTable) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"only one table", server_->url("/one_table.html")},
        {"second table has five columns", server_->url("/five_columns.html")},
        {"cells of one row hold different counts", server_->url("/uneven_values.html")},
        {"error page without tables", server_->url("/missing")},
        {"connection refused", "https://127.0.0.1:" + std::to_string(test::unused_port()) + "/"},
    };
    for (const auto& [what, url] : cases) {
        g_log.clear();
        ReportTable t = load(url);
        EXPECT_EQ(t.column_count(), 0u) << what;
        EXPECT_EQ(t.row_count(), 0u) << what;
        EXPECT_TRUE(logged_offline()) << what << ": " << ::testing::PrintToString(g_log);
    }

    // The certificate must verify: without the test CA the good page is not read.
    g_log.clear();
    // With the bundle variable removed, the certificate cannot be verified and the good page is
    // treated like a dead server.
    unsetenv("DOVREL_CA_BUNDLE");
    EXPECT_EQ(load(server_->url("/good.html")).column_count(), 0u);
    EXPECT_TRUE(logged_offline());
}

TEST_F(TipoCambioTest, ServerThatNeverAnswersEndsAtTheTimeLimit) {
    test::SilentServer silent;
    setenv("DOVREL_DOF_TIMEOUT_S", "1", 1);
    // The path is never answered; the one-second limit must end the call with the empty table.
    ReportTable t = load(silent.url("/tipcamb/tipCamIHAction.do"));
    EXPECT_EQ(t.column_count(), 0u);
    EXPECT_TRUE(logged_offline());
}

// Conversions of single values, through a one-row page each.
TEST(TipoCambioCells, DatesDayFirstAndNumbersOrEmpty) {
    struct Case {
        std::string date, rate;
        Cell want_date, want_rate;
    };
    // Day-first dd/mm/yyyy, d-m-yyyy and yyyy-mm-dd are read; 29/02/2025 and month 13 are null,
    // while 29/02/2024 is valid in a leap year; a two-digit year, inf, nan, a trailing letter and
    // "-" also become null.
    const std::vector<Case> cases = {
        {"13/01/2025", "19.0710", Cell(Date{2025, 1, 13}), Cell(19.071)},
        {"05/02/2025", "20", Cell(Date{2025, 2, 5}), Cell(20.0)},  // not 2 May
        {"5-2-2025", "-0.5", Cell(Date{2025, 2, 5}), Cell(-0.5)},
        {"2025-02-05", "1,234.50", Cell(Date{2025, 2, 5}), Cell(1234.5)},
        {"29/02/2024", "N/E", Cell(Date{2024, 2, 29}), Cell()},
        {"29/02/2025", "inf", Cell(), Cell()},
        {"13/13/2025", "20.1x", Cell(), Cell()},
        {"01/01/25", "nan", Cell(), Cell()},
        {"Fecha", "-", Cell(), Cell()},
    };
    for (const auto& c : cases) {
        std::string page = "<table><tr><td>t</td></tr></table><table><tr><td>h</td></tr><tr><td>" + c.date +
                           "</td><td>" + c.rate + "</td><td>1</td><td>2</td></tr></table>";
        ReportTable t = tipo_cambio_from_html(page);
        // A row whose date or rate cannot be read is kept, with null cells, not dropped.
        ASSERT_EQ(t.row_count(), 1u) << c.date;
        EXPECT_EQ(t.cell(0, 0), c.want_date) << c.date;
        EXPECT_EQ(t.cell(0, 1), c.want_rate) << c.rate;
    }

    // Rows without a date sort last, after every dated row.
    ReportTable t = tipo_cambio_from_html(
        "<table><tr><td>t</td></tr></table><table><tr><td>h</td></tr>"
        "<tr><td>N/E</td><td>1</td><td>1</td><td>1</td></tr>"
        "<tr><td>01/01/2020</td><td>2</td><td>2</td><td>2</td></tr>"
        "<tr><td>02/01/2020</td><td>3</td><td>3</td><td>3</td></tr></table>");
    ASSERT_EQ(t.row_count(), 3u);
    EXPECT_EQ(t.cell(0, 1), Cell(3.0));
    EXPECT_EQ(t.cell(1, 1), Cell(2.0));
    EXPECT_TRUE(t.cell(2, 0).is_null());
}

}  // namespace
}  // namespace dovrel
