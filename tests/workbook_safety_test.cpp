// tests/workbook_safety_test.cpp
//
// A workbook replaces the user's previous file only when it is complete: a
// failed, full-disk, cancelled or interrupted write leaves the old file and
// no temporary file; an unwritable target is told at once, in Spanish; any
// text reaching a cell makes a well-formed workbook.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "reports/export_pipeline.h"
#include "reports/tax_workbook.h"
#include "reports/workbook.h"
#include "support/xlsx_reader.h"
#include "support/temp_dir.h"

namespace dovrel {
namespace {

namespace fs = std::filesystem;

const std::string kInvoice = DOVREL_TEST_DATA_DIR "/fixtures/cfdi/cfdi40/cfdi40-real.xml";
// Issuer RFC of that fixture, passed as request.rfc only when the tax calculation is requested.
const std::string kInvoiceIssuer = "ISD950921HE5";
// Plain text rather than a workbook, so a byte-for-byte match with slurp proves the target was
// left untouched.
const std::string kOld = "the previous workbook";

// A fresh temporary folder per instance, so each loop case or test starts empty and others() sees
// only its own leftovers.
class Folder {
public:
    fs::path operator/(const std::string& rel) const { return path_ / rel; }
    const fs::path& path() const { return path_; }

private:
    ::dovrel::TempDir made_{"dovrel_safety"};
    // Initialised from made_, so made_ must stay declared above path_; reordering the members
    // would read made_ before it is constructed.
    fs::path path_ = made_.path();
};

// A small filesystem of its own (full disk, read-only disk); needs the
// administrator's mount, so the cases using it are skipped without it.
class Mount {
public:
    // A failed tmpfs mount does not throw; it only leaves mounted_ false, and callers skip the
    // cases that need it.
    Mount(const fs::path& at, const std::string& options, unsigned long flags = 0) : at_(at) {
        fs::create_directories(at);
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", flags, options.c_str()) == 0;
    }
    // Unmounts only what this object mounted, so a failed mount never unmounts someone else's
    // filesystem.
    ~Mount() {
        if (mounted_) ::umount(at_.c_str());
    }
    bool mounted() const { return mounted_; }

private:
    fs::path at_;
    bool mounted_ = false;
};

// Reads the whole file as raw bytes, so comparing with kOld checks the exact previous content.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Files of a folder besides the ones named.
std::vector<std::string> others(const fs::path& folder, const std::vector<std::string>& expected) {
    // Lists entry names directly in the folder, directories included, but not in its subfolders; a
    // leftover temporary workbook beside the target shows up here.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
        std::string name = e.path().filename().string();
        // Names are compared exactly, so "out.xlsx" must match the target's file name character
        // for character.
        if (std::find(expected.begin(), expected.end(), name) == expected.end()) out.push_back(name);
    }
    return out;
}

// A table whose workbook does not compress below a few hundred KiB.
ReportTable bulky_table(int rows, const std::string& tag) {
    ReportTable t({"Documento", "Valor"});
    // Fixed seed: every call yields the same number sequence, and only the tag tells one writer's
    // rows from another's.
    std::uint64_t x = 88172645463325252ull;
    for (int r = 0; r < rows; ++r) {
        std::string text = tag;
        for (int k = 0; k < 6; ++k) {
            // One xorshift step. Six steps per row append six numbers of up to 20 decimal digits
            // each, so every row carries about a hundred digits that compress poorly.
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            text += std::to_string(x);
        }
        t.append_row({Cell(text), Cell(double(r))});
    }
    return t;
}

// The temporary stream is flushed and closed at the end of the statement, before the writer opens
// the target.
void write_old(const fs::path& p) { std::ofstream(p, std::ios::binary) << kOld; }

// ---------------------------------------------------------------------------

TEST(AtomicWorkbook, OnlyACompleteCloseReplacesThePreviousFile) {
    // replaced tells whether the target must end as a workbook whose only sheet is "Datos", or
    // keep kOld.
    struct Case {
        const char* name;
        std::function<void(WorkbookWriter&)> finish;  // may throw, or leave without closing
        bool replaced;
    };
    // close() is true on success; the predicate given to close is consulted once the file is
    // built, and returning true abandons it, making close return false.
    const std::vector<Case> cases = {
        {"closed", [](WorkbookWriter& w) { EXPECT_TRUE(w.close()); }, true},
        {"never closed", [](WorkbookWriter&) {}, false},
        {"abandoned once built", [](WorkbookWriter& w) { EXPECT_FALSE(w.close([] { return true; })); }, false},
        {"kept once built", [](WorkbookWriter& w) { EXPECT_TRUE(w.close([] { return false; })); }, true},
        {"failed while writing",
         [](WorkbookWriter& w) {
             // A cell holding a list is expected to throw, and the writer is then destroyed
             // without being closed.
             EXPECT_THROW(w.write(w.add_sheet("Otra"), 5, 0, Cell(CellList{Cell("a")})), std::runtime_error);
         },
         false},
    };
    // Each case gets its own Folder so a temporary left by one case cannot be counted in the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder dir;
        const fs::path target = dir / "out.xlsx";
        write_old(target);
        {
            WorkbookWriter writer(target.string());
            writer.set_author("Dovrel CFDI");
            // The key "datos" yields the sheet named "Datos" that the replaced cases read back.
            style_sheet("datos", bulky_table(50, "x"), writer);
            // While building, exactly one extra file sits beside the target; the final check must
            // see it gone.
            EXPECT_EQ(others(dir.path(), {"out.xlsx"}).size(), 1u);  // the workbook being built
            // finish runs inside the block, so the writer's destructor runs at the closing brace,
            // before the target and folder are inspected.
            c.finish(writer);
        }
        if (c.replaced) {
            EXPECT_EQ(read_xlsx(target.string()).sheet_names(), std::vector<std::string>{"Datos"});
        } else {
            EXPECT_EQ(slurp(target), kOld);
        }
        // Holds for every case: whether kept or abandoned, no unfinished file outlives the writer.
        EXPECT_TRUE(others(dir.path(), {"out.xlsx"}).empty());
    }
}

