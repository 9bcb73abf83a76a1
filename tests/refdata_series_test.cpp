// tests/refdata_series_test.cpp
//
// Banco de México's SIE series and SAT's 69-B list against loopback HTTPS
// fakes: what is asked for, how answers become tables, and which answers are
// failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "refdata/banxico.h"
#include "refdata/efo.h"
#include "reports/workbook.h"
#include "support/fake_https.h"
#include "support/test_ca.h"
#include "support/xlsx_reader.h"

namespace dovrel {
namespace {

namespace fs = std::filesystem;

// Sent by the fake's constructor as DOVREL_BANXICO_TOKEN and compared byte for byte with the
// Bmx-Token header each request carried.
const std::string kToken = std::string(64, 'a');

// {"bmx":{"series":[...]}} from (idSerie, titulo, [(fecha, dato)]).
struct Serie {
    // Written into the JSON verbatim, with no escaping, so test titles and ids must not contain
    // quotes or backslashes.
    std::string id, title;
    // Each pair is (fecha, dato) as the service sends them; both stay strings, so "N/E" or
    // "1,234.50" reach the parser unchanged.
    std::vector<std::pair<std::string, std::string>> datos;
    // When set, the "datos" member is left out entirely rather than written as an empty array;
    // this is how a series with no observations in range is modelled.
    bool without_datos = false;
};

// Builds the body by plain concatenation; for example {"SP1","INPC",{{"01/01/1969","0.01"}}} gives
// {"bmx":{"series":[{"idSerie":"SP1","titulo":"INPC","datos":[{"fecha":"01/01/1969","dato":"0.01"}]}]}}.
std::string sie_body(const std::vector<Serie>& series) {
    std::string out = R"({"bmx":{"series":[)";
    for (std::size_t s = 0; s < series.size(); ++s) {
        const Serie& x = series[s];
        // A comma goes before every series except the first, so an empty vector still yields the
        // well-formed {"bmx":{"series":[]}}.
        out += (s ? "," : "") + std::string(R"({"idSerie":")") + x.id + R"(","titulo":")" + x.title + "\"";
        if (!x.without_datos) {
            out += R"(,"datos":[)";
            for (std::size_t i = 0; i < x.datos.size(); ++i)
                out += (i ? "," : "") + std::string(R"({"fecha":")") + x.datos[i].first + R"(","dato":")" +
                       x.datos[i].second + "\"}";
            out += "]";
        }
        out += "}";
    }
    return out + "]}}";
}

// One entry per request the fake received; a missing header is recorded as an empty string, so a
// test can tell whether the token and the Accept value arrived.
struct Seen {
    std::string path, accept, token;
};

// One SIE stand-in per test: answers keyed by the series ids of the path.
class SieFake {
public:
    struct Answer {
        int status = 200;
        std::string body;
    };
    // The key must equal the first path segment exactly, ids in request order with commas and no
    // spaces; any other id list gets a bare 404.
    std::map<std::string, Answer> answers;  // ids joined by commas -> answer
    // Guards seen and answers, because the handler runs on the server's threads while the test
    // reads them.
    std::mutex mutex;
    std::vector<Seen> seen;
    test::FakeHttpsServer server;  // last: stopped before the members its handler uses

