// reports/csv_tables.cpp
//
// A table's rows are turned into text in blocks on a few threads and written
// in order by the calling thread, so that a file of millions of rows is never
// held whole and the formatting, which is most of the time, uses every
// processor.
#include "reports/csv_tables.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "reports/sheet_xml.h"
#include "reports/temporary_files.h"
#include "reports/workbook.h"
#include "reports/workbook_failure.h"

namespace dovrel {

namespace fs = std::filesystem;

namespace {

// Every write failure ends as a std::runtime_error whose Spanish message names the file and the
// reason; nothing here returns an error code.
[[noreturn]] void fail_csv(const std::string& path, const std::string& reason) {
    throw std::runtime_error("No se pudo escribir el archivo CSV \"" + path + "\": " + reason + ".");
}

// The folder's counterpart, used while checking the folder before any table is written.
[[noreturn]] void fail_folder(const std::string& folder, const std::string& reason) {
    throw std::runtime_error("No se pueden escribir los archivos CSV en la carpeta \"" + folder + "\": " + reason + ".");
}

// ---------------------------------------------------------------------------
// Fields

void append_field(std::string& out, std::string_view text) {
    // Most fields hold none of comma, quote, CR or LF and are copied in one piece; only the others
    // take the quoting loop below.
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        out.append(text);
        return;
    }
    out += '"';
    // plain marks the start of the run not yet copied; each quote is copied with the run before it
    // and then doubled, so a"b becomes "a""b".
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '"') {
            out.append(text.data() + plain, i + 1 - plain);
            out += '"';
            plain = i + 1;
        }
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
}

// Pads with zeros on the left up to width; a value already wider is written whole, so month 3
// gives "03" and year 12345 stays five digits.
void append_digits(std::string& out, int value, int width) {
    char digits[16];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    for (auto n = end - digits; n < width; ++n) out += '0';
    out.append(digits, end);
}

void append_date(std::string& out, int year, int month, int day) {
    append_digits(out, year, 4);
    out += '-';
    append_digits(out, month, 2);
    out += '-';
    append_digits(out, day, 2);
}

// scratch is the caller's buffer, passed to xlsx::displayable for every text cell and kept between
// cells.
void append_cell(std::string& out, const Cell& cell, std::string& scratch) {
    switch (cell.kind()) {
        // A null cell adds nothing, leaving an empty field between its commas.
        case Cell::Kind::null:
            return;
        case Cell::Kind::text:
            // The text the sheet shows, so that both outputs hold one value.
            append_field(out, xlsx::displayable(cell.text(), scratch));
            return;
        case Cell::Kind::number: {
            double d = cell.number();
            if (std::isnan(d)) return;  // a missing number, as in the sheet
            if (std::isinf(d)) {
                out += d > 0 ? "inf" : "-inf";
                return;
            }
            if (d == 0) d = 0;  // a negated zero is written "0", not "-0"
            char digits[32];
            // to_chars without a format gives the shortest text that reads back as the same
            // double: 0.1 is written "0.1" and 1e21 "1e+21".
            auto end = std::to_chars(digits, digits + sizeof digits, d).ptr;
            out.append(digits, end);
            return;
        }
        case Cell::Kind::integer: {
            char digits[24];
            auto end = std::to_chars(digits, digits + sizeof digits, cell.integer()).ptr;
            out.append(digits, end);
            return;
        }
        case Cell::Kind::boolean:
            out += cell.boolean() ? "true" : "false";
            return;
        // Written as YYYY-MM-DDTHH:MM:SS with no fraction or zone, e.g. 2024-01-31T09:05:00.
        case Cell::Kind::datetime: {
            const DateTime t = cell.datetime();
            append_date(out, t.year, t.month, t.day);
            out += 'T';
            append_digits(out, t.hour, 2);
            out += ':';
            append_digits(out, t.minute, 2);
            out += ':';
            append_digits(out, t.second, 2);
            return;
        }
        case Cell::Kind::date: {
            const Date d = cell.date();
            append_date(out, d.year, d.month, d.day);
            return;
        }
        // Any other kind cannot be flattened into one field, so the whole file fails rather than
        // write the cell wrongly.
        default:
            throw std::runtime_error("Una celda con lista no puede escribirse en el archivo CSV: " + cell.debug_string());
    }
}