// The target is a symlink; the link must survive and lead to the new workbook, and the real folder
// must hold nothing but book.xlsx afterwards.
TEST(AtomicWorkbook, LinkedTargetReplacesTheFileItLeadsTo) {
    Folder dir;
    fs::create_directories(dir / "real");
    write_old(dir / "real" / "book.xlsx");
    fs::create_symlink(dir / "real" / "book.xlsx", dir / "link.xlsx");
    {
        WorkbookWriter writer((dir / "link.xlsx").string());
        style_sheet("datos", bulky_table(5, "x"), writer);
        writer.close();
    }
    // Replacing the link itself with a regular file would break this check.
    EXPECT_TRUE(fs::is_symlink(dir / "link.xlsx"));
    EXPECT_EQ(read_xlsx((dir / "link.xlsx").string()).sheet_names(), std::vector<std::string>{"Datos"});
    EXPECT_TRUE(others(dir / "real", {"book.xlsx"}).empty());
}

// The writer is never closed; the cleanup call must remove its temporary while it is still alive,
// and its destructor later runs with that file already gone.
TEST(AtomicWorkbook, SignalPathRemovesTheUnfinishedFile) {
    // What the command line does on a second Ctrl+C before the process ends.
    Folder dir;
    const fs::path target = dir / "out.xlsx";
    write_old(target);
    WorkbookWriter writer(target.string());
    style_sheet("datos", bulky_table(10, "x"), writer);
    // ASSERT so the emptiness check below cannot pass merely because no temporary was ever made.
    ASSERT_EQ(others(dir.path(), {"out.xlsx"}).size(), 1u);
    remove_unfinished_workbooks();
    EXPECT_TRUE(others(dir.path(), {"out.xlsx"}).empty());
    EXPECT_EQ(slurp(target), kOld);
}

// Four threads, three rounds each, race to replace one path; the survivor must be a single
// writer's whole workbook, not a mix.
TEST(AtomicWorkbook, ConcurrentWritersToOnePathLeaveOneWholeWorkbook) {
    Folder dir;
    const fs::path target = dir / "out.xlsx";
    constexpr int writers = 4;
    std::vector<std::thread> threads;
    // Any exception in any round of any thread counts, and the test needs none.
    std::atomic<int> failures{0};
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            try {
                for (int round = 0; round < 3; ++round) {
                    WorkbookWriter writer(target.string());
                    style_sheet("datos", bulky_table(3000, "w" + std::to_string(w) + "-"), writer);
                    writer.close();
                }
            } catch (...) {
                ++failures;
            }
        });
    // All threads must finish before the file is read, or a rename could land mid-read.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    const XlsxBook book = read_xlsx(target.string());
    const XlsxSheet& sheet = book.sheet("Datos");
    // Rows are zero-based here: the heading is row 1, and 3000 data rows fill rows 2 to 3001.
    ASSERT_EQ(sheet.max_row, 3001);
    // Tags are "w0-" to "w3-", three characters; every data row in column B must share the first
    // row's tag.
    const std::string tag = sheet.at("B3")->text.substr(0, 3);
    for (int r = 2; r <= sheet.max_row; ++r) ASSERT_EQ(sheet.at(r, 1)->text.substr(0, 3), tag) << r;
    EXPECT_TRUE(others(dir.path(), {"out.xlsx"}).empty());
}