    // The route is registered before start(), and the two variables are set after it, because
    // server.url needs the port the running server was given.
    SieFake() {
        server.http().Get(R"(/SieAPIRest/service/v1/series/([^/]+)/datos/([^/]+)/([^/]+))",
                          [this](const httplib::Request& req, httplib::Response& res) {
                              std::lock_guard<std::mutex> lock(mutex);
                              seen.push_back({req.path, req.get_header_value("Accept"),
                                              req.get_header_value("Bmx-Token")});
                              // matches[1] is the id list; the two date segments are captured but
                              // not checked here, so tests read them from seen instead.
                              auto it = answers.find(req.matches[1]);
                              if (it == answers.end()) {
                                  res.status = 404;
                                  return;
                              }
                              res.status = it->second.status;
                              res.set_content(it->second.body, "application/json");
                          });
        server.start();
        setenv("DOVREL_BANXICO_API_URL", server.url("").c_str(), 1);
        setenv("DOVREL_BANXICO_TOKEN", kToken.c_str(), 1);
    }
    // The variables are removed while the server is still running; the server itself then stops
    // first, when the members are destroyed.
    ~SieFake() {
        unsetenv("DOVREL_BANXICO_API_URL");
        unsetenv("DOVREL_BANXICO_TOKEN");
    }
};

// Joins group g of otras_divisas_series() with commas, which gives both the fake's key and the
// path segment; for group 3 that is "SF57908,...,SF57932", as the expected URL spells out.
std::string group_ids(std::size_t g) {
    std::string out;
    for (const auto& id : otras_divisas_series()[g]) out += (out.empty() ? "" : ",") + id;
    return out;
}

class SeriesTest : public ::testing::Test {
protected:
    // Makes the HTTPS client accept the loopback fakes' certificates; without it every download
    // below would fail before any answer is read.
    void SetUp() override { test::use_test_ca(); }
};

// banxico_request returns URL prefixes that end with the start date and a slash; the caller
// appends the end date, which is why "2026-12-14" is added to the INPC prefix.
TEST_F(SeriesTest, RequestsCarryTheDatesTheTokenAndAcceptJson) {
    setenv("DOVREL_BANXICO_API_URL", "https://www.banxico.org.mx/", 1);
    EXPECT_EQ(banxico_request("INPC").front() + "2026-12-14",
              "https://www.banxico.org.mx/SieAPIRest/service/v1/series/SP1/datos/1969-01-01/2026-12-14");
    EXPECT_EQ(banxico_request("UDIS").front(),
              "https://www.banxico.org.mx/SieAPIRest/service/v1/series/SP68257/datos/1995-04-04/");
    std::vector<std::string> otras = banxico_request("OTRAS");
    // OTRAS is requested in four groups, each starting at 2000-01-01.
    ASSERT_EQ(otras.size(), 4u);
    EXPECT_EQ(otras[3],
              "https://www.banxico.org.mx/SieAPIRest/service/v1/series/SF57908,SF57910,SF57914,SF57916,"
              "SF57918,SF57922,SF57920,SF57924,SF57926,SF57928,SF57929,SF57930,SF57931,SF57932/datos/"
              "2000-01-01/");
    for (const auto& group : otras_divisas_series()) EXPECT_LE(group.size(), 20u);  // the service's cap
    // Only the known names are accepted; any other name throws instead of producing a URL.
    EXPECT_THROW(banxico_request("EURO"), std::invalid_argument);
    unsetenv("DOVREL_BANXICO_API_URL");

    // From here on the real download goes to the fake, which replaces the URL variable set above.
    SieFake fake;
    fake.answers["SP1"] = {200, sie_body({{"SP1", "INPC", {{"01/01/1969", "0.01"}}}})};
    RefdataDownload d = banxico_series("INPC", "2026-12-14");
    ASSERT_TRUE(d.ok()) << d.detail;
    // Exactly one request, so a single series makes no retries and no extra calls.
    ASSERT_EQ(fake.seen.size(), 1u);
    EXPECT_EQ(fake.seen[0].path, "/SieAPIRest/service/v1/series/SP1/datos/1969-01-01/2026-12-14");
    EXPECT_EQ(fake.seen[0].accept, "application/json");
    EXPECT_EQ(fake.seen[0].token, kToken);
}

TEST_F(SeriesTest, SingleSeriesKeepsEveryRowInTheServiceOrder) {
    SieFake fake;
    // The four rows cover a plain value, N/E, a day that does not exist and a value with a
    // thousands separator.
    fake.answers["SP68257"] = {200, sie_body({{"SP68257", "Valor de UDIS",
                                               {{"04/04/1995", "1.000000"},
                                                {"05/04/1995", "N/E"},
                                                {"31/02/1995", "1.5"},
                                                {"01/03/2026", "1,234.50"}}}})};
    RefdataDownload d = banxico_series("UDIS", "2026-12-14");
    ASSERT_TRUE(d.ok()) << d.detail;
    const ReportTable& t = d.table;
    // The single-series table always has these two lower-case columns, whatever the series title
    // says.
    ASSERT_EQ(t.column_names(), (std::vector<std::string>{"fecha", "dato"}));
    ASSERT_EQ(t.row_count(), 4u);
    // Dates are read day first: "05/04/1995" below becomes 5 April, not 4 May.
    EXPECT_EQ(t.cell(0, 0), Cell(Date{1995, 4, 4}));
    EXPECT_EQ(t.cell(0, 1), Cell(1.0));
    // N/E: the row and its date stay, the value is empty.
    EXPECT_EQ(t.cell(1, 0), Cell(Date{1995, 4, 5}));
    EXPECT_TRUE(t.cell(1, 1).is_null());
    // A date that does not exist is an empty date, not a failure.
    EXPECT_TRUE(t.cell(2, 0).is_null());
    EXPECT_EQ(t.cell(2, 1), Cell(1.5));
    // Thousands separators are the service's formatting, not a text.
    EXPECT_EQ(t.cell(3, 1), Cell(1234.5));

    // Written as the utilities write it: sheet "Udi", headings from B2.
    fs::path out = fs::temp_directory_path() / "dovrel_series_udi.xlsx";
    {
        // Inner scope so the writer is closed and destroyed before the file is read back.
        WorkbookWriter writer(out.string());
        writer.set_author("Dovrel CFDI");
        // style_sheet takes the upper-case name "UDI" and gives the sheet the title "Udi".
        style_sheet("UDI", t, writer);
        writer.close();
    }
    XlsxBook book = read_xlsx(out.string());
    const XlsxSheet& sheet = book.sheet("Udi");
    EXPECT_EQ(sheet.at("B2")->text, "fecha");
    EXPECT_EQ(sheet.at("C2")->text, "dato");
    // The date is stored as a spreadsheet serial number with a yyyy-mm-dd format, not as text.
    EXPECT_DOUBLE_EQ(sheet.at("B3")->number, xlsx_serial(1995, 4, 4));
    EXPECT_EQ(book.format_of(*sheet.at("B3")).num_format, "yyyy-mm-dd");
    // Table row 1 (the N/E row) lands on sheet row 4, below the headings on row 2 and the first
    // data row on row 3, and its null value writes no cell at all.
    EXPECT_EQ(sheet.at("C4"), nullptr);
    fs::remove(out);
}

// Failures split two ways: HTTP statuses give RefdataFailure::status with the code and reason
// phrase, and anything wrong in a 200 body gives RefdataFailure::other with status 0.
TEST_F(SeriesTest, SingleSeriesFailures) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        RefdataFailure failure;
        long code;
    };
    // The last three cases are valid JSON and still fail: no bmx member, a series without datos,
    // and an empty series list.
    const std::vector<Case> cases = {
        {"invalid token", 400,
         R"({"error":{"mensaje":"Token inválido","detalle":"El token enviado no es válido"}})",
         RefdataFailure::status, 400},
        {"server error page", 500, "<html><body>Internal error</body></html>", RefdataFailure::status, 500},
        {"broken body", 200, R"({"bmx":{"series":[{"idSerie":"SP1","datos":[)", RefdataFailure::other, 0},
        {"no bmx member", 200, R"({"error":"x"})", RefdataFailure::other, 0},
        {"no datos in range", 200, sie_body({{"SP1", "INPC", {}, true}}), RefdataFailure::other, 0},
        {"no series", 200, R"({"bmx":{"series":[]}})", RefdataFailure::other, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fake per case, so seen, answers and the environment start fresh each time.
        SieFake fake;
        fake.answers["SP1"] = {c.status, c.body};
        RefdataDownload d = banxico_series("INPC", "2026-12-14");
        EXPECT_EQ(d.failure, c.failure);
        EXPECT_EQ(d.status, c.code);
        // No partial table survives a failure.
        EXPECT_TRUE(d.table.empty());
        if (c.status == 400) {
            // The reason is the standard HTTP phrase for the code, not text taken from the body.
            EXPECT_EQ(d.reason, "Bad Request");
            EXPECT_EQ(d.detail, "Token inválido");  // the service's own words, for the command line
        }
        // A non-JSON error page still yields a reason, and the body's HTML is not parsed for
        // detail.
        if (c.status == 500) EXPECT_EQ(d.reason, "Internal Server Error");
    }
}

TEST_F(SeriesTest, NoAnswerEndsWithinTheTimeLimit) {
    // One second keeps the test short; the call must return on its own with a failure, not hang.
    setenv("DOVREL_BANXICO_TIMEOUT_S", "1", 1);
    test::SilentServer silent;
    setenv("DOVREL_BANXICO_API_URL", silent.url("").c_str(), 1);
    RefdataDownload d = banxico_series("INPC", "2026-12-14");
    EXPECT_EQ(d.failure, RefdataFailure::other);
    // A port from unused_port should have no listener, so the connection fails outright; that too
    // counts as other, not status.
    setenv("DOVREL_BANXICO_API_URL", ("https://127.0.0.1:" + std::to_string(test::unused_port())).c_str(), 1);
    d = banxico_otras_divisas("2026-12-14");
    EXPECT_EQ(d.failure, RefdataFailure::other);
    unsetenv("DOVREL_BANXICO_API_URL");
    unsetenv("DOVREL_BANXICO_TIMEOUT_S");
}

// The token goes only to the host it was configured for: a redirect to
// another host (localhost and 127.0.0.1 are two hosts) arrives without it, one
// within the same host keeps it. The answer after the redirect is still read.
TEST_F(SeriesTest, TokenStaysWithTheHostItBelongsTo) {
    test::FakeHttpsServer server;
    std::mutex mutex;
    // Keyed by request path, so the first request and the redirected one are recorded separately.
    std::map<std::string, std::string> token_at;  // path -> Bmx-Token received
    std::string target_host;
    server.http().Get(R"(/SieAPIRest/service/v1/series/([^/]+)/datos/.*)",
                      [&](const httplib::Request& req, httplib::Response& res) {
                          std::lock_guard<std::mutex> lock(mutex);
                          token_at[req.path] = req.get_header_value("Bmx-Token");
                          // Redirects to the same port on target_host under /destino/, carrying
                          // the ids along.
                          res.set_redirect("https://" + target_host + ":" + std::to_string(server.port()) +
                                           "/destino/" + std::string(req.matches[1]));
                      });
    server.http().Get(R"(/destino/(.*))", [&](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard<std::mutex> lock(mutex);
        // "(ninguno)" marks a missing header, so it cannot be confused with a token sent empty.
        token_at[req.path] = req.has_header("Bmx-Token") ? req.get_header_value("Bmx-Token") : "(ninguno)";
        res.set_content(sie_body({{"SP1", "INPC", {{"01/01/1969", "0.01"}}}}), "application/json");
    });
    server.start();
    setenv("DOVREL_BANXICO_TOKEN", kToken.c_str(), 1);
    struct Case {
        std::string from, to, token_after;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", "localhost", "(ninguno)"},
        {"localhost", "127.0.0.1", "(ninguno)"},
        {"127.0.0.1", "127.0.0.1", kToken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        // Cleared per case; target_host is written only between downloads, while no handler is
        // running.
        token_at.clear();
        target_host = c.to;
        setenv("DOVREL_BANXICO_API_URL", ("https://" + c.from + ":" + std::to_string(server.port())).c_str(), 1);
        RefdataDownload d = banxico_series("INPC", "2026-12-14");
        ASSERT_TRUE(d.ok()) << d.detail;
        // Checking the value shows that the body after the redirect was parsed, not merely
        // fetched.
        EXPECT_EQ(d.table.cell(0, 1), Cell(0.01));
        // The first request always has the token, whichever host it was sent to.
        EXPECT_EQ(token_at["/SieAPIRest/service/v1/series/SP1/datos/1969-01-01/2026-12-14"], kToken);
        EXPECT_EQ(token_at["/destino/SP1"], c.token_after);
    }
    unsetenv("DOVREL_BANXICO_API_URL");
    unsetenv("DOVREL_BANXICO_TOKEN");
}

// Titles of the first series of each group.
const char* kDollar = "Dólar canadiense";
const char* kYen = "Yen japonés";
const char* kEuro = "Euro";
const char* kPound = "Libra esterlina";

// The fake has an answer for each of the four group keys, so every group request succeeds unless a
// test overrides one.
void answer_all_groups(SieFake& fake) {
    // Groups share some dates and not others; group 2 has a series without
    // any observation in the range.
    fake.answers[group_ids(0)] = {200, sie_body({{"SF57746", kDollar, {{"02/01/2024", "13.1"}, {"03/01/2024", "13.2"}}},
                                                 {"SF57748", kYen, {{"03/01/2024", "0.12"}, {"31/12/2023", "0.11"}}}})};
    fake.answers[group_ids(1)] = {200, sie_body({{"SF57790", kEuro, {{"03/01/2024", "18.5"}, {"04/01/2024", "N/E"}, {"05/01/2024", "18.7"}}},
                                                 {"SF57792", "Sin datos", {}, true}})};
    // "no es fecha" cannot be read as a date; its value 21.9 must still appear, on the row of the
    // empty date.
    fake.answers[group_ids(2)] = {200, sie_body({{"SF57844", kPound, {{"31/12/2023", "21.6"}, {"no es fecha", "21.9"}}}})};
    fake.answers[group_ids(3)] = {200, sie_body({{"SF57908", "Franco suizo", {{"02/01/2024", "1,020.25"}}}})};
}

TEST_F(SeriesTest, OtherCurrenciesJoinEveryDateOfEveryGroup) {
    SieFake fake;
    answer_all_groups(fake);
    RefdataDownload d = banxico_otras_divisas("2026-12-14");
    ASSERT_TRUE(d.ok()) << d.detail;
    // One request per group, in group order, each with the same end date appended.
    ASSERT_EQ(fake.seen.size(), 4u);
    for (std::size_t g = 0; g < 4; ++g)
        EXPECT_EQ(fake.seen[g].path,
                  "/SieAPIRest/service/v1/series/" + group_ids(g) + "/datos/2000-01-01/2026-12-14");

    const ReportTable& t = d.table;
    // After "Fecha", columns follow group order and then series order within a group, including
    // the series that has no data.
    EXPECT_EQ(t.column_names(), (std::vector<std::string>{"Fecha", kDollar, kYen, kEuro, "Sin datos",
                                                          kPound, "Franco suizo"}));
    // One row per date of any group, oldest first, the unreadable date last.
    const std::vector<Cell> dates = {Date{2023, 12, 31}, Date{2024, 1, 2}, Date{2024, 1, 3},
                                     Date{2024, 1, 4}, Date{2024, 1, 5}, Cell()};
    ASSERT_EQ(t.column("Fecha"), dates);
    // Each value sits on the row of its own date; dates missing from a series are null cells.
    EXPECT_EQ(t.column(kDollar), (std::vector<Cell>{Cell(), 13.1, 13.2, Cell(), Cell(), Cell()}));
    EXPECT_EQ(t.column(kYen), (std::vector<Cell>{0.11, Cell(), 0.12, Cell(), Cell(), Cell()}));
    EXPECT_EQ(t.column(kPound), (std::vector<Cell>{21.6, Cell(), Cell(), Cell(), Cell(), 21.9}));
    // "1,020.25" loses its separator and becomes a number, as in the single-series case.
    EXPECT_EQ(t.column("Franco suizo"), (std::vector<Cell>{Cell(), 1020.25, Cell(), Cell(), Cell(), Cell()}));
    // One N/E among numbers keeps the whole column as text.
    EXPECT_EQ(t.column(kEuro), (std::vector<Cell>{Cell(), Cell(), "18.5", "N/E", "18.7", Cell()}));
    // A series with no datos member still gets its column, with all six cells null.
    EXPECT_EQ(t.column("Sin datos"), std::vector<Cell>(6));
}

TEST_F(SeriesTest, OtherCurrenciesFailAsAWhole) {
    {
        SCOPED_TRACE("third group refused");
        SieFake fake;
        answer_all_groups(fake);
        // A 401 replaces group 2's answer; groups 0 and 1 have already been read successfully by
        // then.
        fake.answers[group_ids(2)] = {401, R"({"error":{"mensaje":"No autorizado"}})"};
        RefdataDownload d = banxico_otras_divisas("2026-12-14");
        EXPECT_EQ(d.failure, RefdataFailure::status);
        EXPECT_EQ(d.status, 401);
        EXPECT_EQ(d.reason, "Unauthorized");
        EXPECT_TRUE(d.table.empty());  // the two groups read are dropped
        // Groups are requested one after another, and the first failure stops the loop.
        EXPECT_EQ(fake.seen.size(), 3u);  // and the fourth is never asked for
    }
    {
        SCOPED_TRACE("broken body in the second group");
        SieFake fake;
        answer_all_groups(fake);
        // An HTML body under status 200 is a parse failure of the whole download, not an empty
        // group.
        fake.answers[group_ids(1)] = {200, "<html>mantenimiento</html>"};
        RefdataDownload d = banxico_otras_divisas("2026-12-14");
        EXPECT_EQ(d.failure, RefdataFailure::other);
        EXPECT_TRUE(d.table.empty());
    }
}

// ---------------------------------------------------------------------------
// The 69-B list

// Two legend lines, the header (closed by a comma, as SAT's lines are) and
// records, in SAT's single-byte encoding.
std::string latin1(const std::string& utf8) {
    // Converts two-byte UTF-8 sequences that start with 0xC3 by adding 0x40 to the second byte, so
    // "Ñ" (C3 91) becomes D1; all other bytes are copied unchanged.
    std::string out;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(utf8[i]);
        // The i + 1 bound keeps a trailing lone 0xC3 from reading past the end; such a byte is
        // copied as it is.
        if (c == 0xC3 && i + 1 < utf8.size()) out += static_cast<char>(0x40 + static_cast<unsigned char>(utf8[++i]));
        else out += static_cast<char>(c);
    }
    return out;
}

// Six column names ending in CRLF; in records a trailing empty field after the last name, such as
// record 1's final comma, is tolerated.
const std::string kHeader =
    "No,RFC,Nombre del Contribuyente,Situación del contribuyente,Publicación página SAT presuntos,"
    "Publicación DOF definitivos\r\n";
// Two lines, padded with commas, come before the header; the first is quoted because it contains a
// comma, and the parser has to skip both.
const std::string kLegend =
    "\"Información actualizada al 31 de marzo de 2024; los listados son de carácter público.\",,,,,\r\n"
    "Listado completo de contribuyentes (Artículo 69-B del CFF),,,,,\r\n";

// Everything is built in UTF-8 and converted at once, so the tests can write accented text
// directly.
std::string list_csv(const std::string& records) { return latin1(kLegend + kHeader + records); }

TEST_F(SeriesTest, ListReadsQuotesLineBreaksTrailingCommasAndLatin1) {
    // Record 2 has seven fields, the last one empty, and record 3 has only five and ends in a bare
    // LF; both are accepted, with the missing stage read as empty.
    const std::string records =
        "1,AAA090909HHH,\"AAA Y ACTIVOS, S.A. DE C.V.\",Sentencia Favorable,01/06/2018,\r\n"
        "2,BBB100101AB1,\"PEÑA \"\"LA ÚNICA\"\"\r\nSUCURSAL\",Definitivo,,20/02/2019,\r\n"
        "\r\n"
        "3,CCC110101CC2,MUÑOZ ÁVILA JOSÉ,Presunto,15/03/2020\n";
    ReportTable t = listado_69b_from_csv(list_csv(records));
    ASSERT_EQ(t.column_names(),
              (std::vector<std::string>{"No", "RFC", "Nombre del Contribuyente", "Situación del contribuyente",
                                        "Publicación página SAT presuntos", "Publicación DOF definitivos"}));
    // The blank CRLF line between records is skipped, not read as a row.
    ASSERT_EQ(t.row_count(), 3u);
    // The record number column becomes 64-bit integers because every cell is a whole number.
    EXPECT_EQ(t.column("No"), (std::vector<Cell>{std::int64_t{1}, std::int64_t{2}, std::int64_t{3}}));
    EXPECT_EQ(t.cell(0, 2), Cell("AAA Y ACTIVOS, S.A. DE C.V."));
    // Doubled quotes collapse to one, and the CRLF inside the quotes stays part of the name.
    EXPECT_EQ(t.cell(1, 2), Cell("PEÑA \"LA ÚNICA\"\r\nSUCURSAL"));
    EXPECT_EQ(t.cell(2, 2), Cell("MUÑOZ ÁVILA JOSÉ"));
    // Dates stay text; unused stages are empty cells.
    EXPECT_EQ(t.column("Publicación página SAT presuntos"), (std::vector<Cell>{"01/06/2018", Cell(), "15/03/2020"}));
    EXPECT_EQ(t.column("Publicación DOF definitivos"), (std::vector<Cell>{Cell(), "20/02/2019", Cell()}));

    // Whole numbers with empty cells become doubles; a code with leading
    // zeros stays text.
    const std::string typed =
        "No,RFC,Oficio,Clave\n"
        "1,AAA010101AAA,500,07\n"
        "2,BBB010101BBB,,12\n";
    // No kHeader here: the typed header follows the legend directly.
    ReportTable u = listado_69b_from_csv(latin1(kLegend + typed));
    EXPECT_EQ(u.column("Oficio"), (std::vector<Cell>{500.0, Cell()}));
    // "07" keeps the whole Clave column as text, so "12" stays the string "12" as well.
    EXPECT_EQ(u.column("Clave"), (std::vector<Cell>{"07", "12"}));
}

TEST_F(SeriesTest, ListFailures) {
    // Each case must throw rather than return a partial or empty table; the last one fails because
    // a header name is empty.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty file", ""},
        {"legend only", latin1(kLegend)},
        {"no records", list_csv("")},
        {"cut inside a quoted name", list_csv("1,AAA090909HHH,\"AAA Y ACTI")},
        {"record wider than the header", list_csv("1,AAA090909HHH,X,Presunto,a,b,c\n")},
        {"html page", "<html>\n<head><title>Mantenimiento</title></head>\n<body>x,y</body>\n</html>\n"},
        {"header with an empty name", latin1(kLegend + "No,,RFC\n1,2,3\n")},
    };
    for (const auto& [name, csv] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(listado_69b_from_csv(csv), std::runtime_error);
    }
}

