// reports/export_pipeline.cpp
//
// Reading runs on a small pool while the calling thread packs each result's
// records; then one helper thread unpacks and finishes tables while the
// calling thread writes the workbook. The calling thread is the only one that
// calls the callbacks and acts on the cancellation flag.
#include "reports/export_pipeline.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <ctime>

#include "base/log_line.h"
#include "base/text.h"
#include "cfdi/parsing_xml.h"
#include "cfdi/report_columns.h"
#include "cfdi/status_query.h"
#include "reports/csv_tables.h"
#include "reports/record_store.h"
#include "reports/tax_workbook.h"
#include "reports/workbook.h"

namespace dovrel {

namespace fs = std::filesystem;

namespace {

bool ends_with_xml(const std::string& name) {
    if (name.size() < 4) return false;
    const char* tail = name.c_str() + name.size() - 4;
    return tail[0] == '.' && (tail[1] | 0x20) == 'x' && (tail[2] | 0x20) == 'm' &&
           (tail[3] | 0x20) == 'l';
}

// Unreadable folders are skipped rather than failing the whole walk: the user
// asked for "every XML file I can get at", and one locked subfolder should
// not hide the rest. Links to folders are listed but not entered, so a link
// loop cannot make the walk endless.
void walk(const fs::path& folder, std::vector<std::string>& out, std::vector<bool>* regular) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    std::vector<std::pair<std::string, bool>> files;  // name, listed as a regular file
    std::vector<std::string> folders;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::directory_entry& entry = *it;
        std::string name = entry.path().filename().string();
        std::error_code type_ec;
        bool is_dir = entry.is_directory(type_ec);
        if (is_dir) {
            if (!entry.is_symlink(type_ec)) folders.push_back(std::move(name));
        } else if (ends_with_xml(name)) {
            // The type the listing gave, without a look at the file (a link
            // is followed, but the reader opens no link on the strength of it).
            const bool is_regular = entry.is_regular_file(type_ec);
            files.emplace_back(std::move(name), is_regular && !type_ec);
        }
    }
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
    for (const auto& [name, is_regular] : files) {
        out.push_back((folder / name).string());
        if (regular) regular->push_back(is_regular);
    }
    for (const auto& name : folders) walk(folder / name, out, regular);
}

bool timings_enabled() {
    const char* v = std::getenv("DOVREL_TIMINGS");
    return v && *v && std::string(v) != "0";
}

// Stage durations on stderr, for finding where a run spends its time: wall
// time, and the processor time of the whole process (all threads), which a
// busy machine does not inflate.
class StageClock {
public:
    StageClock() : enabled_(timings_enabled()), start_(now()), last_(start_) {
        start_cpu_ = last_cpu_ = cpu();
    }
    void mark(const char* stage) {
        if (!enabled_) return;
        auto t = now();
        double c = cpu();
        std::fprintf(stderr, "[tiempo] %-10s %8.3f s  cpu %8.3f s  memoria %6.0f MiB (pico %6.0f MiB)\n",
                     stage, seconds(last_, t), c - last_cpu_, resident_mib(), peak_mib());
        last_ = t;
        last_cpu_ = c;
    }
    void total() {
        if (!enabled_) return;
        std::fprintf(stderr, "[tiempo] %-10s %8.3f s  cpu %8.3f s\n", "total", seconds(start_, now()),
                     cpu() - start_cpu_);
    }

private:
    using Clock = std::chrono::steady_clock;
    static Clock::time_point now() { return Clock::now(); }
    static double seconds(Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double>(b - a).count();
    }
    // Resident memory now and at its highest so far, from the kernel's own account.
    static double status_mib(const char* field) {
        std::FILE* f = std::fopen("/proc/self/status", "r");
        if (!f) return 0;
        char line[256];
        double kib = 0;
        const std::size_t n = std::strlen(field);
        while (std::fgets(line, sizeof line, f))
            if (std::strncmp(line, field, n) == 0) kib = std::atof(line + n);
        std::fclose(f);
        return kib / 1024;
    }
    static double resident_mib() { return status_mib("VmRSS:"); }
    static double peak_mib() { return status_mib("VmHWM:"); }
    static double cpu() {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    }
    bool enabled_;
    Clock::time_point start_, last_;
    double start_cpu_ = 0, last_cpu_ = 0;
};

