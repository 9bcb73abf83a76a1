// tests/pipeline_test.cpp
//
// The export pipeline without windows: finding the files, reading them on the
// pool, the outcome of a run, cancellation and the summary counts.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/log_line.h"
#include "base/text.h"
#include "reports/export_pipeline.h"
#include "reports/workbook.h"
#include "support/xlsx_reader.h"
#include "support/temp_dir.h"

namespace dovrel {
namespace {

namespace fs = std::filesystem;

// DOVREL_TEST_DATA_DIR comes from the build, so the fixtures are found wherever the tests run.
const std::string kCfdi = DOVREL_TEST_DATA_DIR "/fixtures/cfdi/";
const std::string kInvoice = kCfdi + "cfdi40/cfdi40-real.xml";
// The issuer RFC of kInvoice; the tax test passes it so that the run finds that invoice.
const std::string kInvoiceIssuer = "ISD950921HE5";
const std::string kWithholding1 = kCfdi + "retenciones20/retenciones20.xml";
const std::string kWithholding2 = kCfdi + "retenciones10/ret10-mexican-real.xml";
const std::string kNotCfdi = kCfdi + "edge/simple-xml.xml";

// Each Folder owns a temporary directory of its own, so tests never share inputs or outputs.
class Folder {
public:
    const fs::path& path() const { return path_; }
    std::string str(const std::string& rel = "") const { return (path_ / rel).string(); }