// Builds 4000 distinct invoices, interrupts the command line twice once the sheets are being
// written, then checks the target is either old or complete.
TEST(AtomicWorkbook, CommandLineInterruptedTwiceWhileWritingLeavesNoHalfFile) {
    // Two Ctrl+C while the file is being built (the moment a workbook written
    // in place was left cut short): the target is the previous file or a
    // whole workbook, and no unfinished file is left.
    const std::string cli = DOVREL_BINARY_DIR "/dovrel-cli";
    // The binary is built separately; without it the test is skipped, not failed.
    if (!fs::exists(cli)) GTEST_SKIP() << "build the target dovrel-cli first";
    Folder dir;
    fs::create_directories(dir / "in");
    std::ifstream in(kInvoice, std::ios::binary);
    const std::string invoice((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string uuid = "C2832671-DA6D-11EF-A83D-00155D012007";
    // Found once; every copy replaces the UUID at this same offset.
    const std::size_t at = invoice.find(uuid);
    ASSERT_NE(at, std::string::npos);
    constexpr int files = 4000;
    for (int i = 0; i < files; ++i) {
        char own[37];
        // Same 36-character shape as the fixture's UUID, so the document keeps its length; i = 10
        // gives "0000000A-0000-4000-8000-000000000010", 36 characters plus the terminator filling
        // own[37].
        std::snprintf(own, sizeof own, "%08X-0000-4000-8000-%012d", i, i);
        std::string text = invoice;
        text.replace(at, uuid.size(), own);
        std::ofstream(dir / ("in/" + std::to_string(i) + ".xml"), std::ios::binary) << text;
    }
    const fs::path target = dir / "out.xlsx";
    write_old(target);

    // The child's stderr comes through this pipe so the parent can wait for the timing line.
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // In the child, stderr goes to the pipe and stdout to /dev/null; _exit(127) runs only if execl
    // fails to start the program.
    if (pid == 0) {
        ::dup2(err[1], STDERR_FILENO);
        ::close(err[0]);
        ::close(err[1]);
        std::freopen("/dev/null", "w", stdout);
        ::setenv("DOVREL_TIMINGS", "1", 1);  // tells when the sheets are written and the file is being built
        ::execl(cli.c_str(), cli.c_str(), "excel", (dir / "in").c_str(), "-o", target.c_str(), "--sin-tipo-cambio",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(err[1]);
    std::string said;
    char buffer[4096];
    bool closing = false;
    // Stops at the first sign that the sheets are done, or at end of input, in which case closing
    // stays false and the expectation below prints what was read.
    for (ssize_t n; !closing && (n = ::read(err[0], buffer, sizeof buffer)) > 0;) {
        said.append(buffer, static_cast<std::size_t>(n));
        closing = said.find("[tiempo] hojas") != std::string::npos;
    }
    EXPECT_TRUE(closing) << said;
    ::kill(pid, SIGINT);
    ::usleep(2000);  // two presses, not one merged signal
    ::kill(pid, SIGINT);
    // Drains stderr until the child closes it, so the child never blocks on a full pipe while
    // exiting; waitpid then reaps it.
    while (::read(err[0], buffer, sizeof buffer) > 0) {
    }
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);

    // If the file changed it must be whole: one Global row per input file below the heading.
    if (slurp(target) != kOld) {
        const XlsxBook book = read_xlsx(target.string());
        EXPECT_EQ(book.sheet("Global").max_row - 1, files);
    }
    // Only the input folder and the target may remain; any temporary workbook fails this.
    EXPECT_TRUE(others(dir.path(), {"in", "out.xlsx"}).empty());
}

// ---------------------------------------------------------------------------

struct Unwritable {
    const char* name;
    std::string target;       // relative to the test folder
    std::string reason;       // words the message must hold
    // Case needs the read-only tmpfs; skipped when it could not be mounted.
    bool needs_mount = false;
    bool needs_user = false;  // the administrator may write anything
};

// Sets up a missing folder, a file where a folder should be, a folder named like the workbook, a
// read-only mount, a read-only file, and a folder lacking write permission.
TEST(WorkbookTarget, UnwritableTargetIsToldAtOnceInSpanish) {
    Folder dir;
    std::ofstream(dir / "a file") << "x";
    fs::create_directories(dir / "a folder.xlsx");
    // MS_RDONLY makes writes fail on any file or folder below this mount point.
    Mount read_only(dir / "read-only", "size=1m,mode=0777", MS_RDONLY);
    std::ofstream(dir / "locked.xlsx") << kOld;
    fs::permissions(dir / "locked.xlsx", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::create_directories(dir / "locked folder");
    fs::permissions(dir / "locked folder", fs::perms::owner_read | fs::perms::owner_exec);
    const std::vector<Unwritable> cases = {
        {"missing folder", "missing/out.xlsx", "no existe"},
        {"file in place of the folder", "a file/out.xlsx", "no es una carpeta"},
        {"target is a folder", "a folder.xlsx", "ya existe una carpeta con ese nombre"},
        {"read-only folder", "read-only/out.xlsx", "solo lectura", true},
        {"read-only file", "locked.xlsx", "el archivo existente es de solo lectura", false, true},
        {"folder without permission", "locked folder/out.xlsx", "no hay permiso para escribir en la carpeta", false,
         true},
    };
    for (const Unwritable& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_mount && !read_only.mounted()) continue;  // no mount here
        // Root ignores permission bits, so these cases would not fail under it.
        if (c.needs_user && ::geteuid() == 0) continue;
        const std::string target = (dir / c.target).string();
        std::string message;
        try {
            check_workbook_target(target);
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            message = e.what();
        }
        // rfind with position 0 checks that the message starts with the prefix quoting the full
        // target path.
        EXPECT_EQ(message.rfind("No se pudo escribir el libro de Excel \"" + target + "\": ", 0), 0u) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        // The writer says the same, before any sheet is written.
        try {
            // The constructor must fail with exactly the same text, before any sheet exists.
            WorkbookWriter writer(target);
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), message);
        }
        // The export says it before reading a single file.
        ExportRequest request;
        // Two real inputs exist, yet progress must stay at zero, showing the target was checked
        // before any of them was processed.
        request.directory_list = {kInvoice, kInvoice};
        request.save_file = target;
        int progress = 0;
        ExportCallbacks callbacks;
        callbacks.progress = [&](int, int) { ++progress; };
        ExportResult result;
        try {
            run_export(request, callbacks, result);
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), message);
        }
        EXPECT_EQ(progress, 0);
    }
}