// DOVREL_READING_THREADS, when it holds a number from 1 to 64, gives the
// reading pool's size: with one thread the files complete in their listed
// order, so two runs give byte-identical workbooks (benchmarks compare a
// change's output against an earlier build's this way).
std::size_t reading_threads() {
    if (const char* v = std::getenv("DOVREL_READING_THREADS"); v && *v) {
        char* end = nullptr;
        const long n = std::strtol(v, &end, 10);
        if (*end == '\0' && n >= 1 && n <= 64) return static_cast<std::size_t>(n);
    }
    return reading_pool_size();
}

bool cancelled(const ExportCallbacks& callbacks) {
    return callbacks.cancel && callbacks.cancel->load();
}

// One finished reading task. A reader that breaks its promise never to throw
// (say, out of memory) ends the run like any other failure.
struct Completed {
    ParsedInvoice invoice;
    std::exception_ptr failure;
};

// The reading pool of one run. Tasks are the indexes of the file list, all
// "submitted" at once: a worker takes the next index not yet started, so
// stopping the pool drops exactly the tasks that have not started.
class ReadingPool {
public:
    ReadingPool(const ExportRequest& request, std::size_t threads, StatusQueryRun* status_run)
        : request_(request), status_run_(status_run) {
        threads_.reserve(threads);
        try {
            for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
        } catch (...) {
            // No destructor runs for a half-built pool: join what was started.
            stop_and_join();
            throw;
        }
    }
    ~ReadingPool() { stop_and_join(); }

    //! Waits until at least one task has completed, then hands over every
    //! completed task, in completion order (one lock for a whole batch).
    //! Gives up after a moment with nothing, so that the caller can look at
    //! the cancellation flag while a long read (a status query) runs.
    void take_completed(std::deque<Completed>& out) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, std::chrono::milliseconds(200), [this] { return !done_.empty(); });
        out.swap(done_);
        lock.unlock();
        room_.notify_all();
    }

    //! Drops the tasks not yet started and waits for the running ones.
    void stop_and_join() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        room_.notify_all();
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

private:
    void work() {
        const StatusQueryScope status_scope(status_run_);
        const auto& files = request_.directory_list;
        // The packing thread is woken for a batch of results, not for each:
        // a wake-up per file cost two system calls per file. It also wakes
        // by itself every moment (take_completed), and each reader wakes it
        // on running out of files, so the last results never wait.
        struct WakeAtEnd {
            std::condition_variable& ready;
            ~WakeAtEnd() { ready.notify_one(); }
        } wake_at_end{ready_};
        while (!stop_) {
            std::size_t i = next_index_.fetch_add(1);
            if (i >= files.size()) return;
            Completed c;
            try {
                const bool listed_regular =
                    request_.listed_regular.size() == files.size() && request_.listed_regular[i];
                c.invoice = parsing_xml(files[i], request_.cfdi_status,
                                        request_.catalogo_nomina, false, listed_regular);
            } catch (...) {
                c.failure = std::current_exception();
            }
            {
                // A busy machine can starve the one thread that packs the
                // results; unbounded, the waiting results would hold more
                // memory than everything packed.
                std::unique_lock lock(mutex_);
                room_.wait(lock, [this] { return done_.size() < kMaxWaiting || stop_; });
                done_.push_back(std::move(c));
                if (done_.size() < kWakeBatch) continue;
            }
            ready_.notify_one();
        }
    }

    const ExportRequest& request_;
    StatusQueryRun* status_run_;
    std::atomic<std::size_t> next_index_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable room_;
    static constexpr std::size_t kMaxWaiting = 64;
    static constexpr std::size_t kWakeBatch = 16;
    std::deque<Completed> done_;
    std::vector<std::thread> threads_;
};