// The records of stored rows [from, to).
void append_records(const TableCells& cells, std::size_t from, std::size_t to, std::string& out,
                    std::string& scratch) {
    // Without a count function each stored row is one record; with one, stored row r becomes
    // count(r) records, each a full line of columns.
    for (std::size_t r = from; r < to; ++r) {
        const std::size_t n = cells.count ? cells.count(r) : 1;
        for (std::size_t e = 0; e < n; ++e) {
            for (std::size_t c = 0; c < cells.columns; ++c) {
                if (c) out += ',';
                append_cell(out, cells.cell(r, e, c), scratch);
            }
            out += "\r\n";
        }
    }
}

// ---------------------------------------------------------------------------
// Files

// An open temporary file, written through in large pieces.
class FileOut {
public:
    // Takes over fd; target_ is the final file's name, used only in messages so they name the file
    // the user asked for, not the temporary.
    FileOut(int fd, std::string target) : fd_(fd), target_(std::move(target)) {}
    // Closes a descriptor left open when a write threw; any error here goes unreported, since a
    // destructor must not throw.
    ~FileOut() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileOut(const FileOut&) = delete;
    FileOut& operator=(const FileOut&) = delete;

    // write may take fewer bytes than asked: the loop moves past what was taken, and a call
    // interrupted by a signal is simply retried.
    void put(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                fail();
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // fd_ is set to -1 before closing, so the destructor never closes it again, even when close
    // fails and fail() throws; EINTR from close is not taken as failure.
    void close() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) fail();
    }

private:
    [[noreturn]] void fail() { fail_csv(target_, xlsx::reason_of(errno, xlsx::parent_folder(target_))); }
    int fd_;
    std::string target_;
};

// A new file beside the target, named after it, with the target's
// permissions when it exists: its path and descriptor, or the system's error
// number.
int create_temporary(const std::string& target, std::string& path, int& fd) {
    // Each thread has its own generator, seeded once, so no lock guards it.
    thread_local std::mt19937_64 random{std::random_device{}()};
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    struct stat existing {};
    // Only a regular file's permissions are copied; otherwise the temporary keeps 0666 less the
    // umask.
    const bool replaces = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
    for (int attempt = 0;; ++attempt) {
        path = target + ".tmp";
        // The name is the target, ".tmp" and six symbols drawn from the 36 letters and digits.
        for (int k = 0; k < 6; ++k) path += letters[random() % (sizeof letters - 1)];
        // O_EXCL makes the open fail on a name that already exists instead of writing into that
        // file; O_CLOEXEC keeps the descriptor out of child processes.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type
            // bits of st_mode.
            if (replaces) (void)::fchmod(fd, existing.st_mode & 07777);
            return 0;
        }
        // Only a name clash is retried, for 101 attempts at most (0 to 100); any other error, or
        // the last clash, returns errno; success returns 0.
        if (errno != EEXIST || attempt >= 100) return errno;
    }
}

// Rows are formatted in blocks of this many stored rows (a stored row of
// line items may stand for many records); at most kBlocksAhead blocks wait
// to be written, so the text in memory stays within a few MiB.
constexpr std::size_t kBlockRows = 256;
// Also the number of slots in the ring below, so block b always goes to slot b % 6.
constexpr std::size_t kBlocksAhead = 6;
// In the single-thread path, text gathers to at least 256 KiB before each write.
constexpr std::size_t kFlushBytes = std::size_t(1) << 18;