// A 64 KiB filesystem cannot hold 20000 bulky rows, so writing must fail with the path and "el
// disco está lleno" in the message and nothing on stderr.
TEST(WorkbookTarget, FullDiskKeepsThePreviousFileAndSaysSo) {
    Folder dir;
    Mount small(dir / "small", "size=64k,mode=0777");
    if (!small.mounted()) GTEST_SKIP() << "cannot mount a small filesystem here";
    const fs::path target = dir / "small" / "out.xlsx";
    write_old(target);

    // Captured so anything the library prints on its own is seen and rejected.
    testing::internal::CaptureStderr();
    std::string message;
    try {
        WorkbookWriter writer(target.string());
        style_sheet("datos", bulky_table(20000, "x"), writer);
        writer.close();
        ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
        message = e.what();
    }
    const std::string stderr_text = testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find(target.string()), std::string::npos) << message;
    EXPECT_NE(message.find("el disco está lleno"), std::string::npos) << message;
    EXPECT_EQ(stderr_text, "");  // no words of the library's own
    EXPECT_EQ(slurp(target), kOld);
    // Checks the small filesystem's folder, where the temporary would have been built.
    EXPECT_TRUE(others(target.parent_path(), {"out.xlsx"}).empty());
}

// ---------------------------------------------------------------------------

TEST(CancelledExport, CancelSeenAfterTheSheetsLeavesThePreviousFile) {
    // The user cancels while the workbook is written: the run ends cancelled
    // and, being cancelled, must not have replaced the file.
    struct Case {
        const char* name;
        bool calculate;
        // Status text at which the cancel flag is raised: writing the workbook for the standard
        // run, tax calculation for the tax run.
        const char* stage;
    };
    for (const Case& c : {Case{"standard", false, "Escribiendo archivo Excel..."},
                          Case{"tax", true, "Calculando impuestos..."}}) {
        SCOPED_TRACE(c.name);
        Folder dir;
        const fs::path target = dir / "out.xlsx";
        write_old(target);
        ExportRequest request;
        request.directory_list = {kInvoice};
        request.calculate = c.calculate;
        // The tax run needs the fixture's issuer RFC; the standard run leaves it empty.
        request.rfc = c.calculate ? kInvoiceIssuer : "";
        request.save_file = target.string();
        std::atomic<bool> cancel{false};
        ExportCallbacks callbacks;
        callbacks.status = [&](const std::string& text) {
            if (text == c.stage) cancel = true;
        };
        // The status callback sets the flag that this pointer exposes to the export, which must
        // then end cancelled and keep kOld.
        callbacks.cancel = &cancel;
        ExportResult result;
        EXPECT_EQ(run_export(request, callbacks, result), ExportOutcome::cancelled);
        EXPECT_EQ(slurp(target), kOld);
        EXPECT_TRUE(others(dir.path(), {"out.xlsx"}).empty());
    }
}