TEST_F(SeriesTest, ListDownloadRefusesErrorStatusesAndObeysTheTimeLimit) {
    test::FakeHttpsServer server;
    const std::string good = list_csv("1,AAA090909HHH,\"AAA, S.A.\",Definitivo,01/06/2018,\r\n");
    // Serves the list under the path the real site uses, with a generic binary content type.
    server.http().Get("/cifras_sat/Documents/Listado_Completo_69-B.csv",
                      [&](const httplib::Request&, httplib::Response& res) {
                          res.set_content(good, "application/octet-stream");
                      });
    // An error page that happens to look like the list must still not be read.
    server.http().Get("/gone.csv", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        // The body is the valid list, so only the status can make this download fail.
        res.set_content(good, "application/octet-stream");
    });
    server.start();

    // DOVREL_EFO_WEBSITE holds the full URL of the CSV, not a base address.
    setenv("DOVREL_EFO_WEBSITE", server.url("/cifras_sat/Documents/Listado_Completo_69-B.csv").c_str(), 1);
    RefdataDownload d = listado_69b();
    ASSERT_TRUE(d.ok()) << d.detail;
    EXPECT_EQ(d.table.row_count(), 1u);

    setenv("DOVREL_EFO_WEBSITE", server.url("/gone.csv").c_str(), 1);
    d = listado_69b();
    // A non-success status is reported as other, not status, and the body is not parsed.
    EXPECT_EQ(d.failure, RefdataFailure::other);
    EXPECT_TRUE(d.table.empty());

    // The timeout variable is set before the call and removed afterwards, so it does not carry
    // over into other tests.
    setenv("DOVREL_EFO_TIMEOUT_S", "1", 1);
    test::SilentServer silent;
    setenv("DOVREL_EFO_WEBSITE", silent.url("/x.csv").c_str(), 1);
    EXPECT_EQ(listado_69b().failure, RefdataFailure::other);
    unsetenv("DOVREL_EFO_TIMEOUT_S");
    unsetenv("DOVREL_EFO_WEBSITE");
}

}  // namespace
}  // namespace dovrel