void write_records(const TableCells& cells, FileOut& file) {
    const std::size_t rows = cells.stored_rows;
    // Ceiling division: 1000 rows give 4 blocks, the last holding 232 rows.
    const std::size_t blocks = (rows + kBlockRows - 1) / kBlockRows;
    // hardware_concurrency may report 0, hence the clamp to 1..4, then no more threads than
    // blocks: 8 processors and 3 blocks give 3 threads, and blocks < 4 then takes the
    // single-thread path anyway.
    const std::size_t threads = std::min<std::size_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u), blocks);
    std::string scratch;
    if (threads <= 1 || blocks < 4) {
        std::string out;
        for (std::size_t from = 0; from < rows; from += kBlockRows) {
            append_records(cells, from, std::min(rows, from + kBlockRows), out, scratch);
            if (out.size() >= kFlushBytes) {
                file.put(out);
                out.clear();
            }
        }
        // Whatever is left under the threshold, possibly nothing.
        file.put(out);
        return;
    }

    // A formatted block waiting for the writer: ready says it holds the block the writer expects;
    // failure carries a formatter's exception across to the writer.
    struct Slot {
        std::string text;
        bool ready = false;
        std::exception_ptr failure;
    };
    std::vector<Slot> slots(kBlocksAhead);
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t written = 0;  // blocks written so far
    std::size_t next = 0;     // the next block to format
    bool stop = false;
    auto format = [&] {
        std::string local_scratch;
        for (;;) {
            std::size_t b;
            {
                std::unique_lock lock(mutex);
                // A formatter waits while its next block is kBlocksAhead or more ahead of the
                // writer, so no slot is overwritten before it is written: with 2 blocks written,
                // blocks up to 7 may be formatted, but block 8 shares slot 2 with block 2 and
                // waits.
                changed.wait(lock, [&] { return stop || next >= blocks || next < written + kBlocksAhead; });
                if (stop || next >= blocks) return;
                // Claiming the index under the lock gives each block to exactly one formatter.
                b = next++;
            }
            // Formatting happens outside the lock so the formatters run at once; only the
            // hand-over into the ring is locked.
            Slot done;
            try {
                const std::size_t from = b * kBlockRows;
                append_records(cells, from, std::min(rows, from + kBlockRows), done.text, local_scratch);
            } catch (...) {
                done.failure = std::current_exception();
            }
            {
                std::lock_guard lock(mutex);
                Slot& slot = slots[b % kBlocksAhead];
                slot.text.swap(done.text);
                slot.failure = done.failure;
                slot.ready = true;
            }
            // Wakes the writer waiting for this slot.
            changed.notify_all();
        }
    };
    std::vector<std::thread> workers;
    // Sets stop and joins every worker, on the normal and the failing path alike, so no worker
    // outlives the locals its lambda holds by reference.
    auto halt = [&] {
        {
            std::lock_guard lock(mutex);
            stop = true;
        }
        changed.notify_all();
        for (std::thread& t : workers) t.join();
    };
    try {
        // Started inside the try, so a failed thread creation still joins the workers already
        // running.
        for (std::size_t i = 0; i < threads; ++i) workers.emplace_back(format);
        std::string text;
        for (std::size_t b = 0; b < blocks; ++b) {
            {
                std::unique_lock lock(mutex);
                Slot& slot = slots[b % kBlocksAhead];
                // Blocks are written strictly as 0, 1, 2 and on, in whatever order the formatters
                // finish them.
                changed.wait(lock, [&] { return slot.ready; });
                // The rethrow lands in the catch below, which stops and joins the workers before
                // the exception leaves.
                if (slot.failure) std::rethrow_exception(slot.failure);
                text.swap(slot.text);
                slot.text.clear();  // keeps its room for a later block
                slot.ready = false;
                // Raising written frees room for block b + kBlocksAhead in this slot; the notify
                // after the lock wakes the formatter waiting for it.
                written = b + 1;
            }
            changed.notify_all();
            // Written outside the lock, so the formatters keep working during the write.
            file.put(text);
        }
    } catch (...) {
        halt();
        throw;
    }
    halt();
}

}  // namespace

// Through sheet_name_for_key, so a CSV file and its sheet share a name.
std::string csv_file_name(const std::string& key) { return sheet_name_for_key(key) + ".csv"; }

void check_csv_folder(const std::string& folder) {
    if (folder.empty()) throw std::runtime_error("No se indicó la carpeta de los archivos CSV.");
    struct stat info {};
    // A missing folder gets its own short reason; other errors take reason_of's.
    if (::stat(folder.c_str(), &info) != 0) fail_folder(folder, errno == ENOENT ? "no existe" : xlsx::reason_of(errno, folder));
    if (!S_ISDIR(info.st_mode)) fail_folder(folder, "no es una carpeta");
    // Whether a file can be made there is known only by making one.
    std::string probe;
    int fd = -1;
    // The probe is created beside a ".dovrel" name in the folder and removed at once; only its
    // creation is tested.
    if (const int error = create_temporary((fs::path(folder) / ".dovrel").string(), probe, fd))
        fail_folder(folder, xlsx::reason_of(error, folder));
    ::close(fd);
    ::unlink(probe.c_str());
}

// The folder is checked at construction, so an unusable folder fails before any table is read or
// written.
CsvTables::CsvTables(std::string folder) : folder_(std::move(folder)) { check_csv_folder(folder_); }

CsvTables::~CsvTables() { discard(); }