    void write(const std::string& rel, const std::string& content) const {
        fs::create_directories((path_ / rel).parent_path());
        // The temporary stream is flushed and closed at the end of the statement, so the file is
        // complete before the next step.
        std::ofstream(path_ / rel, std::ios::binary) << content;
    }
    void copy(const std::string& from, const std::string& rel) const {
        fs::create_directories((path_ / rel).parent_path());
        fs::copy_file(from, path_ / rel, fs::copy_options::overwrite_existing);
    }

private:
    ::dovrel::TempDir made_{"dovrel_pipeline"};
    // path_ is initialised from made_, so made_ must stay declared first; members are built in
    // declaration order.
    fs::path path_ = made_.path();
};

// Everything a run told its caller, and the log lines it wrote.
struct RunReport {
    // Stays cancelled unless run_export returns.
    ExportOutcome outcome = ExportOutcome::cancelled;
    ExportResult result;
    std::vector<std::pair<int, int>> progress;
    std::vector<std::string> status;
    std::vector<std::string> log;
};

// The sink can be called from more than one thread while files are read on the pool, so the
// pointer and the push_back are serialised.
std::mutex g_log_mutex;
std::vector<std::string>* g_log = nullptr;
void capture_log(const std::string& line) {
    std::lock_guard lock(g_log_mutex);
    if (g_log) g_log->push_back(line);
}

// The callbacks hold r by reference and are used only inside run_export. The sink and g_log are
// reset on both the return and the exception path, so no later line is written into a RunReport
// that no longer exists.
RunReport run(const ExportRequest& request, std::atomic<bool>* cancel = nullptr,
        std::function<void(RunReport&)> on_progress = {}) {
    RunReport r;
    g_log = &r.log;
    set_log_sink(capture_log);
    ExportCallbacks callbacks;
    callbacks.progress = [&](int current, int total) {
        r.progress.emplace_back(current, total);
        // on_progress sees r with the new progress pair already appended.
        if (on_progress) on_progress(r);
    };
    callbacks.status = [&](const std::string& text) { r.status.push_back(text); };
    callbacks.cancel = cancel;
    try {
        r.outcome = run_export(request, callbacks, r.result);
    } catch (...) {
        set_log_sink(nullptr);
        g_log = nullptr;
        throw;
    }
    set_log_sink(nullptr);
    g_log = nullptr;
    return r;
}

// True when some line ends with the message and has at least one character before it, so a line
// that is only the message does not match.
bool logged(const RunReport& r, const std::string& message) {
    for (const auto& line : r.log)
        if (line.size() >= message.size() + 1 &&
            line.compare(line.size() - message.size() - 1, message.size(), message) == 0)
            return true;
    return false;
}

// Inputs are read from the "in" subfolder while the workbook goes to the folder root, so the
// output is never among the files collected.
ExportRequest request_for(const Folder& dir, const std::string& save = "out.xlsx") {
    ExportRequest request;
    request.directory_list = collect_xml_files(dir.str("in"));
    request.save_file = dir.str(save);
    return request;
}

// Data rows of a sheet written by style_sheet (header on the second row).
int data_rows(const XlsxBook& book, const std::string& sheet) {
    // max_row is the zero-based index of the last row: with headings at index 1 and one data row
    // at index 2, it gives 2 − 1 = 1.
    return book.sheet(sheet).max_row - 1;
}

// Files in a folder come first and are sorted, then subfolders in sorted order. The extension is
// matched in any case, so "xml" with no dot, "c.txt" and "noext" are left out.
TEST(CollectXmlFiles, WalksFilesThenSubfoldersSortedAndMatchesAnyCase) {
    Folder dir;
    dir.write("b.XML", "x");
    dir.write("a.xml", "x");
    dir.write("c.txt", "x");
    dir.write("noext", "x");
    dir.write("xml", "x");
    dir.write("sub2/x.xml", "x");
    dir.write("sub1/y.Xml", "x");
    dir.write("sub1/deep/z.xml", "x");
    fs::create_directories(dir.path() / "folder.xml");  // a folder is never a file to read
    fs::create_directory_symlink(dir.path() / "sub1", dir.path() / "link");  // not entered

    fs::create_symlink(dir.path() / "a.xml", dir.path() / "sub2/enlace.xml");
    // A link to a folder named like an XML file is not listed.
    fs::create_symlink(dir.path() / "sub1", dir.path() / "sub2/carpeta.xml");

    std::vector<std::string> expected;
    for (const char* rel : {"a.xml", "b.XML", "sub1/y.Xml", "sub1/deep/z.xml", "sub2/enlace.xml", "sub2/x.xml"})
        expected.push_back(dir.str(rel));
    EXPECT_EQ(collect_xml_files(dir.str()), expected);
    // The stale first element shows that the call replaces the vector's content rather than
    // appending to it.
    std::vector<bool> regular{true};
    EXPECT_EQ(collect_xml_files(dir.str(), &regular), expected);
    EXPECT_EQ(regular, (std::vector<bool>{true, true, true, true, true, true}));
    fs::remove(dir.path() / "a.xml");  // a dangling link is listed, not as a regular file
    collect_xml_files(dir.str(), &regular);
    // Five entries remain; the fourth, sub2/enlace.xml, now points at nothing and is marked false.
    EXPECT_EQ(regular, (std::vector<bool>{true, true, true, false, true}));
    EXPECT_TRUE(collect_xml_files(dir.str("missing"), &regular).empty());
    // A missing folder also empties the flags.
    EXPECT_TRUE(regular.empty());
}

TEST(RunExport, NothingToReportWritesNoWorkbook) {
    // An empty folder sends no progress; malformed and non-CFDI files are read
    // (progress for each) but give nothing to report either.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // rel -> content
    };
    const std::vector<Case> cases = {
        {"empty folder", {}},
        {"malformed", {{"in/a.xml", "<cfdi:Comprobante"}, {"in/b.xml", ""}, {"in/c.XML", "no xml"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Folder dir;
        fs::create_directories(dir.path() / "in");
        for (const auto& [rel, content] : c.files) dir.write(rel, content);
        ExportRequest request = request_for(dir);
        RunReport r = run(request);
        EXPECT_EQ(r.outcome, ExportOutcome::no_cfdi);
        // Progress is reported once per file, as (files done, total), and never for an empty
        // folder.
        ASSERT_EQ(r.progress.size(), c.files.size());
        for (std::size_t i = 0; i < r.progress.size(); ++i)
            EXPECT_EQ(r.progress[i], std::make_pair(int(i + 1), int(c.files.size())));
        // With nothing to report, the writing status never appears.
        EXPECT_EQ(r.status, (std::vector<std::string>{"Leyendo archivos XML...", "Procesando datos..."}));
        EXPECT_TRUE(logged(r, "Lectura completada."));
        EXPECT_FALSE(fs::exists(request.save_file));
    }

    // A file that is XML but no CFDI is not an error, and still nothing to report.
    Folder dir;
    dir.copy(kNotCfdi, "in/foo.xml");
    EXPECT_EQ(run(request_for(dir)).outcome, ExportOutcome::no_cfdi);
}

// Three copies of one invoice keep one row. The summary takes Duplicados as the total minus kept
// invoices, certificates and errors: 3 − 1 − 0 − 0 = 2.
TEST(RunExport, CountsSeparateDuplicatesErrorsAndCorrectFiles) {
    Folder dir;
    dir.copy(kInvoice, "in/a.xml");
    dir.copy(kInvoice, "in/b.xml");
    dir.copy(kInvoice, "in/sub/c.xml");
    ExportRequest request = request_for(dir);
    RunReport r = run(request);
    ASSERT_EQ(r.outcome, ExportOutcome::finished);
    EXPECT_EQ(r.result.save_file, request.save_file);
    EXPECT_EQ(r.result.directory_list_len, 3u);
    EXPECT_EQ(r.result.global_len, 1u);
    EXPECT_EQ(r.result.withhold_len, 0u);
    EXPECT_EQ(r.result.error_len, 0u);
    // calculate is false unless the request sets it.
    EXPECT_FALSE(r.result.calculate);
    EXPECT_EQ(summary_lines(export_counts(r.result)),
              (std::vector<std::string>{"Duplicados: 2", "Errores: 0", "Correctos: 1", "Total: 3"}));
    EXPECT_EQ(r.progress, (std::vector<std::pair<int, int>>{{1, 3}, {2, 3}, {3, 3}}));
    EXPECT_EQ(r.status, (std::vector<std::string>{"Leyendo archivos XML...", "Procesando datos...",
                                                  "Escribiendo archivo Excel..."}));
    XlsxBook book = read_xlsx(request.save_file);
    EXPECT_EQ(data_rows(book, "Global"), 1);

    // Every kind of file at once: invoice (twice), two withholding
    // certificates, a non-CFDI XML file and two unreadable files.
    Folder mixed;
    mixed.copy(kInvoice, "in/1.xml");
    mixed.copy(kInvoice, "in/2.xml");
    mixed.copy(kWithholding1, "in/3.xml");
    mixed.copy(kWithholding2, "in/4.xml");
    mixed.copy(kNotCfdi, "in/5.xml");
    mixed.write("in/6.xml", "<broken");
    mixed.write("in/7.xml", "");
    RunReport m = run(request_for(mixed));
    ASSERT_EQ(m.outcome, ExportOutcome::finished);
    EXPECT_EQ(m.result.global_len, 1u);
    EXPECT_EQ(m.result.withhold_len, 2u);
    EXPECT_EQ(m.result.error_len, 2u);
    // 7 − 1 − 2 − 2 gives two "Duplicados": the second invoice and the non-CFDI file. "Correctos"
    // counts 1 invoice plus 2 certificates.
    EXPECT_EQ(summary_lines(export_counts(m.result)),
              (std::vector<std::string>{"Duplicados: 2", "Errores: 2", "Correctos: 3", "Total: 7"}));
    XlsxBook mixed_book = read_xlsx(mixed.str("out.xlsx"));
    // Only the two unreadable files are rows of the Error sheet.
    EXPECT_EQ(data_rows(mixed_book, "Error"), 2);
}

TEST(RunExport, WithholdingOnlyFolderWritesWithholdingAndExchangeSheets) {
    Folder dir;
    dir.copy(kWithholding1, "in/a.xml");
    dir.copy(kWithholding2, "in/b.xml");
    ExportRequest request = request_for(dir);
    request.exchange_df = ReportTable({"Fecha", "Tipo de cambio"});
    request.exchange_df.append_row({Cell(Date{2024, 1, 2}), Cell(17.0)});
    RunReport r = run(request);
    ASSERT_EQ(r.outcome, ExportOutcome::finished);
    EXPECT_EQ(r.result.global_len, 0u);
    EXPECT_EQ(r.result.withhold_len, 2u);
    XlsxBook book = read_xlsx(request.save_file);
    // With no invoice there is no Global sheet, and the exchange table comes first.
    EXPECT_EQ(book.sheet_names(), (std::vector<std::string>{"Tipo cambio", "Retención"}));
    EXPECT_EQ(data_rows(book, "Retención"), 2);
}

TEST(RunExport, TaxWorkbookForTheRfcOrNothingToReport) {
    Folder dir;
    dir.copy(kInvoice, "in/a.xml");
    dir.copy(kInvoice, "in/b.xml");

    ExportRequest request = request_for(dir, "tax.xlsx");
    request.calculate = true;
    request.rfc = kInvoiceIssuer;
    RunReport r = run(request);
    ASSERT_EQ(r.outcome, ExportOutcome::finished);
    EXPECT_TRUE(r.result.calculate);
    EXPECT_EQ(r.result.global_len, 1u);
    // The tax step is the last status reported.
    EXPECT_EQ(r.status.back(), "Calculando impuestos...");
    EXPECT_TRUE(fs::exists(request.save_file));

    // An RFC that no CFDI carries leaves every summary empty.
    ExportRequest other = request_for(dir, "other.xlsx");
    other.calculate = true;
    // An RFC that the invoice does not carry.
    other.rfc = "XAXX010101000";
    EXPECT_EQ(run(other).outcome, ExportOutcome::no_cfdi);
    EXPECT_FALSE(fs::exists(other.save_file));
}

TEST(RunExport, CancelDuringReadingDropsTheRestAndWritesNothing) {
    Folder dir;
    // Enough files that reading is still going on when the flag is first seen.
    const int files = 400;
    for (int i = 0; i < files; ++i) dir.copy(kInvoice, "in/" + std::to_string(i) + ".xml");
    ExportRequest request = request_for(dir);

    // The flag is raised by the first progress report; the next completed
    // file ends the reading, so no further progress arrives.
    std::atomic<bool> cancel{false};
    RunReport r = run(request, &cancel, [&](RunReport&) { cancel = true; });
    EXPECT_EQ(r.outcome, ExportOutcome::cancelled);
    // Only the report that raised the flag arrives.
    EXPECT_EQ(r.progress.size(), 1u);
    EXPECT_FALSE(logged(r, "Lectura completada."));
    EXPECT_EQ(r.status, std::vector<std::string>{"Leyendo archivos XML..."});
    EXPECT_FALSE(fs::exists(request.save_file));

    // A flag already set ends even a run without files before it reports
    // anything (the check after reading).
    Folder empty;
    fs::create_directories(empty.path() / "in");
    std::atomic<bool> set{true};
    // With the flag already set, an empty folder ends as cancelled rather than no_cfdi.
    RunReport e = run(request_for(empty), &set);
    EXPECT_EQ(e.outcome, ExportOutcome::cancelled);
}

TEST(RunExport, UnwritableTargetFailsWithTheWritersMessage) {
    Folder dir;
    dir.copy(kInvoice, "in/a.xml");
    // A folder where the workbook file should go makes the second target unwritable, and
    // "missing/out.xlsx" has no parent folder.
    fs::create_directories(dir.path() / "a folder.xlsx");
    for (const std::string save : {"missing/out.xlsx", "a folder.xlsx"}) {
        SCOPED_TRACE(save);
        ExportRequest request = request_for(dir, save);
        std::string writer_message;
        try {
            // The writer alone, on the same path, gives the message that the run is expected to
            // pass on unchanged.
            WorkbookWriter writer(request.save_file);
            writer.add_sheet("Hoja");
            writer.close();
        } catch (const std::exception& e) {
            writer_message = e.what();
        }
        // Both targets must really fail here, or comparing the two messages would prove nothing.
        ASSERT_FALSE(writer_message.empty());
        try {
            run(request);
            FAIL() << "no failure";
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), writer_message);
        }
    }
}

// Commas go every three digits from the right, and the minus sign stays ahead of the first group.
TEST(Summary, GroupsThousandsWithCommas) {
    const std::vector<std::pair<long long, std::string>> cases = {
        {0, "0"},         {7, "7"},           {999, "999"},           {1000, "1,000"},
        {1234, "1,234"},  {12345, "12,345"},  {123456, "123,456"},    {1234567, "1,234,567"},
        {-1500, "-1,500"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(group_thousands(value), text) << value;

    // 1,500 files: 1,200 invoices and 100 certificates kept, 50 unreadable.
    ExportResult result;
    result.directory_list_len = 1500;
    result.global_len = 1200;
    result.withhold_len = 100;
    result.error_len = 50;
    // Duplicados is 1500 − 1200 − 100 − 50 = 150, and Correctos is 1200 + 100 = 1,300.
    EXPECT_EQ(summary_lines(export_counts(result)),
              (std::vector<std::string>{"Duplicados: 150", "Errores: 50", "Correctos: 1,300",
                                        "Total: 1,500"}));
}

}  // namespace
}  // namespace dovrel