// Reads every file, packing each result's records into the store as it
// completes, so that the results are never all held at once and the packing
// runs while other files are still being read. Returns false when the run was
// cancelled.
bool read_files(const ExportRequest& request, const ExportCallbacks& callbacks, RecordStore& store,
                StatusQueryRun& status_run) {
    const std::size_t total = request.directory_list.size();
    ReadingPool pool(request, std::min(reading_threads(), total), &status_run);
    std::deque<Completed> batch;
    for (std::size_t count = 0; count < total;) {
        batch.clear();
        pool.take_completed(batch);
        if (batch.empty() && cancelled(callbacks)) {
            pool.stop_and_join();
            return false;
        }
        for (Completed& c : batch) {
            if (cancelled(callbacks)) {
                pool.stop_and_join();
                return false;
            }
            if (c.failure) {
                pool.stop_and_join();
                std::rethrow_exception(c.failure);
            }
            ++count;
            if (callbacks.progress)
                callbacks.progress(static_cast<int>(count), static_cast<int>(total));
            store.add(std::move(c.invoice));
        }
    }
    store.seal();
    log_line("Lectura completada.");
    return true;
}

// Unpacks and finishes the report tables on two threads: a helper takes them in sheet
// order, and the caller, asking for table k, finishes it itself when the
// helper has not taken it yet, or waits for it. The tables are independent,
// so the results are those of finishing them one after another; a failure
// reaches the caller when it asks for that table.
class TableFinishing {
public:
    TableFinishing(RecordStore& store, ReportTables& tables, const ExportCallbacks& callbacks)
        : store_(store), tables_(tables), callbacks_(callbacks), ahead_(ahead_flags(store)),
          helpers_(start_helpers()) {}
    ~TableFinishing() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        done_changed_.notify_all();
        for (std::thread& helper : helpers_) helper.join();
    }
    TableFinishing(const TableFinishing&) = delete;
    TableFinishing& operator=(const TableFinishing&) = delete;

    //! Table index of report_sheets, finished (taken out of the tables, line
    //! items left folded); rethrows its failure.
    FoldedTable& get(std::size_t index) {
        {
            std::lock_guard lock(mutex_);
            asked_ = std::max(asked_, index);
        }
        done_changed_.notify_all();
        while (next_.load() <= index) {
            std::size_t i = next_.fetch_add(1);
            if (i < report_sheet_count) finish(i);
        }
        std::unique_lock lock(mutex_);
        done_changed_.wait(lock, [&] { return done_[index]; });
        if (failure_[index]) std::rethrow_exception(failure_[index]);
        return finished_tables_[index];
    }

    //! Whether the run was cancelled by the time the last table was finished.
    bool cancelled_when_finished() {
        get(report_sheet_count - 1);
        std::unique_lock lock(mutex_);
        done_changed_.wait(lock, [&] { return finished_ == report_sheet_count; });
        return cancelled_when_finished_;
    }

private:
    // One helper per processor: small tables are finished several at once
    // while the caller writes, so that a processor is not left idle while
    // the caller waits for the table it is to write next. Large tables are
    // never finished ahead (see help), whatever the number of helpers.
    std::vector<std::thread> start_helpers() {
        const std::size_t count = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
        std::vector<std::thread> threads;
        try {
            for (std::size_t i = 0; i < count; ++i) threads.emplace_back([this] { help(); });
        } catch (...) {
            // Without a helper the caller finishes every table itself.
            {
                std::lock_guard lock(mutex_);
                stop_ = true;
            }
            done_changed_.notify_all();
            for (std::thread& t : threads) t.join();
            threads.clear();
            stop_ = false;
        }
        return threads;
    }

    // Nothing is finished ahead of a large table, nor while the caller still
    // holds one: beside it, a second table would add to the run's largest
    // step. The helper waits for the caller to take the large table, or to
    // ask for the one after it (by then it is written and released).
    void help() {
        for (;;) {
            std::size_t i = next_.load();
            if (stop_ || i >= report_sheet_count) return;
            std::unique_lock lock(mutex_);
            const std::size_t asked = asked_;
            bool may = ahead_[i];
            for (std::size_t k = asked; may && k < i; ++k) may = ahead_[k];
            if (!may) {
                done_changed_.wait(lock, [&] { return stop_ || next_.load() != i || asked_ != asked; });
                continue;
            }
            lock.unlock();
            if (next_.compare_exchange_strong(i, i + 1)) finish(i);
        }
    }
    static std::array<bool, report_sheet_count> ahead_flags(const RecordStore& store) {
        std::array<bool, report_sheet_count> flags{};
        for (std::size_t i = 0; i < report_sheet_count; ++i) flags[i] = store.packed_bytes(i) <= kAheadBytes;
        return flags;
    }
    void finish(std::size_t i) {
        std::exception_ptr failure;
        FoldedTable finished;
        try {
            // The large table written last is gone by now: give its pages
            // back, since the allocator keeps them in pieces too scattered
            // for the next table to reuse.
            if (!ahead_[i]) malloc_trim(0);
            // Line items are narrowed as they are unpacked: held whole, they
            // are the run's largest step.
            const bool line_items = report_sheets[i].table == &ReportTables::concepto;
            store_.unpack(i, tables_, line_items ? &concept_explode : nullptr);
            finished = finish_folded_report_table(tables_, i);
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            failure_[i] = failure;
            finished_tables_[i] = std::move(finished);
            done_[i] = true;
            if (++finished_ == report_sheet_count) cancelled_when_finished_ = cancelled(callbacks_);
        }
        done_changed_.notify_all();
    }

    // Packed bytes of a table finished ahead: as cells it takes several times
    // more, a few hundred MiB at most.
    static constexpr std::size_t kAheadBytes = std::size_t(16) << 20;
    RecordStore& store_;
    ReportTables& tables_;
    const ExportCallbacks& callbacks_;
    std::atomic<std::size_t> next_{0};
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable done_changed_;
    bool done_[report_sheet_count] = {};
    std::exception_ptr failure_[report_sheet_count];
    FoldedTable finished_tables_[report_sheet_count];
    std::size_t finished_ = 0;
    std::size_t asked_ = 0;  // the last table the caller asked for (being written)
    bool cancelled_when_finished_ = false;
    const std::array<bool, report_sheet_count> ahead_;  // tables the helper may finish ahead
    // Last: they start once everything above is ready.
    std::vector<std::thread> helpers_;
};