// Deletes each temporary not yet moved into place and drops its registration from
// xlsx::remember_pending; after a full commit the list is empty and nothing is deleted.
void CsvTables::discard() noexcept {
    for (Pending& p : pending_) {
        ::unlink(p.temporary.c_str());
        xlsx::forget_pending(p.slot);
    }
    pending_.clear();
}

void CsvTables::write(const std::string& key, const ReportTable& table) {
    TableCells cells;
    cells.stored_rows = table.row_count();
    cells.columns = table.column_count();
    // A plain table has one record per row: cells.count stays empty and the record index is
    // ignored.
    cells.cell = [&](std::size_t r, std::size_t, std::size_t c) -> const Cell& { return table.cell(r, c); };
    // An empty table is given zero rows, so write_cells counts it among the emptied.
    if (table.empty()) cells.stored_rows = 0;
    write_cells(key, table.column_names(), cells);
}

void CsvTables::write(const std::string& key, const FoldedTable& folded) {
    TableCells cells;
    cells.stored_rows = folded.table().empty() ? 0 : folded.table().row_count();
    cells.columns = folded.table().column_count();
    // Each stored row of a folded table stands for folded.count(r) records.
    cells.count = [&](std::size_t r) { return folded.count(r); };
    cells.cell = [&](std::size_t r, std::size_t e, std::size_t c) -> const Cell& { return folded.cell(r, e, c); };
    write_cells(key, folded.table().column_names(), cells);
}

void CsvTables::write_cells(const std::string& key, const std::vector<std::string>& headings,
                            const TableCells& cells) {
    std::string target = (fs::path(folder_) / csv_file_name(key)).string();
    // No file for a table without rows or columns; its name is kept so commit removes a file an
    // earlier run left there.
    if (cells.stored_rows == 0 || cells.columns == 0) {
        emptied_.push_back(std::move(target));
        return;
    }
    // A link keeps pointing where it did: the file it leads to is replaced.
    std::error_code ec;
    // canonical resolves the whole chain of links; when it fails, target stays the link's own
    // path.
    if (fs::is_symlink(target, ec)) {
        const fs::path real = fs::canonical(target, ec);
        if (!ec) target = real.string();
    }
    // A folder in the target's place fails here with EISDIR's reason, before any temporary exists.
    if (fs::is_directory(target, ec)) fail_csv(target, xlsx::reason_of(EISDIR, folder_));

    int fd = -1;
    Pending pending;
    pending.target = target;
    if (const int error = create_temporary(target, pending.temporary, fd))
        fail_csv(target, xlsx::reason_of(error, folder_));
    // The temporary is registered, and put in pending_, before anything is written, so a failure
    // below leaves it listed for deletion.
    pending.slot = xlsx::remember_pending(pending.temporary);
    pending_.push_back(pending);
    // From here FileOut owns fd, so a throwing put still closes it.
    FileOut file(fd, target);

    std::string header, scratch;
    // Headings go through the same displayable text and quoting as text cells: "Total, MXN" is
    // written "\"Total, MXN\"".
    for (std::size_t c = 0; c < headings.size(); ++c) {
        if (c) header += ',';
        append_field(header, xlsx::displayable(headings[c], scratch));
    }
    header += "\r\n";
    file.put(header);
    write_records(cells, file);
    file.close();
    // The name comes from the resolved target, so for a link it is the name of the file the link
    // leads to.
    written_.push_back(fs::path(target).filename().string());
}

void CsvTables::commit() {
    while (!pending_.empty()) {
        // A file leaves the list only once renamed; when a rename throws, it and those after it
        // stay pending and the destructor deletes their temporaries.
        Pending& p = pending_.front();
        std::error_code ec;
        // The temporary sits in the target's folder, so the rename replaces the target in one
        // step: a reader sees the old file or the new one.
        fs::rename(p.temporary, p.target, ec);
        if (ec) fail_csv(p.target, xlsx::reason_of(ec.value(), folder_));
        xlsx::forget_pending(p.slot);
        pending_.erase(pending_.begin());
    }
    for (const std::string& target : emptied_) {
        // Only a file of ours: a folder of that name is left alone.
        struct stat info {};
        // lstat, not stat: a link named after an emptied table is judged, and removed, itself; a
        // name that cannot be examined is skipped.
        if (::lstat(target.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
        // ENOENT means the file is already gone, which is what was wanted.
        if (::unlink(target.c_str()) != 0 && errno != ENOENT)
            fail_csv(target, xlsx::reason_of(errno, folder_));
    }
    emptied_.clear();
}

}  // namespace dovrel