// ---------------------------------------------------------------------------

TEST(DisplayableText, EveryCellTextMakesAWellFormedWorkbook) {
    // Bytes that are not UTF-8 and characters XML forbids are shown as their
    // "\xNN" escapes; everything else is written as it is.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Año.xml", "Año.xml"},
        {"A\xF1o.xml", "A\\xF1o.xml"},                        // Latin-1 file name
        {"tab\there\nline", "tab\there\nline"},                  // allowed controls
        {"bell\x07 esc\x1B", "bell\\x07 esc\\x1B"},            // forbidden controls
        {"cut \xE2\x82", "cut \\xE2\\x82"},                    // sequence cut short
        {"overlong \xC0\xAF", "overlong \\xC0\\xAF"},
        {"surrogate \xED\xA0\x80", "surrogate \\xED\\xA0\\x80"},
        {"nonchar \xEF\xBF\xBE", "nonchar \\xEF\\xBF\\xBE"},
        {"beyond \xF4\x90\x80\x80", "beyond \\xF4\\x90\\x80\\x80"},
        {"emoji \xF0\x9F\x98\x80 €", "emoji \xF0\x9F\x98\x80 €"},
        {std::string("nul\0byte", 8), "nul\\x00byte"},
    };
    Folder dir;
    const fs::path target = dir / "texts.xlsx";
    {
        WorkbookWriter writer(target.string());
        // An invalid byte in the author must not keep the workbook from being read back.
        writer.set_author("Dovrel \xFF CFDI");
        const int sheet = writer.add_sheet("Hoja \xF1\x01");
        const int heading = writer.add_format(CellFormat{.text_wrap = true});
        // A formatted heading is escaped like plain cells, so the escape applies whatever format
        // is given.
        writer.write(sheet, 0, 0, Cell("Encabezado \xF1"), heading);
        for (std::size_t i = 0; i < cases.size(); ++i)
            writer.write(sheet, static_cast<int>(i + 1), 0, Cell(cases[i].first));
        writer.close();
    }
    const XlsxBook book = read_xlsx(target.string());
    // ASSERT so that sheets[0] below is known to exist.
    ASSERT_EQ(book.sheet_names(), std::vector<std::string>{"Hoja \xEF\xBF\xBD\xEF\xBF\xBD"});
    const XlsxSheet& sheet = book.sheets[0];
    EXPECT_EQ(sheet.at(0, 0)->text, "Encabezado \\xF1");
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(sheet.at(static_cast<int>(i + 1), 0)->text, cases[i].second) << i;
}

// A file name with a Latin-1 byte and a control character, holding text that is not XML, must
// appear with "\xNN" escapes in the error sheet.
TEST(DisplayableText, UndecodableFileNameShowsInTheErrorSheet) {
    Folder dir;
    const std::string name = "factura a\xF1o \x01.xml";
    std::ofstream(dir / name) << "<no es XML";
    ExportRequest request;
    // At this point the folder holds only the bad file; the output is created later.
    request.directory_list = collect_xml_files(dir.path().string());
    // A valid invoice is added so the export still finishes rather than failing on input alone.
    request.directory_list.push_back(kInvoice);
    request.save_file = (dir / "out.xlsx").string();
    ExportResult result;
    ASSERT_EQ(run_export(request, {}, result), ExportOutcome::finished);
    const XlsxBook book = read_xlsx(request.save_file);
    const XlsxSheet& errors = book.sheet("Error");
    // B3 is the first data row, column B, of the error sheet; ASSERT keeps the dereference below
    // from reading a missing cell.
    ASSERT_TRUE(errors.at("B3"));
    EXPECT_EQ(errors.at("B3")->text, (dir / "factura a\\xF1o \\x01.xml").string());
}

}  // namespace
}  // namespace dovrel