void send_status(const ExportCallbacks& callbacks, const char* text) {
    if (callbacks.status) callbacks.status(text);
}

}  // namespace

std::vector<std::string> collect_xml_files(const std::string& folder, std::vector<bool>* regular) {
    std::vector<std::string> out;
    if (regular) regular->clear();
    walk(fs::path(folder), out, regular);
    return out;
}

std::size_t reading_pool_size() {
    unsigned processors = std::thread::hardware_concurrency();
    if (processors == 0) processors = 1;
    return std::min<std::size_t>(32, processors + 4);
}

ExportOutcome run_export(const ExportRequest& request, const ExportCallbacks& callbacks,
                         ExportResult& result) {
    StageClock clock;
    // The programs allocate through jemalloc, and these settings then touch
    // nothing; they are for a build that keeps the C library's allocator.
    //
    // Table columns are large blocks freed table by table; with the
    // allocator's moving threshold they end up inside its heap, whose pages
    // stay taken once freed. A fixed threshold maps each one on its own.
    //
    // A fixed threshold also fixes the others at their smallest: the heap
    // would give back its top whenever 128 KiB of it were free and take it
    // again moments later, a page fault for every page each time, which cost
    // a quarter of a run's processor time. The heap keeps up to 64 MiB free
    // at its top and grows 16 MiB at a time instead; large tables still give
    // everything back before they are unpacked (malloc_trim).
    static const int fixed_threshold = mallopt(M_MMAP_THRESHOLD, 1 << 20) + mallopt(M_TRIM_THRESHOLD, 64 << 20) +
                                       mallopt(M_TOP_PAD, 16 << 20);
    (void)fixed_threshold;
    // A workbook that cannot be written is told before the reading, which
    // may take hours, rather than after it.
    // The same for the CSV folder.
    std::optional<CsvTables> csv;
    if (!request.directory_list.empty()) {
        if (!request.save_file.empty() || request.csv_folder.empty()) check_workbook_target(request.save_file);
        if (!request.csv_folder.empty()) csv.emplace(request.csv_folder);
    }
    send_status(callbacks, "Leyendo archivos XML...");
    RecordStore store;
    StatusQueryRun status_run(callbacks.cancel);
    if (!read_files(request, callbacks, store, status_run) || cancelled(callbacks))
        return ExportOutcome::cancelled;
    result.status_unreachable = request.cfdi_status && status_run.service_unreachable();
    clock.mark("lectura");

    send_status(callbacks, "Procesando datos...");
    if (!store.has_report()) {
        if (cancelled(callbacks)) return ExportOutcome::cancelled;
        return ExportOutcome::no_cfdi;
    }
    std::size_t global_len = 0, withhold_len = 0, error_len = 0;
    {
        ReportTables tables;
        TableFinishing finishing(store, tables, callbacks);
        if (request.calculate) {
            for (std::size_t i = 0; i < report_sheet_count; ++i)
                tables.*report_sheets[i].table = std::move(finishing.get(i)).expand();
            clock.mark("tablas");
            if (finishing.cancelled_when_finished()) return ExportOutcome::cancelled;
            send_status(callbacks, "Calculando impuestos...");
            bool abandoned = false;
            auto abandon = [&] { return abandoned = cancelled(callbacks); };
            bool written = write_tax_workbook(request.save_file, request.rfc, request.cfdi_status,
                                              tables.global, tables.pago, tables.nomina, tables.error,
                                              abandon, &result.continued, csv ? &*csv : nullptr);
            clock.mark("escritura");
            // Without a workbook nothing asked yet whether the run was given up.
            if (request.save_file.empty() && written) abandon();
            if (abandoned) return ExportOutcome::cancelled;
            if (!written) return ExportOutcome::no_cfdi;
            if (csv) csv->commit();
            global_len = tables.global.row_count();
            withhold_len = tables.retencion.row_count();
            error_len = tables.error.row_count();
        } else {
            // Sheet k is written while the tables after it are finished; each
            // table is released once written.
            send_status(callbacks,
                        request.save_file.empty() ? "Escribiendo archivos CSV..." : "Escribiendo archivo Excel...");
            if (csv) csv->write("tipo cambio", request.exchange_df);
            auto next_table = [&](std::size_t i) {
                FoldedTable& table = finishing.get(i);
                const ReportTable ReportTables::*member = report_sheets[i].table;
                if (member == &ReportTables::global) global_len = table.sheet_rows();
                if (member == &ReportTables::retencion) withhold_len = table.sheet_rows();
                if (member == &ReportTables::error) error_len = table.sheet_rows();
                // Written before its sheet, from the same cells: the table
                // is released once its sheet is written.
                if (csv) csv->write(report_sheets[i].key, table);
                return std::move(table);
            };
            // Asked once every sheet is written, just before the file is
            // built and compressed (the two halves of the writing are timed
            // apart), and again before the file replaces the target: a run
            // cancelled by then leaves the previous file as it was.
            bool sheets_written = false;
            auto abandon = [&] {
                if (sheets_written) return cancelled(callbacks);
                sheets_written = true;
                bool stop = finishing.cancelled_when_finished() || cancelled(callbacks);
                clock.mark("hojas");
                return stop;
            };
            if (request.save_file.empty()) {
                // The CSV files alone: each table is released once its file is written.
                for (std::size_t i = 0; i < report_sheet_count; ++i) FoldedTable released = next_table(i);
                if (abandon() || abandon()) return ExportOutcome::cancelled;
            } else if (!write_standard_workbook(request.save_file, request.exchange_df, next_table, abandon,
                                                &result.continued)) {
                return ExportOutcome::cancelled;
            }
            if (csv) csv->commit();
            clock.mark("cierre");
        }
    }
    clock.total();
    // The workbook is in place by now: a cancellation that comes this late
    // changes nothing on disk, so the run is told as it ended.

    result.save_file = request.save_file;
    result.directory_list_len = request.directory_list.size();
    result.global_len = global_len;
    result.withhold_len = withhold_len;
    result.error_len = error_len;
    result.calculate = request.calculate;
    if (csv) result.csv_files = csv->file_names();
    return ExportOutcome::finished;
}

ExportCounts export_counts(const ExportResult& result) {
    ExportCounts c;
    c.total = static_cast<long long>(result.directory_list_len);
    c.errores = static_cast<long long>(result.error_len);
    c.correctos = static_cast<long long>(result.global_len + result.withhold_len);
    c.duplicados = c.total - c.correctos - c.errores;
    return c;
}

std::vector<std::string> summary_lines(const ExportCounts& counts) {
    return {"Duplicados: " + group_thousands(counts.duplicados),
            "Errores: " + group_thousands(counts.errores),
            "Correctos: " + group_thousands(counts.correctos),
            "Total: " + group_thousands(counts.total)};
}

}  // namespace dovrel
